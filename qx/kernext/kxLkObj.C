// The kernel's lock-mode operations on the lock objects of cached objects
// (see LkObj.h): a mode is granted when the token allows it and no local
// holder conflicts, waited for while a local holder conflicts, and
// refused with E_TOKEN_NEEDED when the token does not allow it.  The lock
// state, its increments and conflict masks are the daemon's own tables.
#include "qx/cxi/cxi.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/ShHashV.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kxShHash.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

namespace {

const char kLkObjSrc[] = "qx/kernext/kxLkObj";
// A waiter that failed this often reserves its mode.
const int kStarvationAttempts = 16;
const uint32_t kNoWriter = 0xFFFFFFFFu;

void check(bool ok, const char *text)
{
  if (!ok)
    kAssertFailed(kLkObjSrc, __LINE__, text);
}

uint32_t myTid()
{
  return static_cast<uint32_t>(cxiGetThreadId());
}

Errno refusal(int flags)
{
  return (flags & LKV_NOWAIT) ? E_WOULDBLOCK : E_TOKEN_NEEDED;
}

// A new mode is held: one more hold, and a file's access stamp cleared
// (the daemon stamps it lazily).
void acquired(CacheObj *cP, const LkObj *loP)
{
  cP->cacheObjHoldM();
  if (loP->get_obj_type() == objTypeInode && cP->getObjClass() == objClassFile)
    static_cast<OpenFile *>(cP)->vfsAccess = 0;
}

// wo and rs exist only on inode lock objects.
void checkWanted(const LkObj *loP, int lm)
{
  check(lm != lm_wo || loP->get_obj_type() == objTypeInode, "lm_want != LkObj::wo || (get_obj_type() == 2)");
  check(lm != lm_rs || loP->get_obj_type() == objTypeInode, "lm_want != LkObj::rs || (get_obj_type() == 2)");
}

}  // namespace

void LkObj::checkHeldByCaller(int lm) const
{
  switch (lm)
  {
    case lm_ro: check((lock_state & 0x003FF80000000000ull) != 0, "lock_state & 0x003FF80000000000LL"); break;
    case lm_rf: check((lock_state & 0x000000007FF00000ull) != 0, "lock_state & 0x000000007FF00000LL"); break;
    case lm_rs: check((lock_state & 0x00000000000001FFull) != 0, "lock_state & 0x00000000000001FFLL"); break;
    case lm_wo: check((lock_state & 0x000007FF00000000ull) != 0, "lock_state & 0x000007FF00000000LL"); break;
    case lm_wf: check((lock_state & 0x00000000000FFE00ull) != 0, "lock_state & 0x00000000000FFE00LL"); break;
    case lm_ww:
    case lm_wa:
    case lm_xw:
    case lm_lx:
      check((lock_state & lsIncrement(lm)) != 0 && static_cast<uint32_t>(writer) == myTid(),
            "(lock_state & increment) && cxiGetThreadId() == writer");
      break;
    default: break;
  }
}

// A mode was given up: waiters retest, and a revoke that waited for the
// local holders may go on.
void LkObj::relinquished()
{
  if (cond.waitCount != 0)
    cond.broadcast(E_OK);
  if (revokeReq != 0 && RevokeTab::disposeRevokeRequest(get_obj_type(), revokeReq, 2) == E_OK)
    revokeReq = 0;
}

// The grant loop: replace `lm_have` by `lm_want`, waiting for conflicting
// local holders; `need` is the mode the token must still cover after each
// wait (nl: none), and `needValid` whether the object must still be
// valid.  Object mutex held.
Errno LkObj::grantLoop(CacheObj *cP, int lm_have, int lm_want, int flags, int need, bool needValid)
{
  uint64_t mask = lsConflictMask(lm_want);
  uint64_t haveInc = lsIncrement(lm_have);
  uint64_t wantInc = lsIncrement(lm_want);
  int failures = 0;
  for (;;)
  {
    if ((((lock_state - haveInc) | xlock_state) & mask) == 0)
      break;
    if (flags & LKV_NOWAIT)
      return E_WOULDBLOCK;
    failures++;
    Errno err;
    if (failures >= kStarvationAttempts && xlock_state == 0 &&
        ((lock_state - haveInc) & mask & ~lsGuardBits) != 0)
    {
      // Starving: later requests that conflict with this mode wait behind
      // it until the holders that block it have left.
      xlock_state = wantInc;
      err = E_OK;
      while ((((lock_state - haveInc) & mask) != 0) && err == E_OK)
        err = cond.kWait(waitReasonCode(lm_want), waitReasonDesc(lm_want));
      // After 307 the mutex is gone with the daemon: the reservation stays.
      if (err == E_DAEMON_DEATH)
        return err;
      xlock_state = 0;
      cond.broadcast(E_OK);
    }
    else
      err = cond.kWait(waitReasonCode(lm_want), waitReasonDesc(lm_want));
    if (err != E_OK)
      return err;
    if ((need != lm_nl && !tokenCovers(need)) || (needValid && obj_status != valid))
      return refusal(flags);
  }
  lock_state = lock_state - haveInc + wantInc;
  if (lmIsExclusive(lm_have) && !lmIsExclusive(lm_want))
    writer = static_cast<int32_t>(kNoWriter);
  if (lmIsExclusive(lm_want))
    writer = static_cast<int32_t>(myTid());
  (void)cP;
  return E_OK;
}

Errno LkObj::lock_vfs_m(CacheObj *cP, int lm_want, int flags)
{
  checkWanted(this, lm_want);
  if ((obj_status != valid && lm_want != lm_lx) || !tokenCovers(lm_want))
    return refusal(flags);
  Errno err = grantLoop(cP, lm_nl, lm_want, flags, lm_want, lm_want != lm_lx);
  if (err != E_OK)
    return err;
  acquired(cP, this);
  return E_OK;
}

Errno LkObj::lock_vfs(CacheObj *cP, int lm_want, int flags)
{
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  err = lock_vfs_m(cP, lm_want, flags);
  if (err != E_DAEMON_DEATH)
    cP->mutex.release();
  return err;
}

Errno LkObj::lock_vfs_v(CacheObj *cP, int lm_want, int flags, int *lmOutP)
{
  checkWanted(this, lm_want);
  int test = lm_want;
  int need = (flags & LKV_NO_TOKEN) ? lm_nl : lm_want;
  bool substitute = !(flags & LKV_NO_LX);
  if (lm_want == lm_lx)
  {
    test = lm_xw;
    need = lm_nl;
    substitute = false;
  }
  if (!tokenCovers(test) && (need != lm_nl || (lock_flags & lfRevokeProcessing)))
    return refusal(flags);
  int take = (obj_status != valid && substitute) ? lm_lx : lm_want;
  Errno err = grantLoop(cP, lm_nl, take, flags, need, false);
  if (err != E_OK)
    return err;
  acquired(cP, this);
  *lmOutP = take;
  return E_OK;
}

Errno LkObj::modify_lock_vfs(CacheObj *cP, int lm_have, int lm_want, int flags)
{
  Errno err = grantLoop(cP, lm_have, lm_want, flags, lm_nl, false);
  if (err != E_OK)
    return err;
  if ((lm_have & ~lm_want & 0x3F) != 0)
    relinquished();
  return E_OK;
}

Errno LkObj::change_lock_vfs(CacheObj *cP, int lm_have, int lm_want, int flags)
{
  check(lm_have != lm_nl, "lm_have != nl");
  check(lm_want != lm_nl, "lm_want != nl");
  bool locked = !(flags & LKV_MUTEX_HELD);
  if (locked)
  {
    Errno err = cP->mutex.kAcquire();
    if (err != E_OK)
      return err;
  }
  checkHeldByCaller(lm_have);
  Errno err;
  if (!tokenCovers(lm_want))
    err = refusal(flags);
  else
  {
    err = modify_lock_vfs(cP, lm_have, lm_want, flags);
    if (err == E_OK && !tokenCovers(lm_want))
    {
      // The token was lowered while the change waited: back to the held
      // mode, which is still the caller's.
      err = modify_lock_vfs(cP, lm_want, lm_have, LKV_NOWAIT);
      if (err == E_OK)
        err = refusal(flags);
    }
  }
  if (locked && err != E_DAEMON_DEATH)
    cP->mutex.release();
  return err;
}

Errno LkObj::downgrade_lock_vfs(CacheObj *cP, int lm_have, int lm_want)
{
  check(((lm_want & ~lm_have) & 0x3F) == 0, "(((lm_want) & ~(lm_have) & 0x3F) == 0)");
  check(lm_want != lm_nl, "lm_want != nl");
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  checkHeldByCaller(lm_have);
  if (lmIsExclusive(lm_have) && !lmIsExclusive(lm_want))
    writer = static_cast<int32_t>(kNoWriter);
  lock_state = lock_state - lsIncrement(lm_have) + lsIncrement(lm_want);
  relinquished();
  cP->mutex.release();
  return E_OK;
}

void LkObj::unlock_vfs(CacheObj *cP, int lm_have)
{
  if (cP->mutex.kAcquire() != E_OK)
    return;
  checkHeldByCaller(lm_have);
  if (lmIsExclusive(lm_have))
    writer = static_cast<int32_t>(kNoWriter);
  lock_state -= lsIncrement(lm_have);
  relinquished();
  cP->cacheObjReleM();
}

void LkObj::unlock_vfs_m(CacheObj *cP, int lm_have)
{
  checkHeldByCaller(lm_have);
  if (lmIsExclusive(lm_have))
    writer = static_cast<int32_t>(kNoWriter);
  lock_state -= lsIncrement(lm_have);
  relinquished();
  check(cP->holdCount > 1, "cP->holdCount > 1");
  cP->holdCount--;
}
