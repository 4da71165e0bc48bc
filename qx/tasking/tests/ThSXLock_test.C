// The shared-exclusive lock between daemon threads.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "qx/cxi/cxi.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/synch.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/ThreadState.h"

namespace {

// "Parallel work mutex" and "wait for Parallel Work".
const MutexName SXMutexName = 143;
const CondvarName SXCondName = 49;

// A thread that takes the lock in a given way and holds it until told.
struct Holder
{
  Latch held, release;
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  Job job;
  Holder(std::function<void()> take, std::function<void()> give)
    : job([this, take, give] {
        tid = gettid();
        take();
        got = true;
        held.open();
        release.wait();
        give();
      })
  {
    EXPECT_NE(job.start(), nullptr);
  }
  void finish()
  {
    release.open();
    job.done.wait();
  }
};

// The wait event of l's condition variable, null while nobody waits.
cxiWaitEvent_t *conditionEvent(ThSXLock &l)
{
  uint32_t a = __atomic_load_n(&l.condition.condvarEventWordP, __ATOMIC_SEQ_CST);
  return a != 0 ? static_cast<cxiWaitEvent_t *>(synchPtr(a)) : nullptr;
}

// Whether h's thread sleeps waiting on l's condition variable.
bool waitsOn(ThSXLock &l, const Holder &h)
{
  cxiWaitEvent_t *ev = conditionEvent(l);
  return ev != nullptr && asleepOnWord(h.tid, &ev->seq);
}

// The ways to hold a lock l.
#define SHARED(l) [&] { (l).acquireShared(); }, [&] { (l).releaseShared(); }
#define WEAK(l) [&] { (l).acquireWeakExcl(); }, [&] { (l).releaseWeakExcl(); }
#define EXCL(l) [&] { (l).acquireExclusive(); }, [&] { (l).releaseExclusive(); }

TEST(ThSXLockTest, WeakExclusiveHolderCoexistsWithSharedHoldersAndExclusiveWaitsForAll)
{
  ThSXLock l(SXMutexName, SXCondName);
  Holder s1(SHARED(l));
  Holder weak(WEAK(l));
  Holder s2(SHARED(l));
  s1.held.wait();
  weak.held.wait();
  s2.held.wait();
  EXPECT_EQ(l.nShared, 2);
  EXPECT_EQ(l.weakExclusiveHolderP, synchForm(weak.job.thP));

  // A second weak-exclusive request waits for the first.
  Holder weak2(WEAK(l));
  Holder excl(EXCL(l));
  ASSERT_TRUE(eventually([&] { return l.condition.waitCount == 2; }));
  EXPECT_FALSE(weak2.got.load());
  EXPECT_FALSE(excl.got.load());

  std::string dump = capturedOutput([] { ThSXLock::dumpState(); });
  std::ostringstream at;
  at << "  ThSXLock at 0x" << std::hex << std::uppercase << reinterpret_cast<uintptr_t>(&l) << ":\n";
  EXPECT_NE(dump.find(at.str()), std::string::npos) << dump;
  EXPECT_NE(dump.find("    mutex 'Parallel work mutex' at 0x"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    condvar 'wait for Parallel Work' at 0x"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    held by 2 threads in share mode\n    held by 'Test thread' at 0x"), std::string::npos)
    << dump;

  s1.finish();
  weak.finish();
  // The second weak holder gets in beside the remaining shared holder; the
  // exclusive request, woken by the releases, sleeps again.
  weak2.held.wait();
  ASSERT_TRUE(eventually([&] { return waitsOn(l, excl); }));
  EXPECT_FALSE(excl.got.load());
  s2.finish();
  ASSERT_TRUE(eventually([&] { return waitsOn(l, excl); }));
  EXPECT_FALSE(excl.got.load());
  weak2.finish();
  excl.held.wait();
  EXPECT_EQ(l.exclusiveHolderP, synchForm(excl.job.thP));
  EXPECT_NE(capturedOutput([] { ThSXLock::dumpState(); }).find("  held by 'Test thread' at 0x"), std::string::npos);
  excl.finish();
  EXPECT_EQ(l.exclusiveHolderP, 0u);
  EXPECT_EQ(l.condition.waitCount, 0);
}

TEST(ThSXLockTest, TwoSharedHoldersBothUpgradeInTurn)
{
  ThSXLock l(SXMutexName, SXCondName);
  uint64_t upgrades = ThreadStats::get(TS_SX_UPGRADES), tries = ThreadStats::get(TS_SX_TRYEXCL_DAEMON);
  Latch bothShared;
  std::atomic<int> sharedCount{0}, upgraded{0};
  Latch release[2];
  std::unique_ptr<Job> jobs[2];
  for (int i = 0; i < 2; i++)
  {
    jobs[i] = std::make_unique<Job>([&, i] {
      l.acquireShared();
      if (++sharedCount == 2)
        bothShared.open();
      bothShared.wait();
      l.upgradeToWeakExcl();
      upgraded++;
      release[i].wait();
      l.releaseWeakExcl();
    });
    ASSERT_NE(jobs[i]->start(), nullptr);
  }
  ASSERT_TRUE(eventually([&] { return upgraded == 1 && l.condition.waitCount == 1; }));
  // One converted, the other waits with its shared hold still counted.
  EXPECT_EQ(l.nShared, 1);
  int first = l.weakExclusiveHolderP == synchForm(jobs[0]->thP) ? 0 : 1;
  EXPECT_EQ(l.weakExclusiveHolderP, synchForm(jobs[first]->thP));
  release[first].open();
  jobs[first]->done.wait();
  ASSERT_TRUE(eventually([&] { return upgraded == 2; }));
  EXPECT_EQ(l.nShared, 0);
  EXPECT_EQ(l.weakExclusiveHolderP, synchForm(jobs[1 - first]->thP));
  release[1 - first].open();
  jobs[1 - first]->done.wait();
  EXPECT_EQ(ThreadStats::get(TS_SX_UPGRADES), upgrades + 2);
  EXPECT_EQ(ThreadStats::get(TS_SX_TRYEXCL_DAEMON), tries);
}

TEST(ThSXLockTest, TryExclusiveNeverWaits)
{
  ThSXLock l(SXMutexName, SXCondName);
  uint64_t tries = ThreadStats::get(TS_SX_TRYEXCL_DAEMON);
  EXPECT_EQ(l.acquireShared(), E_OK);
  EXPECT_FALSE(l.tryExclusive());
  l.releaseShared();
  EXPECT_TRUE(l.tryExclusive());
  EXPECT_EQ(l.exclusiveHolderP, synchForm(Thread::currentThP()));
  EXPECT_FALSE(l.tryExclusive());
  l.releaseExclusive();
  EXPECT_EQ(ThreadStats::get(TS_SX_TRYEXCL_DAEMON), tries + 3);
}

TEST(ThSXLockTest, TrySharedNeverWaitsForAnExclusiveHolder)
{
  ThSXLock l(SXMutexName, SXCondName);
  EXPECT_TRUE(l.tryShared());
  EXPECT_TRUE(l.tryShared());
  EXPECT_EQ(l.nShared, 2);
  l.releaseShared();
  l.releaseShared();
  ASSERT_TRUE(l.tryExclusive());
  // The exclusive holder itself is refused too, rather than waiting for
  // itself.
  EXPECT_FALSE(l.tryShared());
  EXPECT_EQ(l.nShared, 0);
  l.releaseExclusive();
  EXPECT_TRUE(l.tryShared());
  l.releaseShared();
}

TEST(ThSXLockTest, OnlyTheLastSharedReleaseWakesTheWaiters)
{
  ThSXLock l(SXMutexName, SXCondName);
  l.acquireShared();
  l.acquireShared();
  Holder excl(EXCL(l));
  ASSERT_TRUE(eventually([&] { return l.condition.waitCount == 1 && waitsOn(l, excl); }));
  uint64_t bcasts = ThreadStats::get(TS_BROADCASTS_DAEMON);
  // Not the last: the event does not move on, the waiter sleeps on.
  cxiWaitEvent_t *ev = conditionEvent(l);
  uint32_t seq = __atomic_load_n(&ev->seq, __ATOMIC_SEQ_CST);
  l.releaseShared();
  EXPECT_EQ(__atomic_load_n(&ev->seq, __ATOMIC_SEQ_CST), seq);
  EXPECT_TRUE(waitsOn(l, excl));
  EXPECT_FALSE(excl.got.load());
  EXPECT_EQ(l.condition.waitCount, 1);
  l.releaseShared();
  excl.held.wait();
  EXPECT_GE(ThreadStats::get(TS_BROADCASTS_DAEMON), bcasts + 1);
  excl.finish();
}

TEST(ThSXLockDeathTest, MisuseIsFatal)
{
  ThSXLock l(SXMutexName, SXCondName);
  EXPECT_DEATH(l.releaseShared(), "nShared > 0");
  EXPECT_DEATH(l.upgradeToWeakExcl(), "nShared > 0");
  EXPECT_DEATH(l.releaseExclusive(), "exclusiveHolderP == Thread::currentThP\\(\\)");
  EXPECT_DEATH(l.releaseWeakExcl(), "weakExclusiveHolderP == Thread::currentThP\\(\\)");
  EXPECT_DEATH(
    {
      ThSXLock held(SXMutexName, SXCondName);
      held.acquireShared();
      held.~ThSXLock();
    },
    "nShared == 0 && weakExclusiveHolderP == __null && exclusiveHolderP == __null");
}

}  // namespace
