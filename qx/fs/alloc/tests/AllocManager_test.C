// The allocation manager on the file system manager node: its creation
// with every region fenced, its pools as the descriptor's pool table
// changes, use references and shutdown, the region list a status selects,
// and the figures of its sync periods (driven by the test clock).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "qx/fs/alloc/AllocManager.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/alloc/tests/allocMgrFixture.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

namespace {

// Every region of the pool fenced: F set, unowned, on the failed list,
// which alone counts them.
void expectAllFenced(AllocManagerPool *p)
{
  EXPECT_EQ(p->failedList.countItems(p->regionsP, p->nRegionsTotal), p->nRegionsTotal);
  EXPECT_EQ(p->nRegionsUnavailable, p->nRegionsTotal);
  for (int l = 0; l < AllocManagerPool::NLists; l++)
  {
    if (p->listAt(l) != &p->failedList)
    {
      EXPECT_TRUE(p->listAt(l)->isEmpty()) << AllocManagerPool::listName(l);
    }
  }
  EXPECT_EQ(p->nRegionsAvailable + p->nRegionsAssigned + p->nRegionsFull + p->nRegionsFree, 0);
  for (int r = 0; r < p->nRegionsTotal; r++)
  {
    EXPECT_TRUE(p->regionsP[r].status.test(AllocFlags::Failed)) << r;
    EXPECT_EQ(p->regionsP[r].owner, NodeAddr()) << r;
  }
}

}  // namespace

// ---- Manager lifecycle

TEST(AllocManagerLifecycle, StartsOnlyOnTheFileSystemManagerNode)
{
  struct
  {
    int32_t mgr;  // -1: no manager known
    Errno err;
  } cases[] = {{-1, E_NOT_MANAGER}, {5, E_NOT_MANAGER}, {3, E_OK}};
  for (auto &c : cases)
  {
    MgrFixture t;
    testMgr = NodeAddr(c.mgr);
    EXPECT_EQ(startAllocManager(t.sg.get()), c.err) << c.mgr;
    EXPECT_EQ(t.sg->allocManagerP.get() != nullptr, c.err == E_OK) << c.mgr;
  }
}

TEST(AllocManagerLifecycle, EveryPoolStartsFencedAndThisNodeUnavailable)
{
  struct
  {
    int fmtVersion;
    std::vector<int> slots;  // pools made
    std::vector<int> nRegions;
    int sumPending;
  } cases[] = {
      {1000, {0, 1}, {10, 6}, 1},  // pool 2 is only being added
      {900, {0}, {10}, 1},         // before pools: the file system's region count
      {800, {0}, {10}, 0},         // before summary files
  };
  for (auto &c : cases)
  {
    MgrFixture t(c.fmtVersion);
    AllocManager *am = t.start();
    ASSERT_NE(am, nullptr);
    EXPECT_EQ(am->recoveryState, RecoveryRequired);
    EXPECT_EQ(am->nPools, static_cast<int>(c.slots.back()) + 1);
    for (int s = 0; s < AllocManager::MaxPools; s++)
    {
      AllocManagerPool *p = am->perPoolP[s];
      auto it = std::find(c.slots.begin(), c.slots.end(), s);
      ASSERT_EQ(p != nullptr, it != c.slots.end()) << c.fmtVersion << " slot " << s;
      if (p == nullptr)
        continue;
      EXPECT_EQ(p->poolId, s);
      EXPECT_EQ(p->nRegionsTotal, c.nRegions[static_cast<size_t>(it - c.slots.begin())]);
      expectAllFenced(p);
      EXPECT_EQ(p->sumWritePending, c.sumPending);
    }
    AllocManagerNode *me = am->nodeList.findNode(t.sg->myAddr);
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->status, NodeUnavailable);
    EXPECT_EQ(am->nNodes, 1);
    EXPECT_EQ(am->nNodesUnava, 1);
    EXPECT_GT(me->time, am->startMsg);
    // Creation closed statistics period 0.
    EXPECT_EQ(am->hist.index, 1);
    EXPECT_EQ(am->hist.entries[1][HistTime], testNow);
  }
}

TEST(AllocManagerLifecycle, APoolWithoutRegionsFailsTheStart)
{
  MgrFixture t;
  t.pools[1].nAllocRegions = 0;
  EXPECT_EQ(startAllocManager(t.sg.get()), E_INVAL);
  EXPECT_EQ(t.sg->allocManagerP.get(), nullptr);
}

TEST(AllocManagerLifecycle, ReopenFollowsThePoolTable)
{
  // Pool 1 is served at start, pool 2 only being added.
  struct
  {
    int slot;
    int32_t status;
    int32_t id;
    bool served;  // a pool object of that id in the slot afterwards
    bool recoveryRequired;
  } cases[] = {
      {2, PoolValid, 2, true, true},            // a new valid pool
      {2, PoolBeingAdded, 2, false, false},
      {2, PoolBeingDeleted, 2, false, false},
      {1, PoolValid, 1, true, false},           // unchanged
      {1, PoolBeingDeleted, 1, false, false},   // leaves the valid state
      {1, PoolNotInUse, 1, false, false},       // leaves the table
      {1, PoolValid, 0x10001, true, true},      // the slot's pool was replaced
  };
  for (auto &c : cases)
  {
    MgrFixture t;
    AllocManager *am = t.start();
    ASSERT_NE(am, nullptr);
    t.setState(RecoveryComplete);
    t.pools[c.slot].poolStatus = c.status;
    t.pools[c.slot].poolId = c.id;
    t.lock();
    EXPECT_EQ(am->reopenPools(), E_OK);
    t.unlock();
    AllocManagerPool *p = am->perPoolP[c.slot];
    ASSERT_EQ(p != nullptr, c.served) << c.slot << " " << c.status;
    EXPECT_EQ(am->recoveryState, c.recoveryRequired ? RecoveryRequired : RecoveryComplete);
    EXPECT_EQ(am->nPools, c.slot == 2 && c.served ? 3 : 2);
    if (p != nullptr)
    {
      EXPECT_EQ(p->poolId, c.id);
      if (c.recoveryRequired)
        expectAllFenced(p);
    }
  }
}

TEST(AllocManagerLifecycle, ARemovedPoolStaysWithItsHolders)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  t.lock();
  AllocManagerPool *held = am->accessPoolById(1);
  ASSERT_NE(held, nullptr);
  // A pool id of another generation in the same slot names nothing.
  EXPECT_EQ(am->accessPoolById(0x10001), nullptr);
  EXPECT_EQ(am->accessPoolById(8), nullptr);
  EXPECT_EQ(am->accessPoolById(-1), nullptr);
  t.pools[1].poolStatus = PoolNotInUse;
  EXPECT_EQ(am->reopenPools(), E_OK);
  EXPECT_EQ(am->perPoolP[1], held);
  EXPECT_TRUE(held->beingDeleted);
  EXPECT_EQ(am->accessPoolById(1), nullptr);
  EXPECT_EQ(am->accessPoolByIndex(1), nullptr);
  EXPECT_EQ(held->nRegionsTotal, 6);
  expectAllFenced(held);
  // Reopening again while it is held makes no second pool in the slot.
  t.pools[1].poolStatus = PoolValid;
  EXPECT_EQ(am->reopenPools(), E_OK);
  EXPECT_EQ(am->perPoolP[1], held);
  am->releasePool(held);
  EXPECT_EQ(am->perPoolP[1], nullptr);
  // The next reopen serves the pool afresh.
  EXPECT_EQ(am->reopenPools(), E_OK);
  EXPECT_NE(am->perPoolP[1], nullptr);
  EXPECT_DEATH(am->releasePool(am->perPoolP[1]), "poolP->useCount > 0");
  t.unlock();
}

TEST(AllocManagerLifecycle, UseReferencesAndShutdown)
{
  MgrFixture t;
  Errno err = E_OK;
  EXPECT_EQ(accessAllocManager(t.sg.get(), 1, &err), nullptr);
  EXPECT_EQ(err, E_NOT_MANAGER);
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  EXPECT_EQ(startAllocManager(t.sg.get()), E_OK);
  EXPECT_EQ(t.sg->allocManagerP.get(), am) << "a second start keeps the manager";

  // A use of a running manager ends without ending it.
  EXPECT_EQ(accessAllocManager(t.sg.get(), 0, &err), am);
  releaseAllocManager(t.sg.get(), 0);
  EXPECT_EQ(t.sg->allocManagerP.get(), am);
  EXPECT_EQ(am->useCount, 0);

  SGMgrData *mgrP = SGMgrData::of(t.sg.get());
  EXPECT_EQ(accessAllocManager(t.sg.get(), 1, &err), am);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(mgrP->nOpsPending[6], 1) << "an access is a manager operation of level 6";
  EXPECT_EQ(am->useCount, 1);

  // Stopping leaves the manager to its holder; no one else reaches it.
  EXPECT_EQ(stopAllocManager(t.sg.get()), E_OK);
  EXPECT_EQ(t.sg->allocManagerP.get(), am);
  EXPECT_EQ(am->recoveryState, RecoveryTerminated);
  EXPECT_EQ(accessAllocManager(t.sg.get(), 1, &err), nullptr);
  EXPECT_EQ(err, E_NOT_MANAGER);
  EXPECT_EQ(mgrP->nOpsPending[6], 1) << "a refused access ends its operation again";
  // The terminated state is final.
  t.lock();
  EXPECT_DEATH(am->setRecoveryState(RecoveryRequired),
               "\\(recoveryState != RecoveryTerminated\\) \\|\\| \\(newState == RecoveryTerminated\\)");
  am->setRecoveryState(RecoveryTerminated);
  t.unlock();
  releaseAllocManager(t.sg.get(), 1);
  EXPECT_EQ(mgrP->nOpsPending[6], 0);
  EXPECT_EQ(mgrP->nOpsPendingTotal, 0);
  EXPECT_EQ(t.sg->allocManagerP.get(), nullptr);
  EXPECT_DEATH(releaseAllocManager(t.sg.get(), 0), "amP != __null");
}

TEST(AllocManagerLifecycle, NodeRecordsAndTheirCounts)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  t.lock();
  Errno err = E_OK;
  AMTime before = am->amTime;
  AllocManagerNode *n7 = am->findOrCreateNode(NodeAddr(7), &err);
  ASSERT_NE(n7, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(am->amTime, before + 1);
  EXPECT_EQ(n7->time, before + 1);
  EXPECT_EQ(am->findOrCreateNode(NodeAddr(7), &err), n7);
  EXPECT_EQ(am->amTime, before + 1) << "a known node costs no time";
  EXPECT_EQ(am->findOrCreateNode(NodeAddr(0x01000007), &err), nullptr);
  EXPECT_EQ(err, E_INVAL);

  struct
  {
    RecoveryState state;
    int from, to;  // status of node 7 before, asked
    int result;
  } cases[] = {
      {RecoveryComplete, NodeUnavailable, NodeAllocatable, NodeAllocatable},
      {RecoveryComplete, NodeAllocatable, NodeAllocShipping, NodeAllocShipping},
      {RecoveryComplete, NodeAllocShipping, NodeNoChange, NodeAllocShipping},
      {RecoveryPhaseOne, NodeRecovering, NodeAllocatable, NodeRecovering},
      {RecoveryPhaseOne, NodeRecovering, NodeRecoveryComplete, NodeRecoveryComplete},
      {RecoveryPhaseOne, NodeRecoveryComplete, NodeUnavailable, NodeUnavailable},
      {RecoveryPhaseOne, NodeUnavailable, NodeRecovering, NodeRecovering},
  };
  for (auto &c : cases)
  {
    am->setRecoveryState(RecoveryComplete);
    ASSERT_EQ(am->updateNode(NodeAddr(7), c.from, 0, 1, 0, nullptr, 0), E_OK);
    am->setRecoveryState(c.state);
    ASSERT_EQ(am->updateNode(NodeAddr(7), c.to, 0, 0, 0, nullptr, 0), E_OK);
    EXPECT_EQ(n7->status, c.result) << c.state << " " << c.from << " " << c.to;
    // The counts by status always add up to the known nodes.
    int statuses[] = {NodeUnavailable, n7->status};
    int unava = 0, alloc = 0, ship = 0, recov = 0;
    for (int s : statuses)
    {
      unava += s == NodeUnavailable;
      alloc += s == NodeAllocatable || s == NodeRecoveryComplete;
      ship += s == NodeAllocShipping;
      recov += s == NodeRecovering;
    }
    EXPECT_EQ(am->nNodes, 2);
    EXPECT_EQ(am->nNodesUnava, unava);
    EXPECT_EQ(am->nNodesAlloc, alloc);
    EXPECT_EQ(am->nNodesShip, ship);
    EXPECT_EQ(am->nNodesRecov, recov);
  }
  // Region counts add or are set; the client status and a later time are
  // taken, an earlier time is not.
  allocCStatus cs = {3, 2, AllocMask{0x6}, AllocMask{0x2}};
  ASSERT_EQ(am->updateNode(NodeAddr(7), 0, 1, 1, 5, &cs, 50), E_OK);
  ASSERT_EQ(am->updateNode(NodeAddr(7), 0, 0, 0, -2, nullptr, 40), E_OK);
  EXPECT_EQ(n7->nReg, 3);
  EXPECT_EQ(n7->free, 3);
  EXPECT_EQ(n7->dataFGs.mask, 0x6u);
  EXPECT_EQ(n7->time, 50);
  t.unlock();
}

// ---- Region lists of a pool

TEST(AllocManagerPoolLists, DetermineListByPriority)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  AllocManagerPool *p = am->perPoolP[0];
  const uint32_t B = AllocFlags::Broken, F = AllocFlags::Failed, A = AllocFlags::Assigned;
  const uint32_t U2 = 2u << AllocFlags::UnbalanceShift, M3 = 3u << AllocFlags::MetaLevelShift;
  const uint32_t MP = AllocFlags::MetaPartial;
  struct
  {
    uint32_t status;
    bool owned;
    AllocManagerList *list;
    int determined;
  } cases[] = {
      {B | F | A | U2 | 5 | M3 | MP, true, &p->brokenList, 3},
      {F | A | U2 | 5 | M3 | MP, true, &p->failedList, 3},
      {A | U2 | 5 | M3 | MP, true, &p->activeList, 1},
      {A | U2 | 5 | M3 | MP, false, &p->recoverList, 0},
      {U2 | 5 | M3 | MP, false, &p->unbalBlockList[1], 0},
      {5 | M3 | MP, false, &p->dataBlockList[4], 0},
      {7, false, &p->dataBlockList[6], 0},
      {M3 | MP, false, &p->metaBlockList[2], 0},
      {MP, false, &p->metaBlockList[0], 0},
      {AllocFlags::DataPartial, false, &p->fullList, 2},
      {0, false, &p->fullList, 2},
  };
  for (auto &c : cases)
  {
    AllocFlags s;
    s.set(c.status);
    AllocManagerList *l = p->determineList(s, c.owned ? NodeAddr(4) : NodeAddr());
    EXPECT_EQ(l, c.list) << std::hex << c.status;
    EXPECT_EQ(p->determineStatus(l), c.determined) << std::hex << c.status;
  }
  AllocFlags bad;
  bad.set(3u << AllocFlags::UnbalanceShift);
  EXPECT_EQ(p->determineList(bad, NodeAddr()), &p->unbalBlockList[2]);
  AllocManagerList stranger;
  int32_t elsewhere = 0;
  stranger.countP = &elsewhere;
  EXPECT_DEATH(p->determineStatus(&stranger), "countP == &nRegionsUnavailable");
}

TEST(AllocManagerPoolLists, ConfigChangeSendsEveryRegionToRecovery)
{
  struct
  {
    RecoveryState state;
    bool sameVersion;
    bool changed;
  } cases[] = {
      {RecoveryComplete, false, true},
      {RecoveryPhaseTwo, false, true},
      {RecoveryComplete, true, false},   // recovered for this configuration already
      {RecoveryRequired, false, false},  // recovery will look at everything anyway
  };
  for (auto &c : cases)
  {
    MgrFixture t;
    AllocManager *am = t.start();
    ASSERT_NE(am, nullptr);
    AllocManagerPool *p = am->perPoolP[0];
    // Period 1: a record's stamp of 0 no longer matches.
    testNow += 60;
    ASSERT_EQ(syncAllocManager(t.sg.get()), E_OK);
    t.lock();
    auto statusOf = [](uint32_t v) {
      AllocFlags f;
      f.set(v);
      return f;
    };
    // 0 free data (class 5), 1 owned by node 4, 2 broken, 3 still fenced.
    ASSERT_EQ(p->updateRegionStatus(p->region(0), statusOf(5), NodeAddr()), E_OK);
    ASSERT_EQ(p->updateRegionStatus(p->region(1), statusOf(3), NodeAddr(4)), E_OK);
    ASSERT_EQ(p->updateRegionStatus(p->region(2), statusOf(AllocFlags::Broken | 2), NodeAddr()), E_OK);
    EXPECT_EQ(p->dataBlockList[4].firstItem, 0u);
    EXPECT_EQ(p->activeList.firstItem, 1u);
    EXPECT_EQ(p->brokenList.firstItem, 2u);
    EXPECT_EQ(am->nodeList.findNode(NodeAddr(4))->nReg, 1);
    // Moving a region between owners moves their counts.
    ASSERT_EQ(p->updateRegionStatus(p->region(1), statusOf(3), NodeAddr(5)), E_OK);
    EXPECT_EQ(am->nodeList.findNode(NodeAddr(4))->nReg, 0);
    EXPECT_EQ(am->nodeList.findNode(NodeAddr(5))->nReg, 1);
    EXPECT_EQ(p->nRegionsActive, 3) << "each region counts once a period";
    am->nodeList.findNode(t.sg->myAddr)->cAcc.mask = 0x6;
    p->region(0)->cursorAccess.mask = 0x6;
    am->setRecoveryState(c.state);
    if (c.sameVersion)
      am->configNumber = allocDataVersion(t.sg.get());
    am->configChange();
    EXPECT_EQ(am->recoveryState, c.changed ? RecoveryRequired : c.state);
    EXPECT_EQ(am->nConfigChanges, c.changed ? 1 : 0);
    if (c.changed)
    {
      EXPECT_EQ(p->recoverList.countItems(p->regionsP, p->nRegionsTotal), 2);
      EXPECT_EQ(p->recoverList.firstItem, 0u);
      EXPECT_EQ(p->recoverList.lastItem, 2u);
      EXPECT_EQ(p->activeList.firstItem, 1u);
      EXPECT_TRUE(p->region(1)->status.test(AllocFlags::Assigned));
      EXPECT_EQ(p->region(1)->owner, NodeAddr(5));
      EXPECT_FALSE(p->region(2)->status.test(AllocFlags::Broken));
      EXPECT_EQ(p->failedList.countItems(p->regionsP, p->nRegionsTotal), 7);
      EXPECT_TRUE(p->region(3)->status.test(AllocFlags::Assigned));
      EXPECT_EQ(p->region(0)->cursorAccess.mask, 0u);
      EXPECT_EQ(am->nodeList.findNode(t.sg->myAddr)->cAcc.mask, 0u);
      EXPECT_EQ(am->nodeList.findNode(NodeAddr(5))->nReg, 1);
    }
    else
    {
      EXPECT_EQ(p->dataBlockList[4].firstItem, 0u);
      EXPECT_EQ(p->brokenList.firstItem, 2u);
      EXPECT_EQ(p->region(0)->cursorAccess.mask, 0x6u);
    }
    t.unlock();
  }
}

TEST(AllocManagerPoolLists, ConfigChangeServesANewPool)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  t.lock();
  am->configNumber = allocDataVersion(t.sg.get());
  am->setRecoveryState(RecoveryComplete);
  // The pool becomes valid with the configuration change that moves the
  // version on.
  t.pools[2].poolStatus = PoolValid;
  t.sg->nDiskStatusChanges++;
  am->configChange();
  EXPECT_NE(am->perPoolP[2], nullptr);
  EXPECT_EQ(am->recoveryState, RecoveryRequired);
  t.unlock();
}

TEST(AllocManagerPoolLists, CursorAccessResetsAndFailureGroupMasks)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  AllocManagerPool *p0 = am->perPoolP[0];
  for (int r = 0; r < p0->nRegionsTotal; r++)
    p0->regionsP[r].cursorAccess.mask = 0x30;
  p0->resetRegionCursorAccess(1, 5);
  EXPECT_EQ(p0->regionsP[3].cursorAccess.mask, 0x10u);
  p0->resetRegionCursorAccess(0, 0);
  EXPECT_EQ(p0->regionsP[3].cursorAccess.mask, 0u);

  AllocManagerPool *p1 = am->perPoolP[1];
  struct
  {
    AllocManagerPool *pool;
    int type, disk;
    uint32_t mask;
  } cases[] = {
      {p0, 1, -1, 0x6}, {p0, 2, -1, 0x6}, {p0, 4, 1, 0x4}, {p0, 4, -1, 0}, {p0, 4, 9, 0},
      {p1, 1, -1, 0x10}, {p1, 2, -1, 0}, {p1, 8, -1, 0x10}, {p0, 8, -1, 0x6},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.pool->getMaxFGMask(c.type, c.disk).mask, c.mask) << c.pool->poolId << " " << c.type;
}

// ---- Figures

TEST(AllocManagerFigures, SyncPeriodsAdvanceOncePerMinute)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  const AMRealTime t0 = testNow;
  struct
  {
    AMRealTime at;
    int period;
    int histIndex;
  } steps[] = {
      {t0 + 30, 0, 1},      // within the minute: nothing
      {t0 + 59, 0, 1},
      {t0 + 60, 1, 2},      // one new period
      {t0 + 61, 1, 2},      // and nothing again right after
      {t0 + 100000, 2, 3},  // a long gap is still one period
  };
  for (auto &s : steps)
  {
    testNow = s.at;
    EXPECT_EQ(syncAllocManager(t.sg.get()), E_OK);
    EXPECT_EQ(am->syncPeriod, s.period) << s.at - t0;
    EXPECT_EQ(am->periodStart, s.period == 0 ? t0 : (s.period == 1 ? t0 + 60 : t0 + 100000));
    EXPECT_EQ(am->hist.index, s.histIndex);
    EXPECT_EQ(am->perPoolP[0]->hist.index, s.histIndex - 1);
  }
  EXPECT_EQ(am->useCount, 0);
}

// A period ended before its minute (a test's wait for the periodic work)
// gives a new one at the next sync, and the next minute counts from it.
TEST(AllocManagerFigures, AnEndedPeriodIsFollowedByANewOneAtTheNextSync)
{
  MgrFixture t;
  EXPECT_FALSE(endAllocManagerPeriod(t.sg.get())) << "no manager";
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  const AMRealTime t0 = testNow;
  struct
  {
    AMRealTime at;
    bool ended;
    int period;
    AMRealTime start;
  } steps[] = {
      {t0 + 5, false, 0, t0},
      {t0 + 6, true, 1, t0 + 6},
      {t0 + 7, false, 1, t0 + 6},   // nothing again right after
      {t0 + 65, false, 1, t0 + 6},  // nor within the minute from it
      {t0 + 66, false, 2, t0 + 66},
  };
  for (auto &s : steps)
  {
    testNow = s.at;
    if (s.ended)
    {
      EXPECT_TRUE(endAllocManagerPeriod(t.sg.get()));
    }
    EXPECT_EQ(syncAllocManager(t.sg.get()), E_OK);
    EXPECT_EQ(am->syncPeriod, s.period) << s.at - t0;
    EXPECT_EQ(am->periodStart, s.start) << s.at - t0;
  }
  EXPECT_EQ(am->useCount, 0);
}

TEST(AllocManagerFigures, RingsReuseEntryZeroAndFillTheirOwnWords)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  AllocManagerPool *p = am->perPoolP[0];
  // Leave words that must be cleared when the entries come round again.
  for (auto &e : am->hist.entries)
    e[HistRegionsGranted] = 99;
  for (auto &e : p->hist.entries)
    e[HistRevokes] = 99;
  // The manager's ring closed one period at creation; 63 more bring it
  // back to entry 0, the pool's ring after 64.
  for (int i = 1; i <= 64; i++)
  {
    testNow += 60;
    ASSERT_EQ(syncAllocManager(t.sg.get()), E_OK);
    if (i == 63)
    {
      EXPECT_EQ(am->hist.index, 0);
      EXPECT_EQ(am->hist.entries[0][HistTime], testNow);
      EXPECT_EQ(am->hist.entries[0][HistRegionsGranted], 0);
    }
  }
  EXPECT_EQ(am->hist.index, 1);
  EXPECT_EQ(p->hist.index, 0);
  EXPECT_EQ(p->hist.entries[0][HistTime], testNow);
  EXPECT_EQ(p->hist.entries[0][HistRevokes], 0);
  // A closed entry of each ring: the manager's has client figures only,
  // the pool's its regions too (all ten while recovery is required).
  const int32_t *m = am->hist.entries[63];
  const int32_t *q = p->hist.entries[63];
  EXPECT_EQ(m[HistClients], 1);
  EXPECT_EQ(m[HistActiveClients], 1);
  for (int w = HistFreeRegs; w <= HistFullRegs; w++)
    EXPECT_EQ(m[w], 0) << w;
  EXPECT_EQ(q[HistClients], 1);
  EXPECT_EQ(q[HistFreeRegs], 10);
  EXPECT_EQ(q[HistAvailRegs], 10);
  EXPECT_EQ(q[HistActiveRegs], 10);
  EXPECT_EQ(q[HistFullRegs], 0);
  for (int w = HistRegionsGranted; w < HistWords; w++)
    EXPECT_EQ(q[w], 0) << "pool word " << w;
  for (int w = HistRegionsReleased; w < HistWords; w++)
    EXPECT_EQ(m[w], 0) << "manager word " << w;
  EXPECT_EQ(p->nRegionsFree, 0);
  EXPECT_DEATH(p->newHistPeriod(), "allocMgrMutex.isLockedByCaller\\(\\)");
}

TEST(AllocManagerFigures, SyncMovesBetweenPhaseTwoAndComplete)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  AllocManagerPool *p = am->perPoolP[1];
  t.setState(RecoveryPhaseTwo);
  // A region waiting for recovery holds phase two.
  t.lock();
  am->configNumber = allocDataVersion(t.sg.get());  // recovered for this configuration
  AllocManagerRegion *r = p->failedList.dequeueHead(p->regionsP);
  r->status.set(AllocFlags::Assigned);
  p->determineList(r->status, r->owner)->enqueueTail(p->regionsP, r);
  EXPECT_EQ(p->recoverList.countItems(p->regionsP, p->nRegionsTotal), 1);
  t.unlock();
  testNow += 60;
  ASSERT_EQ(syncAllocManager(t.sg.get()), E_OK);
  EXPECT_EQ(am->recoveryState, RecoveryPhaseTwo);
  EXPECT_EQ(am->nRecoveriesCompleted, 0);
  // Recovered: complete at the next period.
  t.lock();
  p->recoverList.dequeueItem(p->regionsP, r);
  r->status.set(3);
  p->determineList(r->status, r->owner)->enqueueTail(p->regionsP, r);
  t.unlock();
  testNow += 60;
  ASSERT_EQ(syncAllocManager(t.sg.get()), E_OK);
  EXPECT_EQ(am->recoveryState, RecoveryComplete);
  EXPECT_EQ(am->nRecoveriesCompleted, 1);
  EXPECT_EQ(am->recoveryEnded, testNow);
  EXPECT_EQ(am->statePeriod, am->syncPeriod);
  EXPECT_EQ(p->sumWritePending, 0) << "the summary write was tried";
  // Served figures: "free" is avail plus the free counter, which stays 0.
  t.lock();
  allocMStatus s = p->getAllocMStatus();
  EXPECT_EQ(s.maxRegs, 1);
  EXPECT_EQ(s.availRegs, 1);
  EXPECT_EQ(s.freeRegs, 1);
  EXPECT_EQ(s.maxClients, 1);
  EXPECT_EQ(s.maxFreeDataFGs.mask, 0x10u);
  EXPECT_EQ(p->nRegionsFree, 0);
  // Back to phase two when a region waits again.
  p->dataBlockList[2].dequeueItem(p->regionsP, r);
  r->status.set(AllocFlags::Assigned);
  p->recoverList.enqueueTail(p->regionsP, r);
  t.unlock();
  testNow += 60;
  ASSERT_EQ(syncAllocManager(t.sg.get()), E_OK);
  EXPECT_EQ(am->recoveryState, RecoveryPhaseTwo);
}

TEST(AllocManagerFigures, StatCountersWithAndWithoutAManager)
{
  MgrFixture t;
  allocStatCounters c;
  memset(&c, 0xAB, sizeof c);
  EXPECT_EQ(getAllocManagerStatCounters(t.sg.get(), &c), E_OK);
  static const allocStatCounters zero = {};
  EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0);
  EXPECT_EQ(sizeof c, 224u);

  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  am->totalFreeData = 500;
  am->perPoolP[1]->freeData = 70;
  am->perPoolP[1]->freeMeta = 7;
  memset(&c, 0xAB, sizeof c);
  EXPECT_EQ(getAllocManagerStatCounters(t.sg.get(), &c), E_OK);
  EXPECT_EQ(c.totalFreeData, 500);
  EXPECT_EQ(c.zero, 0);
  ASSERT_EQ(c.nPools, 2);
  EXPECT_EQ(c.pools[1].poolId, 1);
  EXPECT_EQ(c.pools[1].pad, 0);
  EXPECT_EQ(c.pools[1].freeDataSpace, 70);
  EXPECT_EQ(c.pools[1].freeMetaSpace, 7);
  EXPECT_EQ(memcmp(&c.pools[2], &zero.pools[2], sizeof(freeInfoPerPool) * 6), 0);
  // A pool's status while recovery is required: every region counted, one
  // client at least; a pool the manager does not serve gets the manager's.
  t.lock();
  struct
  {
    int32_t poolId;
    int32_t regs;
    int64_t freeData;
  } cases[] = {{1, 6, 70}, {0, 10, 0}, {2, 0, 500}, {0x10001, 0, 500}};
  for (auto &k : cases)
  {
    allocMStatus s = {};
    am->getAllocMStatusForPool(k.poolId, &s);
    EXPECT_EQ(s.maxRegs, k.regs) << k.poolId;
    EXPECT_EQ(s.freeRegs, k.regs) << k.poolId;
    EXPECT_EQ(s.availRegs, k.regs) << k.poolId;
    EXPECT_EQ(s.activeRegs, k.regs) << k.poolId;
    EXPECT_EQ(s.maxClients, 1) << k.poolId;
    EXPECT_EQ(s.activeClients, 1) << k.poolId;
    EXPECT_EQ(s.totalFreeDataSpace, k.freeData) << k.poolId;
  }
  t.unlock();
  EXPECT_EQ(am->perPoolP[1]->useCount, 0);
}

TEST(AllocManagerFigures, DumpShowsNodesPoolsAndOwnedRegions)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  AllocManagerPool *p = am->perPoolP[1];
  t.lock();
  AllocManagerRegion *r = p->region(2);
  p->failedList.dequeueItem(p->regionsP, r);
  r->status.set(3);
  r->owner = NodeAddr(4);
  p->determineList(r->status, r->owner)->enqueueTail(p->regionsP, r);
  t.unlock();
  std::vector<std::string> lines = dumpLines([&] { am->display(1); });
  auto has = [&](const char *text) {
    for (auto &l : lines)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(has("Allocation Manager for stripe group fs1:")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("RecoveryRequired at"));
  EXPECT_TRUE(has("Unavailable nReg 0"));
  // Each pool's own part, in order.
  const std::vector<std::string> pool1 = {
      "----- Storage pool 1 ",
      "  AllocManagerPool use count 0 being deleted 0",
      "  Regions: total 6 avail 0 unavail 5 assign 1 full 0",
      "  Regions: free 0 active 0 prior 0",
      "Full: first -1 last -1 count 0 of 0",
      "Failed: first 0 last 5 count 5 of 5",
      "Broken: first -1 last -1 count 0 of 5",  // the counter it shares with Failed
      "Active: first 2 last 2 count 1 of 1",
      "Recovery: first -1 last -1 count 0 of 0",
      "Data[0]: first -1 last -1 count 0 of 0",
      "Unbal[2]: first -1 last -1 count 0 of 0",
      "  regNo 0 own ",
      "  regNo 2 own <0:4> stat ........300000 act 0 free d 0 m 0 fg 0x00000000 0x00000000 ca 0x00000000",
      "  regNo 5 own ",
  };
  size_t at = 0;
  for (size_t i = 0; i < lines.size() && at < pool1.size(); i++)
    if (lines[i].find(pool1[at]) != std::string::npos)
      at++;
  EXPECT_EQ(at, pool1.size()) << "missing: " << (at < pool1.size() ? pool1[at] : "") << "\n"
                              << testing::PrintToString(lines);
  EXPECT_TRUE(has("  Regions: total 10 avail 0 unavail 10 assign 0 full 0"));
  EXPECT_FALSE(has("!!! Missing Regions!"));

  // While another holder has the manager mutex the figures print, the
  // lists it guards do not.
  t.lock();
  lines = dumpLines([&] { am->display(1); });
  t.unlock();
  EXPECT_TRUE(has("Allocation Manager for stripe group fs1: (mutex busy)")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("  nRegionReqs "));
  EXPECT_TRUE(has("  allocMgrMutex busy: nodes, cursors, free space and pools not shown"));
  for (const char *listed : {"Unavailable nReg", "  cursors: ", "  freeInfo ", "----- Storage pool", "  regNo "})
    EXPECT_FALSE(has(listed)) << listed;
}

// The statistics ring prints only the periods it has stamped, newest
// first, across the ring's wrap.
TEST(AllocManagerFigures, TheRingPrintsItsStampedPeriodsNewestFirst)
{
  MgrFixture t;
  AllocManager *am = t.start();
  ASSERT_NE(am, nullptr);
  t.lock();
  am->hist.clear();
  am->hist.index = HistEntries - 2;
  for (int i = 0; i < 3; i++)
  {
    am->hist.advance(1000 + i);
    am->hist.current()[HistClients] = 10 + i;
    am->hist.current()[HistQueryRemote] = 20 + i;
  }
  t.unlock();
  std::vector<std::string> lines = dumpLines([&] { am->displayHist(); });
  std::vector<std::string> periods;
  for (const std::string &l : lines)
    if (l.find(" nClients ") != std::string::npos)
      periods.push_back(l.substr(l.find(" nClients ")));
  EXPECT_EQ(periods, (std::vector<std::string>{" nClients 12 active 0 ship 0\n", " nClients 11 active 0 ship 0\n",
                                               " nClients 10 active 0 ship 0\n"}));
  ASSERT_EQ(lines.size(), 2u + 3 * 3 + 1);
  EXPECT_EQ(lines[1], "Allocation Manager histogram for stripe group fs1:\n");
  EXPECT_EQ(lines[4], "      nReg req 0 rel 0 rev 0 fail 0 qFre 0 qRem 22\n");
}
