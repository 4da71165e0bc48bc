// Interruptible waits of the layer: a caller sleeping on a word until it
// changes, a time-out, or an interrupt of its context (a signal in the
// calling thread, or its client gone).
#include "qx/cxi/Context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/Eventually.h"

// The process watch is the host's; nothing here registers a process.
namespace cxi {
void watchProcess(pid_t) {}
bool isWatchedProcess(pid_t)
{
  return false;
}
}  // namespace cxi

namespace {

struct Waiter
{
  cxi::Context ctx;
  std::atomic<uint32_t> word{0};
  std::atomic<int> rc{-1};
  std::thread thread;

  void start(int timeoutMs, bool interruptible)
  {
    ctx.kernel = false;
    thread = std::thread([=, this] {
      cxi::setCurrent(&ctx);
      rc = cxi::waitOnWord(word, 0, timeoutMs, interruptible);
      cxi::setCurrent(nullptr);
    });
  }
  // Whether the wait ended within ten seconds; a sleeper that did not is
  // woken through its word, so the test still ends.
  bool ended()
  {
    bool done = eventually([this] { return rc.load() != -1; }, std::chrono::seconds(10));
    if (!done)
    {
      word = 1;
      cxi::wakeWord(word, 1);
    }
    thread.join();
    return done;
  }
};

// An interrupt that lands after the wait looked at the flag and before
// it sleeps still ends the sleep.
TEST(WaitOnWord, AnInterruptJustBeforeTheSleepIsNotLost)
{
  cxi::beforeSleepHookP = [](cxi::Context *c) { c->interrupt(); };
  Waiter w;
  w.start(-1, true);
  bool done = w.ended();
  cxi::beforeSleepHookP = nullptr;
  EXPECT_TRUE(done);
  EXPECT_EQ(w.rc, 4);
}

TEST(WaitOnWord, WokenTimedOutOrInterruptedWhileAsleep)
{
  Waiter woken;
  woken.start(-1, true);
  usleep(20000);
  woken.word = 1;
  cxi::wakeWord(woken.word, 1);
  ASSERT_TRUE(woken.ended());
  EXPECT_EQ(woken.rc, 0);

  Waiter timed;
  timed.start(50, true);
  ASSERT_TRUE(timed.ended());
  EXPECT_EQ(timed.rc, 0);

  Waiter interrupted;
  interrupted.start(-1, true);
  usleep(20000);
  interrupted.ctx.interrupt();
  ASSERT_TRUE(interrupted.ended());
  EXPECT_EQ(interrupted.rc, 4);

  // An uninterruptible wait sleeps on through an interrupt.
  Waiter steady;
  steady.start(100, false);
  usleep(20000);
  steady.ctx.interrupt();
  ASSERT_TRUE(steady.ended());
  EXPECT_EQ(steady.rc, 0);
}

}  // namespace
