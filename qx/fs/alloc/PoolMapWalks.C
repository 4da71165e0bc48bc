// A pool map as a whole: the walks over its cached regions, following a
// descriptor change, and the pool's free space summed over the alloc list
// (SGAllocMap.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

void assertAllocHeld(const SGAllocMap *mapP)
{
  LOGASSERT_TEXT(mapP->allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
}

// A slot region whose summary counts in the pool's sum: not leaving the
// list or the cache, and not broken.
bool takesPart(const AllocRegion *regP)
{
  return !(regP->state & (AllocRegion::StBeingDeleted | AllocRegion::StBeingRemoved)) &&
         !regP->status.test(AllocFlags::Broken);
}

// Calls op on each cached region locked for management, in region number
// order, until op returns false; op unlocks the region (or deletes it).
template <typename Op>
void eachCachedRegion(SGAllocMap *mapP, Op op)
{
  for (int32_t r = 0; r < mapP->nRegions; r++)
  {
    AllocRegion *regP = nullptr;
    // Regions not cached are skipped; so is one that cannot be locked.
    if (mapP->lockRegion(static_cast<RegionId>(r), 0, SGAllocMap::PurposeMgmt, &regP) != E_OK)
      continue;
    if (!op(regP))
      break;
  }
}

}  // namespace

Errno SGAllocMap::reInitialize()
{
  eachCachedRegion(this, [](AllocRegion *regP) {
    // A region that cannot write its segments keeps them; it still takes
    // the new geometry when they are opened next.
    Errno err = regP->reInit();
    if (err != E_OK)
      TRACE_X(TRACE_alloc, 2, 0x4A1C0301, "reInitialize: region %u: err %d", regP->regNo, err);
    regP->unlock();
    return true;
  });
  return init(0);
}

Errno SGAllocMap::flush()
{
  Errno first = E_OK;
  eachCachedRegion(this, [&first](AllocRegion *regP) {
    Errno err = regP->flush();
    regP->unlock();
    if (first == E_OK)
      first = err;
    return true;
  });
  return first;
}

void SGAllocMap::recycleAllocSegments()
{
  eachCachedRegion(this, [this](AllocRegion *regP) {
    allocMutex.acquire();
    (void)prepareToDeleteRegion(regP, E_OK, 1);
    allocMutex.release();
    return true;
  });
}

Errno SGAllocMap::relinquishAll()
{
  Errno result = E_OK;
  eachCachedRegion(this, [this, &result](AllocRegion *regP) {
    allocMutex.acquire();
    Errno err = prepareToDeleteRegion(regP, E_OK, 1);
    allocMutex.release();
    if (err == E_OK)
      return true;
    // Regions this node cannot give back would stay owned by nobody who
    // knows it: the file system cannot go on here.
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    result = E_PANIC;
    return false;
  });
  return result;
}

Errno SGAllocMap::useAllocator(BaseAllocMap *allocP)
{
  if (allocFileP == nullptr)
    return E_INVAL;
  return allocFileP->useAllocator(allocP);
}

void SGAllocMap::updateAllocFreeSpace(int diskIndex, unsigned regionFull, int du, int df)
{
  assertAllocHeld(this);
  const SGDiskData *dP = diskData(diskIndex);
  if (dP == nullptr)
    return;
  const unsigned isData = dP->holdsData && dP->status != NotInUse ? 1 : 0;
  const unsigned isMeta = dP->holdsMetadata && dP->status != NotInUse ? 1 : 0;
  if (!isAllocDataValid())
    return;
  if (allocFreeSpace.update(sgP->sgDesc, poolIndex(), diskIndex, isData, isMeta, du, df) != E_OK)
  {
    __atomic_add_fetch(&clientStats.freeSpaceInval, 1, __ATOMIC_RELAXED);
    invalidateAllocData();
    return;
  }
  int64_t amount = 0;
  if (diskIndex < allocFreeSpace.nPerDisks)
  {
    const AllocRegionFreeSpace::PerDisk &p = allocFreeSpace.perDisk[diskIndex];
    amount = isData ? p.unfrag : p.unfrag + p.frag;
  }
  if (static_cast<size_t>(diskIndex) < allocDiskOpen.size())
  {
    char &open = allocDiskOpen[static_cast<size_t>(diskIndex)];
    int step = 0;
    if (amount <= 0 && open)
    {
      open = 0;
      step = -1;
    }
    else if (amount > 0 && !open)
    {
      open = 1;
      step = 1;
    }
    if (isData)
      nData += step;
    if (isMeta)
      nMeta += step;
  }
  if (regionFull)
    allocListFullCount++;
}

Errno SGAllocMap::makeAllocDataValid()
{
  assertAllocHeld(this);
  Errno err = serializeAllocListChanges(nullptr);
  if (err == E_AGAIN)
    err = E_OK;
  if (err != E_OK)
    return err;
  // While the list is ours its slots stay as they are, even with the
  // mutex given up to lock a region.
  bool again = !isAllocDataValid();
  while (again && err == E_OK)
  {
    const int32_t V = currentDataVersion();
    bool restart = false;
    // Bring every slot region's summary up to V, one region per pass:
    // the mutex is given up for each.
    for (bool pass = true; pass && !restart && err == E_OK;)
    {
      pass = false;
      for (int i = 0; i < nRegionsForAlloc; i++)
      {
        AllocRegion *regP = allocRegions[i];
        LOGASSERT_TEXT(regP != nullptr, "regP != __null");
        if (!takesPart(regP) || regP->isDataValid())
          continue;
        regP->pin();
        allocMutex.release();
        regP->lock(0);
        regP->unpin(0);
        Errno e = E_OK;
        while (e == E_OK && !regP->isDataValid() && regP->currentDataVersion() == V)
          e = regP->makeDataValid(allocFreeSpaceP[i], 0);
        regP->unlock();
        allocMutex.acquire();
        if (e == E_PANIC)
        {
          err = e;
          break;
        }
        if (currentDataVersion() != V)
        {
          restart = true;
          break;
        }
        if (e != E_OK)
        {
          if (!regP->status.test(AllocFlags::Broken))
            regP->status.setBits(AllocFlags::Broken);
          allocListFullCount++;
        }
        pass = true;
        break;
      }
    }
    if (err != E_OK)
      break;
    if (restart)
      continue;
    // The sum over the regions that take part.
    Errno e = allocFreeSpace.init(nDisksMap, poolFGIndexCount());
    if (e != E_OK)
    {
      err = e;
      break;
    }
    int added = 0, invalid = 0;
    for (int i = 0; i < nRegionsForAlloc; i++)
    {
      AllocRegion *regP = allocRegions[i];
      if (!takesPart(regP))
        continue;
      if (!regP->isDataValid())
      {
        invalid++;
        continue;
      }
      err = allocFreeSpace.addFreeSpace(sgP->sgDesc, poolIndex(), *allocFreeSpaceP[i]);
      if (err != E_OK)
        break;
      added++;
    }
    if (err != E_OK)
      break;
    if (added > 0)
      allocDataVersion = V;
    again = invalid > 0;
  }
  serializeAllocListChangesComplete();
  return err;
}
