// The allocation set as the file system's block allocator (SGAllocSet.h):
// every request goes to the map of the pool it names, with one use of that
// map for the length of the call.
#include "qx/fs/alloc/SGAllocSet.h"

#include <string.h>

#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/stripe/StripeGroup.h"

namespace {
// A map's answer to a caller without a descriptor copy is judged against
// the map's own version, so such a caller is never told its copy is stale.
int32_t versionFor(const SGDescCache *cacheP, const SGAllocMap *mapP)
{
  return cacheP != nullptr ? cacheP->version : mapP->currentDataVersion();
}
}  // namespace

Errno SGAllocSet::allocReplica(SGDescCache *cacheP, int32_t poolId, const fsDiskAddr &fsDA, int diskIndex,
                               int nSubblocks, unsigned isData, DiskAddr96 *daP, int64_t *lsnP)
{
  *daP = *DiskAddr96::invalidDiskAddrP;
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fShared, &err);
  if (mapP == nullptr)
    return err;
  err = mapP->allocReplica(versionFor(cacheP, mapP), fsDA, diskIndex, nSubblocks, isData, daP, lsnP);
  releaseAllocMap(mapP);
  return err;
}

Errno SGAllocSet::allocRestricted(SGDescCache *cacheP, int32_t poolId, int diskIndex, int nSubblocks,
                                  unsigned isData, DiskAddr96 *daP, int64_t *lsnP)
{
  *daP = *DiskAddr96::invalidDiskAddrP;
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fShared, &err);
  if (mapP == nullptr)
    return err;
  err = mapP->allocRestricted(versionFor(cacheP, mapP), diskIndex, nSubblocks, isData, daP, lsnP);
  releaseAllocMap(mapP);
  return err;
}

int64_t SGAllocSet::getDiskFreeSpace(int diskIndex)
{
  // The disk's pool answers; a disk the descriptor does not name, or a
  // pool without a usable map, has no free space to offer.
  int poolId = diskPoolId(sgP, diskIndex + 1);
  if (poolId < 0)
    return 0;
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fSharedPriority, &err);
  if (mapP == nullptr)
    return 0;
  int64_t n = mapP->getDiskFreeSpace(diskIndex);
  releaseAllocMap(mapP);
  return n;
}

Errno SGAllocSet::getFreeInfoForOneDisk(int diskIndex, freeInfoPerDisk *recP)
{
  memset(static_cast<void *>(recP), 0, sizeof *recP);
  int poolId = diskPoolId(sgP, diskIndex + 1);
  if (poolId < 0)
    return E_NO_POOL_MAP;
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fSharedPriority, &err);
  if (mapP == nullptr)
    return err;
  err = mapP->getFreeInfoForOneDisk(diskIndex, recP);
  releaseAllocMap(mapP);
  return err;
}

Errno SGAllocSet::allocRemote(int32_t poolId, const AMTime &msgTime, AMCursorId cursorId, int cursorDisk,
                              AllocMask fgMask, int diskNum, int nSub, unsigned isData, unsigned isReplica,
                              const fsDiskAddr &replicas, DiskAddr96 *daP)
{
  *daP = *DiskAddr96::invalidDiskAddrP;
  Errno err;
  for (;;)
  {
    // The disk asked for decides the pool.
    if (diskNum != -1)
    {
      int diskPool = diskPoolId(sgP, diskNum + 1);
      if (diskPool >= 0 && diskPool != poolId)
        poolId = diskPool;
    }
    SGDescCache *cacheP = nullptr;
    err = sgP->acquireSGCopy(&cacheP);
    if (err != E_OK)
      return err;
    const int32_t version = cacheP->version;
    SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fSharedPriority, &err);
    if (mapP != nullptr)
    {
      err = mapP->allocRemote(cacheP, msgTime, cursorId, cursorDisk, fgMask, diskNum, nSub, isData, isReplica,
                              replicas, daP);
      releaseAllocMap(mapP);
    }
    sgP->releaseSGCopy(cacheP);
    // A copy overtaken by a descriptor change is taken again; 223 from a
    // current one (a disk that takes no allocations) is the answer, not a
    // reason to ask forever.
    if (err != E_CONFIGCHANGE || sgP->getAllocDataVersion(0) == version)
      return err;
  }
}
