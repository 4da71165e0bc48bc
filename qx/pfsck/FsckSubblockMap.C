// The observed subblock map (FsckSubblockMap.h).
#include "qx/pfsck/FsckSubblockMap.h"

#include <string.h>

#include <algorithm>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/disk/Disk.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

FsckSubblockMap::FsckSubblockMap(StripeGroup *sgP_, FsckDiskInfo *diskInfoP_, int64_t maxBytes, Errno *errP)
  : FsckBitmap(maxBytes > 0 ? maxBytes * 8 : 0, sgP_->sgDesc.fullBlockSize, errP), sgP(sgP_), diskInfoP(diskInfoP_),
    sectorsPerSubblock(sgP_->sgDesc.sectorsPerSubblock), subblocksPerBlock(sgP_->sgDesc.subblocksPerFullBlock),
    bytesPerSubblock(sgP_->sgDesc.subblocksPerFullBlock > 0
                       ? sgP_->sgDesc.fullBlockSize / sgP_->sgDesc.subblocksPerFullBlock : 0)
{
  for (int p = 0; p < FsckDiskInfo::MaxPools; p++)
    stride = std::max(stride, diskInfoP->getPoolRegionWidth(p));
}

Errno FsckSubblockMap::init(int poolId, int start, int end, unsigned markReserved)
{
  if (poolId < 0 || poolId >= FsckDiskInfo::MaxPools || start < 0 || end < start)
    return E_INVAL;
  const StripeGroupDesc &desc = sgP->sgDesc;
  int regions = desc.nAllocRegions;
  if (desc.curFmtVersion > 900)
    regions = desc.poolDataP != nullptr && poolId < desc.maxSGPoolItems ? desc.poolDataP[poolId].nAllocRegions : 0;
  Errno err = reset((static_cast<int64_t>(end) - start + 1) * stride);
  if (err != E_OK)
    return err;
  pool = poolId;
  startRegion = start;
  endRegion = end;
  excludeStart = excludeEnd = -1;
  regionsInPool = regions;
  if (markReserved != 0)
  {
    markLowSector();
    markUnavail();
  }
  return E_OK;
}

void FsckSubblockMap::excludeRegions(int start, int end)
{
  excludeStart = start;
  excludeEnd = end;
}

bool FsckSubblockMap::inPool(int disk) const
{
  return disk >= 1 && disk <= diskInfoP->getNDisks() && !diskInfoP->isDiskDeleted(disk) &&
         (diskInfoP->getDiskPoolId(disk) & 0xFFFF) == pool && diskInfoP->getDiskPoolId(disk) >= 0;
}

int64_t FsckSubblockMap::bitOf(int disk, int region, int subblock, int count) const
{
  if (!inPass(region) || !inPool(disk) || subblock < 0 || count <= 0 ||
      static_cast<int64_t>(subblock) + count > diskInfoP->getSubblocksPerRegion(disk))
    return -1;
  int64_t b = (static_cast<int64_t>(region) - startRegion) * stride +
              static_cast<int64_t>(diskInfoP->getBitmapOff(disk)) + subblock;
  return b + count <= getNBits() ? b : -1;
}

int FsckSubblockMap::markFrag(int disk, int region, int subblock, int count)
{
  if (excludeStart >= 0 && region >= excludeStart && region <= excludeEnd)
    return 0;
  int64_t b = bitOf(disk, region, subblock, count);
  if (b < 0)
    return 0;
  if (count == subblocksPerBlock && b % 32 == 0 && count == 32)
    return setBlock(b, nullptr);
  int dup = 0;
  for (int i = 0; i < count; i++)
    dup |= set(b + i);
  return dup;
}

int FsckSubblockMap::clearFrag(int disk, int region, int subblock, int count)
{
  int64_t b = bitOf(disk, region, subblock, count);
  if (b < 0)
    return 1;
  if (count == subblocksPerBlock && b % 32 == 0 && count == 32)
    return clearBlock(b);
  int wasClear = 1;
  for (int i = 0; i < count; i++)
    wasClear &= clear(b + i);
  return wasClear;
}

uint32_t FsckSubblockMap::getMapWord(int disk, int region, int subblock) const
{
  int64_t b = bitOf(disk, region, subblock, 1);
  LOGASSERT(b >= 0 && b % 32 == 0);
  return getWord(b);
}

void FsckSubblockMap::markSector(int disk, int64_t sector)
{
  int region = 0, sub = 0;
  if (diskInfoP->sector2Subblock(sector, disk, &region, &sub, 0) == E_OK)
    markFrag(disk, region, sub, 1);
}

void FsckSubblockMap::markSectors(int disk, int64_t first, int64_t count)
{
  for (int64_t s = first; s < first + count; s++)
    markSector(disk, s);
}

// The subblocks that hold each disk's own sectors: sector 0 (and what lies
// before it in its region), the disk descriptor, sectors 2 to 7 below the
// file system descriptor area, that area, the election sectors beside an
// area of the standard length, and the disk's copy of the inode file's
// inode.
void FsckSubblockMap::markLowSector()
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  for (int d = 1; d <= diskInfoP->getNDisks(); d++)
  {
    if (!inPool(d))
      continue;
    int region = 0, sub = 0;
    if (diskInfoP->sector2Subblock(0, d, &region, &sub, 0) == E_OK)
      for (int s = 0; s <= sub; s++)
        markFrag(d, region, s, 1);
    markSector(d, 1);
    const Disk *diskP = sgP->getDisk(d - 1);
    if (diskP == nullptr)
      continue;
    markSectors(d, 2, std::min<int64_t>(8, diskP->descAreaStart) - 2);
    markSectors(d, diskP->descAreaStart, diskP->descAreaSectors);
    const int sectorSize = desc.sectorSize > 0 ? desc.sectorSize : 512;
    if (diskP->descAreaSectors == (StandardDescAreaBytes + sectorSize - 1) / sectorSize)
      markSectors(d, diskP->firstPaxosSector, diskP->nPaxosSectors);
    const SGDiskData *ddP = desc.getDiskData(d);
    if (ddP != nullptr && ddP->inode0Sector != 0)
      markSectors(d, ddP->inode0Sector, desc.inodeSize / sectorSize);
  }
}

// The subblocks of each disk of the pool beyond its end, up to what the
// pool's regions cover, so that they never look free.
void FsckSubblockMap::markUnavail()
{
  for (int d = 1; d <= diskInfoP->getNDisks(); d++)
  {
    if (!inPool(d))
      continue;
    const uint64_t spr = diskInfoP->getSubblocksPerRegion(d);
    const uint64_t covered = spr * static_cast<uint64_t>(std::max(regionsInPool, 0));
    int64_t sector = static_cast<int64_t>(diskInfoP->getSubblocks(d)) * sectorsPerSubblock -
                     diskInfoP->getAlignSectors(d);
    for (uint64_t s = diskInfoP->getSubblocks(d); s < covered; s++, sector += sectorsPerSubblock)
    {
      int region = 0, sub = 0;
      if (diskInfoP->sector2Subblock(sector, d, &region, &sub, 0) == E_OK)
        markFrag(d, region, sub, 1);
    }
  }
}

Errno FsckSubblockMap::Export(int poolId, int firstRegion, int *lastRegionOutP, int bufLen, int *outLenP,
                              char *bufP) const
{
  LOGASSERT(poolId == pool && inPass(firstRegion) && stride % 32 == 0);
  const int64_t bytesPerRegion = stride / 8;
  const int64_t fit = bytesPerRegion > 0 ? bufLen / bytesPerRegion : 0;
  if (fit < 1)
  {
    *outLenP = static_cast<int>(bytesPerRegion);
    return E_NOSPC;
  }
  const int n = static_cast<int>(std::min<int64_t>(fit, endRegion - firstRegion + 1));
  *lastRegionOutP = firstRegion + n - 1;
  FsckBitmap::Export((static_cast<int64_t>(firstRegion) - startRegion) * stride, static_cast<int>(n * bytesPerRegion),
                     outLenP, bufP);
  return E_OK;
}

// A run of n duplicate bits from startBit, split where a disk's slice
// ends, as fragments of the disks that hold them.
void FsckSubblockMap::reportRun(int64_t startBit, int n, DupFragList *dupsP) const
{
  while (n > 0)
  {
    const int region = static_cast<int>(startBit / stride) + startRegion;
    const int offset = static_cast<int>(startBit % stride);
    int disk = 0, sub = 0;
    diskInfoP->subblock2Disknum(pool, offset, &disk, &sub);
    if (disk == 0)
      return;  // in no disk's slice: nothing a file can hold
    const int inSlice = static_cast<int>(std::min<int64_t>(n, diskInfoP->getSubblocksPerRegion(disk) - sub));
    dupsP->newDupFrag(disk, region, sub, inSlice, 1);
    startBit += inSlice;
    n -= inSlice;
  }
}

Errno FsckSubblockMap::import(const NodeChar *peerP, int poolId, int firstRegion, int lastRegion, int length,
                              const char *dataP, DupFragList *dupsP)
{
  if (poolId != pool || !inPass(firstRegion) || !inPass(lastRegion) || lastRegion < firstRegion || length < 0 ||
      length % 4 != 0 || (length > 0 && dataP == nullptr))
    return E_INVAL;
  const int64_t base = (static_cast<int64_t>(firstRegion) - startRegion) * stride;
  const int64_t words = length / 4;
  if (words * 32 > (static_cast<int64_t>(lastRegion) - firstRegion + 1) * stride || base + words * 32 > getNBits())
    return E_INVAL;
  const bool swap = peerP != nullptr && peerP->otherByteOrder != 0;
  for (int64_t w = 0; w < words; w++)
  {
    uint32_t word;
    memcpy(&word, dataP + w * 4, 4);
    if (word == 0)
      continue;
    if (swap)
      word = ByteSwap32(word);
    int64_t runStart = -1;
    int runLen = 0;
    for (int bit = 0; bit < 32; bit++)
    {
      const int64_t b = base + w * 32 + bit;
      const bool dup = (word & (0x80000000u >> bit)) != 0 && set(b) != 0;
      if (dup && runLen++ == 0)
        runStart = b;
      if (!dup && runLen > 0)
      {
        reportRun(runStart, runLen, dupsP);
        runLen = 0;
      }
    }
    if (runLen > 0)
      reportRun(runStart, runLen, dupsP);
  }
  return E_OK;
}

void FsckSubblockMap::dump(int client) const
{
  char name[256] = "";
  if (pool < 0 || sgP->copyStoragePoolName(pool, sizeof(name), name) != E_OK)
    name[0] = '\0';
  dcprintf(client, "  Block allocation map:\n");
  dcprintf(client, "    Storage pool............%s\n", name);
  dcprintf(client, "    start region............%d\n", startRegion);
  dcprintf(client, "    end region..............%d\n", endRegion);
  dcprintf(client, "    exclude start region....%d\n", excludeStart);
  dcprintf(client, "    exclude end region......%d\n", excludeEnd);
  dcprintf(client, "    sectors per subblock....%d\n", sectorsPerSubblock);
  dcprintf(client, "    subblocks per block.....%d\n", subblocksPerBlock);
  dcprintf(client, "    bytes per subblock......%d\n", bytesPerSubblock);
  dcprintf(client, "    nRegions in memory......%d\n", regionsInMemory);
  dcprintf(client, "    nRegions in pool........%d\n", regionsInPool);
  dcprintf(client, "    subblocks per region....%lld\n", static_cast<long long>(stride));
  dumpBitmap(client);
}
