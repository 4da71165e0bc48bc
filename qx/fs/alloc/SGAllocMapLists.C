// The owned, remote and free lists of a pool map and the free list's
// per-failure-group bookkeeping (SGAllocMap.h).
//
// A region's membership bit changes together with the list operation,
// always under the alloc mutex.  The free list is a subset of the owned
// list; a region on the alloc list is never on it.  Its counters follow
// the regions' summaries only while freeListVersion is current: after a
// change of the allocation-data version, insertions and removals keep the
// list and the Free bits but leave the counters alone until
// rebuildFreeList.
#include <initializer_list>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"

namespace {

inline void assertNeitherHeld(const SGAllocMap *mP)
{
  LOGASSERT_TEXT(!mP->allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!mP->deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
}

bool hasFreeSpace(const AllocRegion *r)
{
  return r->freeDataSubblocks > 0 || r->freeMetaSubblocks > 0;
}

}  // namespace

// ---- Owned and remote lists

void SGAllocMap::addRegionToOwnedList(AllocRegion *regP, unsigned allocMutexHeld)
{
  if (allocMutexHeld)
    assertAllocHeld();
  else
  {
    assertNeitherHeld(this);
    allocMutex.acquire();
  }
  LOGASSERT_TEXT(regP->isOnRemoteList() == 0, "regP->isOnRemoteList() == 0");
  LOGASSERT_TEXT(regP->owner == myAddr, "regP->owner == myAddr");
  if (!regP->isOnOwnedList())
  {
    ownedRegions.enqueue(regP);
    regP->setState(AllocRegion::StOwned);
    if (hasFreeSpace(regP) || !regP->isDataValid())
      addRegionToFreeList(regP, 1);
    if (ownedRegions.nRegions > maxOwnedRegions && ownedRegionHelpersRunning == 0)
      startReduceOwnedHelperThread();
  }
  if (!allocMutexHeld)
    allocMutex.release();
}

void SGAllocMap::removeRegionFromOwnedList(AllocRegion *regP)
{
  assertAllocHeld();
  if (!regP->isOnOwnedList())
    return;
  LOGASSERT_TEXT(regP->owner == myAddr, "regP->owner == myAddr");
  LOGASSERT_TEXT(regP->isOnRemoteList() == 0, "regP->isOnRemoteList() == 0");
  removeRegionFromFreeList(regP);
  ownedRegions.dequeue(regP);
  regP->clearState(AllocRegion::StOwned);
}

void SGAllocMap::addRegionToRemoteList(AllocRegion *regP, unsigned allocMutexHeld)
{
  if (allocMutexHeld)
    assertAllocHeld();
  else
  {
    assertNeitherHeld(this);
    allocMutex.acquire();
  }
  LOGASSERT_TEXT(regP->isOnOwnedList() == 0, "regP->isOnOwnedList() == 0");
  LOGASSERT_TEXT(regP->owner != myAddr && regP->owner != NodeAddr(), "owned by another node");
  if (!regP->isOnRemoteList())
  {
    remoteRegions.enqueue(regP);
    regP->setState(AllocRegion::StRemote);
    if (remoteRegions.nRegions > maxRemoteRegions && remoteRegionHelpersRunning == 0)
      startReduceRemoteHelperThread();
  }
  if (!allocMutexHeld)
    allocMutex.release();
}

void SGAllocMap::removeRegionFromRemoteList(AllocRegion *regP)
{
  assertAllocHeld();
  if (!regP->isOnRemoteList())
    return;
  LOGASSERT_TEXT(regP->isOnOwnedList() == 0, "regP->isOnOwnedList() == 0");
  LOGASSERT_TEXT(regP->owner != myAddr && regP->owner != NodeAddr(), "owned by another node");
  remoteRegions.dequeue(regP);
  regP->clearState(AllocRegion::StRemote);
}

// ---- Changed and deleted lists (one link pair: a region is on one at most)

void SGAllocMap::addRegionToChangedList(AllocRegion *regP)
{
  assertAllocHeld();
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  if (regP->isOnChangedList() || regP->isBeingDeleted())
    return;
  changedRegions.enqueue(regP);
  regP->setState(AllocRegion::StOnChanged);
}

void SGAllocMap::removeRegionFromChangedList(AllocRegion *regP)
{
  assertAllocHeld();
  if (!regP->isOnChangedList())
    return;
  changedRegions.dequeue(regP);
  regP->clearState(AllocRegion::StOnChanged);
}

void SGAllocMap::addRegionToDeletedList(AllocRegion *regP)
{
  assertAllocHeld();
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(regP->isBeingDeleted(), "regP->isBeingDeleted()");
  LOGASSERT_TEXT((regP->isOnChangedList() == 0) && (regP->isOnDeletedList() == 0),
                 "(regP->isOnChangedList() == 0) && (regP->isOnDeletedList() == 0)");
  deletedRegions.enqueue(regP);
  regP->setState(AllocRegion::StDeleted);
}

void SGAllocMap::removeRegionFromDeletedList(AllocRegion *regP)
{
  assertAllocHeld();
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(regP->isBeingDeleted(), "regP->isBeingDeleted()");
  LOGASSERT_TEXT(regP->isOnDeletedList() && regP->isOnChangedList() == 0,
                 "regP->isOnDeletedList() && (regP->isOnChangedList() == 0)");
  LOGASSERT_TEXT(deletedRegions.nRegions > 0, "deletedRegions.nRegions > 0");
  deletedRegions.dequeue(regP);
  regP->clearState(AllocRegion::StDeleted);
}

// ---- Free list

void SGAllocMap::addRegionToFreeList(AllocRegion *regP, unsigned atHead)
{
  assertAllocHeld();
  if (regP->isOnFreeList())
    return;
  LOGASSERT_TEXT(regP->owner == myAddr, "regP->owner == myAddr");
  LOGASSERT_TEXT(regP->isOnOwnedList(), "regP->isOnOwnedList()");
  bool valid = regP->isDataValid();
  if (!(hasFreeSpace(regP) || !valid) || regP->isOnAllocList() || regP->isAdded() || regP->isBeingDeleted())
    return;
  if (atHead)
    freeRegions.enqueueHead(regP);
  else
    freeRegions.enqueueTail(regP);
  regP->setState(AllocRegion::StFree);
  if (!isFreeListValid())
    return;
  if (!valid)
  {
    freeRegionInvalidCount++;
    if (atHead || freeRegionInvalidFirstP == nullptr)
      freeRegionInvalidFirstP = regP;
    return;
  }
  uint32_t avail = regP->dataMask.mask | regP->metaMask.mask;
  freeRegionDataFGMask.mask |= regP->dataMask.mask;
  freeRegionMetaFGMask.mask |= regP->metaMask.mask;
  for (int i = 0; i < 32; i++)
  {
    if ((avail & (1u << i)) == 0)
      continue;
    if (freeRegionFGCount[i] == 0)
      freeRegionFGMask.setBitTrue(i);
    freeRegionFGCount[i]++;
    if (atHead || freeRegionFGFirstP[i] == nullptr)
      freeRegionFGFirstP[i] = regP;
    if (regP->dataMask.isSet(i))
      freeRegionDataCount[i]++;
    if (regP->metaMask.isSet(i))
      freeRegionMetaCount[i]++;
  }
}

void SGAllocMap::removeRegionFromFreeList(AllocRegion *regP)
{
  assertAllocHeld();
  if (!regP->isOnFreeList())
    return;
  LOGASSERT_TEXT(regP->owner == myAddr, "regP->owner == myAddr");
  LOGASSERT_TEXT(regP->isOnOwnedList(), "regP->isOnOwnedList()");
  AllocRegion *nextP = regP->nextFreeP.get();
  freeRegions.dequeue(regP);
  regP->clearState(AllocRegion::StFree);
  if (!isFreeListValid())
    return;
  bool valid = regP->isDataValid();
  uint32_t avail = valid ? (regP->dataMask.mask | regP->metaMask.mask) : 0;
  for (int i = 0; i < 32; i++)
  {
    if ((avail & (1u << i)) != 0)
    {
      LOGASSERT_TEXT(freeRegionFGCount[i] > 0, "freeRegionFGCount[i] > 0");
      if (--freeRegionFGCount[i] == 0)
      {
        freeRegionFGMask.setBitFalse(i);
        freeRegionFGFirstP[i] = nullptr;
      }
      if (regP->dataMask.isSet(i))
      {
        LOGASSERT_TEXT(freeRegionDataCount[i] > 0, "freeRegionDataCount[i] > 0");
        if (--freeRegionDataCount[i] == 0)
          freeRegionDataFGMask.setBitFalse(i);
      }
      if (regP->metaMask.isSet(i))
      {
        LOGASSERT_TEXT(freeRegionMetaCount[i] > 0, "freeRegionMetaCount[i] > 0");
        if (--freeRegionMetaCount[i] == 0)
          freeRegionMetaFGMask.setBitFalse(i);
      }
    }
    if (freeRegionFGFirstP[i] == regP)
      freeRegionFGFirstP[i] = nextP;
  }
  if (!valid)
  {
    LOGASSERT_TEXT(freeRegionInvalidCount > 0, "freeRegionInvalidCount > 0");
    if (--freeRegionInvalidCount == 0)
      freeRegionInvalidFirstP = nullptr;
  }
  if (freeRegionInvalidFirstP == regP)
    freeRegionInvalidFirstP = nextP;
}

void SGAllocMap::updateRegionOnFreeList(AllocRegion *regP, int fgIndex, unsigned setFG, unsigned setData,
                                        unsigned setMeta)
{
  assertAllocHeld();
  LOGASSERT_TEXT(regP->isOnFreeList(), "regP->isOnFreeList()");
  if (fgIndex < 0 || !isFreeListValid())
    return;
  LOGASSERT_TEXT(fgIndex < 32, "fgIndex < 32");
  LOGASSERT_TEXT(regP->isDataValid(), "regP->isDataValid()");
  if (freeRegionFGCount[fgIndex] == 0)
  {
    LOGASSERT_TEXT(freeRegionFGFirstP[fgIndex] == nullptr && setFG != 0, "freeRegionFGFirstP[fgIndex] == __null");
    freeRegionFGMask.setBitTrue(fgIndex);
    freeRegionFGFirstP[fgIndex] = regP;
  }
  if (setFG)
  {
    freeRegionFGCount[fgIndex]++;
    // Where regP lies against the group's old first region is not known:
    // a search for the group starts again at the head.
    if (freeRegionFGFirstP[fgIndex] != regP)
      freeRegionFGFirstP[fgIndex] = freeRegions.headP;
  }
  if (setData)
  {
    if (freeRegionDataCount[fgIndex]++ == 0)
      freeRegionDataFGMask.setBitTrue(fgIndex);
  }
  if (setMeta)
  {
    if (freeRegionMetaCount[fgIndex]++ == 0)
      freeRegionMetaFGMask.setBitTrue(fgIndex);
  }
}

void SGAllocMap::rebuildFreeList()
{
  assertAllocHeld();
  freeListRebuilds++;
  freeListVersion = currentDataVersion() - 1;
  while (freeRegions.headP != nullptr)
  {
    AllocRegion *r = freeRegions.headP;
    freeRegions.dequeue(r);
    r->clearState(AllocRegion::StFree);
  }
  freeRegionInvalidCount = 0;
  freeRegionInvalidFirstP = nullptr;
  freeRegionFGMask = AllocMask();
  freeRegionDataFGMask = AllocMask();
  freeRegionMetaFGMask = AllocMask();
  for (int i = 0; i < 32; i++)
  {
    freeRegionFGCount[i] = freeRegionDataCount[i] = freeRegionMetaCount[i] = 0;
    freeRegionFGFirstP[i] = nullptr;
  }
  freeListVersion = currentDataVersion();
  for (AllocRegion *r = ownedRegions.headP; r != nullptr; r = r->nextAllocP.get())
    addRegionToFreeList(r, 1);
}

int SGAllocMap::validateFreeListX() const
{
  assertAllocHeld();
  if (!isFreeListValid())
    return 1;
  const int nFree = freeRegions.nRegions, nOwned = ownedRegions.nRegions;
  LOGASSERT_TEXT(nFree <= nOwned, "getNRegionsFree() <= getNRegionsOwned()");
  for (int i = 0; i < 32; i++)
  {
    LOGASSERT_TEXT(freeRegionFGMask.isSet(i) == (freeRegionFGCount[i] > 0), "freeRegionFGMask agrees with its count");
    LOGASSERT_TEXT((freeRegionFGFirstP[i] != nullptr) == (freeRegionFGCount[i] > 0),
                   "freeRegionFGFirstP agrees with its count");
    LOGASSERT_TEXT(freeRegionDataFGMask.isSet(i) == (freeRegionDataCount[i] > 0),
                   "freeRegionDataFGMask agrees with its count");
    LOGASSERT_TEXT(freeRegionMetaFGMask.isSet(i) == (freeRegionMetaCount[i] > 0),
                   "freeRegionMetaFGMask agrees with its count");
    for (int c : {freeRegionFGCount[i], freeRegionDataCount[i], freeRegionMetaCount[i]})
      LOGASSERT_TEXT(c >= 0 && c <= nFree && c <= nOwned, "free-list count in range");
  }
  LOGASSERT_TEXT(freeRegionInvalidCount >= 0 && freeRegionInvalidCount <= nFree,
                 "freeRegionInvalidCount in range");
  LOGASSERT_TEXT((freeRegionInvalidFirstP != nullptr) == (freeRegionInvalidCount > 0),
                 "freeRegionInvalidFirstP agrees with its count");

  int fg[32] = {}, data[32] = {}, meta[32] = {}, invalid = 0, walked = 0;
  uint32_t firstsReached = 0;
  bool invalidFirstReached = false;
  for (AllocRegion *r = freeRegions.headP; r != nullptr; r = r->nextFreeP.get())
  {
    LOGASSERT_TEXT(walked < nFree, "free list longer than its count");
    LOGASSERT_TEXT(r->isOnFreeList() && r->isOnOwnedList(), "free region is on the owned list");
    LOGASSERT_TEXT(!r->isOnAllocList(), "free region is not on the alloc list");
    walked++;
    if (r == freeRegionInvalidFirstP)
    {
      LOGASSERT_TEXT(invalid == 0, "no stale region before freeRegionInvalidFirstP");
      invalidFirstReached = true;
    }
    for (int i = 0; i < 32; i++)
    {
      if (r != freeRegionFGFirstP[i])
        continue;
      LOGASSERT_TEXT(fg[i] == 0 && data[i] == 0 && meta[i] == 0, "no region of the group before its first");
      firstsReached |= 1u << i;
    }
    if (!r->isDataValid())
    {
      invalid++;
      continue;
    }
    uint32_t avail = r->dataMask.mask | r->metaMask.mask;
    for (int i = 0; i < 32; i++)
    {
      fg[i] += (avail >> i) & 1;
      data[i] += (r->dataMask.mask >> i) & 1;
      meta[i] += (r->metaMask.mask >> i) & 1;
    }
  }
  LOGASSERT_TEXT(walked == nFree, "free list as long as its count");
  LOGASSERT_TEXT(invalidFirstReached == (freeRegionInvalidFirstP != nullptr), "freeRegionInvalidFirstP on the list");
  LOGASSERT_TEXT(firstsReached == freeRegionFGMask.mask, "freeRegionFGFirstP on the list");
  LOGASSERT_TEXT(invalid == freeRegionInvalidCount, "walked stale regions == freeRegionInvalidCount");
  for (int i = 0; i < 32; i++)
  {
    LOGASSERT_TEXT(fg[i] == freeRegionFGCount[i], "walked group count == freeRegionFGCount");
    LOGASSERT_TEXT(data[i] == freeRegionDataCount[i], "walked data count == freeRegionDataCount");
    LOGASSERT_TEXT(meta[i] == freeRegionMetaCount[i], "walked metadata count == freeRegionMetaCount");
  }
  return 1;
}
