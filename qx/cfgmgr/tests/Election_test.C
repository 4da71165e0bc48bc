// The network election of service 18 as the real handlers run it, on the
// tests' cluster of five nodes (this node, number 1, and A to D, numbers 2
// to 5, through the network double): a proposal whose acceptances come
// only after the send, a higher ballot that a third node passes on, and
// the probe's wait to be joined.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/tasking/Thread.h"

namespace {

// An election proposed over `nodes` on a daemon thread (stacks below 4 GB);
// `result` is -1 until it ends.
struct ElectRun
{
  ClusterConfiguration *cc;
  NodeArray *nodes;
  std::atomic<int> result;
};

bool startElect(ElectRun &run)
{
  return newThread(
             113,  // "Test thread"
             [](void *p) {
               auto *r = static_cast<ElectRun *>(p);
               r->result = r->cc->groupLeader.netElect(r->nodes);
             },
             &run, ThPoolNonCritical) != nullptr;
}

enum
{
  glStart = 0,
  glAccept = 1,
  glJoin = 2,
};

std::string bytes(const void *p, size_t n)
{
  return std::string(static_cast<const char *>(p), n);
}

class ElectionTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(cc->groupLeader.init(), E_OK);
      registered = true;
    }
    ASSERT_NE(mkdtemp(dir), nullptr);
    path = std::string(dir) + "/BallotNum";
    savedPath = ballotFilePath;
    ballotFilePath = path.c_str();
    savedNumber = MyNodeNumber;
    MyNodeNumber = 1;
    // This node, A and B are the quorum nodes: two of them are a quorum.
    for (NodeAddr a : {self, A, B})
      cc->addr2NodeInfo(a)->quorumNode = 1;
    cc->quorumCount = 3;
  }
  void TearDown() override
  {
    MyNodeNumber = savedNumber;
    ballotFilePath = savedPath;
    unlink(path.c_str());
    rmdir(dir);
    QxcTest::TearDown();
  }
  // What the ballot file holds, up to its NUL.
  std::string ballotFile()
  {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s, '\0');
    return s;
  }
  // The service-18 messages of `type` sent to `node`.
  std::vector<SentMsg> sent18(NodeAddr node, int type)
  {
    std::vector<SentMsg> out;
    for (const SentMsg &m : link.sentTo(node))
      if (m.hdr.service == GL_SERVICE && m.hdr.msg_type == type)
        out.push_back(m);
    return out;
  }
  void accept(NodeAddr from, BallotNum b)
  {
    struct
    {
      int32_t accept;
      BallotNum b;
      BallotNum gid;
    } msg = {1, b, BallotNum::none()};
    link.request(from, GL_SERVICE, 1, glAccept, bytes(&msg, sizeof msg));
  }
  void propose(NodeAddr from, BallotNum b, int32_t proposer)
  {
    struct
    {
      BallotNum b;
      int32_t node;
    } msg = {b, proposer};
    link.request(from, GL_SERVICE, 1, glStart, bytes(&msg, sizeof msg));
  }

  char dir[32] = "/tmp/kovaelectXXXXXX";
  std::string path;
  const char *savedPath = nullptr;
  int savedNumber = -1;
};

// The proposer waits the join time-out (seconds) for its acceptances, so
// acceptances that arrive well after the proposal went out still elect
// it; it then orders the acceptors to join.  The ballot file holds 1
// after the first election.
TEST_F(ElectionTest, AcceptancesAfterTheSendStillElect)
{
  link.peer(A).mode = FakeLink::SILENT;
  link.peer(B).mode = FakeLink::SILENT;
  NodeArray nodes = {};
  for (NodeAddr a : {self, A, B})
    ASSERT_EQ(nodes.add(a, 0, false, nullptr), E_OK);
  ElectRun run = {cc, &nodes, {-1}};
  ASSERT_TRUE(startElect(run));
  ASSERT_TRUE(eventually([&] { return sent18(A, glStart).size() == 1 && sent18(B, glStart).size() == 1; }));
  BallotNum b = {1, 1};
  accept(A, b);
  accept(B, b);
  ASSERT_TRUE(eventually([&] { return run.result != -1; }));
  EXPECT_EQ(run.result, E_OK);
  EXPECT_EQ(cc->groupLeader.electedGid(), b);
  EXPECT_EQ(sent18(A, glJoin).size(), 1u);
  EXPECT_EQ(sent18(B, glJoin).size(), 1u);
  EXPECT_EQ(ballotFile(), "1");
}

// C passes on the higher ballot of B's proposal: it is adopted and the
// acceptance goes to B, the proposer it names, not to C.  A ballot that
// names a node the table does not have, or another node than its own
// proposer, is refused with 215 and changes nothing.
TEST_F(ElectionTest, RelayedHigherBallotIsAcceptedTowardItsProposer)
{
  BallotNum b = {3, 7};
  propose(C, b, 3);
  EXPECT_EQ(cc->groupLeader.maxGid, b);
  ASSERT_EQ(sent18(B, glAccept).size(), 1u);
  EXPECT_TRUE(sent18(C, glAccept).empty());
  BallotNum acceptedB;
  memcpy(&acceptedB, sent18(B, glAccept)[0].data.data() + 4, sizeof acceptedB);
  EXPECT_EQ(acceptedB, b);
  EXPECT_EQ(ballotFile(), "7");

  struct Case
  {
    BallotNum b;
    int32_t proposer;
  } bad[] = {{{9, 8}, 9}, {{4, 8}, 3}};
  for (const Case &c : bad)
  {
    propose(C, c.b, c.proposer);
    SentMsg last = link.sentTo(C).back();
    EXPECT_EQ(last.hdr.msg_type, MSGT_HANDLER_ERROR) << c.proposer;
    int32_t code = 0;
    if (last.data.size() >= 4)
      memcpy(&code, last.data.data(), 4);
    EXPECT_EQ(code, E_CONFIG_INVALID);
    EXPECT_EQ(cc->groupLeader.maxGid, b);
  }
  EXPECT_EQ(sent18(B, glAccept).size(), 1u);
  EXPECT_EQ(ballotFile(), "7");
}

// The records carry the words the service always carried, in this
// node's order: start the ballot and the proposer, accept the flag, the
// ballot and the group.
TEST(ElectionRecords, BytesAsTheServiceAlwaysSentThem)
{
  auto words = [](std::initializer_list<uint32_t> ws) {
    std::string s;
    for (uint32_t w : ws)
      s += std::string(reinterpret_cast<const char *>(&w), 4);
    return s;
  };
  const ElectionStartRecord start{{3, 7}, 3};
  EXPECT_EQ(bytes(&start, sizeof start), words({3, 7, 3}));
  const ElectionAcceptRecord accept{1, {3, 7}, {2, 5}};
  EXPECT_EQ(bytes(&accept, sizeof accept), words({1, 3, 7, 2, 5}));
  ElectionMsg m;
  const std::string a = words({1, 3, 7, 2, 5});
  ASSERT_EQ(decodeElectionMsg(glAccept, a.data(), a.size(), false, &m), E_OK);
  EXPECT_EQ(m.ballot, (BallotNum{3, 7}));
  EXPECT_EQ(m.gid, (BallotNum{2, 5}));
  const std::string s = words({3, 7, 3});
  ASSERT_EQ(decodeElectionMsg(glStart, s.data(), s.size(), false, &m), E_OK);
  EXPECT_EQ(m.proposer, 3);
  EXPECT_EQ(decodeElectionMsg(glStart, s.data(), s.size() - 1, false, &m), E_BADMSG);
}

// A ballot no election could go past is refused before anything is
// kept: from a proposer with 120, the ballot file untouched; in a group
// message it is no leader's ballot.
TEST_F(ElectionTest, BallotsOutOfRangeAreRefusedAndNotRecorded)
{
  struct Case
  {
    BallotNum b;
    int32_t proposer;
  } bad[] = {{{3, UINT32_MAX}, 3}, {{-5, 7}, -5}};
  for (const Case &c : bad)
  {
    propose(C, c.b, c.proposer);
    SentMsg last = link.sentTo(C).back();
    EXPECT_EQ(last.hdr.msg_type, MSGT_HANDLER_ERROR) << c.b.seq;
    int32_t code = 0;
    if (last.data.size() >= 4)
      memcpy(&code, last.data.data(), 4);
    EXPECT_EQ(code, E_BADMSG) << c.b.seq;
    EXPECT_EQ(cc->groupLeader.maxGid, BallotNum::none());
  }
  EXPECT_TRUE(sent18(C, glAccept).empty());
  EXPECT_EQ(access(path.c_str(), F_OK), -1);

  bool wasLeader = true;
  EXPECT_FALSE(cc->groupLeader.latestElectedGid({3, UINT32_MAX}, &wasLeader, true));
  EXPECT_FALSE(wasLeader);
  EXPECT_EQ(cc->groupLeader.currentGid(), BallotNum::none());
  EXPECT_EQ(cc->groupLeader.maxGid, BallotNum::none());
}

// A ballot file holding a number this node cannot propose above is
// reported and reset: the election goes on from ballot 1 instead of
// stopping the daemon.
TEST_F(ElectionTest, BallotFileThatCannotBeAdvancedIsReset)
{
  for (const char *held : {"4294967295", "4294967294", "99999999999"})
  {
    {
      std::ofstream f(path, std::ios::trunc);
      f << held << '\0';
    }
    NodeArray nodes = {};
    ASSERT_EQ(nodes.add(self, 0, false, nullptr), E_OK);
    ElectRun run = {cc, &nodes, {-1}};
    ASSERT_TRUE(startElect(run));
    ASSERT_TRUE(eventually([&] { return run.result != -1; })) << held;
    // Alone this node is no quorum of three.
    EXPECT_EQ(run.result, E_QUORUM_LOST) << held;
    EXPECT_EQ(ballotFile(), "1") << held;
    EXPECT_EQ(cc->groupLeader.maxGid, (BallotNum{1, 1})) << held;
  }
}

// A leader (A) answers the probe with 0 and marks this node to join: the
// probe then waits for the join, the join time-out long in seconds,
// instead of going round again at once, and ends as soon as this node
// has joined.
TEST_F(ElectionTest, ProbeWaitsForTheJoinOfTheLeaderThatAnswered)
{
  auto reply = [](Errno result, const char *leader) {
    return [=](const SentMsg &, int *type, std::string *data) {
      ProbeReply r = {};
      r.result = result;
      r.flags = PROBE_ELECTABLE | PROBE_MEMBER;
      r.leader = inet_addr(leader);
      char buf[PROBE_REPLY_MAX];
      *type = MSGT_REPLY;
      *data = std::string(buf, encodeProbeReply(buf, r));
    };
  };
  link.peer(A).answer = reply(E_OK, "10.0.0.2");
  link.peer(B).answer = reply(E_NOT_MANAGER, "10.0.0.2");
  struct Run
  {
    ClusterConfiguration *cc;
    std::atomic<int> result;
  } run = {cc, {-1}};
  Thread *thP = newThread(
      113,  // "Test thread"
      [](void *p) {
        auto *r = static_cast<Run *>(p);
        r->result = r->cc->RunProbeCluster();
      },
      &run, ThPoolNonCritical);
  ASSERT_NE(thP, nullptr);
  bool waited = eventually([&] {
    const char *why = thP->reason;
    return run.result != -1 || (why != nullptr && strcmp(why, "waiting for join") == 0);
  });
  EXPECT_TRUE(waited);
  EXPECT_EQ(run.result, -1);
  // Joined: the probe ends (also when it did not wait, so that it is gone
  // before the cluster is).
  cc->gpdMutex.acquire();
  cc->IHaveJoined = true;
  cc->gpdMutex.release();
  ASSERT_TRUE(eventually([&] { return run.result != -1; }));
  EXPECT_EQ(run.result, E_OK);
  int probes = 0;
  for (const SentMsg &m : link.sentTo(A))
    probes += m.hdr.service == 1 && m.hdr.msg_type == 20;
  EXPECT_EQ(probes, 1);
}

}  // namespace
