// Shared mutexes and condition variables between a daemon-style client and
// kernel threads of the host: the lock-word protocol on both sides, the
// kernel's sleep state, and what the daemon's end does to sleepers.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/TestNode.h"

namespace {

const std::string M = "0xc0008000";  // a mutex in the segment's first piece
const std::string C = "0xc0008040";  // a condition variable bound to it

class SynchTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("synch");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
    ASSERT_TRUE(node->kxclient("mkseg").contains("register=0"));
    ASSERT_TRUE(node->kxclient("call 3 0").contains("result=0"));
    hook("kmutex init " + M + " 5");
    hook("kcond init " + C + " " + M);
  }

  std::string hook(const std::string &args) { return node->hook(args); }
  bool stillRunning(const std::string &id) { return node->hookResult(id).find("running") != std::string::npos; }
  bool waiters(int n)
  {
    std::string want = "waitCount " + std::to_string(n);
    return eventually([&] { return hook("kcond count " + C + " " + M).find(want) != std::string::npos; });
  }
  // The mutex's lock word and event word.
  unsigned long word(unsigned long *event = nullptr)
  {
    std::smatch m;
    std::string w = hook("kmutex word " + M);
    if (!std::regex_search(w, m, std::regex("word 0x([0-9a-f]+) event 0x([0-9a-f]+)")))
      return ~0ul;
    if (event != nullptr)
      *event = std::stoul(m[2].str(), nullptr, 16);
    return std::stoul(m[1].str(), nullptr, 16);
  }
  bool held()
  {
    return eventually([&] { return word() != 0 && word() != ~0ul; });
  }
  // Someone sleeps for the mutex: its waiters bit is set.
  bool contended()
  {
    return eventually([&] { return word() != ~0ul && (word() & 1) != 0; });
  }

  std::unique_ptr<TestNode> node;
};

TEST_F(SynchTest, KernelHolderHandsOffToDaemonThread)
{
  // A kernel thread holds the mutex until gate 1 opens.
  std::string k = node->hookBg("kmutex lock " + M + " g1");
  ASSERT_TRUE(held());
  // The daemon thread misses the fast path and sleeps in the kernel.
  RunResult r;
  std::thread daemon([&] { r = node->kxclient("dlock " + M + " 10"); });
  EXPECT_TRUE(contended());
  hook("gate 1 open");
  daemon.join();
  EXPECT_TRUE(r.contains("dlock result=0 slowcalls=1")) << r.out;
  EXPECT_TRUE(node->waitHook(k).find("acquire 0") != std::string::npos);
  // The last sleeper took the waiters bit and the event word with it.
  EXPECT_EQ(hook("kmutex word " + M), "ok word 0x0 event 0x0\n");
}

TEST_F(SynchTest, DaemonHolderHandsOffToKernelThread)
{
  // The daemon thread holds the mutex until /var/brix/release exists.
  std::thread daemon([&] {
    RunResult r = node->kxclient("dlock " + M + " /var/brix/release");
    EXPECT_TRUE(r.contains("dlock result=0 slowcalls=0")) << r.out;
  });
  ASSERT_TRUE(held());
  std::string k = node->hookBg("kmutex lock " + M + " 0");
  // Held by a daemon owner (bit 1 clear) with the waiters bit set.
  EXPECT_TRUE(contended());
  unsigned long event = 0;
  EXPECT_EQ(word(&event) & 3, 1u);
  EXPECT_NE(event, 0u);
  EXPECT_TRUE(stillRunning(k));
  node->writeVar("release", "");
  daemon.join();
  EXPECT_TRUE(node->waitHook(k).find("acquire 0") != std::string::npos);
  EXPECT_EQ(hook("kmutex word " + M), "ok word 0x0 event 0x0\n");
}

TEST_F(SynchTest, ConditionWakeCodes)
{
  // A broadcast with an error code hands it to every waiter.
  std::string a = node->hookBg("kcond wait " + C + " " + M);
  std::string b = node->hookBg("kcond wait " + C + " " + M);
  ASSERT_TRUE(waiters(2));
  RunResult r = node->kxclient("condwaiters 0");
  EXPECT_TRUE(r.contains("result=1 first=" + C)) << r.out;
  EXPECT_TRUE(node->kxclient("condwaiters 1").contains("result=-1"));
  EXPECT_TRUE(node->kxclient("dsignal " + C + " 1 5").contains("result=0"));
  EXPECT_NE(node->waitHook(a).find("wait 5"), std::string::npos);
  EXPECT_NE(node->waitHook(b).find("wait 5"), std::string::npos);

  // A signal wakes one waiter with 0.
  std::string c = node->hookBg("kcond wait " + C + " " + M);
  std::string d = node->hookBg("kcond wait " + C + " " + M);
  ASSERT_TRUE(waiters(2));
  EXPECT_TRUE(node->kxclient("dsignal " + C + " 0 0").contains("result=0"));
  EXPECT_TRUE(waiters(1));
  std::string first;
  EXPECT_TRUE(eventually([&] {
    first = !stillRunning(c) ? c : !stillRunning(d) ? d : "";
    return !first.empty();
  }));
  EXPECT_NE(node->hookResult(first).find("wait 0"), std::string::npos);
  node->kxclient("dsignal " + C + " 0 0");
  EXPECT_NE(node->waitHook(d).find("wait 0"), std::string::npos);
  EXPECT_NE(node->waitHook(c).find("wait 0"), std::string::npos);
  EXPECT_EQ(hook("kmutex word " + M), "ok word 0x0 event 0x0\n");
}

TEST_F(SynchTest, DaemonEndWakesSleepersWithDaemonDeath)
{
  std::string holder = node->hookBg("kmutex lock " + M + " g1");
  ASSERT_TRUE(held());
  std::string sleeper = node->hookBg("kmutex lock " + M + " 0");
  ASSERT_TRUE(contended());
  EXPECT_TRUE(stillRunning(sleeper));
  EXPECT_TRUE(node->kxclient("call 3 1").contains("result=0"));
  EXPECT_NE(node->waitHook(sleeper).find("acquire 307"), std::string::npos);
  // From now on the kernel's slow paths answer 307 at once.
  EXPECT_TRUE(node->kxclient("dlock " + M + " 0").contains("dlock result=307"));
  hook("gate 1 open");
  EXPECT_NE(node->waitHook(holder).find("acquire 0"), std::string::npos);
}

TEST_F(SynchTest, ThreadIdFromAStackAddress)
{
  RunResult r = node->kxclient("stacktid");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("result=0 thread=(\\d+) found=(\\d+) unknown=2")))
      << r.out;
  EXPECT_EQ(m[1].str(), m[2].str());
}

TEST_F(SynchTest, OnlyTheDaemonOrRootMaySleepInTheKernel)
{
  EXPECT_TRUE(node->kxclient("--as-nobody block 16 " + M + " 0xa8000000").contains("result=1 "));
  EXPECT_TRUE(node->kxclient("--as-nobody call 17 " + M).contains("result=1 "));
  EXPECT_TRUE(node->kxclient("--as-nobody block 5 0 0").contains("result=-1"));
  // Objects outside the segment, or owner values the protocol forbids.
  EXPECT_TRUE(node->kxclient("block 16 0x1000 0xa8000000").contains("result=22"));
  EXPECT_TRUE(node->kxclient("block 16 " + M + " 0xa8000001").contains("result=22"));
  EXPECT_TRUE(node->kxclient("call 17 0xc0008002").contains("result=22"));
}

}  // namespace
