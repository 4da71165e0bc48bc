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

int64_t SGAllocSet::allocSubblk2DiskSector(RegionId r, int s, int diskNum, StripeGroup *sgP)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const SGDiskData *ddP = desc.getDiskData(diskNum);
  LOGASSERT(ddP != nullptr);
  int spb = desc.subblocksPerFullBlock;
  int64_t sps = desc.sectorsPerSubblock;
  int64_t b = s / spb;
  int64_t B;
  if (desc.blockMapType == 0)
    B = b * poolRegions(sgP, diskNum) + r;
  else if (desc.blockMapType == 1)
    B = static_cast<int64_t>(r) * (ddP->allocBitsPerRegion / static_cast<uint32_t>(spb)) + b;
  else
    LOGASSERT_TEXT(0, "invalid blockMapType in SGAllocSet::allocBlk2DiskBlk");
  return (B * spb + s % spb) * sps - ddP->alignSectors;
}

Errno SGAllocSet::diskSector2AllocSubblk(int64_t sector, int diskNum, StripeGroup *sgP, int *poolIdP,
                                         RegionId *regionP, int *subblockP)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const SGDiskData *ddP = desc.getDiskData(diskNum);
  int spb = desc.subblocksPerFullBlock;
  int64_t sps = desc.sectorsPerSubblock;
  if (ddP == nullptr || spb <= 0 || sps <= 0)
    return E_INVAL;
  int64_t sub = (sector + ddP->alignSectors) / sps;
  int64_t B = sub / spb;
  int64_t region, blockInRegion;
  if (desc.blockMapType == 0)
  {
    int64_t n = poolRegions(sgP, diskNum);
    if (n <= 0)
      return E_INVAL;
    blockInRegion = B / n;
    region = B - n * blockInRegion;
  }
  else if (desc.blockMapType == 1)
  {
    int64_t bpr = ddP->allocBitsPerRegion / static_cast<uint32_t>(spb);
    if (bpr <= 0)
      return E_INVAL;
    region = B / bpr;
    blockInRegion = B - region * bpr;
  }
  else
    return E_INVAL;
  int64_t s = blockInRegion * spb + sub % spb;
  if (s < 0 || region < 0 || region > 0xFFFFFFFEll || s > 0x7FFFFFFF)
    return E_INVAL;
  *poolIdP = desc.curFmtVersion > 900 ? ddP->storagePoolId : 0;
  *regionP = static_cast<RegionId>(region);
  *subblockP = static_cast<int>(s);
  return E_OK;
}
