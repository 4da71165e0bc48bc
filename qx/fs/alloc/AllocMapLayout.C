// How a pool's block allocation map is cut into regions and segments and
// where every disk's section lies (SGAllocSet.h), and the interval list the
// placement of added disks works with.  Pure arithmetic over the
// descriptor: sizes are unsigned 64-bit, divisions round toward zero unless
// a ceiling is taken, and floating point serves only the comparisons with
// fractions of the wanted region count.
#include <algorithm>
#include <vector>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"

namespace {

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The largest multiple of the sector size that is at most 1/d of a full
// block.
uint64_t maxRecordSize(uint64_t subblockSize, uint64_t sectorSize, uint64_t spfb, uint64_t d)
{
  return sectorSize * ((subblockSize * spfb / sectorSize) / d);
}

// The pool record a layout writes: found by pool id (any status but free).
SGPoolData *layoutPoolRecord(StripeGroupDesc &desc, int32_t poolId)
{
  int idx = poolId & 0xFFFF;
  if (desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems)
    return nullptr;
  SGPoolData &p = desc.poolDataP[idx];
  return p.poolId == poolId ? &p : nullptr;
}

bool diskIsMember(const StripeGroupDesc &desc, const SGDiskData *dP, int32_t poolId)
{
  return desc.curFmtVersion <= 900 || dP->storagePoolId == poolId;
}

// Blocks per region of a disk of the given full blocks: 22 when it has
// none or more than one suballocator can serve (the descriptor could not
// be read back with it).
Errno blocksPerRegion(uint64_t blocks, uint64_t nRegions, uint64_t *bP)
{
  if (nRegions == 0)
    return E_INVAL;
  uint64_t b = ceilDiv(blocks, nRegions);
  if (b < 1 || b * 32 > MaxAllocBitsPerRegion)
    return E_INVAL;
  *bP = b;
  return E_OK;
}

}  // namespace

void SGAllocSet::placeSection(const StripeGroupDesc &desc, SGDiskData *dP, uint64_t b, uint32_t off, uint32_t segNum)
{
  const uint32_t spfb = static_cast<uint32_t>(desc.subblocksPerFullBlock);
  dP->allocBitsPerRegion = spfb * static_cast<uint32_t>(b);
  dP->allocSegOffset = off;
  dP->allocRegionLen = static_cast<int32_t>(8 * b + 72);
  dP->allocSegNum = segNum;
  dP->suballoc.subInit(static_cast<int>(dP->allocBitsPerRegion), desc.blockMapType == 0 ? 1 : 0,
                       static_cast<int>(off + 4));
}

bool oddIsPrime(int64_t n)
{
  if (n <= 8)
    return true;
  for (int64_t d = 3; d * d <= n; d += 2)
    if (n % d == 0)
      return false;
  return true;
}

int64_t nextPrime(int64_t n)
{
  if (n < 3)
    return 2;
  if (n % 2 == 0)
    n++;
  while (!oddIsPrime(n))
    n += 2;
  return n;
}

Errno SGAllocSet::layoutAllocMap(StripeGroup *sgP, int32_t poolId, int64_t *maxDiskBlocksP)
{
  return layoutPool(sgP->sgDesc, poolId, maxDiskBlocksP, RegionSizing::standard);
}

Errno SGAllocSet::layoutPool(StripeGroupDesc &desc, int32_t poolId, int64_t *maxDiskBlocksP, RegionSizing sizing)
{
  const bool small = sizing == RegionSizing::small;
  // Only the unset mark stands for the default; any other size that is
  // not positive is refused.
  const int sectorSize = sectorSizeOrDefault(desc.sectorSize);
  if (desc.subblocksPerFullBlock <= 0 || desc.subblockSize <= 0 || (desc.sectorSize <= 0 && desc.sectorSize != -1) ||
      desc.subblockSize % sectorSize != 0 || desc.nNodes < 0)
    return E_INVAL;
  const uint64_t spfb = static_cast<uint64_t>(desc.subblocksPerFullBlock);
  const uint64_t subSize = static_cast<uint64_t>(desc.subblockSize);
  const uint64_t secPerSub = subSize / static_cast<uint64_t>(sectorSize);
  const uint64_t B = subSize * spfb / 4 * 4;
  if (B <= 120)
    return E_INVAL;

  // The pool's disks, their largest and their total in full blocks.
  uint64_t n = 0, maxS = 0, totalBlocks = 0;
  for (int i = 0; i < desc.nDiskDataItems; i++)
  {
    const SGDiskData *dP = desc.diskDataPP[i];
    if (dP == nullptr || !diskIsMember(desc, dP, poolId))
      continue;
    n++;
    uint64_t S = static_cast<uint64_t>(dP->nSectors) / secPerSub;
    maxS = std::max(maxS, S);
    totalBlocks += ceilDiv(S, spfb);
  }
  if (n == 0)
    return E_OK;
  SGPoolData *poolP = nullptr;
  if (desc.curFmtVersion > 900 && (poolP = layoutPoolRecord(desc, poolId)) == nullptr)
    return E_INVAL;

  const uint64_t maxBlocks = ceilDiv(maxS, spfb);
  uint64_t minRegions = 32 * static_cast<uint64_t>(desc.nNodes);
  if (minRegions <= 10)
    minRegions = 10;
  minRegions = std::max(minRegions, 4 * n);
  if (!small && n > 7)
  {
    // One more disk of the average size is counted.
    totalBlocks = totalBlocks * (n + 1) / n;
    n = n + 1;
  }
  const uint64_t W = 72 * n + 48;
  const uint64_t C = 65535 * n;
  auto mrs = [&](uint64_t d) { return maxRecordSize(subSize, static_cast<uint64_t>(sectorSize), spfb, d); };
  auto regionsFor = [&](uint64_t E) { return ceilDiv(totalBlocks, std::min(C, (E - W) / 8)); };

  uint64_t k = ceilDiv(3 * W, B - 48);
  uint64_t E = k * B;
  uint64_t d = 1;
  if (E <= W + 8)
    return E_INVAL;
  uint64_t R = regionsFor(E);

  // Smaller chunks make more regions.
  while (static_cast<double>(R) < 0.75 * static_cast<double>(minRegions))
  {
    if (k > 1)
    {
      if (E - B < 2 * W)
        break;
      k--;
      E -= B;
    }
    else
    {
      if (mrs(2 * d + 1) <= 2 * W)
        break;
      uint64_t R2 = ceilDiv(totalBlocks, std::min(C, (mrs(2 * d) - W) / 8));
      if (static_cast<double>(R2) > 1.2 * static_cast<double>(minRegions))
        break;
      d = 2 * d;
      E = mrs(d);
      LOGASSERT_TEXT(E > W, "chunkSize > regionOverhead");
    }
    R = regionsFor(E);
  }

  // More regions while each still holds enough blocks.
  while (R < minRegions)
  {
    uint64_t next = std::max(R + 1, static_cast<uint64_t>(static_cast<double>(R) * 1.05));
    uint64_t per = maxBlocks / next;
    if (per <= 3)
      break;
    if (n * per <= 999 && static_cast<double>(R) >= 0.75 * static_cast<double>(minRegions))
      break;
    R = next;
  }

  // Enough regions for the target disk size with one section per segment.
  const uint64_t T = small ? maxBlocks : 2 * maxBlocks;
  if (E <= 128)
    return E_INVAL;
  uint64_t M = std::min<uint64_t>((E - 120) / 8, 65535);
  while (R * M < T)
  {
    if (d <= 1 || M == 65535)
    {
      R = ceilDiv(T, M);
      break;
    }
    d = d / 2;
    E = mrs(d);
    if (E <= 128)
      return E_INVAL;
    M = std::min<uint64_t>((E - 120) / 8, 65535);
  }

  const uint64_t nRegions = static_cast<uint64_t>(nextPrime(static_cast<int64_t>(R)));
  const uint64_t segSize = std::min(E, B);
  if (nRegions > 2147483647u)
    return E_INVAL;

  // Placement: every section whole inside one segment, in table order.
  struct Place
  {
    SGDiskData *dP;
    uint64_t b;
    uint32_t off, seg;
  };
  std::vector<Place> places;
  uint64_t P = 48, O = 48, nSegs = 1;
  for (int i = 0; i < desc.nDiskDataItems; i++)
  {
    SGDiskData *dP = desc.diskDataPP[i];
    if (dP == nullptr || !diskIsMember(desc, dP, poolId))
      continue;
    uint64_t Sp = (static_cast<uint64_t>(dP->nSectors) + dP->alignSectors) / secPerSub;
    uint64_t b;
    Errno err = blocksPerRegion(ceilDiv(Sp, spfb), nRegions, &b);
    if (err != E_OK)
      return err;
    uint64_t L = 8 * b + 72;
    if (L > segSize - 48)
      return E_INVAL;
    if (P + L > segSize)
    {
      O = O + segSize - P + 48;
      P = 48;
      nSegs++;
    }
    places.push_back({dP, b, static_cast<uint32_t>(P), static_cast<uint32_t>(O / segSize)});
    O += L;
    P += L;
  }
  if (nSegs > 2147483647u)
    return E_INVAL;

  if (poolP != nullptr)
  {
    poolP->nAllocRegions = static_cast<int32_t>(nRegions);
    poolP->bytesPerAllocSegment = static_cast<int32_t>(segSize);
    poolP->nSegmentsPerRegion = static_cast<int32_t>(nSegs);
    poolP->subblocksPerAllocMapBlock = desc.subblocksPerFullBlock;
  }
  else
  {
    desc.nAllocRegions = static_cast<int32_t>(nRegions);
    desc.bytesPerAllocSegment = static_cast<int32_t>(segSize);
    desc.nSegmentsPerRegion = static_cast<int32_t>(nSegs);
  }
  for (const Place &p : places)
    SGAllocSet::placeSection(desc, p.dP, p.b, p.off, p.seg);
  *maxDiskBlocksP = static_cast<int64_t>(nRegions * M);
  return E_OK;
}

// ---- The inode map.

namespace {

// The inode-count rules, tried in order: minimum inodes per inode region,
// whether the requested count stands as it is, the cap, subblocks of data
// per inode and the percent of the space inodes may take.
struct InodeRule
{
  int64_t a;
  int keep;
  int64_t cap;
  int64_t d;
  double pct;
};
const InodeRule inodeRules[] = {
    {1024, 1, 500000, 16, 0.5}, {1024, 1, 1000000, 8, 1.0}, {256, 1, 1000000, 2, 2.0},
    {256, 1, 1000000, 2, 5.0},  {256, 0, 100000, 2, 1.0},   {256, 0, 500000, 2, 1.0},
    {192, 0, 750000, 2, 1.0},   {128, 0, 1000000, 2, 1.0},  {96, 0, 1500000, 2, 1.0},
    {64, 0, 2000000, 2, 1.0},   {32, 0, 2147483647, 1, 5.0},
};
const int64_t IntMax = 2147483647;

}  // namespace

Errno SGInodeMap::layoutIAllocMap(int nNodes, int nDisks, int metaDisks, int64_t totalBytes, int32_t avgFileSize,
                                  int32_t maxInodes, int spfb, int subblockSize, int inodeSize, int imType,
                                  StripeGroupDesc *descP, int32_t *nInodeBlocksP)
{
  (void)nDisks;
  if (metaDisks <= 0 || nNodes < 0 || totalBytes <= 0 || spfb <= 0 || subblockSize <= 0 || inodeSize <= 0 ||
      (imType != 0 && imType != 1) || (maxInodes <= 0 && avgFileSize == 0))
    return E_INVAL;
  const int64_t ipb = static_cast<int64_t>(spfb) * subblockSize / inodeSize;
  if (ipb <= 0)
    return E_INVAL;
  const int64_t v = 4 * static_cast<int64_t>(nNodes) < 11 ? 10 : 4 * static_cast<int64_t>(nNodes);
  const int64_t iRegions = nextPrime(std::max<int64_t>(v, 4 * static_cast<int64_t>(metaDisks)));
  const int64_t spaceLimit = std::min<int64_t>(totalBytes / (subblockSize + inodeSize), IntMax);

  int64_t X;
  int32_t avg = avgFileSize;
  if (maxInodes > 0)
  {
    maxInodes = static_cast<int32_t>(std::min<int64_t>(maxInodes, spaceLimit));
    X = maxInodes;
  }
  else
  {
    if (avg < 0)
      avg = 1048576;
    X = std::min<int64_t>(totalBytes / avg + 6, 134217728);
  }
  X = std::max(X, ipb * metaDisks);
  X = std::min(X, spaceLimit);

  int64_t Y = 0;
  for (const InodeRule &r : inodeRules)
  {
    Y = r.keep ? X : std::max(X, r.a * iRegions);
    Y = std::min(Y, r.cap);
    const int64_t bytesPerInode =
      std::min(static_cast<int64_t>(inodeSize * 100 / r.pct), static_cast<int64_t>(subblockSize) * r.d);
    Y = std::min(Y, totalBytes / bytesPerInode);
    if (Y >= r.a * iRegions)
      break;
  }

  const int64_t unit = ipb * metaDisks;
  const int64_t perDisk = std::max<int64_t>(1, (Y + unit - 1) / unit);
  const int64_t inodeBlocks = std::min(IntMax / ipb, perDisk * metaDisks);
  const int64_t nInodes = inodeBlocks * ipb;

  int64_t sub, perRegion;
  if (imType == 0)
  {
    sub = 1;
    perRegion = (nInodes + iRegions - 1) / iRegions;
  }
  else
  {
    sub = std::max<int64_t>((nInodes + iRegions / 2) / iRegions, 32);
    if (sub > ipb)
    {
      sub = (ipb / 2 + sub) / ipb * ipb;
    }
    else
    {
      // Toward a divisor of the block's inodes, in the one direction the
      // start chose (ipb itself or 1 ends the walk).
      const int64_t step = sub <= 128 ? 1 : -1;
      while (ipb % sub != 0)
        sub += step;
      if (sub < 32)
        sub = 32;
    }
    perRegion = ((nInodes + sub - 1) / sub + iRegions - 1) / iRegions * sub;
  }

  const int64_t blockBytes = static_cast<int64_t>(spfb) * subblockSize;
  int64_t ips = calcInodesPerSegment(blockBytes);
  int64_t nSeg = (perRegion + ips - 1) / ips;
  int64_t subsPerSeg = spfb;
  if (nSeg <= 1)
  {
    const int64_t need = calcBytesPerSegment(perRegion);
    for (int64_t k = 1; k <= 32 && k <= spfb; k *= 2)
      if (k * subblockSize >= need)
      {
        subsPerSeg = k;
        break;
      }
  }
  ips = calcInodesPerSegment(subsPerSeg * subblockSize);
  if (imType == 1)
    ips = ips / sub * sub;
  if (ips <= 0)
    return E_INVAL;
  nSeg = std::max<int64_t>(1, (perRegion + ips - 1) / ips);
  if (nSeg > IntMax || iRegions * ips > IntMax)
    return E_INVAL;

  StripeGroupDesc &d = *descP;
  d.avgFileSize = avg;
  d.nInodes = static_cast<int32_t>(nInodes);
  int64_t maxI = std::max(nInodes, X);
  if (maxInodes >= 0)
    maxI = std::max<int64_t>(maxI, maxInodes);
  d.maxInodes = static_cast<int32_t>(std::min(maxI, IntMax));
  d.surplusInodes = static_cast<int32_t>(std::min(iRegions * nSeg * ips, IntMax) - nInodes);
  d.imapLayout.imType = imType;
  d.imapLayout.nRegions = static_cast<int32_t>(iRegions);
  d.imapLayout.nBitsPerSegment = static_cast<int32_t>(ips);
  d.imapLayout.nBitsPerSubsegment = imType == 1 ? static_cast<int32_t>(sub) : 0;
  d.imapLayout.nBitsInAllSegments = static_cast<int32_t>(iRegions * ips);
  d.imapLayout.nSubsegBitsPerRow = static_cast<int32_t>(iRegions * (imType == 1 ? sub : 0));
  d.nSegmentsPerIRegion = static_cast<int32_t>(nSeg);
  d.subblocksPerIAllocMapBlock = static_cast<int32_t>(subsPerSeg);
  *nInodeBlocksP = static_cast<int32_t>(inodeBlocks);
  return E_OK;
}

// ---- The interval list of the added-disk placement.

Errno AllocIntervalList::insertValues(int64_t start, int64_t end)
{
  const int n = lastUsed + 1;
  for (int i = 0; i < n; i++)
    LOGASSERT_TEXT(end <= startOffset[i] || start >= endOffset[i],
                   "(endOffset <= startOffsetArray[i]) || (startOffset >= endOffsetArray[i])");
  int j = 0;
  while (j < n && startOffset[j] <= start)
    j++;
  if (j == n)
  {
    // Appended after all others, not merged with the one before it.
    if (n >= MaxIntervals)
      return E_INVAL;
    startOffset[n] = start;
    endOffset[n] = end;
    lastUsed = n;
    return E_OK;
  }
  if (j > 0 && endOffset[j - 1] == start)
  {
    endOffset[j - 1] = end;
    collapseValues(j - 1);
    return E_OK;
  }
  if (end == startOffset[j])
  {
    startOffset[j] = start;
    if (j > 0)
      collapseValues(j - 1);
    return E_OK;
  }
  if (n >= MaxIntervals)
    return E_INVAL;
  for (int i = n; i > j; i--)
  {
    startOffset[i] = startOffset[i - 1];
    endOffset[i] = endOffset[i - 1];
  }
  startOffset[j] = start;
  endOffset[j] = end;
  lastUsed = n;
  return E_OK;
}

void AllocIntervalList::collapseValues(int i)
{
  LOGASSERT(i >= 0 && i < lastUsed);
  int next = i + 1;
  while (next <= lastUsed && startOffset[next] == endOffset[i])
  {
    endOffset[i] = endOffset[next];
    next++;
  }
  const int merged = next - (i + 1);
  if (merged == 0)
    return;
  for (int k = next; k <= lastUsed; k++)
  {
    startOffset[k - merged] = startOffset[k];
    endOffset[k - merged] = endOffset[k];
  }
  lastUsed -= merged;
}

bool AllocIntervalList::overlaps(int64_t start, int64_t end) const
{
  for (int i = 0; i <= lastUsed; i++)
    if (start < endOffset[i] && startOffset[i] < end)
      return true;
  return false;
}

int64_t AllocIntervalList::findGap(int64_t len) const
{
  for (int i = 0; i < lastUsed; i++)
    if (startOffset[i + 1] - endOffset[i] >= len)
      return endOffset[i];
  return -1;
}
