// A region's free space: the arithmetic of the detailed record on a
// hand-made descriptor, the rebuild of a region's summary from segments
// read from two file-backed disks (one thread rebuilding while another
// waits, a version change overtaking a rebuild), and the cursor stamps
// that frees clear.
#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <functional>
#include <vector>
#include <atomic>
#include <thread>

#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "tests/support/Eventually.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

const ThreadName kJobThreadName = 113;  // "Test thread"

// Work on a daemon thread, started at once and waited for at the end;
// finished() once it has returned.  (Named apart from the daemon tests'
// Job, which a joined program's batch may hold beside it.)
class StartedJob
{
 public:
  explicit StartedJob(std::function<void()> fn) : fn(std::move(fn))
  {
    EXPECT_NE(newThread(kJobThreadName, [](void *p) {
                StartedJob *j = static_cast<StartedJob *>(p);
                j->fn();
                __atomic_store_n(&j->done, 1, __ATOMIC_SEQ_CST);
              }, this),
              nullptr);
  }
  ~StartedJob() { EXPECT_TRUE(finished()); }
  bool finished()
  {
    return eventually([this] { return __atomic_load_n(&done, __ATOMIC_SEQ_CST) == 1; });
  }

 private:
  std::function<void()> fn;
  int done = 0;
};

// ---- The record's arithmetic on a descriptor of three disks:
//   0: data and metadata, in use, failure group 0
//   1: metadata only, in use, failure group 1
//   2: data only, suspended, failure group 2 (no bit in the masks)
class Desc
{
 public:
  StripeGroupDesc desc;
  SGDiskData dd[3] = {};

  Desc()
  {
    desc.subblocksPerFullBlock = 32;
    desc.nDiskDataItems = 3;
    const struct
    {
      int status, data, meta;
    } disks[3] = {{InUse, 1, 1}, {InUse, 0, 1}, {Suspended, 1, 0}};
    for (int i = 0; i < 3; i++)
    {
      dd[i].status = disks[i].status;
      dd[i].holdsData = static_cast<int16_t>(disks[i].data);
      dd[i].holdsMetadata = static_cast<int16_t>(disks[i].meta);
      dd[i].fgIndex = i;
      desc.diskDataPP[i] = &dd[i];
    }
  }
};

TEST(RegionFreeSpaceRecord, AvailabilityFollowsTheDisksKindAndStatus)
{
  Desc t;
  struct
  {
    const char *what;
    int64_t unfrag[3], frag[3];
    uint32_t dataMask, metaMask;
    int dataFGs, metaFGs;
  } cases[] = {
    {"nothing free", {0, 0, 0}, {0, 0, 0}, 0, 0, 0, 0},
    {"whole blocks on the data and metadata disk", {32, 0, 0}, {0, 0, 0}, 0x1, 0x1, 1, 1},
    {"fragments only on the data and metadata disk", {0, 0, 0}, {5, 0, 0}, 0, 0, 0, 0},
    {"fragments only on the metadata-only disk", {0, 0, 0}, {0, 5, 0}, 0, 0x2, 0, 1},
    {"the suspended data disk counts in its group only", {0, 0, 64}, {0, 0, 0}, 0, 0, 1, 0},
    {"all of them", {32, 32, 64}, {1, 1, 1}, 0x1, 0x3, 2, 2},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    AllocRegionFreeSpace fs;
    ASSERT_EQ(fs.init(3, 3), E_OK);
    for (int d = 0; d < 3; d++)
      fs.perDisk[d] = {c.unfrag[d], c.frag[d]};
    fs.setAvailFG(t.desc, 0);
    EXPECT_EQ(fs.dataFGAvail.mask, c.dataMask);
    EXPECT_EQ(fs.metaFGAvail.mask, c.metaMask);
    EXPECT_EQ(fs.dataAvailFGs, c.dataFGs);
    EXPECT_EQ(fs.metaAvailFGs, c.metaFGs);
  }
}

// A record of a region with 64 subblocks on each of the three disks, all
// allocated.
void fullRegion(AllocRegionFreeSpace *fs, int nDisks = 3)
{
  ASSERT_EQ(fs->init(nDisks, 3), E_OK);
  fs->maxSubblocks = 192;
  fs->dataSubblocks = 128;
  fs->metaSubblocks = 128;
}

TEST(RegionFreeSpaceRecord, UpdateKeepsTheMasksAndRefusesFiguresThatNoLongerAddUp)
{
  Desc t;
  AllocRegionFreeSpace fs;
  fullRegion(&fs);

  // A whole block freed on disk 0 makes its group available for both
  // kinds; a metadata free assumes a full block free again.
  ASSERT_EQ(fs.update(t.desc, 0, 0, 1, 1, 32, 0), E_OK);
  EXPECT_EQ(fs.dataFGAvail.mask, 0x1u);
  EXPECT_EQ(fs.metaFGAvail.mask, 0x1u);
  EXPECT_EQ(fs.dataAvailFGs, 1);
  EXPECT_EQ(fs.metaUnfragSubblocks, 32);
  EXPECT_EQ(fs.maxMetaFragment, 32);
  // One fragment on the metadata-only disk: its group too, for metadata.
  fs.maxMetaFragment = 3;
  ASSERT_EQ(fs.update(t.desc, 0, 1, 0, 1, 0, 1), E_OK);
  EXPECT_EQ(fs.metaFGAvail.mask, 0x3u);
  EXPECT_EQ(fs.maxMetaFragment, 32) << "any metadata free";
  // Allocated again: the bits go.
  ASSERT_EQ(fs.update(t.desc, 0, 0, 1, 1, -32, 0), E_OK);
  ASSERT_EQ(fs.update(t.desc, 0, 1, 0, 1, 0, -1), E_OK);
  EXPECT_EQ(fs.dataFGAvail.mask, 0u);
  EXPECT_EQ(fs.metaFGAvail.mask, 0u);
  EXPECT_EQ(fs.dataAvailFGs, 0);
  EXPECT_EQ(fs.metaAvailFGs, 0);

  struct
  {
    const char *what;
    int disk, isData, isMeta, du, df;
  } bad[] = {
    {"a free on a disk that is not in use", 2, 1, 0, 32, 0},
    {"more data free than the region has", 0, 1, 1, 160, 0},
    {"allocating what is not free", 0, 1, 1, -1, 0},
    {"fragments below zero", 1, 0, 1, 0, -1},
  };
  for (const auto &c : bad)
  {
    SCOPED_TRACE(c.what);
    AllocRegionFreeSpace r;
    fullRegion(&r);
    EXPECT_EQ(r.update(t.desc, 0, c.disk, static_cast<unsigned>(c.isData), static_cast<unsigned>(c.isMeta), c.du,
                       c.df),
              E_INVAL);
  }

  // A disk beyond the record's per-disk figures grows them.
  AllocRegionFreeSpace small;
  fullRegion(&small, 1);
  ASSERT_EQ(small.update(t.desc, 0, 1, 0, 1, 32, 0), E_OK);
  EXPECT_EQ(small.nPerDisks, 2);
  EXPECT_EQ(small.perDisk[1].unfrag, 32);
}

TEST(RegionFreeSpaceRecord, AddAndSubtractWholeRecords)
{
  Desc t;
  AllocRegionFreeSpace a, b, sum;
  fullRegion(&a);
  fullRegion(&b);
  ASSERT_EQ(a.update(t.desc, 0, 0, 1, 1, 32, 2), E_OK);
  ASSERT_EQ(b.update(t.desc, 0, 1, 0, 1, 0, 7), E_OK);
  ASSERT_EQ(sum.init(0, 0), E_OK);
  ASSERT_EQ(sum.addFreeSpace(t.desc, 0, a), E_OK);
  ASSERT_EQ(sum.addFreeSpace(t.desc, 0, b), E_OK);
  EXPECT_EQ(sum.maxSubblocks, 384);
  EXPECT_EQ(sum.nPerDisks, 3);
  EXPECT_EQ(sum.metaFGAvail.mask, 0x3u);
  EXPECT_EQ(sum.metaAvailFGs, 2);

  ASSERT_EQ(sum.subFreeSpace(t.desc, 0, a), E_OK);
  EXPECT_EQ(sum.maxSubblocks, b.maxSubblocks);
  EXPECT_EQ(sum.metaFragSubblocks, b.metaFragSubblocks);
  EXPECT_EQ(sum.perDisk[0].unfrag, 0);
  EXPECT_EQ(sum.metaFGAvail.mask, 0x2u);
  EXPECT_EQ(sum.dataFGAvail.mask, 0u);

  // Taking away what is not there, or a record of more disks: 22.
  EXPECT_EQ(sum.subFreeSpace(t.desc, 0, a), E_INVAL);
  AllocRegionFreeSpace one, wide;
  fullRegion(&one, 1);
  fullRegion(&wide, 3);
  wide.maxSubblocks = wide.dataSubblocks = wide.metaSubblocks = 0;
  EXPECT_EQ(one.subFreeSpace(t.desc, 0, wide), E_INVAL);
}

// ---- Rebuilds from segments on two file-backed disks (both data and
// metadata, failure groups 0 and 1): a map of 8 regions of two segments,
// disk 0's bits in segment 0, disk 1's in segment 1.

const int kFreeSpaceBlock = 4096;
const int kFreeSpaceInode = 512;
const int64_t kFreeSpaceInode0Sector = 32;
const int64_t kFreeSpaceMapStart = 64;
const int64_t kFreeSpaceDiskBytes = 16LL << 20;
const int kFreeSpaceRegions = 8;

class RegionRebuildTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[2];
  BitmapBlockAllocator *blockMap = nullptr;
  LLOpenFile *inodeFile = nullptr;
  LLOpenFile *mapFile = nullptr;
  SGAllocMap map;
  TestRegion r;

  void SetUp() override
  {
    registerTestTypes();
    ASSERT_EQ(startMetadataFilesForTests(), E_OK);
    static bool once = false;
    if (!once)
    {
      once = true;
      AllocSegmentClassInit();
    }
    indBlockDesc::cacheLimit = 512;
    for (auto &p : paths)
      p = makeTempDisk(kFreeSpaceDiskBytes);
    d.setUp(kFreeSpaceInode, kFreeSpaceBlock, 6, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.indirectBlockSize = 512;
    g.sectorsPerIndBlock = 1;
    g.subblocksPerIndBlock = 1;
    g.filesetMetadataFileInode = -1;
    for (int k = 0; k < 2; k++)
    {
      g.diskDataPP[k]->failureGroupId = k + 1;
      g.diskDataPP[k]->fgIndex = k;
    }
    g.inode0Addr.setNULL();
    g.inode0Addr.append(DiskAddr96(1, kFreeSpaceInode0Sector));
    g.inode0Addr.append(DiskAddr96(2, kFreeSpaceInode0Sector));
    layoutTestPool(d.sg, kFreeSpaceRegions, 0, {5, 7}, {0, 1}, 1, 2);
    deriveDiskFigures(g);
    blockMap = new BitmapBlockAllocator(d.sg, kFreeSpaceMapStart, kFreeSpaceDiskBytes / 512 - kFreeSpaceMapStart, 1);

    // The inode file and the allocation-map file (one record per block).
    makeInodeAndAllocMapFiles(d.sg, blockMap, kFreeSpaceInode, 2 * kFreeSpaceRegions, &inodeFile, &mapFile);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(map.initGeometry(d.sg, 0), E_OK);
    ASSERT_EQ(map.validSegments, 2);
    map.allocFileP = mapFile;
    map.allocMapInode = 1;
    map.myAddr = Me;
    map.maxOwnedRegions = 100;

    // Region 1, formatted on disk (every subblock free) and owned here.
    r.pin();
    ASSERT_EQ(r.init(&map, 1), E_OK);
    r.owner = Me;
    r.lock(0);
    ASSERT_EQ(r.format(), E_OK);
    r.unlock();
    map.addRegionToOwnedList(&r, 0);
  }
  void TearDown() override
  {
    for (TestRegion *p : all())
    {
      p->lock(0);
      map.allocMutex.acquire();
      map.removeRegionFromAllocList(p, 0);
      map.removeRegionFromFreeList(p);
      map.removeRegionFromOwnedList(p);
      map.allocMutex.release();
      p->unlock();
      p->retire();
    }
    for (TestRegion *p : more)
      delete p;
    delete mapFile;
    delete inodeFile;
    delete blockMap;
    d.tearDown(true);
  }

  Errno rebuild(AllocRegionFreeSpace *fsP = nullptr)
  {
    r.lock(0);
    Errno err = r.makeDataValid(fsP, 0);
    r.unlock();
    return err;
  }
  bool valid()
  {
    map.allocMutex.acquire();
    bool v = r.isDataValid();
    map.allocMutex.release();
    return v;
  }
  bool rebuilding()
  {
    map.allocMutex.acquire();
    bool b = (r.state & AllocRegion::StRecStatus) != 0;
    map.allocMutex.release();
    return b;
  }
  int pins() { return __atomic_load_n(&r.inUse, __ATOMIC_SEQ_CST); }

  // Block 0 of disk 0 (its 32 subblocks) marked in use in segment 0, the
  // segment marked changed.
  void markBlock0InUse(AllocSegment *seg0)
  {
    SGDiskData *disk0 = d.sg->sgDesc.diskDataPP[0];
    ASSERT_EQ(seg0->access(AllocRegion::lkXW, 1, 1, nullptr), E_OK);
    ASSERT_EQ(disk0->suballoc.markInUse(0, 32, reinterpret_cast<SuballocData *>(seg0->dataP->hdrP())), E_OK);
    seg0->dataP->modified = 1;
    seg0->release();
  }
  // Block 0 of disk 0 freed as the segment code frees it: its bits under
  // the region's lock, then the region's figures.
  void freeBlock0(AllocSegment *seg0)
  {
    SGDiskData *disk0 = d.sg->sgDesc.diskDataPP[0];
    r.lock(0);
    ASSERT_EQ(seg0->access(AllocRegion::lkXW, 1, 1, nullptr), E_OK);
    int du = 0, df = 0;
    ASSERT_EQ(disk0->suballoc.subDealloc(0, 32, reinterpret_cast<SuballocData *>(seg0->dataP->hdrP()), &du, &df),
              E_OK);
    seg0->release();
    r.updateFreeSpace(0, du, df);
    r.unlock();
    ASSERT_EQ(du, 32);
  }

  // Regions 2 .. n + 1 besides r, formatted, owned here, with a valid
  // summary (every subblock free) and on the free list.
  std::vector<TestRegion *> more;
  void addRegions(int n)
  {
    for (int i = 0; i < n; i++)
    {
      TestRegion *p = new TestRegion;
      more.push_back(p);
      p->pin();
      ASSERT_EQ(p->init(&map, static_cast<RegionId>(2 + i)), E_OK);
      p->owner = Me;
      p->lock(0);
      ASSERT_EQ(p->format(), E_OK);
      map.addRegionToOwnedList(p, 0);
      ASSERT_EQ(p->makeDataValid(nullptr, 0), E_OK);
      p->unlock();
    }
  }
  std::vector<TestRegion *> all()
  {
    std::vector<TestRegion *> v{&r};
    v.insert(v.end(), more.begin(), more.end());
    return v;
  }
};

TEST_F(RegionRebuildTest, AStaleRegionIsRebuiltFromItsSegments)
{
  ASSERT_FALSE(valid());
  int64_t reads = map.nSegReads;
  ASSERT_EQ(rebuild(), E_OK);
  EXPECT_EQ(map.nSegReads - reads, 2);
  EXPECT_TRUE(valid());
  EXPECT_EQ(r.freeDataSubblocks, 160 + 224);
  EXPECT_EQ(r.freeMetaSubblocks, 160 + 224);
  EXPECT_EQ(r.dataMask.mask, 0x3u);
  EXPECT_EQ(r.metaMask.mask, 0x3u);
  EXPECT_EQ(r.status.dataLevel(), 7);
  EXPECT_EQ(r.status.metaLevel(), 7);
  EXPECT_TRUE(r.isOnFreeList()) << "it has free space";
  EXPECT_EQ(map.recoveryStats.recovered, 1);
  EXPECT_EQ(map.recoveryStats.thds, 0);

  // Valid: nothing is read again, unless a record is asked for.
  ASSERT_EQ(rebuild(), E_OK);
  EXPECT_EQ(map.recoveryStats.recovered, 1);
  AllocRegionFreeSpace fs;
  ASSERT_EQ(rebuild(&fs), E_OK);
  EXPECT_EQ(map.recoveryStats.recovered, 2);
  EXPECT_EQ(fs.maxSubblocks, 160 + 224);
  EXPECT_EQ(fs.perDisk[1].unfrag, 224);
  EXPECT_EQ(fs.nFGAvailIndexCount, 2);
  EXPECT_EQ(fs.dataAvailFGs, 2);
}

TEST_F(RegionRebuildTest, OneThreadRebuildsWhileTheOtherWaits)
{
  AllocSegment *seg0 = r.seg(0);
  ASSERT_NE(seg0, nullptr);
  int64_t reads = map.nSegReads;
  int base = pins();
  // Holding segment 0 keeps the first rebuild inside its read.
  seg0->mutex.acquire();
  Errno first = -1, second = -1;
  StartedJob a([&] { first = rebuild(); });
  ASSERT_TRUE(eventually([&] { return rebuilding() && pins() == base + 1; }));
  StartedJob b([&] { second = rebuild(); });
  // The second has pinned the region and waits for the rebuild.
  ASSERT_TRUE(eventually([&] { return pins() == base + 2; }));
  seg0->mutex.release();
  ASSERT_TRUE(a.finished());
  ASSERT_TRUE(b.finished());
  EXPECT_EQ(first, E_OK);
  EXPECT_EQ(second, E_OK);
  EXPECT_EQ(map.nSegReads - reads, map.validSegments);
  EXPECT_EQ(map.recoveryStats.recovered, 1) << "rebuilt once";
  EXPECT_EQ(map.recoveryStats.max, 1);
  EXPECT_TRUE(valid());
  EXPECT_EQ(pins(), base);
}

TEST_F(RegionRebuildTest, ARebuildOvertakenByAVersionChangeIsNotPublished)
{
  AllocSegment *seg0 = r.seg(0);
  seg0->mutex.acquire();
  Errno first = -1;
  StartedJob a([&] { first = rebuild(); });
  ASSERT_TRUE(eventually([&] { return rebuilding(); }));
  configurationChange(d.sg);
  seg0->mutex.release();
  ASSERT_TRUE(a.finished());
  EXPECT_EQ(first, E_OK);
  EXPECT_FALSE(valid());
  EXPECT_EQ(r.freeDataSubblocks, 0);
  EXPECT_FALSE(rebuilding());
  // The caller's next try rebuilds it.
  ASSERT_EQ(rebuild(), E_OK);
  EXPECT_TRUE(valid());
  EXPECT_EQ(r.freeDataSubblocks, 160 + 224);
}

// A rebuild lets the region go while it reads each segment.  A free that
// comes then, in a segment already counted, is in neither the figures
// read nor the summary (stale, it takes no change): published, the
// figures would lack the freed block for good, and the manager with them.
// The rebuild is not published, and the caller's next try counts it.
TEST_F(RegionRebuildTest, AFreeInASegmentAlreadyCountedSendsTheRebuildRoundAgain)
{
  SGDiskData *disk0 = d.sg->sgDesc.diskDataPP[0];
  ASSERT_EQ(disk0->allocSegNum, 0);
  // A block of disk 0 in use, on disk, the segments dropped.
  AllocSegment *seg0 = r.seg(0);
  ASSERT_NE(seg0, nullptr);
  ASSERT_NO_FATAL_FAILURE(markBlock0InUse(seg0));
  r.lock(0);
  ASSERT_EQ(r.reInit(), E_OK);
  r.unlock();
  ASSERT_EQ(rebuild(), E_OK);
  ASSERT_EQ(r.freeDataSubblocks, 160 - 32 + 224);
  r.lock(0);
  ASSERT_EQ(r.reInit(), E_OK);
  r.unlock();

  // The rebuild held in segment 1, segment 0 read and counted.
  AllocSegment *seg1 = r.seg(1);
  ASSERT_NE(seg1, nullptr);
  const int64_t reads = map.nSegReads;
  seg1->mutex.acquire();
  Errno first = -1;
  StartedJob a([&] { first = rebuild(); });
  ASSERT_TRUE(eventually([&] { return rebuilding() && map.nSegReads == reads + 1; }));
  // The block is freed as the segment code frees it.
  seg0 = r.seg(0);
  ASSERT_NE(seg0, nullptr);
  ASSERT_NO_FATAL_FAILURE(freeBlock0(seg0));
  seg1->mutex.release();
  ASSERT_TRUE(a.finished());
  EXPECT_EQ(first, E_OK);
  EXPECT_FALSE(valid()) << "published without the free: " << r.freeDataSubblocks;
  EXPECT_FALSE(rebuilding());

  // Callers rebuild while the region is stale.
  for (int i = 0; i < 3 && !valid(); i++)
    ASSERT_EQ(rebuild(), E_OK);
  EXPECT_TRUE(valid());
  EXPECT_EQ(r.freeDataSubblocks, 160 + 224);
  EXPECT_EQ(r.freeMetaSubblocks, 160 + 224);
}

TEST_F(RegionRebuildTest, PerDiskTable)
{
  r.lock(0);
  ASSERT_EQ(r.recoverFreeSpace(), E_OK);
  r.unlock();
  EXPECT_TRUE(valid()) << "the summary is made valid first";
  ASSERT_EQ(r.freeInfoNDisks, 2);
  EXPECT_EQ(r.freeInfoPerDiskP.get()[0].fullblocks, 160);
  EXPECT_EQ(r.freeInfoPerDiskP.get()[1].fullblocks, 224);
  EXPECT_EQ(r.freeInfoPerDiskP.get()[1].subblocks, 0);
  EXPECT_EQ(map.recoveryStats.perDiskRec, 1);

  // Owned elsewhere: 1, the old table kept.
  freeInfoPerDisk *old = r.freeInfoPerDiskP.get();
  r.owner = Other;
  r.lock(0);
  EXPECT_EQ(r.recoverFreeSpace(), 1);
  r.unlock();
  EXPECT_EQ(r.freeInfoPerDiskP.get(), old);
  EXPECT_EQ(map.recoveryStats.eperm, 1);
  r.owner = Me;
}

// The per-disk table is read the same way: a table that missed a free in
// a segment already counted is read again, not kept.
TEST_F(RegionRebuildTest, AFreeInASegmentAlreadyCountedSendsThePerDiskTableRoundAgain)
{
  AllocSegment *seg0 = r.seg(0);
  AllocSegment *seg1 = r.seg(1);
  ASSERT_NE(seg0, nullptr);
  ASSERT_NE(seg1, nullptr);
  ASSERT_NO_FATAL_FAILURE(markBlock0InUse(seg0));
  ASSERT_EQ(rebuild(), E_OK);
  ASSERT_EQ(r.freeDataSubblocks, 160 - 32 + 224);
  // Segment 0 is read from the disk again by the table's rebuild.
  seg0->mutex.acquire();
  ASSERT_EQ(seg0->flushAndDiscardData(), E_OK);
  seg0->mutex.release();

  const int64_t reads = map.nSegReads;
  seg1->mutex.acquire();
  Errno first = -1;
  StartedJob a([&] {
    r.lock(0);
    first = r.recoverFreeSpace();
    r.unlock();
  });
  ASSERT_TRUE(eventually([&] { return map.nSegReads == reads + 1; }));
  ASSERT_NO_FATAL_FAILURE(freeBlock0(seg0));
  seg1->mutex.release();
  ASSERT_TRUE(a.finished());
  EXPECT_EQ(first, E_OK);
  ASSERT_EQ(r.freeInfoNDisks, 2);
  EXPECT_EQ(r.freeInfoPerDiskP.get()[0].fullblocks, 160);
  EXPECT_EQ(r.freeInfoPerDiskP.get()[1].fullblocks, 224);
  EXPECT_TRUE(valid());
  EXPECT_EQ(r.freeDataSubblocks, 160 + 224);
}

TEST_F(RegionRebuildTest, NotOwnedHereOrPanicked)
{
  r.owner = Other;
  int64_t reads = map.nSegReads;
  EXPECT_EQ(rebuild(), 1);
  EXPECT_FALSE(valid());
  EXPECT_EQ(map.nSegReads, reads);
  r.owner = Me;

  // Another thread's rebuild on a panicked file system is not waited for.
  map.allocMutex.acquire();
  r.state |= AllocRegion::StRecStatus;
  map.allocMutex.release();
  d.sg->panicked = 1;
  EXPECT_EQ(rebuild(), E_PANIC);
  d.sg->panicked = 0;
  map.allocMutex.acquire();
  r.state &= ~AllocRegion::StRecStatus;
  map.allocMutex.release();
}

TEST_F(RegionRebuildTest, FreesClearTheStampsOfCursorsThatMayFindSpace)
{
  ASSERT_EQ(map.createCursors(), E_OK);
  // Cursors: 0 on disk 0, 1 on disk 1, 2 any disk of group 1, 3 any disk
  // of group 5; every one has passed over the region.
  const struct
  {
    int disk;
    uint32_t fgs;
  } cursors[] = {{0, 0}, {1, 0}, {-1, 0x2}, {-1, 0x20}};
  auto stampAll = [&] {
    for (int c = 0; c < 4; c++)
    {
      AllocCursor *cP = map.allocCursors[c].get();
      cP->disk = cursors[c].disk;
      cP->fgMask.mask = cursors[c].fgs;
      cP->stamp = 100 + c;
      r.setCursorStamp(c, cP->stamp);
    }
  };
  auto stamped = [&] {
    std::vector<int> v;
    for (int c = 0; c < 4; c++)
      v.push_back(r.cursorStamps[c] != 0 ? 1 : 0);
    return v;
  };
  struct
  {
    const char *what;
    int first, end, du1, df1;
    std::vector<int> left;
  } cases[] = {
    {"whole blocks on disk 1", 1, 2, 32, 0, {1, 0, 0, 1}},
    {"only fragments on disk 1", 1, 2, 0, 3, {1, 1, 1, 1}},
    {"disk 0 alone, which gained nothing", 0, 1, 32, 0, {1, 1, 1, 1}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    stampAll();
    DeltaPerDisk delta(2);
    delta.unfrag(1) = c.du1;
    delta.frag(1) = c.df1;
    r.updateCursorStamps(c.first, c.end, &delta);
    EXPECT_EQ(stamped(), c.left);
  }
  // A stamp the cursor has moved past is not the cursor's any more.
  stampAll();
  map.allocCursors[1]->stamp = 7;
  DeltaPerDisk delta(2);
  delta.unfrag(1) = 32;
  r.updateCursorStamps(0, 2, &delta);
  EXPECT_EQ(stamped(), (std::vector<int>{1, 1, 0, 1}));
  for (int c = 0; c < 4; c++)
    r.setCursorStamp(c, 0);
}

// The text a dump writes.
std::string dumped(const std::function<void()> &f)
{
  std::string text;
  for (const std::string &l : dumpLines(f))
    text += l;
  return text;
}

TEST_F(RegionRebuildTest, FreeSpaceViewLine)
{
  ASSERT_EQ(map.createCursors(), E_OK);
  const struct
  {
    int isData;
    uint32_t fgs;
    int nSub;
    bool stampedHere;
  } cursors[4] = {{1, 0x1, 1, false}, {1, 0x4, 1, false}, {0, 0x2, 8, false}, {1, 0x1, 1, true}};
  for (int c = 0; c < 4; c++)
  {
    AllocCursor *cP = map.allocCursors[c].get();
    cP->isData = static_cast<uint32_t>(cursors[c].isData);
    cP->fgMask.mask = cursors[c].fgs;
    cP->nSub = cursors[c].nSub;
    cP->stamp = 100 + c;
    if (cursors[c].stampedHere)
      r.setCursorStamp(c, cP->stamp);
  }
  EXPECT_EQ(dumped([&] { r.displayFreeSpace(); }),
            "regNo 1 invalid A free 0 0 mfrag 0 FG 0x00000000 0x00000000 aCur: 012..... dCur: 012.....\n");
  ASSERT_EQ(rebuild(), E_OK);
  EXPECT_EQ(dumped([&] { r.displayFreeSpace(); }),
            "regNo 1 VA free 384 384 mfrag 32 FG 0x00000003 0x00000003 aCur: 0.2..... dCur: 0.2.....\n");
  r.owner = Other;
  EXPECT_EQ(dumped([&] { r.displayFreeSpace(); }),
            "regNo 1 Vunavail free 384 384 mfrag 32 FG 0x00000003 0x00000003 aCur: 0.2..... dCur: 0.2.....\n");
  r.owner = Me;
  // A metadata cursor needing more than the longest free run: not here.
  map.allocCursors[2]->nSub = 64;
  EXPECT_EQ(dumped([&] { r.displayFreeSpace(); }),
            "regNo 1 VA free 384 384 mfrag 32 FG 0x00000003 0x00000003 aCur: 0....... dCur: 0.......\n");
  r.setCursorStamp(3, 0);
  AllocRegion idle;
  EXPECT_EQ(dumped([&] { idle.displayFreeSpace(); }), "regNo -1 V allocMapP is NULL\n");
}

// A configuration change: the summary goes stale, the region waits again
// at the head of the free list, every open segment is dropped and the
// list is sized for the map's segments; the figures read back the same.
TEST_F(RegionRebuildTest, AConfigurationChangeDropsTheSegmentsAndTheSummary)
{
  ASSERT_EQ(rebuild(), E_OK);
  ASSERT_TRUE(valid());
  ASSERT_TRUE(r.isOnFreeList());
  ASSERT_NE(r.segList.at(0), nullptr);
  r.lock(0);
  EXPECT_EQ(r.reInit(), E_OK);
  r.unlock();
  EXPECT_FALSE(valid());
  EXPECT_TRUE(r.isOnFreeList());
  EXPECT_EQ(map.freeRegions.headP, &r);
  EXPECT_EQ(r.segList.count, map.validSegments);
  for (int s = 0; s < r.segList.count; s++)
    EXPECT_EQ(r.segList.at(s), nullptr) << s;
  ASSERT_EQ(rebuild(), E_OK);
  EXPECT_TRUE(valid());
  EXPECT_EQ(r.freeDataSubblocks, 384);
  EXPECT_EQ(r.freeMetaSubblocks, 384);
}

TEST_F(RegionRebuildTest, RegionDumpLines)
{
  ASSERT_EQ(rebuild(), E_OK);
  r.prevOwner = Other;
  r.accessTypes = 0x13;
  r.localPeriod = 4;
  r.setCursorStamp(2, 9);
  deallocFuncshipElement e[5] = {{0, 3, 64}, {1, 1, 96}, {0, 2, 128}, {1, 4, 160}, {0, 1, 192}};
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(r.deallocQueue.pushQueueElem(e[i], 11 + 2 * i, 0x40 + i), E_OK);
  r.deallocQueue.totSubblocksQueued = 11;
  char me[32], other[32];
  Me.tostring(me);
  Other.tostring(other);

  std::istringstream text(dumped([&] { r.display(0); }));
  std::vector<std::string> lines;
  for (std::string l; std::getline(text, l);)
    lines.push_back(l);
  const std::vector<std::string> want = {
    "regNo 1 inUse 1 magic ok, freeSpace is valid",
    std::string("  owner ") + me + " (prev " + other + " NONE) status " + r.status.printValue(),
    "  freeSpace valid unfragFreeSubs 384 384 mfrag 32 FGs 0x00000003 0x00000003",
    "  local freeSpace delta: data 0 meta 0",
    "  beingDeleted 0 DisOwned 0 Relinqed 0 Queried 0",
    "  beingRemoved 0 Added 0 Flushed 0 RecStatus 0 perDisk 0",
    "  onAlloc 0 Owned 1 Free 1 Avail 0 Remote 0",
    "  onChanged 0 Deleted 0 Dealloc 0",
    "  amTime 0 active 0 flushed 0",
    "  localPeriod 4 remote 0 extern 0 UpdateSent 0",
    "  allocCursorStamps: nSet 1: 0 0 9 0 0 0 0 0",
    "  lock [nl] access types (0x13): localAlloc localDealloc mgmt",
    "  deallocQueuedSubblocks 11 minSeqNum 11 flushedSeqNum 0",
  };
  ASSERT_GE(lines.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_EQ(lines[i], want[i]) << "line " << i;
  EXPECT_EQ(lines[want.size()].rfind("  segList [2]: 0x", 0), 0u) << lines[want.size()];

  // Level 1 adds the cached object, the queued entries and the open
  // segments of an owned region.
  std::string full = dumped([&] { r.display(1); });
  EXPECT_NE(full.find("\n  key "), std::string::npos) << full;
  EXPECT_NE(full.find("\n      1:64,3, 2:96,1, 1:128,2, 2:160,4\n"), std::string::npos) << full;
  EXPECT_NE(full.find("\n  segList[2]: 0x"), std::string::npos) << full;

  // The queued frees: the entry, then its ranges four to a line, the
  // places after the last one as -1.
  EXPECT_EQ(dumped([&] { r.displayDealloc(0); }), std::string("    regNo 1 own ") + me + " qSubs 11 seq 11 flu 0\n");
  EXPECT_EQ(dumped([&] { r.displayDealloc(1); }),
            std::string("    regNo 1 own ") + me + " qSubs 11 seq 11 flu 0\n" +
              "      count 5 subblocks 11 maxLsn 0x44 seqNum 11\n"
              "      1:64,3, 2:96,1, 1:128,2, 2:160,4\n"
              "      1:192,1, -1:-1,-1, -1:-1,-1, -1:-1,-1\n");
  r.deallocQueue.clear();
  r.deallocQueue.totSubblocksQueued = 0;
  r.setCursorStamp(2, 0);

  // The per-disk free table, four disks to a line, 0,0 past the last.
  r.lock(0);
  ASSERT_EQ(r.recoverFreeSpace(), E_OK);
  r.unlock();
  std::string withTable = dumped([&] { r.display(0); });
  EXPECT_NE(withTable.find("\n  freeInfoPerDisk: nDisks 2 (shown as (full,sub) free blocks)\n"
                           "  [0]:  " + std::to_string(r.freeInfoPerDiskP.get()[0].fullblocks) + ",0  " +
                           std::to_string(r.freeInfoPerDiskP.get()[1].fullblocks) + ",0  0,0  0,0\n"),
            std::string::npos)
    << withTable;

  AllocRegion idle;
  std::string idleText = dumped([&] { idle.display(0); });
  EXPECT_EQ(idleText.rfind("regNo -1 inUse 0 magic ok, freeSpace is valid\n  owner NONE (prev NONE NONE)", 0), 0u)
    << idleText;
  EXPECT_NE(idleText.find("  segList [0]:\n"), std::string::npos) << idleText;
  const std::string last = "    allocMapP is NULL\n";
  EXPECT_EQ(idleText.substr(idleText.size() - last.size()), last) << idleText;
}

// ---- The alloc list

class AllocListTest : public RegionRebuildTest
{
 protected:
  AllocCursor *cursor = nullptr;

  void SetUp() override
  {
    RegionRebuildTest::SetUp();
    addRegions(5);
    ASSERT_EQ(map.createCursors(), E_OK);
    cursor = map.allocCursors[0].get();
    cursor->isData = 1;
  }
  TestRegion *reg(int i) { return more[static_cast<size_t>(i)]; }
  // Puts regions on the list as a cursor would: locked, then the mutex.
  Errno update(TestRegion *p)
  {
    p->lock(0);
    map.allocMutex.acquire();
    Errno err = map.updateAllocList(cursor, p);
    EXPECT_FALSE(p->isLocked());
    map.allocMutex.release();
    return err;
  }
  std::vector<RegionId> slots()
  {
    Locked l(map);
    std::vector<RegionId> v;
    for (int i = 0; i < map.nRegionsForAlloc; i++)
      v.push_back(map.allocRegions[i]->regNo);
    return v;
  }

  class Locked
  {
   public:
    explicit Locked(SGAllocMap &m) : m(m) { m.allocMutex.acquire(); }
    ~Locked() { m.allocMutex.release(); }

   private:
    SGAllocMap &m;
  };
};

TEST_F(AllocListTest, AppendsWhileBelowTheLimitAndRaisesIt)
{
  ASSERT_EQ(update(reg(0)), E_OK);
  ASSERT_EQ(update(reg(1)), E_OK);
  map.maxRegionsForAlloc = 2;
  int changes = map.allocListChangeCount;
  ASSERT_EQ(update(reg(2)), E_OK);
  EXPECT_EQ(map.maxRegionsForAlloc, 3);
  EXPECT_EQ(slots(), (std::vector<RegionId>{2, 3, 4}));
  EXPECT_EQ(map.allocListChangeCount, changes + 1) << "nothing evicted";
  Locked l(map);
  EXPECT_TRUE(reg(2)->isOnAllocList());
  EXPECT_FALSE(reg(2)->isOnFreeList());
  EXPECT_EQ(map.allocFreeSpaceP[2]->regNo, 4);
  EXPECT_EQ(map.allocFreeSpaceP[2]->dataUnfragSubblocks, 160 + 224);
}

TEST_F(AllocListTest, AFullListEvictsTheRegionWhoseLossCostsLeast)
{
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(update(reg(i)), E_OK);
  ASSERT_EQ(slots(), (std::vector<RegionId>{2, 3, 4, 5}));
  {
    // Slot 2 alone reaches group 1; slots 1 and 3 tie with slot 0 but for
    // slot 3's smaller free space.
    Locked l(map);
    const uint32_t masks[4] = {0x1, 0x1, 0x2, 0x1};
    for (int i = 0; i < 4; i++)
      map.allocRegions[i]->dataMask.mask = masks[i];
    map.allocRegions[3]->freeDataSubblocks = 10;
    reg(4)->dataMask.mask = 0x1;
  }
  int changes = map.allocListChangeCount;
  ASSERT_EQ(update(reg(4)), E_OK);
  EXPECT_EQ(slots(), (std::vector<RegionId>{2, 3, 4, 6}));
  EXPECT_EQ(map.allocListChangeCount, changes + 2) << "one eviction, one insertion";
  Locked l(map);
  EXPECT_FALSE(reg(3)->isOnAllocList());
  EXPECT_TRUE(reg(3)->isOnFreeList()) << "rebuilt, with space";
  EXPECT_TRUE(reg(3)->isDataValid());
}

TEST_F(AllocListTest, UselessRegionsGoFirstAndABrokenOneNotBackToTheFreeList)
{
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(update(reg(i)), E_OK);
  {
    Locked l(map);
    reg(0)->freeDataSubblocks = reg(0)->freeMetaSubblocks = 0;
    reg(1)->status.setBits(AllocFlags::Broken);
  }
  ASSERT_EQ(update(reg(3)), E_OK);
  EXPECT_EQ(slots(), (std::vector<RegionId>{4, 5}));
  Locked l(map);
  EXPECT_TRUE(reg(0)->isOnFreeList()) << "empty by its summary, full of space on disk";
  EXPECT_FALSE(reg(1)->isOnFreeList());
  EXPECT_FALSE(reg(1)->isOnAllocList());
}

TEST_F(AllocListTest, RemovalPacksTheSlotsAndTheRecordsMoveWithTheirRegions)
{
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(update(reg(i)), E_OK);
  AllocRegionFreeSpace *rec2 = map.allocFreeSpaceP[2];
  AllocRegionFreeSpace *rec1 = map.allocFreeSpaceP[1];
  int changes = map.allocListChangeCount;
  reg(1)->lock(0);
  map.allocMutex.acquire();
  map.removeRegionFromAllocList(reg(1), 0);
  map.allocMutex.release();
  reg(1)->unlock();
  EXPECT_EQ(slots(), (std::vector<RegionId>{2, 4, 5}));
  EXPECT_EQ(map.allocFreeSpaceP[1], rec2);
  EXPECT_EQ(map.allocFreeSpaceP[3], rec1);
  EXPECT_EQ(rec1->regNo, -1);
  EXPECT_EQ(map.allocRegions[3], nullptr);
  EXPECT_EQ(map.allocListChangeCount, changes + 1);
}

TEST_F(AllocListTest, ASecondChangerWaitsThenLeavesItsRegionOut)
{
  {
    Locked l(map);
    ASSERT_EQ(map.serializeAllocListChanges(nullptr), E_OK);
    reg(0)->setCursorStamp(cursor->cId, 55);
  }
  Errno err = -1;
  StartedJob t([&] { err = update(reg(0)); });
  ASSERT_TRUE(eventually([&] {
    Locked l(map);
    return map.allocListCond.waitCount == 1;
  }));
  {
    Locked l(map);
    map.serializeAllocListChangesComplete();
  }
  ASSERT_TRUE(t.finished());
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(map.nRegionsForAlloc, 0);
  EXPECT_EQ(reg(0)->cursorStamps[cursor->cId], 0u) << "the cursor may look at it again";
  EXPECT_FALSE(map.allocListChanging);
}

}  // namespace

// The bits of a region's state word belong to different mutexes: the
// alloc mutex's lists and the dealloc mutex's flush.  Two threads each
// changing only their own bit, as those two do, lose nothing of the
// other's.
TEST(RegionStateBits, ChangesUnderDifferentMutexesAreNotLost)
{
  TestRegion r;
  const int rounds = 200000;
  std::atomic<int> lost{0};
  auto toggle = [&](uint32_t bit) {
    for (int i = 0; i < rounds; i++)
    {
      r.setState(bit);
      if ((__atomic_load_n(&r.state, __ATOMIC_SEQ_CST) & bit) == 0)
        lost++;
      r.clearState(bit);
      if ((__atomic_load_n(&r.state, __ATOMIC_SEQ_CST) & bit) != 0)
        lost++;
    }
  };
  std::thread flusher(toggle, AllocRegion::StBeingFlushed);
  toggle(AllocRegion::StFree);
  flusher.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(r.state & (uint32_t{AllocRegion::StBeingFlushed} | AllocRegion::StFree), 0u);
}
