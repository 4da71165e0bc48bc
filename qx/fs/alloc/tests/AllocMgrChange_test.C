// The allocation manager as a node knows it, the waits for its change and
// for a running recovery, and the two phases of the recovery after a
// change, on a mounted file system with maps for pools 0, 1 and 5.
#include <gtest/gtest.h>

#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/allocClientFixture.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

class AllocMgrChange : public AllocClientTest
{
 protected:
  int waiters()
  {
    set->setMutex.acquire();
    int n = set->allocMgrCond.waitCount;
    set->setMutex.release();
    return n;
  }
  void setManager(NodeAddr m, AMTime startMsg = 0, AMRealTime startTime = 0)
  {
    set->setMutex.acquire();
    set->setAllocMgrAddr(m, startMsg, startTime);
    set->setMutex.release();
  }
};

TEST_F(AllocMgrChange, TheFirstLookupAdoptsTheFileSystemManager)
{
  NodeAddr m;
  int c = -1;
  fsMgr = B;
  set->getAllocMgrAddr(&m, &c, 0);
  EXPECT_EQ(m, B);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(set->startMsg, 0);
  EXPECT_EQ(set->takeoverStartMsg, set->msgTime);
  EXPECT_GT(set->takeoverStartTime, 0);
  // Later lookups see the same until a change, even when the file system
  // manager moves.
  fsMgr = C;
  set->getAllocMgrAddr(&m, &c, 0);
  EXPECT_EQ(m, B);
  EXPECT_EQ(c, 1);
  setManager(C, 900, 1234);
  set->getAllocMgrAddr(&m, &c, 0);
  EXPECT_EQ(m, C);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(set->startMsg, 900);
  EXPECT_EQ(set->startTime, 1234);
}

TEST_F(AllocMgrChange, NoManagerIsAdoptedWhileTheFileSystemManagerIsUnknown)
{
  fsMgr = NodeAddr();
  NodeAddr m(5);
  int c = -1;
  for (int i = 0; i < 2; i++)
  {
    set->getAllocMgrAddr(&m, &c, 0);
    EXPECT_EQ(m, NodeAddr());
    EXPECT_EQ(c, 0);
  }
}

TEST_F(AllocMgrChange, AWaitForAChangeEndsAtTheChangeOrAPanic)
{
  setManager(A);
  // A stale count returns at once.
  Job stale([this] { set->waitForAllocMgrChange(0); });
  ASSERT_NE(stale.start(), nullptr);
  stale.done.wait();

  for (bool byPanic : {false, true})
  {
    SCOPED_TRACE(byPanic);
    int c = set->change;
    Job waiter([this, c] { set->waitForAllocMgrChange(c); });
    ASSERT_NE(waiter.start(), nullptr);
    ASSERT_TRUE(eventually([this] { return waiters() == 1; }));
    if (byPanic)
    {
      sg->panicked = 1;
      set->signalAllocMgrChange(0);
    }
    else
      setManager(B);
    waiter.done.wait();
    EXPECT_EQ(set->change, byPanic ? c : c + 1);
  }
  sg->panicked = 0;
}

TEST_F(AllocMgrChange, PhaseOneRecoveriesRunOneAfterTheOther)
{
  for (int p : {0, 1, 5})
    ownRegions(p, 1);
  req.scripted = true;
  setManager(self);
  // A recovery in progress (as a region deletion brackets itself too).
  set->serializeAllocMgrRecovery(0);
  Errno result = -1;
  Job second([this, &result] { result = set->phase1Recovery(self, 0, 0); });
  ASSERT_NE(second.start(), nullptr);
  ASSERT_TRUE(eventually([this] { return waiters() == 1; }));
  EXPECT_EQ(req.updateCalls, 0);
  set->serializeAllocMgrRecoveryComplete(0);
  second.done.wait();
  EXPECT_EQ(result, E_OK);
  EXPECT_EQ(req.updatePool[0] + req.updatePool[1] + req.updatePool[5], 3);
  EXPECT_EQ(set->allocMgrRecoveryRunning, 0);
}

TEST_F(AllocMgrChange, PhaseOneAdoptsOnlyTheFileSystemManagerAndPanicsOnMapErrors)
{
  struct Case
  {
    const char *what;
    NodeAddr known, newMgr;
    Errno pool0, pool1;
    Errno want;
    int changes;      // counted by the recovery
    int calls[3];     // of pools 0, 1 and 5
    bool panics;
  } cases[] = {
    {"a stranger", A, B, 0, 0, 248, 0, {0, 0, 0}, false},
    {"the known manager", A, A, 0, 0, 0, 0, {1, 1, 1}, false},
    {"the file system manager", A, self, 0, 0, 0, 1, {1, 1, 1}, false},
    {"the manager stops answering", self, self, E_NOT_MANAGER, 0, E_NOT_MANAGER, 0, {1, 0, 0}, false},
    {"a later map", self, self, 0, E_NOT_MANAGER, E_NOT_MANAGER, 0, {1, 1, 0}, false},
    {"a map's own error", self, self, 5, 0, 5, 0, {1, 0, 0}, true},
  };
  // One region per pool to declare.
  for (int p : {0, 1, 5})
    ownRegions(p, 1);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    resetScriptedAllocMgr();
    req.scripted = true;
    req.updateAnswer[0] = c.pool0;
    req.updateAnswer[1] = c.pool1;
    sg->panicked = 0;
    setManager(c.known);
    int before = set->change;
    EXPECT_EQ(set->phase1Recovery(c.newMgr, 42, 4242), c.want);
    EXPECT_EQ(set->change, before + c.changes);
    EXPECT_EQ(set->allocMgr, c.changes > 0 ? c.newMgr : c.known);
    if (c.changes > 0)
    {
      EXPECT_EQ(set->startMsg, 42);
      EXPECT_EQ(set->startTime, 4242);
    }
    EXPECT_EQ(req.updatePool[0], c.calls[0]);
    EXPECT_EQ(req.updatePool[1], c.calls[1]);
    EXPECT_EQ(req.updatePool[5], c.calls[2]);
    if (c.calls[0] > 0)
    {
      EXPECT_EQ(req.updateMgr, c.newMgr);
      EXPECT_EQ(req.updateChange, set->change);
    }
    EXPECT_EQ(sg->isPanicked(), c.panics);
    EXPECT_EQ(set->allocMgrRecoveryRunning, 0);
  }
  sg->panicked = 0;
}

// The map of a pool being deleted (a failed addition's exit rewrote its
// regions, so they are owned here until the map is destroyed) or being
// added: the manager has no record of the pool and refuses its regions
// with 22, which must not panic the file system.  Neither phase asks the
// manager about it; the other pools recover as before.
TEST_F(AllocMgrChange, PoolsTheManagerDoesNotServeTakeNoPartInTheRecovery)
{
  for (int p : {0, 1, 5})
    ownRegions(p, 2);
  pools[1].poolStatus = PoolBeingDeleted;
  pools[5].poolStatus = PoolBeingAdded;
  resetScriptedAllocMgr();
  req.scripted = true;
  req.updateAnswer[1] = E_INVAL;
  req.updateAnswer[5] = E_INVAL;
  setManager(self);
  EXPECT_EQ(set->phase1Recovery(self, 0, 0), E_OK);
  EXPECT_FALSE(sg->isPanicked());
  EXPECT_EQ(req.updatePool[0], 1);
  EXPECT_EQ(req.updatePool[1], 0);
  EXPECT_EQ(req.updatePool[5], 0);
  EXPECT_EQ(set->allocMgrRecoveryRunning, 0);
  // Their regions stay owned here for the map's destruction or enabling.
  EXPECT_EQ(set->poolMapP[1]->ownedRegions.nRegions, 2);
  EXPECT_EQ(set->poolMapP[5]->ownedRegions.nRegions, 2);

  EXPECT_EQ(set->startPhase2Recovery(self, 9, -2, 0), E_OK);
  ASSERT_TRUE(helpersDone());
  EXPECT_EQ(req.requestRegionPool[0], 1);
  EXPECT_EQ(req.requestRegionPool[1], 0);
  EXPECT_EQ(req.requestRegionPool[5], 0);
  for (int p : {0, 1, 5})
    EXPECT_EQ(set->poolAccess[p].sharedInUse, 0);

  // Once enabled, the pool recovers like any other.
  pools[5].poolStatus = PoolValid;
  resetScriptedAllocMgr();
  req.scripted = true;
  EXPECT_EQ(set->phase1Recovery(self, 0, 0), E_OK);
  EXPECT_EQ(req.updatePool[5], 1);
  pools[1].poolStatus = PoolValid;
}

TEST_F(AllocMgrChange, PhaseTwoRunsOnAHelperForOnePoolOrAll)
{
  struct Case
  {
    int poolId;
    Errno want;
    int calls[3];  // pools 0, 1, 5
  } cases[] = {
    {5, 0, {0, 0, 1}},
    {0x20005, 0, {0, 0, 1}},  // the index is the low 16 bits
    {-2, 0, {1, 1, 1}},
    {3, 0, {0, 0, 0}},        // no map: nothing
    {8, 244, {0, 0, 0}},
    {-7, 244, {0, 0, 0}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.poolId);
    resetScriptedAllocMgr();
    req.scripted = true;  // the manager's answers: none
    EXPECT_EQ(set->startPhase2Recovery(self, 9, c.poolId, 1), c.want);
    ASSERT_TRUE(helpersDone());
    // Each pool's phase 2 asks the manager for its regions, for free-space
    // recovery.
    EXPECT_EQ(req.requestRegionPool[0], c.calls[0]);
    EXPECT_EQ(req.requestRegionPool[1], c.calls[1]);
    EXPECT_EQ(req.requestRegionPool[5], c.calls[2]);
    if (c.calls[2] > 0)
    {
      EXPECT_EQ(req.requestRegionType[0], 16);
      EXPECT_EQ(set->poolMapP[5]->freeSpaceRecoveryRunning, 0);
    }
  }
  // Every use of the maps ended.
  for (int p : {0, 1, 5})
    EXPECT_EQ(set->poolAccess[p].sharedInUse, 0);
}

}  // namespace

namespace {

// The manager's figures leave the owned list too long: a reduction thread
// starts with its own uses of the stripe group and the map, is counted
// before it runs, and counts itself out when its walk ends.
TEST_F(AllocMgrChange, AReductionThreadRunsOnceTheFiguresMakeTheOwnedListTooLong)
{
  SGAllocMap *mapP = set->poolMapP[0];
  // No figures yet: the limits are 0 and no thread starts.
  ownRegions(0, 3);
  EXPECT_EQ(mapP->ownedRegionHelpersRunning, 0);
  // Regions already on their way out are passed over by the walk.
  mapP->allocMutex.acquire();
  for (auto &regP : ownedHere)
    regP->state |= AllocRegion::StDisOwned;
  mapP->allocMutex.release();
  Errno err = E_OK;
  ASSERT_EQ(set->accessAllocMapByIndex(0, fShared, &err), mapP);
  allocMStatus m = {};
  m.maxRegs = 2;
  m.freeRegs = 2;
  m.availRegs = 2;
  ASSERT_EQ(mapP->updateAllocMStatus(m, 1), E_OK);
  EXPECT_EQ(mapP->maxOwnedRegions, 2);
  ASSERT_TRUE(helpersDone());
  mapP->allocMutex.acquire();
  EXPECT_EQ(mapP->ownedRegionHelpersRunning, 0);
  EXPECT_EQ(mapP->clientStats.reduceOwnedHelper.calls, 1);
  EXPECT_EQ(mapP->clientStats.reduceOwnedHelper.count, 0);
  for (auto &regP : ownedHere)
    regP->state &= ~AllocRegion::StDisOwned;
  mapP->allocMutex.release();
  set->setMutex.acquire();
  EXPECT_EQ(set->poolAccess[0].sharedInUse, 1) << "the thread's use ended";
  set->setMutex.release();
  set->releaseAllocMap(mapP);
}

}  // namespace
