// The allocation set as the file system's block allocator: a file
// allocator reached through getAllocP places its blocks, replica by
// replica, through the set into the pool map's regions on file-backed
// disks, and frees go through the set to the pool map.
#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>

#include <set>
#include <vector>
#include <utility>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/ReplicaAvailability.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/fs/alloc/tests/localAllocFixture.h"
#include "qx/tasking/TriggerPoint.h"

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

// While a pool holds space taken in memory, the commit of an address
// whose replica cannot be looked at is an error the address update
// returns, never a success with that replica's allocation unlogged: a
// disk of no pool, and a sector outside the map.  A replica whose region
// is not in memory here holds nothing uncommitted and commits as it is.
TEST_F(AllocSetBlocksTest, ACommitOfNewSpaceRefusesAReplicaItCannotLookAt)
{
  FileAllocator *a = fileAllocator();
  ASSERT_NE(a, nullptr);
  fsDiskAddr good;
  ASSERT_EQ(a->alloc(2, Block, 1, &good, nullptr), E_OK);
  delete a;
  set->newSpaceRuns = 1;
  map.newSpaceRuns = 1;
  struct Case
  {
    const char *what;
    uint32_t disk;
    uint64_t sector;
    Errno want;
  } cases[] = {
      {"the replicas as placed", 0, 0, E_OK},
      {"a disk of no pool", 7, 64, E_INVAL},
      {"a sector past the disk", 0, uint64_t(1) << 40, E_INVAL},
  };
  for (const Case &c : cases)
  {
    fsDiskAddr da = good;
    if (c.want != E_OK)
      da.da[1] = DiskAddr96(c.disk, c.sector);
    EXPECT_EQ(set->commitNewSpace(da, false), c.want) << c.what;
  }
  set->newSpaceRuns = 0;
  map.newSpaceRuns = 0;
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

// A disk index names a disk of the table or nothing: an index from an
// address read from disk that lies outside it is refused with 22 through
// either entry point, and nothing is placed or counted as placed.
TEST_F(AllocSetBlocksTest, ADiskIndexOutsideTheTableIsRefused)
{
  struct Case
  {
    int diskIndex;
    bool restricted;
  } cases[] = {{2, false}, {1000, false}, {-2, false}, {INT32_MIN, false},
               {2, true},  {-1, true},    {-5, true},  {1 << 20, true}};
  for (const Case &c : cases)
  {
    DiskAddr96 da;
    int64_t lsn = 0;
    const int64_t before = map.restrictedStats.calls + map.replicaStats.calls;
    Errno err = c.restricted ? set->allocRestricted(nullptr, 0, c.diskIndex, Block, 1, &da, &lsn)
                             : set->allocReplica(nullptr, 0, fsDiskAddr(), c.diskIndex, Block, 1, &da, &lsn);
    EXPECT_EQ(err, E_INVAL) << c.diskIndex << (c.restricted ? " restricted" : " replica");
    EXPECT_EQ(da, *DiskAddr96::invalidDiskAddrP) << c.diskIndex;
    EXPECT_EQ(map.restrictedStats.calls + map.replicaStats.calls, before + 1) << c.diskIndex;
  }
  EXPECT_EQ(granted, 0) << "no region was asked for";
}

// A restricted allocator places every block on its one disk through the
// set and the real map, and the set answers a disk's free full blocks from
// the figures the manager gave the pool's map.
TEST_F(AllocSetBlocksTest, RestrictedBlocksAndPerDiskFiguresGoThroughTheSet)
{
  for (int diskIndex = 0; diskIndex < 2; diskIndex++)
  {
    FileAllocator *a = fileAllocator(StripeRestricted, diskIndex);
    ASSERT_NE(a, nullptr);
    for (int b = 0; b < 3; b++)
    {
      fsDiskAddr da;
      ASSERT_EQ(a->alloc(1, Block, 1, &da, nullptr), E_OK) << diskIndex << " block " << b;
      ASSERT_EQ(da.nValidDiskAddrs, 1);
      EXPECT_EQ(da.da[0].getDiskNum(), diskIndex + 1);
    }
    delete a;
  }
  EXPECT_GT(map.restrictedStats.calls, 0);

  const freeInfoPerDisk figures[2] = {{40, 3}, {17, 0}};
  map.setFreeInfoForAllDisks(0, static_cast<AMRealTime>(SGAllocSet::secondsNow()), 2, figures, 0);
  EXPECT_EQ(set->getDiskFreeSpace(0), 40);
  EXPECT_EQ(set->getDiskFreeSpace(1), 17);
  EXPECT_EQ(set->getDiskFreeSpace(2), 0) << "no such disk";
}

// An allocation shipped here goes to the map of the named disk's pool,
// whatever pool the message names; a disk that takes no allocations
// answers 223 from a current descriptor copy, and that is the answer (the
// set takes a new copy only when the descriptor moved meanwhile).
TEST_F(AllocSetBlocksTest, AShippedAllocationGoesToTheDisksPool)
{
  onList(0);
  DiskAddr96 da;
  ASSERT_EQ(set->allocRemote(5, 7, NoAMCursor, -1, AllocMask(), 1, Block, 1, 0, fsDiskAddr(), &da), E_OK);
  EXPECT_EQ(da.getDiskNum(), 2);
  EXPECT_EQ(set->allocRemote(5, 8, NoAMCursor, -1, AllocMask(), -1, Block, 1, 1, fsDiskAddr(), &da), 244)
      << "no disk named: the message's pool, which has no map here";
  disk(1)->status = Suspended;
  EXPECT_EQ(set->allocRemote(0, 9, NoAMCursor, -1, AllocMask(), 1, Block, 1, 0, fsDiskAddr(), &da), E_CONFIGCHANGE);
  disk(1)->status = InUse;
  EXPECT_EQ(map.remoteStats.calls, 2);
}

// The placement check of every kept block: a replica must lie on a disk
// whose availability is OK.  Disk 0 recovering: a one-replica block the
// round robin put there is moved to disk 1 and the old replica freed
// (222), or at strictness 2 given back whole (222); a block on disk 1, or
// a two-replica block, stays.  With both disks recovering no replica can
// be moved (218) and the block goes back.
TEST_F(AllocSetBlocksTest, TheCheckMovesABlockOffADiskThatIsNotAvailable)
{
  struct Case
  {
    const char *name;
    int32_t avail0, avail1;
    int strict, replicas;
    int moved, refused, failed;  // results over 4 blocks: 222 kept, 222 given back, 218
  } cases[] = {
    {"all available", DiskAvailable, DiskAvailable, 1, 1, 0, 0, 0},
    {"disk 0 recovering", DiskRecovering, DiskAvailable, 1, 1, 2, 0, 0},
    {"disk 0 recovering, not strict", DiskRecovering, DiskAvailable, 0, 1, 2, 0, 0},
    {"disk 0 recovering, strictness 2", DiskRecovering, DiskAvailable, 2, 1, 0, 2, 0},
    {"disk 0 recovering, two replicas", DiskRecovering, DiskAvailable, 1, 2, 0, 0, 0},
    {"both recovering", DiskRecovering, DiskRecovering, 1, 1, 0, 0, 4},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    disk(0)->availability = c.avail0;
    disk(1)->availability = c.avail1;
    FileAllocator *a = fileAllocator();
    ASSERT_NE(a, nullptr);
    int moved = 0, refused = 0, failed = 0;
    for (int b = 0; b < 4; b++)
    {
      const int64_t freesBefore = map.deallocStats.addrs;
      fsDiskAddr da;
      Errno err = a->alloc(c.replicas, Block, c.strict, &da, nullptr);
      if (err == E_OK)
      {
        ASSERT_EQ(da.nValidDiskAddrs, c.replicas);
        EXPECT_EQ(map.deallocStats.addrs, freesBefore);
      }
      else if (err == E_NOBALAVAIL && da.nValidDiskAddrs == 1)
      {
        moved++;
        EXPECT_EQ(da.da[0].getDiskNum(), 2) << "the new replica is on the available disk";
        EXPECT_EQ(map.deallocStats.addrs, freesBefore + 1) << "the old replica is freed";
      }
      else if (err == E_NOBALAVAIL)
      {
        refused++;
        EXPECT_EQ(da.nValidDiskAddrs, 0);
      }
      else
      {
        EXPECT_EQ(err, E_NO_REPLICA_REPLACED);
        EXPECT_EQ(da.nValidDiskAddrs, 0) << "given back";
        failed++;
      }
      if (c.replicas == 1 && c.avail0 != DiskAvailable)
      {
        for (int r = 0; r < da.nValidDiskAddrs; r++)
          EXPECT_EQ(da.da[r].getDiskNum(), 2) << "block " << b;
      }
    }
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(failed, c.failed);
    delete a;
  }
  disk(0)->availability = disk(1)->availability = DiskAvailable;
}

// The check itself: no slot, no replacement (222); a replica on a disk
// of the table that is OK passes; with a slot the replica is moved into
// the failure group the others leave free, and an address naming no disk
// of the table counts as having no available replica.
TEST_F(AllocSetBlocksTest, TheCheckCountsOnlyReplicasOnAvailableDisks)
{
  disk(0)->availability = DiskUnavailable;
  fsDiskAddr onDisk0;
  onDisk0.nSubblocks = Block;
  onDisk0.append(DiskAddr96(1, 64));
  int index = 7;
  DiskAddr96 got;
  int64_t lsn = 0;
  EXPECT_EQ(CheckFsDaAvailability(d.sg, 0, onDisk0, 1, 1, nullptr, &index, &got, &lsn), E_NOBALAVAIL);
  EXPECT_EQ(index, -1);
  fsDiskAddr nowhere;
  nowhere.nSubblocks = Block;
  nowhere.append(DiskAddr96(99, 64));
  EXPECT_EQ(CheckFsDaAvailability(d.sg, 0, nowhere, 1, 0, nullptr, &index, &got, &lsn), E_NOBALAVAIL);
  disk(0)->availability = DiskRecovering;
  EXPECT_EQ(CheckFsDaAvailability(d.sg, 0, onDisk0, 1, 1, nullptr, &index, &got, &lsn), E_OK)
    << "recovering disks allowed";
  Bitmap *scratch = nullptr;
  ASSERT_EQ(CheckFsDaAvailability(d.sg, 0, onDisk0, 1, 0, &scratch, &index, &got, &lsn), E_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(got.getDiskNum(), 2);
  EXPECT_NE(scratch, nullptr);
  EXPECT_GT(lsn, 0) << "the new replica's allocation was logged";
  fsDiskAddr moved;
  moved.nSubblocks = Block;
  moved.append(got);
  EXPECT_EQ(set->dealloc(moved, 0, 0), E_NOENT);
  delete scratch;
  disk(0)->availability = DiskAvailable;
}

// The pool map with a region cache: region 3 cached and owned here, its
// segments formatted free.  Frees through the set reach that region: one
// without a log position at once, one with a position queued on the
// region until the set's flush applies it.
class AllocSetCachedRegionTest : public AllocSetBlocksTest
{
 public:
  AllocRegionHashTab *htP = nullptr;
  AllocRegion *cached = nullptr;
  static constexpr RegionId R = 3;

  void SetUp() override
  {
    AllocSetBlocksTest::SetUp();
    if (HasFatalFailure())
      return;
    static bool registered = false;
    if (!registered)
    {
      registered = true;
      ASSERT_EQ(AllocRegionHashTab::registerObjType(), E_OK);
    }
    htP = AllocRegionHashTab::create();
    ASSERT_NE(htP, nullptr);
    map.regionCacheP = htP;
    ASSERT_NO_FATAL_FAILURE(cacheRegion(R, &cached));
  }
  void TearDown() override
  {
    if (htP != nullptr)
    {
      if (lf != nullptr)
      {
        EXPECT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
      }
      for (RegionId r : extra)
        dropRegion(r);
      dropRegion(R);
      map.regionCacheP = nullptr;
      AllocRegionHashTab::destroy(htP);
    }
    AllocSetBlocksTest::TearDown();
  }
  // Region r cached, owned here and all free (dropped at the end when
  // it is not R).
  void cacheRegion(RegionId r, AllocRegion **regPP)
  {
    AllocRegionInfo info{};
    info.regionId = r;
    info.owner = Me;
    AMTime t = 1;
    ASSERT_EQ(map.initRegion(r, map.allocMgrCount, SGAllocMap::PurposeMgmt, &t, &info, regPP), E_OK);
    if (r != R)
      extra.push_back(r);
    for (unsigned sg = 0; sg < 2; sg++)
    {
      AllocSegment *segP = nullptr;
      ASSERT_EQ((*regPP)->getAllocSegmentP(sg, 1, &segP), E_OK);
      ASSERT_NO_FATAL_FAILURE(freeSegment(segP, static_cast<int>(r), static_cast<int>(sg)));
    }
    (*regPP)->unlock();
  }
  std::vector<RegionId> extra;
  // A cached region out of the map's lists and unbound, as the region
  // cache's own tests leave their regions.
  void dropRegion(RegionId r)
  {
    AllocRegion *regP = nullptr;
    if (map.lockRegion(r, 0, SGAllocMap::PurposeMgmt, &regP) != E_OK)
      return;
    for (int sg = 0; sg < regP->segList.count; sg++)
      if (AllocSegment *segP = regP->segList.at(sg))
        segP->logger.cleanup(1);
    map.allocMutex.acquire();
    if (regP->isOnOwnedList())
      map.removeRegionFromOwnedList(regP);
    if (regP->isOnChangedList())
      map.removeRegionFromChangedList(regP);
    map.allocMutex.release();
    regP->unlock();
    regP->unbind();
  }
  // A full block on disk 0 of cached region r straight from it: its
  // address, or 252 once the disk's share is used up.
  Errno take(DiskAddr96 *daP, int64_t *lsnP, RegionId r = R)
  {
    AllocRegion *regP = nullptr;
    Errno err = map.lockRegion(r, 0, SGAllocMap::PurposeMgmt, &regP);
    if (err != E_OK)
      return err;
    unsigned held = 1;
    regP->pin();
    err = regP->alloc(0, Block, daP, lsnP, &held);
    regP->unpin();
    if (held)
      regP->unlock();
    return err;
  }
};

// A region the manager grants this node is installed only under the
// manager that is current: the set's manager change count, which moves
// with every manager this node adopts.
TEST_F(AllocSetCachedRegionTest, OwnershipIsInstalledOnlyUnderTheCurrentManagersCount)
{
  set->setMutex.acquire();
  set->setAllocMgrAddr(Me, 0, 0);
  const int now = set->change;
  set->setMutex.release();
  const RegionId R2 = R + 1;
  AllocRegionInfo info{};
  info.regionId = R2;
  info.owner = Me;
  AMTime t = 2;
  AllocRegion *regP = nullptr;
  EXPECT_EQ(map.initRegion(R2, now - 1, SGAllocMap::PurposeMgmt, &t, &info, &regP), E_NOT_MANAGER);
  EXPECT_EQ(regP, nullptr);
  ASSERT_EQ(map.initRegion(R2, now, SGAllocMap::PurposeMgmt, &t, &info, &regP), E_OK);
  ASSERT_NE(regP, nullptr);
  EXPECT_EQ(regP->owner, Me);
  EXPECT_TRUE(regP->isOnOwnedList());
  regP->unlock();
  dropRegion(R2);
}

TEST_F(AllocSetCachedRegionTest, FreesThroughTheSetReachTheRegion)
{
  std::vector<DiskAddr96> got;
  int64_t lsn = 0;
  for (;;)
  {
    DiskAddr96 da;
    Errno err = take(&da, &lsn);
    if (err != E_OK)
    {
      ASSERT_EQ(err, E_ALLOC_TOO_HARD);
      break;
    }
    EXPECT_EQ(regionOf(da), R);
    got.push_back(da);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(BlocksPerDisk));

  // No log position: applied to the region at once.
  fsDiskAddr first;
  first.nSubblocks = Block;
  first.append(got[1]);
  const int64_t immediate = map.deallocStats.immediate;
  ASSERT_EQ(set->dealloc(first, 0, 0), E_OK);
  EXPECT_EQ(map.deallocStats.immediate, immediate + 1);
  DiskAddr96 again;
  ASSERT_EQ(take(&again, &lsn), E_OK);
  EXPECT_EQ(again, got[1]) << "the freed block is the region's only free one";

  // A log position: queued on the region, applied by the set's flush.
  fsDiskAddr second;
  second.nSubblocks = Block;
  second.append(got[2]);
  ASSERT_EQ(set->dealloc(second, lf->getLastLsn(), 0), E_OK);
  EXPECT_EQ(map.deallocList.nRegions, 1);
  EXPECT_EQ(take(&again, &lsn), E_ALLOC_TOO_HARD) << "still queued";
  SGPoolIdList pools;
  ASSERT_EQ(pools.addToList(0), E_OK);
  ASSERT_EQ(set->flushDeallocQueue(pools, 0x12), E_OK);  // up to the highest queued, forcing the log
  EXPECT_EQ(map.deallocList.nRegions, 0);
  ASSERT_EQ(take(&again, &lsn), E_OK);
  EXPECT_EQ(again, got[2]);
}

// One change frees blocks of disk 0 in two regions (a removed file whose
// blocks came from both): each region is told of its own space only, for
// a region that is not told of its freed space is never searched for it
// again.
TEST_F(AllocSetCachedRegionTest, FreesWithAChangeInTwoRegionsAreCountedToEach)
{
  const RegionId R2 = R + 1;
  AllocRegion *second = nullptr;
  ASSERT_NO_FATAL_FAILURE(cacheRegion(R2, &second));
  std::vector<fsDiskAddr> addrs;
  int64_t lsn = 0;
  for (RegionId r : {R, R, R2})
  {
    DiskAddr96 da;
    ASSERT_EQ(take(&da, &lsn, r), E_OK);
    ASSERT_EQ(regionOf(da), r);
    fsDiskAddr a;
    a.nSubblocks = Block;
    a.append(da);
    addrs.push_back(a);
  }
  const int64_t before[2] = {cached->freeUnfragDelta, second->freeUnfragDelta};

  FreeWithChange frees;
  frees.prepareFrees(d.sg, addrs.data(), static_cast<int>(addrs.size()));
  ASSERT_TRUE(frees.hold());
  // The change the frees end: an allocation's record begins the compound.
  int64_t changeLsn = 0;
  RepDiskAddr segAddr;
  segAddr.append(DiskAddr96(1, static_cast<uint64_t>(1800 + 8 * (2 * R))));
  ASSERT_EQ(lf->append(AllocSegAlloc12LogRec, BeginCompoundRec, LRF_NON_BLOCKING, 0, &changeLsn, "r28442", &segAddr,
                       1, 1LL, 0, 0, 1),
            E_OK);
  int64_t lastLsn = changeLsn;
  ASSERT_EQ(frees.append(&lastLsn), E_OK);
  frees.release();
  frees.finish();
  for (int i = 0; i < 3; i++)
  {
    fsDiskAddr freed, left;
    frees.split(addrs[static_cast<size_t>(i)], &freed, &left, i);
    EXPECT_EQ(freed.nValidDiskAddrs, 1) << "address " << i << " went with the change";
  }
  EXPECT_EQ(cached->freeUnfragDelta - before[0], 2 * Block);
  EXPECT_EQ(second->freeUnfragDelta - before[1], Block);
  ASSERT_EQ(forceTo(lf, lastLsn), E_OK);
  DiskAddr96 again;
  EXPECT_EQ(take(&again, &lsn, R2), E_OK);
  EXPECT_EQ(again, addrs[2].da[0]);
}

// The repair's decision for one metadata address on the two file disks,
// the replicas placed for real through the set.  Each row sets the disks,
// places the old replicas (disk 99 names no disk of the table) and
// checks the four outputs by disk and the result.  Whatever the row,
// newDA holds only old or newly allocated replicas, copyDA only replicas
// of newDA, freeDA only old ones, and the call itself frees nothing.
TEST_F(AllocSetBlocksTest, ARepairPlacesAddsDropsAndKeepsReplicas)
{
  struct Case
  {
    const char *name;
    int flags, wanted;
    int32_t status[2], avail[2], fgId[2];
    std::vector<int> old, wantNew, wantCopy, wantAlloc, wantFree;
    Errno result;
    bool brokenNew;
  } cases[] = {
    {"nothing but rebalance, no slot", REPAIR_REBALANCE, 1, {InUse, InUse}, {DiskAvailable, DiskAvailable},
     {10, 11}, {1}, {1}, {}, {}, {}, E_OK, false},
    {"a missing replica is added in the other group", REPAIR_REPLICATION, 2, {InUse, InUse},
     {DiskAvailable, DiskAvailable}, {10, 11}, {1}, {1, 2}, {2}, {2}, {}, E_OK, false},
    {"a replica sharing a group goes, none can be added", REPAIR_REPLICATION, 2, {InUse, InUse},
     {DiskAvailable, DiskAvailable}, {10, 10}, {1, 2}, {1}, {}, {}, {2}, 219, false},
    {"a replica on a suspended disk moves", REPAIR_EXPOSED, 1, {Suspended, InUse}, {DiskAvailable, DiskAvailable},
     {10, 11}, {1}, {2}, {2}, {2}, {1}, E_OK, false},
    {"a replica on a stopped disk is replaced", REPAIR_REPLICATION, 1, {InUse, InUse},
     {DiskUnavailable, DiskAvailable}, {10, 11}, {1}, {2}, {2}, {2}, {1}, E_OK, false},
    {"no disk left to replace a stopped one", REPAIR_REPLICATION, 1, {InUse, InUse},
     {DiskUnavailable, DiskUnavailable}, {10, 11}, {1}, {1}, {}, {}, {}, 218, false},
    {"a replica on a disk being emptied is dropped", REPAIR_DELETED_DISKS, 2, {BeingEmptied, InUse},
     {DiskAvailable, DiskAvailable}, {10, 11}, {1, 2}, {2}, {}, {}, {1}, E_OK, false},
    {"every replica on deleted disks is lost", REPAIR_DELETED_DISKS, 2, {BeingDeletedP, BeingDeletedP},
     {DiskAvailable, DiskAvailable}, {10, 11}, {1, 2}, {}, {}, {}, {1, 2}, E_DATA_LOST, true},
    {"a replica naming no disk is replaced twice over", REPAIR_REPLICATION, 2, {InUse, InUse},
     {DiskAvailable, DiskAvailable}, {10, 11}, {99}, {1, 2}, {1, 2}, {1, 2}, {}, E_OK, false},
  };
  auto disks = [](const fsDiskAddr &a) {
    std::vector<int> v;
    for (int i = 0; i < a.nValidDiskAddrs; i++)
      v.push_back(a.da[i].getDiskNum());
    std::sort(v.begin(), v.end());
    return v;
  };
  auto holds = [](const fsDiskAddr &a, const DiskAddr96 &r) {
    for (int i = 0; i < a.nValidDiskAddrs; i++)
      if (a.da[i] == r)
        return true;
    return false;
  };
  SGPoolIdList pools;
  ASSERT_EQ(pools.addToList(0), E_OK);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The old replicas are placed while both disks can take them.
    fsDiskAddr old;
    old.nSubblocks = Block;
    for (int dn : c.old)
    {
      DiskAddr96 r(static_cast<uint32_t>(dn), 4096);
      if (dn <= 2)
      {
        SGDescCache *copyP = nullptr;
        ASSERT_EQ(d.sg->acquireSGCopy(&copyP), E_OK);
        int64_t lsn = 0;
        Errno err = set->allocRestricted(copyP, 0, dn - 1, Block, 0, &r, &lsn);
        d.sg->releaseSGCopy(copyP);
        ASSERT_EQ(err, E_OK);
      }
      old.append(r);
    }
    for (int i = 0; i < 2; i++)
    {
      disk(i)->status = c.status[i];
      disk(i)->availability = c.avail[i];
      disk(i)->failureGroupId = c.fgId[i];
    }
    ASSERT_EQ(d.sg->sgDesc.calcStripeGroupParms2(0), E_OK);
    configurationChange(d.sg);
    fsDiskAddr newDA, copyDA, allocDA, freeDA;
    int64_t lsn = 0;
    const int64_t freesBefore = map.deallocStats.addrs;
    const Errno err = PrepareRepair(d.sg, pools, c.flags, BlockKindMetadata, old, c.wanted, 1, &newDA, &copyDA,
                                    &allocDA, &freeDA, nullptr, &lsn, nullptr);
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(disks(newDA), c.wantNew);
    EXPECT_EQ(disks(copyDA), c.wantCopy);
    EXPECT_EQ(disks(allocDA), c.wantAlloc);
    EXPECT_EQ(disks(freeDA), c.wantFree);
    EXPECT_EQ(newDA.isBroken(), c.brokenNew);
    EXPECT_EQ(newDA.nSubblocks, c.brokenNew ? 0 : Block);
    if (allocDA.nValidDiskAddrs > 0)
    {
      EXPECT_GT(lsn, 0) << "the allocations were logged";
    }
    for (int i = 0; i < newDA.nValidDiskAddrs; i++)
      EXPECT_TRUE(holds(old, newDA.da[i]) || holds(allocDA, newDA.da[i])) << "new replica " << i;
    for (int i = 0; i < copyDA.nValidDiskAddrs; i++)
      EXPECT_TRUE(holds(newDA, copyDA.da[i]));
    for (int i = 0; i < freeDA.nValidDiskAddrs; i++)
      EXPECT_TRUE(holds(old, freeDA.da[i]));
    for (int i = 0; i < 2; i++)
    {
      disk(i)->status = InUse;
      disk(i)->availability = DiskAvailable;
      disk(i)->failureGroupId = 10 + i;
    }
    ASSERT_EQ(d.sg->sgDesc.calcStripeGroupParms2(0), E_OK);
    configurationChange(d.sg);
    EXPECT_EQ(map.deallocStats.addrs, freesBefore) << "the call itself frees nothing";
    std::vector<DiskAddr96> used(allocDA.da, allocDA.da + allocDA.nValidDiskAddrs);
    for (int i = 0; i < old.nValidDiskAddrs; i++)
      if (old.da[i].getDiskNum() <= 2)
        used.push_back(old.da[i]);
    for (const DiskAddr96 &r : used)
    {
      fsDiskAddr one;
      one.nSubblocks = Block;
      one.append(r);
      (void)set->dealloc(one, 0, 0);
    }
  }
}

// What the call refuses before it decides anything, and the flags of the
// old address's first replica carried onto every output.
TEST_F(AllocSetBlocksTest, ARepairRefusesBadArgumentsAndCarriesReplicaFlags)
{
  SGPoolIdList pools;
  ASSERT_EQ(pools.addToList(AllPoolsId), E_OK);
  fsDiskAddr old, n, c, a, f;
  old.nSubblocks = Block;
  old.append(DiskAddr96(1u | DA_FLAG_PREALLOC, 64));
  int64_t lsn = 0;
  EXPECT_EQ(PrepareRepair(d.sg, pools, REPAIR_REPLICATION, BlockKindData, old, 1, 1, &n, &c, &a, &f, nullptr, &lsn,
                          nullptr),
            E_INVAL)
    << "a data block needs its file";
  EXPECT_EQ(PrepareRepair(d.sg, pools, REPAIR_REPLICATION, 7, old, 1, 1, &n, &c, &a, &f, nullptr, &lsn, nullptr),
            E_INVAL);
  EXPECT_EQ(PrepareRepair(d.sg, pools, REPAIR_REPLICATION, BlockKindMetadata, old, 3, 1, &n, &c, &a, &f, nullptr,
                          &lsn, nullptr),
            E_INVAL)
    << "three replicas";
  d.sg->panicked = 1;
  EXPECT_EQ(PrepareRepair(d.sg, pools, REPAIR_REPLICATION, BlockKindMetadata, old, 1, 1, &n, &c, &a, &f, nullptr,
                          &lsn, nullptr),
            E_PANIC);
  d.sg->panicked = 0;
  // Disk 1 stopped: the replacement on disk 2 carries the flag of the old
  // first replica, as does the old one in freeDA.
  disk(0)->availability = DiskUnavailable;
  ASSERT_EQ(PrepareRepair(d.sg, pools, REPAIR_REPLICATION, BlockKindMetadata, old, 1, 1, &n, &c, &a, &f, nullptr,
                          &lsn, nullptr),
            E_OK);
  disk(0)->availability = DiskAvailable;
  ASSERT_EQ(n.nValidDiskAddrs, 1);
  EXPECT_EQ(n.da[0].getDiskNum(), 2);
  for (const fsDiskAddr *o : {&n, &c, &a, &f})
  {
    ASSERT_EQ(o->nValidDiskAddrs, 1);
    EXPECT_EQ(o->da[0].getFlags(), DA_FLAG_PREALLOC);
  }
  fsDiskAddr plain;
  plain.nSubblocks = Block;
  plain.append(DiskAddr96(2, a.da[0].getSector()));
  (void)set->dealloc(plain, 0, 0);
}

// Rebalancing places the whole block through the allocator in the slot:
// a placement the allocator keeps comes back unchanged with nothing to
// copy or free; with the trigger point "forceRebalance" fired every block
// is placed anew, the new replica to be copied and the old one freed.
// Without a slot nothing is rebalanced.
TEST_F(AllocSetBlocksTest, ARebalanceKeepsAGoodPlacementUnlessForced)
{
  SGPoolIdList pools;
  ASSERT_EQ(pools.addToList(0), E_OK);
  // The restripe's per-disk counts come from the manager's figures.
  const freeInfoPerDisk figures[2] = {{40, 3}, {40, 3}};
  map.setFreeInfoForAllDisks(0, static_cast<AMRealTime>(SGAllocSet::secondsNow()), 2, figures, 0);
  FileAllocator *a = fileAllocator();
  ASSERT_NE(a, nullptr);
  fsDiskAddr old;
  ASSERT_EQ(a->alloc(1, Block, 1, &old, nullptr), E_OK);
  fsDiskAddr n, c, al, f;
  int64_t lsn = 0;
  EXPECT_EQ(PrepareRepair(d.sg, pools, REPAIR_REBALANCE, BlockKindMetadata, old, 1, 1, &n, &c, &al, &f, &a, &lsn,
                          nullptr),
            E_OK);
  EXPECT_TRUE(n == old && n.nSubblocks == old.nSubblocks);
  EXPECT_EQ(c.nValidDiskAddrs + al.nValidDiskAddrs + f.nValidDiskAddrs, 0);

  // A fresh allocator, as the first call had: unforced it keeps the block.
  delete a;
  a = fileAllocator();
  ASSERT_NE(a, nullptr);
  TriggerPoint::arm("forceRebalance", 1);
  Errno err = PrepareRepair(d.sg, pools, REPAIR_REBALANCE, BlockKindMetadata, old, 1, 1, &n, &c, &al, &f, &a, &lsn,
                            nullptr);
  TriggerPoint::arm("forceRebalance", -1);
  EXPECT_EQ(err, E_OK);
  ASSERT_EQ(n.nValidDiskAddrs, 1);
  EXPECT_FALSE(n.da[0] == old.da[0]) << "placed anew";
  ASSERT_EQ(c.nValidDiskAddrs, 1);
  EXPECT_EQ(c.da[0], n.da[0]);
  ASSERT_EQ(al.nValidDiskAddrs, 1);
  EXPECT_EQ(al.da[0], n.da[0]);
  ASSERT_EQ(f.nValidDiskAddrs, 1);
  EXPECT_EQ(f.da[0], old.da[0]);
  (void)set->dealloc(n, 0, 0);
  (void)set->dealloc(old, 0, 0);

  // No slot: the flag is dropped and nothing else asked, so nothing moves.
  TriggerPoint::arm("forceRebalance", 1);
  err = PrepareRepair(d.sg, pools, REPAIR_REBALANCE, BlockKindMetadata, old, 1, 1, &n, &c, &al, &f, nullptr, &lsn,
                      nullptr);
  TriggerPoint::arm("forceRebalance", -1);
  EXPECT_EQ(err, E_OK);
  EXPECT_TRUE(n == old);
  delete a;
}

}  // namespace
