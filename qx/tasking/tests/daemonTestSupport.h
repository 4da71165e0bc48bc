// Helpers of the daemon-style tests: jobs on daemon threads, latches built
// from the daemon's own locks, and waiting for a condition with a limit.
#ifndef QX_TASKING_TESTS_DAEMONTESTSUPPORT_H
#define QX_TASKING_TESTS_DAEMONTESTSUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "qx/tasking/Thread.h"
#include "qx/tasking/synch.h"
#include "tests/support/Eventually.h"

// "Test mutex" and "test condvar".
const MutexName TestMutexName = 90;
const CondvarName TestCondName = 64;
// "Test thread", pool 1.
const ThreadName TestThreadName = 113;

// Opened once, waited for by anyone.
class Latch
{
 public:
  Latch() : m(TestMutexName), c(&m, TestCondName) {}
  void open()
  {
    m.acquire();
    opened = true;
    c.broadcast(E_OK);
    m.release();
  }
  void wait()
  {
    m.acquire();
    while (!opened)
      c.wait(0, "test latch");
    m.release();
  }

 private:
  ThMutex m;
  ThCond c;
  bool opened = false;
};

// A function run as the body of a daemon thread; done opens when it
// returns.
struct Job
{
  std::function<void()> fn;
  Latch done;
  Thread *thP = nullptr;

  explicit Job(std::function<void()> f) : fn(std::move(f)) {}
  static void body(void *p)
  {
    auto *j = static_cast<Job *>(p);
    j->fn();
    j->done.open();
  }
  Thread *start(ThreadName name = TestThreadName, ThreadPoolName pool = ThPoolNone)
  {
    thP = newThread(name, body, this, pool);
    return thP;
  }
};

// Threads asleep on the event word that *eventWordP names (0: none), from
// the word's own count: a thread counted there sleeps or is about to, and
// a release or signal of its object wakes it.
int sleepersOn(const uint32_t *eventWordP);

// How many SIGUSR1 the handler below has taken, in any thread.
inline std::atomic<int> wakeupSignals{0};

// SIGUSR1 interrupts blocking calls (no restart), as the daemon's handler
// does.
inline void installWakeupHandler()
{
  struct sigaction sa = {};
  sa.sa_handler = [](int) { wakeupSignals++; };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGUSR1, &sa, nullptr);
}

// In the statement of a death test whose death comes from another thread:
// waits for the process to end; returns, so that the death test fails,
// only when it has not ended within eventually's limit.
inline void waitForTheEnd()
{
  eventually([] { return false; });
}

// How often `what` appears in `text`.
inline int occurrences(const std::string &text, const std::string &what)
{
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

// Everything printed to standard output by fn.
inline std::string capturedOutput(const std::function<void()> &fn)
{
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

#endif
