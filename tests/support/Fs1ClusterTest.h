// Three nodes on one private network sharing two file disks of 128 MiB,
// and a fourth, a client whose daemon never runs, that lends its namespace
// to a raw peer: node 2 is the only manager node, every node's
// administration program lists fs1 on the two disks and its mount point.
// The disks lie in the nodes' run directory, one pair per test process.
#ifndef TESTS_SUPPORT_FS1CLUSTERTEST_H
#define TESTS_SUPPORT_FS1CLUSTERTEST_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

class Fs1ClusterTest : public ClusterTest
{
 protected:
  // The nodes, named with `prefix`, and their disks; no daemon started.
  void makeFs1Cluster(const std::string &prefix)
  {
    dir = TestNode::runDir() + "/" + prefix + "-fs1-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = prefix;
    pagePool = "64M";
    ASSERT_NO_FATAL_FAILURE(makeNodes(4, 3, kFastLeases));
    std::string list;
    for (int i = 1; i <= 4; i++)
      list += std::to_string(i) + " 10.202.7." + std::to_string(i) + " m" + std::to_string(i) + ".t.example " +
              (i == 4 ? "client" : i == 2 ? "quorum,manager" : "quorum") + "\n";
    for (int i = 1; i <= 4; i++)
    {
      nodes[i - 1]->writeVar("nodelist", list);
      listFs1(i);
    }
  }
  // Node 2's mount goes, then the nodes and the disks.
  void TearDown() override
  {
    if (nodes.size() >= 2)
      nodes[1]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    if (!dir.empty())
      (void)system(("rm -rf " + dir).c_str());
  }

  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  // fs1's id as the stripe dump of node i (its manager) shows it: the
  // bytes of its two words in memory order, as messages carry them; ""
  // when the dump never names it.  The dump goes to *dumpP.
  std::string fs1Uid(int i, std::string *dumpP)
  {
    std::smatch m;
    bool found = eventually([&] {
      *dumpP = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
      return std::regex_search(*dumpP, m, std::regex("State of StripeGroup \"fs1\".*uid ([0-9A-F]{8}):([0-9A-F]{8})"));
    });
    return found ? m[1].str() + m[2].str() : "";
  }
  std::string dir;
};

#endif
