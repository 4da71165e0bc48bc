// A pool map's regions in the region cache: lookups, the ownership the
// manager reports installed (or refused), and runs relayed by another node,
// on daemon threads over a segment in plain memory.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/fs/alloc/tests/regionTableFixture.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

const NodeAddr Third(7);

class RegionInstallTest : public RegionTableTest
{
 protected:
  std::vector<AllocRegion *> used;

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
    // What a deletion leaves: off every list, unbound, idle.
    for (AllocRegion *regP : used)
    {
      if (!regP->isValid())
        continue;
      regP->pin();
      regP->lock(0);
      map.deallocMutex.acquire();
      regP->deallocQueue.clear();
      if (regP->isOnDeallocList())
        map.removeRegionFromDeallocList(regP);
      map.deallocMutex.release();
      regP->unlock();
      regP->unpin();
      map.allocMutex.acquire();
      if (regP->isOnOwnedList())
        map.removeRegionFromOwnedList(regP);
      if (regP->isOnRemoteList())
        map.removeRegionFromRemoteList(regP);
      if (regP->isOnChangedList())
        map.removeRegionFromChangedList(regP);
      map.allocMutex.release();
      regP->unbind();
    }
    RegionTableTest::TearDown();
  }
  AllocRegionInfo info(RegionId r, NodeAddr owner, int64_t freeData)
  {
    AllocRegionInfo i{};
    i.regionId = r;
    i.owner = owner;
    i.freeData = freeData;
    i.status.set(AllocFlags::StatusOnly | AllocFlags::Failed | AllocFlags::Assigned);
    return i;
  }
  // initRegion's result, with the region unlocked again.
  Errno install(RegionId r, int mgrCount, const AllocRegionInfo *infoP, AllocRegion **regPP = nullptr)
  {
    AMTime t = 44;
    AllocRegion *regP = nullptr;
    Errno err = map.initRegion(r, mgrCount, SGAllocMap::PurposeMgmt, &t, infoP, &regP);
    EXPECT_EQ(err == E_OK, regP != nullptr);
    if (regP != nullptr)
    {
      EXPECT_TRUE(regP->isLocked());
      regP->unlock();
      bool known = false;
      for (AllocRegion *u : used)
        known = known || u == regP;
      if (!known)
        used.push_back(regP);
    }
    if (regPP != nullptr)
      *regPP = regP;
    return err;
  }
};

TEST_F(RegionInstallTest, OwnershipReportsAreInstalledOnceAndCheckedAgainstTheManager)
{
  AllocRegion *regP = nullptr;
  EXPECT_EQ(map.lockRegion(5, 0, SGAllocMap::PurposeLocalAlloc, &regP), E_NOENT);
  EXPECT_EQ(regP, nullptr);

  AllocRegionInfo remote = info(5, Other, 100);
  ASSERT_EQ(install(5, 0, &remote, &regP), E_OK);
  EXPECT_TRUE(regP->isValid());
  EXPECT_EQ(regP->owner, Other);
  EXPECT_TRUE(regP->isOnRemoteList());
  EXPECT_EQ(regP->freeDataSubblocks, 100);
  EXPECT_EQ(regP->amTime, 44);
  EXPECT_EQ(regP->status.get(), AllocFlags::Assigned) << "S and F are not taken over";
  EXPECT_EQ(regP->accessTypes, SGAllocMap::PurposeMgmt);

  struct
  {
    const char *what;
    RegionId reportFor;
    NodeAddr owner;
    int mgrCount;
    Errno want;
    NodeAddr ownerAfter;
    int64_t freeAfter;
  } cases[] = {
    {"the same owner again: nothing installed", 5, Other, 0, E_OK, Other, 100},
    {"a report naming another region", 6, Third, 0, E_INVAL, Other, 100},
    {"this node as owner from an old manager", 5, Me, 1, E_NOT_MANAGER, Other, 100},
    {"this node as owner", 5, Me, 0, E_OK, Me, 300},
    {"another owner of a region owned here", 5, Third, 0, E_NOT_MANAGER, Me, 300},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    AllocRegionInfo i = info(c.reportFor, c.owner, 300);
    EXPECT_EQ(install(5, c.mgrCount, &i), c.want);
    ASSERT_EQ(map.lockRegion(5, 0, SGAllocMap::PurposeLocalAlloc, &regP), E_OK) << "kept and unlocked";
    EXPECT_EQ(regP->owner, c.ownerAfter);
    EXPECT_EQ(regP->freeDataSubblocks, c.freeAfter);
    regP->unlock();
  }
  EXPECT_TRUE(regP->isOnOwnedList());
  EXPECT_FALSE(regP->isOnRemoteList());
  EXPECT_EQ(regP->prevOwner, Other);
  EXPECT_EQ(regP->accessTypes, SGAllocMap::PurposeMgmt | SGAllocMap::PurposeLocalAlloc);

  // Without a report the region is only made valid.
  ASSERT_EQ(install(8, 0, nullptr, &regP), E_OK);
  EXPECT_TRUE(regP->isValid());
  EXPECT_EQ(regP->owner, NodeAddr());
}

// Runs relayed by another node are taken only for a cached region owned
// here that is not being deleted; the others answer 1 (not the owner).
TEST_F(RegionInstallTest, RelayedRunsNeedARegionOwnedHere)
{
  AllocRegionInfo mine = info(1, Me, 10), theirs = info(2, Other, 10);
  AllocRegion *regP = nullptr;
  ASSERT_EQ(install(1, 0, &mine, &regP), E_OK);
  ASSERT_EQ(install(2, 0, &theirs), E_OK);
  struct
  {
    RegionId r;
    bool deleting;
    Errno want;
  } cases[] = {{9, false, 1}, {2, false, 1}, {1, true, 1}, {1, false, E_OK}};
  int notOwner = 0;
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.r);
    if (c.deleting)
      regP->state |= AllocRegion::StBeingDeleted;
    EXPECT_EQ(map.deallocRemote(0, c.r, 0, nullptr), c.want);
    regP->state &= ~AllocRegion::StBeingDeleted;
    notOwner += c.want == 1 ? 1 : 0;
    EXPECT_EQ(map.deallocStats.remNotOwner, notOwner);
  }
  EXPECT_EQ(map.deallocStats.remReqs, 4);
  EXPECT_EQ(map.deallocStats.remServing, 0);
  EXPECT_EQ(map.deallocRemote(0, 1, -1, nullptr), E_INVAL);
}

// A use of a region ends by keeping it on the changed list when this node
// allocated or freed in it, else by deleting it; deleting an owned region
// applies its queued frees and gives it back to the manager; a second
// deleter that does not wait gets 11.
TEST_F(RegionInstallTest, RegionsAreKeptOrDeletedAfterUse)
{
  map.validSegments = 1;
  struct
  {
    const char *what;
    NodeAddr owner;
    unsigned access;
    bool kept;
  } cases[] = {
    {"looked at for another node only", Other, SGAllocMap::PurposeRemoteDealloc, false},
    {"allocated from here", Me, SGAllocMap::PurposeLocalAlloc, true},
    {"owned, used by the manager only", Me, SGAllocMap::PurposeMgmt, false},
  };
  RegionId r = 20;
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    const int32_t relinquishedBefore = map.clientStats.relinquishRequests;
    AllocRegionInfo i = info(r, c.owner, 10);
    AllocRegion *regP = nullptr;
    ASSERT_EQ(install(r, 0, &i, &regP), E_OK);
    ASSERT_EQ(map.lockRegion(r, 0, c.access, &regP), E_OK);
    regP->accessTypes = c.access;
    EXPECT_EQ(map.unlockAndDeleteRegion(regP, E_OK, 0), E_OK);
    AllocRegion *again = nullptr;
    EXPECT_EQ(map.lockRegion(r, 0, SGAllocMap::PurposeMgmt, &again), c.kept ? E_OK : E_NOENT);
    if (c.kept)
    {
      EXPECT_TRUE(again->isOnChangedList());
      again->unlock();
    }
    EXPECT_EQ(map.clientStats.relinquishRequests - relinquishedBefore, !c.kept && c.owner == Me ? 1 : 0);
    r++;
  }

  // Queued frees of an owned region are flushed before it goes.
  AllocRegionInfo i = info(30, Me, 10);
  AllocRegion *regP = nullptr;
  ASSERT_EQ(install(30, 0, &i, &regP), E_OK);
  regP->pin();
  regP->lock(0);
  ASSERT_EQ(map.queueDealloc(regP, deallocFuncshipElement{0, 2, 0}, 0), E_OK);
  // Another thread is deleting it: a deleter that does not wait gets 11.
  regP->state |= AllocRegion::StBeingDeleted;
  map.allocMutex.acquire();
  EXPECT_EQ(map.prepareToDeleteRegion(regP, E_OK, 0), E_AGAIN);
  map.allocMutex.release();
  regP->state &= ~AllocRegion::StBeingDeleted;
  EXPECT_FALSE(regP->isLocked());
  regP->lock(0);
  regP->unpin();
  map.allocMutex.acquire();
  EXPECT_EQ(map.prepareToDeleteRegion(regP, E_OK, 0), E_OK);
  map.allocMutex.release();
  EXPECT_EQ(map.deallocQueueSubblocks, 0);
  EXPECT_EQ(map.getDeallocQueueRegions(), 0);
  EXPECT_EQ(map.deallocStats.deleteReg.reg, 1) << "flushed by the deletion";
  AllocRegion *again = nullptr;
  EXPECT_EQ(map.lockRegion(30, 0, SGAllocMap::PurposeMgmt, &again), E_NOENT);
}

// Panicked, a deletion does not wait for pins to end: a region somebody
// still pins is left, unlocked, for the pinner to lock and let go.  (It
// used to loop holding the lock, and the pinner waited for it for good.)
TEST_F(RegionInstallTest, APanickedDeletionLeavesARegionSomebodyPins)
{
  map.validSegments = 1;
  AllocRegionInfo i = info(50, Me, 10);
  AllocRegion *regP = nullptr;
  ASSERT_EQ(install(50, 0, &i, &regP), E_OK);
  regP->pin();  // the other thread's pin
  ASSERT_EQ(map.lockRegion(50, 0, SGAllocMap::PurposeMgmt, &regP), E_OK);
  sg.panicked = 1;
  map.allocMutex.acquire();
  EXPECT_EQ(map.prepareToDeleteRegion(regP, E_OK, 0), E_PANIC);
  map.allocMutex.release();
  EXPECT_FALSE(regP->isLocked());
  EXPECT_FALSE(regP->isBeingDeleted());
  EXPECT_FALSE(regP->isOnDeletedList());
  // The pinner locks it and lets go.
  AllocRegion *again = nullptr;
  ASSERT_EQ(map.lockRegion(50, 0, SGAllocMap::PurposeMgmt, &again), E_OK);
  EXPECT_EQ(again, regP);
  again->unpin(0);
  again->unlock();
  sg.panicked = 0;
}

// A region cursors allocate from leaves the alloc list as it is deleted,
// and the list packs behind it.
TEST_F(RegionInstallTest, ADeletedRegionLeavesTheAllocList)
{
  map.validSegments = 1;
  AllocRegion *regs[2] = {};
  for (RegionId r : {40, 41})
  {
    AllocRegionInfo i = info(r, Other, 10);
    ASSERT_EQ(install(r, 0, &i, &regs[r - 40]), E_OK);
  }
  map.allocMutex.acquire();
  for (int k = 0; k < 2; k++)
  {
    map.allocRegions[k] = regs[k];
    map.allocFreeSpaceP[k]->regNo = 40 + k;
    regs[k]->state |= AllocRegion::StOnAlloc;
  }
  map.nRegionsForAlloc = 2;
  map.allocMutex.release();

  AllocRegion *regP = nullptr;
  ASSERT_EQ(map.lockRegion(40, 0, SGAllocMap::PurposeMgmt, &regP), E_OK);
  map.allocMutex.acquire();
  EXPECT_EQ(map.prepareToDeleteRegion(regP, E_OK, 0), E_OK);
  EXPECT_EQ(map.nRegionsForAlloc, 1);
  EXPECT_EQ(map.allocRegions[0], regs[1]);
  EXPECT_EQ(map.allocFreeSpaceP[0]->regNo, 41);
  map.allocMutex.release();
  AllocRegion *again = nullptr;
  EXPECT_EQ(map.lockRegion(40, 0, SGAllocMap::PurposeMgmt, &again), E_NOENT);

  // The one left goes the same way.
  ASSERT_EQ(map.lockRegion(41, 0, SGAllocMap::PurposeMgmt, &regP), E_OK);
  map.allocMutex.acquire();
  EXPECT_EQ(map.prepareToDeleteRegion(regP, E_OK, 0), E_OK);
  EXPECT_EQ(map.nRegionsForAlloc, 0);
  map.allocMutex.release();
}

// The replicas of a freed block: one naming no disk of the pool gives 22
// while the other is still queued on its region, created for it; with
// nothing to force and the region owned here the free is tried at once
// (the segment, without a log, refuses it: lost, not queued).
TEST_F(RegionInstallTest, FreedBlockAddresses)
{
  StripeGroupDesc &d = sg.sgDesc;
  d.curFmtVersion = 900;
  d.nAllocRegions = 4;
  d.nSegmentsPerRegion = 1;
  d.bytesPerAllocSegment = 4096;
  d.blockMapType = 0;
  d.subblocksPerFullBlock = 32;
  d.sectorsPerSubblock = 1;
  SGDiskData dd{};
  dd.status = InUse;
  dd.holdsData = dd.holdsMetadata = 1;
  dd.fgIndex = 2;
  dd.allocSegNum = 0;
  dd.allocRegionLen = 100;
  dd.nSectors = 1000;
  d.diskDataPP[0] = &dd;
  d.nDiskDataItems = 1;
  map.nRegions = 4;
  map.validSegments = 1;

  fsDiskAddr a;
  a.append(DiskAddr96(9, 64));
  a.append(DiskAddr96(1, 643));  // region 0, subblock 163
  a.nSubblocks = 3;
  EXPECT_EQ(map.dealloc(a, 5, 2), E_INVAL);
  AllocRegion *regP = nullptr;
  ASSERT_EQ(map.lockRegion(0, 0, SGAllocMap::PurposeLocalAlloc, &regP), E_OK) << "created for the free";
  used.push_back(regP);
  EXPECT_EQ(regP->deallocQueue.totSubblocksQueued, 3);
  ASSERT_NE(regP->deallocQueue.queueHeadP, nullptr);
  EXPECT_EQ(regP->deallocQueue.queueHeadP->elems[0].allocSubblock, 163u);
  EXPECT_EQ(regP->deallocQueue.queueHeadP->maxLsn, 5);
  regP->unlock();
  EXPECT_EQ(map.deallocStats.addrs, 2);
  EXPECT_EQ(map.deallocStats.queued, 1);
  EXPECT_EQ(map.deallocStats.errors, 1);
  EXPECT_EQ(map.deallocList.nUnknownRegions, 1);

  AllocRegionInfo mine = info(0, Me, 10);
  ASSERT_EQ(install(0, 0, &mine), E_OK);
  EXPECT_EQ(map.deallocList.nUnknownRegions, 0) << "the owner is known now";
  fsDiskAddr b;
  b.append(DiskAddr96(1, 643));
  b.nSubblocks = 3;
  EXPECT_EQ(map.dealloc(b, 0, 0), 224);
  EXPECT_EQ(map.deallocStats.lost, 1);
  EXPECT_EQ(map.deallocStats.queued, 1);
  EXPECT_EQ(regP->deallocQueue.totSubblocksQueued, 3);
  EXPECT_EQ(map.deallocStats.userThreads, 0);

  d.diskDataPP[0] = nullptr;
  d.nDiskDataItems = 0;
}

}  // namespace
