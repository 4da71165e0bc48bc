// The TCP link layer end to end: daemons in nodes of their own, each with
// its own address on one switch and the same port, talking over real TCP.
// Node 1 drives the test service through the debug command (msgtool), and
// raw clients play misbehaving peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

std::string nodeListText(int n)
{
  std::string s;
  for (int i = 1; i <= n; i++)
    s += std::to_string(i) + " 10.201.7." + std::to_string(i) + " n" + std::to_string(i) + ".t.example quorum" +
         (i == 1 ? ",manager" : "") + "\n";
  return s;
}

class LinkTest : public ::testing::Test
{
 protected:
  // `n` nodes on a switch of this test process, each with the node list
  // of all of them and `extra` in its configuration.
  void startNodes(int n, const std::string &extra = "")
  {
    sw = "lk" + std::to_string(getpid());
    for (int i = 1; i <= n; i++)
    {
      auto node = std::make_unique<TestNode>("lk" + std::to_string(i));
      ASSERT_TRUE(node->start("--net " + sw + " --addr 10.201.7." + std::to_string(i) + "/24"));
      ASSERT_TRUE(node->startHost());
      node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
      node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 16M\nqxcprimary 10.201.7.1\n"
                                     "listenonallinterfaces no\n" + extra);
      node->writeVar("nodelist", nodeListText(n));
      node->writeVar("program.tmp", "#!/bin/sh\ncat /var/brix/nodelist\n", true);
      node->exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
      nodes.push_back(std::move(node));
      pids.push_back(0);
    }
    for (int i = 1; i <= n; i++)
      ASSERT_TRUE(startDaemon(i)) << out(i) << err(i);
  }
  bool startDaemon(int i)
  {
    TestNode &node = *nodes[i - 1];
    node.exec("rm -f /var/brix/brixd.out /var/brix/brixd.err");
    RunResult r = node.exec("sh -c 'setsid " + TestNode::bin("brixd") +
                            " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    pids[i - 1] = atoi(r.out.c_str());
    return pids[i - 1] > 0 &&
           eventually([&] { return out(i).find("brixd ready") != std::string::npos || kill(pids[i - 1], 0) != 0; }) &&
           kill(pids[i - 1], 0) == 0;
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
  bool outShows(int i, const std::string &text)
  {
    return eventually([&] { return out(i).find(text) != std::string::npos; });
  }
  bool errShows(int i, const std::string &text)
  {
    return eventually([&] { return err(i).find(text) != std::string::npos; });
  }
  // The debug command on node i.
  void debug(int i, const std::string &words)
  {
    RunResult r = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("msgtool") + " debug " + words);
    ASSERT_TRUE(r.contains("sent rc=0")) << r.out;
  }
  // The connection rows of node i's dump, taken after the previous ones.
  std::string dump(int i)
  {
    size_t before = out(i).size();
    debug(i, "dump");
    EXPECT_TRUE(eventually([&] { return out(i).find("tcp-write:", before) != std::string::npos; }));
    return out(i).substr(before);
  }
  static int count(const std::string &s, const std::string &what)
  {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
      n++;
    return n;
  }
  bool alive(int i) { return kill(pids[i - 1], 0) == 0; }

  std::string sw;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<int> pids;
};

TEST_F(LinkTest, TestServiceRoundTripBetweenTwoDaemons)
{
  startNodes(2);
  debug(1, "test svc 2 1 hi");
  ASSERT_TRUE(outShows(1, "testsvc_send: qxcSend returns")) << out(1) << err(1);
  std::string o1 = out(1);
  EXPECT_NE(o1.find("Connecting to 10.201.7.2 n2\n"), std::string::npos) << o1;
  EXPECT_NE(o1.find("Connected to 10.201.7.2 n2\n"), std::string::npos) << o1;
  EXPECT_NE(o1.find("testsvc_send: qxcSend returns 0\n"), std::string::npos) << o1;
  EXPECT_NE(o1.find("  reply: status success, errno 0"), std::string::npos) << o1;
  EXPECT_NE(o1.find("<BEGIN OF MESSAGE>HI<END OF MESSAGE>"), std::string::npos) << o1;
  EXPECT_TRUE(errShows(2, "Accepted and connected to 10.201.7.1 n1\n")) << err(2);
  EXPECT_TRUE(outShows(2, "testsvc mgs_handler: received msg:")) << out(2);
  // The way back uses the same connection: one connected row each.
  std::string d1 = dump(1), d2 = dump(2);
  EXPECT_EQ(count(d1, " connected "), 1) << d1;
  EXPECT_EQ(count(d2, " connected "), 1) << d2;
  EXPECT_NE(d1.find("10.201.7.2"), std::string::npos) << d1;
  // Node 2 answers node 1 over the connection node 1 opened.
  debug(2, "test svc 1 0 back");
  ASSERT_TRUE(eventually([&] { return count(out(2), "testsvc_send: qxcSend returns 0\n") == 1; })) << out(2);
  EXPECT_EQ(out(2).find("Connecting to"), std::string::npos) << out(2);
}

}  // namespace
