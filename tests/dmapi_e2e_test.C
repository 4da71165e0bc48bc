// The DMAPI identifiers on one node: the daemon and the module take
// numbers from the same counters of the shared segment under the same
// mutex, so that no token of the node repeats whichever process made it.
// Test builds only: the module's side is its `dm` hook, the daemon's the
// debug command's "test dmseq".  And the module's copy of the node's
// sessions as the daemon's commands 103 to 105 see and change it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

class DmapiNodeTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("dmapi");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
    node->exec("mkdir -p /var/brix/etc /var/brix/tmp");
    node->writeVar("etc/brix.cfg", "clustertype single\npagepool 16M\n");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    daemon = atoi(r.out.c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] { return out().find("brixd ready") != std::string::npos || kill(daemon, 0) != 0; }));
    ASSERT_NE(out().find("brixd ready"), std::string::npos) << out() << node->readVar("brixd.err");
  }
  void TearDown() override
  {
    if (node && daemon > 0)
      node->signalProcess(daemon, SIGKILL);
  }
  std::string out() { return node->readVar("brixd.out"); }
  static unsigned long long hexField(const std::string &text, const std::string &key)
  {
    return strtoull(field(text, key).c_str(), nullptr, 16);
  }

  std::unique_ptr<TestNode> node;
  int daemon = -1;
};

// Four host threads and four daemon threads take tokens at once.  With
// the counter put ahead of the clock every number is the last one plus
// one, so a step that another process's step overwrote would leave the
// counter short of the numbers handed out.
TEST_F(DmapiNodeTest, TokensOfTheModuleAndTheDaemonNeverRepeat)
{
  const int kEach = 20000, kDaemonEach = 100000, kThreads = 4;
  std::string ahead = node->hook("dm seqahead");
  ASSERT_NE(ahead.find("last "), std::string::npos) << ahead;
  const unsigned long long start = hexField(ahead, "last");

  node->hook("gate 5 close");
  std::vector<std::string> ids;
  for (int i = 0; i < kThreads; i++)
  {
    ids.push_back(node->hookBg("dm seq " + std::to_string(kEach) + " g5"));
    ASSERT_NE(ids.back(), "");
  }
  // The daemon's four in the background; the host's start once the
  // daemon's are under way.
  const std::string cmd = "timeout 120 " + TestNode::bin("msgtool") + " debug test dmseq " +
                          std::to_string(kDaemonEach) + " >/dev/null 2>&1";
  node->exec("sh -c 'for i in 1 2 3 4; do " + cmd + " & done; wait' >/dev/null 2>&1 &");
  EXPECT_TRUE(eventually([&] { return hexField(node->hook("dm seqlast"), "last") > start; }));
  node->hook("gate 5 open");

  long hostTaken = 0;
  for (const std::string &id : ids)
  {
    std::string r = node->waitHook(id);
    EXPECT_EQ(field(r, "err"), "0") << r;
    EXPECT_EQ(field(r, "rising"), "1") << r;
    hostTaken += atol(field(r, "taken").c_str());
  }
  EXPECT_EQ(hostTaken, (long)kThreads * kEach);
  const std::string done = "dmseq taken " + std::to_string(kDaemonEach) + " err 0 rising 1";
  EXPECT_TRUE(eventually([&] { return count(out(), done) == kThreads; })) << out();

  const unsigned long long last = hexField(node->hook("dm seqlast"), "last");
  EXPECT_EQ(last - start, (unsigned long long)kThreads * (kEach + kDaemonEach));
}

// The commands the daemon issues on the module's session list, from a
// superuser's process (the daemon's own are allowed too) and from another.
TEST_F(DmapiNodeTest, TheSessionListCommandsServeOnlyTheDaemonOrASuperuser)
{
  struct Refused
  {
    const char *cmd;
  } refused[] = {{"block 103 0x500000001"}, {"block 104 @0 @0 @0"}, {"block 105 0 0 1"}};
  for (const Refused &c : refused)
    EXPECT_TRUE(node->kxclient(std::string("--as-nobody ") + c.cmd).contains("result=-1 errno=1")) << c.cmd;

  // An empty list: no buffer, count 0, length 0.
  RunResult r = node->kxclient("blockout 104 @7 @7 @7");
  EXPECT_TRUE(r.contains("result=0 errno=0\nw0=0\nw1=0\nw2=0\n")) << r.out;

  ASSERT_EQ(node->hook("dm addsession 0x500000001 hsm-one-session"), "ok \n");
  ASSERT_EQ(node->hook("dm addsession 0x600000001 second"), "ok \n");
  EXPECT_TRUE(node->hook("dm sessions").find("0x500000001:0:hsm-one-:1:0 0x600000001:0:second..:1:0") !=
              std::string::npos)
      << node->hook("dm sessions");
  // Two 48-byte records in a segment buffer the daemon then owns.
  r = node->kxclient("blockout 104 @0 @0 @0");
  EXPECT_TRUE(r.contains("result=0 errno=0\n")) << r.out;
  EXPECT_NE(field(r.out, "w0"), "0") << r.out;
  EXPECT_TRUE(r.contains("w1=2\nw2=60\n")) << r.out;

  // The whole 64-bit id names the session: the other one of the node
  // (same low word) stays.
  EXPECT_TRUE(node->kxclient("block 103 0x700000001").contains("result=0 errno=0"));
  EXPECT_TRUE(node->kxclient("block 103 0x500000001").contains("result=0 errno=0"));
  std::string left = node->hook("dm sessions");
  EXPECT_EQ(left.find("0x500000001"), std::string::npos) << left;
  EXPECT_NE(left.find("0x600000001:0:second..:1:0"), std::string::npos) << left;

  // Command 105: records outside the segment or a count that is no count
  // are refused; flags 0 do nothing; flag 1 with no records empties it.
  struct Case
  {
    const char *args;
    const char *want;
  } cases[] = {
      {"block 105 0x1000 1 1", "result=-1 errno=22"},
      {"block 105 0 -1 1", "result=-1 errno=22"},
      {"block 105 0 5000 1", "result=-1 errno=22"},
      {"block 105 0x1000 1 0", "result=0 errno=0"},
      {"block 105 0 0 2", "result=0 errno=0"},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(node->kxclient(c.args).contains(c.want)) << c.args << ": " << node->kxclient(c.args).out;
  EXPECT_NE(node->hook("dm sessions").find("0x600000001"), std::string::npos);
  EXPECT_TRUE(node->kxclient("block 105 0 0 1").contains("result=0 errno=0"));
  EXPECT_EQ(node->hook("dm sessions"), "ok \n");
}

}  // namespace
