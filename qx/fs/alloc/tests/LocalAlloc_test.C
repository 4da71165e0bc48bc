// Allocating from the regions a pool map owns, on a stripe group of two
// file-backed disks with a recovery log: the alloc list's passes, the
// disk checks, replica placement, the cursor paths and a scripted manager
// that hands out the pool's regions until it has none left.
#include <errno.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "qx/fs/alloc/tests/scriptedShipping.h"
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

// A disk that is down is left out of the draw while a disk up has room
// (it would miss the block's write), and drawn only when none has.
TEST_F(LocalAllocTest, TheDrawLeavesOutADownDiskWhileADiskUpHasRoom)
{
  onList(0);
  const int V = map.currentDataVersion();
  disk(1)->availability = DiskUnavailable;
  grantLimit = 0;
  auto draw = [&](DiskAddr96 *daP) {
    int64_t lsn = 0;
    AllocCursor *c = nullptr;
    Errno err = map.allocLocalReplica(V, 1, 0, fsDiskAddr(), -1, Block, 1, daP, &lsn, &c);
    if (c != nullptr)
      map.closeCursor(c, 1, 0, 0);
    return err;
  };
  for (int i = 0; i < BlocksPerDisk; i++)
  {
    DiskAddr96 da;
    ASSERT_EQ(draw(&da), E_OK) << i;
    EXPECT_EQ(da.getDiskNum(), 1) << i;
  }
  // The disk up is full: the down one takes the block, to be repaired
  // when it is back.
  DiskAddr96 da;
  EXPECT_EQ(draw(&da), E_OK);
  EXPECT_EQ(da.getDiskNum(), 2);
  disk(1)->availability = DiskAvailable;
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

// An allocation shipped here from another node is served from the owned
// regions only: without one it answers 252 (never E_NOSPC) and the
// manager is not asked; with one the answer leaves once the log holds the
// allocation, and the cursor the requester named is closed again.
TEST_F(LocalAllocTest, AShippedAllocationIsServedFromOwnedRegionsOnly)
{
  grantLimit = 0;
  DiskAddr96 da;
  for (unsigned isReplica : {0u, 1u})
  {
    EXPECT_EQ(map.allocRemote(nullptr, 7, NoAMCursor, -1, AllocMask(), isReplica ? -1 : 0, Block, 1, isReplica,
                              fsDiskAddr(), &da),
              252)
        << isReplica;
  }
  EXPECT_EQ(managerCalls, 0);
  EXPECT_EQ(map.remoteStats.tooHard, 2);

  onList(0);
  const int64_t before = lf->getLastLsn();
  ASSERT_EQ(map.allocRemote(nullptr, 7, 0x00010003, 1, AllocMask(), 1, Block, 1, 0, fsDiskAddr(), &da), E_OK);
  EXPECT_EQ(da.getDiskNum(), 2);
  const int64_t record = lf->getLastLsn();
  EXPECT_GT(record, before);
  lf->mutex.acquire();
  EXPECT_GE(lf->highestForceLsn, record) << "the reply left before the log held the allocation";
  lf->mutex.release();
  map.allocMutex.acquire();
  for (int i = 0; i < AllocCursorIds; i++)
    EXPECT_EQ(map.allocCursors[i]->inUseCount, 0) << i;
  map.allocMutex.release();

  // A replica away from the other one's group.
  fsDiskAddr other;
  other.append(da);
  DiskAddr96 second;
  ASSERT_EQ(map.allocRemote(nullptr, 8, NoAMCursor, -1, AllocMask(), -1, Block, 1, 1, other, &second), E_OK);
  EXPECT_EQ(second.getDiskNum(), 1);
  // No group left for another replica: 252 too.
  other.append(second);
  EXPECT_EQ(map.allocRemote(nullptr, 9, NoAMCursor, -1, AllocMask(), -1, Block, 1, 1, other, &da), 252);
  // Nor a metadata cursor in a pool of no metadata disk (no space here).
  for (int i = 0; i < 2; i++)
    disk(i)->holdsMetadata = 0;
  EXPECT_EQ(map.allocRemote(nullptr, 10, 0x00010004, -1, AllocMask(), -1, 1, 0, 1, fsDiskAddr(), &da), 252);
  for (int i = 0; i < 2; i++)
    disk(i)->holdsMetadata = 1;
  EXPECT_EQ(managerCalls, 0);
}

// The numbers of a shipped allocation come from another node: those the
// pool cannot hold are refused with 22 before anything is allocated.
TEST_F(LocalAllocTest, AShippedAllocationTheTableCannotHoldIs22)
{
  onList(0);
  fsDiskAddr onDisk0;
  onDisk0.append(DiskAddr96(1, 0));
  fsDiskAddr broken;
  broken.setBroken();
  fsDiskAddr three;
  three.nValidDiskAddrs = 3;
  struct
  {
    const char *what;
    int cursorDisk, disk, nSub;
    unsigned isReplica;
    const fsDiskAddr *others;
  } cases[] = {
    {"no subblocks", -1, 0, 0, 0, nullptr},
    {"more than a block", -1, 0, Block + 1, 0, nullptr},
    {"a disk past the table", -1, 2, Block, 0, nullptr},
    {"a disk below -1", -1, -2, Block, 1, nullptr},
    {"a restricted allocation on no disk", -1, -1, Block, 0, nullptr},
    {"a cursor disk past the table", 2, 0, Block, 0, nullptr},
    {"a broken address", -1, -1, Block, 1, &broken},
    {"three replicas", -1, -1, Block, 1, &three},
    {"the replica's own disk", -1, 0, Block, 1, &onDisk0},
  };
  const int allocs = map.regionStats.allocs;
  for (const auto &c : cases)
  {
    DiskAddr96 da;
    EXPECT_EQ(map.allocRemote(nullptr, 7, 0x00010003, c.cursorDisk, AllocMask(), c.disk, c.nSub, 1, c.isReplica,
                              c.others != nullptr ? *c.others : fsDiskAddr(), &da),
              E_INVAL)
        << c.what;
  }
  EXPECT_EQ(map.regionStats.allocs, allocs);
  EXPECT_EQ(managerCalls, 0);
}

// Shipping to the cursor's node: the node's answer is the result, except
// that a failed node, one without room or one that ships further makes
// the manager be asked again, and a region it grants sends the caller back
// to allocating here (E_AGAIN).
TEST_F(LocalAllocTest, AShipThatTheNodeCannotServeAsksTheManagerAgain)
{
  struct
  {
    const char *what;
    Errno nodeAnswer;
    int grant;
    Errno result;
    int managerAsked;
  } cases[] = {
    {"no room there, a region granted", 252, 1, E_AGAIN, 1},
    {"the node failed, none left", 233, 0, E_NOSPC, 1},
    {"another answer", KovaErrno(ENOSYS), 0, KovaErrno(ENOSYS), 0},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    resetScriptedShipping();
    scriptedShippingRecord.shipAnswer = c.nodeAnswer;
    grantLimit = granted + c.grant;
    managerCalls = 0;
    map.allocMutex.acquire();
    AllocCursor *cur = nullptr;
    ASSERT_EQ(map.openCursor(NoAMCursor, -1, Block, 1, AllocMask(), &cur), E_OK);
    cur->allocShipNode = NodeAddr(5);
    cur->setAmAccess(1, &map.nCursorsAccessed);
    map.allocMutex.release();
    DiskAddr96 da;
    EXPECT_EQ(map.allocShip(cur, 0, -1, Block, 1, &da, 1, nullptr), c.result);
    EXPECT_EQ(scriptedShippingRecord.shipCalls, 1);
    EXPECT_EQ(scriptedShippingRecord.shipTarget, NodeAddr(5));
    EXPECT_EQ(managerCalls, c.managerAsked);
    EXPECT_EQ(granted, grantLimit);
    map.allocMutex.acquire();
    cur->allocShipNode = NodeAddr();
    cur->setAmAccess(0, &map.nCursorsAccessed);
    map.closeCursor(cur, 1, 0, 1);
    map.allocMutex.release();
  }
  EXPECT_EQ(regions[0]->owner, Me) << "the granted region is this node's";
  EXPECT_FALSE(regions[0]->isLocked());
}

}  // namespace
