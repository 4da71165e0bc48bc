// A pool map as a whole: the walks over its cached regions and following a
// descriptor change (SGAllocMap.h).
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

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
