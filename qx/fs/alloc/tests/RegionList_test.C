// The region lists of a pool map, cursor stamps, the free-space record's
// life cycle and display, and the segments' steal routine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"

namespace {

int count(const std::string &text, const std::string &what)
{
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

TEST(RegionListTest, EnqueueDequeueAndRequeue)
{
  AllocRegion a, b, c;
  AllocRegionList owned;
  owned.enqueue(&a);
  EXPECT_EQ(owned.headP, &a);
  EXPECT_EQ(owned.tailP, &a);
  EXPECT_EQ(owned.nRegions, 1);
  EXPECT_EQ(owned.changeCount, 1);
  owned.dequeue(&a);
  EXPECT_EQ(owned.headP, nullptr);
  EXPECT_EQ(owned.tailP, nullptr);
  EXPECT_EQ(owned.nRegions, 0);
  EXPECT_EQ(owned.changeCount, 2);

  owned.enqueue(&a);
  owned.enqueue(&b);
  owned.enqueue(&c);  // head insertion: c b a
  int before = owned.changeCount;
  owned.requeue(&c);
  EXPECT_EQ(owned.changeCount, before) << "the head stays";
  owned.requeue(&a);
  EXPECT_EQ(owned.changeCount, before + 2);
  EXPECT_EQ(owned.headP, &a);
  EXPECT_EQ(owned.tailP, &b);
  EXPECT_EQ(a.nextAllocP, &c);
  EXPECT_EQ(c.nextAllocP, &b);
  EXPECT_EQ(b.prevAllocP, &c);

  // The only element of another list of the same family is not on this
  // one.
  AllocRegion lone;
  AllocRegionList remote;
  remote.enqueue(&lone);
  EXPECT_EQ(owned.verifyRegionOnList(&lone), 0);
  EXPECT_EQ(remote.verifyRegionOnList(&lone), 1);
  EXPECT_DEATH(remote.enqueue(&lone), "verifyOn");
  remote.dequeue(&lone);
  for (AllocRegion *r : {&a, &b, &c})
    owned.dequeue(r);

  // Tail insertion on the others; the free list has both ends.
  FreeRegionList freeList;
  freeList.enqueue(&a);
  freeList.enqueueHead(&b);
  freeList.enqueueTail(&c);
  EXPECT_EQ(freeList.headP, &b);
  EXPECT_EQ(freeList.tailP, &c);
  for (AllocRegion *r : {&a, &b, &c})
    freeList.dequeue(r);
  ChangedRegionList changed;
  changed.enqueue(&a);
  changed.enqueue(&b);
  EXPECT_EQ(changed.headP, &a);
  changed.requeue(&b);
  EXPECT_EQ(changed.tailP, &b);
  changed.dequeue(&a);
  changed.dequeue(&b);
}

TEST(RegionListTest, DeallocListCountsRemoteAndUnknownOwners)
{
  const NodeAddr me(5), other(6);
  DeallocRegionList list(me);
  AllocRegion mine, theirs, unknown;
  mine.owner = me;
  theirs.owner = other;
  struct
  {
    AllocRegion *r;
    int remote, unknownN;
  } steps[] = {{&mine, 0, 0}, {&theirs, 1, 0}, {&unknown, 1, 1}};
  for (const auto &s : steps)
  {
    list.enqueue(s.r);
    EXPECT_EQ(list.nRemoteRegions, s.remote);
    EXPECT_EQ(list.nUnknownRegions, s.unknownN);
  }
  EXPECT_EQ(list.tailP, &unknown);
  for (const auto &s : steps)
    list.dequeue(s.r);
  EXPECT_EQ(list.nRemoteRegions, 0);
  EXPECT_EQ(list.nUnknownRegions, 0);
}

TEST(RegionListTest, CursorStamps)
{
  AllocRegion r;
  struct
  {
    int cId;
    unsigned stamp;
    int nSet;
  } steps[] = {{0, 0, 0}, {0, 5, 1}, {0, 7, 1}, {0, 7, 1}, {3, 1, 2}, {0, 0, 1}, {3, 0, 0}};
  for (const auto &s : steps)
  {
    r.setCursorStamp(s.cId, s.stamp);
    EXPECT_EQ(r.nSet, s.nSet) << s.cId << " " << s.stamp;
  }
  EXPECT_DEATH(r.setCursorStamp(8, 1), "cId < 8");
}

TEST(RegionListTest, FreeSpaceRecordGrowsAndDisplays)
{
  AllocRegionFreeSpace fs;
  ASSERT_EQ(fs.init(16, 8), E_OK);
  fs.perDisk[15].unfrag = 3;
  fs.dataFGs[7] = 2;
  fs.dataSubblocks = 9;
  ASSERT_EQ(fs.init(8, 4), E_OK);
  EXPECT_EQ(fs.nPerDisks, 16);
  EXPECT_EQ(fs.nFGAvailIndexCount, 8);
  EXPECT_EQ(fs.perDisk[15].unfrag, 0);
  EXPECT_EQ(fs.dataFGs[7], 0);
  EXPECT_EQ(fs.dataSubblocks, 0);
  ASSERT_EQ(fs.init(0, 0), E_OK);
  EXPECT_EQ(fs.perDisk, nullptr);
  EXPECT_EQ(fs.dataFGs, nullptr);
  EXPECT_EQ(fs.nPerDisks, 0);

  ASSERT_EQ(fs.init(10, 0), E_OK);
  for (int i = 0; i < 10; i++)
    fs.perDisk[i].unfrag = i + 1;
  fs.dataFGMask[9] = 1;
  std::string out = captureDump([&] { fs.display(); });
  EXPECT_EQ(count(out, "disk["), 2);
  EXPECT_NE(out.find("      disk[8]: 9 10 0 0 0 0 0 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      dataFGMask[8]: 0 1 0 0 0 0 0 0\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, "metaFGMask"), 0);
}

class StealTest : public ::testing::Test
{
 public:
  LogTestDisks d;
  SGAllocMap map;
  TestRegion region;
  void SetUp() override
  {
    d.setUp(512, 4096, 12);
    AllocSegmentClassInit();
    layoutTestPool(d.sg, 4, 1, {2, 2}, {0, 0}, 1, 1);
    ASSERT_EQ(map.initGeometry(d.sg, 0), E_OK);
    region.pin();
    ASSERT_EQ(region.init(&map, 1), E_OK);
  }
  void TearDown() override
  {
    region.retire();
    d.tearDown();
  }
};

TEST_F(StealTest, StealRoutine)
{
  AllocSegment *seg = region.seg(0);
  ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
  ASSERT_EQ(seg->markAllFree(), E_OK);
  seg->dataP->modified = 0;  // as if just read
  seg->changeCount = d.sg->nDiskStatusChanges;
  seg->release();
  Buffer *buf = seg->dataP->bufP;
  auto steal = BufferStealingFunctionsArray[AllocSegStealFunction];
  ASSERT_NE(steal, nullptr);

  // The region is busy.
  region.lock(0);
  EXPECT_EQ(steal(buf, &region, 0, 1, nullptr), E_WOULDBLOCK);
  region.unlock();
  // The stealer cannot wait for a write.
  EXPECT_EQ(steal(buf, &region, 2, 1, nullptr), E_WOULDBLOCK);
  // The record was dropped and re-read recently.
  uint32_t key = ReaccessKey(d.sg->sgDesc.uid.word[0], GenNum(), map.allocMapInode, seg->recordNo);
  PagePoolP->history()->record(key, 1);
  unsigned short tag = 0;
  EXPECT_EQ(steal(buf, &region, 0, 0, &tag), E_BUSY);
  EXPECT_EQ(seg->dataP->bufP, buf);
  // Otherwise it is given up; the summary stays and dataValid with it.
  EXPECT_EQ(steal(buf, &region, 0, 1, nullptr), E_OK);
  EXPECT_EQ(seg->dataP, nullptr);
  EXPECT_EQ(seg->dataValid, 1);
  EXPECT_EQ(seg->totalSpace, 2 * 64);
  delete buf;  // the page pool's part
  // A change of the disk configuration makes the next access read again
  // (which fails until records can be read).
  d.sg->nDiskStatusChanges++;
  EXPECT_NE(seg->access(AllocRegion::lkXW, 1, 1, nullptr), E_OK);
  EXPECT_EQ(seg->dataValid, 0);
}

}  // namespace
