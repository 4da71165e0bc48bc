// The leader's join instances on the tests' cluster (this node and A to D
// through the network double): phase 0 to the members with the joining
// nodes only, phase 0 to the joining nodes with everything, this node's
// commit, then phase 1 to the others; what members refuse and what nodes
// fail in each phase, in a first and in a restarted instance; and the
// driver's next instances after a joining node failed or refused; and the
// leader's broken-connection scan wherever a join's commit falls around it.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/cfgmgr/tests/managedStripeGroup.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/stripe/StripeGroupCfg.h"


namespace {

const BallotNum kBallot = {1, 7};
const GroupId kGroup = {100, 0x0a000001};
const int kPhase0 = 24, kPhaseN = 25, kLeave = 26;

// A group message as a member reads it.
struct GroupMsg
{
  GroupChange gc = {};
  std::set<uint32_t> listed;  // join phase 0 and leave: the nodes named
};

GroupMsg readGroupMsg(const SentMsg &m)
{
  GroupMsg out;
  std::string data = m.data;
  rpc_ccMsgGroupJoinPhase0 v(data.data(), data.size());
  rpc_ccMsgGroupJoinPhaseN vN(data.data(), data.size());
  rpc_ccMsgGroupLeave vL(data.data(), data.size());
  Errno err = m.hdr.msg_type == kPhase0   ? v.cnvmsg(nullptr)
              : m.hdr.msg_type == kPhaseN ? vN.cnvmsg(nullptr)
                                          : vL.cnvmsg(nullptr);
  EXPECT_EQ(err, E_OK);
  out.gc = *(m.hdr.msg_type == kPhase0 ? v.gcP() : m.hdr.msg_type == kPhaseN ? vN.gcP() : vL.gcP());
  if (m.hdr.msg_type == kPhase0)
    EXPECT_EQ(v.forEachNode([&](const JNIEntry &e) {
      out.listed.insert(static_cast<uint32_t>(e.fixed.nodeAddr));
      return E_OK;
    }),
              E_OK);
  else if (m.hdr.msg_type == kLeave)
  {
    size_t n;
    const NodeAddr *nodes = vL.nodesP(&n);
    for (size_t i = 0; i < n; i++)
      out.listed.insert(nodes[i].value());
  }
  return out;
}

// A peer that refuses messages of `type` with `code`.
std::function<void(const SentMsg &, int *, std::string *)> refuse(int type, Errno code)
{
  return [=](const SentMsg &m, int *replyType, std::string *data) {
    if (m.hdr.msg_type != type)
      return;
    *replyType = MSGT_HANDLER_ERROR;
    *data = std::string(reinterpret_cast<const char *>(&code), sizeof code);
  };
}

class JoinTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    StripeGroupCfg::registerClusterCalls();
    registerClusterService(cc);
    cc->leaseState.setLeaseCfg(true, 5, 3, -1);
    group(false);
  }

  // This node leads a group of itself, A and B (the quorum nodes, two of
  // them a quorum) committed in instance 1; instance 2 adds C, which wants
  // to join or, in a restarted instance, is joining already.  D is down.
  void group(bool restart)
  {
    link.peers.clear();
    cc->groupId = kGroup;
    cc->gpdStatus = restart ? gpdJoin : gpdIdle;
    cc->gpdPhase = 0;
    cc->groupSeq = 1;
    cc->gpdPendingSeqNo = 2;
    cc->IHaveJoined = true;
    cc->gpdThread1Running = true;  // the test is the driver
    cc->gpdLeader = self;
    cc->IamGroupLeader = true;
    cc->leaderSince = tickNow();
    cc->groupLeader.gid = cc->groupLeader.maxGid = cc->groupLeader.myElectedGid = kBallot;
    cc->quorumCount = 3;
    for (NodeAddr a : {self, A, B})
      set(a, gpsJoined, 0, NodeInfo::nodeUp, 1);
    set(C, restart ? gpsJoining : gpsNone, restart ? 0 : gptJoinWait, NodeInfo::nodeUnknown, 0);
    set(D, gpsNone, 0, NodeInfo::nodeDown, 0);
  }
  void set(NodeAddr a, int gpn, int trans, NodeInfo::NodeStatus status, int quorum)
  {
    NodeInfo *p = node(a);
    p->gpnStatus = gpn;
    p->gpnTrans = trans;
    p->status = status;
    p->quorumNode = quorum;
    p->joinSeq = gpn == gpsJoined ? 1 : 0;
  }
  NodeInfo *node(NodeAddr a) { return cc->addr2NodeInfo(a); }

  Errno join(int nSame, int nJoin, bool restart)
  {
    cc->gpdMutex.acquire();
    Errno rc = cc->RunJoinProtocol(nSame, nJoin, restart);
    cc->gpdMutex.release();
    return rc;
  }
  // The driver's passes until it has nothing left to do; what it printed.
  std::string drive()
  {
    cc->gpdPendingSeqNo = cc->groupSeq;
    return capturedOutput([&] {
      cc->gpdMutex.acquire();
      cc->RunGroupProtocol();
      cc->gpdMutex.release();
    });
  }
  // The group messages (service 1) sent to `a`, of `type` or of any.
  std::vector<SentMsg> sent(NodeAddr a, int type = -1)
  {
    std::vector<SentMsg> out;
    for (const SentMsg &m : link.sentTo(a))
      if (m.hdr.service == 1 && (type == -1 || m.hdr.msg_type == type))
        out.push_back(m);
    return out;
  }
  std::vector<int> types(NodeAddr a)
  {
    std::vector<int> out;
    for (const SentMsg &m : sent(a))
      out.push_back(m.hdr.msg_type);
    return out;
  }

  // Phase 0 to every member names the joining nodes only, to every other
  // destination all nodes; all phase 0 messages go before any phase 1, the
  // members' before the joining nodes'.
  void expectPhaseZero(const std::vector<NodeAddr> &members, const std::vector<NodeAddr> &joiners,
                       const std::set<uint32_t> &joining, const std::set<uint32_t> &all)
  {
    for (NodeAddr a : members)
    {
      std::vector<SentMsg> m = sent(a, kPhase0);
      ASSERT_EQ(m.size(), 1u) << a.value();
      GroupMsg g = readGroupMsg(m[0]);
      EXPECT_EQ(g.gc.protocolSeqNo, cc->gpdPendingSeqNo) << a.value();
      EXPECT_EQ(g.gc.nSame, 0) << a.value();
      EXPECT_EQ(g.gc.nChange, static_cast<int>(joining.size())) << a.value();
      EXPECT_EQ(g.listed, joining) << a.value();
    }
    for (NodeAddr a : joiners)
    {
      std::vector<SentMsg> m = sent(a, kPhase0);
      ASSERT_EQ(m.size(), 1u) << a.value();
      GroupMsg g = readGroupMsg(m[0]);
      EXPECT_EQ(g.gc.nSame, static_cast<int>(all.size() - joining.size())) << a.value();
      EXPECT_EQ(g.gc.nChange, static_cast<int>(joining.size())) << a.value();
      EXPECT_EQ(g.listed, all) << a.value();
    }
    std::vector<SentMsg> order = sent(NodeAddr());
    bool phase1Seen = false, joinerSeen = false;
    for (const SentMsg &m : order)
    {
      if (m.hdr.msg_type == kPhaseN)
        phase1Seen = true;
      if (m.hdr.msg_type != kPhase0)
        continue;
      EXPECT_FALSE(phase1Seen) << "phase 0 after phase 1";
      bool member = std::find(members.begin(), members.end(), m.dest) != members.end();
      EXPECT_FALSE(member && joinerSeen) << "a member's phase 0 after a joining node's";
      joinerSeen |= !member;
    }
  }
};

// Instance 2 adds C and E, whose provisional address becomes 5 (the first
// free slot): the members learn of C and E only, C and E of everyone; this
// node commits before any other node gets phase 1, which reaches E at its
// final address and grants a lease, as this node holds one.
TEST_F(JoinTest, TheLeaderAddsNodesInTwoPhasesAndCommitsFirst)
{
  cc->leaseState.leaseEnd = tickNever();
  NodeAddr provE = naddr(0x10000), finalE = naddr(5);
  t->add({0x10000, "10.0.0.6", "nodeE", 6, NodeInfo::nodeUnknown});
  NodeInfo *e = node(provE);
  e->gpnTrans = gptJoinWait;
  std::vector<uint32_t> committedAtPhase1;
  for (NodeAddr a : {A, B, C, finalE})
    link.peer(a).answer = [&](const SentMsg &m, int *, std::string *) {
      if (m.hdr.msg_type == kPhaseN)
        committedAtPhase1.push_back(cc->groupSeq);
    };

  EXPECT_EQ(join(3, 2, false), E_OK);
  expectPhaseZero({A, B}, {C, provE}, {3, 5}, {0, 1, 2, 3, 5});
  for (NodeAddr a : {A, B, C, finalE})
  {
    std::vector<SentMsg> m = sent(a, kPhaseN);
    ASSERT_EQ(m.size(), 1u) << a.value();
    EXPECT_EQ(readGroupMsg(m[0]).gc.phase, 1);
    EXPECT_EQ(readGroupMsg(m[0]).gc.protocolSeqNo, 2u);
    std::string data = m[0].data;
    rpc_ccMsgGroupJoinPhaseN v(data.data(), data.size());
    ASSERT_EQ(v.cnvmsg(nullptr), E_OK);
    EXPECT_TRUE(v.leaseGranted()) << a.value();
  }
  EXPECT_FALSE(tickIsZero(node(C)->lease.lastLeaseGranted));
  EXPECT_FALSE(tickIsZero(e->lease.lastLeaseGranted));
  EXPECT_TRUE(sent(provE, kPhaseN).empty());
  EXPECT_EQ(committedAtPhase1, std::vector<uint32_t>(4, 2u));
  JoinClusterCfg cfg = {};
  std::string data = sent(C, kPhase0)[0].data;
  rpc_ccMsgGroupJoinPhase0 v(data.data(), data.size());
  ASSERT_EQ(v.cnvmsg(nullptr), E_OK);
  ASSERT_EQ(v.ccfg(&cfg), E_OK);
  EXPECT_EQ(cfg.clusterId, cc->clusterId);
  EXPECT_EQ(cfg.leaseDuration, 5);

  EXPECT_EQ(cc->groupSeq, 2u);
  EXPECT_EQ(cc->gpdStatus, gpdIdle);
  EXPECT_EQ(e->naddr, finalE);
  for (NodeInfo *p : {node(C), e})
  {
    EXPECT_EQ(p->gpnStatus, gpsJoined);
    EXPECT_EQ(p->status, NodeInfo::nodeUp);
    EXPECT_EQ(p->joinSeq, 2u);
  }
}

// The clusters with nodes in the group go to every node in phase 0: this
// cluster first, then the member-cluster records of the others (C is a
// node of cluster 200 here), so that each member names them alike.
TEST_F(JoinTest, PhaseZeroCarriesEveryClusterWithNodesInTheGroup)
{
  cc->nodeTableMutex.acquire();
  ASSERT_EQ(cc->memberClusters.add("Z", 200, 1192, -1, 0, nullptr, -1, 0, nullptr, "AUTHONLY"), E_OK);
  node(C)->hclusterID = 200;
  node(C)->cinfoP = cc->memberClusters.find(200);
  cc->nodeTableMutex.release();
  EXPECT_EQ(join(3, 1, false), E_OK);
  for (NodeAddr a : {A, B, C})
  {
    std::vector<SentMsg> m = sent(a, kPhase0);
    ASSERT_EQ(m.size(), 1u) << a.value();
    std::string data = m[0].data;
    rpc_ccMsgGroupJoinPhase0 v(data.data(), data.size());
    ASSERT_EQ(v.cnvmsg(nullptr), E_OK);
    std::vector<std::string> got;
    ASSERT_EQ(v.forEachCluster([&](const JoinClusterInfo &c) {
      got.push_back(std::to_string(c.clusterId) + " " + c.name + " " + std::to_string(c.tcpPort) + " " +
                    c.cipherList);
      return E_OK;
    }),
              E_OK);
    ASSERT_EQ(got.size(), 2u) << a.value();
    EXPECT_EQ(got[0].substr(0, got[0].find(' ')), std::to_string(cc->clusterId));
    EXPECT_EQ(got[1], "200 Z 1192 AUTHONLY");
  }
}

// A joining node with the manager designation may take a share of token
// serving: the stripe groups this node manages are told at the commit; a
// joining node without it changes nothing for them.
TEST_F(JoinTest, AJoiningManagerNodeMakesTheManagedStripeGroupsAdjustTheirTokenServers)
{
  ManagedStripeGroup sg;
  for (bool manager : {false, true})
  {
    SCOPED_TRACE(manager ? "manager" : "client");
    group(false);
    node(C)->manager = manager;
    EXPECT_EQ(join(3, 1, false), E_OK);
    EXPECT_EQ(node(C)->gpnStatus, gpsJoined);
    EXPECT_EQ(sg.adjustRaised(), manager);
  }
}

// A leader that forms its group joins itself: no members' message, phase 0
// to the other joining nodes, its own commit, then phase 1 to them.
TEST_F(JoinTest, AFormingLeaderJoinsItselfFirst)
{
  for (NodeAddr a : {self, A, B})
    set(a, gpsNone, gptJoinWait, NodeInfo::nodeUp, 1);
  set(C, gpsNone, 0, NodeInfo::nodeUnknown, 0);
  cc->IHaveJoined = false;
  cc->groupSeq = 0;
  cc->gpdPendingSeqNo = 1;

  EXPECT_EQ(join(0, 3, false), E_OK);
  expectPhaseZero({}, {A, B}, {0, 1, 2}, {0, 1, 2});
  for (NodeAddr a : {A, B})
  {
    ASSERT_EQ(types(a), (std::vector<int>{kPhase0, kPhaseN})) << a.value();
    std::string data = sent(a, kPhaseN)[0].data;
    rpc_ccMsgGroupJoinPhaseN v(data.data(), data.size());
    ASSERT_EQ(v.cnvmsg(nullptr), E_OK);
    EXPECT_FALSE(v.leaseGranted()) << "no lease here to grant from";
  }
  EXPECT_TRUE(sent(C).empty());
  EXPECT_TRUE(cc->IHaveJoined);
  EXPECT_EQ(cc->groupSeq, 1u);
  for (NodeAddr a : {self, A, B})
    EXPECT_EQ(node(a)->gpnStatus, gpsJoined) << a.value();
}

// A forming leader with nothing to join probes the cluster, out of
// gpdMutex and still its group's driver; the nodes marked to join and the
// start asked for meanwhile are not lost: the driver joins them before it
// ends.
TEST_F(JoinTest, AStartAskedForWhileTheDriverProbesIsNotLost)
{
  for (NodeAddr a : {self, A, B})
    set(a, gpsNone, 0, NodeInfo::nodeUp, 1);
  set(C, gpsNone, 0, NodeInfo::nodeUnknown, 0);
  cc->IHaveJoined = false;
  cc->groupSeq = 0;
  cc->gpdPendingSeqNo = 1;
  cc->bchProbeRunning = true;  // no probe thread: its pass is not the test's
  static std::vector<NodeInfo *> marked;
  marked = {node(self), node(A), node(B)};
  groupDriverOutOfMutexHook = [](ClusterConfiguration *ccP) {
    ccP->gpdMutex.acquire();
    for (NodeInfo *p : marked)
      p->gpnTrans = gptJoinWait;
    ccP->StartGroupProtocol();
    ccP->gpdMutex.release();
  };
  drive();
  groupDriverOutOfMutexHook = nullptr;
  cc->bchProbeRunning = false;
  EXPECT_TRUE(cc->IHaveJoined);
  for (NodeAddr a : {self, A, B})
    EXPECT_EQ(node(a)->gpnStatus, gpsJoined) << a.value();
}

// What members and the joining node C answer, or that they fail, in each
// phase decides whether the instance commits and what becomes of C; a
// restarted instance (C joining already) goes the same way.
TEST_F(JoinTest, RefusalsAndFailuresInEachPhase)
{
  const Errno fails = E_NODE_FAILED;  // the node fails: its send fails
  struct Step
  {
    NodeAddr node;
    int type;
    Errno answer;
  };
  struct Case
  {
    const char *what;
    std::vector<Step> steps;
    Errno rc;
    bool committed;
    int cGpn, cTrans;
    NodeInfo::NodeStatus cStatus;
  } cases[] = {
    {"a member is busy recovering", {{A, kPhase0, E_BUSY}}, E_BUSY, false, gpsJoining, 0, NodeInfo::nodeUnknown},
    {"a member is busy, another committed the instance already",
     {{A, kPhase0, E_BUSY}, {B, kPhase0, E_EXIST}}, E_OK, true, gpsJoined, 0, NodeInfo::nodeUp},
    {"a member follows a newer leader", {{A, kPhase0, E_NOT_MANAGER}}, E_NOT_MANAGER, false, gpsJoining, 0,
     NodeInfo::nodeUnknown},
    {"a member's other error is no refusal", {{A, kPhase0, E_INVAL}}, E_OK, true, gpsJoined, 0, NodeInfo::nodeUp},
    {"the joining node refuses the join", {{C, kPhase0, E_JOIN_REJECTED}}, E_JOIN_REJECTED, false, gpsNone, 0,
     NodeInfo::nodeDown},
    {"the joining node fails in phase 0: it joins failed and leaves next", {{C, kPhase0, fails}}, E_OK, true,
     gpsJoined, gptLeaveWait, NodeInfo::nodeFailed},
    {"a member fails in phase 0, quorum stays", {{A, kPhase0, fails}}, E_OK, true, gpsJoined, 0,
     NodeInfo::nodeUp},
    {"both other members fail in phase 0: no quorum", {{A, kPhase0, fails}, {B, kPhase0, fails}}, E_QUORUM_LOST,
     false, gpsJoining, 0, NodeInfo::nodeUnknown},
    {"the joining node fails in phase 1", {{C, kPhaseN, fails}}, E_OK, true, gpsJoined, 0, NodeInfo::nodeUp},
    {"a member fails in phase 1", {{A, kPhaseN, fails}}, E_OK, true, gpsJoined, 0, NodeInfo::nodeUp},
    {"a member follows a newer leader in phase 1", {{A, kPhaseN, E_NOT_MANAGER}}, E_NOT_MANAGER, true, gpsJoined,
     0, NodeInfo::nodeUp},
  };
  for (const Case &c : cases)
    for (bool restart : {false, true})
    {
      std::string what = std::string(c.what) + (restart ? " (restarted)" : "");
      group(restart);
      size_t before[5];
      for (NodeAddr a : {self, A, B, C, D})
        before[a.value()] = sent(a).size();
      std::set<uint32_t> failedInPhase0;
      for (const Step &s : c.steps)
        if (s.answer == fails)
        {
          link.peer(s.node).failType = s.type;
          link.peer(s.node).failWith = E_NODE_FAILED;
          if (s.type == kPhase0)
            failedInPhase0.insert(s.node.value());
        }
        else
          link.peer(s.node).answer = refuse(s.type, s.answer);

      EXPECT_EQ(join(3, 1, restart), c.rc) << what;
      EXPECT_EQ(cc->groupSeq, c.committed ? 2u : 1u) << what;
      for (NodeAddr a : {A, B, C})
      {
        std::vector<SentMsg> m = sent(a);
        m.erase(m.begin(), m.begin() + static_cast<long>(before[a.value()]));
        std::vector<int> expect = {kPhase0};
        if (c.committed && failedInPhase0.count(a.value()) == 0)
          expect.push_back(kPhaseN);
        std::vector<int> got;
        for (const SentMsg &x : m)
          got.push_back(x.hdr.msg_type);
        EXPECT_EQ(got, expect) << what << ": node " << a.value();
      }
      EXPECT_EQ(sent(D).size(), before[D.value()]) << what;
      EXPECT_EQ(node(C)->gpnStatus, c.cGpn) << what;
      EXPECT_EQ(node(C)->gpnTrans, c.cTrans) << what;
      EXPECT_EQ(node(C)->status, c.cStatus) << what;
      for (NodeAddr a : {A, B})
        EXPECT_EQ(node(a)->gpnStatus, gpsJoined) << what << ": members stay";
    }
}

// C fails in phase 0 of its join: the members were told that it joins, so
// the instance commits it, failed, and the driver's next instance is a
// leave of C that every member follows.
TEST_F(JoinTest, AJoiningNodeThatFailsInPhaseZeroLeavesInTheNextInstance)
{
  link.peer(C).failType = kPhase0;
  link.peer(C).failWith = E_NODE_FAILED;
  std::string text = drive();
  for (NodeAddr a : {A, B})
  {
    EXPECT_EQ(types(a), (std::vector<int>{kPhase0, kPhaseN, kLeave, kLeave, kLeave, kLeave, kLeave}))
        << a.value();
    std::vector<SentMsg> leave = sent(a, kLeave);
    ASSERT_FALSE(leave.empty());
    GroupMsg g = readGroupMsg(leave[0]);
    EXPECT_EQ(g.gc.protocolSeqNo, 3u);
    EXPECT_EQ(g.listed, std::set<uint32_t>{3});
  }
  EXPECT_EQ(types(C), std::vector<int>{kPhase0});
  EXPECT_NE(text.find("Recovered 1 nodes.\n"), std::string::npos) << text;
  EXPECT_EQ(node(C)->gpnStatus, gpsNone);
  EXPECT_EQ(node(C)->status, NodeInfo::nodeDown);
  EXPECT_EQ(cc->groupSeq, 3u);
  EXPECT_EQ(cc->gpdStatus, gpdIdle);
}

// C refuses its join while D joins with it: the members were told of both,
// so the instance is not committed; the driver runs it again, under the
// same number, with D alone.  C is left down and not asked again.
TEST_F(JoinTest, AJoiningNodeThatRefusesIsLeftOutOfTheRepeatedInstance)
{
  set(D, gpsNone, gptJoinWait, NodeInfo::nodeUnknown, 0);
  link.peer(C).answer = refuse(kPhase0, E_JOIN_REJECTED);
  (void)drive();
  for (NodeAddr a : {A, B})
  {
    ASSERT_EQ(types(a), (std::vector<int>{kPhase0, kPhase0, kPhaseN})) << a.value();
    std::vector<SentMsg> phase0 = sent(a, kPhase0);
    EXPECT_EQ(readGroupMsg(phase0[0]).listed, (std::set<uint32_t>{3, 4}));
    EXPECT_EQ(readGroupMsg(phase0[1]).listed, std::set<uint32_t>{4});
    EXPECT_EQ(readGroupMsg(phase0[1]).gc.protocolSeqNo, 2u);
  }
  EXPECT_EQ(types(C), std::vector<int>{kPhase0});
  EXPECT_EQ(types(D), (std::vector<int>{kPhase0, kPhase0, kPhaseN}));
  EXPECT_EQ(node(C)->gpnStatus, gpsNone);
  EXPECT_EQ(node(C)->gpnTrans, 0);
  EXPECT_EQ(node(C)->status, NodeInfo::nodeDown);
  EXPECT_EQ(node(D)->gpnStatus, gpsJoined);
  EXPECT_EQ(cc->groupSeq, 2u);
}

// The leader's broken-connection scan meets the join of C, whose
// connection it finds broken: wherever the join's commit falls, C does not
// stay a member that is up.  A commit before the scan is failed by it; a
// scan before the commit, or one that a commit tries to overtake while the
// scan takes the broken connections, drops C's wish to join, and no
// instance adds C.  (A commit that slipped in between the scan's view and
// its broken connections would leave C joined after a view that predates
// it, and the scan, which gets each break once, would drop its failure.)
struct ScanRace
{
  ClusterConfiguration *cc;
  NodeAddr broken;
  bool commitInScan;
  std::function<void()> drive;
  std::atomic<bool> driven{false};
};
ScanRace *scanRace;

TEST_F(JoinTest, ABrokenConnectionFailsAJoinWhereverItsCommitFalls)
{
  enum Order
  {
    commitThenScan,
    commitDuringScan,
    scanThenJoin,
  };
  struct Case
  {
    const char *name;
    Order order;
    int gpnStatus, gpnTrans;
    NodeInfo::NodeStatus status;
    uint32_t groupSeq;
  } cases[] = {
      {"the commit before the scan", commitThenScan, gpsJoined, gptLeaveWait, NodeInfo::nodeFailed, 2},
      {"a commit while the scan takes the broken connections", commitDuringScan, gpsNone, 0, NodeInfo::nodeUnknown, 1},
      {"the scan before the join", scanThenJoin, gpsNone, 0, NodeInfo::nodeUnknown, 1},
  };
  brokenConnectionsHook = [](ClusterConfiguration *, NodeArray *brokenP) {
    ScanRace *r = scanRace;
    ASSERT_EQ(brokenP->add(r->broken, 1, false, nullptr), E_OK);
    if (!r->commitInScan)
      return;
    // The driver runs the join on its own thread; it commits now unless
    // the scan holds it off, when it waits for the group protocol mutex.
    ASSERT_NE(newThread(
                  113,  // "Test thread"
                  [](void *p) {
                    auto *run = static_cast<ScanRace *>(p);
                    run->drive();
                    run->driven = true;
                  },
                  r, ThPoolNonCritical),
              nullptr);
    ClusterConfiguration *cc = r->cc;
    EXPECT_TRUE(eventually([&] {
      return r->driven || (__atomic_load_n(&cc->gpdMutex.lockWord, __ATOMIC_ACQUIRE) & LOCK_WAITERS) != 0;
    }));
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    group(false);
    ScanRace race{cc, C, c.order == commitDuringScan, [this] { (void)drive(); }};
    scanRace = &race;
    if (c.order == commitThenScan)
    {
      (void)drive();
      ASSERT_EQ(node(C)->gpnStatus, gpsJoined);
    }
    cc->RunBrokenConnectionHandler(true);
    if (c.order == scanThenJoin)
      (void)drive();
    ASSERT_TRUE(eventually([&] { return !race.commitInScan || race.driven; }));
    cc->gpdMutex.acquire();
    EXPECT_EQ(node(C)->gpnStatus, c.gpnStatus);
    EXPECT_EQ(node(C)->gpnTrans, c.gpnTrans);
    EXPECT_EQ(node(C)->status, c.status);
    EXPECT_EQ(cc->groupSeq, c.groupSeq);
    cc->gpdMutex.release();
  }
  brokenConnectionsHook = nullptr;
  scanRace = nullptr;
}

}  // namespace
