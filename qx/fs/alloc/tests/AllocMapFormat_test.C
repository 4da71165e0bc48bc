// A pool's whole map on two file-backed disks: format through the region
// cache read back segment by segment, rewrite giving the same sections,
// and the map file grown all or nothing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/LLAllocMap.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/alloc/tests/scriptedAllocMgr.h"
#include "qx/fs/alloc/tests/scriptedBlockAllocator.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const int kMapFmtBlock = 4096;
const int kMapFmtInode = 512;
const int64_t kMapFmtInode0Sector = 32;
const int64_t kMapFmtMapStart = 64;
const int64_t kMapFmtDiskBytes = 16LL << 20;
const int kMapFmtRegions = 3;

class AllocMapFormatTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[2];
  ScriptedBlockAllocator *blockMap = nullptr;
  LLOpenFile *inodeFile = nullptr;
  LLOpenFile *mapFile = nullptr;
  AllocRegionHashTab *htP = nullptr;
  SGAllocMap *map = nullptr;
  SGAllocSet *set = nullptr;

  void SetUp() override
  {
    // A region given back after its rewrite reports to the manager, which
    // this fixture scripts: the report is recorded and not sent.
    resetScriptedAllocMgr();
    registerTestTypes();
    ASSERT_EQ(startMetadataFilesForTests(), E_OK);
    static bool once = false;
    if (!once)
    {
      once = true;
      AllocSegmentClassInit();
      ASSERT_EQ(AllocRegionHashTab::registerObjType(), E_OK);
    }
    indBlockDesc::cacheLimit = 512;
    syslogWriteP = captureErrLogLine;
    shSeg()->errLogEnabled = 1;
    for (auto &p : paths)
      p = makeTempDisk(kMapFmtDiskBytes);
    d.setUp(kMapFmtInode, kMapFmtBlock, 6, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.indirectBlockSize = 512;
    g.sectorsPerIndBlock = 1;
    g.subblocksPerIndBlock = 1;
    g.filesetMetadataFileInode = -1;
    placeInodeFileOnTwoDisks(g, kMapFmtInode0Sector);
    // Three regions of one segment; both disks in segment 0.
    layoutTestPool(d.sg, kMapFmtRegions, 0, {5, 7}, {0, 0}, 1, 1);
    for (int i = 0; i < 2; i++)
      g.diskDataPP[i]->nSectors = kMapFmtDiskBytes / 512;
    blockMap = new ScriptedBlockAllocator(d.sg, kMapFmtMapStart, kMapFmtDiskBytes / 512 - kMapFmtMapStart, 1);
    makeInodeAndAllocMapFiles(d.sg, blockMap, kMapFmtInode, kMapFmtRegions, &inodeFile, &mapFile);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(mapFile->useAllocator(blockMap), E_OK);

    htP = AllocRegionHashTab::create();
    ASSERT_NE(htP, nullptr);
    set = new SGAllocSet(d.sg);
    d.sg->allocSetP = set;
    d.sg->myAddr = NodeAddr(3);
    map = new SGAllocMap;
    map->sgP = d.sg;
    map->myAddr = d.sg->myAddr;
    map->deallocList.setLocalNode(d.sg->myAddr);
    ASSERT_EQ(map->createCursors(), E_OK);
    ASSERT_EQ(map->initGeometry(d.sg, 0), E_OK);
    ASSERT_EQ(map->init(1), E_OK);
    map->allocFileP = mapFile;
    map->allocMapInode = 1;
    map->regionCacheP = htP;
    map->maxOwnedRegions = map->maxFreeRegions = map->maxRemoteRegions = 64;
    set->poolMapP[0] = map;
    set->poolAccess[0].state = PoolValid;
    set->poolAccess[0].exclusiveInUse = 1;
  }
  void TearDown() override
  {
    if (IsSkipped())
      return;
    unhookScriptedAllocMgr();
    if (map != nullptr)
    {
      dropCachedRegions();
      set->poolMapP[0] = nullptr;
      set->poolAccess[0] = PoolAccess();
      delete map;
    }
    d.sg->allocSetP = nullptr;
    AllocRegionHashTab::destroy(htP);
    delete mapFile;
    delete inodeFile;
    delete blockMap;
    d.tearDown(true);
  }
  void dropCachedRegions()
  {
    for (RegionId r = 0; r < kMapFmtRegions; r++)
    {
      AllocRegion *regP = nullptr;
      if (map->lockRegion(r, 0, SGAllocMap::PurposeMgmt, &regP) != E_OK)
        continue;
      map->allocMutex.acquire();
      EXPECT_EQ(map->prepareToDeleteRegion(regP, E_OK, 0), E_OK);
      map->allocMutex.release();
    }
  }
  // The regions must be this node's to rewrite: the manager's grant.
  void grantRegionsToThisNode()
  {
    for (RegionId r = 0; r < kMapFmtRegions; r++)
    {
      AllocRegionInfo i{};
      i.regionId = r;
      i.owner = d.sg->myAddr;
      AMTime t = 1;
      AllocRegion *regP = nullptr;
      ASSERT_EQ(map->initRegion(r, 0, SGAllocMap::PurposeMgmt, &t, &i, &regP), E_OK);
      regP->unlock();
    }
  }
  // The image of segment 0 of a region as the first disk holds it.
  std::string segmentOnDisk(RegionId r)
  {
    RepDiskAddr da;
    EXPECT_EQ(mapFile->getBlockAddr(AllocSegment::recordNumber(r, 0, kMapFmtRegions), &da, LLOpenFile::gbaMayRead),
              E_OK);
    return d.readSectors(0, static_cast<int64_t>(da.da[0].getSector()), kMapFmtBlock / 512);
  }
};

TEST_F(AllocMapFormatTest, FormatWritesEveryRegionAndRewriteKeepsItsSections)
{
  ASSERT_EQ(map->format(nullptr, -1), E_OK);
  std::vector<std::string> formatted;
  for (RegionId r = 0; r < kMapFmtRegions; r++)
  {
    std::string img = segmentOnDisk(r);
    EXPECT_EQ(LoadBe32(&img[0]), AllocSegMagic) << r;
    AllocSegValidateInfo avi{&d.sg->sgDesc, static_cast<int32_t>(img.size()), 0, 0};
    EXPECT_EQ(AllocSegment::validateAlloc(img.data(), static_cast<int>(img.size()), &avi), E_OK) << r;
    // Every subblock of both disks' shares is free, but for the reserved
    // sectors at the start of the disks (region 0 holds block 0).
    const uint32_t all = 32 * (5 + 7);
    EXPECT_EQ(LoadBe32(&img[24]), r == 0 ? all - 2 * 8 : all) << r;
    formatted.push_back(img);
  }
  dropCachedRegions();

  grantRegionsToThisNode();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(map->rewriteAllocMaps(-1), E_OK);
  for (RegionId r = 0; r < kMapFmtRegions; r++)
  {
    std::string img = segmentOnDisk(r);
    EXPECT_EQ(LoadBe64(&img[16]), LoadBe64(&formatted[r][16]) + 1) << "a new version, region " << r;
    const int32_t active = static_cast<int32_t>(LoadBe32(&img[8]));
    EXPECT_EQ(img.substr(AllocSegHeaderLen, active - AllocSegHeaderLen),
              formatted[r].substr(AllocSegHeaderLen, active - AllocSegHeaderLen))
      << "sections unchanged, region " << r;
  }
}

TEST_F(AllocMapFormatTest, FormatNeedsTheExclusiveUseAndRefusesAnAllocatorItCannotUse)
{
  // Allocators of another block geometry, another subblock size, or fewer
  // disks than the file system has are refused before they are asked.
  struct
  {
    const char *what;
    int nDisks, subblocksPerBlock, sectorsPerSubblock;
  } cases[] = {{"8 subblocks a block", 2, 8, 1}, {"2 sectors a subblock", 2, 32, 2}, {"one disk", 1, 32, 1}};
  int64_t writes = map->nSegWrites;
  for (const auto &c : cases)
  {
    Errno err = E_OK;
    LLAllocMap ll(d.sg, c.nDisks, c.subblocksPerBlock, c.sectorsPerSubblock, &err);
    ASSERT_EQ(err, E_OK);
    for (int i = 0; i < c.nDisks; i++)
      ll.setDiskExtents(i, 64, 479, 0);
    EXPECT_EQ(map->format(&ll, -1), E_INVAL) << c.what;
  }
  // The file system's own geometry must be 32 subblocks a block as well.
  Errno err = E_OK;
  LLAllocMap ll(d.sg, 2, 32, 1, &err);
  ASSERT_EQ(err, E_OK);
  d.sg->sgDesc.subblocksPerFullBlock = 16;
  EXPECT_EQ(map->format(&ll, -1), E_INVAL);
  d.sg->sgDesc.subblocksPerFullBlock = 32;
  EXPECT_EQ(map->nSegWrites, writes) << "nothing written";

  set->poolAccess[0].exclusiveInUse = 0;
  set->poolAccess[0].sharedInUse = 1;
  EXPECT_DEATH((void)map->format(nullptr, -1), "accessMode == fExclusive");
  set->poolAccess[0].sharedInUse = 0;
  set->poolAccess[0].exclusiveInUse = 1;
}

TEST_F(AllocMapFormatTest, FormatMarksWhatTheFormattingAllocatorHandedOut)
{
  // Every mapped subblock of both disks as the segments on disk hold it:
  // true when free.
  auto readBack = [this]() {
    std::string images[kMapFmtRegions];
    for (RegionId r = 0; r < kMapFmtRegions; r++)
      images[r] = segmentOnDisk(r);
    std::vector<std::vector<bool>> freeOf(2);
    for (int disk = 0; disk < 2; disk++)
    {
      const SGDiskData *dd = d.sg->sgDesc.diskDataPP[disk];
      const int64_t mapped = static_cast<int64_t>(dd->allocBitsPerRegion) * kMapFmtRegions;
      for (int64_t sector = 0; sector < mapped; sector++)
      {
        int pool = -1, sub = -1;
        RegionId r = 0;
        EXPECT_EQ(SGAllocSet::diskSector2AllocSubblk(sector, disk + 1, d.sg, &pool, &r, &sub), E_OK) << sector;
        Bit bit = ZeroBit;
        EXPECT_EQ(dd->suballoc.testSubblock(sub, reinterpret_cast<const SuballocData *>(images[r].data()), &bit),
                  E_OK);
        freeOf[disk].push_back(bit == OneBit);
      }
    }
    return freeOf;
  };
  ASSERT_EQ(map->format(nullptr, -1), E_OK);
  const auto plain = readBack();
  dropCachedRegions();

  // One sector a subblock.  Disk 0 may hand out blocks 2 to 14 (middle 8):
  // a whole block goes to block 7, 10 subblocks open block 8, the next
  // whole block is block 6.  Disk 1 (blocks 2 to 20, middle 11) gives 5
  // subblocks of block 10.
  Errno err = E_OK;
  LLAllocMap ll(d.sg, 2, 32, 1, &err);
  ASSERT_EQ(err, E_OK);
  ll.setDiskExtents(0, 64, 479, 0);
  ll.setDiskExtents(1, 64, 671, 0);
  DiskAddr96 da;
  ASSERT_EQ(ll.alloc(0, 32, &da), E_OK);
  ASSERT_EQ(ll.alloc(0, 10, &da), E_OK);
  ASSERT_EQ(ll.alloc(0, 32, &da), E_OK);
  ASSERT_EQ(ll.alloc(1, 5, &da), E_OK);
  ASSERT_EQ(map->format(&ll, -1), E_OK);
  const auto withAllocator = readBack();

  struct
  {
    int64_t first, end;  // subblocks handed out
  } used[2] = {{6 * 32, 8 * 32 + 10}, {10 * 32, 10 * 32 + 5}};
  for (int disk = 0; disk < 2; disk++)
  {
    ASSERT_EQ(withAllocator[disk].size(), plain[disk].size());
    for (size_t s = 0; s < plain[disk].size(); s++)
    {
      const bool handedOut = static_cast<int64_t>(s) >= used[disk].first && static_cast<int64_t>(s) < used[disk].end;
      if (handedOut)
      {
        EXPECT_TRUE(plain[disk][s]) << "free without the allocator: disk " << disk << " subblock " << s;
      }
      EXPECT_EQ(withAllocator[disk][s], plain[disk][s] && !handedOut) << "disk " << disk << " subblock " << s;
    }
  }

  // A rewrite of the same pool keeps every section as formatted.
  std::string formatted[kMapFmtRegions];
  for (RegionId r = 0; r < kMapFmtRegions; r++)
    formatted[r] = segmentOnDisk(r);
  dropCachedRegions();
  grantRegionsToThisNode();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(map->rewriteAllocMaps(-1), E_OK);
  for (RegionId r = 0; r < kMapFmtRegions; r++)
  {
    std::string img = segmentOnDisk(r);
    const int32_t active = static_cast<int32_t>(LoadBe32(&img[8]));
    EXPECT_EQ(img.substr(AllocSegHeaderLen, active - AllocSegHeaderLen),
              formatted[r].substr(AllocSegHeaderLen, active - AllocSegHeaderLen))
      << "region " << r;
  }
}

TEST_F(AllocMapFormatTest, GrowingTheMapFileIsAllOrNothing)
{
  EXPECT_EQ(mapFile->nBlocks(), kMapFmtRegions);
  EXPECT_EQ(map->addSegmentToAllocMapFile(1), E_OK) << "already covered";
  EXPECT_EQ(mapFile->nBlocks(), kMapFmtRegions);
  const int64_t before = blockMap->freeSubblocks();

  // Growth to two segments per region asks for 3 more blocks of one record
  // each, two replicas per block; the second append fails.
  blockMap->script({-1, -1, E_NOSPC, E_NOSPC, E_NOSPC, E_NOSPC});
  EXPECT_EQ(map->addSegmentToAllocMapFile(2), E_NOSPC);
  blockMap->script({});
  EXPECT_EQ(mapFile->nBlocks(), kMapFmtRegions) << "the one appended block given back";
  EXPECT_EQ(blockMap->freeSubblocks(), before);
  EXPECT_EQ(static_cast<int64_t>(mapFile->inodeP->fileSize.get()), static_cast<int64_t>(kMapFmtRegions) * kMapFmtBlock);

  ASSERT_EQ(map->addSegmentToAllocMapFile(2), E_OK);
  EXPECT_EQ(mapFile->nBlocks(), 2 * kMapFmtRegions);
  EXPECT_LT(blockMap->freeSubblocks(), before);
}

TEST_F(AllocMapFormatTest, MapFileBlocksPerRecordSize)
{
  const StripeGroupDesc &g = d.sg->sgDesc;
  struct
  {
    int64_t records;
    int32_t bytes;
    Errno err;
    int64_t blocks;
  } cases[] = {{6, 4096, E_OK, 6}, {6, 2048, E_OK, 3}, {7, 2000, E_OK, 4}, {5, 1, E_OK, 1},
               {1, 4097, E_INVAL, 0}, {1, 0, E_INVAL, 0}};
  for (const auto &c : cases)
  {
    int64_t blocks = 0;
    EXPECT_EQ(SGAllocSet::mapFileBlocks(g, 8, c.records, c.bytes, &blocks), c.err) << c.bytes;
    if (c.err == E_OK)
    {
      EXPECT_EQ(blocks, c.blocks) << c.records << " x " << c.bytes;
    }
  }
}

// The inode allocation map's file takes the blocks its layout's segments
// need (whole sectors per segment, none across a block); a layout read
// from disk that names no such file is refused with nothing appended, and
// a failing append ends it with the blocks before it kept.
TEST_F(AllocMapFormatTest, TheInodeMapFileTakesTheBlocksOfItsLayout)
{
  StripeGroupDesc &g = d.sg->sgDesc;
  const SGInodeMapLayout savedLayout = g.imapLayout;
  const int32_t savedSegs = g.nSegmentsPerIRegion;
  struct
  {
    int32_t regions, segs, bitsPerSegment;
    Errno err;
    int64_t blocks;
  } cases[] = {
    {3, 2, 1000, E_OK, 1},      // 292-byte segments, 8 to a block
    {3, 3, 16000, E_OK, 9},     // 4040 bytes: one a block
    {5, 4, 200, E_OK, 3},       // 92 bytes: one sector each, 20 segments
    {0, 4, 200, E_OK, 0},
    {-1, 4, 200, E_INVAL, 0},
    {3, -2, 200, E_INVAL, 0},
    {3, 1, -16, E_INVAL, 0},
    {3, 1, 20000, E_INVAL, 0},  // 5040 bytes: larger than a block
  };
  for (const auto &c : cases)
  {
    g.imapLayout.nRegions = c.regions;
    g.nSegmentsPerIRegion = c.segs;
    g.imapLayout.nBitsPerSegment = c.bitsPerSegment;
    const int64_t before = mapFile->nBlocks();
    EXPECT_EQ(SGInodeMap::allocFile(g, mapFile, nullptr), c.err) << c.regions << "x" << c.segs;
    EXPECT_EQ(mapFile->nBlocks() - before, c.blocks) << c.regions << "x" << c.segs << " of " << c.bitsPerSegment;
  }
  g.imapLayout.nRegions = 3;
  g.nSegmentsPerIRegion = 3;
  g.imapLayout.nBitsPerSegment = 16000;
  const int64_t before = mapFile->nBlocks();
  blockMap->script({-1, -1, E_NOSPC, E_NOSPC, E_NOSPC, E_NOSPC});
  EXPECT_EQ(SGInodeMap::allocFile(g, mapFile, nullptr), E_NOSPC);
  blockMap->script({});
  EXPECT_EQ(mapFile->nBlocks(), before + 1) << "the block appended before the failure stays";
  g.imapLayout = savedLayout;
  g.nSegmentsPerIRegion = savedSegs;
}

}  // namespace
