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

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

namespace {

class MembershipTest : public ::testing::Test
{
 protected:
  // `n` nodes on a switch of this test process; nodes 1 to `quorum` are
  // quorum nodes.  No daemon runs yet.
  void makeNodes(int n, int quorum)
  {
    sw = "mb" + std::to_string(getpid());
    std::string list;
    for (int i = 1; i <= n; i++)
      list += std::to_string(i) + " 10.202.7." + std::to_string(i) + " m" + std::to_string(i) + ".t.example " +
              (i <= quorum ? "quorum" : "client") + (i == 1 ? ",manager" : "") + "\n";
    for (int i = 1; i <= n; i++)
    {
      auto node = std::make_unique<TestNode>("mb" + std::to_string(i));
      ASSERT_TRUE(node->start("--net " + sw + " --addr 10.202.7." + std::to_string(i) + "/24"));
      ASSERT_TRUE(node->startHost());
      node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
      node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 16M\nclustername kova.test\nclusterid 4660\n"
                                     "listenonallinterfaces no\nsendtimeout 3\njointimeout 20\n");
      node->writeVar("nodelist", list);
      node->writeVar("program.tmp", "#!/bin/sh\n[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\n", true);
      node->exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
      nodes.push_back(std::move(node));
      pids.push_back(0);
    }
  }
  void startDaemon(int i)
  {
    TestNode &node = *nodes[i - 1];
    node.exec("rm -f /var/brix/brixd.out /var/brix/brixd.err");
    RunResult r = node.exec("sh -c 'setsid " + TestNode::bin("brixd") +
                            " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    pids[i - 1] = atoi(r.out.c_str());
    ASSERT_GT(pids[i - 1], 0);
    // Up far enough to take commands (its probe runs by then).
    ASSERT_TRUE(eventually([&] {
      return kill(pids[i - 1], 0) != 0 ||
             node.exec("timeout 10 " + TestNode::bin("msgtool") + " debug clusternodeinfo").contains("sent rc=");
    }));
    ASSERT_EQ(kill(pids[i - 1], 0), 0) << out(i) << err(i);
  }
  void TearDown() override
  {
    for (int pid : pids)
      if (pid > 0)
        kill(pid, SIGKILL);
    nodes.clear();
  }
  std::string out(int i) { return nodes[i - 1]->readVar("brixd.out"); }
  std::string err(int i) { return nodes[i - 1]->readVar("brixd.err"); }
  bool ready(int i)
  {
    return eventually([&] { return out(i).find("brixd ready") != std::string::npos; });
  }
  // The debug command's output on node i.
  std::string debug(int i, const std::string &words, const std::string &last)
  {
    size_t before = out(i).size();
    RunResult r = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("msgtool") + " debug " + words);
    EXPECT_TRUE(eventually([&] { return out(i).find(last, before) != std::string::npos; })) << r.out;
    return out(i).substr(before);
  }
  std::string dumpCfg(int i) { return debug(i, "dump cfgmgr", "ccFluxarExport"); }
  // Short waits for what must not be there.
  std::string dumpNow(int i)
  {
    size_t before = out(i).size();
    nodes[i - 1]->exec("timeout 20 " + TestNode::bin("msgtool") + " debug dump cfgmgr");
    eventually([&] { return out(i).find("ccFluxarExport", before) != std::string::npos; },
               std::chrono::milliseconds(5000));
    return out(i).substr(before);
  }

  static int count(const std::string &s, const std::string &what)
  {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
      n++;
    return n;
  }

  std::string sw;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<int> pids;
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
  for (int i = 1; i <= 3; i++)
  {
    std::string d = dumpCfg(i);
    EXPECT_NE(d.find(std::string("Groupleader 10.202.7.1 (m1) 0x00010002 ") + (i == 1 ? "(this node)" : "(other node)")),
              std::string::npos)
        << d;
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
  info = debug(1, "clusternodeinfo", "clusternodeinfo rc");
  EXPECT_NE(info.find("Number of local nodes active in the cluster:       4"), std::string::npos) << info;
}

}  // namespace
