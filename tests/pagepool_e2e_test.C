// The page pool end to end: pooltool inside a node starts as the daemon
// does up to its page pool, takes a buffer and writes into it; the host
// reads the same words at the same address, as the kernel's I/O would, and
// what the host writes there the daemon reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "qx/tasking/SharedSeg.h"
#include "tests/support/TestNode.h"

namespace {

class PagePoolTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("pagepool");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
  }
  void TearDown() override
  {
    if (node)
      node->signalProcess(daemon, SIGKILL);
    node.reset();
  }

  // pooltool in the background with its output in /var/brix/daemon.out,
  // once that shows `ready`.
  void startDaemon(int poolMB)
  {
    node->exec("rm -f /var/brix/pool.stop");
    RunResult r = node->exec("sh -c '" + TestNode::bin("pooltool") +
                             " /var/brix/pool.stop 60 " + std::to_string(poolMB) +
                             " >/var/brix/daemon.out 2>&1 & echo $!'");
    daemon = atoi(r.out.c_str());
    ASSERT_TRUE(node->varShows("daemon.out", "ready")) << daemonOut().out;
  }
  void stopDaemon()
  {
    node->writeVar("pool.stop", "");
    ASSERT_TRUE(node->varShows("daemon.out", "done")) << daemonOut().out;
  }
  RunResult daemonOut() { return {0, node->readVar("daemon.out")}; }
  std::string hook(const std::string &args) { return node->admin("hook " + args).out; }
  static unsigned long hex(const std::string &s) { return strtoul(s.c_str(), nullptr, 0); }
  static std::string hexText(unsigned long v)
  {
    char b[32];
    snprintf(b, sizeof b, "0x%lx", v);
    return b;
  }
  // A word as the host reads it.
  unsigned long peek(unsigned long addr)
  {
    std::string r = hook("peek " + hexText(addr));
    EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
    return hex(r.substr(3));
  }

  std::unique_ptr<TestNode> node;
  int daemon = -1;
};

TEST_F(PagePoolTest, TheHostSeesTheDaemonsBufferDataAtTheSameAddress)
{
  startDaemon(8);
  std::string out = daemonOut().out;
  std::string pool = out.substr(out.find("pool "));
  EXPECT_EQ(field(pool, "pages"), "2048") << out;
  std::string buf = out.substr(out.find("buffer "));
  unsigned long addr = hex(field(buf, "addr"));
  EXPECT_EQ(field(buf, "len"), "65536") << out;
  EXPECT_EQ(field(buf, "memlen"), "65536") << out;
  EXPECT_EQ(field(buf, "pinned"), "1") << out;
  EXPECT_NE(hex(field(buf, "kdesc")), 0ul) << out;
  EXPECT_GE(addr, hex(field(pool, "lower")));
  EXPECT_LT(addr + 65536, hex(field(pool, "upper")));

  // The module finds the allocator through its word of the root record.
  unsigned long kbase = hex(field(hook("seg"), "kbase"));
  EXPECT_EQ(peek(kbase + offsetof(SharedSeg, pagePoolP)), hex(field(pool, "published")));
  EXPECT_NE(hex(field(pool, "published")), 0ul);

  // The daemon's words, read by the host at the daemon's address: the
  // first, one on the second page and the last.
  EXPECT_EQ(peek(addr), 0x5A000000ul);
  EXPECT_EQ(peek(addr + 4096 + 8), 0x5A000000ul + 1024 + 2);
  EXPECT_EQ(peek(addr + 65532), 0x5A000000ul + 16383);

  // And the other way round.
  EXPECT_EQ(hook("poke " + hexText(addr) + " 0x1234abcd").rfind("ok", 0), 0u);
  stopDaemon();
  out = daemonOut().out;
  EXPECT_TRUE(daemonOut().contains("after word0=0x1234abcd word1=0x5a000001")) << out;
  EXPECT_TRUE(daemonOut().contains("released free=1")) << out;
  daemon = -1;
}

}  // namespace
