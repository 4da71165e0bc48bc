// The allocation manager's recovery with scripted nodes: the summary files
// read once, a full recovery that asks every mounting node and releases
// the regions nobody claims, requests that wait for it, failures that
// panic the file system, recovered nodes whose regions are released, and
// the recovery helper thread.
#include <gtest/gtest.h>

#include <memory>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/tests/recoveryScript.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

const NodeAddr Node4(4);
const NodeAddr Node5(5);

// Every pool region's owner and status bits, pool 0.
int countOn(AllocManagerPool *p, AllocManagerList *l)
{
  return l->countItems(p->regionsP, p->nRegionsTotal);
}

// Pool 0 region 2: 70 free data and 30 metadata in the summary file, and
// 500 free inodes.
void summaryRead(AllocManager *amP, int32_t poolId)
{
  if (poolId != 0)
    return;
  AllocFlags st;
  amP->updateAllocSumRecord(0, 2, st, 70, 30);
  amP->updateInodeSumRecord(500);
}

}  // namespace

// The first request reads the summaries once, runs a full recovery (every
// mounting node marked Recovering, asked with type 11) that keeps the
// regions a node claimed meanwhile and releases the rest for recovery, and
// is then served; the next request recovers nothing.
TEST(AllocManagerRecovery, FirstRequestRecoversThenIsServed)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  allocSumFileReadWatchP = summaryRead;
  int statusDuringSend = -1;
  f.script.onSend = [&](const AllocRecoveryRequest &req, int, const NodeAddr *, AllocRecoveryAnswer *) {
    if (!req.full)
      return;
    f.lock();
    statusDuringSend = am->nodeStatus(Me);
    // What this node's owner report of region 0 does in phase one.
    AllocManagerPool *p = am->perPoolP[0];
    AllocFlags s = p->region(0)->status;
    s.clearBits(AllocFlags::Failed);
    EXPECT_EQ(p->updateRegionStatus(p->region(0), s, Me), E_OK);
    f.unlock();
  };
  f.lock();
  ASSERT_EQ(am->recoverForRequest(Me), E_OK);
  EXPECT_EQ(am->recoveryState, RecoveryPhaseTwo);
  EXPECT_EQ(allocSumFileReads, 2) << "pools 0 and 1";
  EXPECT_EQ(am->allocSumRecoveryState, 2);
  EXPECT_EQ(am->totalFreeData, 70);
  EXPECT_EQ(am->configNumber, allocDataVersion(f.sg.get()));
  EXPECT_EQ(statusDuringSend, NodeRecovering);
  EXPECT_EQ(am->nodeStatus(Me), NodeAllocatable);
  EXPECT_EQ(am->nNodesAlloc, 1);
  EXPECT_EQ(am->nNodesRecov, 0);
  EXPECT_EQ(am->nFullRecoveries, 1);
  AllocManagerPool *p = am->perPoolP[0];
  EXPECT_EQ(countOn(p, &p->activeList), 1) << "claimed in phase one";
  EXPECT_EQ(countOn(p, &p->recoverList), 9);
  EXPECT_EQ(countOn(p, &p->failedList), 0);
  EXPECT_TRUE(p->region(5)->status.test(AllocFlags::Assigned));
  EXPECT_FALSE(p->region(5)->status.test(AllocFlags::Failed));
  EXPECT_EQ(countOn(am->perPoolP[1], &am->perPoolP[1]->recoverList), 6);
  f.unlock();

  ASSERT_EQ(f.script.sent.size(), 1u);
  const SentRecovery &s = f.script.sent[0];
  EXPECT_EQ(s.req.msgType, allocMsgTypeBeginFullRecovery);
  EXPECT_EQ(s.req.full, 1);
  EXPECT_EQ(s.req.working, 0);
  EXPECT_EQ(s.req.startTime, am->startTime);
  ASSERT_EQ(s.dests.size(), 1u);
  EXPECT_EQ(s.dests[0], Me);

  f.lock();
  ASSERT_EQ(am->recoverForRequest(Me), E_OK);
  f.unlock();
  EXPECT_EQ(f.script.sent.size(), 1u);
  EXPECT_EQ(allocSumFileReads, 2);
}

// A request arriving while another thread's full recovery is out waits and
// is served after it: one full recovery for both.
TEST(AllocManagerRecovery, ConcurrentRequestWaitsForTheFullRecovery)
{
  static RecoveryFixture *fP;
  static Errno results[2];
  static std::atomic<int> done;
  RecoveryFixture f;
  fP = &f;
  done = 0;
  f.start();
  f.closeGate(allocMsgTypeBeginFullRecovery, 0);
  ThreadBody body = [](void *parm) {
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(parm));
    fP->lock();
    results[i] = fP->am()->recoverForRequest(Me);
    fP->unlock();
    done++;
  };
  ASSERT_NE(newThread(TestThreadName, body, reinterpret_cast<void *>(0)), nullptr);
  ASSERT_TRUE(eventually([&] { return f.script.atGate.load() == 1; }));
  ASSERT_NE(newThread(TestThreadName, body, reinterpret_cast<void *>(1)), nullptr);
  ASSERT_TRUE(eventually([&] { return f.condWaiters() == 1; })) << "the second waits in phase one";
  EXPECT_EQ(done.load(), 0);
  f.script.gateOpen = 1;
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(results[0], E_OK);
  EXPECT_EQ(results[1], E_OK);
  EXPECT_EQ(f.script.sent.size(), 1u);
  f.lock();
  EXPECT_EQ(f.am()->recoveryState, RecoveryPhaseTwo);
  EXPECT_EQ(f.am()->nFullRecoveries, 1);
  f.unlock();
}

// A full recovery that no node answers well ends with 218: the manager is
// back in RecoveryRequired, the node Unavailable and the file system
// panicked with reason 231.  Any other error before phase two panics the
// same way.  One good answer among failures is enough.
TEST(AllocManagerRecovery, FailedFullRecoveryPanicsTheFileSystem)
{
  struct
  {
    const char *what;
    int32_t status;
    Errno answerErr;
    int hasData;
    NodeAddr second;  // -1: this node alone
    Errno want;
  } cases[] = {
      {"node failed", QxcReply::node_failed, 233, 0, NodeAddr(), 218},
      {"handler error", QxcReply::handler_error, 22, 0, NodeAddr(), 218},
      {"not ready", QxcReply::success, E_NOTREADY, 1, NodeAddr(), 218},
      {"no status record", QxcReply::success, E_OK, 0, NodeAddr(), 218},
      {"node of another cluster", QxcReply::success, E_OK, 1, NodeAddr(0x05000004), E_INVAL},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    RecoveryFixture f;
    AllocManager *am = f.start();
    if (c.second != NodeAddr())
      f.mountList({Me, c.second});
    f.script.onSend = [&](const AllocRecoveryRequest &, int n, const NodeAddr *, AllocRecoveryAnswer *a) {
      for (int i = 0; i < n; i++)
      {
        a[i].status = c.status;
        a[i].err = c.answerErr;
        a[i].hasData = c.hasData;
      }
    };
    f.lock();
    EXPECT_EQ(am->recoverForRequest(Me), c.want);
    EXPECT_EQ(am->recoveryState, c.want == 218 ? RecoveryRequired : RecoveryPhaseOne);
    EXPECT_EQ(am->nodeStatus(Me), c.want == 218 ? NodeUnavailable : NodeRecovering);
    EXPECT_EQ(am->recoverForRequest(Me), E_PANIC) << "no second try on a panicked file system";
    f.unlock();
    EXPECT_TRUE(f.sg->isPanicked());
    EXPECT_EQ(f.sg->panicReason, 231);
  }

  RecoveryFixture f;
  AllocManager *am = f.start();
  f.mountList({Me, Node4});
  f.script.onSend = [&](const AllocRecoveryRequest &, int, const NodeAddr *, AllocRecoveryAnswer *a) {
    a[1].status = QxcReply::node_failed;
    a[1].err = 233;
  };
  f.lock();
  EXPECT_EQ(am->recoverForRequest(Me), E_OK);
  EXPECT_EQ(am->nodeStatus(Me), NodeAllocatable);
  EXPECT_EQ(am->nodeStatus(Node4), NodeUnavailable);
  EXPECT_EQ(am->nNodesFailed, 1);
  f.unlock();
  EXPECT_FALSE(f.sg->isPanicked());
}

// A node found failed while the recovery message is out: its good answer
// does not count.
TEST(AllocManagerRecovery, NodeFailedDuringTheRecoveryDoesNotCount)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  f.mountList({Me, Node4});
  f.script.onSend = [&](const AllocRecoveryRequest &, int, const NodeAddr *, AllocRecoveryAnswer *) {
    f.lock();
    EXPECT_EQ(am->updateNode(Node4, NodeUnavailable, 0, 0, 0, nullptr, 0), E_OK);
    f.unlock();
  };
  f.lock();
  EXPECT_EQ(am->recoverForRequest(Me), E_OK);
  EXPECT_EQ(am->nodeStatus(Node4), NodeUnavailable);
  EXPECT_EQ(am->nodeStatus(Me), NodeAllocatable);
  EXPECT_EQ(am->nNodesAlloc, 1);
  EXPECT_EQ(am->nNodesUnava, 1);
  f.unlock();
}

// Two failed nodes reported recovered: their fenced regions go unowned to
// the recovery list with A (P, D and F cleared), both are Unavailable,
// and a complete manager returns to phase two.  Others' regions stay.
TEST(AllocManagerRecovery, RecoveredNodesReleaseTheirRegions)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  f.lock();
  ASSERT_EQ(am->recoverForRequest(Me), E_OK);
  AllocManagerPool *p = am->perPoolP[0];
  const struct
  {
    RegionId reg;
    NodeAddr owner;
    uint32_t bits;
  } owned[] = {{0, Node4, AllocFlags::Failed | AllocFlags::RevokePending},
               {1, Node5, AllocFlags::Failed | AllocFlags::SummaryDirty},
               {2, Node5, 0},
               {3, Me, AllocFlags::Failed}};
  for (auto &o : owned)
  {
    AllocFlags s;
    s.setBits(o.bits | 3);
    ASSERT_EQ(p->updateRegionStatus(p->region(o.reg), s, o.owner), E_OK);
  }
  am->setRecoveryState(RecoveryComplete);
  f.unlock();

  const NodeAddr failed[2] = {Node4, Node5};
  EXPECT_EQ(notifyAllocManager(f.sg.get(), 2, failed), E_OK);

  f.lock();
  for (RegionId r : {0u, 1u, 2u})
  {
    SCOPED_TRACE(r);
    const AllocManagerRegion *g = p->region(r);
    EXPECT_EQ(g->owner, NodeAddr());
    EXPECT_TRUE(g->status.test(AllocFlags::Assigned));
    EXPECT_FALSE(g->status.test(AllocFlags::Failed | AllocFlags::RevokePending | AllocFlags::SummaryDirty));
  }
  EXPECT_EQ(p->region(3)->owner, Me);
  EXPECT_EQ(p->nReleasedUnfenced, 1) << "region 2 was not fenced";
  EXPECT_EQ(countOn(p, &p->recoverList), 9);
  EXPECT_EQ(am->nodeStatus(Node4), NodeUnavailable);
  EXPECT_EQ(am->nodeStatus(Node5), NodeUnavailable);
  EXPECT_EQ(am->nNodesRecovered, 2);
  EXPECT_EQ(am->recoveryState, RecoveryPhaseTwo);
  EXPECT_EQ(am->nodeList.findNode(Me)->nReg, 1);
  f.unlock();
}

// The recovery hook reads the summaries at once when asked and leaves the
// rest to "Alloc Recovery Helper Thread"; a recovered manager needs none.
TEST(AllocManagerRecovery, HelperThreadRecovers)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  f.closeGate(allocMsgTypeBeginFullRecovery, 0);
  // The thread holds the stripe group, which needs its cluster.
  std::unique_ptr<ClusterConfiguration> cc(new ClusterConfiguration(0, 100));
  cc->ccUseCount = 1;
  f.sg->homeClusterP = cc.get();
  f.sg->useCount = 1;
  ASSERT_EQ(recoverAllocManager(f.sg.get(), 1), E_OK);
  EXPECT_EQ(allocSumFileReads, 2) << "read before the hook returns";
  ASSERT_TRUE(eventually([&] { return f.script.atGate.load() == 1; }));
  f.script.gateOpen = 1;
  ASSERT_TRUE(eventually([&] {
    f.lock();
    bool recovered = am->recoveryState == RecoveryPhaseTwo;
    f.unlock();
    return recovered;
  }));
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&f.sg->useCount, __ATOMIC_SEQ_CST) == 1; }));
  EXPECT_EQ(allocSumFileReads, 2);
  EXPECT_EQ(recoverAllocManager(f.sg.get(), 1), E_OK);
  EXPECT_EQ(f.script.sent.size(), 1u) << "nothing to recover";
  f.sg->useCount = 0;
  f.sg->homeClusterP = nullptr;
}

// The sync asks for regions left on a recovery list once phase two has
// lasted two periods: of this node when fewer than 9 wait, of every
// mounting node otherwise.
TEST(AllocManagerRecovery, SyncAsksForWaitingRegions)
{
  RecoveryFixture f;
  AllocManager *am = f.start();
  f.lock();
  ASSERT_EQ(am->recoverForRequest(Me), E_OK);
  f.unlock();
  f.mountList({Me, Node4});
  testNow += 60;
  am->sync();
  EXPECT_EQ(f.script.sent.size(), 1u) << "one period in phase two";
  testNow += 60;
  am->sync();
  ASSERT_EQ(f.script.sent.size(), 3u);
  const size_t wantDests[2] = {2, 1};  // pool 0 has 10 waiting, pool 1 has 6
  for (size_t i = 1; i < 3; i++)
  {
    SCOPED_TRACE(i);
    const SentRecovery &s = f.script.sent[i];
    EXPECT_EQ(s.req.msgType, allocMsgTypeBeginPoolRecovery);
    EXPECT_EQ(s.req.full, 0);
    EXPECT_EQ(s.req.poolId, static_cast<int32_t>(i - 1));
    ASSERT_EQ(s.dests.size(), wantDests[i - 1]);
    EXPECT_EQ(s.dests[0], Me);
  }
}

// In working mode every mounting node becomes a working node; an answer
// of 56 (nothing to count) still counts as a success, a failed node leaves
// the working nodes, and no success at all is 218 without a panic, since
// the manager had recovered.
TEST(AllocManagerRecovery, WorkingModeAnswers)
{
  struct
  {
    const char *what;
    int32_t status4, status5;
    Errno err4, err5;
    Errno want;
    int working;  // working nodes left
  } cases[] = {
      {"both count", QxcReply::success, QxcReply::success, E_OK, E_OK, E_OK, 2},
      {"nothing to count", QxcReply::success, QxcReply::success, 56, E_OK, E_OK, 2},
      {"one failed", QxcReply::node_failed, QxcReply::success, 233, 56, E_OK, 1},
      {"none", QxcReply::node_failed, QxcReply::handler_error, 233, 22, 218, 0},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    RecoveryFixture f;
    AllocManager *am = f.start();
    f.mountList({Node4, Node5});
    f.lock();
    ASSERT_EQ(am->recoverForRequest(Me), E_OK);
    f.script.onSend = [&](const AllocRecoveryRequest &req, int, const NodeAddr *, AllocRecoveryAnswer *a) {
      if (!req.working)
        return;
      a[0].status = c.status4;
      a[0].err = c.err4;
      a[1].status = c.status5;
      a[1].err = c.err5;
    };
    EXPECT_EQ(am->recoverRegions(NodeAddr(), 1, 1), c.want);
    EXPECT_EQ(am->cursors.freeInfoWorkingNodes, c.working);
    EXPECT_EQ(am->recoveryState, RecoveryPhaseTwo);
    f.unlock();
    EXPECT_FALSE(f.sg->isPanicked());
    const SentRecovery &s = f.script.sent.back();
    EXPECT_EQ(s.req.msgType, allocMsgTypeBeginPoolRecovery);
    EXPECT_EQ(s.req.poolId, 1);
    EXPECT_EQ(s.req.working, 1);
    EXPECT_EQ(s.req.mStatus.maxRegs, 6) << "the pool's figures";
  }
}
