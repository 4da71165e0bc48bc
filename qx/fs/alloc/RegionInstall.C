// Finding a pool map's regions in the region cache, locking them for a
// purpose, and installing the ownership the allocation manager reports
// (SGAllocMap.h).
//
// Lock order: the region lock first (never waited for with a map mutex
// held), then the alloc mutex, then the dealloc mutex.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"

const char *SGAllocMap::purposeName(unsigned purpose)
{
  switch (purpose)
  {
    case PurposeLocalAlloc:
      return "localAlloc";
    case PurposeLocalDealloc:
      return "localDealloc";
    case PurposeRemoteAlloc:
      return "remoteAlloc";
    case PurposeRemoteDealloc:
      return "remoteDealloc";
    case PurposeMgmt:
      return "mgmt";
    case PurposeRecovery:
      return "recovery";
    case PurposeExternal:
      return "external";
    case PurposeDeletion:
      return "deletion";
    default:
      return "unknown";
  }
}

namespace {

// Drops a lookup's hold on a region (its object mutex not held).
void dropHold(AllocRegion *regP)
{
  regP->mutex.acquire();
  regP->cacheObjReleM();
}

// The deallocation list counts its regions by owner.
void countDeallocOwner(SGAllocMap *mP, const AllocRegion *regP, int delta)
{
  if (!regP->isOnDeallocList() || regP->owner == mP->myAddr)
    return;
  if (regP->owner == NodeAddr())
    mP->deallocList.nUnknownRegions += delta;
  else
    mP->deallocList.nRemoteRegions += delta;
}

}  // namespace

Errno SGAllocMap::lockRegion(RegionId regNo, int lookupFlags, unsigned purpose, AllocRegion **regPP)
{
  *regPP = nullptr;
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  if (regionCacheP == nullptr)
    return E_NOENT;
  const bool create = (lookupFlags & LO_CREAT) != 0;
  for (;;)
  {
    CacheObj *cP = nullptr;
    Errno err = regionCacheP->lookupAndHold(&cP, AllocRegionHashTab::regionKey(sgP, poolId, regNo), sgP,
                                            create ? LO_CREAT : 0);
    if (err != E_OK)
      return err;
    if (cP == nullptr)
      return E_NOENT;
    auto *regP = static_cast<AllocRegion *>(cP);
    int held = AllocRegion::lkNone;
    err = regP->lock_pelix_m(AllocRegion::lkXW, &held, 0);
    if (err == E_OK)
      regP->allocRegLockMode = held;
    if (!regP->isValid() && err == E_OK && create)
    {
      // A new object keeps the lookup's hold until it is bound to the map.
      regP->mutex.release();
      *regPP = regP;
      return E_OK;
    }
    if (err == E_OK && !regP->isValid())
    {
      // Unlocked before the hold goes: the object may leave the cache.
      regP->mutex.release();
      regP->unlock();
      dropHold(regP);
      return E_NOENT;
    }
    regP->cacheObjReleM();
    if (err != E_OK)
      return err;
    if ((regP->state & AllocRegion::StRelinquished) ||
        (regP->isBeingDeleted() && purpose == PurposeDeletion))
    {
      if (sgPanicked())
      {
        regP->unlock();
        return E_PANIC;
      }
      allocMutex.acquire();
      regP->unlock();
      (void)regionWait.wait(0, "lockRegion: wait for region delete to complete");
      allocMutex.release();
      continue;
    }
    // The access stamp: the purpose, and the most recent end of its list.
    allocMutex.acquire();
    regP->accessTypes |= purpose;
    if (regP->isOnOwnedList())
      ownedRegions.requeue(regP);
    else if (regP->isOnRemoteList())
      remoteRegions.requeue(regP);
    allocMutex.release();
    *regPP = regP;
    return E_OK;
  }
}

Errno SGAllocMap::initRegion(RegionId regNo, int mgrCount, unsigned purpose, const AMTime *amTimeP,
                             const AllocRegionInfo *infoP, AllocRegion **regPP)
{
  *regPP = nullptr;
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  AllocRegion *regP = nullptr;
  Errno err = lockRegion(regNo, LO_CREAT, purpose, &regP);
  if (err != E_OK)
    return err;
  const bool fresh = !regP->isValid();
  // A report names its region: another one is refused, not trusted.
  if (infoP != nullptr && infoP->regionId != regNo)
    err = E_INVAL;
  const bool becomingLocal =
    err == E_OK && infoP != nullptr && infoP->owner == myAddr && (fresh || regP->owner != myAddr);
  // The ownership counts only under the manager that is current now: the
  // set's manager change count (the map's own count without a set).
  if (becomingLocal)
  {
    NodeAddr mgr;
    int current = 0;
    currentAllocMgr(&mgr, &current);
    if (mgrCount != current)
      err = E_NOT_MANAGER;
  }
  if (err == E_OK && fresh)
  {
    regP->reset();
    err = regP->init(this, regNo);
    if (err == E_OK)
    {
      regP->prevOwner = regP->prevPrevOwner = NodeAddr();
      regP->accessTypes = purpose;
      regP->amTime = 0;
    }
  }
  if (fresh)
    dropHold(regP);
  if (err != E_OK)
  {
    regP->unlock();
    return err;
  }

  if (infoP != nullptr && infoP->owner != regP->owner)
  {
    allocMutex.acquire();
    deallocMutex.acquire();
    if (regP->isOwnerLocal())
    {
      // A region owned here leaves only by deletion: a report naming
      // another owner is out of date.
      deallocMutex.release();
      allocMutex.release();
      regP->unlock();
      return E_NOT_MANAGER;
    }
    if (regP->isOnOwnedList())
      removeRegionFromOwnedList(regP);
    else if (regP->isOnRemoteList())
      removeRegionFromRemoteList(regP);
    countDeallocOwner(this, regP, -1);
    if (regP->owner != NodeAddr())
    {
      if (regP->prevOwner != NodeAddr())
        regP->prevPrevOwner = regP->prevOwner;
      regP->prevOwner = regP->owner;
    }
    regP->owner = infoP->owner;
    regP->freeDataSubblocks = infoP->freeData;
    regP->freeMetaSubblocks = infoP->freeMeta;
    regP->status = infoP->status;
    regP->status.clearBits(AllocFlags::StatusOnly | AllocFlags::Failed | AllocFlags::SummaryDirty |
                           AllocFlags::RevokePending | AllocFlags::Broken);
    regP->dataMask = infoP->dataFGAvail;
    regP->metaMask = infoP->metaFGAvail;
    regP->amTime = amTimeP != nullptr ? *amTimeP : 0;
    const bool local = regP->owner == myAddr;
    if (local)
      addRegionToOwnedList(regP, 1);
    else if (regP->owner != NodeAddr())
      addRegionToRemoteList(regP, 1);
    countDeallocOwner(this, regP, +1);
    deallocMutex.release();
    if (local)
      resetCursorAccess(-1, 0);
    allocMutex.release();
  }
  *regPP = regP;
  return E_OK;
}
