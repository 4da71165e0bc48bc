// Two nodes of separate one-node clusters given the same two disk files:
// while one has fs1 mounted, the other cannot mount it, and its refusal
// names the disk and the node that holds it; once the holder unmounts, or
// its daemon or its host is killed, the other mounts at once.  A daemon
// killed and started again on the node that held the disks mounts them
// again: its host, which outlives it, holds nothing of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class DiskLockTest : public FuseFsTest
{
 protected:
  DiskLockTest() : FuseFsTest("disklock") {}

  void SetUp() override
  {
    FuseFsTest::SetUp();
    if (HasFatalFailure())
      return;
    other = std::make_unique<TestNode>(tag + "-b");
    ASSERT_TRUE(startNode(*other, "--disk " + dir + "/d1 --disk " + dir + "/d2"));
    ASSERT_TRUE(startDaemonOn(*other, &otherDaemon)) << other->readVar("brixd.out");
  }
  void TearDown() override
  {
    if (other)
    {
      other->exec("umount -l /brix/fs1");
      other->signalProcess(otherDaemon, SIGKILL);
    }
    other.reset();
    FuseFsTest::TearDown();
  }

  RunResult otherRun(const std::string &line) { return other->execArgv({"sh", "-c", line}); }
  RunResult otherMount()
  {
    return otherRun("timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  }
  std::string otherConsole() { return other->readVar("brixd.out"); }
  // fs1 mounted here with a file a synced, and the other node's mount
  // refused, with the disk and this node's daemon named.
  void holdHereAndSeeTheOtherRefused()
  {
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    ASSERT_EQ(run("echo first > /brix/fs1/a && sync /brix/fs1/a /brix/fs1 && echo ok").out, "ok\n");
    RunResult r = otherMount();
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.out, refusal(daemon))) << r.out;
    EXPECT_TRUE(has(otherConsole(), refusal(daemon))) << otherConsole();
  }
  // The refusal of disk d1 on a console, naming the holder's process.
  static std::string refusal(int holderPid)
  {
    return "Disk d1 is in use by the node of single-node cluster 1, process " + std::to_string(holderPid) +
           "; this node does not open it.\n";
  }
  // Whether process pid has ended (a zombie has closed its descriptors).
  static bool ended(int pid)
  {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
      return true;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char *close = strrchr(buf, ')');
    return n == 0 || (close != nullptr && close[1] == ' ' && close[2] == 'Z');
  }

  std::unique_ptr<TestNode> other;
  int otherDaemon = -1;
};

TEST_F(DiskLockTest, AnotherClusterCannotMountTheDisksWhileOneHoldsThem)
{
  // Refused, with the disk and the holder named; nothing of fs1 written.
  ASSERT_NO_FATAL_FAILURE(holdHereAndSeeTheOtherRefused());
  EXPECT_EQ(run("cat /brix/fs1/a").out, "first\n");

  // The refused attempt left no hold behind: the holder mounts again.
  ASSERT_EQ(remount(), "");
  ASSERT_EQ(unmount(), "");

  // Unmounted, the disks are free to the other node at once.
  RunResult r = otherMount();
  ASSERT_EQ(r.rc, 0) << r.out << otherConsole();
  EXPECT_EQ(otherRun("cat /brix/fs1/a").out, "first\n");
  ASSERT_EQ(otherRun("echo second > /brix/fs1/b && sync /brix/fs1/b /brix/fs1 && echo ok").out, "ok\n");
  r = run("timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, refusal(otherDaemon))) << r.out;
  EXPECT_TRUE(has(console(), refusal(otherDaemon))) << console();

  // Its daemon killed, its hold goes with it.
  ASSERT_TRUE(other->signalProcess(otherDaemon, SIGKILL));
  ASSERT_TRUE(eventually([&] { return ended(otherDaemon); }));
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("cat /brix/fs1/a /brix/fs1/b").out, "first\nsecond\n");

  // This node's daemon killed and started again: its host does not keep
  // it off its own disks, and the other node is still kept off.
  ASSERT_TRUE(node->signalProcess(daemon, SIGKILL));
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
  node->exec("umount -l /brix/fs1");
  ASSERT_TRUE(startDaemon()) << console();
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("cat /brix/fs1/a /brix/fs1/b").out, "first\nsecond\n");
  ASSERT_TRUE(startDaemonOn(*other, &otherDaemon)) << otherConsole();
  r = otherMount();
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(otherConsole(), refusal(daemon))) << otherConsole();
}

// The holder's host killed: its daemon ends with it, and with the daemon
// its hold.
TEST_F(DiskLockTest, AKilledHostsNodeLetsGoOfTheDisks)
{
  ASSERT_NO_FATAL_FAILURE(holdHereAndSeeTheOtherRefused());
  std::ifstream f(TestNode::runDir() + "/" + node->name() + "/host.pid");
  int host = -1;
  f >> host;
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ended(daemon); })) << node->readVar("brixd.err");
  RunResult r = otherMount();
  ASSERT_EQ(r.rc, 0) << r.out << otherConsole();
  EXPECT_EQ(otherRun("cat /brix/fs1/a").out, "first\n");
}

}  // namespace
