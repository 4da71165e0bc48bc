// Three quorum nodes of one cluster on one private network, each with a
// FUSE mount of the same file system: two 128 MiB disk files attached to
// node 1 only, each holding an NSD descriptor and declared as NSDs nsd1
// and nsd2 served by node 1 in every node's administration data; fs1 made
// on node 1 with qxcrfs on the two NSDs, mounted on /brix/fs1 by mount()
// on any node.  Node 1 (or managerNode) is the only manager node, so it
// manages fs1.  The
// disk files lie in the nodes' run directory and go when the test ends.
#ifndef TESTS_SUPPORT_MULTIMOUNTTEST_H
#define TESTS_SUPPORT_MULTIMOUNTTEST_H

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/ClusterTest.h"
#include "tests/support/NsdClusterTest.h"

class MultiMountTest : public ClusterTest
{
 protected:
  static constexpr int kNodes = 3;

  void SetUp() override
  {
    namePrefix = "h123amm";
    pagePool = "64M";
    dir = TestNode::runDir() + "/mm-" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    std::string nsdData, discover;
    for (int d = 1; d <= 2; d++)
    {
      const std::string path = dir + "/nsd" + std::to_string(d);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 128LL << 20), 0);
      const uint8_t id[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, static_cast<uint8_t>(0x40 + d)};
      ASSERT_TRUE(writeNsdDesc(fd, id));
      close(fd);
      startArgs[1] += (d == 1 ? "--disk " : " --disk ") + path;
      nsdData += "nsd" + std::to_string(d) + ":0A0B0C0D112233" + std::to_string(40 + d) + ":file::10.202.7.1\n";
      discover += "echo /dev/nsd" + std::to_string(d) + " file\n";
    }
    ASSERT_NO_FATAL_FAILURE(makeNodes(kNodes, kNodes, kFastLeases + extraCfg));
    std::string nodeList;
    for (int i = 1; i <= kNodes; i++)
      nodeList += std::to_string(i) + " 10.202.7." + std::to_string(i) + " m" + std::to_string(i) +
                  ".t.example quorum" + (i == managerNode ? ",manager" : "") + "\n";
    for (int i = 1; i <= kNodes; i++)
    {
      TestNode &n = *nodes[i - 1];
      n.writeVar("nodelist", nodeList);
      n.writeVar("nsddata", nsdData);
      n.writeVar("program.tmp",
                 "#!/bin/sh\ncase \"$1\" in\n"
                 "getNodeList) cat /var/brix/nodelist ;;\n"
                 "getNsdData) cat /var/brix/nsddata ;;\n"
                 "getFSNames) echo /dev/fs1 ;;\n"
                 "getEFOptions) [ \"$2\" = fs1 ] || exit 19; printf 'rw,disks=nsd1;nsd2\\n/brix/fs1\\n' ;;\n"
                 "esac\nexit 0\n",
                 true);
      n.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
      n.exec("mkdir -p /brix/fs1");
      n.exec("mknod /dev/fs1 c 239 1");
      if (i == 1)
      {
        n.writeVar("disc.tmp", "#!/bin/sh\n" + discover, true);
        n.exec("mv /var/brix/disc.tmp /opt/brix/bin/bxdevdiscover");
      }
    }
    for (int i = 1; i <= kNodes; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= kNodes; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d '" + diskDescs + "'" + createOptions + " 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << out(1) << err(1);
  }
  void TearDown() override
  {
    for (size_t k = 0; k < nodes.size(); k++)
      nodes[k]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    if (!dir.empty())
      (void)system(("rm -rf " + dir).c_str());
  }

  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  RunResult mount(int i) { return run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1"); }
  // fs1 mounted on every node.
  void mountAll()
  {
    for (int i = 1; i <= kNodes; i++)
    {
      RunResult r = mount(i);
      ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i) << logs(1);
      ASSERT_TRUE(fuseMounted(i)) << i;
    }
  }
  // What node i's daemon and host printed, for a failure's message.
  std::string logs(int i) { return "node " + std::to_string(i) + ":\n" + out(i) + err(i) + nodes[i - 1]->hostLog(); }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  // The debug command "test trigger POINT COUNT" on node i.
  void trigger(int i, const std::string &pointAndCount)
  {
    RunResult r = run(i, "timeout 60 " + TestNode::bin("msgtool") + " debug test trigger " + pointAndCount + " 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  bool fuseMounted(int i)
  {
    return nodes[i - 1]->exec("grep -c \" /brix/fs1 .* fuse.brix \" /proc/self/mountinfo").out != "0\n";
  }
  std::string sha(int i, const std::string &file)
  {
    const std::string s = run(i, "timeout -k 5 120 sha256sum " + file + " 2>&1").out;
    return s.substr(0, s.find(' '));
  }

  std::string dir;
  // The disks and options of fs1's format; set before SetUp.
  std::string diskDescs = "nsd1;nsd2";
  std::string createOptions;
  // Lines added to every node's configuration file; set before SetUp.
  std::string extraCfg;
  // The only node that may manage a file system, so fs1's manager; set
  // before SetUp.
  int managerNode = 1;
};

#endif
