// The vocabulary of tokens and local locks: whole-object lock and token
// modes with their conflict and upgrade rules, byte-range modes, token
// types and states, the object key, the token identifier and the byte
// range.  The values travel between nodes inside token messages and are
// read by the kernel module in the shared segment, so they are fixed.
// Built into the daemon and the module.
#ifndef QX_TM_CONFLICT_H
#define QX_TM_CONFLICT_H

#include <stddef.h>
#include <stdint.h>

// Lock and token mode (`LkObj::LockModeEnum`): bits 0-2 say what a holder
// does, bits 3-5 which of those same accesses it excludes others from.
// Values with bit 6 set are SMB share-mode combinations; lx (319) is the
// local-only lock mode, which needs no token and conflicts like xw.
enum LockModeEnum : int
{
  lm_nl = 0x00,
  lm_ro = 0x04,
  lm_rf = 0x06,
  lm_rs = 0x07,
  lm_wo = 0x0C,
  lm_rf_wo = 0x0E,
  lm_rs_wo = 0x0F,
  lm_ww = 0x16,
  lm_rs_ww = 0x17,
  lm_wf = 0x1C,
  lm_wa = 0x1E,
  lm_rs_wa = 0x1F,
  lm_xw = 0x3F,
  lm_smb = 0x40,  // the SMB share-mode bit
  lm_lx = 319,
};

// 1 when modes a and b conflict: either one's excluded bits meet the
// other's used bits.  Only the low six bits count.
int IsConflict(int a, int b);
// 1 when `wanted` has a bit of the low six that `held` lacks.
int UpgradeTest(int wanted, int held);

// Byte-range modes (`BRLock::BRLockMode`); sx never reaches the conflict
// test.
enum BRLockMode : int
{
  br_nl = 0,
  br_ro = 1,
  br_xw = 2,
  br_sx = 3,
};
extern const unsigned char BRConflictTable[9];
// The table entry [mode1][mode2]; a mode outside nl..xw is a fatal
// assertion.
int IsBRConflict(int mode1, int mode2);

// The printable name of a lock mode: the SMB name for a value with bit 6
// set, "lx" for 319, the six-bit name below 64, and "(bad mode 0x%X)"
// otherwise (one of four static buffers used in turn).
const char *lockmode_tostring(int m);
extern const char *const lockmode_names[64];
extern const char *const SMBOpenLockName[64];

// Token (object) types.
typedef uint8_t TokenType;
enum : int
{
  objTypeNone = 0,
  objTypeTest = 1,
  objTypeInode = 2,
  objTypeMnode = 3,
  objTypeDMAPI = 4,
  objTypeSMBOpen = 5,
  objTypeSMBOpLk = 6,
  objTypeBR = 7,
  objTypeFcntl = 8,
  objTypeData = 9,
  objTypeAlloc = 10,
  objTypeInodeAlloc = 11,
  objTypeIndBlock = 12,
  objTypeFileset = 13,
  objTypeMax = 14,
};
extern const char *const ObjTypeNameTab[objTypeMax];

// Whether a holder of a token of whole-object type `tokType` can be asked
// to lower it for `mode`: an SMB open token only for an SMB mode (bit 6
// set, nothing above it), every other type only for one of its named lock
// modes other than nl.  A revoke asking for anything else has no mode to
// lower to.
bool revokeModeFits(int tokType, int mode);
// Sub-token slot per type; 15: no slot of its own.
extern const unsigned char SubTokTypeToIndex[objTypeMax];

// Token and sub-token states (three bits); NO_CHANGE is never stored.
enum TokenState : int
{
  STABLE = 0,
  ACQUIRING = 1,
  RELINQUISHING = 2,
  COPYSET = 3,
  NO_CHANGE = 4,
};

// Object key: words 0 and 1 the file system's DiskUID in its stored byte
// order (never converted), words 2 and 3 host-order integers.
struct ObjKey
{
  uint32_t w[4];
  bool operator==(const ObjKey &o) const
  {
    return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
  }
};
static_assert(sizeof(ObjKey) == 16);

// Token identifier, also the wire form inside requests.
struct TokenID_t
{
  ObjKey key;
  uint8_t majType;  // 1: super token; 0: plain token
  uint8_t minType;  // 7 inode family, 8 fcntl family, else the type
  uint8_t unused18[2];
  uint8_t tokType;  // the type asked for
  uint8_t unused21[3];
};
static_assert(sizeof(TokenID_t) == 24);
static_assert(offsetof(TokenID_t, majType) == 16);
static_assert(offsetof(TokenID_t, minType) == 17);
static_assert(offsetof(TokenID_t, tokType) == 20);

// majType and minType of a token type's server token.
void tokenFamily(int tokType, uint8_t *majP, uint8_t *minP);

// Key words 2 and 3.
struct smallTokenID_t
{
  uint32_t w2;
  uint32_t w3;
};
static_assert(sizeof(smallTokenID_t) == 8);

// Two identifiers name the same server token within one domain.
bool sameServerToken(const TokenID_t &a, const TokenID_t &b);

// Start and end (inclusive) byte offsets; all ones: to the end of the file.
struct ByteRange
{
  uint64_t start;
  uint64_t end;
};
typedef ByteRange ByteRangeData;
static_assert(sizeof(ByteRange) == 16);
// The whole file.
inline constexpr ByteRange WholeFileRange = {0, ~0ULL};

#endif
