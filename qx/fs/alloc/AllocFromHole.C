// The reservation of a defragmentation run's destination inside a hole of
// a partly used block: exactly the subblocks asked for, at the hole's
// start or the first later place of the same block with room, under the
// region's ownership, the segment's lock and the recovery log.
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint diskAddrChangeKill("DiskAddrChangeForceAndKill",
                                "Force log and kill daemon after spooling disk addr change records");

void clearResults(defragAllocResults *rP, uint32_t status)
{
  rP->resultCode = 0;
  rP->chunkStatus = status;
  rP->firstSubblock = 0;
  rP->offsetInChunk = -1;
}

}  // namespace

Errno AllocSegment::allocFromHole(int d, int subblock, int n, int64_t *lsnP, defragAllocResults *rP)
{
  clearResults(rP, 0);
  if (amP->lfP == nullptr)
    return 224;
  Errno err = access(AllocRegion::lkXW, 1, 1, nullptr);
  if (err != E_OK)
    return err;
  // Space freed with a change is handed out again only once the log holds
  // the change and the free.
  if ((err = forceChangeFrees()) != E_OK)
  {
    mutex.release();
    return err;
  }
  SGDiskData *ddP = d >= 0 && d < amP->sgP->sgDesc.nDiskDataItems ? amP->sgP->sgDesc.diskDataPP[d] : nullptr;
  if (ddP == nullptr || d >= dataP->nDisks || !hasAllocInfoForDisk(d) || n < 1 || n > 32 || subblock < 0 ||
      subblock >= ddP->suballoc.subSize || static_cast<int32_t>(ddP->allocSegNum) != segNo)
  {
    mutex.release();
    return E_INVAL;
  }
  char *h = image();
  SuballocData *areaP = reinterpret_cast<SuballocData *>(h);
  int unfragDelta = 0, fragDelta = 0, first = -1;
  // Under an online check every allocation is logged at once: the check
  // hears of it from its record.
  const bool inMemory = *lsnP == AllocUncommittedLsn && !amP->checkCovers(regNo);
  if (inMemory)
  {
    *lsnP = 0;
    err = takeNewSpaceHere(ddP, d, subblock, n, rP, &first, &unfragDelta, &fragDelta);
    if (err == E_OK && first < 0)
      err = 28;
    if (first >= 0 && diskAddrChangeKill.goesOff())
    {
      (void)amP->lfP->force(amP->lfP->getLastLsn());
      diskAddrChangeKill.abort(__FILE__, __LINE__);
    }
  }
  for (; !inMemory;)
  {
    err = logger.beginUpdate(amP->lfP, AllocSegmentBlock, &recDA, &recDA.recDA,
                             bufSize / LogFile::sgSectorSize(amP->sgP), 0);
    if (err != E_OK)
      break;
    first = ddP->suballoc.allocHere(subblock, n, areaP, rP, &unfragDelta, &fragDelta);
    if (first < 0)
    {
      logger.cancelUpdate();
      err = 28;
      break;
    }
    int64_t newVersion = 0, lsn = 0;
    bool retry = false;
    err = logTakenRun(ddP, d, &first, n, areaP, &newVersion, &lsn, &retry);
    if (retry)
      continue;
    if (err != E_OK)
      break;
    dataP->modified = 1;
    AllocSegHeader::of(h)->objectVersion.set(static_cast<uint64_t>(newVersion));
    // Forced before the segment's next write: a segment on disk ahead of
    // the log would keep space its record never gave.
    logger.endUpdate(lsn, lsn, 1);
    *lsnP = lsn;
    if (diskAddrChangeKill.goesOff())
    {
      (void)amP->lfP->force(lsn);
      diskAddrChangeKill.abort(__FILE__, __LINE__);
    }
    break;
  }
  if (first >= 0 && regP != nullptr)
    regP->updateFreeSpace(d, unfragDelta, fragDelta);
  mutex.release();
  return err;
}

Errno SGAllocMap::allocFromHole(int diskIndex, int n, DiskAddr96 *destP, int64_t *lsnP, defragAllocResults *rP)
{
  clearResults(rP, 0);
  if (destP->isMarker() || destP->getDiskNum() != diskIndex + 1)
    return E_INVAL;
  int pool = 0, subblock = 0;
  RegionId regNo = 0;
  Errno err = SGAllocSet::diskSector2AllocSubblk(static_cast<int64_t>(destP->getSector()), diskIndex + 1, sgP, &pool,
                                                 &regNo, &subblock);
  if (err != E_OK)
    return err;
  if ((pool & 0xFFFF) != poolIndex())
    return E_INVAL;
  if (lfP == nullptr)
    return 224;
  AllocRegion *regP = nullptr;
  if ((err = acquireRegionOwnership(regNo, &regP)) != E_OK)
    return err;
  LOGASSERT_TEXT(regP != nullptr && regP->regNo == regNo && regP->isLocked(),
                 "regP != __null && regP->getRegionId() == regNo && regP->isLocked()");
  const SGDiskData *ddP = sgP->sgDesc.getDiskData(diskIndex + 1);
  AllocSegment *segP = nullptr;
  err = ddP == nullptr ? E_INVAL : regP->getAllocSegmentP(ddP->allocSegNum, 1, &segP);
  if (err == E_OK)
  {
    // Pinned while only the segment's lock is held: the region is not
    // deleted meanwhile.
    regP->pin();
    regP->unlock();
    err = segP->allocFromHole(diskIndex, subblock, n, lsnP, rP);
    regP->lock(0);
    regP->unpin();
  }
  regP->unlock();
  if (err == E_OK && rP->resultCode == 1)
    destP->setSector(static_cast<uint64_t>(
      SGAllocSet::allocSubblk2DiskSector(regNo, rP->firstSubblock, diskIndex + 1, sgP)));
  return err;
}

Errno SGAllocSet::allocFromHole(int diskIndex, int n, DiskAddr96 *destP, int64_t *lsnP, defragAllocResults *rP)
{
  clearResults(rP, 0);
  const int poolId = diskPoolId(sgP, diskIndex + 1);
  if (poolId < 0)
    return E_NO_POOL_MAP;
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fShared, &err);
  if (mapP == nullptr)
    return err;
  err = mapP->allocFromHole(diskIndex, n, destP, lsnP, rP);
  releaseAllocMap(mapP);
  return err;
}

Errno SGAllocMap::getBlockStatus(int diskIndex, int64_t sector, uint32_t *statusP)
{
  *statusP = 0;
  int pool = 0, subblock = 0;
  RegionId regNo = 0;
  Errno err = SGAllocSet::diskSector2AllocSubblk(sector, diskIndex + 1, sgP, &pool, &regNo, &subblock);
  if (err != E_OK)
    return err;
  const SGDiskData *ddP = sgP->sgDesc.getDiskData(diskIndex + 1);
  if ((pool & 0xFFFF) != poolIndex() || ddP == nullptr || subblock / 32 >= ddP->suballoc.nChunks)
    return E_INVAL;
  AllocRegion *regP = nullptr;
  if ((err = acquireRegionOwnership(regNo, &regP)) != E_OK)
    return err;
  AllocSegment *segP = nullptr;
  err = regP->getAllocSegmentP(ddP->allocSegNum, 1, &segP);
  if (err == E_OK)
  {
    regP->pin();
    regP->unlock();
    err = segP->access(AllocRegion::lkXW, 1, 1, nullptr);
    if (err == E_OK)
    {
      if (segP->dataP == nullptr || segP->dataP->hdrP() == nullptr || !segP->hasAllocInfoForDisk(diskIndex))
        err = E_INVAL;
      else
        *statusP = ddP->suballoc.getStatus(subblock / 32, reinterpret_cast<const SuballocData *>(segP->dataP->hdrP()));
      segP->release();
    }
    regP->lock(0);
    regP->unpin();
  }
  regP->unlock();
  return err;
}

Errno SGAllocSet::getBlockStatus(int diskIndex, int64_t sector, uint32_t *statusP)
{
  *statusP = 0;
  const int poolId = diskPoolId(sgP, diskIndex + 1);
  if (poolId < 0)
    return E_NO_POOL_MAP;
  Errno err;
  SGAllocMap *mapP = accessAllocMapByIndex(poolId & 0xFFFF, fShared, &err);
  if (mapP == nullptr)
    return err;
  err = mapP->getBlockStatus(diskIndex, sector, statusP);
  releaseAllocMap(mapP);
  return err;
}
