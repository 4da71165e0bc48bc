// Byte-range locks (see BRLock.h): the lock and unlock paths, the token
// fetch from inside the lock path, the rounding of ranges to the file's
// token granularity, the global slot pool and the statistics.
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"

namespace {

const MutexName BRLockClassMutexName = 144;  // "BRLock class mutex"
const CondvarName BRLockFreeListName = 88;   // "BRLock free list"
const CondvarName BRLCondName = 57;          // "byte range lock"

// The class state, in the shared segment.
struct BRLockClass
{
  StaticThMutex mutex;
  ThCond freeCond;
  SXPtr<BRLock> freeListP;
  BRLockStats stats;
  // The mutex is set up before the condition is bound to it.
  BRLockClass() : freeCond((mutex.init(BRLockClassMutexName), &mutex), BRLockFreeListName) {}
};
BRLockClass *classP = nullptr;
BRLockStats noStats;

uint32_t myTid()
{
  Thread *thP = Thread::currentThP();
  return thP != nullptr ? thP->handle : 1;
}

BRLockStats &stats()
{
  return classP != nullptr ? classP->stats : noStats;
}

void wakeIfWaiters(ThCond &c)
{
  if (c.waitCount > 0)
    c.broadcast(E_OK);
}

}  // namespace

BRLockStats *brLockStatsP = &noStats;

// ---- class set-up, names, statistics

const char *BRLock::lockModeToString(int m)
{
  static const char *const names[4] = {"nl", "ro", "xw", "sx"};
  return m >= 0 && m < 4 ? names[m] : "??";
}

Errno BRLock::brClassInit()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(BRLockClass), mdPermanent, muGeneral, nullptr,
                                                "BRLock class");
  void *slotsP = p == nullptr ? nullptr
                              : shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(BRLock) * BR_GLOBAL_SLOTS),
                                                                    mdPermanent, muGeneral, nullptr, "Global BRLocks");
  if (slotsP == nullptr)
  {
    if (p != nullptr)
      shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
    return E_NOMEM;
  }
  auto *cP = new (p) BRLockClass();
  auto *slots = static_cast<BRLock *>(slotsP);
  memset(slotsP, 0, sizeof(BRLock) * BR_GLOBAL_SLOTS);
  for (int i = 0; i < BR_GLOBAL_SLOTS; i++)
  {
    slots[i].next = i + 1 < BR_GLOBAL_SLOTS ? &slots[i + 1] : nullptr;
    slots[i].prev = nullptr;
    slots[i].isGlobal = 1;
    slots[i].brlm = BRLock::nl;
  }
  cP->freeListP = &slots[0];
  cP->stats.resetCounts();
  classP = cP;
  brLockStatsP = &cP->stats;
  return E_OK;
}

void BRLock::brDump() const
{
  dprintf("    0x%lX: 0x%llX-0x%llX tid %d gbl %d mode %s rel %d\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), static_cast<unsigned long long>(range.start),
          static_cast<unsigned long long>(range.end), static_cast<int>(tid), isGlobal, lockModeToString(brlm), rel);
}

void BRLockStats::resetCounts()
{
  memset(this, 0, sizeof *this);
}

void BRLockStats::dumpStatistics() const
{
  dprintf("\nByte range lock statistics:\n  ro locks: %u\n  xw locks: %u\n  sx locks: %u\n     total: %u\n",
          nLocks[BRLock::ro], nLocks[BRLock::xw], nLocks[BRLock::sx],
          nLocks[BRLock::ro] + nLocks[BRLock::xw] + nLocks[BRLock::sx]);
  dprintf("  nLocalSlotsUsed %u nGlobalSlotsUsed %u nSlotAllocWaits %u\n  nLockFetchPendingWaits %u\n"
          "  nRevokeFetchPendingWaits %u\n  nLockConflictWaits %u\n  nTokenFetches %u\n"
          "  nNonBlockingLockFailures %u\n",
          nLocalSlotsUsed, nGlobalSlotsUsed, nSlotAllocWaits, nLockFetchPendingWaits, nRevokeFetchPendingWaits,
          nLockConflictWaits, nTokenFetches, nNonBlockingLockFailures);
}

// ---- the per-file state

BRLockList::BRLockList()
{
  for (BRLock &s : slots)
  {
    s.next = nullptr;
    s.prev = nullptr;
  }
  for (auto &h : heldListHeadPP)
    h = nullptr;
  ofP = nullptr;
  nSlotWaiters = 0;
}

void BRLockList::locksInit()
{
  for (int i = 0; i < BR_LOCAL_SLOTS; i++)
  {
    BRLock &s = slots[i];
    s.next = i + 1 < BR_LOCAL_SLOTS ? &slots[i + 1] : nullptr;
    s.prev = nullptr;
    s.range = ByteRange{0, 0};
    s.tid = 0;
    s.isGlobal = 0;
    s.brlm = BRLock::nl;
    s.rel = 0;
    s.pad = 0;
  }
  heldListHeadPP[BRLock::nl] = &slots[0];
  heldListHeadPP[BRLock::ro] = nullptr;
  heldListHeadPP[BRLock::xw] = nullptr;
  heldListHeadPP[BRLock::sx] = nullptr;
  nSlotWaiters = 0;
}

void BRLockList::brDumpList() const
{
  for (int m = BRLock::ro; m <= BRLock::sx; m++)
  {
    if (heldListHeadPP[m].isNull())
      continue;
    dprintf("  locks held in mode %s:\n", BRLock::lockModeToString(m));
    for (const BRLock *p = heldListHeadPP[m].get(); p != nullptr; p = p->next.get())
      p->brDump();
  }
}

BRL::BRL(CacheObj *newOFP) : cond(&newOFP->mutex, BRLCondName)
{
  LOGASSERT_TEXT(newOFP != nullptr, "newOFP != __null");
  ofP = newOFP;
  tcP = nullptr;
  nRevokes = 0;
  nXLocksOrRelinquishes = 0;
  fetchRange = ByteRange{0, 0};
  fetchingThread = 0;
  locksInit();
}

void BRL::InitBRL(CacheObj *newOFP, TokenClass *newTcP)
{
  LOGASSERT_TEXT(ofP.get() == newOFP, "this->ofP == ofP");
  tcP = newTcP;
  nRevokes = 0;
}

void BRL::CleanBRL()
{
  tcP = nullptr;
  LOGASSERT_TEXT(fetchingThread == 0, "fetchingThread == 0");
  LOGASSERT_TEXT(heldListHeadPP[BRLock::ro].isNull(), "heldListHeadPP[(int)BRLock::ro] == __null");
  LOGASSERT_TEXT(heldListHeadPP[BRLock::xw].isNull(), "heldListHeadPP[(int)BRLock::xw] == __null");
  LOGASSERT_TEXT(heldListHeadPP[BRLock::sx].isNull(), "heldListHeadPP[(int)BRLock::sx] == __null");
  LOGASSERT_TEXT(nSlotWaiters == 0, "nSlotWaiters == 0");
}

void BRL::xcdb() const
{
  brDumpList();
  if (fetchingThread != 0)
    dprintf("  fetch in progress for range 0x%llX-0x%llX by thread 0x%08X\n",
            static_cast<unsigned long long>(fetchRange.start), static_cast<unsigned long long>(fetchRange.end),
            fetchingThread);
  dprintf("  nRevokes %u nSlotWaiters %d\n", nRevokes, nSlotWaiters);
  dprintf("  nXLocksOrRelinquishes %u\n", nXLocksOrRelinquishes);
}

// ---- granularity

int64_t BRL::getGranul() const
{
  LOGASSERT_TEXT(!ofP.isNull(), "ofP != __null");
  return openFileBRT.dataBytesPerFileBlock(ofP.get());
}

bool BRL::aligned(ByteRange r) const
{
  int64_t gs = getGranul();
  LOGASSERT_TEXT(gs != -1, "granul != -1");
  uint64_t g = static_cast<uint64_t>(gs);
  return r.start % g == 0 && (r.end == BR_INF || (r.end + 1) % g == 0);
}

ByteRange BRL::stretch(ByteRange r) const
{
  int64_t g = r.start == 0 && r.end == BR_INF ? -1 : getGranul();
  if (r.start != 0)
  {
    LOGASSERT_TEXT(g != -1, "granul != -1");
    r.start = r.start / static_cast<uint64_t>(g) * static_cast<uint64_t>(g);
  }
  if (r.end != BR_INF)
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
    if (r.end != BR_INF && r.end % g != g - 1)
      r.end = r.end / g == 0 ? g - 1 : r.end / g * g - 1;
  }
  else if (reverseAccess)
  {
    if (r.end != BR_INF)
      r.end = (r.end / g + 1) * g - 1;
    if (r.start % g != 0)
      r.start = (q + 1) * g;
  }
  else
  {
    if (r.start != 0)
      r.start = q * g;
    if (r.end != BR_INF)
      r.end = (r.end / g + 1) * g - 1;
  }
  return r;
}

Errno BRL::flushMappedPages(ByteRange)
{
  // No file is memory-mapped before open files exist.
  return E_OK;
}

// ---- the token

bool BRL::tokensLocal() const
{
  return !(multiNode && clusterType != 0) || ofP->get_stcP() == nullptr;
}

Errno BRL::AcquireBRToken(ByteRange required, ByteRange desired, ByteRange *grantedP, int lm, int flags,
                          RevokeReq *revokeP)
{
  if (flags & static_cast<int>(CTM_A_RELEASE))
    LOGASSERT_TEXT(lm == BRLock::nl, "lm == BRLock::nl");
  if (flags & static_cast<int>(CTM_A_RELINQUISH))
    LOGASSERT_TEXT(lm == BRLock::ro || lm == BRLock::nl, "lm == BRLock::ro || lm == BRLock::nl");
  if (tokensLocal() && revokeP == nullptr)
  {
    if (!(flags & static_cast<int>(CTM_A_RELEASE | CTM_A_RELINQUISH)) && grantedP != nullptr)
      *grantedP = desired;
    return E_OK;
  }
  CacheObj *cP = ofP.get();
  Errno err = cP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  BrObj *brP = cP->brObjP(objTypeBR);
  ByteRange granted = required;
  int got = lm;
  err = tokenClient().rangeAcquire(brP, cP, lm, &got, flags, required, desired, &granted, nullptr, 0, revokeP);
  cP->mutex.release();
  if (flags & static_cast<int>(CTM_A_RELEASE | CTM_A_RELINQUISH))
    return E_OK;
  if (err == E_OK && grantedP != nullptr)
    *grantedP = granted;
  return err;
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
  ASSERT_OBJ_MUTEX_HELD(cP);
  LOGASSERT_TEXT(((brFlags & BRF_REVOKE) != 0) == (rvkSeqNo != 0), "((brFlags & 0x0001) != 0) == (rvkSeqNo != 0)");
  LOGASSERT_TEXT(desrangeP == nullptr || (brFlags & BRF_REVOKE) != 0, "desrangeP == __null || (brFlags & 0x0001) != 0");
  if (lm < BRLock::ro || lm > BRLock::sx)
    LOGASSERT_TEXT(false, "!\"bad lock mode\"");
  uint32_t me = myTid();
  // Without tokens to ask for (and so no revokes) the range token is
  // never looked at.
  BrObj *tokP = tokensLocal() && !(brFlags & BRF_REVOKE) ? nullptr : cP->brObjP(objTypeBR);
  BRLockStats &st = stats();
  bool didTokenFetch = false;
  Errno err = E_OK;
  BRLock *brP = nullptr;
  auto waitOn = [&](ThCond &c, int reason, const char *text) { return c.wait(reason, text); };
  for (;;)
  {
    // 1: the token behind the lock.
    if (!tokensLocal() && !(brFlags & (BRF_REVOKE | BRF_NO_TOKEN_CHECK | BRF_RELEASE_LOCK)))
    {
      Errno t = tokenClient().rangeTest(tokP, cP, range, lm);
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
          desired = ByteRange{required.start, BR_INF};
        else if (brFlags & BRF_FETCH_FROM_0)
          desired = ByteRange{0, required.end};
        else if (lm == BRLock::ro)
          desired = ByteRange{0, BR_INF};
        else
          desired = required;
        didTokenFetch = true;
        fetchRange = desired;
        fetchingThread = me;
        tokP->ctIncSeqNum();
        wakeIfWaiters(cond);
        cP->mutex.release();
        st.nTokenFetches++;
        Errno f = acquireBRT(cP, required, desired, lm);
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
        wakeIfWaiters(cond);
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
    // 2: a revoke of the grant being fetched waits for the fetch.
    if ((brFlags & BRF_REVOKE) && fetchingThread != 0 && rvkSeqNo == tokP->seqNo)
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
    // 3: a release lock waits for any fetch.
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
    // 4: local conflicts; locks beside the range narrow the desired range.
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
    // 5: a slot, local first.
    brP = heldListHeadPP[BRLock::nl].get();
    if (brP != nullptr)
    {
      LOGASSERT_TEXT(!brP->isGlobal, "!brP->isGlobal");
      heldListHeadPP[BRLock::nl] = brP->next.get();
      st.nLocalSlotsUsed++;
    }
    else
    {
      LOGASSERT_TEXT(classP != nullptr, "BRLock::brClassInit");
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
        Errno w = classP->freeCond.wait(WR_BR_SLOT, "waiting for slot for BR lock");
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
    // 6: fill and link.
    ByteRange stored = range;
    if (desrangeP != nullptr && !(desrangeP->start == range.start && desrangeP->end == range.end))
    {
      int64_t gs = getGranul();
      LOGASSERT_TEXT(gs != -1, "granul != -1");
      uint64_t g = static_cast<uint64_t>(gs);
      if (desrangeP->start != 0 && desrangeP->start % g != 0)
        desrangeP->start = (desrangeP->start / g + 1) * g;
      if (desrangeP->end != BR_INF)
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
    // 7: no file is memory-mapped before open files exist, so there are
    // no mapped pages to flush here.
    if (lm == BRLock::xw)
      nXLocksOrRelinquishes++;
    err = E_OK;
    break;
  }
  if (err == E_WOULDBLOCK)
    st.nNonBlockingLockFailures++;
  if (didTokenFetch)
    fetchingThread = 0;
  wakeIfWaiters(cond);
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
  uint32_t me = myTid();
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
  wakeIfWaiters(cond);
}
