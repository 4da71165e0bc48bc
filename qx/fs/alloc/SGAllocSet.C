// Address conversions of the allocation maps (SGAllocSet.h).
#include "qx/fs/alloc/SGAllocSet.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"

int32_t SGAllocSet::poolRegions(StripeGroup *sgP, int diskNum)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  if (desc.curFmtVersion <= 900)
    return desc.nAllocRegions;
  const SGDiskData *ddP = desc.getDiskData(diskNum);
  if (ddP == nullptr || desc.poolDataP == nullptr)
    return 0;
  int idx = ddP->storagePoolId & 0xFFFF;
  if (idx >= desc.maxSGPoolItems)
    return 0;
  const SGPoolData &p = desc.poolDataP[idx];
  return p.poolId == ddP->storagePoolId && p.poolStatus != PoolNotInUse ? p.nAllocRegions : 0;
}

int64_t SGAllocSet::allocBlk2DiskBlk(RegionId r, int b, int diskNum, StripeGroup *sgP)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const SGDiskData *ddP = desc.getDiskData(diskNum);
  LOGASSERT(ddP != nullptr);
  if (desc.blockMapType == 0)
    return static_cast<int64_t>(b) * poolRegions(sgP, diskNum) + r;
  if (desc.blockMapType == 1)
    return static_cast<int64_t>(r) * (ddP->allocBitsPerRegion / static_cast<uint32_t>(desc.subblocksPerFullBlock)) +
           b;
  LOGASSERT_TEXT(0, "invalid blockMapType in SGAllocSet::allocBlk2DiskBlk");
  return -1;
}

int64_t SGAllocSet::allocSubblk2DiskSector(RegionId r, int s, int diskNum, StripeGroup *sgP)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  int spb = desc.subblocksPerFullBlock;
  int64_t B = allocBlk2DiskBlk(r, s / spb, diskNum, sgP);
  return (B * spb + s % spb) * desc.sectorsPerSubblock - desc.getDiskData(diskNum)->alignSectors;
}

Errno SGAllocSet::diskBlk2AllocBlk(int64_t diskBlk, int diskNum, StripeGroup *sgP, int *poolIdP, RegionId *regionP,
                                   int *blockP)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const SGDiskData *ddP = desc.getDiskData(diskNum);
  int spb = desc.subblocksPerFullBlock;
  if (ddP == nullptr || spb <= 0 || diskBlk < 0)
    return E_INVAL;
  int64_t region, block;
  if (desc.blockMapType == 0)
  {
    // A pool without regions has no defined reverse mapping.
    int64_t n = poolRegions(sgP, diskNum);
    if (n <= 0)
      return E_INVAL;
    block = diskBlk / n;
    region = diskBlk - n * block;
  }
  else if (desc.blockMapType == 1)
  {
    int64_t bpr = ddP->allocBitsPerRegion / static_cast<uint32_t>(spb);
    if (bpr <= 0)
      return E_INVAL;
    region = diskBlk / bpr;
    block = diskBlk - region * bpr;
  }
  else
    return E_INVAL;
  if (region > 0xFFFFFFFEll || block > 0x7FFFFFFF)
    return E_INVAL;
  *poolIdP = desc.diskPoolId(ddP);
  *regionP = static_cast<RegionId>(region);
  *blockP = static_cast<int>(block);
  return E_OK;
}

Errno SGAllocSet::diskSector2AllocSubblk(int64_t sector, int diskNum, StripeGroup *sgP, int *poolIdP,
                                         RegionId *regionP, int *subblockP)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const SGDiskData *ddP = desc.getDiskData(diskNum);
  int spb = desc.subblocksPerFullBlock;
  int64_t sps = desc.sectorsPerSubblock;
  if (ddP == nullptr || spb <= 0 || sps <= 0 || sector < 0 || sector > INT64_MAX - ddP->alignSectors)
    return E_INVAL;
  int64_t sub = (sector + ddP->alignSectors) / sps;
  int pool = 0, block = 0;
  RegionId region = 0;
  Errno err = diskBlk2AllocBlk(sub / spb, diskNum, sgP, &pool, &region, &block);
  int64_t s = static_cast<int64_t>(block) * spb + sub % spb;
  if (err != E_OK || s > 0x7FFFFFFF)
    return err != E_OK ? err : E_INVAL;
  *poolIdP = pool;
  *regionP = region;
  *subblockP = static_cast<int>(s);
  return E_OK;
}
