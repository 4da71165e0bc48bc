// Shared mutexes and condition variables between a daemon-style client and
// kernel threads of the host: the lock-word protocol on both sides, the
// kernel's sleep state, and what the daemon's end does to sleepers.
#include <gtest/gtest.h>

#include <chrono>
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

  std::string hook(const std::string &args) { return node->admin("hook " + args).out; }
  std::string hookBg(const std::string &args)
  {
    std::string out = node->admin("hookbg " + args).out;
    return out.substr(3, out.find('\n') - 3);
  }
  // The answer of a background hook once it is done.
  std::string waitHook(const std::string &id)
  {
    std::string r;
    for (int i = 0; i < 250; i++)
    {
      r = node->admin("hookresult " + id).out;
      if (r.find("done") != std::string::npos)
        return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  }
  bool stillRunning(const std::string &id)
  {
    return node->admin("hookresult " + id).out.find("running") != std::string::npos;
  }
  void waitForWaiters(int n)
  {
    std::string want = "waitCount " + std::to_string(n);
    for (int i = 0; i < 250 && hook("kcond count " + C + " " + M).find(want) == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::unique_ptr<TestNode> node;
};

TEST_F(SynchTest, KernelHolderHandsOffToDaemonThread)
{
  std::string k = hookBg("kmutex lock " + M + " 500");
  for (int i = 0; i < 100 && hook("kmutex word " + M).find("word 0x0 ") != std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The daemon thread misses the fast path and sleeps in the kernel.
  RunResult r = node->kxclient("dlock " + M + " 10");
  EXPECT_TRUE(r.contains("dlock result=0 slowcalls=1")) << r.out;
  EXPECT_TRUE(waitHook(k).find("acquire 0") != std::string::npos);
  // The last sleeper took the waiters bit and the event word with it.
  EXPECT_EQ(hook("kmutex word " + M), "ok word 0x0 event 0x0\n");
}

TEST_F(SynchTest, DaemonHolderHandsOffToKernelThread)
{
  std::thread daemon([&] {
    RunResult r = node->kxclient("dlock " + M + " 800");
    EXPECT_TRUE(r.contains("dlock result=0 slowcalls=0")) << r.out;
  });
  for (int i = 0; i < 100 && hook("kmutex word " + M).find("word 0x0 ") != std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string k = hookBg("kmutex lock " + M + " 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Held by a daemon owner (bit 1 clear) with the waiters bit set.
  std::smatch m;
  std::string w = hook("kmutex word " + M);
  ASSERT_TRUE(std::regex_search(w, m, std::regex("word 0x([0-9a-f]+) event 0x([0-9a-f]+)")));
  unsigned long word = std::stoul(m[1].str(), nullptr, 16);
  EXPECT_EQ(word & 3, 1u) << w;
  EXPECT_NE(m[2].str(), "0");
  EXPECT_TRUE(stillRunning(k));
  daemon.join();
  EXPECT_TRUE(waitHook(k).find("acquire 0") != std::string::npos);
  EXPECT_EQ(hook("kmutex word " + M), "ok word 0x0 event 0x0\n");
}

TEST_F(SynchTest, ConditionWakeCodes)
{
  // A broadcast with an error code hands it to every waiter.
  std::string a = hookBg("kcond wait " + C + " " + M);
  std::string b = hookBg("kcond wait " + C + " " + M);
  waitForWaiters(2);
  RunResult r = node->kxclient("condwaiters 0");
  EXPECT_TRUE(r.contains("result=1 first=" + C)) << r.out;
  EXPECT_TRUE(node->kxclient("condwaiters 1").contains("result=-1"));
  EXPECT_TRUE(node->kxclient("dsignal " + C + " 1 5").contains("result=0"));
  EXPECT_NE(waitHook(a).find("wait 5"), std::string::npos);
  EXPECT_NE(waitHook(b).find("wait 5"), std::string::npos);

  // A signal wakes one waiter with 0.
  std::string c = hookBg("kcond wait " + C + " " + M);
  std::string d = hookBg("kcond wait " + C + " " + M);
  waitForWaiters(2);
  EXPECT_TRUE(node->kxclient("dsignal " + C + " 0 0").contains("result=0"));
  waitForWaiters(1);
  int woken = (waitHook(c).find("wait 0") != std::string::npos) +
              (node->admin("hookresult " + d).out.find("wait 0") != std::string::npos);
  EXPECT_GE(woken, 1);
  node->kxclient("dsignal " + C + " 0 0");
  EXPECT_NE(waitHook(d).find("wait 0"), std::string::npos);
  EXPECT_NE(waitHook(c).find("wait 0"), std::string::npos);
  EXPECT_EQ(hook("kmutex word " + M), "ok word 0x0 event 0x0\n");
}

TEST_F(SynchTest, DaemonEndWakesSleepersWithDaemonDeath)
{
  std::string holder = hookBg("kmutex lock " + M + " 3000");
  for (int i = 0; i < 100 && hook("kmutex word " + M).find("word 0x0 ") != std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string sleeper = hookBg("kmutex lock " + M + " 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(stillRunning(sleeper));
  EXPECT_TRUE(node->kxclient("call 3 1").contains("result=0"));
  EXPECT_NE(waitHook(sleeper).find("acquire 307"), std::string::npos);
  // From now on the kernel's slow paths answer 307 at once.
  EXPECT_TRUE(node->kxclient("dlock " + M + " 0").contains("dlock result=307"));
  waitHook(holder);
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
