// Node failure as the daemon's own handlers see it, on the tests' cluster
// of five nodes (this node and A to D through the network double): the
// leader's expel decision, the failure declaration, and the leave and
// failure notice messages of a member, with bad messages of each kind.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const BallotNum kBallot = {1, 7};
const GroupId kGroup = {100, 0x0a000001};

class FailureTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    StripeGroupCfg::registerClusterCalls();
    registerClusterService(cc);
    // A group of all five, formed in instance 1; the driver is held off.
    cc->groupId = kGroup;
    cc->gpdStatus = gpdIdle;
    cc->groupSeq = cc->gpdPendingSeqNo = 1;
    cc->IHaveJoined = true;
    cc->gpdThread1Running = true;
    cc->groupLeader.gid = cc->groupLeader.maxGid = kBallot;
    cc->leaseState.setLeaseCfg(true, 5, 3, -1);
    for (NodeAddr a : {self, A, B, C, D})
    {
      NodeInfo *p = cc->addr2NodeInfo(a);
      p->gpnStatus = gpsJoined;
      p->joinSeq = 1;
      p->quorumNode = 1;
    }
  }
  void TearDown() override
  {
    // A failure notice thread the test started has ended.
    EXPECT_TRUE(eventually([&] {
      cc->gpdMutex.acquire();
      bool running = cc->gpdThread2Running;
      cc->gpdMutex.release();
      return !running;
    }));
    QxcTest::TearDown();
  }
  void lead()
  {
    cc->gpdLeader = self;
    cc->IamGroupLeader = true;
    cc->leaderSince = tickNow();  // it has just taken the group
    cc->groupLeader.myElectedGid = kBallot;
  }
  NodeInfo *node(NodeAddr a) { return cc->addr2NodeInfo(a); }

  // An expel request of `gid` as of instance `seq` naming `nodes`.
  static std::string expelRequest(GroupId gid, uint32_t seq, std::vector<NodeAddr> nodes)
  {
    std::string s(16 + 4 * nodes.size(), '\0');
    int32_t n = static_cast<int32_t>(nodes.size());
    memcpy(s.data(), &gid, 8);
    memcpy(s.data() + 8, &seq, 4);
    memcpy(s.data() + 12, &n, 4);
    memcpy(s.data() + 16, nodes.data(), 4 * nodes.size());
    return s;
  }
  // A leave or failure notice: failed lease age, group change, nodes.
  static std::string leaveMsg(int phase, uint32_t seq, std::vector<NodeAddr> nodes, BallotNum ballot = kBallot)
  {
    GroupChange gc = {kGroup, ballot, seq, -1, phase, 0, static_cast<int32_t>(nodes.size())};
    std::string s(4 + sizeof gc + 4 * nodes.size(), '\0');
    memcpy(s.data() + 4, &gc, sizeof gc);
    if (!nodes.empty())
      memcpy(s.data() + 4 + sizeof gc, nodes.data(), 4 * nodes.size());
    return s;
  }
  // The answer of this node to a message from `from`: the error code of
  // an error reply, 0 for a reply, -1 for none.
  int answer(NodeAddr from, int type, const std::string &data)
  {
    size_t before = link.sentTo(from).size();
    link.request(from, 1, 1, type, data);
    std::vector<SentMsg> sent = link.sentTo(from);
    for (size_t i = before; i < sent.size(); i++)
      if (sent[i].hdr.msg_type == MSGT_HANDLER_ERROR)
      {
        int32_t code;
        memcpy(&code, sent[i].data.data(), 4);
        return code;
      }
      else if (sent[i].hdr.msg_type != 30 && sent[i].hdr.msg_type != 22 && sent[i].hdr.msg_type != 26)
        return 0;
    return -1;
  }
};

// The leader's decision on one listed node R asked by requester P.
TEST_F(FailureTest, ChoosesWhomToExpelByTheTable)
{
  struct Case
  {
    const char *what;
    uint32_t seq;           // the requester's view
    bool pQuorum, pLocal;   // the requester A
    uint32_t pJoin;
    bool rQuorum, rLocal;   // the listed node B
    uint32_t rJoin;
    int rStatus, rTrans;
    const char *expect;     // "", "B" or "A"
    bool rOverdue = false;  // B's last lease request lies long back
  } cases[] = {
    {"view older than R's join", 1, true, true, 1, true, true, 2, gpsJoined, 0, ""},
    {"R not joined", 3, true, true, 1, true, true, 1, gpsJoining, 0, ""},
    {"R already leaving", 3, true, true, 1, true, true, 1, gpsJoined, gptLeaveWait, ""},
    {"quorum asks about non-quorum", 3, true, true, 2, false, true, 1, gpsJoined, 0, "B"},
    {"non-quorum asks about quorum", 3, false, true, 1, true, true, 2, gpsJoined, 0, "A"},
    {"local asks about remote", 3, true, true, 2, true, false, 1, gpsJoined, 0, "B"},
    {"remote asks about local", 3, true, false, 1, true, true, 2, gpsJoined, 0, "A"},
    {"R joined later", 3, true, true, 1, true, true, 2, gpsJoined, 0, "B"},
    {"requester joined later", 3, true, true, 2, true, true, 1, gpsJoined, 0, "A"},
    {"same join: R goes", 3, true, true, 2, true, true, 2, gpsJoined, 0, "B"},
    {"overdue R goes whatever its designations", 3, false, false, 1, true, true, 2, gpsJoined, 0, "B", true},
    {"overdue R joined after the view stays", 1, false, false, 1, true, true, 2, gpsJoined, 0, "", true},
  };
  for (const Case &c : cases)
  {
    NodeInfo *p = node(A), *r = node(B);
    p->quorumNode = c.pQuorum;
    p->local = c.pLocal;
    p->joinSeq = c.pJoin;
    r->quorumNode = c.rQuorum;
    r->local = c.rLocal;
    r->joinSeq = c.rJoin;
    r->gpnStatus = c.rStatus;
    r->gpnTrans = c.rTrans;
    r->lease.heartbeatReceived = c.rOverdue ? tickFromCount(1) : TickTime{};
    NodeAddr out[2] = {NODE_NONE, NODE_NONE};
    cc->nodeTableMutex.acquire();
    int n = cc->chooseNodesToExpel(c.seq, A, p, 1, &B, out, false);
    cc->nodeTableMutex.release();
    std::string got = n == 0 ? "" : out[0] == A ? "A" : out[0] == B ? "B" : "?";
    EXPECT_EQ(got, c.expect) << c.what;
    EXPECT_LE(n, 1) << c.what;
  }
}

// Expelling the requester ends the decision: the other listed nodes are
// not looked at; otherwise every listed node is weighed and printed.
TEST_F(FailureTest, ExpellingTheRequesterStopsAndTheChoiceIsPrinted)
{
  node(A)->quorumNode = 0;
  node(C)->quorumNode = 0;
  NodeAddr listed[2] = {B, C};
  NodeAddr out[2];
  cc->nodeTableMutex.acquire();
  int n = cc->chooseNodesToExpel(3, A, node(A), 2, listed, out, false);
  cc->nodeTableMutex.release();
  ASSERT_EQ(n, 1);
  EXPECT_EQ(out[0], A);

  // B (quorum) asks about C and D (both non-quorum... D is quorum, joined
  // later): both go, each printed with the first named target.
  node(D)->joinSeq = 2;
  NodeAddr listed2[2] = {C, D};
  std::string text = capturedOutput([&] {
    cc->nodeTableMutex.acquire();
    n = cc->chooseNodesToExpel(3, B, node(B), 2, listed2, out, true);
    cc->nodeTableMutex.release();
  });
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[0], C);
  EXPECT_EQ(out[1], D);
  EXPECT_EQ(occurrences(text, "Expel 10.0.0.4 (nodeC) request from 10.0.0.3 (nodeB). Expelling: "), 2) << text;
  EXPECT_NE(text.find("Expelling: 10.0.0.5 (nodeD)"), std::string::npos) << text;
}

// The leader marks a failed node to leave once: a second report only
// fails its messages again, a node that joined after the reporter's view
// is left alone, and only the leader declares failures.
TEST_F(FailureTest, OnlyTheLeaderDeclaresFailuresOnce)
{
  cc->NodeFailed(1, 1, &B);
  EXPECT_EQ(node(B)->status, NodeInfo::nodeUp) << "a member declares nothing";

  lead();
  node(C)->joinSeq = 2;
  NodeAddr both[2] = {B, C};
  cc->NodeFailed(1, 2, both);
  EXPECT_EQ(node(B)->status, NodeInfo::nodeFailed);
  EXPECT_EQ(node(B)->gpnTrans, gptLeaveWait);
  EXPECT_EQ(node(B)->sgsManaged, 0);
  EXPECT_EQ(cc->getNodeFailureCount(B), 1);
  EXPECT_EQ(node(C)->status, NodeInfo::nodeUp) << "joined after the view";
  cc->NodeFailed(2, 1, &B);
  EXPECT_EQ(cc->getNodeFailureCount(B), 1) << "counted once";
  EXPECT_EQ(node(B)->gpnTrans, gptLeaveWait);
  cc->NodeFailed(2, 1, &self);
  EXPECT_EQ(node(self)->status, NodeInfo::nodeUp) << "the leader never fails itself";
  EXPECT_EQ(node(self)->gpnTrans, 0);
}

// A node failing while a leave is in its recovery phases restarts the
// leave and is announced at once: failure notices of phases 0 and 1 to
// the members that are up.
TEST_F(FailureTest, AFailureDuringRecoveryIsNotifiedAtOnce)
{
  lead();
  cc->gpdMutex.acquire();
  cc->gpdStatus = gpdLeave;
  cc->gpdPhase = 2;
  cc->NodeFailedM(1, 1, &C);
  EXPECT_TRUE(cc->gpdLeaveRestartNeeded);
  cc->gpdMutex.release();
  ASSERT_TRUE(eventually([&] { return link.sentTo(A).size() >= 2; }));
  for (NodeAddr a : {A, B, D})
  {
    std::vector<SentMsg> sent = link.sentTo(a);
    ASSERT_EQ(sent.size(), 2u);
    for (int phase = 0; phase < 2; phase++)
    {
      EXPECT_EQ(sent[phase].hdr.msg_type, 22);
      rpc_ccMsgFailureNotify v(sent[phase].data.data(), sent[phase].data.size());
      ASSERT_EQ(v.cnvmsg(nullptr), E_OK);
      EXPECT_EQ(v.gcP()->phase, phase);
      EXPECT_EQ(v.gcP()->protocolSeqNo, 0u);
      size_t n;
      const NodeAddr *nodes = v.nodesP(&n);
      ASSERT_EQ(n, 1u);
      EXPECT_EQ(nodes[0], C);
    }
  }
  EXPECT_TRUE(link.sentTo(C).empty());
}

// The leader's leave of C: phase 0 names C to the members, phases 1 to 4
// go to every member, this node first (its own handling commits); C gets
// nothing.
TEST_F(FailureTest, TheLeaderRunsALeaveThroughItsFivePhases)
{
  lead();
  node(C)->gpnTrans = gptLeaveWait;
  cc->gpdPendingSeqNo = 2;
  Errno rc = E_OK;
  std::string text = capturedOutput([&] {
    cc->gpdMutex.acquire();
    rc = cc->RunLeaveProtocol(4, 1);
    cc->gpdMutex.release();
  });
  EXPECT_EQ(rc, E_OK);
  for (NodeAddr a : {A, B, D})
  {
    std::vector<SentMsg> sent = link.sentTo(a);
    ASSERT_EQ(sent.size(), 5u);
    for (int phase = 0; phase < 5; phase++)
    {
      rpc_ccMsgGroupLeave v(sent[phase].data.data(), sent[phase].data.size());
      ASSERT_EQ(v.cnvmsg(nullptr), E_OK);
      EXPECT_EQ(v.gcP()->phase, phase);
      EXPECT_EQ(v.gcP()->protocolSeqNo, 2u);
      EXPECT_EQ(v.gcP()->nChange, phase == 0 ? 1 : 0);
    }
  }
  EXPECT_TRUE(link.sentTo(C).empty());
  EXPECT_NE(text.find("Recovering nodes: 10.0.0.4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Recovered 1 nodes.\n"), std::string::npos) << text;
  EXPECT_EQ(node(C)->status, NodeInfo::nodeDown);
  EXPECT_EQ(node(C)->gpnStatus, gpsNone);
  EXPECT_EQ(cc->groupSeq, 2u);
  EXPECT_EQ(cc->gpdStatus, gpdIdle);
}

// A member failing in phase 0 is declared failed at once and the leave
// stops, to be run again with it: no recovery phase is sent.
TEST_F(FailureTest, AMemberFailingInPhaseZeroRestartsTheLeave)
{
  lead();
  node(C)->gpnTrans = gptLeaveWait;
  cc->gpdPendingSeqNo = 2;
  link.peer(B).mode = FakeLink::SILENT;
  Errno rc = -1;
  Job j([&] {
    cc->gpdMutex.acquire();
    rc = cc->RunLeaveProtocol(4, 1);
    cc->gpdMutex.release();
  });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return !link.sentTo(B).empty(); }));
  qxcNodeFailed(cc, B);
  j.done.wait();
  EXPECT_EQ(rc, E_OK);
  EXPECT_EQ(node(B)->gpnTrans, gptLeaveWait);
  EXPECT_EQ(node(B)->status, NodeInfo::nodeFailed);
  EXPECT_EQ(node(C)->gpnStatus, gpsLeaving);
  EXPECT_EQ(cc->gpdStatus, gpdLeave);
  EXPECT_FALSE(cc->gpdLeaveRestartNeeded);
  EXPECT_EQ(link.sentTo(A).size(), 1u) << "phase 0 only";
  EXPECT_EQ(cc->groupSeq, 1u);
}

// The leader weighs a member's expel request: the expelled node gets the
// notice and is marked to leave; requests of another group and requests
// to a member are dropped without a reply, short ones refused with 120.
// B answers the leader's ping at first, so a request naming it is not
// acted on; once the ping fails it is.
TEST_F(FailureTest, ExpelRequestsOfOtherGroupsOrShortOnesAreDropped)
{
  lead();
  node(B)->quorumNode = 0;
  EXPECT_EQ(answer(A, 21, expelRequest({101, 0x0a000001}, 1, {B})), -1);
  EXPECT_EQ(node(B)->gpnTrans, 0);
  std::string shortReq = expelRequest(kGroup, 1, {B, C});
  shortReq.resize(shortReq.size() - 2);  // the count says two
  EXPECT_EQ(answer(A, 21, shortReq), E_BADMSG);
  EXPECT_EQ(answer(A, 21, shortReq.substr(0, 10)), E_BADMSG);
  EXPECT_EQ(node(B)->gpnTrans, 0);
  EXPECT_EQ(node(C)->gpnTrans, 0);

  std::string text = capturedOutput([&] { EXPECT_EQ(answer(A, 21, expelRequest(kGroup, 1, {B})), -1); });
  EXPECT_EQ(node(B)->gpnTrans, 0);
  EXPECT_NE(text.find("Expel request from 10.0.0.2 (nodeA): 10.0.0.3 (nodeB) answers this node and is not expelled on "
                      "it\n"),
            std::string::npos)
      << text;
  link.peer(B).failType = 0;  // ccMsgPing
  link.peer(B).failWith = E_NODE_FAILED;
  text = capturedOutput([&] { EXPECT_EQ(answer(A, 21, expelRequest(kGroup, 1, {B})), -1); });
  EXPECT_EQ(node(B)->gpnTrans, gptLeaveWait);
  EXPECT_EQ(node(B)->status, NodeInfo::nodeFailed);
  std::vector<SentMsg> notice = link.sentTo(B);
  ASSERT_FALSE(notice.empty());
  EXPECT_EQ(notice.back().hdr.msg_type, 30);
  EXPECT_NE(text.find("Expel 10.0.0.3 (nodeB) request from 10.0.0.2 (nodeA). Expelling: 10.0.0.3 (nodeB)"),
            std::string::npos)
      << text;

  // A member that is not the leader drops every request.
  cc->IamGroupLeader = false;
  EXPECT_EQ(answer(A, 21, expelRequest(kGroup, 1, {C})), -1);
  EXPECT_EQ(node(C)->gpnTrans, 0);
}

// A member's word alone expels no one that answers the leader: never the
// leader itself, nothing a node that is not a joined member asks for.  A
// node that answers can still cost the requester its place when the
// decision table says so (here the requester joined later): that is the
// requester's word about itself.
TEST_F(FailureTest, AnExpelRequestIsWeighedOnlyWithTheLeadersOwnEvidence)
{
  lead();
  std::string text = capturedOutput([&] {
    EXPECT_EQ(answer(A, 21, expelRequest(kGroup, 1, {self})), -1);
    node(B)->gpnStatus = gpsJoining;
    EXPECT_EQ(answer(B, 21, expelRequest(kGroup, 1, {C})), -1);
  });
  EXPECT_NE(text.find("Expel request from 10.0.0.2 (nodeA) names the group leader: not acted on\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Expel request from 10.0.0.3 (nodeB) not acted on: not a joined member of this group\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(node(self)->gpnTrans, 0);
  EXPECT_EQ(node(C)->gpnTrans, 0);
  EXPECT_TRUE(cc->IamGroupLeader);

  node(D)->joinSeq = 2;
  text = capturedOutput([&] { EXPECT_EQ(answer(C, 21, expelRequest(kGroup, 2, {D})), -1); });
  EXPECT_NE(text.find("Expel request from 10.0.0.4 (nodeC): 10.0.0.5 (nodeD) answers this node and is not expelled on "
                      "it\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(node(D)->gpnTrans, 0);
  text = capturedOutput([&] { EXPECT_EQ(answer(D, 21, expelRequest(kGroup, 2, {C})), -1); });
  EXPECT_NE(text.find("Expel 10.0.0.4 (nodeC) request from 10.0.0.5 (nodeD). Expelling: 10.0.0.5 (nodeD)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(node(D)->gpnTrans, gptLeaveWait);
  EXPECT_EQ(node(C)->gpnTrans, 0);
}

// A member follows a leave of C from the leader A through its five
// phases: C leaving, failed and recovered, then down and the instance
// committed.
TEST_F(FailureTest, AMemberFollowsALeaveThroughItsPhases)
{
  cc->gpdLeader = A;
  EXPECT_EQ(answer(A, 26, leaveMsg(0, 2, {C})), 0);
  EXPECT_EQ(node(C)->gpnStatus, gpsLeaving);
  EXPECT_EQ(cc->gpdStatus, gpdLeave);
  EXPECT_EQ(cc->gpdPendingSeqNo, 2u);
  std::string text = capturedOutput([&] {
    for (int phase = 1; phase <= 3; phase++)
      EXPECT_EQ(answer(A, 26, leaveMsg(phase, 2, {})), 0) << phase;
  });
  EXPECT_NE(text.find("Recovering nodes: 10.0.0.4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Recovered 1 nodes.\n"), std::string::npos) << text;
  EXPECT_EQ(node(C)->status, NodeInfo::nodeFailed);
  EXPECT_EQ(cc->gpdPhase, 3);
  EXPECT_FALSE(cc->gpdRecoveryRunning);
  EXPECT_EQ(answer(A, 26, leaveMsg(4, 2, {})), 0);
  EXPECT_EQ(node(C)->status, NodeInfo::nodeDown);
  EXPECT_EQ(node(C)->gpnStatus, gpsNone);
  EXPECT_EQ(cc->groupSeq, 2u);
  EXPECT_EQ(cc->gpdStatus, gpdIdle);
}

// At the end of a leave the member-cluster records that no node names
// any more go: C, of cluster 200, keeps its cluster's record though it
// left; cluster 300, with no node here, loses its own.
TEST_F(FailureTest, ALeaveDropsTheMemberClusterRecordsNoNodeNames)
{
  cc->gpdLeader = A;
  cc->nodeTableMutex.acquire();
  ASSERT_EQ(cc->memberClusters.add("Z", 200, 1191, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  ASSERT_EQ(cc->memberClusters.add("Y", 300, 1191, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  node(C)->hclusterID = 200;
  node(C)->cinfoP = cc->memberClusters.find(200);
  const bool ownKnown = cc->memberClusters.find(cc->clusterId) != nullptr;
  cc->nodeTableMutex.release();
  EXPECT_EQ(answer(A, 26, leaveMsg(0, 2, {C})), 0);
  (void)capturedOutput([&] {
    for (int phase = 1; phase <= 3; phase++)
      EXPECT_EQ(answer(A, 26, leaveMsg(phase, 2, {})), 0) << phase;
  });
  EXPECT_NE(cc->memberClusters.find(300), nullptr);
  EXPECT_EQ(answer(A, 26, leaveMsg(4, 2, {})), 0);
  EXPECT_EQ(node(C)->gpnStatus, gpsNone);
  EXPECT_EQ(cc->memberClusters.find(300), nullptr);
  EXPECT_EQ(cc->memberClusters.find(200), node(C)->cinfoP.get());
  EXPECT_NE(node(C)->cinfoP.get(), nullptr);
  EXPECT_EQ(cc->memberClusters.find(cc->clusterId) != nullptr, ownKnown);
}

// A restarted leave (the same number) aborts the pending one first; a node
// that has not joined answers and declares the sender failed.
TEST_F(FailureTest, ARestartedLeaveAbortsThePendingOne)
{
  EXPECT_EQ(answer(A, 26, leaveMsg(0, 2, {C})), 0);
  EXPECT_EQ(answer(A, 26, leaveMsg(0, 2, {C, D})), 0);
  EXPECT_EQ(node(C)->gpnStatus, gpsLeaving);
  EXPECT_EQ(node(D)->gpnStatus, gpsLeaving);
  EXPECT_EQ(cc->groupSeq, 1u);

  cc->IHaveJoined = false;
  EXPECT_EQ(answer(A, 26, leaveMsg(1, 2, {})), 0);
  EXPECT_EQ(node(C)->status, NodeInfo::nodeUp) << "no recovery on a node that has not joined";
}

// Bad leaves and notices get an error reply and are never read past their
// length; notices of another ballot change nothing.
TEST_F(FailureTest, BadLeavesAndNoticesAreRefused)
{
  std::string leave = leaveMsg(0, 2, {C});
  EXPECT_EQ(answer(A, 26, leave.substr(0, 40)), E_BADMSG);  // count 1, no node
  EXPECT_EQ(answer(A, 26, leave.substr(0, 20)), E_BADMSG);
  EXPECT_EQ(answer(A, 26, leaveMsg(7, 2, {})), E_BADMSG);
  EXPECT_EQ(answer(A, 22, leave.substr(0, 40)), E_BADMSG);
  EXPECT_EQ(answer(A, 22, leaveMsg(2, 0, {C})), E_BADMSG);
  // A leave that names no node, or a node not in the table: an error
  // reply, and nothing of the group changes.
  EXPECT_EQ(answer(A, 26, leaveMsg(0, 2, {})), E_BADMSG);
  EXPECT_EQ(answer(A, 26, leaveMsg(0, 2, {C, NodeAddr(0x0000777)})), E_INVAL);
  EXPECT_EQ(node(C)->gpnStatus, gpsJoined);
  EXPECT_EQ(cc->gpdStatus, gpdIdle);
  EXPECT_EQ(cc->gpdPendingSeqNo, 1u);

  EXPECT_EQ(answer(A, 22, leaveMsg(0, 0, {C}, {1, 6})), 0);
  EXPECT_EQ(node(C)->gpnTrans, 0) << "another ballot";
  EXPECT_EQ(answer(A, 22, leaveMsg(0, 0, {C})), 0);
  EXPECT_EQ(node(C)->gpnTrans, gptLeaveWait);
  EXPECT_EQ(answer(A, 22, leaveMsg(1, 0, {C, D})), 0);
  EXPECT_EQ(node(C)->status, NodeInfo::nodeFailed);
  EXPECT_EQ(node(D)->status, NodeInfo::nodeUp) << "not announced in phase 0";
}

// The quorum override command: only "reset" or a number above 0, and only
// the group leader takes it.
TEST_F(FailureTest, TheQuorumCommandTakesANumberOnTheLeaderOnly)
{
  for (const char *bad : {"0", "abc", "", "-2", "3x"})
  {
    std::string text = capturedOutput([&] { EXPECT_EQ(SetNodeQuorum(bad[0] == '\0' ? 0 : 1, bad), E_INVAL); });
    EXPECT_NE(text.find("Invalid quorum argument.  The valid arguments are \"reset\" or a number greater than "
                        "zero.\n"),
              std::string::npos)
        << bad << ": " << text;
  }
  int before = cc->quorumOverride;
  EXPECT_EQ(SetNodeQuorum(1, "3"), E_OK);
  EXPECT_EQ(cc->quorumOverride, before) << "not the leader";
  lead();
  EXPECT_EQ(SetNodeQuorum(1, "3"), E_OK);
  EXPECT_EQ(cc->quorumOverride, 3);
}

}  // namespace
