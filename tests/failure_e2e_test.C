// Node failure end to end: three quorum daemons of cluster "c1" in nodes
// of their own form a group; then a member or the leader is killed, two
// members are cut off from each other, or two of the three die, and the
// survivors recover, expel or lose the group as membership says.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class NodeFailureTest : public ClusterTest
{
 protected:
  // Nodes 1, 2 and 3 (quorum nodes) started in that order: 1 and 2 form
  // the group, 3 joins it.
  void formGroup()
  {
    clusterName = "c1";
    makeNodes(3, 3, kFastLeases);
    for (int i = 1; i <= 3; i++)
    {
      startDaemon(i);
      if (i >= 2)
      {
        ASSERT_TRUE(ready(i)) << out(i) << err(i);
      }
    }
    ASSERT_TRUE(ready(1)) << out(1) << err(1);
  }
  // The committed sequence number and group id of node i's dump.
  void groupOf(int i, unsigned *seqP, std::string *gidP)
  {
    std::smatch m;
    std::string d = dumpCfg(i);
    ASSERT_TRUE(std::regex_search(d, m, std::regex("gid ([0-9a-f:]+) elect \\S+ seq (\\d+) pendingSeq"))) << d;
    *gidP = m[1];
    *seqP = static_cast<unsigned>(atoi(m[2].str().c_str()));
  }
  // The dump line of node j in node i's dump.
  std::string nodeLine(const std::string &dump, int j)
  {
    std::smatch m;
    std::regex line("\\n( +" + std::to_string(j) + " +[0-9]+ +m" + std::to_string(j) + " [^\\n]*)");
    return std::regex_search(dump, m, line) ? m[1].str() : "";
  }
  // Every node's output, for failure messages.
  std::string all()
  {
    std::string s;
    for (size_t i = 1; i <= nodes.size(); i++)
      s += "---- node " + std::to_string(i) + "\n" + out(static_cast<int>(i)) + err(static_cast<int>(i));
    return s;
  }
  void loseTwoOfThree(int dead1, int dead2, int survivor);
  bool said(int i, const std::string &text)
  {
    return eventually([&] { return out(i).find(text) != std::string::npos; });
  }
  bool idleAt(int i, unsigned seq)
  {
    return eventually([&] {
      return dumpNow(i).find("seq " + std::to_string(seq) + " pendingSeq " + std::to_string(seq) + ", gpdIdle") !=
             std::string::npos;
    });
  }
};

// A member killed: the leader fails it at once and removes it with a
// leave; every survivor runs the recovery and sees it down.
TEST_F(NodeFailureTest, AKilledMemberIsRecoveredAndRemoved)
{
  formGroup();
  unsigned seq;
  std::string gid;
  groupOf(1, &seq, &gid);
  killDaemon(3);
  for (int i : {1, 2})
  {
    EXPECT_TRUE(said(i, "Recovering nodes: 10.202.7.3\n")) << i << out(i);
    EXPECT_TRUE(said(i, "Recovered 1 nodes.\n")) << i << out(i);
    ASSERT_TRUE(idleAt(i, seq + 1)) << i << dumpNow(i);
    std::string line = nodeLine(dumpCfg(i), 3);
    EXPECT_NE(line.find(" -   down "), std::string::npos) << i << ": " << line;
    // Node 3 joined last (slot 2) and failed once; it keeps its address.
    EXPECT_EQ(nodeIndexes(dumpCfg(i)), "1:0:0 2:1:0 3:2:1") << i;
    // The module reads the same count from the configuration in the
    // segment; reserved and provisional addresses count none.
    EXPECT_EQ(hostAdmin(i, "hook failcount 2"), "ok count 1\n") << i;
    EXPECT_EQ(hostAdmin(i, "hook failcount 1"), "ok count 0\n") << i;
    EXPECT_EQ(hostAdmin(i, "hook failcount 0xFF800002"), "ok count 0\n") << i;
    EXPECT_EQ(hostAdmin(i, "hook failcount 0x10002"), "ok count 0\n") << i;
  }
  // Node 2 never asked for an expel: only the leader declares failures.
  EXPECT_EQ(out(2).find("to expel"), std::string::npos) << out(2);

  // Restarted, the node probes and is joined again by the next instance.
  startDaemon(3);
  ASSERT_TRUE(ready(3)) << out(3) << err(3);
  for (int i : {1, 3})
    EXPECT_TRUE(idleAt(i, seq + 2)) << i << dumpNow(i);
  EXPECT_NE(nodeLine(dumpCfg(1), 3).find(" J     up "), std::string::npos) << dumpNow(1);
  // Back under its old address; the restarted node counts no failure.
  EXPECT_EQ(nodeIndexes(dumpCfg(1)), "1:0:0 2:1:0 3:2:1");
  EXPECT_EQ(nodeIndexes(dumpCfg(3)), "1:0:0 2:1:0 3:2:0");
}

// The leader killed: node 2 finds it gone, is elected, takes the group
// over with its id unchanged, becomes cluster manager and removes the old
// leader with a leave.
TEST_F(NodeFailureTest, AKilledLeaderIsReplacedByTheNextQuorumNode)
{
  formGroup();
  unsigned seq;
  std::string gid;
  groupOf(2, &seq, &gid);
  killDaemon(1);
  ASSERT_TRUE(said(2, "Recovering nodes: 10.202.7.1\n")) << all();
  EXPECT_TRUE(said(3, "Recovering nodes: 10.202.7.1\n")) << all();
  for (int i : {2, 3})
  {
    ASSERT_TRUE(idleAt(i, seq + 1)) << i << dumpNow(i);
    std::string d = dumpCfg(i);
    EXPECT_NE(d.find("Groupleader 10.202.7.2 (m2) "), std::string::npos) << d;
    EXPECT_NE(d.find("gid " + gid + " "), std::string::npos) << d;
    EXPECT_NE(nodeLine(d, 1).find(" -   down "), std::string::npos) << nodeLine(d, 1);
    EXPECT_EQ(nodeIndexes(d), "1:0:1 2:1:0 3:2:0") << d;
  }
  std::string d = dumpCfg(2);
  EXPECT_NE(d.find("(this node)"), std::string::npos) << d;
  EXPECT_NE(d.find("Cluster configuration manager is 10.202.7.2 (m2) (this node)"), std::string::npos) << d;
}

// Every member learns the new configuration manager when the leader
// dies, and the old leader back as a plain member names it too.
TEST_F(NodeFailureTest, EveryMemberNamesTheNewLeaderAsConfigurationManager)
{
  formGroup();
  for (int i : {1, 2, 3})
    EXPECT_NE(dumpCfg(i).find("Cluster configuration manager is 10.202.7.1 (m1)"), std::string::npos) << i;
  unsigned seq;
  std::string gid;
  groupOf(2, &seq, &gid);
  killDaemon(1);
  for (int i : {2, 3})
  {
    ASSERT_TRUE(idleAt(i, seq + 1)) << i << dumpNow(i);
    std::string d = dumpCfg(i);
    EXPECT_NE(d.find("Groupleader 10.202.7.2 (m2) "), std::string::npos) << i << d;
    EXPECT_NE(d.find("Cluster configuration manager is 10.202.7.2 (m2) ("), std::string::npos) << i << d;
  }
  startDaemon(1);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  for (int i : {1, 2, 3})
  {
    ASSERT_TRUE(idleAt(i, seq + 2)) << i << dumpNow(i);
    std::string d = dumpCfg(i);
    EXPECT_NE(d.find("Cluster configuration manager is 10.202.7.2 (m2) ("), std::string::npos) << i << d;
  }
}

// Two quorum nodes and a client: the leader is held between the two
// phases of the client's join, then killed and started again.  The
// client abandons the join whose leader failed and joins the group the
// two quorum nodes form again.
TEST_F(NodeFailureTest, AClientWhoseJoinLostItsLeaderJoinsTheNewGroup)
{
  clusterName = "c1";
  makeNodes(3, 2, kFastLeases);
  startDaemon(1);
  startDaemon(2);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  debug(1, "test trigger JoinProtocolHoldLeader 1", "Enabling trigger point JoinProtocolHoldLeader");
  startDaemon(3);
  ASSERT_TRUE(said(1, "JoinProtocolHoldLeader trigger wait 60 seconds\n")) << all();
  ASSERT_TRUE(eventually([&] { return dumpNow(3).find(", gpdJoin phase 0, not yet joined") != std::string::npos; }))
      << dumpNow(3);
  killDaemon(1);
  startDaemon(1);
  EXPECT_TRUE(eventually([&] { return dumpNow(3).find(", gpdIdle phase 0, joined") != std::string::npos; },
                         std::chrono::seconds(60)))
      << dumpNow(3) << all();
  EXPECT_TRUE(ready(3)) << out(3) << err(3);
  EXPECT_NE(err(3).find("Join of the group led by 10.202.7.1 (m1) abandoned"), std::string::npos) << err(3);
  std::string d = dumpCfg(1);
  EXPECT_NE(nodeLine(d, 3).find(" J     up "), std::string::npos) << d;
}

// A member cut off its network for a while: the others remove it, and
// once its link is back it rejoins within five lease durations, every
// time.
TEST_F(NodeFailureTest, ANodeCutOffAndRestoredRejoinsWithinFiveLeases)
{
  formGroup();
  const char *reps = getenv("KOVA_CUT_REPETITIONS");
  int n = reps != nullptr && atoi(reps) > 0 ? atoi(reps) : 1;
  for (int rep = 1; rep <= n; rep++)
  {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    int before = count(out(1), "Recovering nodes: 10.202.7.3\n");
    linkDown(3);
    ASSERT_TRUE(eventually([&] { return count(out(1), "Recovering nodes: 10.202.7.3\n") > before; })) << all();
    ASSERT_TRUE(eventually([&] { return nodeLine(dumpNow(1), 3).find(" down ") != std::string::npos; }))
        << dumpNow(1);
    linkUp(3);
    EXPECT_TRUE(eventually([&] { return nodeLine(dumpNow(1), 3).find(" J     up ") != std::string::npos; },
                           std::chrono::seconds(40)))
        << dumpNow(1) << all();
    ASSERT_TRUE(eventually([&] { return dumpNow(3).find(", gpdIdle phase 0, joined") != std::string::npos; }))
        << dumpNow(3);
  }
}

// Two members that no longer reach each other: after its reconnect
// deadline each asks the leader to expel the other; both still answer the
// leader, so only the two requests together (each naming the other) show
// the cut, and the leader weighs them: both are quorum nodes of this
// cluster, so the one that joined later (node 3) goes.  (Each finds its
// connection broken once it sends anything; the test breaks both.)
TEST_F(NodeFailureTest, PartitionedMembersExpelTheOneThatJoinedLater)
{
  formGroup();
  partition(2, 3);
  debug(2, "test breakconn 10.202.7.3", "breaking connection");
  debug(3, "test breakconn 10.202.7.2", "breaking connection");
  EXPECT_TRUE(eventually([&] {
    return out(2).find("Request sent to 10.202.7.1 (m1) to expel 10.202.7.3 (m3) from cluster c1\n") !=
               std::string::npos ||
           out(3).find("Request sent to 10.202.7.1 (m1) to expel 10.202.7.2 (m2) from cluster c1\n") !=
               std::string::npos;
  })) << out(2) << out(3);
  EXPECT_TRUE(said(1, "request from ")) << out(1);
  EXPECT_TRUE(said(1, ". Expelling: 10.202.7.3 (m3)\n")) << out(1);
  EXPECT_EQ(out(1).find("Expelling: 10.202.7.2"), std::string::npos) << out(1);
  EXPECT_TRUE(said(3, "This node will be expelled from cluster c1 due to expel msg from ")) << out(3);
  EXPECT_TRUE(said(2, "Recovering nodes: 10.202.7.3\n")) << out(2);
}

// Two of three quorum nodes killed: the survivor loses the group, says so,
// logs 668, runs the exit script with its path and the cluster name,
// forgets every node's membership and probes again; a restarted node forms
// a group with it.  The leader finds out as it removes the failed nodes,
// a member as its probe finds no leader and no quorum.
void NodeFailureTest::loseTwoOfThree(int dead1, int dead2, int survivor)
{
  formGroup();
  captureSyslog(survivor);
  killDaemon(dead1);
  killDaemon(dead2);
  ASSERT_TRUE(eventually([&] {
    return err(survivor).find("Lost membership in cluster c1. Unmounting file systems.\n") != std::string::npos;
  })) << all();
  TestNode &node = *nodes[survivor - 1];
  EXPECT_TRUE(node.varShows("qlexit.args", "c1\n"));
  EXPECT_EQ(node.readVar("qlexit.args"), "/var/brix/etc/bxQuorumLossExit\nc1\n");
  EXPECT_TRUE(node.varShows("syslog.txt", "Reason code 668 Failure Reason")) << node.readVar("syslog.txt");
  std::string d;
  ASSERT_TRUE(eventually([&] {
    d = dumpNow(survivor);
    return d.find("gpdNoQuorum phase 0, not yet joined") != std::string::npos;
  })) << d;
  EXPECT_NE(d.find("Groupleader -1 0xFFFFFFFF"), std::string::npos) << d;
  EXPECT_NE(d.find("No configuration manager"), std::string::npos) << d;
  EXPECT_NE(d.find("gid 00000000:00000000"), std::string::npos) << d;
  for (int j = 1; j <= 3; j++)
  {
    std::string line = nodeLine(d, j);
    EXPECT_NE(line.find(" -- -    unk "), std::string::npos) << line;
    EXPECT_NE(line.find("   -1 "), std::string::npos) << "provisional: " << line;
  }
  startDaemon(dead2);
  EXPECT_TRUE(eventually([&] { return dumpNow(survivor).find(", gpdIdle phase 0, joined") != std::string::npos; }))
      << dumpNow(survivor) << all();
  // The new group numbers its two members again (the failures counted
  // before stay with the slots); the node still dead stays provisional.
  ASSERT_TRUE(ready(dead2)) << out(dead2) << err(dead2);
  d = dumpCfg(survivor);
  for (int j = 1; j <= 3; j++)
  {
    std::string line = nodeLine(d, j);
    if (j == dead1)
      EXPECT_NE(line.find("   -1 "), std::string::npos) << "provisional: " << line;
    else
      EXPECT_EQ(line.find("   -1 "), std::string::npos) << "final: " << line;
  }
  EXPECT_TRUE(eventually([&] { return dumpNow(dead2).find(", gpdIdle phase 0, joined") != std::string::npos; }));
  // Both know the two members by the same slots.
  EXPECT_EQ(nodeSlots(d), nodeSlots(dumpCfg(dead2))) << d << dumpCfg(dead2);
}

TEST_F(NodeFailureTest, AMemberLosingBothOthersLosesTheGroup)
{
  loseTwoOfThree(1, 2, 3);
}

TEST_F(NodeFailureTest, TheLeaderLosingBothOthersLosesTheGroup)
{
  loseTwoOfThree(2, 3, 1);
}

}  // namespace
