// The lock object: the local lock of one object type inside a cached
// object, serialising daemon threads and kernel operations alike, and the
// node's token for the object (its embedded ClientToken).  It lives in the
// shared segment and is read and written by the kernel module too.
//
//   +0  token (ClientToken, 32)      +51 eff_token_mode
//   +32 lock_state (u64)             +52 new_token_mode
//   +40 xlock_state (u64)            +53 vfs_token_mode
//   +48 lock_flags (u16)             +56 writer (i32, -1: none)
//   +50 obj_status                   +60 cond "LkObj" (16)
//                                    +76 revoke request (segment offset)
//
// lock_state, bit 0 the least significant:
//    0-8  rs count (guard bit 8)      43-53 ro count (guard bit 53)
//    9-19 wf count (guard bit 19)     58 lsRevoking    59 ww   60 wa
//   20-30 rf count (guard bit 30)     61 xw (lsXwLock) 62 lx (lsLxLock)
//   32-42 wo count (guard bit 42)     63 lsAcqPend: a thread changes the token
//
// Every field is guarded by the cached object's mutex, to which `cond` and
// the token's condition are bound.  Operations ending in _m expect the
// caller to hold it.
#ifndef QX_LOCKMGR_SHHASH_LKOBJ_H
#define QX_LOCKMGR_SHHASH_LKOBJ_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/Conflict.h"

class CacheObj;

// A lock object's token in a compacted file: the effective token mode and
// the client token's compacted state.
struct LkTokenState
{
  uint16_t mode;
  uint16_t state;
#ifndef KOVA_KERNEL
  // The lock mode's name, a blank and the token's text, into a buffer of
  // LkTokenStateTextSize bytes (qx/fs/OpenFileDump.C); returns buf.
  char *sprint(char *buf) const;
#endif
};
const int LkTokenStateTextSize = 64;
static_assert(sizeof(LkTokenState) == 4);

const uint64_t lsRsInc = 0x0000000000000001ull;
const uint64_t lsWfInc = 0x0000000000000200ull;
const uint64_t lsRfInc = 0x0000000000100000ull;
const uint64_t lsWoInc = 0x0000000100000000ull;
const uint64_t lsRoInc = 0x0000080000000000ull;
const uint64_t lsRevoking = 1ull << 58;
const uint64_t lsWwLock = 1ull << 59;
const uint64_t lsWaLock = 1ull << 60;
const uint64_t lsXwLock = 1ull << 61;
const uint64_t lsLxLock = 1ull << 62;
const uint64_t lsAcqPend = 1ull << 63;
const uint64_t lsXwAny = lsXwLock | lsLxLock;
const uint64_t lsWaAny = lsWaLock | lsXwAny;
// The guard bits: the top bit of each count field.
const uint64_t lsGuardBits = (1ull << 8) | (1ull << 19) | (1ull << 30) | (1ull << 42) | (1ull << 53);

// Lock flags.
const uint16_t lfDaemonWriter = 0x1;
const uint16_t lfRevokePending = 0x2;
const uint16_t lfRevokeProcessing = 0x4;

// The kernel's answer for a mode the token does not cover.
const Errno E_TOKEN_NEEDED = 201;
// Flags of the kernel's lock-mode operations (lock_vfs and family).
enum : int
{
  LKV_NOWAIT = 0x002,       // 54 instead of waiting
  LKV_NO_TOKEN = 0x008,     // lock_vfs_v: the token need not cover the mode
  LKV_NO_LX = 0x010,        // lock_vfs_v: never substitute lx
  LKV_MUTEX_HELD = 0x1000,  // change_lock_vfs: the caller holds the object mutex
};

// Change flags of change_lock_pelix_m and modify_lock_pelix.
enum : int
{
  LK_NOWAIT = 0x002,
  LK_NO_TOKEN_CHANGE = 0x008,
  LK_NO_LX = 0x010,
  LK_LOCAL_RO = 0x020,
  LK_LOCAL_XW = 0x040,
  LK_ACQPEND_CONFLICTS = 0x100,
  LK_FAIL_INVALID = 0x800,
  LK_RESPECT_WANT = 0x2000,
  // 54 instead of waiting for a conflicting holder on this node; the
  // token is still fetched as usual (LK_NOWAIT fails for that too).
  LK_NOWAIT_HERE = 0x4000,
};

// The lock-state increment of a mode (bit 62 for lx; 0 for nl and the
// combined token-only modes), and the lock-state bits that block a new
// holder of the mode (lx uses the xw row).
extern const uint64_t ls_update_table[64];
extern const uint64_t ConflictMask[64];
// Inline: every lock and unlock asks.
inline uint64_t lsIncrement(int mode)
{
  if (mode == lm_lx)
    return lsLxLock;
  return ls_update_table[mode & 0x3F];
}
inline uint64_t lsConflictMask(int mode)
{
  return ConflictMask[mode == lm_lx ? lm_xw : (mode & 0x3F)];
}
// ww, wa, xw and lx.
inline bool lmIsExclusive(int m)
{
  return m == lm_lx || ((m >> 3) & m & 7) != 0;
}

// Wait reasons of the local lock waits.
int waitReasonCode(int mode);
const char *waitReasonDesc(int mode);
const int WR_CHANGE_TOKEN_REVOKE = 0x1001;
const int WR_CHANGE_LOCK_REVOKE = 0x1003;
const int WR_CHANGE_LOCK_ACQPEND = 0x1004;

class LkObj
{
 public:
  enum ObjStatus : uint8_t
  {
    valid = 0,
    invalid = 1,
  };

  ClientToken token;
  uint64_t lock_state;
  uint64_t xlock_state;
  uint16_t lock_flags;
  uint8_t obj_status;
  uint8_t eff_token_mode;
  uint8_t new_token_mode;
  uint8_t vfs_token_mode;
  uint8_t rsvd54[2];
  int32_t writer;
  ThCond cond;
  uint32_t revokeReq;

  int get_obj_status() const { return obj_status; }
  int get_obj_type() const { return token.objType; }
  // The three token-mode bytes together.
  void setTokenModes(int m)
  {
    eff_token_mode = new_token_mode = vfs_token_mode = static_cast<uint8_t>(m);
  }
  // The token state a compacted file kept, with the table's sequence
  // number `seq` (the daemon's expandToken and the module's expansion).
  void expandTokenState(int64_t seq, const LkTokenState &ts)
  {
    token.seqNo = seq;
    token.ctExpand(ts.state);
    setTokenModes(ts.mode);
  }

#ifndef KOVA_KERNEL
  LkObj(CacheObj *cP, unsigned short objType);
  ~LkObj() = default;
  LkObj(const LkObj &) = delete;
  LkObj &operator=(const LkObj &) = delete;

  CacheObj *cacheObjP(int otype);

  [[nodiscard]] Errno change_lock_pelix_m(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int flags,
                            int tmFlags);
  [[nodiscard]] Errno lock_pelix_m(CacheObj *cP, int lm_want, int *lmOut, int flags, int tmFlags)
  {
    return change_lock_pelix_m(cP, lm_nl, lm_want, lmOut, flags, tmFlags);
  }
  [[nodiscard]] Errno change_lock_pelix(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int flags,
                          int tmFlags);
  [[nodiscard]] Errno modify_lock_pelix(CacheObj *cP, int lm_have, int lm_want, int flags);
  [[nodiscard]] static Errno change_token(CacheObj *cP, LkObj *loP, int tm, int Tflags, int *modeOut);
  void waitForTokenRevoke();
  void LockWakeup();
  void xfer_lock_to_vfs(int lm, int vfsWriter);
  void xfer_lock_to_vfs(CacheObj *cP, int lmHave, int lmXfer, int vfsWriter);
  void lock_vfs_m(CacheObj *cP, int lm, int flags);

  void unlock_pelix(CacheObj *cP, int lm);
  void unlock_pelix_m(CacheObj *cP, int lm);
  void downgrade_lock_pelix(CacheObj *cP, int lm_have, int lm_want, int *lmOut);

  // Compaction of the lock object's token state (cached files only).
  uint16_t compactToken(CacheObj *cP, LkTokenState *tsP);
  void expandToken(CacheObj *cP, const LkTokenState *tsP);

  void dump(const char *prefix, unsigned withToken) const;
  static char *lockStateToString(unsigned long long ls, char *buf);
  static char *lockFlagsToString(unsigned flags, char *buf);
  static void dumpLockStat();
  static void resetLockStat();
  static uint64_t lockStat(int otype, int which);

  // The id of the calling daemon thread as `writer` records it.
  static int32_t myWriterId();

 private:
  void checkHeld(int lm) const;
  // change_lock_pelix_m past its one-step grant of lx: the token step,
  // the waits and the lx substitution.
  [[nodiscard]] Errno changeLockLoop_m(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int flags,
                                       int tmFlags);
  void releaseStep(int lm_have, int lm_want);
  void handBackRevoke();
  void wakeWaiters();

 protected:
  // The end of a token change: the pending flag cleared, waiters woken, an
  // attached revoke handed back.
  void endTokenChange();
#else
  // The kernel's lock-mode operations (qx/kernext/kxLkObj.C).  They never
  // ask for a token: a mode the token does not cover gives
  // E_TOKEN_NEEDED, and the caller asks the daemon to fetch it.  The _m
  // forms expect the object mutex held and leave it held.
  [[nodiscard]] Errno lock_vfs_m(CacheObj *cP, int lm_want, int flags);
  [[nodiscard]] Errno lock_vfs(CacheObj *cP, int lm_want, int flags);
  [[nodiscard]] Errno lock_vfs_v(CacheObj *cP, int lm_want, int flags, int *lmOutP);
  [[nodiscard]] Errno modify_lock_vfs(CacheObj *cP, int lm_have, int lm_want, int flags);
  [[nodiscard]] Errno change_lock_vfs(CacheObj *cP, int lm_have, int lm_want, int flags);
  [[nodiscard]] Errno downgrade_lock_vfs(CacheObj *cP, int lm_have, int lm_want);
  void unlock_vfs(CacheObj *cP, int lm_have);
  void unlock_vfs_m(CacheObj *cP, int lm_have);

 private:
  bool tokenCovers(int lm) const { return (lm & ~vfs_token_mode & 0x3F) == 0; }
  [[nodiscard]] Errno grantLoop(CacheObj *cP, int lm_have, int lm_want, int flags, int need, bool needValid);
  void checkHeldByCaller(int lm) const;
  void relinquished();
#endif
};
static_assert(sizeof(LkObj) == 80);
static_assert(offsetof(LkObj, lock_state) == 32);
static_assert(offsetof(LkObj, xlock_state) == 40);
static_assert(offsetof(LkObj, lock_flags) == 48);
static_assert(offsetof(LkObj, obj_status) == 50);
static_assert(offsetof(LkObj, eff_token_mode) == 51);
static_assert(offsetof(LkObj, new_token_mode) == 52);
static_assert(offsetof(LkObj, vfs_token_mode) == 53);
static_assert(offsetof(LkObj, writer) == 56);
static_assert(offsetof(LkObj, cond) == 60);
static_assert(offsetof(LkObj, revokeReq) == 76);

#endif
