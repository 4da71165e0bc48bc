#include "qx/fs/alloc/tests/allocTestSupport.h"

#include "qx/fs/alloc/AllocSegment.h"
#include "qx/stripe/StripeGroup.h"

void layoutTestPool(StripeGroup *sg, int nRegions, int type, const std::vector<int> &blocks,
                    const std::vector<int> &segOf, int sps, int nSegments)
{
  StripeGroupDesc &desc = sg->sgDesc;
  desc.curFmtVersion = 900;
  desc.nAllocRegions = nRegions;
  desc.nSegmentsPerRegion = nSegments;
  desc.bytesPerAllocSegment = 4096;
  desc.blockMapType = type;
  desc.subblocksPerFullBlock = 32;
  desc.sectorsPerSubblock = sps;
  desc.subblockSize = 512 * sps;
  std::vector<int> next(static_cast<size_t>(nSegments), AllocSegHeaderLen);
  for (int i = 0; i < desc.nDiskDataItems; i++)
  {
    SGDiskData *dd = desc.diskDataPP[i];
    int s = segOf[static_cast<size_t>(i)];
    dd->allocBitsPerRegion = static_cast<uint32_t>(32 * blocks[static_cast<size_t>(i)]);
    dd->allocRegionLen = 72 + 8 * blocks[static_cast<size_t>(i)];
    dd->allocSegNum = static_cast<uint32_t>(s);
    dd->allocSegOffset = static_cast<uint32_t>(next[static_cast<size_t>(s)]);
    next[static_cast<size_t>(s)] += dd->allocRegionLen;
    dd->suballoc.subInit(static_cast<int>(dd->allocBitsPerRegion), type == 0 ? 1 : 0,
                         static_cast<int>(dd->allocSegOffset + 4));
  }
}
