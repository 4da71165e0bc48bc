// Taking a region out of a pool map's cache: writing back what it holds,
// draining its queued frees and, when this node owns it, giving it back to
// the allocation manager (SGAllocMap.h).
//
// Every wait gives up the region lock and both map mutexes, and the region
// is examined again afterwards: other threads may pin it, queue frees to it
// or lock it meanwhile.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int FdDeletion = 0x8002;  // a direct flush that forces the log

}  // namespace

Errno SGAllocMap::unlockAndDeleteRegion(AllocRegion *regP, Errno err, unsigned allocMutexHeld)
{
  LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
  if (!allocMutexHeld)
    allocMutex.acquire();
  Errno result = E_OK;
  bool keep = err == E_OK && ((regP->accessTypes & (PurposeLocalAlloc | PurposeLocalDealloc)) != 0 ||
                              regP->isBeingUsed() || regP->isOnAllocList() || regP->isBeingDeleted());
  if (keep)
  {
    // Its free space is still to be reported to the manager.
    if (!regP->isBeingDeleted())
      addRegionToChangedList(regP);
    regP->unlock();
  }
  else
  {
    result = prepareToDeleteRegion(regP, err, 0);
    if (result == E_AGAIN)
      result = E_OK;
  }
  if (!allocMutexHeld)
    allocMutex.release();
  return result;
}

Errno SGAllocMap::prepareToDeleteRegion(AllocRegion *regP, Errno, unsigned waitIfBeingDeleted)
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(regP->magic == 0x13579BD3, "regP->magic == 0x13579BD3");
  LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
  Errno result = E_OK;

  // Another deleter: wait for it, then the region is gone (2) or new.
  while (regP != nullptr && regP->isBeingDeleted())
  {
    result = E_AGAIN;
    if (!waitIfBeingDeleted)
      break;
    RegionId r = regP->regNo;
    allocMutex.release();
    regP->unlock();
    AllocRegion *againP = nullptr;
    Errno e = lockRegion(r, 0, PurposeDeletion, &againP);
    allocMutex.acquire();
    regP = againP;
    result = e == E_NOENT ? E_OK : e;
  }
  if (regP == nullptr || result != E_OK)
  {
    if (regP != nullptr)
      regP->unlock();
    return result;
  }

  if (regP->isOnChangedList())
    removeRegionFromChangedList(regP);
  regP->setState(AllocRegion::StBeingDeleted);
  addRegionToDeletedList(regP);
  const int64_t started = acquireRegionsStarted;
  if (regP->isOnOwnedList())
    ownedRegionsDeleted++;

  bool gone = false;
  for (;;)
  {
    // Drain: no new use through the free or alloc list, then the queued
    // frees.
    if (regP->isOnFreeList())
      removeRegionFromFreeList(regP);
    removeRegionFromAllocList(regP, 0);
    allocMutex.release();
    deallocMutex.acquire();
    while ((!regP->isDeallocQueueEmpty() || regP->isBeingFlushed() || regP->isBeingQueried()) && !sgPanicked() &&
           !isMapBeingDestroyed)
    {
      Errno e = flushDeallocRegion(FdDeletion, regP, INT64_MAX);
      if (e != E_OK)
      {
        if (result == E_OK)
          result = e;
        break;
      }
    }
    deallocMutex.release();
    if (!isMapBeingDestroyed)
    {
      Errno e = regP->flush();
      if (result == E_OK)
        result = e;
    }
    allocMutex.acquire();
    if (result != E_OK)
    {
      if (regP->isDataClean() || sgPanicked() || isMapBeingDestroyed)
        result = E_OK;
      else
        break;
    }
    if (regP->isOnRemoteList())
      removeRegionFromRemoteList(regP);
    LOGASSERT_TEXT(regP->isBeingDeleted(), "regP->isBeingDeleted()");

    // Pins end before the region goes.
    while (regP->isBeingUsed() && !sgPanicked())
    {
      regP->unlock();
      regP->waitForInUse();
      allocMutex.release();
      regP->pin();
      regP->lock(0);
      regP->unpin(0);
      allocMutex.acquire();
    }

    // Revoked: a region request already under way must find it whole.
    if (regP->status.test(AllocFlags::Revoked))
    {
      while (acquireRegionsCompleted < started && !sgPanicked() && !isMapBeingDestroyed)
      {
        delWait++;
        regP->pin();
        regP->unlock();
        (void)acqPendingCond.wait(0, "Delete region waiting for pending acquires");
        allocMutex.release();
        regP->lock(0);
        allocMutex.acquire();
        regP->unpin(1);
      }
    }

    // Panicked, the waits above end at once: a region somebody still pins
    // stays.  Looping on it would hold its lock for good, and the pinner
    // (a region request finishing its installation) needs that lock to let
    // go; the file system's teardown would wait behind both.
    if (regP->isBeingUsed() && sgPanicked())
    {
      result = E_PANIC;
      break;
    }

    Errno r = E_OK;
    if (!regP->isDeallocQueueEmpty())
    {
      // Frees queued meanwhile.
      if (!sgPanicked() && !isMapBeingDestroyed)
        continue;
      if (!isMapBeingDestroyed)
      {
        allocMutex.release();
        r = regP->flushAndDiscardData();
        allocMutex.acquire();
      }
    }
    else if (!isMapBeingDestroyed)
    {
      allocMutex.release();
      r = regP->flushAndDiscardData();
      allocMutex.acquire();
    }
    if (r != E_OK && !regP->isDataClean() && !sgPanicked() && !isMapBeingDestroyed)
    {
      result = r;
      break;
    }
    LOGASSERT_TEXT(regP->isBeingDeleted(), "regP->isBeingDeleted()");
    if (regP->isOnAllocList() && regP->isBeingUsed())
      continue;
    removeRegionFromAllocList(regP, 1);
    LOGASSERT_TEXT(regP->isOnAllocList() == 0, "regP->isOnAllocList() == 0");

    if (regP->isOwnerLocal() && !isMapBeingDestroyed)
    {
      if (regP->isBeingUsed() || !regP->isOwnerLocal() ||
          (!regP->isDeallocQueueEmpty() && !sgPanicked()))
        continue;
      removeRegionFromOwnedList(regP);
      regP->setState(AllocRegion::StRelinquished);
      int32_t count = allocMgrCount;
      allocMutex.release();
      (void)sendUpdateForDelete(regP, NodeAddr(), count);
      allocMutex.acquire();
    }
    else
    {
      if (regP->isOnOwnedList())
        removeRegionFromOwnedList(regP);
      regP->setState(AllocRegion::StRelinquished);
    }
    finishDeleteRegion(regP);
    gone = true;
    break;
  }

  if (!gone)
  {
    // A write-back failed with the data still dirty: the region stays.
    if (result != E_OK && result != E_AGAIN)
    {
      if (regP->isOnDeletedList())
        removeRegionFromDeletedList(regP);
      regP->clearState(AllocRegion::StBeingDeleted);
      regionWait.broadcast(E_OK);
    }
    regP->unlock();
  }
  return result;
}

void SGAllocMap::finishDeleteRegion(AllocRegion *regP)
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
  LOGASSERT_TEXT(regP->magic == 0x13579BD3, "regP->magic == 0x13579BD3");
  LOGASSERT_TEXT(regP->isBeingDeleted(), "regP->isBeingDeleted()");
  LOGASSERT_TEXT(regP->state & AllocRegion::StRelinquished, "regP->isBeingRelinquished()");
  LOGASSERT_TEXT(regP->isOnDeletedList(), "regP->isOnDeletedList()");
  LOGASSERT_TEXT(regP->isOnAllocList() == 0, "regP->isOnAllocList() == 0");
  LOGASSERT_TEXT(regP->isBeingUsed() == 0, "regP->isBeingUsed() == 0");
  LOGASSERT_TEXT((regP->isOnDeallocList() == 0) || sgPanicked() || isMapBeingDestroyed,
                 "(regP->isOnDeallocList() == 0) || (sgP->isPanicked()) || (isMapBeingDestroyed())");
  LOGASSERT_TEXT(regP->isDeallocQueueEmpty() || sgPanicked() || isMapBeingDestroyed,
                 "(regP->getDeallocQueueSubblockCount() == 0) || (sgP->isPanicked()) || (isMapBeingDestroyed())");
  LOGASSERT_TEXT(regP->isOnOwnedList() == 0, "regP->isOnOwnedList() == 0");
  LOGASSERT_TEXT(regP->isOnFreeList() == 0, "regP->isOnFreeList() == 0");
  LOGASSERT_TEXT(regP->isOnRemoteList() == 0, "regP->isOnRemoteList() == 0");
  LOGASSERT_TEXT(regP->isOnChangedList() == 0, "regP->isOnChangedList() == 0");

  // Changes it still holds unreported (a region not given back by this
  // node) leave with it: no report of this node carries them any more.
  int64_t data = 0, meta = 0;
  resetRegionStatCounters(regP, &data, &meta);
  leaveUncarried(data, meta);

  // Frees that could not be applied (panicked, or the map going away).
  deallocMutex.acquire();
  if (regP->isOnDeallocList() || !regP->isDeallocQueueEmpty())
  {
    int32_t sub = regP->deallocQueue.totSubblocksQueued;
    while (DeallocQueueEntry *dqeP = regP->deallocQueue.popQueueEntry())
    {
      deallocStats.lost += dqeP->count;
      deallocStats.lostSubblocks += dqeP->subblocks;
      delete dqeP;
    }
    deallocQueueSubblocks -= sub;
    if (regP->isOnDeallocList())
      removeRegionFromDeallocList(regP);
  }
  deallocMutex.release();

  // The segment objects go (nothing of them is dirty any more).
  for (int s = 0; s < regP->segList.count; s++)
    if (AllocSegment *segP = regP->segList.at(s))
    {
      regP->segList.set(s, nullptr);
      segP->mutex.acquire();
      segP->mutex.release();
      delete segP;
    }
  regP->segList.reset();
  removeRegionFromDeletedList(regP);
  regP->amP = nullptr;
  regP->mutex.acquire();
  regP->cached = 0;
  regP->lk.obj_status = LkObj::invalid;
  regP->mutex.release();
  regP->verifyRegionHasBeenDeleted();
  // Lookups waiting for the lock now find an object that is not valid.
  regP->unlock();
  regionWait.broadcast(E_OK);
  // The hold that kept the valid region cached; the last one takes the
  // object out of the cache.
  regP->mutex.acquire();
  regP->cacheObjReleM();
}
