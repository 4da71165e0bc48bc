// The disk commands' work on the maps of the pools whose disks change
// (SGAllocSet.h): every listed map rewritten to the new layout, read again
// here, grown by segments, and written.
#include <new>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int RewriteMsgSet = 8;
const int RewriteMsgChecking = 102;

}  // namespace

Errno SGAllocSet::rewriteAllocMaps(const SGPoolIdList *pools, int outFd)
{
  return forEachPool(pools, fShared, true, [this, outFd](SGAllocMap *mapP) {
    if (outFd >= 0)
    {
      const char *name = sgP->getStoragePoolName(mapP->poolId & 0xFFFF);
      (void)cprintf(outFd, RewriteMsgSet, RewriteMsgChecking, "Checking Allocation Map for storage pool '%s'\n",
                    name != nullptr ? name : "");
    }
    return mapP->rewriteAllocMaps(outFd);
  });
}

Errno SGAllocSet::reInitialize(const SGPoolIdList *pools)
{
  return forEachPool(pools, fShared, true, [](SGAllocMap *mapP) { return mapP->reInitialize(); });
}

Errno SGAllocSet::flush()
{
  // Every map is tried; the first error is the answer.
  return forEachPool(nullptr, fShared, false, [](SGAllocMap *mapP) { return mapP->flush(); });
}

Errno SGAllocSet::addSegmentToAllocMapFile(int32_t poolId, int32_t newSegsPerRegion)
{
  Errno err = E_OK;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fExclusive, &err);
  if (mapP == nullptr)
    return err != E_OK ? err : E_INVAL;
  err = mapP->addSegmentToAllocMapFile(newSegsPerRegion);
  releaseAllocMap(mapP);
  return err;
}
