// A node of another cluster uses this cluster: cluster A is node 1, cluster
// B node 2, on one network.  B finds A by name through A's contact nodes
// (its administration program names node 1), joins A's group as a node of
// another cluster and is then a member there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class RemoteClusterTest : public ClusterTest
{
 protected:
  // Node 1 is cluster A (id 4660), node 2 cluster B (id 200); each lists
  // only itself.  B's administration program names node 1 as A's contact.
  void makeClusters(const std::string &extraCfg = "")
  {
    namePrefix = "rc";
    clusterName = "A";
    ASSERT_NO_FATAL_FAILURE(makeNodes(2, 2, std::string(kFastLeases) + "allowremoteconnections yes\n" + extraCfg));
    nodes[0]->writeVar("nodelist", "1 10.202.7.1 m1.t.example quorum,manager\n");
    nodes[1]->writeVar("nodelist", "1 10.202.7.2 m2.t.example quorum,manager\n");
    std::string cfg = nodes[1]->readVar("etc/brix.cfg");
    replace(&cfg, "clustername A\n", "clustername B\n");
    replace(&cfg, "clusterid 4660\n", "clusterid 200\n");
    nodes[1]->writeVar("etc/brix.cfg", cfg);
    nodes[1]->writeVar("program.tmp",
                       "#!/bin/sh\ncase \"$1\" in\n"
                       "getNodeList) cat /var/brix/nodelist ;;\n"
                       "getContactNodes) [ \"$2\" = A ] || exit 19; echo 10.202.7.1 ;;\n"
                       "esac\nexit 0\n",
                       true);
    nodes[1]->exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
    nodes[1]->exec("mkdir -p /brix/a");
  }
  static void replace(std::string *s, const std::string &from, const std::string &to)
  {
    size_t at = s->find(from);
    ASSERT_NE(at, std::string::npos) << *s;
    s->replace(at, from.size(), to);
  }
  void startBoth()
  {
    ASSERT_NO_FATAL_FAILURE(startDaemon(1));
    ASSERT_NO_FATAL_FAILURE(startDaemon(2));
    ASSERT_TRUE(ready(1)) << out(1) << err(1);
    ASSERT_TRUE(ready(2)) << out(2) << err(2);
  }
  RunResult mountA()
  {
    return nodes[1]->execArgv({"sh", "-c", "timeout 120 " + TestNode::bin("mount.brix") + " A:fs1 /brix/a 2>&1"});
  }
};

TEST_F(RemoteClusterTest, ANodeOfAnotherClusterJoinsThroughTheContactNodes)
{
  ASSERT_NO_FATAL_FAILURE(makeClusters());
  ASSERT_NO_FATAL_FAILURE(startBoth());
  RunResult m = mountA();
  std::cout << m.out << "\n--- B out\n" << out(2) << "\n--- B err\n" << err(2) << "\n--- A out\n" << out(1) << "\n--- A err\n" << err(1);
  EXPECT_TRUE(eventually([&] { return out(2).find("Joined remote cluster A") != std::string::npos; }))
      << out(2) << err(2);
  EXPECT_NE(out(2).find("Waiting to join remote cluster A"), std::string::npos) << out(2);
  std::string dump = dumpCfg(2);
  EXPECT_NE(dump.find("Cluster Configuration [1] \"A\""), std::string::npos) << dump;
}

}  // namespace
