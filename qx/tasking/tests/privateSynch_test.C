// The slow paths of daemon-private mutexes and condition variables, served
// in the daemon: the commands' own protocol called directly (owner values
// are the test's), and through daemon threads interrupted by signals.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "qx/tasking/KPtr.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxPrivateSynch.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/synch.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/ThreadState.h"

namespace {

// "Page Array mutex" / "Page Array cond": unused by the helpers.
const MutexName PrivMutexName = 102;
const CondvarName PrivCondName = 108;

uint32_t addr(const void *p)
{
  return addr32(p);
}

// Whether thread `tid` sleeps on the event word at `eventA` (its first
// word is the futex word its sleepers wait on).
bool privateAsleepOnEvent(pid_t tid, uint32_t eventA)
{
  return eventA != 0 && asleepOnWord(tid, reinterpret_cast<const void *>(static_cast<uintptr_t>(eventA)));
}

class PrivateSynchTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    installWakeupHandler();
    m.init(PrivMutexName);
  }
  void TearDown() override { kxPrivateSynchFailAllocs(false); }

  // An owner value of a thread that is not there.
  static constexpr uint32_t holder = 0x1000;
  BaseMutexClass m;
};

TEST_F(PrivateSynchTest, ObjectsThatAreNoneAreRefused)
{
  EXPECT_EQ(kxPrivateAcquireMutex(0, 0x2000), E_INVAL);
  EXPECT_EQ(kxPrivateAcquireMutex(addr(&m) + 2, 0x2000), E_INVAL);
  EXPECT_EQ(kxPrivateAcquireMutex(addr(&m), 0), E_INVAL);
  EXPECT_EQ(kxPrivateAcquireMutex(addr(&m), 0x2001), E_INVAL);
  EXPECT_EQ(kxPrivateAcquireMutex(addr(&m), 0x100002000ul), E_INVAL);
  EXPECT_EQ(kxPrivateReleaseMutex(0), E_INVAL);
  // A release of a mutex nobody holds.
  EXPECT_EQ(kxPrivateReleaseMutex(addr(&m)), E_INVAL);
  ThCond c(&m, PrivCondName);
  c.ctlMutexP = 0;
  EXPECT_EQ(kxPrivateWaitCondvar(addr(&c)), E_INVAL);
  EXPECT_EQ(kxPrivateSignalOrBroadcastCondvar(addr(&c), 0, 0), E_INVAL);
  c.ctlMutexP = addr(&m);
}

TEST_F(PrivateSynchTest, SleepersShareOneEventWordAndHandOver)
{
  m.lockWord = holder;
  std::atomic<int> results[2] = {-1, -1};
  std::atomic<int> order{0};
  std::atomic<int> got[2] = {0, 0};
  std::atomic<pid_t> tids[2] = {0, 0};
  std::thread sleepers[2];
  for (int i = 0; i < 2; i++)
    sleepers[i] = std::thread([&, i] {
      tids[i] = gettid();
      results[i] = kxPrivateAcquireMutex(addr(&m), 0x2000 + 0x1000 * i);
      got[i] = ++order;
    });
  ASSERT_TRUE(eventually([&] { return ThreadStats::get(TS_MUTEX_BY_NAME + 24 * PrivMutexName + 16) >= 2; }));
  // Both asleep on the one event word.
  ASSERT_TRUE(eventually(
    [&] { return privateAsleepOnEvent(tids[0], m.mutexEventWordP) && privateAsleepOnEvent(tids[1], m.mutexEventWordP); }));
  EXPECT_EQ(m.lockWord, holder | LOCK_WAITERS);
  uint32_t event = m.mutexEventWordP;
  EXPECT_NE(event, 0u);

  // Each release leaves the waiters bit and wakes one sleeper, which
  // takes the mutex with the bit still set while another sleeps.
  EXPECT_EQ(kxPrivateReleaseMutex(addr(&m)), E_OK);
  ASSERT_TRUE(eventually([&] { return order == 1; }));
  int first = got[0] == 1 ? 0 : 1;
  EXPECT_EQ(m.lockWord, (0x2000u + 0x1000 * first) | LOCK_WAITERS);
  EXPECT_EQ(m.mutexEventWordP, event);
  EXPECT_EQ(kxPrivateReleaseMutex(addr(&m)), E_OK);
  ASSERT_TRUE(eventually([&] { return order == 2; }));
  // The last sleeper took the event word and the waiters bit with it.
  EXPECT_EQ(m.lockWord, 0x2000u + 0x1000 * (1 - first));
  EXPECT_EQ(m.mutexEventWordP, 0u);
  for (auto &t : sleepers)
    t.join();
  EXPECT_EQ(results[0].load(), E_OK);
  EXPECT_EQ(results[1].load(), E_OK);
}

TEST_F(PrivateSynchTest, ASignalInterruptsASleeper)
{
  m.lockWord = holder;
  std::atomic<int> result{-1};
  std::atomic<pthread_t> self{};
  std::atomic<pid_t> tid{0};
  std::thread sleeper([&] {
    self = pthread_self();
    tid = gettid();
    result = kxPrivateAcquireMutex(addr(&m), 0x2000);
  });
  ASSERT_TRUE(eventually([&] { return privateAsleepOnEvent(tid, m.mutexEventWordP); }));
  pthread_kill(self.load(), SIGUSR1);
  sleeper.join();
  EXPECT_EQ(result.load(), E_INTR);
  // It was the only sleeper: no trace of it is left.
  EXPECT_EQ(m.lockWord, holder);
  EXPECT_EQ(m.mutexEventWordP, 0u);
}

TEST_F(PrivateSynchTest, WithoutEventWordsEveryoneSharesTheOverflowEvent)
{
  kxPrivateSynchFailAllocs(true);
  static BaseMutexClass other;
  other.init(PrivMutexName);
  m.lockWord = holder;
  other.lockWord = holder;
  std::atomic<int> done{0};
  std::atomic<pid_t> aTid{0}, bTid{0}, wTid{0};
  std::thread a([&] {
    aTid = gettid();
    EXPECT_EQ(kxPrivateAcquireMutex(addr(&m), 0x2000), E_OK);
    done++;
  });
  std::thread b([&] {
    bTid = gettid();
    EXPECT_EQ(kxPrivateAcquireMutex(addr(&other), 0x3000), E_OK);
    done++;
  });
  ASSERT_TRUE(eventually([&] { return m.mutexEventWordP != 0 && other.mutexEventWordP != 0; }));
  EXPECT_EQ(m.mutexEventWordP, other.mutexEventWordP);

  // A condition variable on it too, whose broadcast passes a code: the
  // mutex sleepers take it as a wake-up and sleep again.
  static ThCond c(&other, PrivCondName);
  std::atomic<int> waitResult{-1};
  static BaseMutexClass bound;
  bound.init(PrivMutexName);
  c.ctlMutexP = addr(&bound);
  bound.lockWord = 0x4000;
  c.waitCount = 1;
  std::thread w([&] {
    wTid = gettid();
    waitResult = kxPrivateWaitCondvar(addr(&c));
  });
  uint32_t overflow = m.mutexEventWordP;
  auto allAsleep = [&](std::initializer_list<pid_t> tids) {
    for (pid_t t : tids)
      if (!privateAsleepOnEvent(t, overflow))
        return false;
    return true;
  };
  ASSERT_TRUE(eventually([&] { return bound.lockWord == 0 && allAsleep({aTid, bTid, wTid}); }));
  EXPECT_EQ(c.condvarEventWordP, overflow);
  EXPECT_EQ(kxPrivateSignalOrBroadcastCondvar(addr(&c), 0, 5), E_OK);
  w.join();
  EXPECT_EQ(waitResult.load(), 5);
  c.waitCount = 0;
  // The broadcast woke the mutex sleepers too: they are back asleep on the
  // event, without the mutexes.
  ASSERT_TRUE(eventually([&] { return allAsleep({aTid, bTid}); }));
  EXPECT_EQ(done.load(), 0);

  // Both unrelated mutexes make progress.
  EXPECT_EQ(kxPrivateReleaseMutex(addr(&m)), E_OK);
  EXPECT_EQ(kxPrivateReleaseMutex(addr(&other)), E_OK);
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
}

// The last sleeper of an object leaves while another object's sleeper still
// waits on the overflow event: the object gives up its sleepers' bit and
// its event word all the same (else every later release of the mutex goes
// to the slow path, and its destruction finds both set).
TEST_F(PrivateSynchTest, TheLastSleeperOfAnObjectLeavesTheOverflowEventClean)
{
  kxPrivateSynchFailAllocs(true);
  ThCond c(&m, PrivCondName);
  static BaseMutexClass other;
  other.init(PrivMutexName);

  // A mutex sleeper; the holder then waits on the condition variable,
  // which hands the mutex over to the sleeper, and sleeps on the overflow
  // event before the sleeper wakes.  The sleeper has its event word and
  // is counted on it within one hold of the bucket's lock, which the
  // condition wait takes next.  (Other daemon threads of the process may
  // sleep on the overflow event too.)
  m.lockWord = 0x4000;
  std::atomic<int> acquired{-1}, waited{-1};
  std::thread s([&] { acquired = kxPrivateAcquireMutex(addr(&m), 0x2000); });
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&m.mutexEventWordP, __ATOMIC_SEQ_CST) != 0; }));
  c.waitCount = 1;
  std::thread w([&] { waited = kxPrivateWaitCondvar(addr(&c)); });
  s.join();
  EXPECT_EQ(acquired.load(), E_OK);
  EXPECT_EQ(m.lockWord, 0x2000u);
  EXPECT_EQ(m.mutexEventWordP, 0u);

  // The condition variable's last sleeper leaves while another mutex's
  // sleeper waits on the overflow event.
  other.lockWord = holder;
  std::atomic<int> otherAcquired{-1};
  std::thread x([&] { otherAcquired = kxPrivateAcquireMutex(addr(&other), 0x3000); });
  ASSERT_TRUE(eventually([&] { return sleepersOn(&other.mutexEventWordP) >= 2; }));
  EXPECT_EQ(kxPrivateSignalOrBroadcastCondvar(addr(&c), 0, 0), E_OK);
  w.join();
  EXPECT_EQ(waited.load(), E_OK);
  EXPECT_EQ(c.condvarEventWordP, 0u);
  c.waitCount = 0;

  EXPECT_EQ(kxPrivateReleaseMutex(addr(&m)), E_OK);
  EXPECT_EQ(m.lockWord, 0u);
  EXPECT_EQ(kxPrivateReleaseMutex(addr(&other)), E_OK);
  x.join();
  EXPECT_EQ(otherAcquired.load(), E_OK);
  EXPECT_EQ(other.lockWord, 0x3000u);
  EXPECT_EQ(other.mutexEventWordP, 0u);
  other.lockWord = 0;
}

TEST(PrivateSynchDaemonTest, InterruptedAcquireIsRepeatedAndCountedOnce)
{
  installWakeupHandler();
  ThMutex m(PrivMutexName);
  auto counter = [](int which) { return ThreadStats::get(TS_MUTEX_BY_NAME + 24 * PrivMutexName + 8 * which); };
  uint64_t acquires = counter(0), misses = counter(1), sleeps = counter(2);
  m.acquire();
  std::atomic<pid_t> tid{0};
  Job j([&] {
    tid = gettid();
    m.acquire();
    m.release();
  });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return counter(2) == sleeps + 1 && privateAsleepOnEvent(tid, m.mutexEventWordP); }));
  EXPECT_EQ(j.thP->wakeup(), E_OK);
  // Back asleep after the interruption.
  ASSERT_TRUE(eventually([&] { return counter(2) == sleeps + 2 && privateAsleepOnEvent(tid, m.mutexEventWordP); }));
  EXPECT_EQ(j.thP->waitMutex, &m);
  m.release();
  j.done.wait();
  EXPECT_EQ(counter(0), acquires + 1);
  EXPECT_EQ(counter(1), misses + 1);
  EXPECT_EQ(m.lockWord, 0u);
  EXPECT_EQ(m.mutexEventWordP, 0u);
}

TEST(PrivateSynchDaemonTest, InterruptedWaitIsASpuriousWakeUpHoldingTheMutex)
{
  installWakeupHandler();
  ThMutex m(PrivMutexName);
  ThCond c(&m, PrivCondName);
  std::atomic<int> result{-1};
  std::atomic<bool> held{false};
  std::atomic<pid_t> tid{0};
  Job j([&] {
    tid = gettid();
    m.acquire();
    result = c.wait(0, "interrupted");
    held = m.isLockedByCaller();
    m.release();
  });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return privateAsleepOnEvent(tid, c.condvarEventWordP); }));
  EXPECT_EQ(j.thP->wakeup(), E_OK);
  j.done.wait();
  EXPECT_EQ(result.load(), E_OK);
  EXPECT_TRUE(held.load());
  EXPECT_EQ(c.waitCount, 0);
  EXPECT_EQ(c.condvarEventWordP, 0u);
}

TEST(PrivateSynchDaemonTest, PrivateObjectsNeverReachTheDevice)
{
  // The device is not open here: a call that went to it would answer 0
  // at once and leave the lock word alone.
  BaseMutexClass m;
  m.init(PrivMutexName);
  m.lockWord = 0x1000;
  std::atomic<int> result{-1};
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = gettid();
    result = kxAcquireMutex(addr(&m), 0x2000);
  });
  ASSERT_TRUE(eventually([&] { return privateAsleepOnEvent(tid, m.mutexEventWordP); }));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(kxReleaseMutex(addr(&m)), E_OK);
  t.join();
  EXPECT_EQ(result.load(), E_OK);
  EXPECT_EQ(m.lockWord, 0x2000u);
}

// The daemon parks its other threads as it ends, and a shut-down signal
// may reach any thread: a thread that takes either while it holds a
// bucket lock must first give the lock up, or the clean-up (which takes
// every bucket lock) waits for the parked holder for good.
const uint32_t *parkBucketWordP = nullptr;
std::atomic<pid_t> parkTid{0};
std::atomic<bool> parkSignalSent{false};
std::atomic<int> shutdownSignals{0};
std::atomic<uint32_t> bucketWordAtShutdown{~0u};

void sendParkSignal(const uint32_t *lockWordP)
{
  if (gettid() != parkTid.load() || parkSignalSent.exchange(true))
    return;
  parkBucketWordP = lockWordP;
  DaemonShuttingDown = 1;
  pthread_kill(pthread_self(), SIGUSR1);
  pthread_kill(pthread_self(), SIGUSR2);
}

TEST(PrivateSynchDeathTest, SignalsThatParkOrEndAThreadWaitForItsBucketLock)
{
  EXPECT_EXIT(
      {
        struct sigaction sa = {};
        sigemptyset(&sa.sa_mask);
        sa.sa_sigaction = SigUsr1Handler;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGUSR1, &sa, nullptr);
        // The shut-down handler's own work is the daemon's; here only
        // where it runs counts.
        sa = {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = [](int sig) {
          if (kxSynchDeferSignal(sig, false))
            return;
          bucketWordAtShutdown = __atomic_load_n(parkBucketWordP, __ATOMIC_SEQ_CST);
          shutdownSignals++;
        };
        sigaction(SIGUSR2, &sa, nullptr);
        bucketLockTakenP = sendParkSignal;
        ThMutex m(PrivMutexName);
        ThCond c(&m, PrivCondName);
        Job j([&] {
          parkTid = gettid();
          m.acquire();
          c.wait(0, "parked");
        });
        if (j.start() == nullptr)
          _exit(10);
        // The thread is parked (with a fault, while it holds the lock, and
        // the second signal is never sent) and has taken the other one.
        if (!eventually([&] { return j.thP->sigContextP != nullptr; }))
          _exit(11);
        if (!eventually([&] { return shutdownSignals.load() > 0; }))
          _exit(12);
        if (shutdownSignals.load() != 1 || bucketWordAtShutdown.load() != 0)
          _exit(13);
        // Parked: its bucket is free for everyone else.
        if (__atomic_load_n(parkBucketWordP, __ATOMIC_SEQ_CST) != 0)
          _exit(14);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
