// Daemon threads against kernel threads of a real host: the node tool
// synchtool runs as the daemon does (stacks in the fixed area, a segment
// made through the window, the statistics in it) and takes segment mutexes
// and condition variables that the host's test hooks take on kernel
// threads.  Each scenario runs with both builds of the module.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/TestNode.h"

namespace {

class ThreadsTest : public ::testing::TestWithParam<const char *>
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("threads");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost(std::string("--module ") + TestNode::lib(GetParam())));
  }

  RunResult tool(const std::string &args) { return node->exec("timeout 100 " + TestNode::bin("synchtool") + " " + args); }

  // The number after "key=" in the tool's output, -1 when missing.
  static long long value(const RunResult &r, const std::string &key)
  {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("[ \\n]" + key + "=(-?[0-9]+)")))
      return -1;
    return std::stoll(m[1].str());
  }

  std::unique_ptr<TestNode> node;
};

TEST_P(ThreadsTest, DaemonAndKernelThreadsShareASegmentMutex)
{
  RunResult r = tool("hammer 8 1000 8");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_GE(value(r, "count"), 8000) << r.out;
  EXPECT_EQ(value(r, "count"), value(r, "expected")) << r.out;
  EXPECT_GE(value(r, "kernelacq"), 32) << r.out;
  EXPECT_EQ(value(r, "kernelbad"), 0) << r.out;
  // Nothing is left behind: no owner, no waiters bit, no event word.
  EXPECT_TRUE(r.contains("word=0x0 event=0x0")) << r.out;
  // Both sides slept and counted into the segment's statistics.
  EXPECT_GT(value(r, "acqKernelGeneral"), 0) << r.out;
  EXPECT_GT(value(r, "relKernelGeneral"), 0) << r.out;
  EXPECT_GT(value(r, "acqDaemonGeneral"), 0) << r.out;
  EXPECT_GT(value(r, "relDaemonGeneral"), 0) << r.out;
  EXPECT_GT(value(r, "acq"), 0) << r.out;
  EXPECT_GT(value(r, "miss"), 0) << r.out;
  EXPECT_GT(value(r, "sleep"), 0) << r.out;
}

TEST_P(ThreadsTest, ConditionPingPongLosesNoSignal)
{
  RunResult k = tool("condkernel 300");
  EXPECT_TRUE(k.contains("condkernel rounds=300 ok=300 lost=0 waitCount=0 event=0x0")) << k.out;
  RunResult d = tool("conddaemon 300");
  EXPECT_TRUE(d.contains("conddaemon rounds=300 woke=300 bad=0 lost=0")) << d.out;
}

TEST_P(ThreadsTest, KernelBroadcastReachesDaemonAndKernelWaiters)
{
  RunResult r = tool("broadcast");
  EXPECT_TRUE(r.contains("broadcast daemon=5,5,5 kernel=[0 wait 5][0 wait 5][0 wait 5]")) << r.out;
  // A signal nobody waits for changes nothing.
  EXPECT_TRUE(r.contains("nowaiters reply=[ok signal 0] waitCount=0 event=0x0 word=0x0")) << r.out;
  // The condition variable dump lists the segment's waiters by block.
  EXPECT_TRUE(r.contains("\nDump of all condition variables that are waited upon:\nevent block 0 (1 waiters)\n"
                         "  'test condvar' at 0x90008040 (0xC0008040)\n"
                         "    (mutex 'Repair SG' at 0x90008000 (0xC0008000))\n"
                         "    waitCount 6 condvarEventWordP 0x"))
    << r.out;
}

TEST_P(ThreadsTest, SignalsInterruptDaemonSleepersInTheKernel)
{
  // Asleep in 16: interrupted (4), the acquire is repeated, and it counts
  // one miss and one acquisition.  The tool signals the thread once it
  // sleeps in the kernel, and the kernel holder keeps the mutex until the
  // thread sleeps there again.
  RunResult a = tool("sigacquire");
  ASSERT_EQ(a.rc, 0) << a.out;
  EXPECT_TRUE(a.contains("sigacquire asleep=1 again=1\n")) << a.out;
  EXPECT_EQ(value(a, "wakeup"), 0) << a.out;
  EXPECT_EQ(value(a, "misses"), 1) << a.out;
  EXPECT_EQ(value(a, "acq"), 1) << a.out;
  EXPECT_GE(value(a, "sleeps"), 2) << a.out;
  EXPECT_TRUE(a.contains("kernel=[0 acquire 0] word=0x0 event=0x0")) << a.out;
  // Asleep in 2: a spurious wake-up that returns 0 holding the mutex.
  RunResult w = tool("sigwait");
  EXPECT_TRUE(w.contains("sigwait asleep=1\n")) << w.out;
  EXPECT_TRUE(w.contains("sigwait wakeup=0 result=0 held=1 waitCount=0 event=0x0")) << w.out;
}

TEST_P(ThreadsTest, TimedWaitOnASegmentConditionExpires)
{
  RunResult r = tool("timed");
  EXPECT_TRUE(r.contains("timed result=78 left=0.000000000 held=1")) << r.out;
}

TEST_P(ThreadsTest, ContentionOnADaemonPrivateMutexMakesNoHostRoundTrip)
{
  // The threads start while the tool holds the mutex: they meet there.
  RunResult r = node->exec("timeout 100 strace -f -qq --seccomp-bpf -e trace=sendto,sendmsg,write " +
                           TestNode::bin("synchtool") + " private 8 5000");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(r.contains("private count=40000 expected=40000")) << r.out;
  EXPECT_TRUE(r.contains(" word=0x0 event=0x0")) << r.out;
  EXPECT_GT(value(r, "sleeps"), 0) << r.out;
  // Between the markers the daemon threads contend without a single send.
  size_t begin = r.out.find("write(1, \"BEGIN\\n\"");
  size_t end = r.out.find("write(1, \"END\\n\"");
  ASSERT_NE(begin, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  std::string between = r.out.substr(begin, end - begin);
  EXPECT_EQ(between.find("sendto("), std::string::npos) << between;
  EXPECT_EQ(between.find("sendmsg("), std::string::npos) << between;
  // The same program talks to the host outside the markers.
  EXPECT_NE(r.out.find("sendto("), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothModuleBuilds, ThreadsTest, ::testing::Values("libbrix.so", "libbrix-noinline.so"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param).find("noinline") != std::string::npos ? "noinline" : "normal";
                         });

}  // namespace
