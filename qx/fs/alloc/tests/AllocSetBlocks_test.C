// The allocation set as the file system's block allocator: a file
// allocator reached through getAllocP places its blocks, replica by
// replica, through the set into the pool map's regions on file-backed
// disks, and frees go through the set to the pool map.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/fs/alloc/tests/localAllocFixture.h"

namespace {

class AllocSetBlocksTest : public LocalAllocTest
{
 public:
  SGAllocSet *set = nullptr;

  void SetUp() override
  {
    LocalAllocTest::SetUp();
    if (HasFatalFailure())
      return;
    // Disk i in failure group 10 + i, so that the file allocator's copy
    // of the descriptor sees two groups as the map does.
    for (int i = 0; i < 2; i++)
      disk(i)->failureGroupId = 10 + i;
    ASSERT_EQ(d.sg->sgDesc.calcStripeGroupParms2(0), E_OK);
    ASSERT_EQ(disk(0)->fgIndex, 0);
    ASSERT_EQ(disk(1)->fgIndex, 1);
    set = new SGAllocSet(d.sg);
    set->poolMapP[0] = &map;
    set->poolAccess[0].state = PoolValid;
    d.sg->allocSetP = set;
  }
  void TearDown() override
  {
    if (set != nullptr)
    {
      d.sg->allocSetP = nullptr;
      set->poolMapP[0] = nullptr;
      set->poolAccess[0].state = -1;
      delete set;
    }
    // The copies the map and the allocators took go back before the
    // stripe group does.
    if (d.sg != nullptr)
      map.releaseSGCache();
    if (SGDescCache *headP = d.sg != nullptr ? d.sg->sgDescCacheListP.get() : nullptr;
        headP != nullptr && headP->useCount == 1)
      d.sg->releaseSGCopy(headP);
    LocalAllocTest::TearDown();
  }
  FileAllocator *fileAllocator(StripeMethod method = StripeRoundRobin, int restricted = -1)
  {
    Errno err = E_OK;
    FileAllocator *a = newFileAllocator(getAllocP(d.sg), d.sg, 0, method, 1, restricted, &err);
    EXPECT_EQ(err, E_OK);
    return a;
  }
};

TEST_F(AllocSetBlocksTest, TheFileSystemsAllocatorIsTheSetOnceItExists)
{
  EXPECT_EQ(getAllocP(d.sg), static_cast<BaseAllocMap *>(set));
  d.sg->allocSetP = nullptr;
  EXPECT_EQ(getAllocP(d.sg), nullptr);
  Errno err = E_OK;
  EXPECT_EQ(newFileAllocator(getAllocP(d.sg), d.sg, 0, StripeRoundRobin, 1, -1, &err), nullptr);
  EXPECT_EQ(err, 109) << "not supported";
  d.sg->allocSetP = set;
}

// Two-replica blocks from the real map: every block has one replica on
// each disk (the two failure groups), all addresses are distinct, and the
// pool runs out with no space once the regions the manager has are used.
TEST_F(AllocSetBlocksTest, ReplicasPlacedThroughTheSetAreInDistinctFailureGroups)
{
  FileAllocator *a = fileAllocator();
  ASSERT_NE(a, nullptr);
  std::set<std::pair<int, uint64_t>> seen;
  const int blocks = NRegions * BlocksPerDisk;
  for (int b = 0; b < blocks; b++)
  {
    fsDiskAddr da;
    ASSERT_EQ(a->alloc(2, Block, 1, &da, nullptr), E_OK) << "block " << b;
    ASSERT_EQ(da.nValidDiskAddrs, 2);
    EXPECT_NE(da.da[0].getDiskNum(), da.da[1].getDiskNum()) << "block " << b;
    for (int r = 0; r < 2; r++)
      EXPECT_TRUE(seen.insert({da.da[r].getDiskNum(), da.da[r].getSector()}).second) << "block " << b;
  }
  fsDiskAddr da;
  EXPECT_EQ(a->alloc(2, Block, 1, &da, nullptr), E_NOSPC);
  EXPECT_EQ(granted, NRegions);
  delete a;
}

// A block placed through the set is freed through it: both replicas go to
// the pool map's deallocation (this pool map has no region cache, so the
// region lookup answers "no such entry").
TEST_F(AllocSetBlocksTest, AFreeThroughTheSetReachesThePoolMap)
{
  FileAllocator *a = fileAllocator();
  ASSERT_NE(a, nullptr);
  fsDiskAddr first;
  ASSERT_EQ(a->alloc(2, Block, 1, &first, nullptr), E_OK);
  const int64_t before = map.deallocStats.addrs;
  EXPECT_EQ(set->dealloc(first, 0, 0), E_NOENT);
  EXPECT_EQ(map.deallocStats.addrs, before + 2);
  delete a;
}

// A disk the descriptor does not name has no free space.
TEST_F(AllocSetBlocksTest, AnUnknownDiskHasNoFreeSpace)
{
  EXPECT_EQ(set->getDiskFreeSpace(7), 0);
  EXPECT_EQ(set->getDiskFreeSpace(-1), 0);
}

// A pool without an open map answers the access error and places nothing.
TEST_F(AllocSetBlocksTest, APoolWithoutAMapIsRefused)
{
  DiskAddr96 da;
  int64_t lsn = 0;
  EXPECT_EQ(set->allocReplica(nullptr, 3, fsDiskAddr(), -1, Block, 1, &da, &lsn), 244);
  EXPECT_EQ(da, *DiskAddr96::invalidDiskAddrP);
  EXPECT_EQ(set->allocRestricted(nullptr, 3, 0, Block, 1, &da, &lsn), 244);
  EXPECT_EQ(set->allocReplica(nullptr, 0, fsDiskAddr(), -1, Block, 1, &da, &lsn), E_OK);
  EXPECT_NE(da, *DiskAddr96::invalidDiskAddrP);
}

}  // namespace
