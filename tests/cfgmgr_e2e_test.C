// The cluster configuration end to end: brixd in a node with an address of
// its own on a switch, reading its node list at start through the
// installation's bxcommon (a fixture script here), finding itself among the
// node's own interfaces, and the start-up failures of a bad node list.
// Traffic between daemons needs the TCP link layer; these tests run one
// daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

class CfgMgrTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("cfg");
    ASSERT_TRUE(node->start("--net cfgsw --addr 10.201.7.1/24"));
    ASSERT_TRUE(node->startHost());
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
  }
  void TearDown() override
  {
    for (int pid : daemons)
      if (node)
        node->signalProcess(pid, SIGKILL);
    node.reset();
  }
  void installProgram(const std::string &name, const std::string &text)
  {
    node->writeVar("program.tmp", text, true);
    node->exec("mv /var/brix/program.tmp /opt/brix/bin/" + name);
  }
  // bxcommon prints `list` and records how it was called.
  void nodeList(const std::string &list)
  {
    node->writeVar("nodelist", list);
    installProgram("bxcommon", "#!/bin/sh\necho \"$*\" >> /var/brix/bxcommon.calls\ncat /var/brix/nodelist\n");
  }
  RunResult runDaemon() { return node->exec("timeout -k 10 60 " + TestNode::bin("brixd")); }
  int startDaemon(bool waitReady = true)
  {
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    int pid = atoi(r.out.c_str());
    if (pid > 0)
      daemons.push_back(pid);
    if (pid > 0 && waitReady)
    {
      eventually([&] { return node->readVar("brixd.out").find("brixd ready") != std::string::npos ||
                              kill(pid, 0) != 0; });
    }
    return pid;
  }

  std::unique_ptr<TestNode> node;
  std::vector<int> daemons;
};

const char kThreeNodes[] =
  "1 10.201.7.1 n1.t.example quorum,manager\n"
  "2 10.201.7.2 n2.t.example quorum\n"
  "3 10.201.7.3 n3.t.example\n";

// The node finds its address among its own interfaces in the list; with
// the manager named by qxcprimary it becomes ready.
TEST_F(CfgMgrTest, NodeListIsReadAtStart)
{
  node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 16M\nqxcprimary 10.201.7.1\n");
  nodeList(kThreeNodes);
  ASSERT_GT(startDaemon(), 0);
  std::string out = node->readVar("brixd.out");
  ASSERT_NE(out.find("brixd ready"), std::string::npos) << out << node->readVar("brixd.err");
  // The node list first, then the NSD table; the ready work tells the
  // script that the node is up (it may do so just after the ready line is
  // printed).
  EXPECT_TRUE(eventually([&] { return node->readVar("bxcommon.calls").find("brixup ") != std::string::npos; }))
    << node->readVar("bxcommon.calls");
  EXPECT_EQ(node->readVar("bxcommon.calls").rfind("getNodeList\ngetNsdData\ngetFSNames\nbrixup ", 0), 0u)
    << node->readVar("bxcommon.calls");
}

// A manager that is not this node: the node waits to join.
TEST_F(CfgMgrTest, AnotherManagerLeavesTheNodeWaiting)
{
  node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 16M\n");
  nodeList(kThreeNodes);
  int pid = startDaemon(false);
  ASSERT_GT(pid, 0);
  // Past the start-up: the daemon accepts commands.
  EXPECT_TRUE(eventually([&] {
    return node->exec("timeout 60 " + TestNode::bin("segtool") + " open attach").contains("accepting=1") ||
           kill(pid, 0) != 0;
  }));
  EXPECT_EQ(kill(pid, 0), 0) << node->readVar("brixd.err");
  EXPECT_EQ(node->readVar("bxcommon.calls"), "getNodeList\ngetNsdData\n");
  EXPECT_EQ(node->readVar("brixd.out").find("brixd ready"), std::string::npos);
}

TEST_F(CfgMgrTest, BadNodeListsStopTheStart)
{
  struct Case
  {
    const char *name;
    std::string list;
    std::string message;
  } cases[] = {
    {"no electable quorum node", "1 10.201.7.1 n1 new\n2 10.201.7.2 n2 new\n",
     "No electable quorum node (0 quorum nodes 2 new nodes).\n"},
    {"duplicate address", "1 10.201.7.1 n1\n2 10.201.7.2 n2\n3 10.201.7.2 n3\n",
     "Duplicate address 10.201.7.2 n2 in node list\n"},
    {"this node missing", "2 10.201.7.2 n2\n",
     "Local host not found in node list\n(local ip interfaces: 127.0.0.1 10.201.7.1)\n"},
    {"no node", "", "Could not run command /opt/brix/bin/bxcommon getNodeList 2>/var/brix/tmp/bxcommon."},
  };
  node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 16M\n");
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    nodeList(c.list);
    RunResult r = runDaemon();
    EXPECT_EQ(r.rc, 120) << r.out;
    EXPECT_TRUE(r.contains(c.message)) << r.out;
    EXPECT_TRUE(r.contains("Reason for shutdown: Could not initialize cluster config\n")) << r.out;
  }
  // Without the administration script the start fails the same way.
  node->exec("rm -f /opt/brix/bin/bxcommon");
  RunResult r = runDaemon();
  EXPECT_EQ(r.rc, 120) << r.out;
  EXPECT_TRUE(r.contains("Could not run command")) << r.out;
}

}  // namespace

namespace {

// The launcher's fake administration program answers the repository
// queries from the node's answers file, and every node has an /etc/fstab
// of its own.
TEST(NodeRepositoryTest, FakeBxcommonAndOwnFstab)
{
  TestNode node("repo");
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.writeVar("bxcommon.answers",
                            "getEFOptions fs1 0 rw,disks=d1;d2|/brix/fs1 :x\n"
                            "getContactNodes c2 0 n1 n2 tcpPort=1200\n"
                            "getQuotaEnabledFS - 0 fs1|fs2\n"
                            "getEFOptions fs2 38\n"));
  struct Case
  {
    const char *query;
    int rc;
    const char *out;
  } cases[] = {
    {"getEFOptions fs1 doMountPointCheck", 0, "rw,disks=d1;d2\n/brix/fs1 :x\n"},
    {"getEFOptions fs2 skipMountPointCheck", 38, ""},
    {"getEFOptions fs3 skipMountPointCheck", 19, ""},
    {"getContactNodes c2", 0, "n1 n2 tcpPort=1200\n"},
    {"getQuotaEnabledFS", 0, "fs1\nfs2\n"},
    {"brixup", 0, ""},
  };
  for (const Case &c : cases)
  {
    RunResult r = node.exec(std::string("/opt/brix/bin/bxcommon ") + c.query);
    EXPECT_EQ(r.rc, c.rc) << c.query;
    EXPECT_EQ(r.out, c.out) << c.query;
  }
  std::string fstab = TestNode::runDir() + "/" + node.name() + "/fstab";
  FILE *f = fopen(fstab.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("/dev/fs1 /brix/fs1 kova rw:disks=d1 0 0\n", f);
  fclose(f);
  EXPECT_EQ(node.exec("cat /etc/fstab").out, "/dev/fs1 /brix/fs1 kova rw:disks=d1 0 0\n");
  EXPECT_EQ(runCommand("cat /etc/fstab").out.find("kova rw:disks=d1"), std::string::npos);
}

}  // namespace
