// Allocating from the regions a pool map owns, on a stripe group of two
// file-backed disks with a recovery log: the alloc list's passes, the
// disk checks, replica placement, the cursor paths and a scripted manager
// that hands out the pool's regions until it has none left.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "qx/fs/alloc/tests/localAllocFixture.h"

namespace {

// An empty list answers 252 at once; a list without room on the disk
// answers 252 without locking a region.
TEST_F(LocalAllocTest, EmptyOrShortListAnswers252)
{
  DiskAddr96 da;
  EXPECT_EQ(local(0, Block, &da), 252);
  EXPECT_TRUE(da == *DiskAddr96::invalidDiskAddrP);
  onList(0);
  int attempts = map.regionStats.allocs + map.regionStats.tooHard + map.regionStats.allocErrors;
  EXPECT_EQ(local(0, BlocksPerDisk * Block + 1, &da), 252);
  EXPECT_EQ(map.regionStats.allocs + map.regionStats.tooHard + map.regionStats.allocErrors, attempts);
}

// Every block of a region's share of a disk, the last one with exactly the
// subblocks asked for on the list; the list's figures follow each one.
TEST_F(LocalAllocTest, ListServesUntilTheDiskIsFull)
{
  onList(0);
  std::set<uint64_t> seen;
  for (int i = 0; i < BlocksPerDisk; i++)
  {
    DiskAddr96 da;
    ASSERT_EQ(local(0, Block, &da), E_OK) << i;
    EXPECT_EQ(da.getDiskNum(), 1);
    EXPECT_EQ(regionOf(da), RegionId(0));
    EXPECT_TRUE(seen.insert(da.getSector()).second);
    map.allocMutex.acquire();
    EXPECT_EQ(map.freeOnDisk(map.allocFreeSpace, 0), (BlocksPerDisk - i - 1) * Block);
    map.allocMutex.release();
  }
  DiskAddr96 da;
  EXPECT_EQ(local(0, Block, &da), 252);
  EXPECT_EQ(local(1, Block, &da), E_OK);
  // A freed block counts again at once.
  free(da);
  map.allocMutex.acquire();
  EXPECT_EQ(map.freeOnDisk(map.allocFreeSpace, 1), BlocksPerDisk * Block);
  map.allocMutex.release();
}

// The first pass avoids regions that other threads use or hold; a region
// in use serves once the others cannot.
TEST_F(LocalAllocTest, RegionsInUseOrLockedWait)
{
  onList(0);
  onList(1);
  AllocRegion *first = regions[0].get();
  DiskAddr96 da;
  first->pin();
  EXPECT_EQ(local(0, Block, &da), E_OK);
  EXPECT_EQ(regionOf(da), RegionId(1)) << "region 0 is in use";
  first->lock(0);
  EXPECT_EQ(local(0, Block, &da), E_OK);
  EXPECT_EQ(regionOf(da), RegionId(1)) << "region 0 is locked";
  first->unlock();
  // Region 1's share of disk 0 used up: region 0, still in use, serves.
  for (int i = 2; i < BlocksPerDisk; i++)
  {
    EXPECT_EQ(local(0, Block, &da), E_OK);
    EXPECT_EQ(regionOf(da), RegionId(1));
  }
  EXPECT_EQ(local(0, Block, &da), E_OK);
  EXPECT_EQ(regionOf(da), RegionId(0));
  first->unpin();
}

// A disk that stopped taking allocations answers 223 once a region with
// room on it is locked.
TEST_F(LocalAllocTest, SuspendedDiskAnswers223)
{
  onList(0);
  disk(0)->status = Suspended;
  DiskAddr96 da;
  EXPECT_EQ(local(0, Block, &da), E_CONFIGCHANGE);
  disk(0)->status = InUse;
  EXPECT_EQ(local(0, Block, &da), E_OK);
}

// A remote allocation without an owned region never asks the manager; a
// local one asks, and after two no-space answers the third attempt gives
// E_NOSPC without asking.
TEST_F(LocalAllocTest, NoRegionAnswers)
{
  grantLimit = 0;
  DiskAddr96 da;
  int64_t lsn = 0;
  AllocCursor *c = nullptr;
  EXPECT_EQ(map.allocLocalRestricted(map.currentDataVersion(), SGAllocMap::AccessRemoteAlloc, 0, Block, 1, &da, &lsn,
                                     &c),
            252);
  EXPECT_EQ(managerCalls, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->disk, 0);
  map.closeCursor(c, 1, 0, 0);
  c = nullptr;
  EXPECT_EQ(map.allocLocalRestricted(map.currentDataVersion(), SGAllocMap::AccessLocalAlloc, 0, Block, 1, &da, &lsn,
                                     &c),
            E_NOSPC);
  EXPECT_EQ(managerCalls, 2);
  map.closeCursor(c, 1, 0, 0);
  // The replica path counts only answers after the list was tried.
  managerCalls = 0;
  c = nullptr;
  EXPECT_EQ(map.allocLocalReplica(map.currentDataVersion(), SGAllocMap::AccessLocalAlloc, 0, fsDiskAddr(), -1, Block,
                                  1, &da, &lsn, &c),
            E_NOSPC);
  EXPECT_EQ(managerCalls, 2);
  map.closeCursor(c, 1, 0, 0);
}

// A cursor the manager told to ship makes the call answer
// E_ALLOC_SHIPPING before anything is tried here.
TEST_F(LocalAllocTest, ShippingCursorAnswersAtOnce)
{
  onList(0);
  map.allocMutex.acquire();
  AllocCursor *c = nullptr;
  ASSERT_EQ(map.openCursor(NoAMCursor, 0, Block, 1, AllocMask(), &c), E_OK);
  c->allocShipNode = NodeAddr(5);
  c->setAmAccess(1, &map.nCursorsAccessed);
  map.allocMutex.release();
  DiskAddr96 da;
  int64_t lsn = 0;
  int allocs = map.regionStats.allocs;
  EXPECT_EQ(map.allocLocalRestricted(map.currentDataVersion(), 1, 0, Block, 1, &da, &lsn, &c), E_ALLOC_SHIPPING);
  EXPECT_EQ(map.allocLocalReplica(map.currentDataVersion(), 1, 0, fsDiskAddr(), -1, Block, 1, &da, &lsn, &c),
            E_ALLOC_SHIPPING);
  EXPECT_EQ(map.regionStats.allocs, allocs);
  map.allocMutex.acquire();
  c->allocShipNode = NodeAddr();
  c->setAmAccess(0, &map.nCursorsAccessed);
  map.closeCursor(c, 1, 0, 1);
  map.allocMutex.release();
}

// Replicas: never in the group of a replica the block has; the preferred
// disk first even so; no disk of the kind gives E_NOSPC.
TEST_F(LocalAllocTest, ReplicaPlacement)
{
  onList(0);
  onList(1);
  const int V = map.currentDataVersion();
  for (int i = 0; i < 4; i++)
  {
    fsDiskAddr a;
    a.append(DiskAddr96(1, 64));
    a.nSubblocks = 1;
    DiskAddr96 da;
    int64_t lsn = 0;
    ASSERT_EQ(map.allocReplica(V, a, -1, Block, 1, &da, &lsn), E_OK) << i;
    EXPECT_EQ(da.getDiskNum(), 2) << "disk 1 is the only other group";
  }
  // Both disks in one group: the preferred disk is still taken, and
  // without it nothing is.
  disk(1)->fgIndex = 0;
  for (int preferred : {1, -1})
  {
    fsDiskAddr a;
    a.append(DiskAddr96(1, 64));
    a.nSubblocks = 1;
    DiskAddr96 da;
    int64_t lsn = 0;
    AllocCursor *c = nullptr;
    grantLimit = 0;
    Errno err = map.allocLocalReplica(V, 1, 0, a, preferred, Block, 1, &da, &lsn, &c);
    if (preferred == 1)
    {
      EXPECT_EQ(err, E_OK);
      EXPECT_EQ(da.getDiskNum(), 2);
    }
    else
    {
      EXPECT_EQ(err, E_NOSPC);
    }
    if (c != nullptr)
      map.closeCursor(c, 1, 0, 0);
  }
  disk(1)->fgIndex = 1;
  // A pool without metadata disks: nothing to draw after the refill.
  for (int i = 0; i < 2; i++)
    disk(i)->holdsMetadata = 0;
  DiskAddr96 da;
  int64_t lsn = 0;
  AllocCursor *c = nullptr;
  EXPECT_EQ(map.allocLocalReplica(V, 1, 0, fsDiskAddr(), -1, 1, 0, &da, &lsn, &c), E_NOSPC);
  if (c != nullptr)
    map.closeCursor(c, 1, 0, 0);
  for (int i = 0; i < 2; i++)
    disk(i)->holdsMetadata = 1;
}

// A pool of 11 regions from a scripted manager: filled until the manager
// has no region left, every block freed, and filled again to the same
// count; the blocks are all different and the list's figures end at 0.
TEST_F(LocalAllocTest, FillFreeFillAgain)
{
  Errno last = E_OK;
  std::vector<DiskAddr96> first = fill(&last);
  EXPECT_EQ(last, E_NOSPC);
  const size_t all = static_cast<size_t>(NRegions) * 2 * BlocksPerDisk;
  EXPECT_EQ(first.size(), all);
  EXPECT_EQ(granted, NRegions);
  std::set<std::pair<int, uint64_t>> distinct;
  for (const DiskAddr96 &da : first)
    distinct.insert({da.getDiskNum(), da.getSector()});
  EXPECT_EQ(distinct.size(), all);
  for (const DiskAddr96 &da : first)
    free(da);
  std::vector<DiskAddr96> second = fill(&last);
  EXPECT_EQ(last, E_NOSPC);
  EXPECT_EQ(second.size(), all);
  EXPECT_EQ(granted, NRegions) << "every region came back from the owned ones";
  map.allocMutex.acquire();
  for (int i = 0; i < map.nRegionsForAlloc; i++)
    EXPECT_FALSE(map.allocRegions[i]->hasFreeSpace());
  map.allocMutex.release();
}

// A restricted search passes over a region with exactly the subblocks
// asked for on the disk: it wants more than that.
TEST_F(LocalAllocTest, RestrictedSearchWantsMoreThanAsked)
{
  own(0);
  const int onDisk = BlocksPerDisk * Block;
  for (int nSub : {onDisk, onDisk - 1})
  {
    map.allocMutex.acquire();
    AllocCursor *c = nullptr;
    ASSERT_EQ(map.openCursor(NoAMCursor, 0, nSub, 1, AllocMask(), &c), E_OK);
    c->changeStamp();
    AllocRegion *regP = nullptr;
    Errno err = map.findRegionForRestricted(c, nSub, &regP);
    map.closeCursor(c, 1, 0, 1);
    map.allocMutex.release();
    if (nSub == onDisk)
    {
      EXPECT_EQ(err, 252);
      EXPECT_EQ(regP, nullptr);
    }
    else
    {
      EXPECT_EQ(err, E_OK);
      ASSERT_NE(regP, nullptr);
      EXPECT_EQ(regP->regNo, RegionId(0));
      regP->unlock();
    }
  }
}

// A held cursor whose groups are no longer the ones the list lacks is
// given up and another opened.
TEST_F(LocalAllocTest, HeldCursorOfOtherGroupsIsReplaced)
{
  grantLimit = 1;
  map.allocMutex.acquire();
  AllocCursor *old = nullptr;
  AllocMask one;
  one.mask = 0x1;
  ASSERT_EQ(map.openCursor(NoAMCursor, -1, Block, 1, one, &old), E_OK);
  map.allocMutex.release();
  AllocCursor *c = old;
  DiskAddr96 da;
  int64_t lsn = 0;
  EXPECT_EQ(map.allocLocalReplica(map.currentDataVersion(), 1, 0, fsDiskAddr(), -1, Block, 1, &da, &lsn, &c), E_OK);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, old);
  EXPECT_EQ(c->fgMask.mask, 0x3u) << "every group: the list had none";
  EXPECT_EQ(old->inUseCount, 0);
  map.closeCursor(c, 1, 0, 0);
}

}  // namespace
