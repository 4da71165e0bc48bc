// Lock objects: acquiring, changing, handing over and releasing local
// holds against the node's token (see LkObj.h).
#include "qx/lockmgr/ShHash/LkObj.h"

#include <stdio.h>
#include <string.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

enum StatKind
{
  statAcquires = 0,
  statMisses = 1,
  statSleeps = 2,
};

void countStat(int otype, StatKind which)
{
  if (otype >= 0 && otype < objTypeMax)
    ThreadStats::count(TS_LKOBJ_BY_TYPE + 24 * otype + 8 * which);
}

// Count fields: shift and width.
struct CountField
{
  int shift;
  int bits;
};
const CountField roField = {43, 11};
const CountField rfField = {20, 11};
const CountField woField = {32, 11};
const CountField wfField = {9, 11};
const CountField rsField = {0, 9};

long long countOf(uint64_t ls, CountField f)
{
  return static_cast<long long>((ls >> f.shift) & ((1ull << f.bits) - 1));
}

}  // namespace

static void checkObject(const CacheObj *cP, int minHolds)
{
  LOGASSERT_TEXT(cP != nullptr, "cP != __null");
  LOGASSERT_RC(cP->magic == CACHEOBJ_MAGIC, cP->magic, 0);
  LOGASSERT_RC(cP->holdCount > minHolds, cP->holdCount, minHolds);
}

LkObj::LkObj(CacheObj *cP, unsigned short objType)
  : token(&cP->mutex, 55),  // "ClientToken condvar"
    cond(&cP->mutex, 24)     // "LkObj"
{
  token.seqNo = 0;
  token.mode = lm_nl;
  token.state = STABLE;
  token.flags = 0;
  token.objType = static_cast<uint8_t>(objType);
  memset(token.rsvd28, 0, sizeof token.rsvd28);
  lock_state = 0;
  xlock_state = 0;
  lock_flags = 0;
  obj_status = invalid;
  setTokenModes(lm_nl);
  rsvd54[0] = rsvd54[1] = 0;
  writer = -1;
  revokeReq = 0;
}

CacheObj *LkObj::cacheObjP(int otype)
{
  auto *cP = reinterpret_cast<CacheObj *>(reinterpret_cast<char *>(this) - ObjTypeOffsetTab[otype]);
  LOGASSERT_TEXT(cP->magic == CACHEOBJ_MAGIC, "cP->magic == 0x1fabf00d");
  return cP;
}

int32_t LkObj::myWriterId()
{
  Thread *thP = Thread::currentThP();
  return thP == nullptr ? -2 : static_cast<int32_t>(thP->handle);
}

void LkObj::checkHeld(int lm) const
{
  switch (lm)
  {
    case lm_ro: LOGASSERT_RC(countOf(lock_state, roField) != 0, lm, 0); break;
    case lm_rf: LOGASSERT_RC(countOf(lock_state, rfField) != 0, lm, 0); break;
    case lm_wf: LOGASSERT_RC(countOf(lock_state, wfField) != 0, lm, 0); break;
    case lm_ww:
    case lm_wa:
    case lm_xw:
    case lm_lx:
      LOGASSERT_RC((lock_state & lsIncrement(lm)) != 0, lm, 0);
      if (token.objType != objTypeDMAPI)
        LOGASSERT_RC(writer == myWriterId(), writer, myWriterId());
      break;
    default: break;
  }
}

void LkObj::wakeWaiters()
{
  if (cond.waitCount != 0)
    cond.broadcast(E_OK);
}

void LkObj::handBackRevoke()
{
  if (revokeReq == 0)
    return;
  void *rtP = pendingRevokeTable(token.objType);
  LOGASSERT_TEXT(rtP != nullptr, "rtP != __null");
  RevokeTab::disposeRevokeRequest(rtP, revokeReq, rrUnlocked);
  revokeReq = 0;
}

void LkObj::LockWakeup()
{
  wakeWaiters();
  handBackRevoke();
}

void LkObj::endTokenChange()
{
  lock_state &= ~lsAcqPend;
  wakeWaiters();
  handBackRevoke();
}

void LkObj::waitForTokenRevoke()
{
  while (lock_flags & lfRevokeProcessing)
    cond.wait(WR_CHANGE_TOKEN_REVOKE, "change_token waiting for revoke handler to finish");
}

Errno LkObj::modify_lock_pelix(CacheObj *cP, int lm_have, int lm_want, int flags)
{
  LOGASSERT_RC((lm_have & lm_smb) == 0 && (lm_want & lm_smb) == 0, lm_have, lm_want);
  ASSERT_OBJ_MUTEX_HELD(cP);
  int otype = token.objType;
  if ((flags & LK_FAIL_INVALID) && obj_status != valid)
    return 205;

  uint64_t mask = lsConflictMask(lm_want) | ((flags & LK_ACQPEND_CONFLICTS) ? lsAcqPend : 0);
  uint64_t haveInc = lsIncrement(lm_have);
  uint64_t wantInc = lsIncrement(lm_want);
  uint64_t extra = (flags & LK_RESPECT_WANT) ? xlock_state : 0;
  int retries = 0;
  bool posted = false;
  bool slept = false;
  while ((((lock_state - haveInc) | extra) & mask) != 0)
  {
    if (flags & (LK_NOWAIT | LK_NOWAIT_HERE))
    {
      countStat(otype, statMisses);
      return E_WOULDBLOCK;
    }
    retries++;
    if (retries > 15 && xlock_state == 0 &&
        (((lock_state - haveInc) | extra) & (mask & ~lsGuardBits)) != 0)
    {
      xlock_state = wantInc;
      posted = true;
    }
    cond.wait(waitReasonCode(lm_want), waitReasonDesc(lm_want));
    slept = true;
    if ((flags & LK_FAIL_INVALID) && obj_status != valid)
    {
      if (posted)
      {
        xlock_state = 0;
        cond.broadcast(E_OK);
      }
      return 205;
    }
    extra = ((flags & LK_RESPECT_WANT) && !posted) ? xlock_state : 0;
  }

  lock_state = lock_state - haveInc + wantInc;
  if (posted)
  {
    xlock_state = 0;
    cond.broadcast(E_OK);
  }
  if (lmIsExclusive(lm_want))
  {
    writer = myWriterId();
    lock_flags |= lfDaemonWriter;
  }
  else if (lmIsExclusive(lm_have))
  {
    writer = -1;
    lock_flags &= ~lfDaemonWriter;
  }
  if ((lm_have & ~lm_want & 0x3F) != 0)
  {
    wakeWaiters();
    handBackRevoke();
  }
  else
  {
    countStat(otype, statAcquires);
    if (slept)
      countStat(otype, statSleeps);
  }
  return E_OK;
}

Errno LkObj::change_lock_pelix_m(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int flags,
                                 int tmFlags)
{
  checkObject(cP, 0);
  LOGASSERT_RC(lm_want != lm_nl, lm_have, lm_want);
  LOGASSERT_RC((lm_have & lm_smb) == 0 && (lm_want & lm_smb) == 0, lm_have, lm_want);
  ASSERT_OBJ_MUTEX_HELD(cP);
  // lx taken from nothing asks for no token: when no holder, no token
  // change and no revoke stands in the way, the grant is one change of
  // the lock state, as changeLockLoop_m would make it.  Every other
  // case, a conflict included, takes the loop.
  if (lm_have == lm_nl && lm_want == lm_lx && (flags & (LK_LOCAL_RO | LK_LOCAL_XW)) == 0 &&
      (lock_flags & lfRevokeProcessing) == 0 && (!(flags & LK_FAIL_INVALID) || obj_status == valid))
  {
    const uint64_t extra = (flags & LK_RESPECT_WANT) ? xlock_state : 0;
    if (((lock_state | extra) & (ConflictMask[lm_xw] | lsAcqPend)) == 0)
    {
      lock_state += lsLxLock;
      writer = myWriterId();
      lock_flags |= lfDaemonWriter;
      countStat(token.objType, statAcquires);
      cP->holdCount++;
      if (lmOut != nullptr)
        *lmOut = lm_lx;
      return E_OK;
    }
  }

  return changeLockLoop_m(cP, lm_have, lm_want, lmOut, flags, tmFlags);
}

Errno LkObj::changeLockLoop_m(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int flags, int tmFlags)
{
  checkHeld(lm_have);

  // What the token must cover, and whether an upgrade on an invalid object
  // is served in lx so that the caller can refresh the object first.
  int need, cover;
  bool lxSub;
  if (lm_want == lm_lx)
  {
    need = lm_nl;
    cover = lm_xw;
    lxSub = false;
  }
  else
  {
    need = (flags & LK_NO_TOKEN_CHANGE) ? lm_nl : lm_want;
    cover = lm_want;
    lxSub = (lm_want & ~lm_have & 0x3F) != 0 && !(flags & LK_NO_LX);
  }
  int local = lm_want;
  if (flags & LK_LOCAL_RO)
    local = lm_ro;
  else if (flags & LK_LOCAL_XW)
    local = lm_xw;

  int target = local;
  bool acquiring = false;
  Errno err = E_OK;
  auto covered = [this](int m) { return (m & 0x3F & ~new_token_mode) == 0; };

  for (;;)
  {
    // Token step.
    if (!covered(cover) && need != lm_nl)
    {
      if (flags & LK_NOWAIT)
      {
        err = E_WOULDBLOCK;
        break;
      }
      while ((lock_state & (lsAcqPend | lsLxLock)) || (lock_flags & lfRevokeProcessing))
        cond.wait(WR_CHANGE_LOCK_ACQPEND, "change_lock_pelix waiting to set acquirePending flag");
      if (!covered(need))
      {
        lock_state |= lsAcqPend;
        acquiring = true;
        flags &= ~LK_RESPECT_WANT;
        ChangeTokenCallback cb = ObjTypeCallbackTab[token.objType].changeToken;
        LOGASSERT_RC(cb != nullptr, token.objType, need);
        err = cb(cP, this, need, tmFlags, nullptr);
        if (err != E_OK)
          break;
      }
    }
    else if (!covered(cover) && (lock_flags & lfRevokeProcessing))
    {
      if (flags & LK_NOWAIT)
      {
        err = E_WOULDBLOCK;
        break;
      }
      while ((lock_flags & lfRevokeProcessing) && !covered(cover))
        cond.wait(WR_CHANGE_LOCK_REVOKE, "change_lock_pelix waiting for token revoke");
    }

    if (obj_status != valid && lxSub)
      target = lm_lx;

    // Grant, and re-check the coverage after any wait.
    bool again = false;
    for (;;)
    {
      int f = flags;
      if (target == lm_lx && !acquiring)
        f |= LK_ACQPEND_CONFLICTS;
      err = modify_lock_pelix(cP, lm_have, target, f);
      if (err != E_OK)
        break;
      if (!covered(cover) && (need != lm_nl || (lock_flags & lfRevokeProcessing)) &&
          (!acquiring || !(tmFlags & TM_METANODE_ACQUIRE) || !(new_token_mode & 0x4)))
      {
        Errno rc = modify_lock_pelix(cP, target, lm_have, LK_NOWAIT);
        LOGASSERT_RC(rc == E_OK, rc, target);
        if (acquiring)
        {
          endTokenChange();
          acquiring = false;
        }
        again = true;
        break;
      }
      if (!lxSub)
        break;
      if (obj_status != valid)
      {
        if (target == lm_lx)
          break;
        Errno rc = modify_lock_pelix(cP, target, lm_have, LK_NOWAIT);
        LOGASSERT_RC(rc == E_OK, rc, target);
        target = lm_lx;
        continue;
      }
      if (target == lm_lx)
      {
        Errno rc = modify_lock_pelix(cP, lm_lx, lm_want, LK_NOWAIT);
        LOGASSERT_RC(rc == E_OK, rc, lm_want);
        target = lm_want;
      }
      break;
    }
    if (!again)
      break;
  }

  if (acquiring)
    endTokenChange();
  if (err == E_OK)
  {
    if (lm_have == lm_nl)
      cP->holdCount++;
    if (lmOut != nullptr)
      *lmOut = target;
  }
  else
  {
    if (lmOut != nullptr)
      *lmOut = lm_have;
    if (need == lm_nl && !(flags & (LK_NOWAIT | LK_NOWAIT_HERE | LK_FAIL_INVALID)))
      logAssertFailed(2, __FILE__, __LINE__, err, lm_want, 0, nullptr,
                      "err == 0 || need != nl || (flags & (0x002|0x800))");
  }
  return err;
}

Errno LkObj::change_lock_pelix(CacheObj *cP, int lm_have, int lm_want, int *lmOut, int flags,
                               int tmFlags)
{
  LOGASSERT_TEXT(cP != nullptr, "cP != __null");
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  err = change_lock_pelix_m(cP, lm_have, lm_want, lmOut, flags, tmFlags);
  cP->mutex.release();
  return err;
}

Errno LkObj::change_token(CacheObj *cP, LkObj *loP, int tm, int Tflags, int *modeOut)
{
  LOGASSERT(multiNode != 0);
  LOGASSERT_TEXT(cP->get_stcP() != nullptr, "cP->get_stcP() != NULL");
  LOGASSERT_TEXT((loP->lock_state & lsAcqPend) != 0, "lock_state & lsAcqPend");
  if (tm == lm_nl)
    Tflags |= TM_RELEASE;
  int gotMode = lm_nl;
  Errno err = tokenClient().acquire(&loP->token, cP, tm, &gotMode, Tflags, nullptr);
  if (err != E_OK)
    return err;
  int rec = tm;
  if (Tflags & TM_MODE_MAY_DIFFER)
    rec = gotMode;
  else if (!(gotMode == lm_nl || (gotMode & tm & 0x3F) == (tm & 0x3F)))
    logAssertFailed(2, __FILE__, __LINE__, gotMode, tm, 0,
                    logAssertData("gotMode %d tm %d err %d Tflags 0x%X", gotMode, tm, err, Tflags),
                    "gotMode == nl || !UpgradeTest(tm, gotMode)");
  if (modeOut != nullptr)
    *modeOut = rec;
  else
    loP->setTokenModes(rec);
  return err;
}

void LkObj::xfer_lock_to_vfs(int lm, int vfsWriter)
{
  checkHeld(lm);
  LOGASSERT_RC(lm != lm_lx, lm, vfsWriter);
  if (lmIsExclusive(lm))
  {
    writer = vfsWriter;
    lock_flags &= ~lfDaemonWriter;
  }
}

void LkObj::xfer_lock_to_vfs(CacheObj *cP, int lmHave, int lmXfer, int vfsWriter)
{
  LOGASSERT_RC((lmXfer & ~lmHave) == 0, lmHave, lmXfer);
  int lm = lm_nl;
  Errno rc = change_lock_pelix_m(cP, lmHave, lmXfer, &lm, LK_NOWAIT, 0);
  LOGASSERT_RC(rc == E_OK && lm == lmXfer, rc, lm);
  xfer_lock_to_vfs(lmXfer, vfsWriter);
}

void LkObj::lock_vfs_m(CacheObj *, int, int)
{
  LOGASSERT(0 == 1);
}

void LkObj::releaseStep(int lm_have, int lm_want)
{
  checkHeld(lm_have);
  lock_state = lock_state - lsIncrement(lm_have) + lsIncrement(lm_want);
  if (lmIsExclusive(lm_have) && !lmIsExclusive(lm_want))
  {
    writer = -1;
    lock_flags &= ~lfDaemonWriter;
  }
  wakeWaiters();
  handBackRevoke();
}

void LkObj::unlock_pelix(CacheObj *cP, int lm)
{
  checkObject(cP, 0);
  LOGASSERT_RC((lm & lm_smb) == 0, lm, 0);
  if (cP->mutex.kAcquire() != E_OK)
    return;
  releaseStep(lm, lm_nl);
  if (cP->holdCount == 1)
    cP->releaseLastHold();
  else
  {
    cP->holdCount--;
    cP->mutex.release();
  }
}

void LkObj::unlock_pelix_m(CacheObj *cP, int lm)
{
  checkObject(cP, 1);
  LOGASSERT_RC((lm & lm_smb) == 0, lm, 0);
  ASSERT_OBJ_MUTEX_HELD(cP);
  releaseStep(lm, lm_nl);
  cP->holdCount--;
  LOGASSERT_RC(cP->holdCount > 0, cP->holdCount, lm);
}

void LkObj::downgrade_lock_pelix(CacheObj *cP, int lm_have, int lm_want, int *lmOut)
{
  checkObject(cP, 0);
  LOGASSERT_TEXT(lmOut != nullptr, "lmOut != NULL");
  LOGASSERT_RC(lm_have != lm_nl && (lm_want & ~lm_have) == 0, lm_have, lm_want);
  LOGASSERT_RC((lm_have & lm_smb) == 0 && (lm_want & lm_smb) == 0, lm_have, lm_want);
  if (cP->mutex.kAcquire() != E_OK)
    return;
  releaseStep(lm_have, lm_want);
  *lmOut = lm_want;
  if (lm_want != lm_nl)
    cP->mutex.release();
  else if (cP->holdCount == 1)
    cP->releaseLastHold();
  else
  {
    cP->holdCount--;
    cP->mutex.release();
  }
}

uint16_t LkObj::compactToken(CacheObj *, LkTokenState *tsP)
{
  tsP->mode = eff_token_mode;
  tsP->state = token.ctCompact();
  if (multiNode)
    setTokenModes(lm_nl);
  return tsP->state;
}

void LkObj::expandToken(CacheObj *cP, const LkTokenState *tsP)
{
  expandTokenState(cP->table()->maxAcqSeqNo, *tsP);
}

// ---- Printing

char *LkObj::lockStateToString(unsigned long long ls, char *buf)
{
  char *p = buf;
  p += sprintf(p, "[");
  if (ls == 0)
    p += sprintf(p, " (no locks)");
  if (ls & lsAcqPend)
    p += sprintf(p, " acq");
  if (ls & lsLxLock)
    p += sprintf(p, " lx");
  if (ls & lsXwLock)
    p += sprintf(p, " xw");
  if (ls & lsWaLock)
    p += sprintf(p, " wa");
  if (ls & lsWwLock)
    p += sprintf(p, " ww");
  const struct
  {
    const char *fmt;
    CountField f;
  } counts[] = {{" ro: %lld", roField}, {" rf: %lld", rfField}, {" wo: %lld", woField},
                {" wf: %lld", wfField}, {" rs: %lld", rsField}};
  for (const auto &c : counts)
    if (long long n = countOf(ls, c.f); n != 0)
      p += sprintf(p, c.fmt, n);
  sprintf(p, " ]");
  return buf;
}

char *LkObj::lockFlagsToString(unsigned flags, char *buf)
{
  snprintf(buf, 32, "[%s%s%s ]", (flags & lfDaemonWriter) ? " dmn" : "",
           (flags & lfRevokePending) ? " rvk" : "", (flags & lfRevokeProcessing) ? " pro" : "");
  return buf;
}

void LkObj::dump(const char *prefix, unsigned withToken) const
{
  const char *status = obj_status == valid ? "valid" : obj_status == invalid ? "invalid" : "??";
  int otype = token.objType;
  dprintf("%s  %s: status %s, eff token %s, addr 0x%08lX, cond 0x%lX (0x%lX)\n", prefix,
          otype < objTypeMax ? ObjTypeNameTab[otype] : "??", status,
          lockmode_tostring(eff_token_mode), (unsigned long)reinterpret_cast<uintptr_t>(this),
          (unsigned long)reinterpret_cast<uintptr_t>(&cond), (unsigned long)sxForm(&cond));
  char lsBuf[160], xBuf[160], fBuf[32], ntBuf[64] = "";
  if (!(eff_token_mode == new_token_mode && new_token_mode == vfs_token_mode))
    snprintf(ntBuf, sizeof ntBuf, " new_token %s/%s", lockmode_tostring(new_token_mode),
             lockmode_tostring(vfs_token_mode));
  dprintf("%s    lock state %s x %s flags %s%s, writer 0x%lX, hasWaiters %d\n", prefix,
          lockStateToString(lock_state, lsBuf),
          xlock_state == 0 ? "[]" : lockStateToString(xlock_state, xBuf),
          lockFlagsToString(lock_flags, fBuf), ntBuf, (unsigned long)(uint32_t)writer,
          cond.waitCount != 0 ? 1 : 0);
  if (revokeReq != 0)
  {
    dprintf("%s    waiting revoke:\n", prefix);
    RevokeTab::dumpRequest(prefix, revokeReq);
  }
  if (withToken)
    dprintf("%s    token seq %lld mode %s state %d flags 0x%X\n", prefix,
            (long long)token.seqNo, lockmode_tostring(token.mode), token.state, token.flags);
}

uint64_t LkObj::lockStat(int otype, int which)
{
  return ThreadStats::get(TS_LKOBJ_BY_TYPE + 24 * otype + 8 * which);
}

void LkObj::dumpLockStat()
{
  dprintf("\nDump of LkObj lock statistics:\n");
  dprintf("    acquires     misses     sleeps Object type\n");
  for (int t = 2; t < objTypeMax; t++)
  {
    uint64_t a = lockStat(t, statAcquires), m = lockStat(t, statMisses), s = lockStat(t, statSleeps);
    if (a != 0 || m != 0 || s != 0)
      dprintf("  %10lld %10lld %10lld %s LkObj\n", (long long)a, (long long)m, (long long)s,
              ObjTypeNameTab[t]);
  }
}

void LkObj::resetLockStat()
{
  for (int t = 2; t < objTypeMax; t++)
    for (int w = 0; w < 3; w++)
      __atomic_store_n(&ThreadStats::statsP[(TS_LKOBJ_BY_TYPE + 24 * t + 8 * w) / 8], 0,
                       __ATOMIC_RELAXED);
}
