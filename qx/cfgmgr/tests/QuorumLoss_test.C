// Quorum loss handling on the tests' cluster (this node, leader of a group
// of itself and A to C, and D down): the clean-up held at the points where
// it waits for others, so that each step is seen done before the next
// begins; who is told, and whether the node probes again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const BallotNum kLossBallot = {1, 7};
const GroupId kLossGroup = {100, 0x0a000001};

class QuorumLossTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    StripeGroupCfg::registerClusterCalls();
    if (SCN.scnTableP == nullptr)
      SigChildNotify::classInit();
    // The exit script in the configuration directory records its
    // arguments.
    char tmpl[] = "/tmp/kovaqlossXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    savedConfigDir = ConfigDirP;
    ConfigDirP = dir.data();
    std::string script = dir + "/bxQuorumLossExit";
    std::ofstream(script) << "#!/bin/sh\necho \"$0|$1|$#\" > " << dir << "/ran\n";
    chmod(script.c_str(), 0755);

    cc->clusterName = cfgStrdup("testcluster");
    cc->groupId = kLossGroup;
    cc->gpdStatus = gpdIdle;
    cc->groupSeq = cc->gpdPendingSeqNo = 3;
    cc->IHaveJoined = true;
    cc->IamGroupLeader = true;
    cc->leaderSince = tickNow();
    cc->gpdLeader = self;
    cc->cfgMgrAddr = self;
    cc->takeoverPending = 1;
    cc->gpdThread1Running = true;  // the test plays the driver
    cc->bchProbeRunning = true;    // and the probe thread
    cc->groupLeader.gid = cc->groupLeader.maxGid = cc->groupLeader.myElectedGid = kLossBallot;
    cc->leaseState.setLeaseCfg(true, 5, 3, -1);
    for (NodeAddr a : {self, A, B, C})
    {
      NodeInfo *p = cc->addr2NodeInfo(a);
      p->gpnStatus = gpsJoined;
      p->joinSeq = 3;
      p->xaddrsKnown = 1;
    }
    cc->addr2NodeInfo(D)->status = NodeInfo::nodeDown;
    for (NodeAddr a : {self, A, B, C, D})
      nodes.push_back(cc->addr2NodeInfo(a));
    // As the node list loads them, every node has a place in the
    // provisional table, and keeps it once a join gave it its final
    // address.
    for (uint32_t flag : {0x10000u, 0u})
    {
      for (uint32_t i = 0; i < nodes.size(); i++)
        nodes[i]->pendingAddr = naddr(flag | i);
      cc->commitAddrs();
    }
  }
  void TearDown() override
  {
    ConfigDirP = savedConfigDir;
    system(("rm -rf " + dir).c_str());
    QxcTest::TearDown();
  }

  // The clean-up on a thread of its own; `finished` once it returned.
  struct Cleanup
  {
    std::atomic<bool> finished{false};
    Job job;
    Cleanup(ClusterConfiguration *cc, ClusterConfiguration::CallingThreadType kind)
        : job([this, cc, kind] {
            cc->HandleQuorumLoss(kind);
            finished = true;
          })
    {
    }
  };
  // Whether the job's thread waits with `reason`.
  static bool waits(const Job &j, const char *reason)
  {
    const char *why = j.thP->reason;
    return why != nullptr && strcmp(why, reason) == 0;
  }
  // What the exit script recorded: "path|name|argument count", or "".
  std::string scriptRun()
  {
    std::ifstream f(dir + "/ran");
    std::string s;
    std::getline(f, s);
    return s;
  }
  // The cluster has forgotten its group and every membership; every node
  // is unknown at a provisional address.
  void expectNoGroup()
  {
    EXPECT_TRUE(cc->groupId.isNone());
    EXPECT_EQ(cc->groupSeq, 0u);
    EXPECT_EQ(cc->gpdPendingSeqNo, 0u);
    EXPECT_EQ(cc->gpdPhase, 0);
    EXPECT_EQ(cc->gpdStatus, gpdNoQuorum);
    EXPECT_FALSE(cc->IHaveJoined);
    EXPECT_FALSE(cc->IamGroupLeader);
    EXPECT_EQ(cc->gpdLeader, NODE_NONE);
    EXPECT_EQ(cc->cfgMgrAddr, NODE_NONE);
    EXPECT_FALSE(cc->quorumLossStarted);
    EXPECT_EQ(cc->remountWhenReady, 1);
    for (NodeInfo *p : nodes)
    {
      EXPECT_EQ(p->gpnStatus, gpsNone) << p->getHostName();
      EXPECT_EQ(p->gpnTrans, 0) << p->getHostName();
      EXPECT_EQ(p->status, NodeInfo::nodeUnknown) << p->getHostName();
      EXPECT_EQ(p->joinSeq, 0u) << p->getHostName();
      EXPECT_EQ(p->xaddrsKnown, 0) << p->getHostName();
      EXPECT_TRUE(p->naddr.isProvisional()) << p->getHostName();
    }
    EXPECT_EQ(cc->myAddr, nodes[0]->naddr);
  }

  // The group messages are served; C waits to join, which the driver's
  // next instance is.
  void cWaitsToJoin()
  {
    registerClusterService(cc);
    NodeInfo *c = nodes[3];
    c->gpnStatus = gpsNone;
    c->gpnTrans = gptJoinWait;
    c->status = NodeInfo::nodeUnknown;
  }

  std::string dir;
  char *savedConfigDir = nullptr;
  std::vector<NodeInfo *> nodes;  // this node, A to D
};

// The clean-up during a join, while a group message handler runs, with
// threads waiting for a lease and for admission of a group message and a
// message outstanding to B and D.
TEST_F(QuorumLossTest, TheCleanupGoesStepByStep)
{
  cc->gpdStatus = gpdJoin;
  cc->gpdMsgHandlerRunning = true;
  int failures[5];
  for (int i = 0; i < 5; i++)
    failures[i] = cc->getNodeFailureCount(NodeAddr(i));
  std::atomic<int> ioRc{-1}, admitRc{-1}, sendRc{-1};
  Job io([&] { ioRc = cc->checkLeaseForIO(true); });
  Job admit([&] { admitRc = cc->gpdMsgHandlerBegin(A, kLossBallot); });
  link.peer(B).mode = FakeLink::SILENT;
  link.peer(D).mode = FakeLink::SILENT;
  NodeAddr dests[2] = {B, D};
  QxcReply replies[2];
  Job send([&] { sendRc = qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 2, dests, replies, nullptr, QXC_PL_END); });
  for (Job *j : {&io, &admit, &send})
    ASSERT_NE(j->start(), nullptr);
  ASSERT_TRUE(eventually([&] {
    return waits(io, "Waiting to acquire disklease") && waits(admit, "waiting for group protocol msg handler") &&
           link.sentTo(B).size() == 1 && link.sentTo(D).size() == 1;
  }));

  testing::internal::CaptureStderr();
  Cleanup cleanup(cc, ClusterConfiguration::ProbeThreadCaller);
  ASSERT_NE(cleanup.job.start(), nullptr);
  // Started: the threads waiting for the group wake and see it; the
  // running handler is waited for.  Nothing else has changed yet.
  ASSERT_TRUE(eventually([&] { return waits(cleanup.job, "quorum loss waiting for protocol msg handler"); }));
  ASSERT_TRUE(eventually([&] { return ioRc != -1 && admitRc != -1; }));
  EXPECT_EQ(ioRc, E_QUORUM_LOST);
  EXPECT_EQ(admitRc, E_NO_REPLY);
  EXPECT_EQ(cc->cfgMgrAddr, self);
  EXPECT_EQ(sendRc, -1);
  // A second request, from any thread, returns at once.
  std::atomic<bool> secondDone{false};
  Job second([&] {
    cc->HandleQuorumLoss(ClusterConfiguration::OtherThreadCaller);
    cc->gpdMutex.acquire();
    cc->StartQuorumLossShutdown();
    cc->gpdMutex.release();
    secondDone = true;
  });
  ASSERT_NE(second.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return secondDone.load(); }));
  second.done.wait();
  EXPECT_FALSE(cleanup.finished);

  // The handler ends: the cluster manager is forgotten, the up nodes'
  // failures count, every outstanding message fails (whatever its node's
  // status); then the driver of the join in progress is waited for.
  cc->gpdMsgHandlerEnd();
  ASSERT_TRUE(eventually([&] { return waits(cleanup.job, "waiting for group protocol driver to stop"); }));
  EXPECT_EQ(cc->cfgMgrAddr, NODE_NONE);
  EXPECT_EQ(cc->takeoverPending, 0);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(cc->getNodeFailureCount(NodeAddr(i)), failures[i] + (i < 4 ? 1 : 0)) << i;
  ASSERT_TRUE(eventually([&] { return sendRc != -1; }));
  EXPECT_EQ(sendRc, 2);
  for (const QxcReply &r : replies)
    EXPECT_EQ(r.status, QxcReply::node_failed);
  EXPECT_TRUE(cc->IHaveJoined) << "the group is cleared after the driver stopped";
  EXPECT_EQ(cc->groupSeq, 3u);

  // The driver sees quorum loss and stops.
  cc->gpdMutex.acquire();
  cc->RunGroupProtocol();
  cc->gpdMutex.release();
  cleanup.job.done.wait();
  std::string err = testing::internal::GetCapturedStderr();
  for (Job *j : {&io, &admit, &send})
    j->done.wait();

  EXPECT_NE(err.find("Lost membership in cluster testcluster. Unmounting file systems.\n"), std::string::npos)
      << err;
  EXPECT_EQ(scriptRun(), dir + "/bxQuorumLossExit|testcluster|1");
  expectNoGroup();
  // Messages may go to the other nodes again (the probe's), after they
  // failed.
  for (NodeAddr a : {A, B, C, D})
  {
    size_t failedAt = link.errorsSet.size(), clearedAt = link.errorsSet.size();
    for (size_t i = 0; i < link.errorsSet.size(); i++)
      if (link.errorsSet[i].first == a && link.errorsSet[i].second == E_NODE_FAILED)
        failedAt = std::min(failedAt, i);
      else if (link.errorsSet[i].first == a && link.errorsSet[i].second == E_OK)
        clearedAt = i;
    EXPECT_LT(failedAt, clearedAt) << a.value();
    EXPECT_LT(clearedAt, link.errorsSet.size()) << a.value();
  }
  // The caller, the probe thread, is asked to probe again.
  EXPECT_TRUE(cc->bchProbeAgain);
}

// The leader's driver sends phase 1 of a join to this node first; quorum
// loss starts while that message waits for admission, which it is then
// refused: the clean-up fails it, as every outstanding message, so that
// the driver goes on, sees quorum loss and stops, and the clean-up that
// waits for that ends.
TEST_F(QuorumLossTest, TheDriverWaitingForItsOwnMessageIsReleased)
{
  cWaitsToJoin();
  cc->gpdMsgHandlerRunning = true;
  Job driver([&] {
    cc->gpdMutex.acquire();
    cc->RunGroupProtocol();
    cc->gpdMutex.release();
  });
  ASSERT_NE(driver.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return waits(driver, "waiting for group protocol msg handler"); }));
  EXPECT_EQ(link.sentTo(C).size(), 1u) << "phase 0";

  testing::internal::CaptureStderr();
  Cleanup cleanup(cc, ClusterConfiguration::ProbeThreadCaller);
  ASSERT_NE(cleanup.job.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return waits(cleanup.job, "quorum loss waiting for protocol msg handler"); }));
  cc->gpdMsgHandlerEnd();
  EXPECT_TRUE(eventually([&] { return cleanup.finished.load(); }));
  driver.done.wait();
  cleanup.job.done.wait();
  (void)testing::internal::GetCapturedStderr();
  expectNoGroup();
}

// The driver's phase 0 of a join waits for a joining node that does not
// answer (cut off) when quorum loss starts: the clean-up fails that
// message, the driver goes on to phase 1 and sends it to this node
// first, after the clean-up failed what was outstanding.  That message is
// refused with an error, so that the driver sees quorum loss and stops
// and the clean-up that waits for it ends.
TEST_F(QuorumLossTest, TheDriversOwnMessageAfterTheLossStartedIsRefused)
{
  cWaitsToJoin();
  link.peer(C).mode = FakeLink::SILENT;
  Job driver([&] {
    cc->gpdMutex.acquire();
    cc->RunGroupProtocol();
    cc->gpdMutex.release();
  });
  ASSERT_NE(driver.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return waits(driver, "waiting for RPC replies") && link.sentTo(C).size() == 1; }));

  testing::internal::CaptureStderr();
  Cleanup cleanup(cc, ClusterConfiguration::ProbeThreadCaller);
  ASSERT_NE(cleanup.job.start(), nullptr);
  bool ended = eventually([&] { return cleanup.finished.load(); });
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << pendingDump();
  driver.done.wait();
  cleanup.job.done.wait();
  expectNoGroup();
}

// Who is told of the loss (message and exit script) depends on having
// joined and on the configuration being left; a clean-up asked by another
// thread waits for the probe thread; a left configuration probes no more.
struct WhoCase
{
  const char *what;
  bool joined, leaving;
  ClusterConfiguration::CallingThreadType kind;
  bool told, waitsForProbe, probes;
};

class QuorumLossCaseTest : public QuorumLossTest, public testing::WithParamInterface<WhoCase>
{
};

TEST_P(QuorumLossCaseTest, WhoIsToldAndWhetherItProbesAgain)
{
  const WhoCase &c = GetParam();
  cc->IHaveJoined = c.joined;
  cc->leavePending = c.leaving;
  testing::internal::CaptureStderr();
  Cleanup cleanup(cc, c.kind);
  ASSERT_NE(cleanup.job.start(), nullptr);
  if (c.waitsForProbe)
  {
    ASSERT_TRUE(eventually([&] {
      return waits(cleanup.job, "waiting for ProbeCluster and BrokenConnectionHandler threads to stop");
    }));
    EXPECT_FALSE(cleanup.finished);
    // The probe thread ends.
    cc->gpdMutex.acquire();
    cc->bchProbeRunning = false;
    cc->gpdIdleCond.broadcast(E_OK);
    cc->gpdMutex.release();
  }
  cleanup.job.done.wait();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Lost membership") != std::string::npos, c.told) << err;
  EXPECT_EQ(!scriptRun().empty(), c.told);
  expectNoGroup();
  EXPECT_EQ(cc->bchProbeAgain, c.probes);
  EXPECT_FALSE(cc->leavePending);
  if (!c.probes)
  {
    EXPECT_FALSE(cc->bchProbeRunning) << "no probe thread started";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuorumLossCaseTest,
    testing::Values(WhoCase{"member", true, false, ClusterConfiguration::ProbeThreadCaller, true, false, true},
                    WhoCase{"neverJoined", false, false, ClusterConfiguration::ProbeThreadCaller, false, false, true},
                    WhoCase{"leftConfiguration", true, true, ClusterConfiguration::OtherThreadCaller, false, true,
                            false}),
    [](const testing::TestParamInfo<WhoCase> &i) { return std::string(i.param.what); });

}  // namespace
