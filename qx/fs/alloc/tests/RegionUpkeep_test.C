// A pool map's region upkeep on regions of the region cache: which regions
// the reductions give back or drop, revokes, the changed-list reports and
// the second recovery phase, with the requests to the manager scripted; on
// daemon threads over a segment in plain memory.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/scriptedShipping.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/fs/alloc/tests/scriptedAllocMgr.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/tests/regionTableFixture.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

const int Period = 10;

class RegionUpkeep : public RegionTableTest
{
 protected:
  std::vector<AllocRegion *> used;
  ScriptedAllocMgrRecord &req = scriptedAllocMgrRecord;
  ScriptedShippingRecord &cli = scriptedShippingRecord;
  // The regions given back to the manager: its relinquish reports.
  int givenBack() const
  {
    int n = 0;
    for (int k = 0; k < req.updateCalls && k < ScriptedAllocMgrRecord::MaxCalls; k++)
      n += req.updateType[k] == allocMsgTypeRelinquishRegion ? 1 : 0;
    return n;
  }
  int32_t savedFmt = 0;

  void SetUp() override
  {
    RegionTableTest::SetUp();
    if (HasFatalFailure())
      return;
    map.myAddr = Me;
    map.deallocList.setLocalNode(Me);
    map.regionCacheP = htP;
    map.syncPeriod = Period;
    // The cases of a table share the map: its counters start afresh.
    map.clientStats = {};
    if (map.allocCursors[0] == nullptr)
    {
      ASSERT_EQ(map.createCursors(), E_OK);
    }
    savedFmt = sg.sgDesc.curFmtVersion;
    sg.sgDesc.curFmtVersion = 1000;
    resetScriptedAllocMgr();
    req.scripted = true;
    resetScriptedShipping();
  }
  void TearDown() override
  {
    // Whatever is still cached goes the way a deletion goes.
    for (RegionId r = 0; r < 400; r++)
    {
      AllocRegion *regP = nullptr;
      if (map.lockRegion(r, 0, SGAllocMap::PurposeMgmt, &regP) != E_OK)
        continue;
      map.allocMutex.acquire();
      EXPECT_EQ(map.prepareToDeleteRegion(regP, E_OK, 0), E_OK);
      map.allocMutex.release();
    }
    resetScriptedAllocMgr();
    sg.mountedHere = 0;
    sg.sgDesc.curFmtVersion = savedFmt;
    RegionTableTest::TearDown();
  }

  // A cached region owned by owner, with a current summary of freeData
  // subblocks, used last in period localPeriod; on the free list when
  // onFree (owned regions only).
  AllocRegion *region(RegionId r, NodeAddr owner, int64_t freeData, int32_t localPeriod, bool onFree)
  {
    AllocRegionInfo i{};
    i.regionId = r;
    i.owner = owner;
    i.freeData = freeData;
    AMTime t = 1;
    AllocRegion *regP = nullptr;
    EXPECT_EQ(map.initRegion(r, 0, SGAllocMap::PurposeMgmt, &t, &i, &regP), E_OK);
    if (regP == nullptr)
      return nullptr;
    map.allocMutex.acquire();
    map.removeRegionFromFreeList(regP);
    regP->markDataValid(map.currentDataVersion());
    regP->localPeriod = localPeriod;
    if (onFree)
      map.addRegionToFreeList(regP, 0);
    map.allocMutex.release();
    regP->unlock();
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
  std::vector<RegionId> listed(const AllocRegionList &l)
  {
    std::vector<RegionId> v;
    map.allocMutex.acquire();
    for (AllocRegion *p = l.headP; p != nullptr; p = p->nextAllocP.get())
      v.push_back(p->regNo);
    map.allocMutex.release();
    return v;
  }
  void onChanged(AllocRegion *regP)
  {
    map.allocMutex.acquire();
    map.addRegionToChangedList(regP);
    map.allocMutex.release();
  }
  void giveTable(AllocRegion *regP, int n)
  {
    regP->freeInfoPerDiskP = new freeInfoPerDisk[static_cast<size_t>(n)]();
    regP->freeInfoNDisks = n;
  }
};

// Regions are made oldest first, so region 0 is the one held longest.
TEST_F(RegionUpkeep, OwnedRegionsAreGivenBackOldestFirstWhileTheListsAreLong)
{
  const int Cur = Period, Old = 1;
  struct Case
  {
    const char *what;
    std::vector<int> periods;  // per region, oldest first
    int nFree;                 // the first nFree regions with space are on the free list
    int maxOwned, maxFree, relinquish;
    std::vector<RegionId> gone;
    int noSpace = -1;  // a region without free space
  } cases[] = {
    {"10 owned, limits 8/8, all current: the two oldest", std::vector<int>(10, Cur), 10, 8, 8, 0, {0, 1}},
    {"8 owned, 6 free of 4, all current: none passes", std::vector<int>(8, Cur), 6, 8, 4, 0, {}},
    {"above the quarter: one unused for long goes", {Old, Cur, Cur}, 3, 8, 8, 0, {0}},
    {"at the quarter: nothing goes", {Old, Cur}, 2, 8, 8, 0, {}},
    {"above half: one unused in this period and the last goes", {Cur - 2, Cur, Cur, Cur, Cur}, 5, 8, 8, 0, {0}},
    {"above half: one used in the last period stays", {Cur - 1, Cur, Cur, Cur, Cur}, 5, 8, 8, 0, {}},
    // The oldest has no space: it goes but does not count.
    {"two to relinquish within the limits", {Old, Old, Old, Old}, 4, 8, 8, 2, {0, 1, 2}, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    int n = static_cast<int>(c.periods.size());
    for (int i = 0; i < n; i++)
      ASSERT_NE(region(static_cast<RegionId>(i), Me, i == c.noSpace ? 0 : 100, c.periods[static_cast<size_t>(i)],
                       i < c.nFree),
                nullptr);
    map.allocMutex.acquire();
    map.maxOwnedRegions = c.maxOwned;
    map.maxFreeRegions = c.maxFree;
    map.regionsToRelinquish = c.relinquish;
    map.reduceOwnedList(0);
    int relinquishLeft = map.regionsToRelinquish;
    map.allocMutex.release();
    EXPECT_EQ(relinquishLeft, 0);
    std::vector<RegionId> gone;
    for (int i = 0; i < n; i++)
      if (!cached(static_cast<RegionId>(i)))
        gone.push_back(static_cast<RegionId>(i));
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(givenBack(), static_cast<int>(c.gone.size()));
    EXPECT_EQ(map.clientStats.reduceOwned.count, static_cast<int>(c.gone.size()));
    EXPECT_EQ(map.clientStats.reduceOwned.running, 0);
    // The next case starts from an empty cache.
    TearDown();
    SetUp();
  }
}

TEST_F(RegionUpkeep, ARegionUsedWhileItsLockIsAwaitedIsKept)
{
  AllocRegion *oldest = region(0, Me, 100, 1, true);
  ASSERT_NE(region(1, Me, 100, Period, true), nullptr);
  ASSERT_NE(region(2, Me, 100, Period, true), nullptr);
  map.maxOwnedRegions = map.maxFreeRegions = 4;
  // The oldest is chosen (unused for long, the list above half); its lock
  // is held here.
  oldest->pin();
  oldest->lock(0);
  oldest->unpin();
  Job reducer([this] {
    map.allocMutex.acquire();
    map.reduceOwnedList(0);
    map.allocMutex.release();
  });
  ASSERT_NE(reducer.start(), nullptr);
  ASSERT_TRUE(eventually([&] {
    map.allocMutex.acquire();
    bool waiting = oldest->isDisOwned();
    map.allocMutex.release();
    return waiting;
  }));
  map.allocMutex.acquire();
  oldest->localPeriod = Period;
  map.allocMutex.release();
  oldest->unlock();
  reducer.done.wait();
  EXPECT_TRUE(cached(0));
  EXPECT_EQ(listed(map.ownedRegions).size(), 3u);
  EXPECT_FALSE(oldest->isDisOwned());
  EXPECT_EQ(oldest->inUse, 0);
  EXPECT_EQ(givenBack(), 0);
}

TEST_F(RegionUpkeep, RemoteRegionsAreDroppedOldestFirstBeyondTheirLimit)
{
  struct Case
  {
    const char *what;
    int n, period, max;
    int dropped;
  } cases[] = {
    {"17 of 16, all current: the oldest", 17, Period, 16, 1},
    {"16 of 16, all current: none", 16, Period, 16, 0},
    {"5 of 16, unused for long: every one", 5, 1, 16, 5},
    {"3 of 16, used two periods ago: none", 3, Period - 2, 16, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.n; i++)
      ASSERT_NE(region(static_cast<RegionId>(i), Other, 0, c.period, false), nullptr);
    map.allocMutex.acquire();
    map.maxRemoteRegions = c.max;
    map.reduceRemoteList(0);
    map.allocMutex.release();
    EXPECT_EQ(static_cast<int>(listed(map.remoteRegions).size()), c.n - c.dropped);
    if (c.dropped == 1)
    {
      EXPECT_FALSE(cached(0));
    }
    EXPECT_EQ(map.clientStats.reduceRemote.count, c.dropped);
    EXPECT_EQ(givenBack(), 0) << "a remote region is not given back";
    TearDown();
    SetUp();
  }
}

TEST_F(RegionUpkeep, ARevokedRegionIsMarkedAndGivenBack)
{
  ASSERT_NE(region(7, Me, 100, Period, true), nullptr);
  ASSERT_NE(region(8, Other, 0, Period, false), nullptr);
  struct Case
  {
    RegionId r;
    const char *what;
  } cases[] = {{7, "owned here"}, {8, "cached as another's"}, {9, "not cached"}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    resetScriptedAllocMgr();
    req.scripted = true;
    EXPECT_EQ(map.revokeOwnership(5, 0, c.r), E_OK);
    EXPECT_FALSE(cached(c.r));
    ASSERT_EQ(givenBack(), 1);
    EXPECT_EQ(req.sentRegion[0], c.r);
    EXPECT_EQ(req.sentOwner[0], NodeAddr()) << "given back: owned by none";
    EXPECT_NE(req.sentStatus[0] & AllocFlags::Revoked, 0u);
  }
  EXPECT_EQ(map.clientStats.revokeRegions, 3);
  EXPECT_EQ(map.clientStats.revokeErrors, 0);
  EXPECT_TRUE(listed(map.ownedRegions).empty());
}

TEST_F(RegionUpkeep, ChangedRegionsAreReportedInMessagesOfOneKind)
{
  struct Case
  {
    const char *what;
    int n;
    int tableEvery;  // every k-th region has a 32-entry table (0: none)
    unsigned all, perDiskOnly;
    bool reportedThisPeriod;
    std::vector<int> messages;  // records per message
    std::vector<int> nDisks;    // per message
    int left;                   // regions left on the changed list
  } cases[] = {
    {"300 without tables", 300, 0, 0, 0, false, {128, 128, 44}, {0, 0, 0}, 0},
    {"61 with 32 entries", 61, 1, 0, 0, false, {60, 1}, {32, 32}, 0},
    {"mixed, in list order", 4, 2, 0, 0, false, {2, 2}, {0, 32}, 0},
    {"already reported this period", 3, 0, 0, 0, true, {}, {}, 3},
    {"already reported, all asked for", 3, 0, 1, 0, true, {3}, {0}, 0},
    {"per-disk only", 4, 2, 0, 1, false, {2}, {32}, 2},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    resetScriptedAllocMgr();
    req.scripted = true;
    std::vector<AllocRegion *> regs;
    for (int i = 0; i < c.n; i++)
    {
      AllocRegion *regP = region(static_cast<RegionId>(i), Me, 0, Period, false);
      ASSERT_NE(regP, nullptr);
      if (c.tableEvery > 0 && (i + 1) % c.tableEvery == 0)
        giveTable(regP, 32);
      regP->updateSent = c.reportedThisPeriod ? Period : Period - 1;
      onChanged(regP);
      regs.push_back(regP);
    }
    ASSERT_EQ(map.flushChangedList(c.all, c.perDiskOnly, 0), E_OK);
    ASSERT_EQ(req.updateCalls, static_cast<int>(c.messages.size()));
    for (size_t k = 0; k < c.messages.size(); k++)
    {
      EXPECT_EQ(req.updateType[k], allocMsgTypeUpdateRegion);
      EXPECT_EQ(req.updateN[k], c.messages[k]);
      EXPECT_EQ(req.updateNDisks[k], c.nDisks[k]);
    }
    if (c.tableEvery == 2 && !c.perDiskOnly)
    {
      ASSERT_EQ(req.nSent, 4);
      EXPECT_EQ(req.sentRegion[0], 0u);
      EXPECT_EQ(req.sentRegion[1], 2u);
      EXPECT_EQ(req.sentRegion[2], 1u);
      EXPECT_EQ(req.sentRegion[3], 3u);
    }
    EXPECT_EQ(map.changedRegions.nRegions, c.left);
    // Every pin the report held is gone once the answer came.
    for (AllocRegion *regP : regs)
      EXPECT_EQ(regP->inUse, 0) << regP->regNo;
    TearDown();
    SetUp();
  }
}

// What the manager's answer does while a report of region 0 travels:
// the region given makes a change of free space meanwhile, then the
// manager's figures arrive.
struct WhileReported
{
  static AllocRegion *changedP;
  static int64_t change;
  static int64_t mgrFree;
  static void onUpdate(SGAllocMap *mapP, int)
  {
    if (changedP != nullptr)
      mapP->updateStatCounters(changedP, change, change);
    mapP->setStatCounters(mgrFree, mgrFree, 0);
  }
};
AllocRegion *WhileReported::changedP = nullptr;
int64_t WhileReported::change = 0;
int64_t WhileReported::mgrFree = 0;

// The free space statfs shows is the manager's figures and the changes
// made here that no report has carried yet: a report takes its regions'
// changes with their figures, so each change counts once, also one made
// in another region while the report is on its way and the manager's
// figures come back without it.
TEST_F(RegionUpkeep, EveryChangeOfFreeSpaceCountsOnceAcrossReportsAndTheManagersFigures)
{
  SGAllocSet set(&sg);
  sg.allocSetP = &set;
  struct Unhook
  {
    StripeGroup &sg;
    ~Unhook()
    {
      sg.allocSetP = nullptr;
      scriptedAllocMgrRecord.onUpdate = nullptr;
    }
  } unhook{sg};
  map.setStatCounters(1000, 1000, 0);
  AllocRegion *r0 = region(0, Me, 0, Period, false);
  AllocRegion *r1 = region(1, Me, 0, Period, false);
  ASSERT_NE(r0, nullptr);
  ASSERT_NE(r1, nullptr);
  auto report = [&](AllocRegion *regP) {
    regP->updateSent = Period - 1;
    onChanged(regP);
    ASSERT_EQ(map.flushChangedList(0, 0, 0), E_OK);
  };
  req.onUpdate = WhileReported::onUpdate;

  map.updateStatCounters(r0, -32, -32);  // a block taken in region 0
  EXPECT_EQ(sg.statFreeDataSubblocks, 968);
  // Region 0's report; two blocks are taken in region 1 before the
  // manager's figures, which hold region 0's block, come back.
  WhileReported::changedP = r1;
  WhileReported::change = -64;
  WhileReported::mgrFree = 968;
  report(r0);
  EXPECT_EQ(sg.statFreeDataSubblocks, 904);
  EXPECT_EQ(r0->freeDataDelta, 0);
  EXPECT_EQ(r1->freeDataDelta, -64);
  // Region 1's report carries its two blocks: nothing counts twice.
  WhileReported::changedP = nullptr;
  WhileReported::mgrFree = 904;
  report(r1);
  EXPECT_EQ(sg.statFreeDataSubblocks, 904);
  EXPECT_EQ(r1->freeDataDelta, 0);
  // The manager's figures in the answer to another request leave a change
  // not yet reported counted.
  map.updateStatCounters(r0, 32, 32);
  map.setStatCounters(904, 904, 0);
  EXPECT_EQ(sg.statFreeDataSubblocks, 936);
  EXPECT_EQ(r0->freeDataDelta, 32);
}

// A report or declaration the manager did not take (the send failed, it
// refused it, or it answered without figures, as a manager yet to recover
// its regions does) leaves the changes it carried counted here, on their
// region, which waits on the changed list for a later report; the flush
// stops there rather than meet the same answer again.  Taken, they leave
// with the report.
TEST_F(RegionUpkeep, ChangesAReportTheManagerDidNotTakeStayCounted)
{
  struct Case
  {
    const char *what;
    bool declare;
    Errno answer;
    bool takesNothing;
    bool taken;
  } cases[] = {
    {"update, the send fails", false, 233, false, false},
    {"update, refused", false, 13, false, false},
    {"update, answered without figures", false, E_OK, true, false},
    {"update, taken", false, E_OK, false, true},
    {"declaration, the send fails", true, 233, false, false},
    {"declaration, answered without figures", true, E_OK, true, false},
    {"declaration, taken", true, E_OK, false, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    SGAllocSet set(&sg);
    AttachedAllocSet attached(&sg, &set);
    map.setStatCounters(1000, 1000, 0);
    AllocRegion *r0 = region(0, Me, 0, Period, false);
    AllocRegion *r1 = region(1, Me, 0, Period, false);
    ASSERT_NE(r0, nullptr);
    ASSERT_NE(r1, nullptr);
    map.updateStatCounters(r0, -32, -32);
    map.updateStatCounters(r1, -64, -16);
    ASSERT_EQ(sg.statFreeDataSubblocks, 904);
    req.updateAnswer[0] = c.answer;
    req.updateTakesNothing = c.takesNothing;
    if (c.declare)
    {
      for (AllocRegion *regP : {r0, r1})
        if (!regP->isOnOwnedList())
          map.addRegionToOwnedList(regP, 0);
      EXPECT_EQ(map.phase1Recovery(Other, 0), c.answer);
    }
    else
    {
      for (AllocRegion *regP : {r0, r1})
      {
        regP->updateSent = Period - 1;
        onChanged(regP);
      }
      // All of them, as a recovery asks: a region given back to the list
      // is not taken again by the same flush.
      ASSERT_EQ(map.flushChangedList(1, 0, 0), E_OK);
    }
    EXPECT_EQ(req.updateCalls, 1);
    EXPECT_EQ(r0->freeDataDelta, c.taken ? 0 : -32);
    EXPECT_EQ(r1->freeMetaDelta, c.taken ? 0 : -16);
    EXPECT_EQ(r1->isOnChangedList(), !c.taken);
    EXPECT_EQ(sg.statFreeDataSubblocks, c.taken ? 1000 : 904) << "the manager's 1000 are not set anew here";
    if (!c.taken)
    {
      // The next report carries them, and the manager's figures hold
      // them then.
      req.updateAnswer[0] = E_OK;
      req.updateTakesNothing = false;
      ASSERT_EQ(map.flushChangedList(1, 0, 0), E_OK);
      map.setStatCounters(904, 904, 0);
      EXPECT_EQ(sg.statFreeDataSubblocks, 904);
      EXPECT_EQ(r0->freeDataDelta, 0);
      EXPECT_EQ(set.poolFree[0].metaDelta, 0);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(RegionUpkeep, AnEmptyReportGoesOnlyWhenAskedForOnAMountedFileSystem)
{
  struct Case
  {
    unsigned sendIfEmpty;
    int mounted;
    int messages;
  } cases[] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.sendIfEmpty * 10 + c.mounted);
    resetScriptedAllocMgr();
    sg.mountedHere = c.mounted;
    ASSERT_EQ(map.flushChangedList(0, 0, c.sendIfEmpty), E_OK);
    ASSERT_EQ(req.updateCalls, c.messages);
    if (c.messages > 0)
    {
      EXPECT_EQ(req.updateN[0], 0);
    }
  }
}

TEST_F(RegionUpkeep, PhaseTwoAsksForRegionsAndReportsThemUntilNoneCome)
{
  struct Case
  {
    const char *what;
    std::vector<Errno> answers;
    std::vector<int> granted;
    int requests, reports;
  } cases[] = {
    {"granted, again, no space", {E_OK, E_AGAIN, E_NOSPC}, {1, 0, 0}, 3, 1},
    {"nothing granted", {E_OK}, {0}, 1, 0},
    {"an error", {KovaErrno(ENOSYS)}, {0}, 1, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    resetScriptedAllocMgr();
    req.scripted = true;
    req.requestRegionScripted = static_cast<int>(c.answers.size());
    for (size_t i = 0; i < c.answers.size(); i++)
    {
      req.requestRegionAnswer[i] = c.answers[i];
      req.requestRegionGranted[i] = c.granted[i];
    }
    // A region reported this period already: recovery reports it anyway.
    AllocRegion *regP = region(1, Me, 0, Period, false);
    ASSERT_NE(regP, nullptr);
    regP->updateSent = Period;
    onChanged(regP);
    map.phase2Recovery(NodeAddr(), 0, 0);
    EXPECT_EQ(req.requestRegionCalls, c.requests);
    EXPECT_EQ(req.requestRegionType[0], 8);
    EXPECT_EQ(req.requestRegionWanted, 128);
    EXPECT_EQ(req.nSent, c.reports);
    EXPECT_EQ(map.phase2Outcome, c.answers.back());
    TearDown();
    SetUp();
  }
}

TEST_F(RegionUpkeep, PhaseTwoRefusesAnotherManagerAndASecondFreeSpaceRecovery)
{
  map.phase2Recovery(Other, 0, 0);
  EXPECT_EQ(map.phase2Outcome, 248);
  map.freeSpaceRecoveryRunning = 1;
  map.phase2Recovery(NodeAddr(), 0, 1);
  EXPECT_EQ(map.phase2Outcome, 56);
  EXPECT_EQ(req.requestRegionCalls, 0);
  map.freeSpaceRecoveryRunning = 0;
  // A free-space recovery flushes the owned list (nothing here) and asks
  // for free-space regions.
  map.phase2Recovery(NodeAddr(), 0, 1);
  EXPECT_EQ(req.requestRegionCalls, 1);
  EXPECT_EQ(req.requestRegionType[0], 16);
  EXPECT_EQ(map.freeSpaceRecoveryRunning, 0);
}

TEST_F(RegionUpkeep, AnOwnedRegionIsHandedOutAndAnotherOnesIsAskedFor)
{
  ASSERT_NE(region(1, Me, 100, Period, true), nullptr);
  ASSERT_NE(region(2, Other, 0, Period, false), nullptr);
  AllocRegion *regP = nullptr;
  ASSERT_EQ(map.acquireRegionOwnership(1, &regP), E_OK);
  ASSERT_NE(regP, nullptr);
  EXPECT_TRUE(regP->isLocked());
  regP->unlock();
  // Owned elsewhere: the manager is asked, and the answer is the result
  // (this map belongs to no allocation set: no manager to ask).
  EXPECT_EQ(map.acquireRegionOwnership(2, &regP), E_NOTREADY);
  EXPECT_EQ(regP, nullptr);
  EXPECT_EQ(map.mgrReqStats.ownershipCalls, 1);
  EXPECT_TRUE(cached(2)) << "unlocked again";
  // A segment number from a request that names no segment is refused; a
  // region taken over only for such a request leaves the cache again.
  char buf[64];
  EXPECT_EQ(map.getAllocSegmentData(1, 1, buf, sizeof buf), E_INVAL);
  EXPECT_FALSE(cached(1));
  EXPECT_EQ(givenBack(), 1);
}

TEST_F(RegionUpkeep, AVersionChangeRebuildsEveryStaleOwnedRegionOnceAndReportsIt)
{
  AllocRegion *a = region(1, Me, 100, Period, true);
  AllocRegion *b = region(2, Me, 0, Period, false);
  ASSERT_NE(region(3, Other, 0, Period, false), nullptr);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // The first call takes the list to the current version.
  ASSERT_EQ(map.revalidateOwnedList(), E_OK);
  EXPECT_EQ(map.changedRegions.nRegions, 0);
  configurationChange(&sg);
  EXPECT_FALSE(a->isDataValid());
  ASSERT_EQ(map.revalidateOwnedList(), E_OK);
  EXPECT_TRUE(a->isDataValid());
  EXPECT_TRUE(b->isDataValid());
  EXPECT_TRUE(a->isOnChangedList());
  EXPECT_TRUE(b->isOnChangedList());
  EXPECT_EQ(map.changedRegions.nRegions, 2) << "the remote region is not rebuilt";
  EXPECT_EQ(a->inUse + b->inUse, 0);
  // Once per version.
  map.allocMutex.acquire();
  map.removeRegionFromChangedList(a);
  map.allocMutex.release();
  ASSERT_EQ(map.revalidateOwnedList(), E_OK);
  EXPECT_FALSE(a->isOnChangedList());
}

// An allocation or a free leaves its region where it is: the map's sync
// puts the owned regions with changes not yet reported on the changed
// list, rebuilding first a summary the change left stale (a free in a
// region off the alloc list), and reports them.  Left off the list, the
// blocks of a removed file reached the manager's figures, and the other
// nodes' statfs, only when their region was given back.
TEST_F(RegionUpkeep, TheMapsSyncReportsOwnedRegionsWithUnreportedChanges)
{
  struct Case
  {
    const char *what;
    int64_t change;
    bool stale;
    int reported;
  } cases[] = {
      {"a change, the summary current", 96, false, 1},
      {"a free that left the summary stale", 96, true, 1},
      {"no change", 0, false, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    SGAllocSet set(&sg);
    AttachedAllocSet attached(&sg, &set);
    set.syncPeriod = Period;
    set.allocMgr = Other;
    AllocRegion *regP = region(0, Me, 100, Period - 1, false);
    ASSERT_NE(regP, nullptr);
    ASSERT_TRUE(regP->isOnOwnedList());
    regP->updateSent = Period - 1;
    // The list at the current version: only changes put a region on it.
    ASSERT_EQ(map.revalidateOwnedList(), E_OK);
    ASSERT_FALSE(regP->isOnChangedList());
    map.updateStatCounters(regP, c.change, c.change);
    if (c.stale)
    {
      map.allocMutex.acquire();
      regP->markDataInvalid();
      map.allocMutex.release();
    }
    ASSERT_EQ(map.sync(0x212), E_OK);
    EXPECT_EQ(req.nSent, c.reported);
    EXPECT_TRUE(regP->isDataValid());
    EXPECT_EQ(regP->freeDataDelta, 0);
    EXPECT_EQ(set.poolFree[0].dataDelta, 0);
    TearDown();
    SetUp();
  }
}

// The map's sync: owned regions a new allocation-data version made stale
// are rebuilt and reported to the manager in the same sync; the periodic
// one also gives back what the owned list holds beyond its limits, and
// the manager hears how many regions the period just ended used.
TEST_F(RegionUpkeep, TheMapsSyncReportsStaleRegionsAndThePeriodicOneTrimsTheOwnedList)
{
  const int Closing = 0x212, Periodic = 0x1212;
  struct Case
  {
    int flags;
    bool mgrKnown;  // without one a report would wait for one for good
    int given;      // regions given back
  } cases[] = {{Closing, true, 0}, {Periodic, true, 2}, {Periodic, false, 0}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.flags * 10 + c.mgrKnown);
    // The manager the reports go to.
    SGAllocSet set(&sg);
    AttachedAllocSet attached(&sg, &set);
    set.syncPeriod = Period;
    if (c.mgrKnown)
      set.allocMgr = Other;
    for (RegionId r = 0; r < 10; r++)
      ASSERT_NE(region(r, Me, 100, Period, true), nullptr);
    map.maxOwnedRegions = map.maxFreeRegions = 8;
    map.regionsActive = 6;
    // The first sync takes the owned list to the current version.
    ASSERT_EQ(map.sync(Closing), E_OK);
    EXPECT_EQ(map.activeLastPeriod, 6);
    resetScriptedAllocMgr();
    req.scripted = true;
    configurationChange(&sg);
    map.regionsActive = 3;
    ASSERT_EQ(map.sync(c.flags), E_OK);
    EXPECT_EQ(map.activeLastPeriod, 3);
    EXPECT_EQ(map.regionsActive, 0);
    if (c.mgrKnown)
    {
      EXPECT_EQ(map.changedRegions.nRegions, 0);
      ASSERT_GE(req.updateCalls, 1);
      EXPECT_EQ(req.updateType[0], allocMsgTypeUpdateRegion);
      EXPECT_EQ(req.updateN[0], 10) << "every owned region rebuilt and reported";
    }
    else
    {
      EXPECT_EQ(map.changedRegions.nRegions, 10) << "kept for the next sync or the manager's recovery";
      EXPECT_EQ(req.updateCalls, 0);
    }
    int gone = 0;
    for (RegionId r = 0; r < 10; r++)
    {
      AllocRegion *regP = nullptr;
      if (map.lockRegion(r, 0, SGAllocMap::PurposeMgmt, &regP) != E_OK)
        gone++;
      else
      {
        EXPECT_TRUE(regP->isDataValid()) << r;
        regP->unlock();
      }
    }
    EXPECT_EQ(gone, c.given);
    EXPECT_EQ(givenBack(), c.given);
    EXPECT_EQ(map.clientStats.reduceOwnedSync.count, c.given);
    TearDown();
    SetUp();
  }
}

// A local change of free space that no report will carry any more (that
// of a relinquish the manager refused) leaves the figures at the
// manager's with the map's sync once no region is left to report; one
// whose region still waits for its report stays counted.
TEST_F(RegionUpkeep, TheMapsSyncDropsLocalChangesNoReportWillCarry)
{
  SGAllocSet set(&sg);
  AttachedAllocSet attached(&sg, &set);
  set.syncPeriod = Period;
  map.setStatCounters(1000, 1000, 0);
  AllocRegion *regP = region(0, Me, 0, Period, false);
  AllocRegion *refused = region(1, Me, 0, Period, false);
  ASSERT_NE(regP, nullptr);
  ASSERT_NE(refused, nullptr);
  // Reported in this period already: it stays on the list.
  regP->updateSent = Period;
  onChanged(regP);
  map.updateStatCounters(regP, -32, -32);
  map.updateStatCounters(refused, -64, -64);
  map.addRegionToOwnedList(refused, 0);
  req.updateAnswer[0] = 13;  // refused
  ASSERT_EQ(map.lockRegion(1, 0, SGAllocMap::PurposeMgmt, &refused), E_OK);
  map.allocMutex.acquire();
  EXPECT_EQ(map.prepareToDeleteRegion(refused, E_OK, 0), E_OK);
  map.allocMutex.release();
  ASSERT_EQ(givenBack(), 1);
  EXPECT_EQ(sg.statFreeDataSubblocks, 904) << "the refused relinquish's changes stay counted";
  set.allocMgr = Other;
  req.updateAnswer[0] = E_OK;
  ASSERT_EQ(map.sync(0x212), E_OK);
  EXPECT_EQ(sg.statFreeDataSubblocks, 904) << "a region still waits for its report";
  EXPECT_EQ(regP->freeDataDelta, -32);
  // The next period's sync reports region 0, and then nothing is left to
  // report: the refused changes leave too.
  set.syncPeriod = Period + 1;
  ASSERT_EQ(map.sync(0x212), E_OK);
  EXPECT_EQ(req.nSent, 2) << "the relinquish and region 0's report";
  EXPECT_EQ(regP->freeDataDelta, 0);
  EXPECT_EQ(sg.statFreeDataSubblocks, 1000) << "the manager's 1000 are not set anew here";
  EXPECT_EQ(set.poolFree[0].metaDelta, 0);
}

// The map's sync while a region's change is on it but not yet on the
// changed list (the region is put there as its lock is given up, or by
// the next sync): the change is that region's report's, and leaves once,
// when the manager takes it.  Dropped by the sync as well, the frees of a
// removed file left statfs on the remover short by them (a local change
// of -2,080 subblocks on top of the manager's figures that held the
// frees) until a later sync found no region to report.
TEST_F(RegionUpkeep, TheMapsSyncLeavesARegionsChangeToItsReport)
{
  SGAllocSet set(&sg);
  AttachedAllocSet attached(&sg, &set);
  set.syncPeriod = Period;
  set.allocMgr = Other;
  struct Unhook
  {
    ~Unhook() { scriptedAllocMgrRecord.onUpdate = nullptr; }
  } unhook;
  map.setStatCounters(1000, 1000, 0);
  AllocRegion *r0 = region(0, Me, 0, Period, false);
  AllocRegion *r1 = region(1, Me, 0, Period, false);
  ASSERT_NE(r0, nullptr);
  ASSERT_NE(r1, nullptr);
  ASSERT_EQ(map.revalidateOwnedList(), E_OK);
  r0->updateSent = r1->updateSent = Period - 1;
  onChanged(r0);
  map.updateStatCounters(r0, -32, -32);
  // While the sync reports region 0, 65 blocks are freed in region 1.
  req.onUpdate = WhileReported::onUpdate;
  WhileReported::changedP = r1;
  WhileReported::change = 2080;
  WhileReported::mgrFree = 968;
  ASSERT_EQ(map.sync(0x212), E_OK);
  EXPECT_FALSE(r1->isOnChangedList());
  EXPECT_EQ(r1->freeDataDelta, 2080);
  EXPECT_EQ(sg.statFreeDataSubblocks, 3048) << "region 1's frees wait for its report";
  // Its report, answered with the manager's figures that hold the frees.
  WhileReported::changedP = nullptr;
  WhileReported::mgrFree = 3048;
  onChanged(r1);
  ASSERT_EQ(map.flushChangedList(0, 0, 0), E_OK);
  EXPECT_EQ(sg.statFreeDataSubblocks, 3048);
  EXPECT_EQ(set.poolFree[0].dataDelta, 0);
  EXPECT_EQ(set.poolFree[0].metaDelta, 0);
}

// Regions are reported at most once per period of the allocation set: a
// region reported in one period is reported again by the map's sync of a
// later one.  The map used to keep the period it was made in, so that a
// region once reported waited on the changed list for good, and what was
// freed in it reached the manager's figures, and the other nodes' statfs,
// only when the region was given back minutes later.
TEST_F(RegionUpkeep, TheMapsSyncReportsARegionAgainInALaterPeriodOfTheSet)
{
  SGAllocSet set(&sg);
  AttachedAllocSet attached(&sg, &set);
  set.allocMgr = Other;
  map.setStatCounters(1000, 1000, 0);
  AllocRegion *regP = region(0, Me, 0, Period, false);
  ASSERT_NE(regP, nullptr);
  struct Case
  {
    const char *what;
    int32_t setPeriod;
    int reports;
  } cases[] = {
      {"reported in this period", Period, 0},
      {"the set's next period", Period + 1, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    resetScriptedAllocMgr();
    req.scripted = true;
    regP->updateSent = Period;
    onChanged(regP);
    map.updateStatCounters(regP, 96, 96);
    set.syncPeriod = c.setPeriod;
    ASSERT_EQ(map.sync(0x212), E_OK);
    EXPECT_EQ(map.syncPeriod, c.setPeriod);
    EXPECT_EQ(req.nSent, c.reports);
    EXPECT_EQ(regP->isOnChangedList(), c.reports == 0);
    EXPECT_EQ(regP->freeDataDelta, c.reports == 0 ? 96 : 0);
  }
}

// The map's sync in another thread while a report is on its way: the
// report's region is on no list then, yet its changes are no leftover to
// drop; they leave once, when the manager takes them.  Frees of three
// blocks dropped and then taken out again left statfs three blocks short
// until the next sync.
struct SyncWhileReported
{
  static int64_t mgrFree;
  static void onUpdate(SGAllocMap *mapP, int)
  {
    EXPECT_EQ(mapP->sync(0), E_OK);
    mapP->setStatCounters(mgrFree, mgrFree, 0);
  }
};
int64_t SyncWhileReported::mgrFree = 0;

TEST_F(RegionUpkeep, ASyncWhileAReportTravelsLeavesItsChangesToItsAnswer)
{
  SGAllocSet set(&sg);
  AttachedAllocSet attached(&sg, &set);
  struct Unhook
  {
    ~Unhook() { scriptedAllocMgrRecord.onUpdate = nullptr; }
  } unhook;
  map.setStatCounters(1000, 1000, 0);
  AllocRegion *regP = region(0, Me, 0, Period, false);
  ASSERT_NE(regP, nullptr);
  map.updateStatCounters(regP, 96, 96);  // three blocks freed
  EXPECT_EQ(sg.statFreeDataSubblocks, 1096);
  req.onUpdate = SyncWhileReported::onUpdate;
  SyncWhileReported::mgrFree = 1096;
  regP->updateSent = Period - 1;
  onChanged(regP);
  ASSERT_EQ(map.flushChangedList(0, 0, 0), E_OK);
  EXPECT_EQ(sg.statFreeDataSubblocks, 1096);
  EXPECT_EQ(set.poolFree[0].dataDelta, 0);
  EXPECT_EQ(map.uncarriedData, 0);
  // A later sync finds nothing to drop either.
  req.onUpdate = nullptr;
  ASSERT_EQ(map.sync(0x212), E_OK);
  EXPECT_EQ(sg.statFreeDataSubblocks, 1096);
}

TEST_F(RegionUpkeep, AnOwnedListFlushHandlesEachRegionOncePerStamp)
{
  AllocRegion *a = region(1, Me, 100, Period, true);
  AllocRegion *b = region(2, Me, 0, Period, false);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  a->flushedTime = 7;
  // Two disks (no segment to read): each rebuilt table has two entries.
  const int32_t savedDisks = sg.sgDesc.nDiskDataItems;
  sg.sgDesc.nDiskDataItems = 2;
  // Region 1 was handled with this stamp already; region 2 is rebuilt and
  // reported with its per-disk table.
  Errno err = map.flushOwnedList(0, 7);
  sg.sgDesc.nDiskDataItems = savedDisks;
  ASSERT_EQ(err, E_OK);
  EXPECT_EQ(b->flushedTime, 7);
  EXPECT_EQ(map.flushHelpersRunning, 0);
  ASSERT_EQ(req.updateCalls, 1);
  EXPECT_EQ(req.updateN[0], 1);
  EXPECT_EQ(req.updateNDisks[0], 2);
  EXPECT_EQ(req.sentRegion[0], 2u);
  EXPECT_EQ(b->freeInfoNDisks, 0) << "the table went with the report";
  EXPECT_EQ(req.updateRoom[0], 0) << "a per-disk report carries nothing more";
  // The same stamp again: nothing to do.
  ASSERT_EQ(map.flushOwnedList(0, 7), E_OK);
  EXPECT_EQ(req.updateCalls, 1);
  EXPECT_EQ(a->inUse + b->inUse, 0);
}

TEST(FlushWorkers, OneWorkerPerFourOwnedRegionsUpToTheMaximum)
{
  struct Case
  {
    int nOwned, running, want;
  } cases[] = {{3, 1, 0}, {7, 1, 0}, {8, 1, 1}, {12, 1, 2}, {32, 1, 7}, {500, 1, 7}, {12, 3, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(SGAllocMap::flushWorkersWanted(c.nOwned, c.running, 8), c.want) << c.nOwned << " " << c.running;
}

}  // namespace

namespace {

TEST_F(RegionUpkeep, AFailedOwnerIsForgottenWhereItsRegionsCanBeLockedAtOnce)
{
  const NodeAddr Third(7);
  AllocRegion *plain = region(1, Other, 0, Period, false);
  AllocRegion *busy = region(2, Other, 0, Period, false);
  AllocRegion *held = region(3, Other, 0, Period, false);
  AllocRegion *elsewhere = region(4, Third, 0, Period, false);
  ASSERT_TRUE(plain != nullptr && busy != nullptr && held != nullptr && elsewhere != nullptr);
  busy->state |= AllocRegion::StBeingFlushed;
  held->pin();
  held->lock(0);
  map.allocMutex.acquire();
  map.deallocMutex.acquire();
  map.deallocNodeFailure(Other);
  map.deallocMutex.release();
  map.allocMutex.release();
  held->unlock();
  held->unpin(0);
  busy->state &= ~AllocRegion::StBeingFlushed;
  EXPECT_EQ(plain->owner, NodeAddr()) << "looked up again";
  EXPECT_EQ(plain->prevOwner, Other);
  EXPECT_FALSE(plain->isOnRemoteList());
  EXPECT_EQ(busy->owner, Other) << "its flush sorts it out";
  EXPECT_EQ(held->owner, Other) << "never waited for";
  EXPECT_EQ(elsewhere->owner, Third);
  const std::vector<RegionId> remote = listed(map.remoteRegions);
  EXPECT_EQ(std::count(remote.begin(), remote.end(), 1u), 0);
  EXPECT_EQ(remote.size(), 3u);
}

}  // namespace

namespace {

TEST_F(RegionUpkeep, AReportThatCannotBeSentStillLetsItsRegionsGo)
{
  // No test hook: the report is really sent, and this map belongs to no
  // allocation set, so there is no manager to send it to.
  unhookScriptedAllocMgr();
  std::vector<AllocRegion *> regs;
  for (RegionId r = 0; r < 3; r++)
  {
    AllocRegion *regP = region(r, Me, 0, Period, false);
    ASSERT_NE(regP, nullptr);
    regP->updateSent = Period - 1;
    onChanged(regP);
    regs.push_back(regP);
  }
  const int32_t calls = map.mgrReqStats.updateCalls;
  ASSERT_EQ(map.flushChangedList(0, 0, 0), E_OK);
  EXPECT_EQ(map.mgrReqStats.updateCalls, calls + 1);
  EXPECT_EQ(map.mgrReqStats.updateFailures, 1);
  EXPECT_EQ(map.clientStats.updateErrors, 1);
  for (AllocRegion *regP : regs)
    EXPECT_EQ(regP->inUse, 0) << regP->regNo;
}

}  // namespace
