// The parallel work driver on daemon threads: how many threads it starts,
// the first error, rendezvous steps and the progress lines.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qx/classes/basic/Console.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "tests/support/Eventually.h"

namespace {

// "Alloc summary file worker": a name of the non-critical pool, which has
// room for every test here.
const ThreadName WorkerName = 250;
// "Fileset Revoke Worker": its pool has no room in these tests, so no
// extra thread can start under it.
const ThreadName NoRoomName = 30;

// One event that steps can wait for.  The waits are bounded so that a
// fault fails the test instead of hanging it.
class Latch
{
 public:
  void set()
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  }
  bool wait()
  {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(30), [this] { return done; });
  }
  bool isSet()
  {
    std::lock_guard<std::mutex> g(m);
    return done;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// A work whose steps and hooks are given by the test; it records what ran
// where, in order.
class TestWork : public MultiThreadWork
{
 public:
  explicit TestWork(int outputHandle = -1) : MultiThreadWork(nullptr, outputHandle) {}

  std::function<Errno(int)> stepFn = [](int) { return E_OK; };
  std::function<int(int)> isRendezvousFn = [](int) { return 0; };
  std::function<Errno(int)> rendezvousFn = [](int) { return E_OK; };
  std::function<void()> termFn = [] {};

  struct Event
  {
    std::string what;  // "step", "rendezvous"
    int step;
    pthread_t thread;
  };

  std::vector<Event> events() const
  {
    std::lock_guard<std::mutex> g(eventsMutex);
    return eventLog;
  }
  int workers() const
  {
    std::lock_guard<std::mutex> g(eventsMutex);
    return initCount;
  }
  int termCount() const
  {
    std::lock_guard<std::mutex> g(eventsMutex);
    return terms;
  }

 protected:
  Errno doOneStep(int step) override
  {
    Errno rc = stepFn(step);
    record("step", step);
    return rc;
  }
  int doIsRendezvous(int step) override { return isRendezvousFn(step); }
  Errno doRendezvous(int step) override
  {
    record("rendezvous", step);
    return rendezvousFn(step);
  }
  void initWorker() override
  {
    std::lock_guard<std::mutex> g(eventsMutex);
    initCount++;
  }
  void termWorker() override
  {
    {
      std::lock_guard<std::mutex> g(eventsMutex);
      terms++;
    }
    termFn();
  }

 private:
  void record(const char *what, int step)
  {
    std::lock_guard<std::mutex> g(eventsMutex);
    eventLog.push_back({what, step, pthread_self()});
  }

  mutable std::mutex eventsMutex;
  std::vector<Event> eventLog;
  int initCount = 0;
  int terms = 0;
};

std::vector<int> stepsRun(const TestWork &w)
{
  std::vector<int> steps;
  for (const auto &e : w.events())
    if (e.what == "step")
      steps.push_back(e.step);
  std::sort(steps.begin(), steps.end());
  return steps;
}

TEST(MultiThreadWork, StartsExtraThreadsOnlyForTheStepsLeft)
{
  struct Case
  {
    int first, total, nThreads;
    ThreadName name;
    int workers;  // the caller included
    int steps;
  } cases[] = {
    {5, 8, 8, WorkerName, 3, 3},   // 3 steps left: two extra threads
    {4, 4, 8, WorkerName, 1, 0},   // nothing left: no thread, no step
    {0, 10, 2, WorkerName, 2, 10}, // the thread count bounds it
    {0, 6, 4, NoRoomName, 1, 6},   // no thread can start: the caller does all
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " total " << c.total << " n "
                                    << c.nThreads << " name " << c.name);
    TestWork w;
    w.init(c.first, c.total, 0);
    EXPECT_EQ(w.doit(c.nThreads, c.name), E_OK);
    EXPECT_EQ(w.workers(), c.workers);
    EXPECT_EQ(w.termCount(), c.workers);
    std::vector<int> expected;
    for (int s = c.first; s < c.total; s++)
      expected.push_back(s);
    EXPECT_EQ(stepsRun(w), expected);
  }
}

TEST(MultiThreadWorkDeathTest, ANegativeTotalIsAnAssertion)
{
  TestWork w;
  EXPECT_DEATH(w.init(0, -1, 0), "totalSteps >= 0");
}

TEST(MultiThreadWork, FirstErrorWinsAndStopsHandingOutSteps)
{
  // One thread: the failing step is the last one run.
  {
    TestWork w;
    w.stepFn = [](int step) { return step == 3 ? Errno(E_NOSPC) : E_OK; };
    w.init(0, 10, 0);
    EXPECT_EQ(w.doit(1, WorkerName), E_NOSPC);
    EXPECT_EQ(stepsRun(w), (std::vector<int>{0, 1, 2, 3}));
  }
  // Two threads: step 1 fails while step 0 runs; step 0 then fails too.
  // The caller holds step 0, the extra thread step 1, which leaves the
  // work (termWorker) once its error is recorded.
  {
    Latch workerLeft;
    bool waited = false;
    TestWork w;
    w.termFn = [&] { workerLeft.set(); };
    w.stepFn = [&](int step) -> Errno {
      if (step == 0)
      {
        waited = workerLeft.wait();
        return E_IO;
      }
      return step == 1 ? Errno(E_NOSPC) : E_OK;
    };
    w.init(0, 10, 0);
    EXPECT_EQ(w.doit(2, WorkerName), E_NOSPC);
    EXPECT_TRUE(waited);
    EXPECT_EQ(stepsRun(w), (std::vector<int>{0, 1}));
  }
}

TEST(MultiThreadWork, RendezvousRunsOnceAfterEveryEarlierStep)
{
  // One thread: the rendezvous comes just before its step.
  TestWork w;
  w.isRendezvousFn = [](int step) { return step == 2 || step == 4; };
  w.init(0, 6, 1);
  EXPECT_EQ(w.doit(1, WorkerName), E_OK);
  std::vector<std::string> order;
  for (const auto &e : w.events())
    order.push_back(e.what + " " + std::to_string(e.step));
  EXPECT_EQ(order, (std::vector<std::string>{"step 0", "step 1", "rendezvous 2", "step 2", "step 3",
                                             "rendezvous 4", "step 4", "step 5"}));

  // Without the flag a rendezvous point is an ordinary step.
  TestWork off;
  off.isRendezvousFn = [](int) { return 1; };
  off.init(0, 3, 0);
  EXPECT_EQ(off.doit(1, WorkerName), E_OK);
  for (const auto &e : off.events())
    EXPECT_EQ(e.what, "step");
}

TEST(MultiThreadWork, RendezvousStepRunsOnTheThreadThatFinishesLast)
{
  // Three threads: steps 0 and 1 run while step 2, a rendezvous, is
  // claimed.  Step 1 finishes first (its thread then waits for the
  // rendezvous), so the thread of step 0 finishes last: it runs the
  // rendezvous and step 2.
  Latch claimed, step1Running;
  Thread *step1ThP = nullptr;
  bool waitedClaim0 = false, waitedClaim1 = false, sawStep1Wait = false;
  TestWork w;
  w.isRendezvousFn = [&](int step) {
    if (step != 2)
      return 0;
    claimed.set();
    return 1;
  };
  w.stepFn = [&](int step) -> Errno {
    if (step == 0)
    {
      waitedClaim0 = claimed.wait() && step1Running.wait();
      if (step1ThP == nullptr)
        return E_IO;
      // The thread of step 1 waits on the work's condition variable once
      // it has left its step.
      sawStep1Wait = eventually([&] { return __atomic_load_n(&step1ThP->waitCond, __ATOMIC_ACQUIRE) != nullptr; });
    }
    else if (step == 1)
    {
      step1ThP = Thread::currentThP();
      step1Running.set();
      waitedClaim1 = claimed.wait();
    }
    return E_OK;
  };
  w.init(0, 4, 1);
  EXPECT_EQ(w.doit(3, WorkerName), E_OK);
  EXPECT_TRUE(waitedClaim0);
  EXPECT_TRUE(waitedClaim1);
  EXPECT_TRUE(sawStep1Wait);

  auto events = w.events();
  int rendezvousAt = -1, step0At = -1, step1At = -1, step2At = -1;
  for (int i = 0; i < int(events.size()); i++)
  {
    const auto &e = events[i];
    if (e.what == "rendezvous")
    {
      EXPECT_EQ(rendezvousAt, -1) << "the rendezvous ran twice";
      EXPECT_EQ(e.step, 2);
      rendezvousAt = i;
    }
    else if (e.step == 0)
      step0At = i;
    else if (e.step == 1)
      step1At = i;
    else if (e.step == 2)
      step2At = i;
  }
  ASSERT_GE(rendezvousAt, 0);
  ASSERT_GE(step2At, 0);
  EXPECT_LT(step0At, rendezvousAt);
  EXPECT_LT(step1At, rendezvousAt);
  EXPECT_LT(rendezvousAt, step2At);
  EXPECT_TRUE(pthread_equal(events[rendezvousAt].thread, events[step0At].thread));
  EXPECT_TRUE(pthread_equal(events[step2At].thread, events[step0At].thread));
  EXPECT_EQ(stepsRun(w), (std::vector<int>{0, 1, 2, 3}));
}

// The daemon's clock moved by the test: the real time plus an offset that
// steps advance.
HiResTime clockOffset;
void offsetClock(HiResTime *timeP)
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *timeP = HiResTime(uint32_t(ts.tv_sec), uint32_t(ts.tv_nsec)) + clockOffset;
}

time_t fixedConsoleClock()
{
  return 0;
}

class MultiThreadWorkProgress : public testing::Test
{
 protected:
  void SetUp() override
  {
    savedClock = HiResTime::clockP;
    savedConsoleClock = consoleClockP;
    clockOffset = HiResTime();
    HiResTime::clockP = offsetClock;
    consoleClockP = fixedConsoleClock;
  }
  void TearDown() override
  {
    HiResTime::clockP = savedClock;
    consoleClockP = savedConsoleClock;
  }

  // Ten steps on one thread, each moving the clock by `stepTime`.
  void runTenSteps(HiResTime stepTime, int outputHandle)
  {
    TestWork w(outputHandle);
    w.stepFn = [stepTime](int) {
      clockOffset += stepTime;
      return E_OK;
    };
    w.init(0, 10, 0);
    EXPECT_EQ(w.doit(1, WorkerName), E_OK);
  }

  std::string line(int percentage)
  {
    char timeBuf[CONSOLE_TIME_LEN];
    char buf[128];
    snprintf(buf, sizeof(buf), " %3d %% complete on %s\n", percentage, consoleTime(timeBuf));
    return buf;
  }

  CmdToolPeer tool;
  void (*savedClock)(HiResTime *);
  time_t (*savedConsoleClock)();
};

TEST_F(MultiThreadWorkProgress, AJobUnderFiveSecondsPrintsNothing)
{
  runTenSteps(HiResTime(0, 400000000), tool.fd());
  EXPECT_TRUE(tool.lines().empty());
}

TEST_F(MultiThreadWorkProgress, ALongJobPrintsAtMostEveryFiveSecondsAndTheEnd)
{
  // After steps 3, 6 and 9 five seconds have passed since the last line.
  runTenSteps(HiResTime(2, 0), tool.fd());
  EXPECT_EQ(tool.lines(), (std::vector<std::string>{line(30), line(60), line(90), line(100)}));
}

TEST_F(MultiThreadWorkProgress, NoOutputHandleNoLines)
{
  runTenSteps(HiResTime(6, 0), -1);
  EXPECT_TRUE(tool.lines().empty());
}

}  // namespace
