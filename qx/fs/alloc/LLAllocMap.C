// The formatting allocator (LLAllocMap.h).
#include "qx/fs/alloc/LLAllocMap.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fsDiskAddr.h"

BaseAllocMap::~BaseAllocMap() = default;

LLAllocMap::LLAllocMap(StripeGroup *sg, int n, int spb, int sps, Errno *errP)
  : sgP(sg), nDisks(n), subblocksPerFullBlock(spb), sectorsPerSubblock(sps)
{
  *errP = E_OK;
  diskInfo = new (std::nothrow) DiskAllocInfo[static_cast<size_t>(n > 0 ? n : 1)];
  if (diskInfo == nullptr)
    *errP = E_NOMEM;
}

LLAllocMap::~LLAllocMap()
{
  for (int d = 0; diskInfo != nullptr && d < nDisks; d++)
    for (HoleInfo *&head : diskInfo[d].holes)
      while (HoleInfo *h = head)
      {
        head = h->nextP;
        delete h;
      }
  delete[] diskInfo;
}

void LLAllocMap::setDiskExtents(int diskIndex, int64_t first, int64_t last, int32_t sectorOffset)
{
  LOGASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex >= 0 && diskIndex < nDisks");
  DiskAllocInfo &d = diskInfo[diskIndex];
  d.firstSubblock = first;
  d.lastSubblock = last;
  d.sectorOffset = sectorOffset;
  d.firstBlock = (first + ChunkSize - 1) / ChunkSize;
  d.endBlock = last / ChunkSize + 1;
  d.lowCursor = d.highCursor = (d.firstBlock + d.endBlock) / 2;
  d.takeLow = true;
}

int64_t LLAllocMap::holeSector(const DiskAllocInfo &d, int64_t block, int k) const
{
  return static_cast<int64_t>(sectorsPerSubblock) * (block * ChunkSize + ChunkSize - k) - d.sectorOffset;
}

Errno LLAllocMap::alloc(int diskIndex, int nSubblocks, DiskAddr96 *daP)
{
  LOGASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex >= 0 && diskIndex < nDisks");
  LOGASSERT_TEXT(nSubblocks > 0 && nSubblocks <= subblocksPerFullBlock,
                 "nSubblocks > 0 && nSubblocks <= subblocksPerFullBlock");
  LOGASSERT_TEXT(subblocksPerFullBlock == ChunkSize, "subblocksPerFullBlock == CHUNK_SIZE");
  DiskAllocInfo &d = diskInfo[diskIndex];

  // Best fit among the partly used blocks.
  HoleInfo *h = nullptr;
  int k = nSubblocks;
  for (; k < ChunkSize; k++)
    if (d.holes[k] != nullptr)
    {
      h = d.holes[k];
      d.holes[k] = h->nextP;
      break;
    }

  if (h == nullptr)
  {
    // A fresh block, alternating between the two ends of the area in use.
    k = ChunkSize;
    int64_t block = -1;
    bool low = d.takeLow;
    d.takeLow = !d.takeLow;
    for (int side = 0; side < 2 && block < 0; side++, low = !low)
    {
      if (low && d.lowCursor > d.firstBlock)
        block = --d.lowCursor;
      else if (!low && d.highCursor < d.endBlock)
        block = d.highCursor++;
    }
    if (block < 0)
      return E_NOSPC;
    h = d.holes[0];
    if (h != nullptr)
      d.holes[0] = h->nextP;
    else
    {
      h = new (std::nothrow) HoleInfo;
      if (h == nullptr)
      {
        // Give the block back to the end it came from.
        if (block == d.lowCursor)
          d.lowCursor++;
        else
          d.highCursor--;
        return E_NOMEM;
      }
    }
    h->block = block;
  }

  *daP = DiskAddr96(static_cast<uint32_t>(diskIndex + 1), static_cast<uint64_t>(holeSector(d, h->block, k)));
  const int left = k - nSubblocks;
  h->nextP = d.holes[left];
  d.holes[left] = h;
  return E_OK;
}

void LLAllocMap::getSectorRangeInUse(int diskIndex, int64_t *startP, int64_t *nP) const
{
  LOGASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex >= 0 && diskIndex < nDisks");
  const DiskAllocInfo &d = diskInfo[diskIndex];
  const int64_t sectorsPerBlock = static_cast<int64_t>(sectorsPerSubblock) * subblocksPerFullBlock;
  *startP = d.lowCursor * sectorsPerBlock - d.sectorOffset;
  *nP = (d.highCursor - d.lowCursor) * sectorsPerBlock;
}

Errno LLAllocMap::getNextHole(int diskIndex, int *listPosP, const HoleInfo **entryPP, int64_t *startP,
                              int64_t *nP) const
{
  LOGASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex >= 0 && diskIndex < nDisks");
  const DiskAllocInfo &d = diskInfo[diskIndex];
  int k = *listPosP;
  const HoleInfo *h = *entryPP != nullptr ? (*entryPP)->nextP : nullptr;
  if (h == nullptr)
  {
    // The lists after the current one (list 0 holds full blocks).
    for (k = k < 1 ? 1 : k + (*entryPP != nullptr ? 1 : 0); k < ChunkSize && h == nullptr; k++)
      h = d.holes[k];
    if (h == nullptr)
      return E_NOENT;
    k--;
  }
  *listPosP = k;
  *entryPP = h;
  *startP = holeSector(d, h->block, k);
  *nP = static_cast<int64_t>(k) * sectorsPerSubblock;
  return E_OK;
}

Errno LLAllocMap::allocReplica(SGDescCache *, int32_t, const fsDiskAddr &, int diskIndex, int nSubblocks, unsigned,
                               DiskAddr96 *daP, int64_t *)
{
  return alloc(diskIndex, nSubblocks, daP);
}

Errno LLAllocMap::allocRestricted(SGDescCache *, int32_t, int diskIndex, int nSubblocks, unsigned, DiskAddr96 *daP,
                                  int64_t *)
{
  return alloc(diskIndex, nSubblocks, daP);
}

Errno LLAllocMap::dealloc(const fsDiskAddr &, int64_t, int)
{
  return E_OK;
}

int64_t LLAllocMap::getDiskFreeSpace(int)
{
  return INT64_MAX;
}
