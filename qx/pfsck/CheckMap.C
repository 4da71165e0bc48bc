// The allocation map checks of the offline check (Fsck.h): every fragment
// an inode references entered in the observed subblock map, the block and
// inode allocation maps compared with what the scan observed and, with
// consent, rewritten; the three questions asked once each.
#include <algorithm>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Suballocator.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/pfsck/BlockSegmentCache.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/FsckInodeMap.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/InodeSegmentCache.h"
#include "qx/stripe/SGLostDisks.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t SectionTag = 0x27000018u;

}  // namespace

int Fsck::checkDup(int, int, CheckPhase phase, int disk, int region, int subblock, int nSubblocks)
{
  if (phase == PhaseAllocScan)
  {
    if (subblockMapP->markFrag(disk, region, subblock, nSubblocks) == 0 || (fsckFlags & FsckOnline) != 0)
      return 0;
    dupFragListP->newDupFrag(disk, region, subblock, nSubblocks, 0);
    return 1;
  }
  LOGASSERT_TEXT(phase == PhaseFirstRef, "phase == 4");
  int s = subblock, len = nSubblocks;
  if (dupFragListP->intersects(disk, region, &s, &len) == 0)
    return 0;
  dupFragListP->newDupFrag(disk, region, s, len, 0);
  return 1;
}

int Fsck::queryMapUpdate(FsckQueryType type)
{
  LOGASSERT(type >= QueryLostBlocks && type <= QueryInodeMap);
  if (mapAnswers[type] != 0)
    return mapAnswers[type] == 2 ? 1 : 0;
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  if (type == QueryLostBlocks)
    (void)rprintf(RemoteStderr, FsckMsgSet, 159, "Lost blocks were found.\n");
  else if (type == QueryBlockMap)
    (void)rprintf(RemoteStderr, FsckMsgSet, 157, "Corrections are needed in the block allocation map.\n");
  else
    (void)rprintf(RemoteStderr, FsckMsgSet, 87, "Corrections are needed in the inode allocation map.\n");
  const int yes = getAnswer(FsckMsgSet, 88, "Correct the allocation map? ");
  mapAnswers[type] = yes ? 2 : 1;
  if (yes && type == QueryBlockMap && mapAnswers[QueryLostBlocks] == 0)
    mapAnswers[QueryLostBlocks] = 2;
  return yes;
}

// One disk's section of one region: the words compared, corrected with
// consent; the free subblocks counted in *tP.
Errno Fsck::checkSection(int poolId, int disk, int region, PoolTally *tP)
{
  const int nRegions = poolRegions(poolId);
  const int64_t seg = region + static_cast<int64_t>(diskInfoP->getAllocSegNum(disk)) * nRegions;
  const bool online = (fsckFlags & FsckOnline) != 0;
  Errno err = E_OK;
  char *segP = nullptr;
  if (online && seg != tP->lastOnlineSeg)
  {
    // A copy of the live map: any error ends the pass, a bad segment too.
    segP = blockSegCacheP->getOnlineSegment(poolId, static_cast<int>(seg), &err);
    if (segP == nullptr && err == E_OK)
      err = E_INVAL;
    if (err != E_OK && err != E_VALIDATE)
      return err;
    tP->lastOnlineSeg = seg;
  }
  else
    segP = blockSegCacheP->getSegment(poolId, static_cast<int>(seg), &err);
  if (segP == nullptr || (err != E_OK && err != E_VALIDATE))
    return err != E_OK ? err : E_INVAL;
  const int off = diskInfoP->getAllocSegOff(disk);
  const bool tagOk = off >= 0 && off + 4 <= blockSegCacheP->getSegmentBytes() &&
                     LoadBe32(segP + off) == (SectionTag | static_cast<uint32_t>(disk - 1) << 8);
  if (err == E_VALIDATE || !tagOk)
  {
    // The live map is not rewritten under the file system's feet.
    if ((fsckFlags & (FsckSingleInode | FsckOnline)) != 0)
    {
      setFsckStatus(FsckUncorrectable);
      (void)rprintf(RemoteStderr, FsckMsgSet, 199, "Block map has a validation error.\n");
      return E_VALIDATE;
    }
    if (queryMapUpdate(QueryBlockMap))
    {
      blockSegCacheP->setRebuild(true);
      blockSegCacheP->markDirty();
      noteRepair();
    }
    else
      setFsckStatus(FsckDamageLeft);
    if (!tagOk)
      return blockSegCacheP->flushCache();
  }
  BaseSuballocator sa = descP->diskDataPP[disk - 1]->suballoc;
  auto *dataP = reinterpret_cast<SuballocData *>(segP);
  const int spb = subblocksPerBlock;
  const int64_t nSub = diskInfoP->getSubblocksPerRegion(disk);
  for (int64_t b = 0; b * spb < nSub; b++)
  {
    const uint32_t h = subblockMapP->getMapWord(disk, region, static_cast<int>(b * spb));
    const uint32_t i = sa.getStatus(static_cast<int>(b), dataP);
    uint32_t e = ~h;
    if (online)
      e = ~h | i;  // only frees: what the scan missed may be new
    else if ((fsckFlags & FsckSingleInode) != 0)
      e = ~h & i;
    tP->freeOnDisk += __builtin_popcount(i);
    tP->freeExp += __builtin_popcount(e);
    if (i == e)
      continue;
    const bool bad = (i & ~e) != 0;
    if (tP->unscanned)
    {
      // The blocks of an unavailable disk were not read, so what they
      // point at was not seen: the difference may be no fault.  Said once
      // for the pool and left as it is.
      if (!tP->told)
        (void)rprintf(RemoteStderr, FsckMsgSet, 176,
                      "Block allocation map mismatch found.\nThe inability to scan an unavailable disk may have "
                      "caused this.\n");
      tP->told = true;
      setFsckStatus(FsckDamageLeft);
      continue;
    }
    if ((fsckFlags & FsckVeryVerbose) != 0)
      (void)rprintf(RemoteStderr, FsckMsgSet, bad ? 161 : 160,
                    bad ? "Bad block  %3d:%09lld  map status is 0x%08X  should be 0x%08X\n"
                        : "Lost block %3d:%09lld  map status is 0x%08X  should be 0x%08X\n",
                    disk,
                    static_cast<long long>(SGAllocSet::allocSubblk2DiskSector(region, static_cast<int>(b * spb), disk, sgP)),
                    i, e);
    const int yes = queryMapUpdate(bad ? QueryBlockMap : QueryLostBlocks);
    if (yes && online)
    {
      // Freed through the allocator.  The copy still serves the section's
      // other blocks: what it shows allocated and nothing references
      // nobody frees meanwhile (the scan saw every file that was there,
      // the reports every allocation since).  The next section fetches
      // the segment again.
      tP->fixed = true;
      tP->lastOnlineSeg = -1;
      if ((err = onlineDealloc(i ^ e, region, disk, static_cast<int>(b * spb), 1)) != E_OK)
        return err;
      noteRepair();
    }
    else if (yes)
    {
      sa.setStatus(static_cast<int>(b), e, dataP);
      blockSegCacheP->setRebuild(true);
      blockSegCacheP->markDirty();
      noteRepair();
      tP->fixed = true;
    }
    else if ((fsckFlags & FsckAllowLostBlocks) == 0)
      setFsckStatus(FsckDamageLeft);
  }
  if (!online && sa.checkStructure(dataP) != E_OK)
  {
    if (queryMapUpdate(QueryBlockMap))
    {
      sa.repairStructure(dataP);
      blockSegCacheP->setRebuild(true);
      blockSegCacheP->markDirty();
      noteRepair();
    }
    else
      setFsckStatus(FsckDamageLeft);
  }
  err = blockSegCacheP->flushCache();
  blockSegCacheP->setRebuild(false);
  return err;
}

int Fsck::poolRegions(int poolId) const
{
  if (descP->curFmtVersion <= 900 || descP->poolDataP == nullptr)
    return descP->nAllocRegions;
  return poolId >= 0 && poolId < descP->maxSGPoolItems ? descP->poolDataP[poolId].nAllocRegions : 0;
}

Errno Fsck::checkAndFixBlockMap(int poolId)
{
  LOGASSERT_TEXT(subblockMapP->getPool() == poolId, "the observed map's pool");
  const bool online = (fsckFlags & FsckOnline) != 0;
  // Online, what the file system holds back is written first, so that
  // the live map shows it.
  Errno err = online ? syncFSWait(sgP, 0) : E_OK;
  if (err == E_OK)
    err = blockSegCacheP->openStoragePool(poolId);
  if (err != E_OK)
    return err;
  PoolTally tally;
  tally.unscanned = (fsckFlags & FsckNoChanges) != 0 && poolHasUnavailableDisk(poolId);
  const int nDisks = diskInfoP->getNDisks();
  for (int r = subblockMapP->getStartRegion(); r <= subblockMapP->getEndRegion(); r++)
  {
    for (int k = 0; k < nDisks; k++)
    {
      const int d = diskInfoP->hasSortTable() ? diskInfoP->getSegmentSortedDiskNum(k) : k + 1;
      if (d < 1 || d > nDisks || diskInfoP->isDiskDeleted(d) || !diskInfoP->isDiskAvailable(d) ||
          diskInfoP->getDiskPoolSlot(d) != poolId || descP->diskDataPP[d - 1] == nullptr)
        continue;
      if ((err = checkSection(poolId, d, r, &tally)) != E_OK)
        return err;
    }
  }
  const int64_t diff = tally.freeExp - tally.freeOnDisk;
  if (diff > 0)
    stats.add(FsckStats::SubblocksUnreferenced, diff);
  if (tally.fixed && online && sgP->allocSetP.get() != nullptr)
  {
    // The frees counted themselves as they were made.
    if ((err = sgP->allocSetP->flush()) != E_OK)
      return err;
  }
  else if (tally.fixed && diff > 0)
    stats.add(FsckStats::SubblocksDeallocated, diff);
  stats.add(FsckStats::SubblocksFree, tally.freeExp);
  return E_OK;
}

bool Fsck::poolHasUnavailableDisk(int poolId) const
{
  for (int d = 1; d <= diskInfoP->getNDisks(); d++)
    if (!diskInfoP->isDiskDeleted(d) && diskInfoP->getDiskPoolSlot(d) == poolId && !diskInfoP->isDiskAvailable(d))
      return true;
  return false;
}

// The states of one inode allocation segment compared with the scan.
Errno Fsck::checkInodeSegment(int k, bool *rewriteP)
{
  Errno err = E_OK;
  char *segP = inodeSegCacheP->getSegment(k, &err);
  if (segP == nullptr)
    return err != E_OK ? err : E_INVAL;
  if (err == E_VALIDATE)
  {
    if ((fsckFlags & FsckSingleInode) != 0)
    {
      setFsckStatus(FsckUncorrectable);
      (void)rprintf(RemoteStderr, FsckMsgSet, 200, "Inode map has a validation error.\n");
      return E_VALIDATE;
    }
    *rewriteP = true;
  }
  const auto *hP = reinterpret_cast<const IAllocRecordHeader *>(segP);
  const int n = inodeSegCacheP->getMaxInodesPerSegment();
  const int words = (n + 15) / 16;
  const int room = (bytesPerISegment - IAllocHeaderLen) / 4;
  const int usable = std::min(words, room);
  if (inodeSegCacheP->getBytesInMap(k) < 4 * words && hP != nullptr)
  {
    reinterpret_cast<IAllocRecordHeader *>(segP)->length.set(static_cast<uint32_t>(IAllocHeaderLen + 4 * usable));
    *rewriteP = true;
  }
  const SGInodeMapLayout &layout = descP->imapLayout;
  const int nReg = layout.nRegions > 0 ? layout.nRegions : 1;
  const int region = k % nReg;
  const int row = k / nReg;
  const int resFirst = descP->addReservedInodeNum;
  const int resLast = resFirst < 0 ? -2 : resFirst + descP->nAddReservedInodes - 1;
  for (int e = 0; e < usable * 16; e++)
  {
    int32_t ino = 0;
    if (SGInodeMap::iAllocSeg2Inode(region, row, e, layout, &ino) != E_OK || ino >= nInodes || ino < 0)
      break;
    char *wordP = segP + IAllocHeaderLen + 4 * (e / 16);
    const int shift = 30 - 2 * (e % 16);
    const uint32_t word = LoadBe32(wordP);
    const int state = static_cast<int>(word >> shift & 3);
    int want = state;
    if (ino >= resFirst && ino <= resLast)
      want = state == 3 ? 0 : state;
    else if (inodeMapP->testInode(ino))
      want = 0;
    else if ((fsckFlags & FsckSingleInode) == 0)
      want = 3;
    if (want == state)
      continue;
    if ((fsckFlags & FsckVerbose) != 0)
    {
      if (want == 3)
        (void)rprintf(RemoteStderr, FsckMsgSet, 185, "Inode %d not in use but marked (0x%X).\n", ino, state);
      else if (ino >= resFirst && ino <= resLast)
        (void)rprintf(RemoteStderr, FsckMsgSet, 184, "Inode %d is reserved but marked free (0x%X).\n", ino, state);
      else
        (void)rprintf(RemoteStderr, FsckMsgSet, 183, "Inode %d in use but not marked (0x%X).\n", ino, state);
    }
    StoreBe32(wordP, (word & ~(3u << shift)) | static_cast<uint32_t>(want) << shift);
    *rewriteP = true;
  }
  return E_OK;
}

Errno Fsck::checkAndFixInodeMap()
{
  const int nSegs = descP->imapLayout.nRegions * descP->nSegmentsPerIRegion;
  for (int k = 0; k < nSegs; k++)
  {
    bool rewrite = false;
    Errno err = checkInodeSegment(k, &rewrite);
    if (err != E_OK)
    {
      // A segment whose block went with disks deleted as lost ends the
      // check: it is named, which the exit status alone would not do.
      if (err == E_DATA_LOST || (err == E_NO_REPLICA && unreachableOnlyOnLostDisks(sgP)))
        (void)rprintf(RemoteStderr, -1, -1,
                      "The inode allocation map cannot be read: every replica of the block holding its segment %d "
                      "is lost.\n",
                      k);
      inodeSegCacheP->reinit();
      return err;
    }
    if (!rewrite)
      continue;
    if (queryMapUpdate(QueryInodeMap))
    {
      inodeSegCacheP->markDirty();
      noteRepair();
      if ((err = inodeSegCacheP->flushCache()) != E_OK)
        return err;
    }
    else
    {
      setFsckStatus(FsckDamageLeft);
      // The changes made to the held copy are dropped.
      inodeSegCacheP->reinit();
    }
  }
  return E_OK;
}

Errno Fsck::onlineDealloc(uint32_t pattern, int region, int disk, int subblock, unsigned noFlush)
{
  LOGASSERT_TEXT(pattern != 0, "pattern != 0");
  // Each run of one bits, most significant first.
  for (int p = 0; p < 32;)
  {
    if ((pattern & (0x80000000u >> p)) == 0)
    {
      p++;
      continue;
    }
    int n = 1;
    while (p + n < 32 && (pattern & (0x80000000u >> (p + n))) != 0)
      n++;
    Errno err = deallocFrags(disk, region, subblock + p, n, noFlush);
    if (err != E_OK)
      return err;
    p += n;
  }
  return E_OK;
}

// The online check frees through the mounted file system's allocator,
// which logs the change and tells the region's owner.
Errno Fsck::deallocOnline(int disk, int region, int subblock, int nSubblocks, unsigned noFlush)
{
  SGAllocSet *setP = sgP->allocSetP.get();
  if (setP == nullptr || sgP->fsP.get() == nullptr)
    return E_NOENT;
  LOGASSERT_TEXT(!blockSegCacheP->isDirty(), "!blockSegCacheP->isDirty()");
  // The next fetch reads the segment again.
  blockSegCacheP->reinit();
  fsDiskAddr da;
  da.nValidDiskAddrs = 1;
  da.da[0] = DiskAddr96(static_cast<uint32_t>(disk),
                        static_cast<uint64_t>(SGAllocSet::allocSubblk2DiskSector(region, subblock, disk, sgP)));
  da.nSubblocks = static_cast<uint8_t>(nSubblocks);
  Errno err = setP->dealloc(da, 0, 0);
  if (err == E_OK && noFlush == 0)
    err = setP->flush();
  if (err == E_OK)
    stats.add(FsckStats::SubblocksDeallocated, nSubblocks);
  return err;
}

Errno Fsck::deallocFrags(int disk, int region, int subblock, int nSubblocks, unsigned noFlush)
{
  if (disk < 1 || disk > diskInfoP->getNDisks() || descP->diskDataPP[disk - 1] == nullptr)
    return E_INVAL;
  if ((fsckFlags & FsckNoChanges) != 0)
    return E_OK;
  // An address counts at most 255 subblocks.
  if ((fsckFlags & FsckOnline) != 0)
    return nSubblocks > 0 && nSubblocks <= 255 ? deallocOnline(disk, region, subblock, nSubblocks, noFlush) : E_INVAL;
  // The check owns the unmounted file system: the run is freed in the
  // pool's map directly, its segment's sums rebuilt on the write.
  const int poolId = diskInfoP->getDiskPoolSlot(disk);
  Errno err = blockSegCacheP->openStoragePool(poolId);
  if (err != E_OK)
    return err;
  const int64_t seg = region + static_cast<int64_t>(diskInfoP->getAllocSegNum(disk)) * poolRegions(poolId);
  char *segP = blockSegCacheP->getSegment(poolId, static_cast<int>(seg), &err);
  if (segP == nullptr)
    return err != E_OK ? err : E_INVAL;
  BaseSuballocator sa = descP->diskDataPP[disk - 1]->suballoc;
  if ((err = sa.markFree(subblock, nSubblocks, reinterpret_cast<SuballocData *>(segP))) != E_OK)
    return err;
  blockSegCacheP->setRebuild(true);
  blockSegCacheP->markDirty();
  err = blockSegCacheP->flushCache();
  blockSegCacheP->setRebuild(false);
  if (err == E_OK)
    stats.add(FsckStats::SubblocksDeallocated, nSubblocks);
  return err;
}
