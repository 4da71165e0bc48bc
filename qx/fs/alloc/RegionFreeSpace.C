// A region's free space: the arithmetic of its detailed record, the
// rebuild of its summary from its segments, and the cursor stamps that
// frees clear.
//
// The figures of a record are kept incrementally by every allocation and
// free; once one leaves its range they are no longer trusted and the
// caller makes the region stale, so that the next user rebuilds it from
// the segments.  A rebuild reads every segment with the region lock and
// the alloc mutex given up, so one thread rebuilds (RecStatus) while the
// others wait, and a rebuild that a change of the allocation-data version,
// or a free or allocation in the region, overtook is thrown away.
#include <stdint.h>

#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

// Widens the window in which a rebuild has let its region go, for tests
// of what meets it there.
TriggerPoint delayRegionRebuildRead("delayRegionRebuildRead",
                                    "Delay a region's rebuild 100 ms after each segment read, the region let go");

namespace {

// The region is owned by another node (EPERM).
const Errno E_NOTOWNER = 1;

const SGDiskData *diskOf(const StripeGroupDesc &desc, int d)
{
  LOGASSERT_TEXT(d >= 0 && d < desc.nDiskDataItems, "diskIndex < nDisks");
  return desc.diskDataPP[d];
}

bool isDataDisk(const SGDiskData *dP)
{
  return dP != nullptr && dP->holdsData != 0 && dP->status != NotInUse;
}

bool isMetaDisk(const SGDiskData *dP)
{
  return dP != nullptr && dP->holdsMetadata != 0 && dP->status != NotInUse;
}

bool takesAllocs(const SGDiskData *dP)
{
  return dP != nullptr && (dP->status == InUse || dP->status == Replacement);
}

// The disk's bit in the failure-group masks, -1 when it has none.
int maskPosition(const SGDiskData *dP)
{
  if (!takesAllocs(dP) || dP->fgIndex < 0)
    return -1;
  return dP->fgIndex % 32;
}

int fgIndexOf(const SGDiskData *dP)
{
  return dP == nullptr ? -1 : dP->fgIndex;
}

void checkPool(int poolIndex)
{
  LOGASSERT_TEXT(poolIndex >= 0 && poolIndex < 8, "(poolIndex >= 0) && (poolIndex < 8)");
}

bool inRange(int64_t v, int64_t hi)
{
  return v >= 0 && v <= hi;
}

// One availability counter: up when the disk starts offering space, down
// when it stops.  False when a counter would go below zero.
bool moveCounter(int32_t *counterP, bool before, bool after, int32_t *availP)
{
  if (!before && after)
  {
    if ((*counterP)++ == 0 && availP != nullptr)
      (*availP)++;
  }
  else if (before && !after)
  {
    if (*counterP < 1)
      return false;
    if (--*counterP == 0 && availP != nullptr)
      (*availP)--;
  }
  return true;
}

// Reads each of the region's first nSegments segments through readOne,
// opening them as needed; the region (locked on entry and on return) is
// pinned and unlocked during each read.  The first error ends the walk.
template <class ReadOne>
Errno readValidSegments(AllocRegion &r, int nSegments, ReadOne readOne)
{
  Errno result = E_OK;
  for (int s = 0; result == E_OK && s < nSegments; s++)
  {
    AllocSegment *segP = nullptr;
    result = r.getAllocSegmentP(static_cast<unsigned>(s), 1, &segP);
    if (result != E_OK)
      break;
    LOGASSERT_TEXT(segP != nullptr, "segP != __null");
    r.pin();
    r.unlock();
    result = readOne(segP);
    if (delayRegionRebuildRead.goesOffStanding())
      Thread::delayFor(HiResTime(0u, 100000000u), 0, "delayRegionRebuildRead trigger");
    r.lock(0);
    r.unpin();
  }
  return result;
}

}  // namespace

// ---- AllocRegionFreeSpace

void AllocRegionFreeSpace::setAvailFG(const StripeGroupDesc &desc, int poolIndex)
{
  checkPool(poolIndex);
  dataFGAvail.mask = metaFGAvail.mask = 0;
  for (int m = 0; m < 32; m++)
    dataFGMask[m] = metaFGMask[m] = 0;
  dataAvailFGs = metaAvailFGs = 0;
  for (int g = 0; g < nFGAvailIndexCount; g++)
    dataFGs[g] = metaFGs[g] = 0;
  for (int d = 0; d < nPerDisks; d++)
  {
    const SGDiskData *dP = diskOf(desc, d);
    bool isData = isDataDisk(dP), isMeta = isMetaDisk(dP);
    if (perDisk[d].unfrag <= 0 && !(perDisk[d].frag > 0 && isMeta && !isData))
      continue;
    int m = maskPosition(dP);
    if (m >= 0)
    {
      if (isData)
      {
        dataFGMask[m]++;
        dataFGAvail.setBitTrue(m);
      }
      if (isMeta)
      {
        metaFGMask[m]++;
        metaFGAvail.setBitTrue(m);
      }
    }
    int g = fgIndexOf(dP);
    if (g >= 0 && g < nFGAvailIndexCount)
    {
      if (isData && dataFGs[g]++ == 0)
        dataAvailFGs++;
      if (isMeta && metaFGs[g]++ == 0)
        metaAvailFGs++;
    }
  }
}

Errno AllocRegionFreeSpace::addFreeSpace(const StripeGroupDesc &desc, int poolIndex, const AllocRegionFreeSpace &o)
{
  Errno err = expand(o.nPerDisks);
  if (err == E_OK)
    err = expandFG(o.nFGAvailIndexCount);
  if (err != E_OK)
    return err;
  maxSubblocks += o.maxSubblocks;
  dataSubblocks += o.dataSubblocks;
  metaSubblocks += o.metaSubblocks;
  dataFragSubblocks += o.dataFragSubblocks;
  dataUnfragSubblocks += o.dataUnfragSubblocks;
  metaFragSubblocks += o.metaFragSubblocks;
  metaUnfragSubblocks += o.metaUnfragSubblocks;
  if (o.maxMetaFragment > maxMetaFragment)
    maxMetaFragment = o.maxMetaFragment;
  for (int d = 0; d < nPerDisks && d < o.nPerDisks; d++)
  {
    perDisk[d].unfrag += o.perDisk[d].unfrag;
    perDisk[d].frag += o.perDisk[d].frag;
  }
  setAvailFG(desc, poolIndex);
  return E_OK;
}

Errno AllocRegionFreeSpace::subFreeSpace(const StripeGroupDesc &desc, int poolIndex, const AllocRegionFreeSpace &o)
{
  if ((maxSubblocks -= o.maxSubblocks) < 0)
    return E_INVAL;
  if (!inRange(dataSubblocks -= o.dataSubblocks, maxSubblocks))
    return E_INVAL;
  if (!inRange(metaSubblocks -= o.metaSubblocks, maxSubblocks))
    return E_INVAL;
  if (!inRange(dataFragSubblocks -= o.dataFragSubblocks, dataSubblocks))
    return E_INVAL;
  if (!inRange(dataUnfragSubblocks -= o.dataUnfragSubblocks, dataSubblocks))
    return E_INVAL;
  if (!inRange(metaFragSubblocks -= o.metaFragSubblocks, metaSubblocks))
    return E_INVAL;
  if (!inRange(metaUnfragSubblocks -= o.metaUnfragSubblocks, metaSubblocks))
    return E_INVAL;
  if (nPerDisks < o.nPerDisks)
    return E_INVAL;
  for (int d = 0; d < o.nPerDisks; d++)
  {
    perDisk[d].frag -= o.perDisk[d].frag;
    if (!inRange(perDisk[d].unfrag -= o.perDisk[d].unfrag, maxSubblocks))
      return E_INVAL;
  }
  setAvailFG(desc, poolIndex);
  return E_OK;
}

Errno AllocRegionFreeSpace::update(const StripeGroupDesc &desc, int poolIndex, int d, unsigned isData,
                                   unsigned isMeta, int du, int df)
{
  checkPool(poolIndex);
  const SGDiskData *dP = diskOf(desc, d);
  if (isData)
  {
    if (!inRange(dataFragSubblocks += df, dataSubblocks))
      return E_INVAL;
    if (!inRange(dataUnfragSubblocks += du, dataSubblocks))
      return E_INVAL;
  }
  if (isMeta)
  {
    if (!inRange(metaFragSubblocks += df, metaSubblocks))
      return E_INVAL;
    if (!inRange(metaUnfragSubblocks += du, metaSubblocks))
      return E_INVAL;
    // Any freed run may join a whole free block: the longest run is not
    // recomputed, only assumed to be a full block again.
    if (du + df > 0)
      maxMetaFragment = desc.subblocksPerFullBlock;
  }
  int g = fgIndexOf(dP);
  Errno err = d >= nPerDisks ? expand(d + 1) : E_OK;
  if (err == E_OK && nFGAvailIndexCount > 0 && g >= nFGAvailIndexCount)
    err = expandFG(g + 1);
  if (err != E_OK)
    return err;
  int64_t u0 = perDisk[d].unfrag, t0 = u0 + perDisk[d].frag;
  perDisk[d].unfrag += du;
  perDisk[d].frag += df;
  int64_t u1 = perDisk[d].unfrag, t1 = u1 + perDisk[d].frag;
  if (!inRange(u1, maxSubblocks))
    return E_INVAL;

  // A metadata-only disk offers space with any free subblock; a disk
  // holding data only with whole free blocks, for both kinds.
  bool before = isData ? u0 > 0 : t0 > 0;
  bool after = isData ? u1 > 0 : t1 > 0;
  int m = maskPosition(dP);
  if (m >= 0)
  {
    if (isData && !moveCounter(&dataFGMask[m], before, after, nullptr))
      return E_INVAL;
    if (isMeta && !moveCounter(&metaFGMask[m], before, after, nullptr))
      return E_INVAL;
    if (before != after && isData)
    {
      if (dataFGMask[m] > 0)
        dataFGAvail.setBitTrue(m);
      else
        dataFGAvail.setBitFalse(m);
    }
    if (before != after && isMeta)
    {
      if (metaFGMask[m] > 0)
        metaFGAvail.setBitTrue(m);
      else
        metaFGAvail.setBitFalse(m);
    }
  }
  if (g >= 0 && g < nFGAvailIndexCount)
  {
    if (isData && (!moveCounter(&dataFGs[g], before, after, &dataAvailFGs) ||
                   !inRange(dataAvailFGs, nFGAvailIndexCount)))
      return E_INVAL;
    if (isMeta && (!moveCounter(&metaFGs[g], before, after, &metaAvailFGs) ||
                   !inRange(metaAvailFGs, nFGAvailIndexCount)))
      return E_INVAL;
  }

  // Cross-checks: free space on a disk that has no bit in the masks (not
  // in use), or more on one disk than in the whole record, means the
  // incremental figures went wrong.
  if (isData && u1 > 0 && !dataFGAvail.isSet(m))
    return E_INVAL;
  if (isMeta && !isData && t1 > 0 && !metaFGAvail.isSet(m))
    return E_INVAL;
  if (isData && u1 > dataUnfragSubblocks)
    return E_INVAL;
  if (isMeta && u1 > metaUnfragSubblocks)
    return E_INVAL;
  return E_OK;
}

// ---- The map's failure groups

int SGAllocMap::poolFGIndexCount() const
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  int n = 0;
  for (int i = 0; i < desc.nDiskDataItems; i++)
  {
    const SGDiskData *dP = desc.diskDataPP[i];
    if (dP != nullptr && dP->status != NotInUse && diskInPool(dP) && dP->fgIndex >= n)
      n = dP->fgIndex + 1;
  }
  return n;
}

// ---- AllocRegion

void AllocRegion::publishFreeSpace(const AllocRegionFreeSpace &fs)
{
  freeDataSubblocks = fs.dataUnfragSubblocks;
  freeMetaSubblocks = fs.metaUnfragSubblocks + fs.metaFragSubblocks;
  status.setDataBlocks(static_cast<int32_t>(fs.dataUnfragSubblocks), static_cast<int32_t>(fs.dataSubblocks));
  if (fs.dataFragSubblocks > 0)
    status.setBits(AllocFlags::DataPartial);
  else
    status.clearBits(AllocFlags::DataPartial);
  status.setMetaBlocks(static_cast<int32_t>(fs.metaUnfragSubblocks), static_cast<int32_t>(fs.metaSubblocks));
  if (fs.metaFragSubblocks > 0)
    status.setBits(AllocFlags::MetaPartial);
  else
    status.clearBits(AllocFlags::MetaPartial);
  status.setMetaFragSubblocks(fs.maxMetaFragment);
  status.setUnbalance(fs.balance.getUnbalancedValue() & 3);
  dataMask = fs.dataFGAvail;
  metaMask = fs.metaFGAvail;
}

Errno AllocRegion::makeDataValid(AllocRegionFreeSpace *freeSpaceP, unsigned allocMutexHeld)
{
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(!amP.isNull(), "allocMapP != __null");
  SGAllocMap *mapP = amP.get();
  LOGASSERT_TEXT(mapP->allocMutex.isLockedByCaller() == (allocMutexHeld != 0), "allocMutexHeld");
  AllocRegionFreeSpace scratch;
  if (!allocMutexHeld)
    mapP->allocMutex.acquire();

  // Another thread's rebuild: wait for it with the region pinned and
  // unlocked, then look again.
  while ((state & StRecStatus) != 0)
  {
    if (mapP->sgPanicked())
    {
      if (!allocMutexHeld)
        mapP->allocMutex.release();
      return E_PANIC;
    }
    waitForRebuild();
    mapP->allocMutex.acquire();
  }
  Errno result = E_OK;
  if (freeSpaceP == nullptr && isDataValid())
    result = E_OK;
  else if (owner != mapP->myAddr)
    result = E_NOTOWNER;
  else
  {
    // A region on the alloc list is rebuilt into its slot's record, and
    // the pool's sum of those records is stale from now on.
    if (isOnAllocList())
    {
      mapP->invalidateAllocData();
      if (freeSpaceP == nullptr)
      {
        freeSpaceP = mapP->allocListRecord(this);
        LOGASSERT_TEXT(freeSpaceP != nullptr, "freeSpaceP != __null");
      }
    }
    AllocRegionFreeSpace *recP = freeSpaceP != nullptr ? freeSpaceP : &scratch;
    int nFGs = 0;
    if (freeSpaceP != nullptr)
    {
      nFGs = mapP->poolFGIndexCount();
      LOGASSERT_TEXT(nFGs > 0, "nFGs > 0");
    }
    mapP->removeRegionFromFreeList(this);
    markDataInvalid();
    setState(StRecStatus);
    mapP->nRegionsRecovering++;
    mapP->recoveryStats.recovered++;
    if (++mapP->recoveryStats.thds > mapP->recoveryStats.max)
      mapP->recoveryStats.max = mapP->recoveryStats.thds;
    int dv = currentDataVersion();
    const uint32_t changes = freeSpaceChanges;
    mapP->allocMutex.release();

    result = recP->init(mapP->nDisks(), nFGs);
    if (result == E_OK)
      result = readValidSegments(*this, mapP->validSegments,
                                 [&](AllocSegment *segP) { return segP->getFreeSpace(recP); });

    mapP->allocMutex.acquire();
    if (result == E_OK)
    {
      recP->setAvailFG(mapP->sgP->sgDesc, mapP->poolIndex());
      if (owner != mapP->myAddr)
        result = E_NOTOWNER;
      else
      {
        mapP->removeRegionFromFreeList(this);
        // Figures read under an older version describe disks as they no
        // longer are, and figures read while frees went on in segments
        // already counted lack them: the region stays stale and the next
        // user rebuilds.
        if (currentDataVersion() == dv && freeSpaceChanges == changes)
        {
          publishFreeSpace(*recP);
          markDataValid(dv);
        }
        mapP->addRegionToFreeList(this, 1);
      }
    }
    clearState(StRecStatus);
    mapP->nRegionsRecovering--;
    mapP->recoveryStats.thds--;
    if (result != E_OK)
      mapP->recoveryStats.failed++;
    mapP->regionWait.broadcast(E_OK);
  }
  if (!allocMutexHeld)
    mapP->allocMutex.release();
  return result;
}

void AllocRegion::updateCursorStamps(int firstDisk, int endDisk, DeltaPerDisk *deltas)
{
  LOGASSERT_TEXT(!amP.isNull(), "allocMapP != __null");
  SGAllocMap *mapP = amP.get();
  LOGASSERT_TEXT(isOnOwnedList(), "isOnOwnedList()");
  LOGASSERT_TEXT(isBeingUsed() || isLocked(), "isBeingUsed() || isLocked()");
  LOGASSERT_TEXT(!mapP->allocMutex.isLockedByCaller() && !mapP->deallocMutex.isLockedByCaller(),
                 "!allocMutex held && !deallocMutex held");
  const StripeGroupDesc &desc = mapP->sgP->sgDesc;
  // Whether disk k gained space a cursor of its kind can use.
  auto gained = [&](int k) {
    LOGASSERT_TEXT(k >= 0 && k < deltas->getNDisks(), "diskIndex < nDisks");
    const SGDiskData *dP = diskOf(desc, k);
    if (deltas->unfrag(k) > 0)
      return true;
    return isMetaDisk(dP) && !isDataDisk(dP) && deltas->unfrag(k) + deltas->frag(k) > 0;
  };
  auto stamping = [&](int c) {
    const AllocCursor *cP = mapP->allocCursors[c].get();
    return cP != nullptr && cursorStamps[c] != 0 && cursorStamps[c] == cP->stamp ? cP : nullptr;
  };

  mapP->allocMutex.acquire();
  AllocMask cMask, dMask;
  for (int c = 0; c < AllocCursorIds; c++)
  {
    const AllocCursor *cP = stamping(c);
    if (cP == nullptr)
      continue;
    if (cP->disk == -1)
      cMask.mask |= cP->fgMask.mask;
    else if (cP->disk >= firstDisk && cP->disk < endDisk && gained(cP->disk))
      setCursorStamp(c, 0);
  }
  if (cMask.mask != 0)
  {
    for (int k = firstDisk; k < endDisk && dMask.mask != cMask.mask; k++)
    {
      const SGDiskData *dP = diskOf(desc, k);
      int m = maskPosition(dP);
      if (m >= 0 && gained(k))
        dMask.setBitTrue(m);
    }
    for (int c = 0; c < AllocCursorIds; c++)
    {
      const AllocCursor *cP = stamping(c);
      if (cP != nullptr && cP->disk == -1 && AllocMask::ANDCOUNT(cP->fgMask, dMask) > 0)
        setCursorStamp(c, 0);
    }
  }
  mapP->allocMutex.release();
}

void AllocRegion::freePerDiskTable()
{
  delete[] freeInfoPerDiskP.get();
  freeInfoPerDiskP = nullptr;
  freeInfoNDisks = 0;
}

void AllocRegion::waitForRebuild()
{
  SGAllocMap *mapP = amP.get();
  pin();
  unlock();
  (void)mapP->regionWait.wait(0, "waiting for region's recovery");
  mapP->allocMutex.release();
  lock(0);
  unpin();
}

Errno AllocRegion::recoverFreeSpace()
{
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(!amP.isNull(), "allocMapP != __null");
  SGAllocMap *mapP = amP.get();
  Errno result = E_OK;
  for (bool again = true; again;)
  {
    for (;;)
    {
      while (result == E_OK && !isDataValid())
        result = makeDataValid(nullptr, 0);
      if (result != E_OK)
        break;
      mapP->allocMutex.acquire();
      if ((state & StPerDisk) == 0)
        break;
      // Another thread rebuilds the table: wait for it with the region
      // pinned and unlocked, then start again.
      if (mapP->sgPanicked())
      {
        mapP->allocMutex.release();
        return E_PANIC;
      }
      waitForRebuild();
    }
    uint32_t changes = 0;
    if (result == E_OK)
    {
      // The alloc mutex is held here.
      if (owner != mapP->myAddr)
        result = E_NOTOWNER;
      else
      {
        setState(StPerDisk);
        mapP->recoveryStats.perDiskRec++;
        changes = freeSpaceChanges;
      }
      mapP->allocMutex.release();
    }
    again = false;
    if (result == E_OK)
      result = readPerDiskTable(changes, &again);
  }
  if (result != E_OK)
  {
    mapP->allocMutex.acquire();
    if (result == E_NOTOWNER)
      mapP->recoveryStats.eperm++;
    else
      mapP->recoveryStats.errors++;
    mapP->allocMutex.release();
  }
  return result;
}

Errno AllocRegion::readPerDiskTable(uint32_t changes, bool *againP)
{
  SGAllocMap *mapP = amP.get();
  int n = mapP->nDisks();
  Errno result = E_OK;
  freeInfoPerDisk *tableP = new (std::nothrow) freeInfoPerDisk[static_cast<size_t>(n > 0 ? n : 1)]();
  if (tableP == nullptr)
    result = E_NOMEM;
  else
    result = readValidSegments(*this, mapP->validSegments,
                               [&](AllocSegment *segP) { return segP->collectPerdiskStats(tableP, n - 1); });
  mapP->allocMutex.acquire();
  clearState(StPerDisk);
  if (result == E_OK && owner != mapP->myAddr)
    result = E_NOTOWNER;
  // A table read while frees went on in segments already counted lacks
  // them: it is read again.
  *againP = result == E_OK && freeSpaceChanges != changes;
  if (result == E_OK && !*againP)
  {
    // The old table goes only when the new one is whole.
    freePerDiskTable();
    freeInfoPerDiskP = tableP;
    freeInfoNDisks = n;
    tableP = nullptr;
  }
  mapP->regionWait.broadcast(E_OK);
  mapP->allocMutex.release();
  delete[] tableP;
  return result;
}
