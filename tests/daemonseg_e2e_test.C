// The daemon's shared segment end to end: a real host with the module, and
// segtool inside the node doing what the daemon's start-up and the tools
// do (create and fill the segment, clean up after an old daemon, attach).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "qx/tasking/SharedSeg.h"
#include "tests/support/TestNode.h"

namespace {

class DaemonSegTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("dseg");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost(hostOptions()));
  }
  void TearDown() override
  {
    if (node)
      node->signalProcess(background, SIGKILL);
    node.reset();
  }
  virtual std::string hostOptions() { return ""; }

  RunResult segtool(const std::string &args)
  {
    return node->exec("timeout 60 " + TestNode::bin("segtool") + " " + args);
  }
  // Starts segtool in the background with its output in /var/brix/FILE;
  // waits until that output shows `ready`.
  int segtoolInBackground(const std::string &args, const std::string &file, const std::string &ready)
  {
    RunResult r = node->exec("sh -c '" + TestNode::bin("segtool") + " " + args + " >/var/brix/" +
                             file + " 2>&1 & echo $!'");
    int pid = atoi(r.out.c_str());
    node->varShows(file, ready);
    return pid;
  }
  void waitForCleanups(const std::string &count)
  {
    eventually([&] { return node->status("cleanups") == count; });
    ASSERT_EQ(node->status("cleanups"), count);
  }
  std::string hook(const std::string &args) { return node->admin("hook " + args).out; }
  static unsigned long hex(const std::string &s) { return strtoul(s.c_str(), nullptr, 0); }

  std::unique_ptr<TestNode> node;
  int background = -1;
};

TEST_F(DaemonSegTest, DaemonCreatesTheSegmentAndToolsAttach)
{
  background = segtoolInBackground("open cleanold create brixd register tokens window hold",
                                   "d.out", "holding");
  ASSERT_GT(background, 0);
  RunResult r = node->exec("cat /var/brix/d.out");
  EXPECT_EQ(field(r.out, "base"), "0x90000000");
  EXPECT_EQ(field(r.out, "magic"), "0x62f30b4c");
  EXPECT_EQ(field(r.out, "version"), "7");
  EXPECT_EQ(field(r.out, "pagepool"), "0x44000000-0x8ffff000");
  EXPECT_EQ(field(r.out, "entry1"), "0x30000000");
  EXPECT_TRUE(r.contains("register result=0")) << r.out;
  // (pid << 16) | (start seconds & 0xFFFF)
  unsigned long pid = strtoul(field(r.out, "pid").c_str(), nullptr, 10);
  EXPECT_EQ(pid, static_cast<unsigned long>(background));
  unsigned long launch = strtoul(field(r.out, "launch").c_str(), nullptr, 10);
  unsigned long generation = hex(field(r.out, "generation"));
  EXPECT_EQ(generation, (((pid << 16) | (launch & 0xFFFF)) & 0xFFFFFFFFul)) << r.out;
  // Four pieces of token memory, nothing after them.
  EXPECT_TRUE(r.contains("tokens 0x30000000:1 0x34000000:1 0x38000000:1 0x3c000000:1 0x40000000:0"))
    << r.out;
  EXPECT_EQ(field(r.out, "size"), "0x10000000");

  // The module's view: one mapping, the segment at the window's kernel
  // base, registered.
  std::string seg = hook("seg");
  EXPECT_NE(seg.find("mappings 1 kbase 0xc0000000 window 0x10000000 ubase 0x90000000 "
                     "base 0xc0000000 magic 0x62f30b4c version 7 canmap 1"),
            std::string::npos)
    << seg;

  // A tool attaches and reads the daemon's generation and process id;
  // unmapping leaves nothing of the window.
  RunResult t = segtool("open attach unmap");
  EXPECT_TRUE(t.contains("attach result=0 mapped=1")) << t.out;
  EXPECT_EQ(field(t.out, "generation"), field(r.out, "generation"));
  EXPECT_EQ(field(t.out, "pid"), std::to_string(background));
  EXPECT_TRUE(t.contains("unmap result=0 mapped=0")) << t.out;

  // Once the daemon is dead, tools still attach and see it marked dead.
  kill(background, SIGKILL);
  background = -1;
  waitForCleanups("1");
  t = segtool("open attach");
  EXPECT_TRUE(t.contains("attach result=0 mapped=1")) << t.out;
  EXPECT_EQ(field(t.out, "pid"), "-3");
}

TEST_F(DaemonSegTest, OldServerStillRunningEndsTheStartWith101)
{
  background = segtoolInBackground("open cleanold create brixd register hold", "a.out", "holding");
  ASSERT_GT(background, 0);
  ASSERT_TRUE(node->exec("cat /var/brix/a.out").contains("register result=0"));

  RunResult r = segtool("open cleanold create brixd");
  EXPECT_EQ(r.rc, 101) << r.out;
  EXPECT_TRUE(r.contains("Old server with pid " + std::to_string(background) + " still running."))
    << r.out;
  EXPECT_FALSE(r.contains("created"));
  // The running daemon's segment is untouched.
  std::string seg = hook("seg");
  EXPECT_EQ(field(seg, "magic"), "0x62f30b4c");
  EXPECT_EQ(field(seg, "canmap"), "1");
  EXPECT_TRUE(segtool("open peek").contains("pid=" + std::to_string(background)));
}

TEST_F(DaemonSegTest, OldSegmentOfADeadDaemonIsCleanedAndTheStartGoesOn)
{
  RunResult a = segtool("open cleanold create brixd register");
  ASSERT_TRUE(a.contains("register result=0")) << a.out;
  waitForCleanups("1");  // the host has seen the daemon die

  RunResult b = segtool("open cleanold peek create brixd register");
  ASSERT_EQ(b.rc, 0) << b.out;
  EXPECT_TRUE(b.contains("Cleaning up the shared segment of the previous daemon")) << b.out;
  EXPECT_TRUE(b.contains("which ended without cleaning it up.\n")) << b.out;
  EXPECT_FALSE(b.contains("is shutting down")) << b.out;
  // The old segment was marked: its daemon dead, the segment deleted.
  EXPECT_TRUE(b.contains("peek magic=0xffffffff version=7 pid=-3")) << b.out;
  // Then the new segment was created and registered in its place.
  std::string created = b.out.substr(b.out.find("created"));
  EXPECT_TRUE(b.contains("created base=0x90000000 magic=0x62f30b4c version=7")) << b.out;
  EXPECT_TRUE(b.contains("register result=0")) << b.out;
  EXPECT_NE(field(created, "pid"), field(a.out, "pid"));
  std::string seg = hook("seg");
  EXPECT_EQ(field(seg, "magic"), "0x62f30b4c");
  EXPECT_EQ(field(seg, "mappings"), "1");
  EXPECT_EQ(field(seg, "canmap"), "1");
}

TEST_F(DaemonSegTest, AttachRefusesAWrongHeaderAndMapsNothing)
{
  ASSERT_TRUE(segtool("open cleanold create brixd").contains("created"));
  const struct
  {
    const char *what;
    size_t offset;
    const char *bad, *good;
  } cases[] = {
    {"version", offsetof(SharedSeg, version), "6", "7"},
    {"magic", offsetof(SharedSeg, magic), "0x12345678", "0x62f30b4c"},
    {"entry 0 vaddr", offsetof(SharedSeg, memMapping[0].vaddr), "0x90001000", "0x90000000"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string offset = std::to_string(c.offset);
    RunResult r = segtool("open poke " + offset + " " + c.bad + " attach");
    EXPECT_TRUE(r.contains("attach result=-1 mapped=0")) << r.out;
    r = segtool("open poke " + offset + " " + c.good + " attach");
    EXPECT_TRUE(r.contains("attach result=0 mapped=1")) << r.out;
  }
}

class WideRangeDaemonSegTest : public DaemonSegTest
{
  std::string hostOptions() override { return "--host-args '--kernel-range-mb 512'"; }
};

TEST_F(WideRangeDaemonSegTest, AKernelRangeOver256MBGivesA256MBWindow)
{
  RunResult r = segtool("open cleanold create brixd window");
  ASSERT_TRUE(r.contains("created")) << r.out;
  EXPECT_TRUE(r.contains("window kbase=0xc0000000 size=0x10000000 kmax=0xcfffffff ubase=0x90000000 "
                         "umax=0x9fffffff offset=0xd0000000"))
    << r.out;
  EXPECT_EQ(field(hook("seg"), "window"), "0x10000000");
}

}  // namespace
