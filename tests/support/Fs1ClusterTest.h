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
  std::string dir;
};

#endif
