// Byte-range locks (see BRLock.h): the lock and unlock paths and the
// rounding of ranges to the file's token granularity.  Built into the
// daemon and into the kernel module: what differs between them is behind
// the per-build calls of BRLock.h.
#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tm/ClientToken.h"

namespace {

// The end of a range that runs to the end of the file (BR_INF of the
// token's tree, which the module does not include).
const uint64_t kBrlToEnd = 0xFFFFFFFFFFFFFFFFull;

// Statistics of a lock taken before the class state exists (test
// programs, the module before a daemon registered): counted nowhere.
BRLockStats brlUncountedStats;

BRLockStats &brlStats(BRLockClass *cP)
{
  return cP != nullptr ? cP->stats : brlUncountedStats;
}

void brlWakeIfWaiters(ThCond &c)
{
  if (c.waitCount > 0)
    c.broadcast(E_OK);
}

}  // namespace

const char *BRLock::lockModeToString(int m)
{
  static const char *const names[4] = {"nl", "ro", "xw", "sx"};
  return m >= 0 && m < 4 ? names[m] : "??";
}

// ---- granularity

bool BRL::aligned(ByteRange r) const
{
  int64_t gs = getGranul();
  LOGASSERT_TEXT(gs != -1, "granul != -1");
  uint64_t g = static_cast<uint64_t>(gs);
  return r.start % g == 0 && (r.end == kBrlToEnd || (r.end + 1) % g == 0);
}

ByteRange BRL::stretch(ByteRange r) const
{
  int64_t g = r.start == 0 && r.end == kBrlToEnd ? -1 : getGranul();
  if (r.start != 0)
  {
    LOGASSERT_TEXT(g != -1, "granul != -1");
    r.start = r.start / static_cast<uint64_t>(g) * static_cast<uint64_t>(g);
  }
  if (r.end != kBrlToEnd)
  {
    LOGASSERT_TEXT(g != -1, "granul != -1");
    r.end = (r.end / static_cast<uint64_t>(g) + 1) * static_cast<uint64_t>(g) - 1;
  }
  return r;
}

ByteRange BRL::adjustRange(ByteRange r, unsigned forwardAccess, unsigned reverseAccess) const
{
  LOGASSERT_TEXT(!(forwardAccess && reverseAccess), "!(forwardAccess && reverseAccess)");
  if (r.end < r.start)
    r.end = r.start;
  int64_t gs = getGranul();
  if (gs == -1)
    return r;
  uint64_t g = static_cast<uint64_t>(gs);
  uint64_t q = r.start / g;
  if (forwardAccess)
  {
    r.start = q * g;
    if (r.end != kBrlToEnd && r.end % g != g - 1)
      r.end = r.end / g == 0 ? g - 1 : r.end / g * g - 1;
  }
  else if (reverseAccess)
  {
    if (r.end != kBrlToEnd)
      r.end = (r.end / g + 1) * g - 1;
    if (r.start % g != 0)
      r.start = (q + 1) * g;
  }
  else
  {
    if (r.start != 0)
      r.start = q * g;
    if (r.end != kBrlToEnd)
      r.end = (r.end / g + 1) * g - 1;
  }
  return r;
}

// ---- locking

Errno BRL::brLock(ByteRange range, int lm, BRLock **lockPP, int brFlags, int64_t rvkSeqNo, ByteRange *desrangeP)
{
  CacheObj *cP = ofP.get();
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  err = brLockM(range, lm, lockPP, brFlags, rvkSeqNo, desrangeP);
  if (err != E_DAEMON_DEATH)
    cP->mutex.release();
  return err;
}

Errno BRL::brLockM(ByteRange range, int lm, BRLock **lockPP, int brFlags, int64_t rvkSeqNo, ByteRange *desrangeP)
{
  CacheObj *cP = ofP.get();
#ifndef KOVA_KERNEL
  ASSERT_OBJ_MUTEX_HELD(cP);
#endif
  LOGASSERT_TEXT(((brFlags & BRF_REVOKE) != 0) == (rvkSeqNo != 0), "((brFlags & 0x0001) != 0) == (rvkSeqNo != 0)");
  LOGASSERT_TEXT(desrangeP == nullptr || (brFlags & BRF_REVOKE) != 0, "desrangeP == __null || (brFlags & 0x0001) != 0");
  if (lm < BRLock::ro || lm > BRLock::sx)
    LOGASSERT_TEXT(false, "!\"bad lock mode\"");
  uint32_t me = brLockThreadId();
  BRLockClass *classP = brLockClass();
  BRLockStats &st = brlStats(classP);
  bool didTokenFetch = false;
  Errno err = E_OK;
  BRLock *brP = nullptr;
  auto waitOn = [&](ThCond &c, int reason, const char *text) { return c.kWait(reason, text); };
  for (;;)
  {
    // The token behind the lock.
    if (!tokensLocal() && !(brFlags & (BRF_REVOKE | BRF_NO_TOKEN_CHECK | BRF_RELEASE_LOCK)))
    {
      Errno t = tokenTest(range, lm, didTokenFetch);
      if (t == E_RANGE_NOT_CACHED)
      {
        if (brFlags & BRF_NO_FETCH)
        {
          err = E_WOULDBLOCK;
          break;
        }
        if (!didTokenFetch && fetchingThread != 0)
        {
          st.nLockFetchPendingWaits++;
          err = waitOn(cond, WR_BR_FETCH_PENDING, "waiting for fetch-n-lock to complete");
          if (err != E_OK)
            break;
          continue;
        }
        ByteRange required = stretch(range);
        ByteRange desired;
        if (brFlags & BRF_FETCH_TO_EOF)
          desired = ByteRange{required.start, kBrlToEnd};
        else if (brFlags & BRF_FETCH_FROM_0)
          desired = ByteRange{0, required.end};
        else if (lm == BRLock::ro)
          desired = ByteRange{0, kBrlToEnd};
        else
          desired = required;
        didTokenFetch = true;
        fetchRange = desired;
        fetchingThread = me;
        tokenSeqStep();
        brlWakeIfWaiters(cond);
        cP->mutex.release();
        st.nTokenFetches++;
        Errno f = tokenFetch(required, desired, lm);
        if (f == E_DAEMON_DEATH)
        {
          fetchingThread = 0;
          return E_DAEMON_DEATH;
        }
        if (cP->mutex.kAcquire() != E_OK)
        {
          fetchingThread = 0;
          return E_DAEMON_DEATH;
        }
        if (f != E_OK)
        {
          err = f;
          break;
        }
        continue;
      }
      if (t != E_OK)
      {
        err = t;
        break;
      }
      if (didTokenFetch)
      {
        didTokenFetch = false;
        fetchingThread = 0;
        brlWakeIfWaiters(cond);
      }
      else if (fetchingThread != 0 && brOverlaps(range, fetchRange))
      {
        if (brFlags & BRF_NO_FETCH_WAIT)
        {
          err = E_WOULDBLOCK;
          break;
        }
        st.nLockFetchPendingWaits++;
        err = waitOn(cond, WR_BR_LOCK_FETCH_PENDING, "lock waiting for fetch-n-lock to complete");
        if (err != E_OK)
          break;
        continue;
      }
    }
    // A revoke of the grant being fetched waits for the fetch.
    if ((brFlags & BRF_REVOKE) && fetchingThread != 0 && rvkSeqNo == tokenSeqNo())
    {
      if (brFlags & BRF_NO_FETCH_WAIT)
      {
        err = E_WOULDBLOCK;
        break;
      }
      st.nRevokeFetchPendingWaits++;
      err = waitOn(cond, WR_BR_REVOKE_FETCH, "BR revoke waiting for fetchingThread");
      if (err != E_OK)
        break;
      continue;
    }
    // A release lock waits for any fetch.
    if ((brFlags & BRF_RELEASE_LOCK) && fetchingThread != 0)
    {
      if (brFlags & BRF_NO_FETCH_WAIT)
      {
        err = E_WOULDBLOCK;
        break;
      }
      err = waitOn(cond, WR_BR_RELEASE_FETCH, "BR release waiting for fetchingThread");
      if (err != E_OK)
        break;
      continue;
    }
    // Local conflicts; locks beside the range narrow the desired range.
    bool conflict = false;
    auto walk = [&](int m) {
      for (BRLock *p = heldListHeadPP[m].get(); p != nullptr && !conflict; p = p->next.get())
      {
        if (brOverlaps(p->range, range))
          conflict = true;
        else if (desrangeP != nullptr)
        {
          if (p->range.start > range.end && p->range.start < desrangeP->end)
            desrangeP->end = p->range.start;
          if (p->range.end < range.start && p->range.end > desrangeP->start)
            desrangeP->start = p->range.end;
        }
      }
    };
    if (lm == BRLock::xw)
    {
      conflict = !heldListHeadPP[BRLock::sx].isNull();
      walk(BRLock::ro);
      walk(BRLock::xw);
    }
    else if (lm == BRLock::ro)
    {
      conflict = !heldListHeadPP[BRLock::sx].isNull();
      walk(BRLock::xw);
    }
    else
      conflict = !heldListHeadPP[BRLock::ro].isNull() || !heldListHeadPP[BRLock::xw].isNull();
    if (conflict)
    {
      if (brFlags & BRF_NO_CONFLICT_WAIT)
      {
        err = E_WOULDBLOCK;
        break;
      }
      st.nLockConflictWaits++;
      err = waitOn(cond, WR_BR_CONFLICT, "waiting because of local byte range lock conflict");
      if (err != E_OK)
        break;
      continue;
    }
    // A slot, local first.
    brP = heldListHeadPP[BRLock::nl].get();
    if (brP != nullptr)
    {
      LOGASSERT_TEXT(!brP->isGlobal, "!brP->isGlobal");
      heldListHeadPP[BRLock::nl] = brP->next.get();
      st.nLocalSlotsUsed++;
    }
    else
    {
      // Without the class state there is no global pool to take from.
      if (classP == nullptr)
      {
        err = E_NOMEM;
        break;
      }
      err = classP->mutex.kAcquire();
      if (err != E_OK)
        break;
      brP = classP->freeListP.get();
      if (brP != nullptr)
      {
        LOGASSERT_TEXT(brP->isGlobal, "brP->isGlobal");
        classP->freeListP = brP->next.get();
        st.nGlobalSlotsUsed++;
        classP->mutex.release();
      }
      else
      {
        st.nSlotAllocWaits++;
        nSlotWaiters++;
        cP->mutex.release();
        Errno w = classP->freeCond.kWait(WR_BR_SLOT, "waiting for slot for BR lock");
        classP->mutex.release();
        Errno r = cP->mutex.kAcquire();
        if (r != E_OK)
          return E_DAEMON_DEATH;
        nSlotWaiters--;
        if (w != E_OK)
        {
          err = w;
          break;
        }
        continue;
      }
    }
    // The slot is filled and linked.
    ByteRange stored = range;
    if (desrangeP != nullptr && !(desrangeP->start == range.start && desrangeP->end == range.end))
    {
      int64_t gs = getGranul();
      LOGASSERT_TEXT(gs != -1, "granul != -1");
      uint64_t g = static_cast<uint64_t>(gs);
      if (desrangeP->start != 0 && desrangeP->start % g != 0)
        desrangeP->start = (desrangeP->start / g + 1) * g;
      if (desrangeP->end != kBrlToEnd)
        desrangeP->end = (desrangeP->end + 1) / g * g - 1;
      LOGASSERT_TEXT(desrangeP->start <= range.start && desrangeP->end >= range.end,
                     "desrangeP->start <= range.start && desrangeP->end >= range.end");
      stored = *desrangeP;
    }
    brP->range = stored;
    brP->tid = me;
    brP->brlm = static_cast<uint8_t>(lm);
    brP->rel = 0;
    brP->prev = nullptr;
    brP->next = heldListHeadPP[lm].get();
    if (!heldListHeadPP[lm].isNull())
      heldListHeadPP[lm].get()->prev = brP;
    heldListHeadPP[lm] = brP;
    LOGASSERT_TEXT(!didTokenFetch, "!didTokenFetch");
    if (brFlags & BRF_RELEASE_LOCK)
    {
      brP->rel = 1;
      LOGASSERT_TEXT(fetchingThread == 0, "fetchingThread == 0");
      fetchRange = ByteRange{0, 0};
      fetchingThread = me;
    }
    *lockPP = brP;
    st.nLocks[lm]++;
    // The mapped pages of the range are written back before an
    // exclusive holder goes on.
    if (mappedPagesToFlush(lm, brFlags))
    {
      cP->mutex.release();
      Errno f = flushMappedPages(brP->range);
      if (cP->mutex.kAcquire() != E_OK)
        return E_DAEMON_DEATH;
      if (f != E_OK)
      {
        brUnlockM(brP->range, lm, brP);
        *lockPP = nullptr;
        err = f;
        break;
      }
    }
    if (lm == BRLock::xw)
      nXLocksOrRelinquishes++;
    err = E_OK;
    break;
  }
  if (err == E_WOULDBLOCK)
    st.nNonBlockingLockFailures++;
  if (didTokenFetch)
    fetchingThread = 0;
  brlWakeIfWaiters(cond);
  return err;
}

void BRL::brUnlock(ByteRange range, int lm, BRLock *brP)
{
  CacheObj *cP = ofP.get();
  if (cP->mutex.kAcquire() != E_OK)
    return;
  brUnlockM(range, lm, brP);
  cP->mutex.release();
}

void BRL::brUnlockM(ByteRange range, int lm, BRLock *brP)
{
  LOGASSERT_TEXT(lm != BRLock::nl, "lm != BRLock::nl");
  LOGASSERT_TEXT(lm == brP->brlm, "lm == brP->brlm");
  LOGASSERT_TEXT(range.start == brP->range.start && range.end == brP->range.end, "range == brP->range");
  uint32_t me = brLockThreadId();
  BRLockClass *classP = brLockClass();
  LOGASSERT_TEXT(brP->tid == me, "brP->tid == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  if (brP->prev.isNull())
  {
    LOGASSERT_TEXT(heldListHeadPP[lm].get() == brP, "heldListHeadPP[(int)lm] == brP");
    heldListHeadPP[lm] = brP->next.get();
  }
  else
    brP->prev.get()->next = brP->next.get();
  if (!brP->next.isNull())
    brP->next.get()->prev = brP->prev.get();
  if (brP->rel)
  {
    LOGASSERT_TEXT(fetchingThread == me,
                   "fetchingThread == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
    fetchingThread = 0;
  }
  brP->brlm = BRLock::nl;
  brP->rel = 0;
  brP->prev = nullptr;
  if (!brP->isGlobal)
  {
    brP->next = heldListHeadPP[BRLock::nl].get();
    heldListHeadPP[BRLock::nl] = brP;
    if (nSlotWaiters > 0 && classP != nullptr)
    {
      if (classP->mutex.kAcquire() != E_OK)
        return;
      classP->freeCond.broadcast(E_OK);
      classP->mutex.release();
    }
  }
  else
  {
    if (classP->mutex.kAcquire() != E_OK)
      return;
    brP->next = classP->freeListP.get();
    classP->freeListP = brP;
    classP->freeCond.broadcast(E_OK);
    classP->mutex.release();
  }
  brlWakeIfWaiters(cond);
}
