#include "qx/fs/alloc/tests/allocTestSupport.h"

#include <gtest/gtest.h>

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

void makeInodeAndAllocMapFiles(StripeGroup *sg, BaseAllocMap *blockMap, int inodeSize, int mapBlocks,
                               LLOpenFile **inodeFilePP, LLOpenFile **mapFilePP)
{
  Errno err = E_OK;
  LLOpenFile *maker = LLOpenFile::New(sg, &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(maker->create(0, 0, blockMap, 8, 2, 2, 1, -1), E_OK);
  ASSERT_EQ(maker->append(nullptr, nullptr), E_OK);
  ASSERT_EQ(maker->sync(), E_OK);
  delete maker;
  LLOpenFile *inodeFile = LLOpenFile::New(sg, &err);
  ASSERT_EQ(err, E_OK);
  *inodeFilePP = inodeFile;
  ASSERT_EQ(inodeFile->open(0, 0, inodeSize, nullptr), E_OK);
  maker = LLOpenFile::New(sg, &err);
  ASSERT_EQ(err, E_OK);
  maker->inode0FileP = inodeFile;
  ASSERT_EQ(maker->create(1, 0, blockMap, 8, 2, 2, 1, -1), E_OK);
  for (int i = 0; i < mapBlocks; i++)
    ASSERT_EQ(maker->append(nullptr, nullptr), E_OK);
  ASSERT_EQ(maker->sync(), E_OK);
  delete maker;
  LLOpenFile *mapFile = LLOpenFile::New(sg, &err);
  ASSERT_EQ(err, E_OK);
  *mapFilePP = mapFile;
  mapFile->inode0FileP = inodeFile;
  ASSERT_EQ(mapFile->open(1, 0, 4096, nullptr), E_OK);
}
