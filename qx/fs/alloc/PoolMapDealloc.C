// The frees of a pool map: the replicas of a block address freed at once
// or queued on their regions, and runs another node relays for a region
// this node owns (SGAllocMap.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/fsDiskAddr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

extern TriggerPoint noDeallocQueue;

namespace {

const int DeallocQueueOnly = 0x2;
const int FlushTooLongQueue = 16383;  // queued subblocks a caller flushes itself

void raiseRunning(int32_t *runP, int32_t *maxP)
{
  int32_t now = __atomic_add_fetch(runP, 1, __ATOMIC_SEQ_CST);
  int32_t m = __atomic_load_n(maxP, __ATOMIC_SEQ_CST);
  while (now > m && !__atomic_compare_exchange_n(maxP, &m, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
}

}  // namespace

Errno SGAllocMap::dealloc(const fsDiskAddr &a, int64_t lsn, int opts)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  int nReplicas = a.isOK() ? a.nValidDiskAddrs : 0;
  __atomic_add_fetch(&deallocStats.addrs, nReplicas, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&deallocStats.addrSubblocks, nReplicas * a.nSubblocks, __ATOMIC_SEQ_CST);
  raiseRunning(&deallocStats.userThreads, &deallocStats.maxUserThreads);

  Errno result = E_OK;
  bool walked = true;
  AllocMask freed;
  for (int i = 0; i < nReplicas; i++)
  {
    deallocFuncshipElement e{};
    RegionId regNo = NoRegion;
    Errno err = deallocReplicaElement(a, i, &e, &regNo, &freed);
    if (err == E_NOENT)
      continue;  // a disk that takes no frees, reported as needed
    if (err != E_OK)
    {
      result = err;
      continue;
    }
    AllocRegion *regP = nullptr;
    err = initRegion(regNo, allocMgrCount, PurposeLocalDealloc, nullptr, nullptr, &regP);
    if (err != E_OK)
    {
      result = err;
      walked = false;
      break;
    }
    LOGASSERT_TEXT(regP != nullptr, "regP != __null");
    LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
    if (lsn == 0 && !(opts & DeallocQueueOnly) && regP->isOwnerLocal())
    {
      err = regP->dealloc(1, &e);
      regP->unlock();
      if (err != E_OK)
      {
        __atomic_add_fetch(&deallocStats.lost, 1, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&deallocStats.lostSubblocks, e.nSubblocks, __ATOMIC_SEQ_CST);
        result = err;
        walked = false;
        break;
      }
      __atomic_add_fetch(&deallocStats.immediate, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&deallocStats.immediateSubblocks, e.nSubblocks, __ATOMIC_SEQ_CST);
      continue;
    }
    err = queueDealloc(regP, e, lsn);
    regP->unlock();
    if (err != E_OK)
    {
      result = err;
      walked = false;
      break;
    }
  }

  if (walked && !(opts & DeallocQueueOnly) && __atomic_load_n(&nCursorsAccessed, __ATOMIC_SEQ_CST) > 0)
  {
    allocMutex.acquire();
    if (nCursorsAccessed > 0)
      checkCursorAccess(freed);
    allocMutex.release();
  }

  bool flushed = false;
  if (!(opts & DeallocQueueOnly))
  {
    deallocMutex.acquire();
    if (deallocHelperWanted())
      startDeallocHelperThread();
    bool tooLong = deallocQueueSubblocks > FlushTooLongQueue;
    deallocMutex.release();
    if (tooLong)
    {
      (void)flushDeallocQueue(0x10111);
      flushed = true;
    }
  }
  if (!flushed && noDeallocQueue.goesOffStanding() && !(opts & DeallocQueueOnly))
    (void)flushDeallocQueue(0x112);

  if (result != E_OK)
    __atomic_add_fetch(&deallocStats.errors, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&deallocStats.userThreads, 1, __ATOMIC_SEQ_CST);
  return result;
}

Errno SGAllocMap::deallocRemote(const AMTime &, RegionId regNo, int n, deallocFuncshipElement *elems)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  __atomic_add_fetch(&deallocStats.remReqs, 1, __ATOMIC_SEQ_CST);
  raiseRunning(&deallocStats.remServing, &deallocStats.maxRemServing);
  AllocMask freed;
  AllocRegion *regP = nullptr;
  // The count comes from a peer's message.
  Errno err = n < 0 ? E_INVAL : lockRegion(regNo, 0, PurposeRemoteDealloc, &regP);
  if (err == E_NOENT)
    err = 1;
  if (err == E_OK)
  {
    LOGASSERT_TEXT(regP != nullptr, "regP != __null");
    if (!regP->isOwnerLocal() || regP->isBeingDeleted())
      err = 1;
    else
    {
      int subblocks = 0;
      for (int i = 0; i < n; i++)
      {
        int g = diskData(elems[i].diskIndex) != nullptr ? allocFGIndex(sgP, elems[i].diskIndex) : -1;
        if (g >= 0)
          freed.setBitTrue(g);
        subblocks += elems[i].nSubblocks;
      }
      __atomic_add_fetch(&deallocStats.remElems, n, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&deallocStats.remSubblocks, subblocks, __ATOMIC_SEQ_CST);
      err = regP->dealloc(n, elems);
      if (err != E_OK)
      {
        __atomic_add_fetch(&deallocStats.lost, n, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&deallocStats.lostSubblocks, subblocks, __ATOMIC_SEQ_CST);
      }
    }
    regP->unlock();
  }
  if (__atomic_load_n(&nCursorsAccessed, __ATOMIC_SEQ_CST) > 0 && freed.mask != 0)
  {
    allocMutex.acquire();
    if (nCursorsAccessed > 0)
      checkCursorAccess(freed);
    allocMutex.release();
  }
  if (err == 1)
    __atomic_add_fetch(&deallocStats.remNotOwner, 1, __ATOMIC_SEQ_CST);
  else if (err != E_OK)
    __atomic_add_fetch(&deallocStats.remErrors, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&deallocStats.remServing, 1, __ATOMIC_SEQ_CST);
  return err;
}
