// The page pool's helper thread on real daemon threads, with the clock and
// the sleeps at the threads' seam: it sleeps 60 seconds, idle, between
// rounds, and each round starts a new interval of re-access statistics.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

alignas(8) char allocatorSpace[sizeof(PageAllocator)];

// Sleeps of the helper move a test clock; from the fourth on it stays
// asleep for good.  Other threads sleep for real.
HiResTime fakeNow;
std::vector<uint64_t> helperSleeps;  // microseconds
std::atomic<int> nHelperSleeps{0};
std::atomic<int> statusWhileAsleep{-1};
int (*realSleepUsec)(uint64_t) = nullptr;
void (*realClock)(HiResTime *) = nullptr;

bool onHelper()
{
  Thread *me = Thread::currentThP();
  return me != nullptr && me->name == 90;
}
void testClock(HiResTime *t)
{
  if (onHelper())
    *t = fakeNow;
  else
    realClock(t);
}
int testSleepUsec(uint64_t us)
{
  if (!onHelper())
    return realSleepUsec(us);
  statusWhileAsleep = Thread::currentThP()->status;
  helperSleeps.push_back(us);
  fakeNow += HiResTime(static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000) * 1000);
  // Parked for good after its fourth sleep.
  if (++nHelperSleeps >= 4)
    for (;;)
      pause();
  return 0;
}

class HelperThreadTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    memset(allocatorSpace, 0, sizeof(allocatorSpace));
    pa = reinterpret_cast<PageAllocator *>(allocatorSpace);
    new (&pa->mutex) ThMutex(MutexName(54));
    pa->initQueues();
    pa->resetReaccessStats(1);
    PagePoolP = pa;
  }
  PageAllocator *pa = nullptr;
};

TEST_F(HelperThreadTest, AnAdjustmentThreadRunsOneRound)
{
  Thread *thP = newHelperThread(0);
  ASSERT_NE(thP, nullptr);
  ASSERT_TRUE(eventually([&] {
    pa->mutex.acquire();
    int interval = pa->reaccessStats[0].interval;
    pa->mutex.release();
    return interval == 1;
  }));
  ASSERT_TRUE(eventually([&] { return thP->status == Thread::statIdle; }));
  EXPECT_EQ(pa->reaccessStats[0].interval, 1);
}

// Last: the helper stays asleep until the process ends.
TEST_F(HelperThreadTest, TheHelperSleepsAMinuteIdleBetweenRounds)
{
  realSleepUsec = Thread::platform.sleepUsec;
  realClock = HiResTime::clockP;
  fakeNow = HiResTime(1700000000, 0);
  Thread::platform.sleepUsec = testSleepUsec;
  HiResTime::clockP = testClock;

  Thread *thP = newHelperThread(1);
  ASSERT_NE(thP, nullptr);
  EXPECT_EQ(thP->name, 90);
  ASSERT_TRUE(eventually([] { return nHelperSleeps.load() >= 4; }));
  // Three rounds ran between the four sleeps, a minute apart.
  for (uint64_t us : helperSleeps)
    EXPECT_EQ(us, 60u * 1000000);
  EXPECT_EQ(statusWhileAsleep.load(), Thread::statIdle);
  pa->mutex.acquire();
  EXPECT_EQ(pa->reaccessStats[0].interval, 3);
  pa->mutex.release();
}

}  // namespace
