// Allocating and freeing in a region this node owns, on a stripe group of
// two file-backed disks with a recovery log: runs grouped by segment, runs
// on disks that cannot take frees, and queued frees applied once the log
// is forced past them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Logger.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

std::vector<std::string> regionErrLines;
int regionCaptureLine(int, const char *line)
{
  regionErrLines.push_back(line);
  return 0;
}
int errors109()
{
  int n = 0;
  for (const std::string &l : regionErrLines)
    n += l.find("Error code 109") != std::string::npos ? 1 : 0;
  return n;
}

class RegionAllocTest : public ::testing::Test
{
 public:
  LogTestDisks d;
  LogFile *lf = nullptr;
  SGAllocMap map;
  TestRegion region;
  AllocSegment *segs[2] = {};
  bool up = false;

  // Region 2 of 10 regions of two segments, owned here; disk i has
  // blocks[i] blocks in segment segOf[i]; both segments fresh and logged.
  void layout(std::vector<int> blocks, std::vector<int> segOf)
  {
    d.setUp(512, 4096, 12);
    up = true;
    static bool registered = false;
    if (!registered)
    {
      registered = true;
      SGAllocSet::registerLogRecords();
      AllocSegmentClassInit();
    }
    layoutTestPool(d.sg, 10, 0, blocks, segOf);
    ASSERT_EQ(map.initGeometry(d.sg, 0), E_OK);
    map.myAddr = Me;
    map.deallocList.setLocalNode(Me);
    region.pin();
    ASSERT_EQ(region.init(&map, 2), E_OK);
    region.owner = Me;
    d.formatLog(8, {1, 2});
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
    map.lfP = lf;
    for (int s = 0; s < 2; s++)
    {
      segs[s] = region.seg(s);
      ASSERT_NE(segs[s], nullptr);
      ASSERT_EQ(segs[s]->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
      ASSERT_EQ(segs[s]->markAllFree(), E_OK);
      segs[s]->release();
      segs[s]->recDA.recDA.setNULL();
      segs[s]->recDA.recDA.append(DiskAddr96(1, static_cast<uint64_t>(600 + 8 * s)));
      segs[s]->recDA.nSectors = 0;
    }
    regionErrLines.clear();
    syslogWriteP = regionCaptureLine;
  }
  void TearDown() override
  {
    if (!up)
      return;
    syslogWriteP = nullptr;
    region.lock(0);
    map.deallocMutex.acquire();
    if (region.isOnDeallocList())
      map.removeRegionFromDeallocList(&region);
    map.deallocMutex.release();
    region.deallocQueue.clear();
    region.unlock();
    if (lf != nullptr)
    {
      EXPECT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    }
    for (AllocSegment *s : segs)
      if (s != nullptr)
        s->logger.cleanup(1);
    region.retire();
    if (lf != nullptr)
    {
      map.lfP = nullptr;
      closeLog(d.sg, lf);
    }
    d.tearDown();
  }
  SuballocData *area(int s) { return reinterpret_cast<SuballocData *>(segs[s]->dataP->hdrP()); }
  int64_t version(int s) { return static_cast<int64_t>(LoadBe64(segs[s]->dataP->hdrP() + 16)); }
  SGDiskData *disk(int i) { return d.sg->sgDesc.diskDataPP[i]; }
  // Free subblocks of disk i in the region, whole chunks and fragments.
  int freeOn(int i)
  {
    const SuballocData *a = area(static_cast<int>(disk(i)->allocSegNum));
    return disk(i)->suballoc.getTotalUnfragmentedSpace(a) + disk(i)->suballoc.getTotalFragmentedSpace(a);
  }
  void markInUse(int i, int first, int n)
  {
    int s = static_cast<int>(disk(i)->allocSegNum);
    ASSERT_EQ(segs[s]->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
    ASSERT_EQ(disk(i)->suballoc.markInUse(first, n, area(s)), E_OK);
    segs[s]->release();
  }
  Errno dealloc(std::vector<deallocFuncshipElement> elems)
  {
    region.lock(0);
    Errno err = region.dealloc(static_cast<int>(elems.size()), elems.data());
    region.unlock();
    return err;
  }
};

// 300 runs of one segment are freed in two segment updates (256 and 44).
TEST_F(RegionAllocTest, RunsOfOneSegmentGoInBatchesOf256)
{
  layout({10, 5}, {0, 1});
  markInUse(0, 0, 300);
  int before = freeOn(0);
  std::vector<deallocFuncshipElement> elems;
  for (int i = 0; i < 300; i++)
    elems.push_back({0, 1, static_cast<uint32_t>(i)});
  int64_t v0 = version(0), v1 = version(1);
  EXPECT_EQ(dealloc(elems), E_OK);
  EXPECT_EQ(version(0), v0 + 2) << "two logged updates";
  EXPECT_EQ(version(1), v1);
  EXPECT_EQ(freeOn(0), before + 300);
  EXPECT_EQ(map.regionStats.freed, 300);
  EXPECT_EQ(map.regionStats.freedSubblocks, 300);
}

// Interleaved runs of two segments make one update each; runs on disks
// that cannot take frees are skipped, reported unless the disk is only
// being deleted.
TEST_F(RegionAllocTest, RunsAreGroupedBySegmentAndBadDisksSkipped)
{
  layout({5, 5}, {0, 1});
  struct
  {
    const char *what;
    int disk1Status;
    int badIndex;  // an extra run on this disk index, 0: none
    int n109;
    bool disk1Freed;
  } cases[] = {
    {"both disks in use", InUse, 0, 0, true},
    {"disk 1 being deleted", BeingDeleted, 0, 0, false},
    {"disk 1 not in use: each run reported", NotInUse, 0, 3, false},
    {"an index past the disks", InUse, 7, 1, true},
    {"a negative index", InUse, -3, 1, true},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    markInUse(0, 0, 3);
    markInUse(1, 0, 3);
    disk(1)->status = c.disk1Status;
    int free0 = freeOn(0), free1 = freeOn(1);
    int64_t v0 = version(0), v1 = version(1);
    std::vector<deallocFuncshipElement> elems = {{0, 1, 0}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}, {0, 1, 2}, {1, 1, 2}};
    if (c.badIndex != 0)
      elems.insert(elems.begin() + 1, deallocFuncshipElement{c.badIndex, 1, 0});
    regionErrLines.clear();
    EXPECT_EQ(dealloc(elems), E_OK);
    disk(1)->status = InUse;
    EXPECT_EQ(errors109(), c.n109);
    EXPECT_EQ(version(0), v0 + 1);
    EXPECT_EQ(freeOn(0), free0 + 3);
    EXPECT_EQ(version(1), v1 + (c.disk1Freed ? 1 : 0));
    EXPECT_EQ(freeOn(1), free1 + (c.disk1Freed ? 3 : 0));
    if (!c.disk1Freed)
    {
      EXPECT_EQ(dealloc({{1, 1, 0}, {1, 1, 1}, {1, 1, 2}}), E_OK);
    }
  }
}

// A run allocated from the region names the disk and the sector of its
// subblock; a disk with no room left gives 252 and the invalid address.
TEST_F(RegionAllocTest, AllocationGivesTheDiskAddress)
{
  layout({5, 5}, {0, 1});
  DiskAddr96 da;
  int64_t lsn = 0;
  unsigned held = 2;
  int free1 = freeOn(1);
  region.lock(0);
  ASSERT_EQ(region.alloc(1, 4, &da, &lsn, &held), E_OK);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(da.getDiskNum(), 2);
  EXPECT_GT(lsn, 0);
  EXPECT_EQ(freeOn(1), free1 - 4);
  int sub = -1;
  for (int i = 0; i < 160 && sub < 0; i++)
  {
    Bit f = static_cast<Bit>(1);
    ASSERT_EQ(disk(1)->suballoc.testSubblock(i, area(1), &f), E_OK);
    if (static_cast<int>(f) == 0)
      sub = i;
  }
  EXPECT_EQ(static_cast<int64_t>(da.getSector()), SGAllocSet::allocSubblk2DiskSector(2, sub, 2, d.sg));

  markInUse(0, 0, 160);
  region.lock(0);
  EXPECT_EQ(region.alloc(0, 32, &da, &lsn, &held), 252);
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(da == *DiskAddr96::invalidDiskAddrP);
  EXPECT_EQ(map.regionStats.allocs, 1);
  EXPECT_EQ(map.regionStats.tooHard, 1);
}

// Queued frees reach the segment only once the log is on disk past them;
// an entry beyond the flush number goes along when its records are
// already forced, and stays when they are not.
TEST_F(RegionAllocTest, LocalFlushForcesTheLogFirst)
{
  layout({5, 5}, {0, 1});
  struct
  {
    bool forcedFirst;
    int freed;
    int forces;
  } cases[] = {{true, 70, 0}, {false, 64, 1}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.forcedFirst);
    markInUse(0, 0, 70);
    // A logged change, not yet forced, that the frees wait for.
    DiskAddr96 da;
    int64_t last = 0;
    unsigned held = 1;
    region.lock(0);
    ASSERT_EQ(region.alloc(1, 1, &da, &last, &held), E_OK);
    ASSERT_GT(last, lf->getForceLsn());
    int before = freeOn(0);
    for (int i = 0; i < 64; i++)
    {
      region.lock(0);
      ASSERT_EQ(map.queueDealloc(&region, deallocFuncshipElement{0, 1, static_cast<uint32_t>(i)}, last), E_OK);
      region.unlock();
    }
    int64_t firstSeq = region.deallocQueue.queueHeadP->seqNum;
    // The second entry's records: already forced, or not yet written.
    region.lock(0);
    ASSERT_EQ(map.queueDealloc(&region, deallocFuncshipElement{0, 6, 64}, c.forcedFirst ? last : last + (1 << 20)),
              E_OK);
    region.unlock();
    if (c.forcedFirst)
    {
      ASSERT_EQ(forceTo(lf, last), E_OK);
    }
    int nFlushed = 0, nRelays = 0, nQueries = 0, nForces = 0;
    region.lock(0);
    EXPECT_EQ(region.flushDealloc(firstSeq, &nFlushed, &nRelays, &nQueries, &nForces), E_OK);
    region.unlock();
    EXPECT_EQ(nFlushed, c.freed);
    EXPECT_EQ(nForces, c.forces);
    EXPECT_GE(lf->getForceLsn(), last);
    EXPECT_EQ(freeOn(0), before + c.freed);
    EXPECT_EQ(region.deallocQueue.totSubblocksQueued, 70 - c.freed);
    region.lock(0);
    region.deallocQueue.clear();
    map.deallocMutex.acquire();
    map.removeRegionFromDeallocList(&region);
    map.deallocQueueSubblocks = 0;
    region.deallocFlushedSeq = 0;
    map.deallocMutex.release();
    region.unlock();
  }
}

}  // namespace
