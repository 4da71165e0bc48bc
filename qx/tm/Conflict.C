// Token modes and conflict rules (see Conflict.h).  No library calls: the
// module builds this file too.
#include "qx/tm/Conflict.h"

#include "qx/classes/basic/logAssert.h"

namespace {

const char kConflictSrc[] = "qx/tm/Conflict";

// "(A:RMA D:RMA)" with a blank for each clear bit: bits 5, 4, 3 after "A:",
// bits 2, 1, 0 after "D:".
struct SmbNames
{
  char text[64][14];
};

constexpr SmbNames makeSmbNames()
{
  SmbNames n{};
  const char letters[3] = {'R', 'M', 'A'};
  for (int v = 0; v < 64; v++)
  {
    char *t = n.text[v];
    int k = 0;
    t[k++] = '(';
    t[k++] = 'A';
    t[k++] = ':';
    for (int i = 0; i < 3; i++)
      t[k++] = (v & (0x20 >> i)) ? letters[i] : ' ';
    t[k++] = ' ';
    t[k++] = 'D';
    t[k++] = ':';
    for (int i = 0; i < 3; i++)
      t[k++] = (v & (0x04 >> i)) ? letters[i] : ' ';
    t[k++] = ')';
    t[k] = '\0';
  }
  return n;
}

constexpr SmbNames smbNames = makeSmbNames();

// "0x" and two upper-case hexadecimal digits for the unnamed six-bit values.
struct HexNames
{
  char text[64][5];
};

constexpr HexNames makeHexNames()
{
  HexNames n{};
  const char digits[] = "0123456789ABCDEF";
  for (int v = 0; v < 64; v++)
  {
    n.text[v][0] = '0';
    n.text[v][1] = 'x';
    n.text[v][2] = digits[v >> 4];
    n.text[v][3] = digits[v & 15];
    n.text[v][4] = '\0';
  }
  return n;
}

constexpr HexNames hexNames = makeHexNames();

#define SMB_ROW8(b)                                                                          \
  smbNames.text[b], smbNames.text[b + 1], smbNames.text[b + 2], smbNames.text[b + 3],       \
    smbNames.text[b + 4], smbNames.text[b + 5], smbNames.text[b + 6], smbNames.text[b + 7]

char badModeBuf[4][32];
unsigned badModeNext;

}  // namespace

const char *const SMBOpenLockName[64] = {SMB_ROW8(0),  SMB_ROW8(8),  SMB_ROW8(16), SMB_ROW8(24),
                                         SMB_ROW8(32), SMB_ROW8(40), SMB_ROW8(48), SMB_ROW8(56)};

#define H(v) hexNames.text[v]
const char *const lockmode_names[64] = {
  "nl",  H(1),  H(2),  H(3),  "ro",  H(5),  "rf",    "rs",    H(8),  H(9),  H(10), H(11), "wo",
  H(13), "rf+wo", "rs+wo", H(16), H(17), H(18), H(19), H(20), H(21), "ww", "rs+ww", H(24),
  H(25), H(26), H(27), "wf",  H(29), "wa",  "rs+wa", H(32), H(33), H(34), H(35), H(36), H(37),
  H(38), H(39), H(40), H(41), H(42), H(43), H(44), H(45), H(46), H(47), H(48), H(49), H(50),
  H(51), H(52), H(53), H(54), H(55), H(56), H(57), H(58), H(59), H(60), H(61), H(62), "xw"};
#undef H

const char *const ObjTypeNameTab[objTypeMax] = {
  "None", "Test", "Inode", "Mnode", "DMAPI", "SMBOpen", "SMBOpLk",
  "BR",   "Fcntl", "Data", "Alloc", "InodeAlloc", "IndBlock", "Fileset"};

bool revokeModeFits(int tokType, int mode)
{
  if (tokType == objTypeSMBOpen)
    return (mode & ~0x7F) == 0 && (mode & lm_smb) != 0;
  switch (mode)
  {
    case lm_ro:
    case lm_rf:
    case lm_rs:
    case lm_wo:
    case lm_rf_wo:
    case lm_rs_wo:
    case lm_ww:
    case lm_rs_ww:
    case lm_wf:
    case lm_wa:
    case lm_rs_wa:
    case lm_xw: return true;
    default: return false;
  }
}

const unsigned char SubTokTypeToIndex[objTypeMax] = {15, 15, 0, 1, 2, 3, 4, 5, 5, 15, 0, 0, 15, 0};

const unsigned char BRConflictTable[9] = {0, 0, 0, 0, 0, 1, 0, 1, 1};

int IsConflict(int a, int b)
{
  return ((((a >> 3) & b) | ((b >> 3) & a)) & 7) != 0 ? 1 : 0;
}

int UpgradeTest(int wanted, int held)
{
  return (wanted & ~held & 0x3F) != 0 ? 1 : 0;
}

int IsBRConflict(int mode1, int mode2)
{
  if (!(mode1 >= br_nl && mode1 <= br_xw))
    logAssertFailed(2, kConflictSrc, __LINE__, mode1, mode2, 0, nullptr,
                    "mode1 >= BRLock::nl && mode1 <= BRLock::xw");
  if (!(mode2 >= br_nl && mode2 <= br_xw))
    logAssertFailed(2, kConflictSrc, __LINE__, mode1, mode2, 0, nullptr,
                    "mode2 >= BRLock::nl && mode2 <= BRLock::xw");
  return BRConflictTable[mode1 * 3 + mode2];
}

const char *lockmode_tostring(int m)
{
  if (m >= 0 && (m & lm_smb) != 0 && m != lm_lx)
    return SMBOpenLockName[m & 0x3F];
  if (m == lm_lx)
    return "lx";
  if (m >= 0 && m < 64)
    return lockmode_names[m];
  // "(bad mode 0x%X)" without the C library, which the module lacks.
  char *b = badModeBuf[__atomic_fetch_add(&badModeNext, 1, __ATOMIC_RELAXED) & 3];
  const char head[] = "(bad mode 0x";
  int k = 0;
  for (const char *p = head; *p != '\0'; p++)
    b[k++] = *p;
  unsigned v = static_cast<unsigned>(m);
  char digits[8];
  int n = 0;
  do
  {
    digits[n++] = "0123456789ABCDEF"[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0)
    b[k++] = digits[--n];
  b[k++] = ')';
  b[k] = '\0';
  return b;
}

void tokenFamily(int tokType, uint8_t *majP, uint8_t *minP)
{
  if (tokType == objTypeFcntl)
  {
    *majP = 1;
    *minP = 8;
  }
  else if (tokType == objTypeAlloc || tokType == objTypeInodeAlloc || tokType == objTypeFileset)
  {
    *majP = 0;
    *minP = static_cast<uint8_t>(tokType);
  }
  else
  {
    *majP = 1;
    *minP = 7;
  }
}

bool sameServerToken(const TokenID_t &a, const TokenID_t &b)
{
  return a.key.w[2] == b.key.w[2] && a.key.w[3] == b.key.w[3] && a.majType == b.majType &&
         a.minType == b.minType;
}
