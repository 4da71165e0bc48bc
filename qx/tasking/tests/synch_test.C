// Mutexes and condition variables as daemon threads use them: the lock-word
// protocol with the slow-path kernel calls counted (and, where a test says
// so, answered) at the seam, timed waits with the real watcher, the mutex
// lists in a segment root of the test's own, statistics and dumps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "qx/tasking/KPtr.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/classes/basic/idToString.h"
#include "qx/tasking/synch.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/ThreadState.h"

namespace {

// Counts the slow-path kernel calls on the objects a test watches; by
// default passes them on to the real ones, or answers them itself.
struct KernelSeam
{
  static std::atomic<int> acquires, releases, waits, signals;
  static std::atomic<uint32_t> watched[2];
  static bool counts(uint32_t a) { return a == watched[0] || a == watched[1]; }
  static void watch(const void *a, const void *b = nullptr)
  {
    watched[0] = synchForm(a);
    watched[1] = b != nullptr ? synchForm(b) : 0;
  }
  static int (*acquireAnswer)(uint32_t, unsigned long);
  static int (*releaseAnswer)(uint32_t);
  static int (*waitAnswer)(uint32_t);
  static SynchKernelCalls real;
  // While armed, a slow acquire of a watched mutex by thread `gated` stops
  // at the gate (atGate) until the test opens it: that thread then wants
  // the mutex and has not got it, for as long as the test needs.
  static Thread *gated;
  static std::atomic<bool> gateArmed, atGate, gateOpen;

  static int acquire(uint32_t m, unsigned long owner)
  {
    if (!counts(m))
      return real.acquireMutex(m, owner);
    acquires++;
    if (gateArmed && gated != nullptr && Thread::currentThP() == gated)
    {
      atGate = true;
      (void)eventually([] { return gateOpen.load(); });
    }
    return acquireAnswer ? acquireAnswer(m, owner) : real.acquireMutex(m, owner);
  }
  static int release(uint32_t m)
  {
    if (!counts(m))
      return real.releaseMutex(m);
    releases++;
    return releaseAnswer ? releaseAnswer(m) : real.releaseMutex(m);
  }
  static int wait(uint32_t c)
  {
    if (!counts(c))
      return real.waitCondvar(c);
    waits++;
    return waitAnswer ? waitAnswer(c) : real.waitCondvar(c);
  }
  static int signal(uint32_t c, int all, Errno err)
  {
    if (counts(c))
      signals++;
    return real.signalCondvar(c, all, err);
  }
  static int total() { return acquires + releases + waits + signals; }
};
std::atomic<int> KernelSeam::acquires, KernelSeam::releases, KernelSeam::waits, KernelSeam::signals;
std::atomic<uint32_t> KernelSeam::watched[2];
int (*KernelSeam::acquireAnswer)(uint32_t, unsigned long);
int (*KernelSeam::releaseAnswer)(uint32_t);
int (*KernelSeam::waitAnswer)(uint32_t);
SynchKernelCalls KernelSeam::real;
Thread *KernelSeam::gated;
std::atomic<bool> KernelSeam::gateArmed, KernelSeam::atGate, KernelSeam::gateOpen;

// Whether thread `tid` sleeps on the event word at `eventA`, whose first
// word its sleepers wait on.
bool asleepOnEvent(pid_t tid, uint32_t eventA)
{
  return eventA != 0 && asleepOnWord(tid, synchPtr(eventA));
}

// The timeout watcher's descriptor ("ThCond::waitWithTimeout thread").
Thread *timeoutWatcher()
{
  Thread *found = nullptr;
  TH.stateMutex.acquire();
  for (Thread *t = TH.allThreads; t != nullptr && found == nullptr; t = t->next)
    if (t->name == 233)
      found = t;
  TH.stateMutex.release();
  return found;
}

class SynchTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    KernelSeam::real = synchKernelCalls;
    KernelSeam::acquires = KernelSeam::releases = KernelSeam::waits = KernelSeam::signals = 0;
    KernelSeam::acquireAnswer = nullptr;
    KernelSeam::releaseAnswer = nullptr;
    KernelSeam::waitAnswer = nullptr;
    KernelSeam::gated = nullptr;
    KernelSeam::gateArmed = KernelSeam::atGate = KernelSeam::gateOpen = false;
    KernelSeam::watched[0] = KernelSeam::watched[1] = 1;
    synchKernelCalls = {KernelSeam::acquire, KernelSeam::release, KernelSeam::wait, KernelSeam::signal};
  }
  void TearDown() override { synchKernelCalls = KernelSeam::real; }
};

// Names no helper of the tests uses, so that their counters move only
// with the objects under test: "Repair SG".
const MutexName ObjMutexName = 20;
const CondvarName ObjCondName = 12;

uint64_t nameCounter(MutexName n, int which)
{
  return ThreadStats::get(TS_MUTEX_BY_NAME + 24 * n + 8 * which);
}

TEST_F(SynchTest, UncontendedAcquireStoresTheCallersStackAndReleaseCallsNothing)
{
  ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  m.acquire();
  char local;
  uint32_t w = m.lockWord;
  EXPECT_EQ(w & 3, 0u);
  EXPECT_EQ(w | 0x3FFFF, (addr32(&local) & ~3u) | 0x3FFFF);
  EXPECT_TRUE(m.isLockedByCaller());
  m.release();
  EXPECT_EQ(m.lockWord, 0u);
  EXPECT_EQ(KernelSeam::total(), 0);
}

TEST_F(SynchTest, FreeMutexWithSleepersIsTakenAndItsReleaseGoesToTheKernel)
{
  ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  m.lockWord = LOCK_WAITERS;
  uint64_t ok = ThreadStats::get(TS_TRY_DAEMON_OK), acq = nameCounter(ObjMutexName, 0);
  ASSERT_TRUE(m.tryAcquire());
  EXPECT_EQ(m.lockWord & 3, LOCK_WAITERS);
  EXPECT_TRUE(m.isLockedByCaller());
  EXPECT_EQ(ThreadStats::get(TS_TRY_DAEMON_OK), ok + 1);
  EXPECT_EQ(nameCounter(ObjMutexName, 0), acq + 1);
  // The kernel leaves the waiters bit and wakes a sleeper; here nobody.
  KernelSeam::releaseAnswer = [](uint32_t a) {
    static_cast<BaseMutexClass *>(synchPtr(a))->lockWord = 0;
    return 0;
  };
  uint64_t general = ThreadStats::get(TS_REL_DAEMON_GENERAL);
  m.release();
  EXPECT_EQ(KernelSeam::releases.load(), 1);
  EXPECT_EQ(ThreadStats::get(TS_REL_DAEMON_GENERAL), general + 1);

  // The acquire slow path takes it the same way, without a kernel call.
  m.lockWord = LOCK_WAITERS;
  uint64_t withWaiters = ThreadStats::get(TS_ACQ_DAEMON_FAST_WAITERS);
  m.acquire();
  EXPECT_EQ(m.lockWord & 3, LOCK_WAITERS);
  EXPECT_EQ(ThreadStats::get(TS_ACQ_DAEMON_FAST_WAITERS), withWaiters + 1);
  EXPECT_EQ(KernelSeam::acquires.load(), 0);
  m.release();
  EXPECT_EQ(KernelSeam::releases.load(), 2);
}

TEST_F(SynchTest, TryAcquireOfAHeldMutexFailsWithOneMiss)
{
  ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  Latch held, release;
  Job holder([&] {
    m.acquire();
    held.open();
    release.wait();
    m.release();
  });
  ASSERT_NE(holder.start(), nullptr);
  held.wait();
  uint64_t misses = nameCounter(ObjMutexName, 1), failed = ThreadStats::get(TS_TRY_DAEMON_FAILED);
  EXPECT_FALSE(m.tryAcquire());
  EXPECT_EQ(nameCounter(ObjMutexName, 1), misses + 1);
  EXPECT_EQ(ThreadStats::get(TS_TRY_DAEMON_FAILED), failed + 1);
  EXPECT_EQ(KernelSeam::total(), 0);
  EXPECT_FALSE(m.isLockedByCaller());
  release.open();
  holder.done.wait();
}

TEST_F(SynchTest, ContendedAcquireSleepsThroughTheKernelCall)
{
  ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  Latch held;
  std::atomic<bool> acquired{false};
  m.acquire();
  Job waiter([&] {
    m.acquire();
    acquired = true;
    m.release();
  });
  uint64_t general = ThreadStats::get(TS_ACQ_DAEMON_GENERAL), misses = nameCounter(ObjMutexName, 1);
  ASSERT_NE(waiter.start(), nullptr);
  // Asleep: counted on the mutex's event word, which the kernel call set
  // up with the waiters bit under the bucket's lock.
  ASSERT_TRUE(eventually([&] { return sleepersOn(&m.mutexEventWordP) == 1; }));
  EXPECT_EQ(waiter.thP->waitMutex, &m);
  EXPECT_NE(m.lockWord & LOCK_WAITERS, 0u);
  EXPECT_EQ(KernelSeam::acquires.load(), 1);
  EXPECT_NE(m.mutexEventWordP, 0u);
  EXPECT_FALSE(acquired.load());
  std::string dump = capturedOutput([] { Thread::dumpState(0, nullptr); });
  EXPECT_NE(dump.find("(Repair SG)\n      waiting for "), std::string::npos) << dump;
  m.release();
  waiter.done.wait();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(KernelSeam::releases.load(), 1);
  EXPECT_EQ(waiter.thP->waitMutex, nullptr);
  EXPECT_GT(ThreadStats::get(TS_ACQ_DAEMON_GENERAL), general);
  EXPECT_EQ(nameCounter(ObjMutexName, 1), misses + 1);
  EXPECT_EQ(m.lockWord, 0u);
  EXPECT_EQ(m.mutexEventWordP, 0u);
}

TEST_F(SynchTest, InterruptedKernelCallsAreRepeatedOrSpurious)
{
  ThMutex m(ObjMutexName);
  ThCond c(&m, ObjCondName);
  KernelSeam::watch(&m, &c);
  // An acquire interrupted twice, then granted.
  m.lockWord = 0x10;
  KernelSeam::acquireAnswer = [](uint32_t a, unsigned long owner) {
    if (KernelSeam::acquires < 3)
      return static_cast<int>(E_INTR);
    static_cast<BaseMutexClass *>(synchPtr(a))->lockWord = static_cast<uint32_t>(owner);
    return 0;
  };
  uint64_t misses = nameCounter(ObjMutexName, 1);
  m.acquire();
  EXPECT_EQ(KernelSeam::acquires.load(), 3);
  EXPECT_EQ(nameCounter(ObjMutexName, 1), misses + 1);
  EXPECT_TRUE(m.isLockedByCaller());
  // A wait the kernel interrupts is a spurious wake-up: 0, mutex held.
  KernelSeam::waitAnswer = [](uint32_t a) {
    auto *cv = static_cast<ThCond *>(synchPtr(a));
    static_cast<BaseMutexClass *>(synchPtr(cv->ctlMutexP))->lockWord = 0;
    return static_cast<int>(E_INTR);
  };
  EXPECT_EQ(c.wait(0, "test"), E_OK);
  EXPECT_TRUE(m.isLockedByCaller());
  EXPECT_EQ(c.waitCount, 0);
  m.release();
}

// Whatever the kernel answers a wait, the caller holds the mutex once on
// return: a refusal (not the daemon's, a bad object) never released it and
// it is not taken again; after a wake-up that released it, it is.
TEST_F(SynchTest, AWaitReturnsHoldingTheMutexWhateverTheKernelAnswers)
{
  ThMutex m(ObjMutexName);
  ThCond c(&m, ObjCondName);
  KernelSeam::watch(&m, &c);
  static struct
  {
    int rc;
    bool released;
  } answer;
  const struct
  {
    const char *what;
    int rc;
    bool released;
    Errno want;
  } cases[] = {
    {"refused: not the daemon", 1, false, 1},
    {"refused: bad object", E_INVAL, false, E_INVAL},
    {"a broadcast's code", E_INVAL, true, E_INVAL},
    {"a signal", E_OK, true, E_OK},
  };
  KernelSeam::waitAnswer = [](uint32_t a) {
    if (answer.released)
    {
      auto *cv = static_cast<ThCond *>(synchPtr(a));
      static_cast<BaseMutexClass *>(synchPtr(cv->ctlMutexP))->lockWord = 0;
    }
    return answer.rc;
  };
  for (const auto &k : cases)
  {
    answer = {k.rc, k.released};
    m.acquire();
    EXPECT_EQ(c.wait(0, "test"), k.want) << k.what;
    EXPECT_TRUE(m.isLockedByCaller()) << k.what;
    EXPECT_EQ(c.waitCount, 0) << k.what;
    EXPECT_EQ(KernelSeam::acquires.load(), 0) << k.what;
    m.release();
  }
  EXPECT_EQ(m.lockWord, 0u);
}

TEST_F(SynchTest, SignalsAndBroadcasts)
{
  ThMutex m(ObjMutexName);
  ThCond c(&m, ObjCondName);
  KernelSeam::watch(&m, &c);
  // Nobody waits: no kernel call.
  m.acquire();
  c.signal();
  c.broadcast(5);
  m.release();
  EXPECT_EQ(KernelSeam::signals.load(), 0);

  const int n = 3;
  std::atomic<int> results[n];
  std::vector<std::unique_ptr<Job>> jobs;
  uint64_t condSleeps = ThreadStats::get(TS_COND_BY_NAME + 8 * ObjCondName);
  for (int i = 0; i < n; i++)
  {
    results[i] = -1;
    jobs.push_back(std::make_unique<Job>([&, i] {
      m.acquire();
      results[i] = c.wait(0, "test broadcast");
      EXPECT_TRUE(m.isLockedByCaller());
      m.release();
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  ASSERT_TRUE(eventually([&] { return c.waitCount == n; }));
  m.acquire();
  c.broadcast(5);
  m.release();
  for (auto &j : jobs)
    j->done.wait();
  for (auto &r : results)
    EXPECT_EQ(r.load(), 5);
  EXPECT_EQ(ThreadStats::get(TS_COND_BY_NAME + 8 * ObjCondName), condSleeps + n);
  EXPECT_EQ(c.condvarEventWordP, 0u);

  // A signal wakes one waiter with 0.
  std::atomic<int> woken{0};
  std::atomic<pid_t> tids[2] = {0, 0};
  jobs.clear();
  for (int i = 0; i < 2; i++)
  {
    jobs.push_back(std::make_unique<Job>([&, i] {
      tids[i] = gettid();
      m.acquire();
      EXPECT_EQ(c.wait(0, "test signal"), E_OK);
      woken++;
      m.release();
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  ASSERT_TRUE(eventually([&] { return c.waitCount == 2; }));
  // Both asleep on the event word before the signal: one that had not
  // reached its sleep when the signal moved the event on would return as
  // well (an extra wake-up a condition variable allows), and the count
  // of one woken could not be told from a signal that wakes everyone.
  ASSERT_TRUE(eventually([&] {
    uint32_t ev = c.condvarEventWordP;
    return asleepOnEvent(tids[0], ev) && asleepOnEvent(tids[1], ev);
  }));
  m.acquire();
  c.signal();
  m.release();
  ASSERT_TRUE(eventually([&] { return woken == 1; }));
  // The other one was not woken: it still sleeps on the event word.
  ASSERT_TRUE(eventually([&] {
    uint32_t ev = c.condvarEventWordP;
    return asleepOnEvent(tids[0], ev) || asleepOnEvent(tids[1], ev);
  }));
  EXPECT_EQ(woken.load(), 1);
  m.acquire();
  c.signal();
  m.release();
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(woken.load(), 2);
}

TEST_F(SynchTest, ContentionAmongDaemonThreadsCountsExactly)
{
  ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  const int threads = 8, rounds = 20000;
  long counter = 0;
  uint64_t allocated = ThreadStats::get(TS_EVENTS_ALLOCATED), freed = ThreadStats::get(TS_EVENTS_FREED);
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < threads; i++)
  {
    jobs.push_back(std::make_unique<Job>([&] {
      for (int r = 0; r < rounds; r++)
      {
        m.acquire();
        long v = counter;
        if ((r & 63) == 0)
          sched_yield();
        counter = v + 1;
        m.release();
      }
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(counter, long(threads) * rounds);
  EXPECT_EQ(m.lockWord, 0u);
  EXPECT_EQ(m.mutexEventWordP, 0u);
  EXPECT_GT(KernelSeam::acquires.load(), 0);
  EXPECT_GT(ThreadStats::get(TS_EVENTS_ALLOCATED), allocated);
  EXPECT_GT(ThreadStats::get(TS_EVENTS_FREED), freed);
}

TEST_F(SynchTest, TimedWaitEndsWithTheTimeLeft)
{
  ThMutex m(ObjMutexName);
  ThCond c(&m, ObjCondName);
  KernelSeam::watch(&m, &c);
  // Not signalled: 78 and nothing left.
  m.acquire();
  HiResTime shortOne(0, 50000000);
  EXPECT_EQ(c.waitTimed(0, "timed", &shortOne), E_TIMEDOUT);
  EXPECT_EQ(shortOne, HiResTime());
  EXPECT_TRUE(m.isLockedByCaller());
  m.release();

  // Signalled in time: 0 and most of the time left.
  Job signaller([&] {
    eventually([&] { return c.waitCount == 1; });
    m.acquire();
    c.signal();
    m.release();
  });
  m.acquire();
  ASSERT_NE(signaller.start(), nullptr);
  HiResTime timeout(2, 0);
  EXPECT_EQ(c.waitTimed(0, "timed", &timeout), E_OK);
  EXPECT_GT(timeout, HiResTime(1, 0));
  EXPECT_TRUE(m.isLockedByCaller());
  m.release();
  signaller.done.wait();
}

TEST_F(SynchTest, ExpiringTimedWaitWakesEveryWaiterOfTheCondition)
{
  ThMutex m(ObjMutexName);
  ThCond c(&m, ObjCondName);
  KernelSeam::watch(&m, &c);
  std::atomic<int> plain[2] = {-1, -1};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < 2; i++)
  {
    jobs.push_back(std::make_unique<Job>([&, i] {
      m.acquire();
      plain[i] = c.wait(0, "plain");
      m.release();
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  ASSERT_TRUE(eventually([&] { return c.waitCount == 2; }));
  m.acquire();
  HiResTime t(0, 100000000);
  EXPECT_EQ(c.waitTimed(0, "timed", &t), E_TIMEDOUT);
  m.release();
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(plain[0].load(), E_TIMEDOUT);
  EXPECT_EQ(plain[1].load(), E_TIMEDOUT);
}

// The watcher sleeping until a long deadline is woken by a shorter one:
// the short wait ends on time, not at the long one's deadline (a hand-over
// waiting 10 milliseconds took seconds that way, long enough for a send
// time-out of the probes to run out).
TEST_F(SynchTest, ShortTimedWaitRegisteredWhileTheWatcherSleepsFiresOnTime)
{
  ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  ThCond longCond(&m, TestCondName), shortCond(&m, TestCondName);
  // A pending 5-second deadline puts the watcher to sleep for 5 seconds.
  Thread *watcher = timeoutWatcher();
  ASSERT_NE(watcher, nullptr);
  HiResTime before = HiResTime::now();
  Job longWaiter([&] {
    m.acquire();
    HiResTime t(5, 0);
    EXPECT_EQ(longCond.waitTimed(0, "long", &t), E_TIMEDOUT);
    m.release();
  });
  ASSERT_NE(longWaiter.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return longCond.waitCount == 1; }));
  // The watcher has gone into its delay until the long deadline.
  ASSERT_TRUE(eventually([&] {
    HiResTime end;
    __atomic_load(&watcher->delayEnd, &end, __ATOMIC_SEQ_CST);
    return end != *HiResTime::neverP && end >= before + HiResTime(5, 0);
  }));
  HiResTime start = HiResTime::now();
  m.acquire();
  HiResTime t(0, 500000000);
  EXPECT_EQ(shortCond.waitTimed(0, "short", &t), E_TIMEDOUT);
  m.release();
  double took = static_cast<double>(HiResTime::now() - start);
  EXPECT_EQ(t, HiResTime());
  EXPECT_GE(took, 0.5);
  // Well before the long deadline, which is 4.5 seconds later.
  EXPECT_LT(took, 4.0);
  longWaiter.done.wait();
  EXPECT_GE(static_cast<double>(HiResTime::now() - before), 5.0);
}

TEST_F(SynchTest, TimedWaiterSignalledWhileTheWatcherFiresForItNeverHangs)
{
  // The waiter is signalled and has its mutex back while the watcher, which
  // fired for the same record, still wants that mutex for its broadcast:
  // the waiter must give it up while it waits for the watcher to be done
  // with the record, or each waits for the other for good.
  //
  // The signaller takes the mutex as soon as the wait gives it up and holds
  // it across the deadline, so the watcher's acquire takes the slow path;
  // the seam holds it there until the waiter is back from its wait with the
  // mutex.  The waiter always gets the mutex first.  (The signal's wake-up
  // waits for the signaller's release, so the waiter itself never sleeps
  // on the mutex: it is woken with the mutex free.)
  ThMutex m(ObjMutexName);
  ThCond c(&m, ObjCondName);
  KernelSeam::watch(&m, &c);
  Thread *watcher = timeoutWatcher();
  ASSERT_NE(watcher, nullptr);
  KernelSeam::gated = watcher;
  // A round sets the race up only when the signaller holds the mutex before
  // the deadline; a machine that delays it that long gets a longer one.
  bool met = false;
  HiResTime timeout(0, 200000000);
  for (int round = 0; round < 6 && !met; round++, timeout = timeout + timeout)
  {
    KernelSeam::gateArmed = KernelSeam::atGate = KernelSeam::gateOpen = false;
    Latch holding;
    HiResTime deadline;  // no later than the wait's own
    std::atomic<Errno> err{-1};
    std::atomic<bool> finished{false};
    Job waiter([&] {
      m.acquire();
      deadline = HiResTime::now() + timeout;
      holding.open();
      HiResTime t = timeout;
      err = c.waitTimed(0, "race", &t);
      EXPECT_TRUE(m.isLockedByCaller());
      m.release();
      finished = true;
    });
    ASSERT_NE(waiter.start(), nullptr);
    holding.wait();
    m.acquire();  // as the wait gives it up
    KernelSeam::gateArmed = true;
    met = HiResTime::now() < deadline;
    if (met)
    {
      // The watcher has not fired yet, and when it does it finds the mutex
      // held.
      c.signal();
      EXPECT_TRUE(eventually([] { return KernelSeam::atGate.load(); }));
      m.release();
      // Back from the wait, with the mutex: now the watcher may go on.
      EXPECT_TRUE(eventually([&] { return c.waitCount == 0; }));
    }
    else
      m.release();
    KernelSeam::gateOpen = true;
    if (!eventually([&] { return finished.load(); }))
    {
      // The waiter and the watcher wait for each other and hold this test's
      // objects: the program cannot go on.
      ADD_FAILURE() << "the timed wait never came back: the waiter and the watcher wait for each other";
      fflush(stdout);
      _exit(1);
    }
    waiter.done.wait();
    if (met)
      EXPECT_EQ(err.load(), E_OK);  // the signal ended the wait, the broadcast came after
    else
      EXPECT_TRUE(err == E_OK || err == E_TIMEDOUT) << err;
  }
  EXPECT_TRUE(met) << "the signaller never held the mutex before the deadline";
}

TEST_F(SynchTest, StatisticsOfNamesLieAtTheirOffsets)
{
  static_assert(TS_MUTEX_BY_NAME + 24 * 195 + 16 < TS_COND_BY_NAME);
  // Names that no thread of the test process uses, so that nothing else
  // counts into them between the checks.
  const MutexName name = 150;
  const CondvarName condName = 100;
  ThMutex m(name);
  uint64_t *rec = ThreadStats::statsP;
  uint64_t before = rec[(376 + 24 * name) / 8];
  m.lockWord = LOCK_WAITERS;
  m.acquire();  // taken in the slow path: one acquire of the name
  EXPECT_EQ(rec[(376 + 24 * name) / 8], before + 1);
  m.lockWord = 0;

  ThCond c(&m, condName);
  KernelSeam::watch(&m, &c);
  uint64_t sleeps = rec[(5080 + 8 * condName) / 8];
  KernelSeam::waitAnswer = [](uint32_t a) {
    auto *cv = static_cast<ThCond *>(synchPtr(a));
    static_cast<BaseMutexClass *>(synchPtr(cv->ctlMutexP))->lockWord = 0;
    return 0;
  };
  m.acquire();
  c.wait(0, "counted");
  m.release();
  EXPECT_EQ(rec[(5080 + 8 * condName) / 8], sleeps + 1);

  std::string dump = capturedOutput([] { BaseMutexClass::dumpLockStat(); });
  EXPECT_NE(dump.find("\nDump of mutex statistics:\n"), std::string::npos);
  char line[128];
  snprintf(line, sizeof(line), "  %-30s %10lld ", MutexToString(name),
           static_cast<long long>(rec[(376 + 24 * name) / 8]));
  EXPECT_NE(dump.find(line), std::string::npos) << dump;
  snprintf(line, sizeof(line), "  %-52s %10d\n", CondvarToString(condName),
           static_cast<int>(rec[(5080 + 8 * condName) / 8]));
  EXPECT_NE(dump.find(line), std::string::npos) << dump;
  // Without the module the kernel table reads as zeros.
  EXPECT_NE(dump.find("  Blocking mutex name              acquires             conflicts\n"), std::string::npos);

  std::string stats = capturedOutput([] { ThreadStats::dumpStats(); });
  EXPECT_EQ(stats.rfind("Thread statistics:\n  Processor type x86_64 LINUX maxspin 100\n", 0), 0u) << stats;
  EXPECT_NE(stats.find(" : Mutex acquisitions in daemon via fast path while threads waiting\n"), std::string::npos);
  EXPECT_NE(stats.find(" : Atomvar accesses\n"), std::string::npos);
  EXPECT_NE(stats.find(" : ThSXLocks upgraded from share to weak exclusive mode\n"), std::string::npos);
}

TEST_F(SynchTest, MutexListsInTheSegment)
{
  // A root record of the test's own, in daemon memory.
  static char root[8192] __attribute__((aligned(64)));
  memset(root, 0, sizeof(root));
  SharedSegmentBase = root;
  SharedSegmentValid = 1;
  shSeg()->daemonPid = getpid();
  BaseMutexClass::initMutexLists();
  auto *head = reinterpret_cast<BaseMutexClass *>(root + offsetof(SharedSeg, daemonMutexList));
  EXPECT_EQ(head->mutexName, 10);
  EXPECT_EQ(static_cast<void *>(synchPtr(head->next)), &TH.stateMutex);
  EXPECT_EQ(static_cast<void *>(synchPtr(TH.stateMutex.next)), &TH.suspendMutex);
  EXPECT_EQ(static_cast<void *>(synchPtr(TH.suspendMutex.next)), head);
  {
    ThMutex m(ObjMutexName);
    KernelSeam::watch(&m);
    EXPECT_EQ(static_cast<void *>(synchPtr(head->next)), &m);
    EXPECT_EQ(static_cast<void *>(synchPtr(m.next)), &TH.stateMutex);
    EXPECT_EQ(static_cast<void *>(synchPtr(TH.stateMutex.prev)), &m);
    m.acquire();
    std::string held = capturedOutput([] { BaseMutexClass::dumpState(1); });
    std::ostringstream who;
    who << "  'Repair SG' at 0x" << std::hex << std::uppercase << reinterpret_cast<uintptr_t>(&m) << " (0x"
        << reinterpret_cast<uintptr_t>(&m) << ") :\n    held by thread ";
    EXPECT_NE(held.find("\nDump of mutexes that are held or awaited:\n"), std::string::npos);
    EXPECT_NE(held.find(who.str()), std::string::npos) << held;
    EXPECT_NE(held.find(", 'Main' at 0x"), std::string::npos) << held;
    // Free mutexes only at level 2.
    EXPECT_EQ(held.find("'Mutex list'"), std::string::npos);
    EXPECT_NE(capturedOutput([] { BaseMutexClass::dumpState(2); }).find("'Mutex list'"), std::string::npos);
    m.release();
    // A kernel holder is named by its stack.
    m.lockWord = 0xC1234562;
    EXPECT_NE(capturedOutput([] { BaseMutexClass::dumpState(1); })
                .find("    held by kernel thread 0 with stack at 0xC1234560\n    lockWord 0xC1234562 "),
              std::string::npos);
    m.lockWord = 0;
  }
  EXPECT_EQ(static_cast<void *>(synchPtr(head->next)), &TH.stateMutex);
  SharedSegmentValid = 0;
  SharedSegmentBase = nullptr;
  EXPECT_EQ(capturedOutput([] { BaseMutexClass::dumpState(0); }),
            "\nDump of mutexes that are held or awaited:\n  Shared segment invalid, mutexes not dumped\n");
}

TEST_F(SynchTest, AfterTheShutdownFlagWaitsParkAndLocksReturn)
{
  // Objects the parked thread keeps for good.
  static ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  static ThCond c(&m, ObjCondName);
  KernelSeam::watch(&m, &c);
  std::atomic<bool> ready{false}, returned{false};
  std::atomic<int> go{0};
  std::atomic<pid_t> tid{0};
  Job waiter([&] {
    tid = gettid();
    m.acquire();
    ready = true;
    go.wait(0);
    c.wait(0, "parked");
    returned = true;
  });
  ASSERT_NE(waiter.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  DaemonShuttingDown = 1;
  go = 1;
  go.notify_all();
  // Parked: its only sleep after `go` is the park's nap.
  auto parked = [&] { return asleepIn(tid, {SYS_nanosleep, SYS_clock_nanosleep}); };
  ASSERT_TRUE(eventually(parked));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(waiter.thP->waitCond, nullptr);  // parked before it waited
  // Contended acquires return without the mutex, tryAcquire fails,
  // releases with sleepers leave the word, signals do nothing, and a held
  // mutex may be destroyed.
  m.acquire();
  EXPECT_FALSE(m.isLockedByCaller());
  EXPECT_FALSE(m.tryAcquire());
  uint32_t word = m.lockWord | LOCK_WAITERS;
  m.lockWord = word;
  m.release();
  EXPECT_EQ(m.lockWord, word);
  m.lockWord = word & ~LOCK_WAITERS;
  c.signal();
  auto *held = new ThMutex(ObjMutexName);
  held->acquire();
  delete held;
  EXPECT_EQ(KernelSeam::total(), 0);
  DaemonShuttingDown = 0;
  // Parked for good: the flag's end does not bring it back.
  ASSERT_TRUE(eventually(parked));
  EXPECT_FALSE(returned.load());
}

TEST(SynchDeathTest, MisuseIsFatal)
{
  ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  EXPECT_DEATH(
    {
      m.acquire();
      m.acquire();
    },
    "!isLockedByCaller\\(\\)");
  EXPECT_DEATH(
    {
      m.lockWord = 0x1000 | LOCK_WAITERS;
      m.release();
    },
    "lockWordCopy\\) \\| \\(\\(256\\*1024UL\\)-1\\)");
  EXPECT_DEATH(
    {
      ThMutex held(TestMutexName);
      held.acquire();
      held.~ThMutex();
    },
    "lockWordCopy==0x00000000");
  EXPECT_DEATH(BaseMutexClass::waitForShutdown(&m, 5),
               "WaitForShutdown called by thread 0x[0-9A-F]+ 0x[0-9A-F]+ object 0x[0-9A-F]+ err 5");
  ThCond c(&m, ObjCondName);
  KernelSeam::watch(&m, &c);
  EXPECT_DEATH(c.wait(0, "not held"), "isLockedByCaller");
  EXPECT_DEATH(
    {
      m.acquire();
      c.broadcast(E_DAEMON_DEATH);
    },
    "waitErr != E_DAEMON_DEATH");
  // A thread whose stack lies above 4 GB cannot own a mutex.
  EXPECT_DEATH(std::thread([&] { m.acquire(); }).join(), "stack below 4 GB");
  EXPECT_DEATH(
    {
      m.mutexMagic = 0x1234;
      m.tryAcquire();
    },
    "this->mutexMagic == 0x59C042B8");
  m.mutexMagic = MUTEX_MAGIC_DEAD;
  EXPECT_DEATH(m.tryAcquire(), "this->mutexMagic != 0x59C0DEAD");
}

// A release by a thread that does not hold the mutex stops that thread,
// whether the mutex is free or held without sleepers by another daemon
// thread or a kernel thread: the swap alone would free the holder's mutex
// under it, and the holder would find it gone later.
TEST(SynchDeathTest, AReleaseByAThreadThatDoesNotHoldTheMutexIsFatal)
{
  ThMutex m(ObjMutexName);
  KernelSeam::watch(&m);
  for (uint32_t word : {0u, 0x1000u, 0x1000u | LOCK_KERNEL_OWNER})
  {
    SCOPED_TRACE(word);
    EXPECT_DEATH(
      {
        m.lockWord = word;
        m.release();
      },
      "lockWordCopy\\) \\| \\(\\(256\\*1024UL\\)-1\\)");
  }
  EXPECT_EQ(m.lockWord, 0u);
}

}  // namespace
