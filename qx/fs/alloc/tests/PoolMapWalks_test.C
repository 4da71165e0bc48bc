// A pool map as a whole, over its region cache: following a descriptor
// change, the walks over the cached regions, the pool's free space summed
// over the alloc list, and the dump.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/fs/alloc/tests/regionTableFixture.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

struct DiskSpec
{
  int status;
  int data, meta;
  int fg;
  int seg;
};

class PoolMapWalksTest : public RegionTableTest
{
 protected:
  std::vector<SGDiskData> disks;
  std::vector<AllocRegion *> used;

  // Pool 0 of an old-format descriptor: 8 regions of two segments, one
  // sector a subblock, 32 subblocks a block; disk i has 1000 * (i + 1)
  // sectors.
  void describe(const std::vector<DiskSpec> &specs)
  {
    StripeGroupDesc &d = sg.sgDesc;
    d.curFmtVersion = 900;
    d.nAllocRegions = 8;
    d.nSegmentsPerRegion = 2;
    d.bytesPerAllocSegment = 4096;
    d.blockMapType = 0;
    d.subblocksPerFullBlock = 32;
    d.sectorsPerSubblock = 1;
    d.fullBlockSize = 16384;
    disks.assign(specs.size(), SGDiskData{});
    for (size_t i = 0; i < specs.size(); i++)
    {
      SGDiskData &dd = disks[i];
      dd.status = specs[i].status;
      dd.holdsData = static_cast<int16_t>(specs[i].data);
      dd.holdsMetadata = static_cast<int16_t>(specs[i].meta);
      dd.fgIndex = specs[i].fg;
      dd.allocSegNum = static_cast<uint32_t>(specs[i].seg);
      dd.allocSegOffset = 64 + 128 * static_cast<uint32_t>(i);
      dd.allocBitsPerRegion = 125 * static_cast<uint32_t>(i + 1);
      dd.allocRegionLen = 100;
      dd.nSectors = 1000 * static_cast<int64_t>(i + 1);
      d.diskDataPP[i] = &dd;
    }
    d.nDiskDataItems = static_cast<int>(specs.size());
  }
  void SetUp() override
  {
    RegionTableTest::SetUp();
    if (HasFatalFailure())
      return;
    map.myAddr = Me;
    map.deallocList.setLocalNode(Me);
    map.regionCacheP = htP;
    ASSERT_EQ(map.createCursors(), E_OK);
  }
  void TearDown() override
  {
    map.allocMutex.acquire();
    for (int i = 0; i < map.nRegionsForAlloc; i++)
    {
      map.allocRegions[i]->state &= ~AllocRegion::StOnAlloc;
      map.allocRegions[i] = nullptr;
    }
    map.nRegionsForAlloc = 0;
    map.allocMutex.release();
    for (AllocRegion *regP : used)
    {
      if (!regP->isValid())
        continue;
      map.allocMutex.acquire();
      if (regP->isOnOwnedList())
        map.removeRegionFromOwnedList(regP);
      if (regP->isOnRemoteList())
        map.removeRegionFromRemoteList(regP);
      if (regP->isOnChangedList())
        map.removeRegionFromChangedList(regP);
      if (regP->isOnFreeList())
        map.removeRegionFromFreeList(regP);
      map.allocMutex.release();
      regP->unbind();
    }
    StripeGroupDesc &d = sg.sgDesc;
    for (int i = 0; i < d.nDiskDataItems; i++)
      d.diskDataPP[i] = nullptr;
    d.nDiskDataItems = 0;
    RegionTableTest::TearDown();
  }
  // Region r cached, owned by owner (unlocked).
  AllocRegion *install(RegionId r, NodeAddr owner)
  {
    AllocRegionInfo i{};
    i.regionId = r;
    i.owner = owner;
    i.freeData = 10;
    i.status.set(AllocFlags::StatusOnly | AllocFlags::Failed | AllocFlags::Assigned);
    AMTime t = 44;
    AllocRegion *regP = nullptr;
    EXPECT_EQ(map.initRegion(r, map.allocMgrCount, SGAllocMap::PurposeMgmt, &t, &i, &regP), E_OK);
    if (regP == nullptr)
      return nullptr;
    regP->unlock();
    used.push_back(regP);
    return regP;
  }
  bool cached(RegionId r)
  {
    AllocRegion *regP = nullptr;
    if (map.lockRegion(r, 0, SGAllocMap::PurposeMgmt, &regP) != E_OK)
      return false;
    regP->unlock();
    return true;
  }
  // Puts regions on the alloc list with their slot records as given.
  void onAllocList(std::vector<AllocRegion *> regs)
  {
    map.allocMutex.acquire();
    for (AllocRegion *regP : regs)
    {
      int k = map.nRegionsForAlloc++;
      map.allocRegions[k] = regP;
      map.allocFreeSpaceP[k]->regNo = static_cast<int32_t>(regP->regNo);
      regP->state |= AllocRegion::StOnAlloc;
    }
    map.allocMutex.release();
  }
  // A slot record with free data on disk 0 (whole blocks and fragments).
  void slotRecord(int k, int64_t unfrag, int64_t frag)
  {
    AllocRegionFreeSpace *f = map.allocFreeSpaceP[k];
    ASSERT_EQ(f->init(map.nDisksMap, 2), E_OK);
    f->maxSubblocks = 1000;
    f->dataSubblocks = 500;
    f->dataUnfragSubblocks = unfrag;
    f->dataFragSubblocks = frag;
    f->perDisk[0] = AllocRegionFreeSpace::PerDisk{unfrag, frag};
  }
};

// A disk still being added, whose share lies in the top segment, counts in
// the segments of a region only once the map follows the descriptor change;
// the cached regions follow it too (their summaries go stale), and regions
// not cached stay so.
TEST_F(PoolMapWalksTest, ReinitialisationCountsADiskBeingAddedAndResetsCachedRegions)
{
  describe({{InUse, 1, 1, 0, 0}, {BeingAdded, 1, 1, 1, 1}});
  ASSERT_EQ(map.init(1), E_OK);
  EXPECT_EQ(map.nSegments, 1);
  EXPECT_EQ(map.nRegions, 8);
  map.validSegments = 1;
  AllocRegion *regP = install(3, Me);
  ASSERT_NE(regP, nullptr);
  map.allocMutex.acquire();
  if (regP->isOnFreeList())
    map.removeRegionFromFreeList(regP);
  regP->markDataValid(map.currentDataVersion());
  map.allocMutex.release();
  ASSERT_TRUE(regP->isDataValid());

  // The disk is added: the region's segments must cover its share.
  disks[1].status = InUse;
  map.validSegments = 2;
  ASSERT_EQ(map.reInitialize(), E_OK);
  EXPECT_EQ(map.nSegments, 2);
  EXPECT_FALSE(regP->isDataValid()) << "the summary is stale under the new configuration";
  EXPECT_EQ(regP->segList.count, 2);
  EXPECT_FALSE(regP->isLocked());
  for (RegionId r : {0u, 1u, 2u, 4u, 7u})
    EXPECT_FALSE(cached(r)) << r << " is not created by the walk";
  EXPECT_TRUE(cached(3));
}

// Giving every cached region up: each is deleted from the cache; the
// walk does not create the ones that are not cached.
TEST_F(PoolMapWalksTest, CachedRegionsAreFlushedRecycledAndRelinquished)
{
  describe({{InUse, 1, 1, 0, 0}});
  ASSERT_EQ(map.init(1), E_OK);
  map.validSegments = 1;
  for (RegionId r : {1u, 6u})
    ASSERT_NE(install(r, Other), nullptr);
  EXPECT_EQ(map.flush(), E_OK) << "nothing modified";
  EXPECT_TRUE(cached(1));
  EXPECT_TRUE(cached(6));

  map.recycleAllocSegments();
  EXPECT_FALSE(cached(1));
  EXPECT_FALSE(cached(6));

  for (RegionId r : {2u, 7u})
    ASSERT_NE(install(r, Other), nullptr);
  EXPECT_EQ(map.relinquishAll(), E_OK);
  EXPECT_FALSE(cached(2));
  EXPECT_FALSE(cached(7));
  EXPECT_FALSE(sg.isPanicked());
  for (RegionId r = 0; r < 8; r++)
    EXPECT_FALSE(cached(r)) << r;
}

// The pool's free space is the sum of the slot records of the regions
// that take part: a region that cannot be revalidated (here: owned by
// another node) is marked broken and counts as full; a region being
// removed does not count.
TEST_F(PoolMapWalksTest, PoolFreeSpaceIsRebuiltFromTheAllocList)
{
  describe({{InUse, 1, 0, 0, 0}, {InUse, 0, 1, 1, 0}});
  ASSERT_EQ(map.init(1), E_OK);
  map.validSegments = 1;
  AllocRegion *a = install(0, Me), *b = install(1, Me), *c = install(2, Other);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  const int V = map.currentDataVersion();
  map.allocMutex.acquire();
  for (AllocRegion *r : {a, b})
  {
    if (r->isOnFreeList())
      map.removeRegionFromFreeList(r);
    r->markDataValid(V);
  }
  if (c->isOnFreeList())
    map.removeRegionFromFreeList(c);
  c->markDataInvalid();
  map.allocMutex.release();
  onAllocList({a, b, c});
  slotRecord(0, 64, 3);
  slotRecord(1, 32, 1);
  slotRecord(2, 1000, 0);
  EXPECT_FALSE(map.isAllocDataValid());

  map.allocMutex.acquire();
  EXPECT_EQ(map.makeAllocDataValid(), E_OK);
  EXPECT_TRUE(map.isAllocDataValid());
  EXPECT_EQ(map.allocFreeSpace.perDisk[0].unfrag, 96);
  EXPECT_EQ(map.allocFreeSpace.perDisk[0].frag, 4);
  EXPECT_EQ(map.allocFreeSpace.dataUnfragSubblocks, 96);
  EXPECT_TRUE(c->status.test(AllocFlags::Broken));
  EXPECT_EQ(map.allocListFullCount, 1);
  EXPECT_EQ(map.allocListChanging, 0);
  EXPECT_FALSE(c->isLocked());
  EXPECT_EQ(c->inUse, 0);

  // Valid already: nothing is summed again.
  EXPECT_EQ(map.makeAllocDataValid(), E_OK);
  EXPECT_EQ(map.allocFreeSpace.perDisk[0].unfrag, 96);

  // A region leaving the list does not count in a new sum.
  b->state |= AllocRegion::StBeingRemoved;
  map.invalidateAllocData();
  EXPECT_EQ(map.makeAllocDataValid(), E_OK);
  EXPECT_EQ(map.allocFreeSpace.perDisk[0].unfrag, 64);
  b->state &= ~AllocRegion::StBeingRemoved;
  map.allocMutex.release();
}

TEST_F(PoolMapWalksTest, DumpLines)
{
  describe({{InUse, 1, 1, 0, 0}, {InUse, 1, 0, 1, 1}, {NotInUse, 1, 1, 0, 0}});
  ASSERT_EQ(map.init(1), E_OK);
  map.validSegments = 1;
  map.bytesPerAllocSegment = 4096;
  for (RegionId r = 0; r < 8; r++)
    ASSERT_NE(install(r, r < 5 ? Me : Other), nullptr);
  std::vector<std::string> lines = dumpLines([&] { map.dump(0); });
  ASSERT_GE(lines.size(), 12u);
  const char *want[] = {
    "\n",
    "Space allocation dump for stripe group fs1 poolId 0 'NULL':\n",
    "  nDisks 3, nRegions 8, nSegments 2 (2 valid), bytesPerAllocSegment 4096\n",
    "  total disk space: 3000 subblocks (93 blocks, 1.46 MB)\n",
    "  disk  0: subblocks 1000, alloc bits 125, segment 0, offset 64, bytes 100\n",
    "  disk  1: subblocks 2000, alloc bits 250, segment 1, offset 192, bytes 100\n",
    "  disk  2: subblocks 0, alloc bits 375, segment 0, offset 320, bytes 100\n",
  };
  for (size_t i = 0; i < sizeof want / sizeof want[0]; i++)
    EXPECT_EQ(lines[i], want[i]) << i;
  auto find = [&](const std::string &prefix) {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].rfind(prefix, 0) == 0)
        return static_cast<int>(i);
    return -1;
  };
  int at = find("  allocData ");
  ASSERT_GE(at, 0);
  char buf[128];
  snprintf(buf, sizeof buf, "  allocData invalid (alloc version %d != sg version %d)\n", map.allocDataVersion,
           map.currentDataVersion());
  EXPECT_EQ(lines[static_cast<size_t>(at)], buf);
  at = find("  ownedRegions:");
  ASSERT_GE(at, 0);
  EXPECT_EQ(lines[static_cast<size_t>(at) + 1], "    4 3 2 1 0\n") << "newest first";
  at = find("  remoteRegions:");
  ASSERT_GE(at, 0);
  EXPECT_EQ(lines[static_cast<size_t>(at)], "  remoteRegions: nRegions 3 changeCount 3\n");
  EXPECT_EQ(lines[static_cast<size_t>(at) + 1], "    7 6 5\n");
  EXPECT_GE(find("  allocMgr recoveryRunning 0 regionCount 8 "), 0);
  EXPECT_GE(find("  llFileP 0x0 lfP 0x0 isMapBeingDestroyed 0"), 0);
  EXPECT_EQ(lines.back(), "  flushHelpersRunning 0 max 8\n");

  // Sixteen region numbers to a line.
  map.nRegions = 20;
  for (RegionId r = 8; r < 20; r++)
    ASSERT_NE(install(r, Me), nullptr);
  lines = dumpLines([&] { map.dump(0); });
  at = find("  ownedRegions:");
  ASSERT_GE(at, 0);
  EXPECT_EQ(lines[static_cast<size_t>(at) + 1], "    19 18 17 16 15 14 13 12 11 10 9 8 4 3 2 1\n");
  EXPECT_EQ(lines[static_cast<size_t>(at) + 2], "    0\n");

  // A segment that cannot be read (no file open, no such region) is
  // reported.
  lines = dumpLines([&] { map.dumpSegment(3, 1, 0); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Error reading alloc segment poolId 0 regNo 3 segNo 1 err " + std::to_string(E_LLFILE_NOT_OPEN) +
                        "\n");
  lines = dumpLines([&] { map.dumpSegment(20, 0, 0); });
  EXPECT_EQ(lines[0], "Error reading alloc segment poolId 0 regNo 20 segNo 0 err 22\n");

  // While another holder has allocMutex the figures print, the cursors
  // and region lists do not.
  map.allocMutex.acquire();
  lines = dumpLines([&] { map.dump(1); });
  map.allocMutex.release();
  EXPECT_GE(find("  allocMgr recoveryRunning 0 regionCount 20 "), 0);
  EXPECT_GE(find("  allocMutex busy: cursors and region lists not shown\n"), 0);
  EXPECT_GE(find("  allocData "), 0);
  for (const char *listed : {"  allocCursors:", "  allocRegions", "  ownedRegions:", "  remoteRegions:", "  freeRegions:"})
    EXPECT_LT(find(listed), 0) << listed;
  EXPECT_EQ(lines.back(), "  flushHelpersRunning 0 max 8\n");
}

}  // namespace
