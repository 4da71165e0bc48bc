// Membership end to end: quorum daemons in nodes of their own probe each
// other, elect the lowest-numbered one that answers as group leader and
// join its group, in whatever order they start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class MembershipTest : public ClusterTest
{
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
    std::string info = debug(i, "clusternodeinfo", "clusternodeinfo rc");
    EXPECT_NE(info.find("Number of local nodes active in the cluster:       3"), std::string::npos) << info;
    EXPECT_NE(info.find("Quorum = 2, Quorum achieved"), std::string::npos) << info;
  }
}

TEST_F(MembershipTest, AloneThereIsNoGroupLaterNodesJoin)
{
  makeNodes(4, 3);
  startDaemon(1);
  std::string info = debug(1, "clusternodeinfo", "clusternodeinfo rc");
  EXPECT_NE(info.find("Quorum = 2, Quorum not achieved"), std::string::npos) << info;
  EXPECT_NE(info.find("clusternodeinfo rc 16"), std::string::npos) << info;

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
  info = debug(1, "clusternodeinfo", "clusternodeinfo rc");
  EXPECT_NE(info.find("Number of local nodes active in the cluster:       4"), std::string::npos) << info;
}

}  // namespace
