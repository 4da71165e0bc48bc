// The alloc list of a pool map: the at most four owned regions that the
// cursors allocate from.  Joining the list rebuilds a region's detailed
// record from its segments and leaving it gives the region back to the
// free list, and both give up the alloc mutex to lock regions, so one
// thread at a time changes the list (allocListChanging); the others wait
// with their own region unlocked, so the changer may lock it.
#include <stdint.h>

#include "qx/classes/basic/BitOps.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Locks a region without waiting for its lock under the alloc mutex: pin,
// give the mutex up, lock, take the mutex back, unpin.  The caller looks
// at the region again afterwards.
void lockDroppingMutex(SGAllocMap *mapP, AllocRegion *regP)
{
  regP->pin();
  mapP->allocMutex.release();
  regP->lock(0);
  mapP->allocMutex.acquire();
  regP->unpin(1);
}

// A region taken off the alloc list (locked, alloc mutex held): its
// summary is rebuilt, and it goes back to the free list when it has space
// and is not broken.
void returnToFreeList(SGAllocMap *mapP, AllocRegion *regP)
{
  regP->markDataInvalid();
  Errno err = E_OK;
  while (err == E_OK && !regP->isDataValid())
    err = regP->makeDataValid(nullptr, 1);
  if (regP->status.test(AllocFlags::Broken))
    mapP->removeRegionFromFreeList(regP);
  else if (regP->owner == mapP->myAddr && regP->isOnOwnedList())
    mapP->addRegionToFreeList(regP, 0);
}

bool isBroken(const AllocRegion *regP)
{
  return regP->status.test(AllocFlags::Broken);
}

}  // namespace

AllocRegionFreeSpace *SGAllocMap::allocListRecord(const AllocRegion *regP) const
{
  for (int i = 0; i < nRegionsForAlloc; i++)
    if (allocRegions[i] == regP)
      return allocFreeSpaceP[i];
  return nullptr;
}

Errno SGAllocMap::serializeAllocListChanges(AllocRegion *regP)
{
  assertAllocHeld();
  Errno err = E_OK;
  while (allocListChanging)
  {
    if (sgPanicked())
      return E_PANIC;
    if (regP != nullptr)
    {
      regP->pin();
      regP->unlock();
    }
    (void)allocListCond.wait(0, "Waiting for alloc region to be changed");
    if (regP != nullptr)
    {
      allocMutex.release();
      regP->lock(0);
      allocMutex.acquire();
      regP->unpin(1);
    }
    err = E_AGAIN;
  }
  allocListChanging = 1;
  return err;
}

void SGAllocMap::serializeAllocListChangesComplete()
{
  assertAllocHeld();
  LOGASSERT_TEXT(allocListChanging, "allocListChanging");
  allocListChanging = 0;
  allocListCond.broadcast(E_OK);
}

Errno SGAllocMap::updateAllocList(AllocCursor *cursorP, AllocRegion *addRegP)
{
  assertAllocHeld();
  LOGASSERT_TEXT(addRegP->isLocked(), "addRegP->isLocked()");
  LOGASSERT_TEXT(!addRegP->isOnAllocList(), "!addRegP->isOnAllocList()");
  const bool isData = cursorP->isData != 0;
  auto fitMask = [isData](const AllocRegion *r) { return isData ? r->dataMask : r->metaMask; };
  auto fitFree = [isData](const AllocRegion *r) { return isData ? r->freeDataSubblocks : r->freeMetaSubblocks; };

  addRegP->pin();
  addRegP->unlock();
  Errno err = serializeAllocListChanges(nullptr);
  if (err != E_OK)
  {
    // Another thread changed the list meanwhile (or the file system
    // panicked): the caller's region is not added, and the cursor may
    // consider it again.
    if (err == E_AGAIN)
    {
      serializeAllocListChangesComplete();
      err = E_OK;
    }
    allocMutex.release();
    addRegP->lock(0);
    allocMutex.acquire();
    addRegP->unpin(1);
    addRegP->setCursorStamp(cursorP->cId, 0);
    addRegP->unlock();
    return err;
  }

  // Regions that can no longer serve, first.
  for (bool restart = true; restart;)
  {
    restart = false;
    int nData = 0, nMeta = 0;
    for (int i = 0; i < nRegionsForAlloc; i++)
    {
      AllocRegion *r = allocRegions[i];
      bool useless = false;
      if (!(r->state & (AllocRegion::StBeingRemoved | AllocRegion::StBeingDeleted)))
        useless = r->freeDataSubblocks + r->freeMetaSubblocks == 0 || isBroken(r) ||
                  (r->freeDataSubblocks == 0 && addRegP->freeDataSubblocks > 0 && nMeta > 0) ||
                  (r->freeMetaSubblocks == 0 && addRegP->freeMetaSubblocks > 0 && nData > 1);
      if (!useless)
      {
        nData += r->freeDataSubblocks > 0 ? 1 : 0;
        nMeta += r->freeMetaSubblocks > 0 ? 1 : 0;
        continue;
      }
      lockDroppingMutex(this, r);
      removeRegionFromAllocList(r, 1);
      returnToFreeList(this, r);
      r->unlock();
      restart = true;
      break;
    }
  }

  allocListFullCount = 0;
  if (maxRegionsForAlloc < MaxAllocRegions)
    maxRegionsForAlloc++;
  if (nRegionsForAlloc == maxRegionsForAlloc)
  {
    // Evict the region whose loss keeps the most failure groups in reach;
    // among equals the one with fewer groups in its record, then the
    // narrower mask, then the less free space.
    int groups[MaxAllocRegions], coverage[MaxAllocRegions];
    for (int j = 0; j < nRegionsForAlloc; j++)
    {
      uint32_t m = fitMask(addRegP).mask;
      for (int k = 0; k < nRegionsForAlloc; k++)
        if (k != j)
          m |= fitMask(allocRegions[k]).mask;
      coverage[j] = NumberOfOneBits(m);
      groups[j] = isData ? allocFreeSpaceP[j]->dataAvailFGs : allocFreeSpaceP[j]->metaAvailFGs;
    }
    int best = 0;
    for (int j = 1; j < nRegionsForAlloc; j++)
    {
      int bitsJ = NumberOfOneBits(fitMask(allocRegions[j]).mask);
      int bitsB = NumberOfOneBits(fitMask(allocRegions[best]).mask);
      if (coverage[j] > coverage[best] || (coverage[j] == coverage[best] && groups[j] < groups[best]) ||
          (coverage[j] == coverage[best] && groups[j] >= groups[best] && bitsJ < bitsB) ||
          (coverage[j] == coverage[best] && groups[j] >= groups[best] && bitsJ == bitsB &&
           fitFree(allocRegions[j]) < fitFree(allocRegions[best])))
        best = j;
    }
    AllocRegion *victim = allocRegions[best];
    lockDroppingMutex(this, victim);
    removeRegionFromAllocList(victim, 1);
    returnToFreeList(this, victim);
    victim->unlock();
  }

  allocMutex.release();
  addRegP->lock(0);
  allocMutex.acquire();
  addRegP->unpin(1);
  Errno result = E_AGAIN;
  if (addRegP->owner == myAddr && !addRegP->isOnAllocList() &&
      !(addRegP->state & (AllocRegion::StBeingDeleted | AllocRegion::StDisOwned)))
    result = addRegionToAllocList(addRegP, 1);
  addRegP->unlock();
  serializeAllocListChangesComplete();
  return result;
}

Errno SGAllocMap::addRegionToAllocList(AllocRegion *regP, unsigned callerSerialized)
{
  assertAllocHeld();
  LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
  if (!callerSerialized)
  {
    Errno err = serializeAllocListChanges(regP);
    if (err != E_OK && err != E_AGAIN)
      return err;
  }
  auto qualifies = [&] {
    return !(regP->state & (AllocRegion::StBeingDeleted | AllocRegion::StBeingRemoved)) &&
           !regP->isOnAllocList() && regP->owner == myAddr;
  };
  Errno result = E_AGAIN;
  bool room = nRegionsForAlloc < maxRegionsForAlloc;
  if (!room && maxRegionsForAlloc < MaxAllocRegions && qualifies())
  {
    maxRegionsForAlloc++;
    room = true;
  }
  if (qualifies() && room)
  {
    removeRegionFromFreeList(regP);
    regP->setState(AllocRegion::StAdded);
    regP->markDataInvalid();
    int s = nRegionsForAlloc;
    AllocRegionFreeSpace *recP = allocFreeSpaceP[s];
    recP->regNo = static_cast<int32_t>(regP->regNo);
    allocRegions[s] = regP;
    result = E_OK;
    while (result == E_OK && !regP->isDataValid())
      result = regP->makeDataValid(recP, 1);
    // The rebuild gave the mutex up: the slot is still the first free one
    // (the list changes only under allocListChanging), the region may not
    // qualify any more.
    if (result == E_OK && qualifies())
    {
      nRegionsForAlloc++;
      regP->setState(AllocRegion::StOnAlloc);
      regP->clearState(AllocRegion::StAdded);
      allocListChangeCount++;
      if (isAllocDataValid())
      {
        if (regP->isDataValid())
        {
          result = allocFreeSpace.addFreeSpace(sgP->sgDesc, poolIndex(), *recP);
          if (result != E_OK)
            invalidateAllocData();
        }
        else
          invalidateAllocData();
      }
    }
    else
    {
      recP->regNo = -1;
      allocRegions[s] = nullptr;
      if (result == E_OK)
        result = E_AGAIN;
    }
    if (regP->isAdded())
    {
      regP->clearState(AllocRegion::StAdded);
      // A rebuild put it back on the free list when it had space; at the
      // head, where a search finds it first.
      if (regP->owner == myAddr && regP->isOnOwnedList())
      {
        removeRegionFromFreeList(regP);
        addRegionToFreeList(regP, 1);
      }
    }
  }
  if (!callerSerialized)
    serializeAllocListChangesComplete();
  return result;
}

void SGAllocMap::removeRegionFromAllocList(AllocRegion *regP, unsigned callerSerialized)
{
  assertAllocHeld();
  if (!regP->isOnAllocList())
    return;
  LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
  if (!callerSerialized)
  {
    Errno err = serializeAllocListChanges(regP);
    if (err != E_OK && err != E_AGAIN)
      return;
  }
  if (regP->isOnAllocList() && !(regP->state & AllocRegion::StBeingRemoved))
  {
    regP->setState(AllocRegion::StBeingRemoved);
    int i = 0;
    while (i < nRegionsForAlloc && allocRegions[i] != regP)
      i++;
    LOGASSERT_TEXT(i < nRegionsForAlloc, "i < nRegionsForAlloc");
    AllocRegionFreeSpace *recP = allocFreeSpaceP[i];
    nRegionsForAlloc--;
    for (int k = i; k < nRegionsForAlloc; k++)
    {
      allocRegions[k] = allocRegions[k + 1];
      allocFreeSpaceP[k] = allocFreeSpaceP[k + 1];
    }
    allocFreeSpaceP[nRegionsForAlloc] = recP;
    allocRegions[nRegionsForAlloc] = nullptr;
    regP->clearState(AllocRegion::StOnAlloc | AllocRegion::StBeingRemoved);
    if (isAllocDataValid())
    {
      // A stale region's share of the sum is not known.
      Errno err = regP->isDataValid() ? allocFreeSpace.subFreeSpace(sgP->sgDesc, poolIndex(), *recP) : E_INVAL;
      if (err != E_OK)
        invalidateAllocData();
    }
    recP->regNo = -1;
    allocListChangeCount++;
  }
  if (!callerSerialized)
    serializeAllocListChangesComplete();
}
