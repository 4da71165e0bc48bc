// Membership end to end: quorum daemons in nodes of their own probe each
// other, elect the lowest-numbered one that answers as group leader and
// join its group, in whatever order they start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

// Words as this (little-endian) machine lays them out, as rawpeer takes
// them.
std::string le(std::initializer_list<uint32_t> words)
{
  return hexWordsLE(words);
}
std::string hexText(const std::string &t)
{
  std::string s;
  char b[3];
  for (char c : t)
  {
    snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c));
    s += b;
  }
  return s + "00";
}

class MembershipTest : public ClusterTest
{
 protected:
  // A probe (cluster message 20) carrying group id gidHigh:gidLow.
  std::string rawProbe(int from, int to, uint32_t gidHigh, uint32_t gidLow)
  {
    uint32_t toIp = 0x0ACA0700u | uint32_t(to);
    // The cluster record: length, id, port, "kova.test", no cipher list.
    std::string name = hexText("kova.test") + "00";
    std::string record = le({28, 0, 4660, 1191}) + name + "00";
    std::string host = hexText("m" + std::to_string(from));
    size_t len = 20 + 28 + host.size() / 2;
    std::string body = le({gidHigh, gidLow}) + hexWords({toIp}) + "0000" + "1C00" + le({uint32_t(from)}) + record + host;
    return rawMsg(from, to, 1, 20, body, len);
  }
  std::string ballotFile(int i) { return nodes[i - 1]->readVar("gen/BallotNum").c_str(); }
};

// Node 3 alone cannot elect; node 1 comes next and, as the lowest-numbered
// node of a node quorum, is elected and forms the group; node 2 joins it.
TEST_F(MembershipTest, ThreeQuorumNodesStartedInAnyOrderFormOneGroup)
{
  makeNodes(3, 3);
  for (int i : {3, 1, 2})
    startDaemon(i);
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i) << dumpNow(1) << dumpNow(2) << dumpNow(3);
  // The leader numbers the nodes as they join: itself first (slot 0),
  // the others in the next slots; every node knows every node by the same
  // final address, with a failure count.
  std::string indexes = nodeIndexes(dumpCfg(1));
  EXPECT_TRUE(indexes == "1:0:0 2:1:0 3:2:0" || indexes == "1:0:0 2:2:0 3:1:0") << indexes;
  for (int i = 1; i <= 3; i++)
  {
    std::string d = dumpCfg(i);
    EXPECT_NE(d.find(std::string("Groupleader 10.202.7.1 (m1) 0x00000000 ") + (i == 1 ? "(this node)" : "(other node)")),
              std::string::npos)
        << d;
    EXPECT_EQ(nodeIndexes(d), indexes) << d;
    EXPECT_NE(d.find("elect <1:1> seq "), std::string::npos) << d;
    EXPECT_NE(d.find(", gpdIdle phase 0, joined"), std::string::npos) << d;
    EXPECT_EQ(count(d, " J     up "), 3) << d;
    std::string info = debug(i, "test clusternodeinfo", "clusternodeinfo rc");
    EXPECT_NE(info.find("Number of local nodes active in the cluster:       3"), std::string::npos) << info;
    EXPECT_NE(info.find("Quorum = 2, Quorum achieved"), std::string::npos) << info;
    // The control command reads the same group state: quorum 2, 3 quorum
    // nodes joined, 3 nodes.
    RunResult q = nodes[i - 1]->exec("sh -c 'timeout 60 " + TestNode::bin("qxctl") + " quorumState 2>&1'");
    EXPECT_EQ(q.out, "2:3:3:Active\n") << i;
  }
}

TEST_F(MembershipTest, AloneThereIsNoGroupLaterNodesJoin)
{
  makeNodes(4, 3);
  startDaemon(1);
  std::string info = debug(1, "test clusternodeinfo", "clusternodeinfo rc");
  EXPECT_NE(info.find("Quorum = 2, Quorum not achieved"), std::string::npos) << info;
  EXPECT_NE(info.find("clusternodeinfo rc 16"), std::string::npos) << info;
  RunResult q = nodes[0]->exec("sh -c 'timeout 60 " + TestNode::bin("qxctl") + " quorumState 2>&1'");
  EXPECT_EQ(q.out, "2:0:4:Initial\n");
  EXPECT_NE(q.rc, 0);

  startDaemon(2);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  EXPECT_NE(dumpCfg(1).find("seq 1 pendingSeq 1, gpdIdle"), std::string::npos);

  // A third quorum node and a client join through their probes, one
  // instance each.
  startDaemon(3);
  ASSERT_TRUE(ready(3)) << out(3) << err(3);
  startDaemon(4);
  ASSERT_TRUE(ready(4)) << out(4) << err(4);
  std::string d = dumpCfg(4);
  EXPECT_NE(d.find("seq 3 pendingSeq 3, gpdIdle phase 0, joined"), std::string::npos) << d;
  // One instance per node: each took the next slot.
  for (int i = 1; i <= 4; i++)
    EXPECT_EQ(nodeIndexes(dumpCfg(i)), "1:0:0 2:1:0 3:2:0 4:3:0") << i;
  info = debug(1, "test clusternodeinfo", "clusternodeinfo rc");
  EXPECT_NE(info.find("Number of local nodes active in the cluster:       4"), std::string::npos) << info;
}

// Probes crafted by a raw peer in node 3 reach the running daemons: a
// probe carrying another group id, or this group's id from a node that is
// no member, gets 248; one from a node in no group sent to a member that
// is not the manager gets 231.  The winner's ballot file holds 1 after the
// first election and 2 after the next one.
TEST_F(MembershipTest, CraftedProbesAndTheBallotFile)
{
  makeNodes(3, 2);
  startDaemon(1);
  startDaemon(2);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  std::string d = dumpCfg(1);
  size_t g = d.find("gid ");
  ASSERT_NE(g, std::string::npos) << d;
  uint32_t gidHigh = uint32_t(std::stoul(d.substr(g + 4, 8), nullptr, 16));
  uint32_t gidLow = uint32_t(std::stoul(d.substr(g + 13, 8), nullptr, 16));
  EXPECT_EQ(rawProbe(3, 1, gidHigh + 1, gidLow), "255 248");
  EXPECT_EQ(rawProbe(3, 1, gidHigh, gidLow), "255 248");
  EXPECT_EQ(rawProbe(3, 2, 0, 0), "255 231");
  EXPECT_EQ(ballotFile(1), "1");
  EXPECT_EQ(ballotFile(2), "1");

  // Both restarted: the next election runs with ballot 2.
  killDaemon(1);
  killDaemon(2);
  startDaemon(1);
  startDaemon(2);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  EXPECT_NE(dumpCfg(2).find("elect <1:2> seq 1 "), std::string::npos);
  EXPECT_EQ(ballotFile(1), "2");
}

// An election start (service 18, type 0) with ballot 4294967295, sent to
// each quorum node from the host of a listed node (node 4, no daemon), is
// refused with 120 and said on the console: no ballot file changes, no
// daemon stops, and all three, killed and started again, form one group.
TEST_F(MembershipTest, ElectionStartWithABallotThatCannotBeAdvancedIsRefused)
{
  makeNodes(4, 3);
  // All three at once: the test waits for states, not for each start.
  for (int i = 1; i <= 3; i++)
    launchDaemon(i);
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  std::string before[4];
  for (int i = 1; i <= 3; i++)
    before[i] = ballotFile(i);
  // Ballot <4:4294967295>, proposer 4.
  std::string start = le({4, 0xFFFFFFFFu, 4});
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_EQ(rawMsg(4, i, 18, 0, start, 12), "253 120") << i << "\n" << err(i);
    std::string e = err(i);
    size_t at = e.find("Election start with ballot <4:4294967295> from ");
    EXPECT_NE(at, std::string::npos) << e;
    EXPECT_NE(e.find(" refused: out of range\n", at), std::string::npos) << e;
  }
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_EQ(ballotFile(i), before[i]) << i;
    EXPECT_EQ(kill(pids[i - 1], 0), 0) << i << " still runs";
  }
  for (int i = 1; i <= 3; i++)
    killDaemon(i);
  // Started again, each one is ready only once it has joined a group, and
  // two groups of a quorum of 2 out of 3 cannot both exist: one group.
  for (int i = 1; i <= 3; i++)
    launchDaemon(i);
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
}

// A daemon whose cluster has no name answers a probe with the error 215
// and says on its console how to set one.
TEST_F(MembershipTest, ProbeOfANodeWithoutClusterNameGets215)
{
  clusterName = "";
  makeNodes(2, 1);
  startDaemon(1);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  EXPECT_EQ(rawProbe(2, 1, 0, 0), "253 215");
  EXPECT_TRUE(eventually([&] {
    return err(1).find("Local cluster name or cluster ID missing.\n"
                       "Run \"bxchcluster -C <name>\" to set a cluster name and ID.\n") != std::string::npos;
  })) << out(1) << err(1);
}

// Node 3's join commits late (the JoinProtocolDelayFinal trigger holds it
// in phase 0 after the others committed).  A message node 2 sends it
// meanwhile comes from a newer group generation: it waits in node 3's
// receive pool ("held messages"), neither dropped nor handled, and is
// handled and answered once node 3's join commits.
TEST_F(MembershipTest, MessageOfACommittedMemberWaitsForTheJoinHere)
{
  makeNodes(3, 2);
  nodes[2]->exec("sh -c 'echo trigger JoinProtocolDelayFinal 1 >> /var/brix/etc/brix.cfg'");
  startDaemon(1);
  startDaemon(2);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  startDaemon(3);
  ASSERT_TRUE(eventually([&] { return out(3).find("JoinProtocolDelayFinal trigger wait 10 seconds") != std::string::npos; }))
      << out(3) << err(3);
  ASSERT_TRUE(eventually([&] { return dumpNow(2).find("seq 2 pendingSeq 2, gpdIdle") != std::string::npos; }));
  nodes[1]->exec("sh -c 'timeout 60 " + TestNode::bin("msgtool") + " debug test svc 3 0 early >/dev/null 2>&1 &'");
  EXPECT_TRUE(eventually([&] {
    std::string d = debug(3, "dump", "tcp-write:");
    return d.find("held messages:\n    10.202.7.2/TESTSVC_ECHO") != std::string::npos;
  })) << out(3);
  EXPECT_TRUE(ready(3)) << out(3) << err(3);
  EXPECT_TRUE(eventually([&] { return out(2).find("testsvc_send: qxcSend returns 0\n") != std::string::npos; }))
      << out(2);
  EXPECT_EQ(debug(3, "dump", "tcp-write:").find("held messages:"), std::string::npos);
}

// Node 2, with node 3 answering, chooses to elect; the trigger holds it
// until node 1, started meanwhile, has elected itself and sent its join.
// Node 2's election then deposes node 1, so that join can never commit on
// node 2: node 2 forms no group, drops the join, probes again and its
// daemon keeps running; the three form one group.
TEST_F(MembershipTest, AJoinThatMeetsAnElectionHereIsDroppedAndTheNodesFormOneGroup)
{
  makeNodes(3, 3);
  nodes[1]->exec("sh -c 'echo trigger ProbeHoldBeforeElection 1 >> /var/brix/etc/brix.cfg'");
  startDaemon(2);
  startDaemon(3);
  ASSERT_TRUE(eventually([&] {
    return out(2).find("ProbeHoldBeforeElection trigger waits for a join") != std::string::npos;
  })) << out(2) << err(2) << out(3) << err(3) << dumpNow(2) << dumpNow(3);
  startDaemon(1);
  EXPECT_TRUE(eventually([&] {
    return err(2).find("Group not formed: a join of another leader came in during the election.\n") !=
           std::string::npos;
  })) << out(2) << err(2);
  // Node 2's daemon lives on: every node reaches the group of three.
  for (int i = 1; i <= 3; i++)
  {
    std::string d;
    EXPECT_TRUE(eventually([&] {
      d = dumpNow(i);
      return d.find(", gpdIdle phase 0, joined") != std::string::npos && count(d, " J     up ") == 3;
    })) << i << "\n" << d << err(i);
  }
}

}  // namespace
