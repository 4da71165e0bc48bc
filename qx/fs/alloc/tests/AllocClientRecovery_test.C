// A pool map's figures from the allocation manager and its declaration of
// its owned regions to a new manager, with the requests to the manager
// scripted.
#include <gtest/gtest.h>

#include <set>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/scriptedAllocMgr.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/tests/regionTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

allocMStatus status(int maxRegs, int freeRegs, int availRegs, int maxClients, int activeClients)
{
  allocMStatus m = {};
  m.maxRegs = maxRegs;
  m.freeRegs = freeRegs;
  m.availRegs = availRegs;
  m.maxClients = maxClients;
  m.activeClients = activeClients;
  return m;
}

class PctSetting
{
 public:
  explicit PctSetting(int v) : saved(MaxAllocPctToCache) { MaxAllocPctToCache = v; }
  ~PctSetting() { MaxAllocPctToCache = saved; }

 private:
  int saved;
};

TEST(AllocClientFigures, TheManagersFiguresGiveTheListLimits)
{
  struct Case
  {
    const char *what;
    allocMStatus m;
    int pct;
    int owned, free, remote;
  } cases[] = {
    {"formulas", status(1000, 400, 400, 4, 2), 0, 495, 198, 500},
    {"a share to cache", status(1000, 400, 400, 4, 2), 10, 100, 100, 100},
    {"a share above 100", status(1000, 400, 400, 4, 2), 150, 1000, 198, 1000},
    {"no clients counted, the floors", status(3, 1, 0, 0, 0), 0, 3, 2, 2},
    {"1% of the free ones kept back", status(10000, 1000, 1000, 1, 1), 0, 10000, 990, 5000},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    PctSetting pct(c.pct);
    Regions rs(0);
    EXPECT_EQ(rs.map.updateAllocMStatus(c.m, 0), E_OK);
    EXPECT_EQ(rs.map.maxOwnedRegions, c.owned);
    EXPECT_EQ(rs.map.maxFreeRegions, c.free);
    EXPECT_EQ(rs.map.maxRemoteRegions, c.remote);
    EXPECT_GE(rs.map.amStatus.maxClients, 1);
    EXPECT_GE(rs.map.amStatus.activeClients, 1);
  }
}

TEST(AllocClientFigures, FiguresWithoutRegionsOrWithNegativeTotalsChangeNothing)
{
  Regions rs(0);
  ASSERT_EQ(rs.map.updateAllocMStatus(status(1000, 400, 400, 4, 2), 0), E_OK);
  allocMStatus none = status(0, 7, 7, 1, 1);
  EXPECT_EQ(rs.map.updateAllocMStatus(none, 0), E_OK);
  EXPECT_EQ(rs.map.maxOwnedRegions, 495);
  EXPECT_EQ(rs.map.amStatus.freeRegs, 400);
  for (int which = 0; which < 3; which++)
  {
    SCOPED_TRACE(which);
    allocMStatus bad = status(10, 10, 10, 1, 1);
    (which == 0 ? bad.totalFreeDataSpace : which == 1 ? bad.totalFreeMetaSpace : bad.totalFreeInodes) = -1;
    EXPECT_EQ(rs.map.updateAllocMStatus(bad, 1), E_INVAL);
    EXPECT_EQ(rs.map.maxOwnedRegions, 495);
    EXPECT_EQ(rs.map.amStatus.maxRegs, 1000);
  }
}

TEST(AllocClientFigures, TheManagerShortOfFreeRegionsAsksForSomeBack)
{
  Regions rs(3);
  for (int i = 0; i < 3; i++)
  {
    {
      Locked l(rs.map);
      rs.summary(i, 10, 0, 1, 0);
    }
    rs.map.addRegionToOwnedList(rs.r(i), 0);
  }
  ASSERT_EQ(rs.map.freeRegions.nRegions, 3);
  // One free region among all clients: never a count, however often.
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(rs.map.updateAllocMStatus(status(10, 1, 0, 1, 1), 0), E_OK);
  EXPECT_EQ(rs.map.regionsToRelinquish, 0);
  // Two free, none available: every draw is within the node's 3 free
  // regions, and the count is at least 1.
  ASSERT_EQ(rs.map.updateAllocMStatus(status(10, 2, 0, 1, 1), 0), E_OK);
  EXPECT_EQ(rs.map.regionsToRelinquish, 1);
  // Enough available: the count stays as it was.
  rs.map.regionsToRelinquish = 5;
  ASSERT_EQ(rs.map.updateAllocMStatus(status(10, 2, 2, 1, 1), 0), E_OK);
  EXPECT_EQ(rs.map.regionsToRelinquish, 5);
}

// Answers come back in any order.  The totals of one the manager made
// before a report it answered first lack the report's changes, which the
// local changes no longer hold once that report is answered: taken last,
// they would leave statfs short of them until the pool's next figures.
TEST(AllocClientFigures, TotalsMadeBeforeThoseHeldAreNotTaken)
{
  Regions rs(1);
  SGAllocSet set(rs.sg.get());
  AttachedAllocSet attached(rs.sg.get(), &set);
  auto answer = [&rs](int64_t total, AllocFiguresTime made) {
    allocMStatus m = status(10, 5, 5, 1, 1);
    m.totalFreeDataSpace = m.totalFreeMetaSpace = total;
    return rs.map.updateAllocMStatus(m, 0, made);
  };
  ASSERT_EQ(answer(1000, {1, 10}), E_OK);
  // 64 subblocks freed here and reported; the manager's answer, made at
  // 12, holds them.
  rs.map.updateStatCounters(rs.r(0), 64, 64);
  ASSERT_EQ(rs.sg->statFreeDataSubblocks, 1064);
  int64_t sentData = 0, sentMeta = 0;
  rs.map.resetRegionStatCounters(rs.r(0), &sentData, &sentMeta);
  ASSERT_EQ(answer(1064, {1, 12}), E_OK);
  rs.map.updateStatCounters(nullptr, -sentData, -sentMeta);
  ASSERT_EQ(rs.sg->statFreeDataSubblocks, 1064);

  struct Case
  {
    const char *what;
    int64_t total;
    AllocFiguresTime made;
    int64_t shown;
  } cases[] = {
    {"made at 11, before the report, answered last", 1000, {1, 11}, 1064},
    {"made at 12 again", 1000, {1, 12}, 1064},
    {"newer", 1070, {1, 13}, 1070},
    {"a new manager's, its clock anew", 1100, {2, 1}, 1100},
    {"the old manager's, late", 1200, {1, 99}, 1100},
    {"of no known time", 900, {}, 900},
    {"any after those", 950, {2, 0}, 950},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(answer(c.total, c.made), E_OK);
    EXPECT_EQ(rs.sg->statFreeDataSubblocks, c.shown);
  }
}

class Phase1 : public ::testing::Test
{
 protected:
  ScriptedAllocMgrRecord &req = scriptedAllocMgrRecord;
  void SetUp() override
  {
    resetScriptedAllocMgr();
    req.scripted = true;
  }
  void TearDown() override { resetScriptedAllocMgr(); }
  static void own(Regions &rs)
  {
    ASSERT_EQ(rs.map.createCursors(), E_OK);
    for (AllocRegion &r : rs.regs)
      rs.map.addRegionToOwnedList(&r, 0);
  }
};

TEST_F(Phase1, EveryOwnedRegionIsDeclaredOnceInMessagesOfAtMost128)
{
  Regions rs(300);
  own(rs);
  // A stale summary is declared as such and reported again later.
  rs.r(5)->dataVersion = 9;
  ASSERT_EQ(rs.map.phase1Recovery(Other, 0), E_OK);
  ASSERT_EQ(req.updateCalls, 3);
  const int want[] = {128, 128, 44};
  for (int i = 0; i < 3; i++)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(req.updateType[i], allocMsgTypeDeclareRegion);
    EXPECT_EQ(req.updateN[i], want[i]);
    EXPECT_EQ(req.updateNDisks[i], 0);
    EXPECT_EQ(req.updateRoom[i], 0);
    if (i > 0)
    {
      EXPECT_GT(req.updateTime[i], req.updateTime[i - 1]);
    }
  }
  EXPECT_EQ(req.updateMgr, Other);
  std::set<RegionId> seen;
  for (int i = 0; i < req.nSent; i++)
  {
    seen.insert(req.sentRegion[i]);
    bool stale = (req.sentStatus[i] & AllocFlags::StatusOnly) != 0;
    EXPECT_EQ(stale, req.sentRegion[i] == 5u) << req.sentRegion[i];
  }
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_TRUE(rs.r(5)->isOnChangedList());
  EXPECT_EQ(rs.map.changedRegions.nRegions, 1);
  EXPECT_EQ(rs.map.clientStats.declareRegion, 300);

  // The next manager hears of every region again.
  resetScriptedAllocMgr();
  req.scripted = true;
  ASSERT_EQ(rs.map.phase1Recovery(Other, 0), E_OK);
  EXPECT_EQ(req.nSent, 300);
}

// The new manager sums the figures of the declared regions, which hold
// the changes made since their last report: the local count of those
// changes goes with the declaration, or the free space statfs shows
// counts them twice.  A region declared without figures keeps its own.
TEST_F(Phase1, TheDeclaredRegionsTakeTheirUnreportedChangesWithThem)
{
  Regions rs(3);
  own(rs);
  SGAllocSet set(rs.sg.get());
  AttachedAllocSet attached(rs.sg.get(), &set);
  rs.map.setStatCounters(1000, 1000, 0);
  rs.map.updateStatCounters(rs.r(0), -32, -32);
  rs.map.updateStatCounters(rs.r(1), -64, -40);
  rs.map.updateStatCounters(rs.r(2), -8, -8);
  rs.r(2)->dataVersion = 9;
  ASSERT_EQ(rs.sg->statFreeDataSubblocks, 896);
  ASSERT_EQ(rs.map.phase1Recovery(Other, 0), E_OK);
  EXPECT_EQ(rs.r(0)->freeDataDelta, 0);
  EXPECT_EQ(rs.r(1)->freeMetaDelta, 0);
  EXPECT_EQ(rs.r(2)->freeDataDelta, -8);
  EXPECT_EQ(rs.sg->statFreeDataSubblocks, 992);
}

TEST_F(Phase1, AManagerChangeOrAFailedSendEndsTheDeclarations)
{
  struct Case
  {
    const char *what;
    bool changeManager;
    bool scripted;
    Errno want;
    int calls;
  } cases[] = {
    {"the manager changes after the first message", true, true, E_NOT_MANAGER, 1},
    {"the send fails", false, false, KovaErrno(ENOSYS), 1},
    {"nothing owned", false, true, E_OK, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Regions rs(c.calls == 0 ? 0 : 200);
    own(rs);
    resetScriptedAllocMgr();
    req.scripted = c.scripted;
    if (c.changeManager)
      req.onUpdate = [](SGAllocMap *mapP, int) { mapP->allocMgrCount++; };
    EXPECT_EQ(rs.map.phase1Recovery(Other, 0), c.want);
    EXPECT_EQ(req.updateCalls, c.calls);
  }
}

}  // namespace
