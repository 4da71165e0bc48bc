// The check's block allocation map cache (BlockSegmentCache.h).
#include "qx/pfsck/BlockSegmentCache.h"

#include <string.h>

#include <algorithm>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/FsckBuffer.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Each segment of a block is checked on its own after the read, so that
// the check sees a bad one and can repair it.
Errno eachSegmentCheckedAfter(const char *, void *)
{
  return E_OK;
}

}  // namespace

int64_t BlockSegmentCache::minCacheSize(const StripeGroup *sgP)
{
  return sgP->sgDesc.fullBlockSize;
}

BlockSegmentCache::BlockSegmentCache(StripeGroup *sgP_, const FsckDiskInfo *diskInfoP_, LLOpenFile *inodeFileP_,
                                     unsigned online_, unsigned readOnly_, Errno *errP)
  : sgP(sgP_), diskInfoP(diskInfoP_), inodeFileP(inodeFileP_), online(online_ != 0), readOnly(readOnly_ != 0)
{
  *errP = E_OK;
  if (diskInfoP == nullptr)
  {
    *errP = E_INVAL;
    return;
  }
  bufBytes = sgP->sgDesc.fullBlockSize;
  bufP = newFsckBuffer(bufBytes, btAllocSegment);
  if (bufP == nullptr)
    *errP = E_NOMEM;
}

BlockSegmentCache::~BlockSegmentCache()
{
  closePool();
  delete bufP;
}

void BlockSegmentCache::closePool()
{
  if (ownsMapFile)
    delete mapFileP;
  mapFileP = nullptr;
  ownsMapFile = false;
  poolId = -1;
  validated.clear();
  reinit();
}

void BlockSegmentCache::reinit()
{
  firstHeld = -1;
  nHeld = 0;
  dirty = false;
  std::fill(validated.begin(), validated.end(), false);
}

Errno BlockSegmentCache::openStoragePool(int pool)
{
  closePool();
  const StripeGroupDesc &d = sgP->sgDesc;
  int inode = -1;
  int32_t bytes = d.bytesPerAllocSegment;
  nRegions = d.nAllocRegions;
  segsPerRegion = d.nSegmentsPerRegion;
  if (d.curFmtVersion >= 901)
  {
    if (pool < 0 || pool >= d.maxSGPoolItems || d.poolDataP == nullptr || d.poolDataP[pool].poolStatus == PoolNotInUse)
      return E_INVAL;
    const SGPoolData &p = d.poolDataP[pool];
    inode = pool == 0 ? INODENUM_BLOCKALLOC_FILE : p.allocMapInode;
    bytes = p.bytesPerAllocSegment;
    nRegions = p.nAllocRegions;
    segsPerRegion = p.nSegmentsPerRegion;
  }
  else if (pool == 0)
    inode = INODENUM_BLOCKALLOC_FILE;
  const int ss = sectorSizeOrDefault(d.sectorSize);
  if (inode < 0 || bytes < AllocSegHeaderLen || bytes > bufBytes || nRegions <= 0 || segsPerRegion <= 0)
    return E_INVAL;
  recordSectors = (bytes + ss - 1) / ss;
  segSize = recordSectors * ss;
  Errno err = E_OK;
  mapFileP = InodeToOpenFile(sgP, inode, 0, 0, &err);
  if (mapFileP == nullptr)
  {
    if (online || inodeFileP == nullptr)
      return E_NOENT;
    if ((mapFileP = LLOpenFile::New(sgP, &err)) == nullptr)
      return err != E_OK ? err : E_NOMEM;
    ownsMapFile = true;
    mapFileP->inode0FileP = inodeFileP;
    if (err == E_OK)
      err = mapFileP->open(inode, 0, segSize, nullptr);
    if (err != E_OK)
    {
      closePool();
      return err;
    }
  }
  // Records lie in whole sectors of the file's blocks.
  segsPerBlock = online ? 1 : mapFileP->sectorsPerFileBlock / recordSectors;
  if (segsPerBlock <= 0 || mapFileP->sectorsPerFileBlock * ss > bufBytes)
  {
    closePool();
    return E_INVAL;
  }
  poolId = pool;
  validated.assign(static_cast<size_t>(segsPerBlock), false);
  return E_OK;
}

char *BlockSegmentCache::segmentAt(int j) const
{
  return dataOf(bufP) + static_cast<size_t>(j) * segSize;
}

// Block blockNum of the map file (online: record blockNum) becomes the
// held range.
Errno BlockSegmentCache::readHeld(int64_t blockNum)
{
  reinit();
  Errno err;
  if (online)
    err = mapFileP->readRecord(static_cast<int>(blockNum), bufP, 0, segSize, eachSegmentCheckedAfter, nullptr,
                               nullptr);
  else
    err = mapFileP->readBlock(blockNum, bufP, 0, eachSegmentCheckedAfter, nullptr);
  if (err != E_OK)
    return err;
  firstHeld = static_cast<int>(blockNum) * segsPerBlock;
  nHeld = segsPerBlock;
  return E_OK;
}

char *BlockSegmentCache::getSegment(int pool, int segIndex, Errno *errP)
{
  *errP = E_OK;
  if (segIndex < 0)
  {
    *errP = E_INVAL;
    return nullptr;
  }
  if (pool != poolId || segIndex < firstHeld || segIndex >= firstHeld + nHeld)
  {
    if (dirty && (*errP = flushCache()) != E_OK)
      return nullptr;
    if (pool != poolId && (*errP = openStoragePool(pool)) != E_OK)
      return nullptr;
    if ((*errP = readHeld(segIndex / segsPerBlock)) != E_OK)
      return nullptr;
  }
  return validatedSegment(segIndex, errP);
}

char *BlockSegmentCache::validatedSegment(int segIndex, Errno *errP)
{
  const int j = segIndex - firstHeld;
  char *segP = segmentAt(j);
  if (!validated[static_cast<size_t>(j)])
  {
    AllocSegValidateInfo info{&sgP->sgDesc, segSize, (segIndex / nRegions) % segsPerRegion, poolId};
    *errP = AllocSegment::validateAlloc(segP, segSize, &info);
    validated[static_cast<size_t>(j)] = *errP == E_OK;
  }
  return segP;
}

char *BlockSegmentCache::getOnlineSegment(int pool, int segIndex, Errno *errP)
{
  LOGASSERT_TEXT(!dirty, "!isDirty()");
  *errP = E_OK;
  SGAllocSet *setP = sgP->allocSetP.get();
  if (segIndex < 0 || setP == nullptr)
  {
    *errP = segIndex < 0 ? E_INVAL : E_NOENT;
    return nullptr;
  }
  if (pool != poolId && (*errP = openStoragePool(pool)) != E_OK)
    return nullptr;
  if (static_cast<int64_t>(segIndex) >= static_cast<int64_t>(nRegions) * segsPerRegion)
  {
    *errP = E_INVAL;
    return nullptr;
  }
  reinit();
  // What the copy does not cover is no left-over of another segment.
  memset(segmentAt(0), 0, static_cast<size_t>(segSize));
  *errP = setP->getAllocSegmentData(pool, static_cast<RegionId>(segIndex % nRegions),
                                    static_cast<SegmentId>(segIndex / nRegions), segmentAt(0), segSize);
  if (*errP != E_OK)
    return nullptr;
  firstHeld = segIndex;
  nHeld = 1;
  return validatedSegment(segIndex, errP);
}

// A fresh header over the sections of the pool's disks that this segment
// holds, their search indexes rebuilt and their free space summed.
Errno BlockSegmentCache::rebuildHeader(char *segP, int segIndex) const
{
  const StripeGroupDesc &d = sgP->sgDesc;
  AllocSegHeader *h = AllocSegHeader::of(segP);
  h->magic.set(AllocSegMagic);
  h->format.set(AllocSegFormat);
  h->objectVersion.set(0);
  h->reserved[0].set(0);
  h->reserved[1].set(0);
  const uint32_t segNo = static_cast<uint32_t>((segIndex / nRegions) % segsPerRegion);
  uint32_t total = 0, frag = 0;
  int len = AllocSegHeaderLen;
  for (int disk = 1; disk <= d.nDiskDataItems && disk <= diskInfoP->getNDisks(); disk++)
  {
    const SGDiskData *dd = d.getDiskData(disk);
    if (dd == nullptr || diskInfoP->isDiskDeleted(disk) || diskInfoP->getDiskPoolSlot(disk) != poolId ||
        dd->allocSegNum != segNo)
      continue;
    const int64_t off = dd->allocSegOffset;
    const int64_t end = off + dd->allocRegionLen;
    if (off < AllocSegHeaderLen || end > segSize || dd->allocRegionLen < 4)
      return E_VALIDATE;  // a descriptor whose sections do not fit
    StoreBe32(segP + off, allocSegTag(disk - 1));
    BaseSuballocator sa = dd->suballoc;
    auto *areaP = reinterpret_cast<SuballocData *>(segP);
    sa.repairStructure(areaP);
    int u = 0, f = 0, maxRun = 0;
    sa.getTotalFreeSpace(areaP, &u, &f, &maxRun);
    total += static_cast<uint32_t>(u + f);
    frag += static_cast<uint32_t>(f);
    len = std::max(len, static_cast<int>(end));
  }
  h->totalSpace.set(total);
  // The word at 28 holds the fragmented free space, as every writer of
  // segments stores it.
  h->totalUnfragSpace.set(frag);
  h->dataLen.set(static_cast<uint32_t>(len));
  return E_OK;
}

Errno BlockSegmentCache::flushCache()
{
  if (!dirty || readOnly || nHeld == 0)
    return E_OK;
  // A copy of the live map is never written over it: the file system
  // allocates and frees in it meanwhile, and the online check corrects
  // through the allocator alone.
  if (online)
    return E_INVAL;
  const int64_t nSegments = static_cast<int64_t>(nRegions) * segsPerRegion;
  for (int j = 0; j < nHeld && firstHeld + j < nSegments; j++)
  {
    char *segP = segmentAt(j);
    AllocSegHeader *h = AllocSegHeader::of(segP);
    // A length the checksum cannot run over gets a fresh header too.
    const uint32_t len = h->dataLen.get();
    if (rebuild || h->magic.get() != AllocSegMagic || len < static_cast<uint32_t>(AllocSegHeaderLen) ||
        len > static_cast<uint32_t>(segSize))
    {
      Errno err = rebuildHeader(segP, firstHeld + j);
      if (err != E_OK)
        return err;
    }
    h->seal();
  }
  Errno err = mapFileP->writeBlock(firstHeld / segsPerBlock, bufP);
  if (err != E_OK)
    return err;
  std::fill(validated.begin(), validated.end(), false);
  dirty = false;
  return E_OK;
}
