// The heap pools and subpools end to end: a real host with the module,
// segtool inside the node laying the pools out as the daemon's start-up
// does, and the host's test hooks running the module's own allocation code
// on kernel threads.  The daemon's growth of a pool for the module is
// brixd's (brixd_e2e_test); here segtool plays a daemon that answers
// without making room.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "tests/support/TestNode.h"

namespace {

class PoolsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("pools");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
  }
  void TearDown() override
  {
    if (node)
      node->signalProcess(daemon, SIGKILL);
    node.reset();
  }

  RunResult segtool(const std::string &args)
  {
    return node->exec("timeout 60 " + TestNode::bin("segtool") + " " + args);
  }
  // The daemon: segtool in the background with its output in
  // /var/brix/daemon.out, once that shows `ready`.
  void startDaemon(const std::string &args, const std::string &ready)
  {
    RunResult r = node->exec("sh -c '" + TestNode::bin("segtool") +
                             " open cleanold create brixd register " + args +
                             " >/var/brix/daemon.out 2>&1 & echo $!'");
    daemon = atoi(r.out.c_str());
    ASSERT_TRUE(node->varShows("daemon.out", ready)) << daemonOut().out;
  }
  RunResult daemonOut() { return {0, node->readVar("daemon.out")}; }
  void killDaemon()
  {
    node->signalProcess(daemon, SIGKILL);
    daemon = -1;
    eventually([&] { return node->status("cleanups") == "1"; });
    ASSERT_EQ(node->status("cleanups"), "1");
  }
  std::string hook(const std::string &args) { return node->admin("hook " + args).out; }
  static unsigned long hex(const std::string &s) { return strtoul(s.c_str(), nullptr, 0); }

  std::unique_ptr<TestNode> node;
  int daemon = -1;
};

TEST_F(PoolsTest, TheDaemonLaysThePoolsOutAndTheModuleAllocatesFromThem)
{
  startDaemon("pools hold", "holding");
  RunResult d = daemonOut();
  // Pools 1 and 2 in chunks of the segment (kernel addresses), pool 3 in
  // the token memory (plain addresses); the sources' records in the root.
  EXPECT_TRUE(d.contains("pool 1 committed=1048576 inuse=64 allocs=0")) << d.out;
  EXPECT_TRUE(d.contains("pool 2 committed=1048576 inuse=")) << d.out;
  EXPECT_TRUE(d.contains("pool 3 committed=262144 inuse=64 allocs=0 frees=0 requests=0 "
                         "big=0x30000014:262104 first=0x30000004 source=0xc0001fcc"))
    << d.out;
  EXPECT_TRUE(d.contains("chunks 2")) << d.out;
  std::string pool1 = d.out.substr(d.out.find("pool 1"));
  EXPECT_GE(hex(field(pool1, "first")), 0xC0000000ul);
  EXPECT_EQ(field(pool1, "source"), "0xc0001e68");

  // The module's own allocation from the ephemeral pool.
  std::string r = hook("shalloc 1 100 0");
  EXPECT_EQ(field(r, "rc"), "0") << r;
  unsigned long a = hex(field(r, "addr"));
  EXPECT_GE(a, hex(field(pool1, "first")));
  EXPECT_LT(a, hex(field(pool1, "first")) + 1048576);
  EXPECT_EQ(a % 8, 0u);
  EXPECT_NE(hook("pool 1").find("allocs 1 frees 0 requests 0 committed 1048576 inuse 208"),
            std::string::npos);

  // The daemon's statistics show it, and the chunks of the segment.
  RunResult s = segtool("open attach stats 1");
  EXPECT_TRUE(s.contains("\nStatistics for MemoryPool id 1 at 0x90001BF0:\n")) << s.out;
  EXPECT_TRUE(s.contains("         208 bytes in use\n")) << s.out;
  EXPECT_TRUE(s.contains("           1 allocations\n")) << s.out;
  EXPECT_TRUE(s.contains("           1 blocks allocated by splitting low part from big free block\n"))
    << s.out;
  EXPECT_TRUE(s.contains("         144 bytes in use by muGeneral\n")) << s.out;
  EXPECT_TRUE(s.contains("\n  DiscontigMemoryPoolAllocator:\n")) << s.out;
  EXPECT_TRUE(s.contains("  Shared Segment base: vaddr 90000000 kvaddr c0000000 KB 42 vindex 0\n"))
    << s.out;
  EXPECT_TRUE(s.contains("  Additional memory chunks for Shared Segment\n")) << s.out;
  EXPECT_TRUE(s.contains("   1024      0\n")) << s.out;
  EXPECT_TRUE(s.contains("   1024      1\n")) << s.out;

  hook("shfree 1 " + field(r, "addr"));
  EXPECT_NE(hook("pool 1").find("allocs 1 frees 1 requests 0 committed 1048576 inuse 64"),
            std::string::npos);
}

// A daemon that answers the growth request but makes no room: the module
// asks once, finds no room again and fails with ENOMEM instead of asking
// for ever.  What fits is still served.
TEST_F(PoolsTest, WhenTheDaemonMakesNoRoomTheModuleFailsWithENOMEM)
{
  startDaemon("serve", "serving");
  ASSERT_TRUE(daemonOut().contains("threads init=0\nmailboxes init=0")) << daemonOut().out;
  std::string before = hook("pool 2");
  // A module that asked for ever must not hang the test.
  std::string r = node->exec("timeout 60 " + TestNode::bin("cxiadm") + " hook shalloc 2 2000000 2").out;
  EXPECT_EQ(field(r, "rc"), "12") << r;
  EXPECT_EQ(field(r, "addr"), "0x0");
  std::string p = hook("pool 2");
  EXPECT_EQ(field(p, "requests"), "1") << p;
  EXPECT_EQ(field(p, "committed"), field(before, "committed")) << p;
  EXPECT_EQ(field(hook("shalloc 1 100 0"), "rc"), "0");
}

TEST_F(PoolsTest, WithoutTheDaemonTheModuleCannotGrowAPool)
{
  startDaemon("hold", "holding");
  std::string before = hook("pool 2");
  std::string r = hook("shalloc 2 2000000 2");
  EXPECT_EQ(field(r, "rc"), "12") << r;
  std::string p = hook("pool 2");
  EXPECT_EQ(field(p, "requests"), "1") << p;
  // The failed request's count was taken back.
  EXPECT_EQ(field(p, "allocs"), field(before, "allocs")) << p;
  // What fits is served without the daemon.
  EXPECT_EQ(field(hook("shalloc 2 500000 3"), "rc"), "0");
}

TEST_F(PoolsTest, TheModuleChecksThePoolsTriggerPoint)
{
  startDaemon("arm nomemError.1 2 hold", "holding");
  EXPECT_TRUE(daemonOut().contains("Enabling trigger point nomemError.1 to go off in 2 passes"))
    << daemonOut().out;
  std::string pattern;
  for (int i = 0; i < 5; i++)
    pattern += field(hook("shalloc 1 64 0"), "rc") == "0" ? "+" : "-";
  EXPECT_EQ(pattern, "+-+-+");
  EXPECT_EQ(field(hook("pool 1"), "allocs"), "5");
}

TEST_F(PoolsTest, TheModulesSubpoolEntryPoints)
{
  // Subpool 9 over the unpinned pool, objects of 56 bytes, at most 10 in use.
  startDaemon("subpool 9 56 2 10 hold", "holding");
  EXPECT_TRUE(daemonOut().contains("subpool 9 inuse=0 total=0 allocs=0 frees=0 faillimit=0 failmem=0 "
                                   "limit=10 chunk=73"))
    << daemonOut().out;

  std::string r = hook("subpool alloc 9 3");
  EXPECT_EQ(field(r, "rc"), "0") << r;
  EXPECT_NE(r.find("inuse 3 total 73 allocs 3 frees 0 faillimit 0"), std::string::npos) << r;
  unsigned long first = hex(field(r, "first")), last = hex(field(r, "last"));
  EXPECT_GE(first, 0xC0000000ul);
  EXPECT_EQ(last, first + 2 * 56);

  // Over the limit: 12, one failure counted, nothing kept.
  r = hook("subpool alloc 9 8");
  EXPECT_EQ(field(r, "rc"), "12") << r;
  EXPECT_NE(r.find("inuse 3 total 73 allocs 3 frees 0 faillimit 1"), std::string::npos) << r;

  // Null entries are skipped; every entry is cleared; the last freed comes
  // back first.
  r = hook("subpool free 9 " + std::to_string(first) + " 0 " + std::to_string(last));
  EXPECT_NE(r.find("cleared 3 inuse 1 total 73 allocs 3 frees 2"), std::string::npos) << r;
  r = hook("subpool one 9");
  EXPECT_EQ(hex(field(r, "first")), last) << r;

  // The daemon sees the same counters.
  EXPECT_TRUE(segtool("open attach spshow 9")
                .contains("subpool 9 inuse=2 total=73 allocs=4 frees=2 faillimit=1 failmem=0 limit=10"));
}

TEST_F(PoolsTest, AfterTheDaemonDiedTheSubpoolAnswers307)
{
  startDaemon("subpool 9 56 2 0 splock 9 hold", "holding");
  ASSERT_TRUE(daemonOut().contains("splock 0")) << daemonOut().out;
  killDaemon();
  std::string r = hook("subpool alloc 9 1");
  EXPECT_EQ(field(r, "rc"), "307") << r;
  EXPECT_NE(r.find("inuse 0 total 0 allocs 0"), std::string::npos) << r;
  r = hook("subpool free 9 3221225472");
  EXPECT_NE(r.find("cleared 0 inuse 0"), std::string::npos) << r;
}

}  // namespace
