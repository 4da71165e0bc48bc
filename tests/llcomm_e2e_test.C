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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

namespace {

// Nodes 1 to `quorum` are quorum nodes, the others clients.
std::string nodeListText(int n, int quorum)
{
  std::string s;
  for (int i = 1; i <= n; i++)
    s += std::to_string(i) + " 10.201.7." + std::to_string(i) + " n" + std::to_string(i) + ".t.example " +
         (i <= quorum ? "quorum" : "client") + (i == 1 ? ",manager" : "") + "\n";
  return s;
}

class LinkTest : public ::testing::Test
{
 protected:
  // `n` nodes on a switch of this test process, each with the node list
  // of all of them and `extra` in its configuration; daemons in the first
  // `daemons` of them (all by default); nodes 1 to `quorum` (all by
  // default) are quorum nodes.
  void startNodes(int n, const std::string &extra = "", int daemons = -1, int quorum = -1)
  {
    if (daemons < 0)
      daemons = n;
    sw = "lk" + std::to_string(getpid());
    // Every node's object is there before any starts, so that a test
    // that goes on after a failed start reaches no missing node.
    for (int i = 1; i <= n; i++)
    {
      nodes.push_back(std::make_unique<TestNode>("lk" + std::to_string(i)));
      pids.push_back(0);
    }
    for (int i = 1; i <= n; i++)
    {
      TestNode *node = nodes[i - 1].get();
      ASSERT_TRUE(node->start("--net " + sw + " --addr 10.201.7." + std::to_string(i) + "/24"));
      ASSERT_TRUE(node->startHost());
      node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
      node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 16M\nqxcprimary 10.201.7.1\n"
                                     "clustername kova.test\nclusterid 4660\nsendtimeout 3\njointimeout 20\n"
                                     "listenonallinterfaces no\n" + extra);
      node->writeVar("nodelist", nodeListText(n, quorum < 0 ? n : quorum));
      node->writeVar("program.tmp", "#!/bin/sh\n[ \"$1\" = getNsdData ] && exit 0\n[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\n", true);
      node->exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
    }
    for (int i = 1; i <= daemons; i++)
      ASSERT_TRUE(startDaemon(i)) << out(i) << err(i);
    // The link layer talks to members: wait until all have joined.
    if (daemons == n && n > 1)
    {
      for (int i = 1; i <= n; i++)
        ASSERT_TRUE(eventually([&] {
          size_t before = out(i).size();
          nodes[i - 1]->exec("timeout 20 " + TestNode::bin("msgtool") + " debug dump cfgmgr");
          return eventually([&] { return out(i).find(", joined", before) != std::string::npos; },
                            std::chrono::milliseconds(2000));
        })) << "node " << i << " never joined\n" << allLogs();
    }
  }
  // Every node's console and error output, for a failure's message: a
  // join that does not happen is decided by the leader as much as by the
  // node that waits.
  std::string allLogs()
  {
    std::string all;
    // Each daemon's group state (the node table with every node's join
    // status) goes to its console first.
    for (auto &node : nodes)
      node->exec("timeout 20 " + TestNode::bin("msgtool") + " debug dump cfgmgr");
    for (size_t k = 1; k <= nodes.size(); k++)
      all += "== node " + std::to_string(k) + " out:\n" + out(static_cast<int>(k)) + "== node " + std::to_string(k) +
             " err:\n" + err(static_cast<int>(k));
    return all;
  }
  bool startDaemon(int i)
  {
    TestNode &node = *nodes[i - 1];
    node.exec("rm -f /var/brix/brixd.out /var/brix/brixd.err");
    RunResult r = node.exec("sh -c 'setsid env " + daemonEnv + " " + TestNode::bin("brixd") +
                            " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    pids[i - 1] = atoi(r.out.c_str());
    return pids[i - 1] > 0 &&
           eventually([&] { return out(i).find("brixd ready") != std::string::npos || kill(pids[i - 1], 0) != 0; }) &&
           kill(pids[i - 1], 0) == 0;
  }
  void TearDown() override
  {
    for (size_t k = 0; k < pids.size(); k++)
      nodes[k]->signalProcess(pids[k], SIGKILL);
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
  bool alive(int i) { return kill(pids[i - 1], 0) == 0; }
  // Messages node i received on its connection to `peer` (its dump row),
  // -1 without one.
  long received(int i, const std::string &peer)
  {
    std::istringstream rows(dump(i));
    for (std::string row; std::getline(rows, row);)
    {
      std::istringstream f(row);
      std::vector<std::string> w;
      for (std::string x; f >> x;)
        w.push_back(x);
      if (w.size() > 8 && w[2] == peer && w[3] == "connected")
        return atol(w[8].c_str());
    }
    return -1;
  }

  std::string sw;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<int> pids;
  // Test switches the daemons start with ("NAME=value ...").
  std::string daemonEnv;
};

// The same with the receivers on poll, and with the socket balancer on.
class LinkModeTest : public LinkTest, public ::testing::WithParamInterface<std::string>
{
};

INSTANTIATE_TEST_SUITE_P(Modes, LinkModeTest,
                         ::testing::Values("", "asyncsocketnotify no\n", "isbalancerenabled no\n"),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                           return i.param.empty() ? std::string("epoll")
                                                  : i.param[0] == 'a' ? std::string("poll") : std::string("balancer");
                         });

TEST_P(LinkModeTest, TestServiceRoundTripBetweenTwoDaemons)
{
  // Node 1 alone is the quorum; the clients 2 and 3 join through it and
  // have no connection between them until they first send.
  startNodes(3, GetParam(), -1, 1);
  debug(2, "test svc 3 1 hi");
  ASSERT_TRUE(outShows(2, "testsvc_send: qxcSend returns")) << out(2) << err(2);
  std::string o2 = out(2);
  EXPECT_NE(o2.find("Connecting to 10.201.7.3 n3\n"), std::string::npos) << o2;
  EXPECT_NE(o2.find("Connected to 10.201.7.3 n3\n"), std::string::npos) << o2;
  EXPECT_NE(o2.find("testsvc_send: qxcSend returns 0\n"), std::string::npos) << o2;
  EXPECT_NE(o2.find("  reply: status success, errno 0"), std::string::npos) << o2;
  EXPECT_NE(o2.find("<BEGIN OF MESSAGE>HI<END OF MESSAGE>"), std::string::npos) << o2;
  EXPECT_TRUE(errShows(3, "Accepted and connected to 10.201.7.2 n2\n")) << err(3);
  // The way back uses the same connection: one connected row each beside
  // the one to node 1.
  std::string d2 = dump(2), d3 = dump(3);
  EXPECT_EQ(count(d2, " connected "), 2) << d2;
  EXPECT_EQ(count(d3, " connected "), 2) << d3;
  EXPECT_NE(d2.find("10.201.7.3"), std::string::npos) << d2;
  // Node 3 answers node 2 over the connection node 2 opened.
  debug(3, "test svc 2 0 back");
  ASSERT_TRUE(eventually([&] { return count(out(3), "testsvc_send: qxcSend returns 0\n") == 1; })) << out(3);
  EXPECT_EQ(out(3).find("Connecting to 10.201.7.2"), std::string::npos) << out(3);
}

// Both nodes connect to each other at once: the attempt of the lower
// address survives, the other side's gets answer 4 and takes the crossing
// connection; both calls succeed over one connection.  With the trigger
// point each accepting side waits 5 seconds before it decides, so that the
// attempts surely cross.
class CrossedTest : public LinkTest, public ::testing::WithParamInterface<bool>
{
};

INSTANTIATE_TEST_SUITE_P(Race, CrossedTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &i) {
  return i.param ? std::string("forced") : std::string("natural");
});

TEST_P(CrossedTest, SimultaneousFirstCallsLeaveOneConnection)
{
  // The clients 2 and 3 have no connection between them after joining.
  startNodes(3, "", -1, 1);
  if (GetParam())
  {
    debug(2, "test trigger ForceConnectRace 1");
    debug(3, "test trigger ForceConnectRace 1");
  }
  std::thread one([&] { debug(2, "test svc 3 0 one"); });
  std::thread two([&] { debug(3, "test svc 2 0 two"); });
  one.join();
  two.join();
  ASSERT_TRUE(outShows(2, "testsvc_send: qxcSend returns 0\n")) << out(2);
  ASSERT_TRUE(eventually([&] { return count(out(3), "testsvc_send: qxcSend returns 0\n") == 1; })) << out(3);
  if (GetParam())
  {
    EXPECT_TRUE(outShows(2, "handleConnMsg: woke up\n")) << out(2);
    EXPECT_TRUE(outShows(3, "handleConnMsg: woke up\n")) << out(3);
    EXPECT_NE(out(2).find("Connected to 10.201.7.3 n3\n"), std::string::npos) << out(2);
    EXPECT_EQ(out(3).find("Connected to 10.201.7.2 n2\n"), std::string::npos) << out(3);
    EXPECT_NE(err(3).find("Accepted and connected to 10.201.7.2 n2\n"), std::string::npos) << err(3);
  }
  // Each has one connection to node 1 and one to the other.
  EXPECT_EQ(count(dump(2), " connected "), 2);
  EXPECT_EQ(count(dump(3), " connected "), 2);
}

// Three daemons: every pair gets its connection on first use.
TEST_F(LinkTest, ThreeNodes)
{
  startNodes(3);
  debug(1, "test svc 2 1 a");
  debug(1, "test svc 3 1 b");
  debug(3, "test svc 2 2 C");
  ASSERT_TRUE(eventually([&] { return count(out(1), "testsvc_send: qxcSend returns 0\n") == 2; })) << out(1);
  ASSERT_TRUE(outShows(3, "testsvc_send: qxcSend returns 0\n")) << out(3);
  // The reply's text is printed after the line waited for.
  EXPECT_TRUE(outShows(3, "<begin of message>c<end of message>")) << out(3);
  EXPECT_EQ(count(dump(1), " connected "), 2);
  EXPECT_EQ(count(dump(2), " connected "), 2);
  EXPECT_EQ(count(dump(3), " connected "), 2);
}

// A request whose handler calls back the node that sent it (type 4 fetches
// its text from the sender's buffer) and waits for that answer, which comes
// on the socket the request came on: the receiver that runs a request
// itself leaves that socket to another thread first.  Repeated, so that
// requests meet the receiver both with and without its follower ready.
TEST_F(LinkTest, AHandlerThatCallsItsSenderBackIsAnswered)
{
  startNodes(2);
  for (int i = 1; i <= 6; i++)
  {
    std::string text = "call" + std::to_string(i);
    debug(1, "test svc 2 4 " + text);
    ASSERT_TRUE(eventually([&] { return count(out(1), "testsvc_send: qxcSend returns 0\n") == i; }))
        << "call " << i << "\n" << out(1) << out(2);
    // The reply's text is printed after the line counted.
    EXPECT_TRUE(outShows(1, "  text: \"" + text + "\"")) << out(1);
  }
}

// The largest message the throughput test sends goes through; one byte
// more is refused before anything is sent.
TEST_F(LinkTest, SixteenMillionByteMessages)
{
  startNodes(2);
  debug(1, "test qxcperf 2 2 3 16000000");
  ASSERT_TRUE(outShows(1, "Sent 3 messages of 16000000 bytes using 2 threads in ")) << out(1) << err(1);
  debug(1, "test qxcperf 2 1 1 16000001");
  EXPECT_TRUE(outShows(1, "Invalid data length 16000001. Max length 16000000\n")) << out(1);
}

// A peer daemon killed: its connection closes with the console line; the
// group leader (node 1) decides the failure at once, so that no deadline
// for the failure's notice is left, and removes the node; the daemon goes
// on.
TEST_F(LinkTest, KilledPeerBreaksTheConnection)
{
  startNodes(3);
  debug(1, "test svc 2 0 x");
  ASSERT_TRUE(outShows(1, "testsvc_send: qxcSend returns 0\n")) << out(1);
  kill(pids[1], SIGKILL);
  EXPECT_TRUE(outShows(1, "Close connection to 10.201.7.2 n2\n")) << out(1);
  EXPECT_TRUE(outShows(1, "Recovering nodes: 10.201.7.2\n")) << out(1);
  std::string d = dump(1);
  EXPECT_EQ(count(d, " broken "), 1) << d;
  EXPECT_EQ(d.find("failure notification deadline: "), std::string::npos) << d;
  EXPECT_TRUE(alive(1));
}

// Callers on both nodes at once, several threads each, over the one
// connection: a caller that reads its own reply off the socket also reads
// the replies of the others (whose answers come back in any order) and the
// peer's requests, which it leaves to the receiver.  Every call of both
// sides is answered.
TEST_F(LinkTest, CallsBothWaysOnOneConnectionAreAllAnswered)
{
  startNodes(2);
  std::thread back([&] { debug(2, "test qxcperf 1 4 3000 64"); });
  debug(1, "test qxcperf 2 4 3000 64");
  back.join();
  EXPECT_TRUE(outShows(1, "Sent 3000 messages of 64 bytes using 4 threads in ")) << out(1) << err(1);
  EXPECT_TRUE(outShows(2, "Sent 3000 messages of 64 bytes using 4 threads in ")) << out(2) << err(2);
  std::string d = dump(1);
  EXPECT_EQ(count(d, " connected "), 1) << d;
  // Callers did read their replies, and no message waited unannounced
  // (a caller finds such a message only at its look after a quiet second).
  for (int i = 1; i <= 2; i++)
  {
    long waits = -1, late = -1;
    std::string di = dump(i);
    size_t at = di.find("replies read by their callers: ");
    ASSERT_NE(at, std::string::npos) << di;
    ASSERT_EQ(sscanf(di.c_str() + at, "replies read by their callers: %ld waits, %ld found late", &waits, &late), 2);
    EXPECT_GT(waits, 0) << "node " << i;
    EXPECT_EQ(late, 0) << "node " << i;
  }
}

// Callers waiting for their replies when the peer is killed: the broken
// connection ends every wait (the calls fail), whether the caller waited
// on the socket itself or for another thread to read it.
TEST_F(LinkTest, KilledPeerEndsEveryWaitingCall)
{
  startNodes(3);
  nodes[0]->exec("sh -c 'setsid timeout 120 " + TestNode::bin("msgtool") +
                 " debug test qxcperf 2 4 100000000 8 >/dev/null 2>&1 &'");
  // Under way: the peer has had a good many of the calls (far more than
  // the join sends).
  ASSERT_TRUE(eventually([&] { return received(2, "10.201.7.1") > 2000; })) << out(1) << out(2);
  kill(pids[1], SIGKILL);
  EXPECT_TRUE(outShows(1, "qxcperf failed: ")) << out(1);
  EXPECT_TRUE(alive(1));
  debug(1, "test svc 3 0 after");
  EXPECT_TRUE(outShows(1, "testsvc_send: qxcSend returns 0\n")) << out(1);
}

const uint32_t kMagic = 0xF3689038u;
const uint32_t kN1 = 0x0AC90701u, kN2 = 0x0AC90702u;  // 10.201.7.1 and .2 as they lie in memory

// A connect message from `sender` to `receiver` with `version` and the
// attachments' hex (`attachSize` bytes of it first).
std::string connectMsg(uint32_t sender, uint32_t receiver, uint32_t version, uint32_t firstSize = 0,
                       const std::string &attachments = "")
{
  return hexWords({kMagic, sender, receiver, version, 901, firstSize, 0}) + attachments;
}

// The attributes attachment of a daemon of the nodes' cluster (id 4660).
std::string attrs(uint32_t nextSize = 0)
{
  return hexWords({2, nextSize, 0, 0, 0x02000020u, 0, 0, 4660, 0, 0, 12345, 0, 0, 0, 0, 0, 0, 0});
}

// Raw clients run in node 2, whose address the node list names; its daemon
// is not started.
class RawPeerTest : public LinkTest
{
 protected:
  void SetUp() override
  {
    startNodes(2, "", 1);
  }
  RunResult raw(const std::string &args)
  {
    return nodes[1]->exec("timeout 90 " + TestNode::bin("rawpeer") + " 10.201.7.1 1191 " + args);
  }
};

// The refusals of connect messages: the reply, then the socket closes;
// the daemon goes on.
TEST_F(RawPeerTest, BadConnectMessagesAreRefused)
{
  const std::string range = " 00000005 00000000 0001869F";
  struct Case
  {
    const char *name;
    std::string bytes;
    std::string reply;
    std::string console;
  } cases[] = {
    {"version 900", connectMsg(kN2, kN1, 900), "got F3689038 00000003 00000386 00000010\ngot 00000000" + range + "\ngot 00000385\n",
     "Kill accepted connection from 10.201.7.2 because daemon versions were not compatible, err 120\n"},
    {"bad magic", hexWords({0xDEADBEEF, kN2, kN1, 902, 901, 0, 0}),
     "got F3689038 00000001 00000386 00000000\ngot 00000000\n", "err 120\n"},
    {"first part above 16 MiB", connectMsg(kN2, kN1, 902, 0x1000001), "got F3689038 00000001 00000386", ""},
    {"negative next part", connectMsg(kN2, kN1, 902, 12, hexWords({99, 0xFFFFFFF0u, 0})),
     "got F3689038 00000001 00000386", ""},
    {"receiver not the primary address", connectMsg(kN2, 0x0AC90703u, 902), "got F3689038 00000002 00000386", ""},
    {"sender not in the node list", connectMsg(0x0AC90709u, kN1, 902, 72, attrs()),
     "got F3689038 00000005 00000386 00000010", "Kill accepted connection from 10.201.7.9, err 120"},
    {"connection kind 3", connectMsg(kN2, kN1, 902, 12, hexWords({7, 0, 3})), "got F3689038 00000010 00000386",
     "because remote connections are not allowed, err 120\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    RunResult r = raw(c.bytes);
    EXPECT_TRUE(r.contains(c.reply)) << r.out;
    EXPECT_TRUE(r.contains("closed\n")) << r.out;
    if (!c.console.empty())
    {
      EXPECT_TRUE(outShows(1, c.console)) << out(1);
    }
    EXPECT_TRUE(alive(1));
  }
  EXPECT_TRUE(outShows(1, "Node 10.201.7.2 is at version [900]. [900]\n")) << out(1);
}

// After a good handshake, a message header that is not one, or a length
// beyond 16 MiB, breaks that connection; the daemon goes on and accepts
// the node again.
TEST_F(RawPeerTest, BadMessageHeadersBreakTheConnection)
{
  std::string hello = connectMsg(kN2, kN1, 902, 72, attrs());
  RunResult r = raw(hello + " + " + hexWords({0x11223344, 0x55667788, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(r.contains("got F3689038 00000000 00000386")) << r.out;
  EXPECT_TRUE(r.contains("closed\n")) << r.out;
  EXPECT_TRUE(outShows(1, "Unexpected data in message. Header dump: 44332211 6655 8877 ")) << out(1);
  EXPECT_TRUE(outShows(1, "Raw data dump: 11223344 55667788 ")) << out(1);
  // Node 2 never joined, so its broken connection prints no close line.
  EXPECT_TRUE(alive(1));
  // A header whose length is above 16 MiB (the words as a little-endian
  // sender lays them out).
  debug(1, "test breakconn 2");  // not connected: nothing to break
  r = raw(hello + " + " + hexWords({0x389068F3u, 0x00000100u, 0x01000000u, 0x07000000u, 0x00FF0000u,
                                    0x01000001u, 0, 0}));
  EXPECT_TRUE(r.contains("closed\n")) << r.out;
  EXPECT_TRUE(alive(1));
}

// An accepted socket that never sends its connect message is closed once
// the handshake's time is up (checked every 5 seconds).  The daemon is
// given a deadline of 5 seconds instead of a minute (a test switch), so
// the test does not wait the minute out.
class SilentPeerTest : public RawPeerTest
{
 protected:
  void SetUp() override
  {
    daemonEnv = "KOVA_HANDSHAKE_SECS=5";
    RawPeerTest::SetUp();
  }
};

TEST_F(SilentPeerTest, SilentPeerTimesOut)
{
  RunResult r = nodes[1]->exec("timeout 100 " + TestNode::bin("rawpeer") + " 10.201.7.1 1191 @95");
  EXPECT_TRUE(r.contains("closed\n")) << r.out;
  // The line is printed once the socket is shut, so it may follow the close.
  EXPECT_TRUE(outShows(1, "Connection from 10.201.7.2 timed out\n")) << out(1);
}

}  // namespace
