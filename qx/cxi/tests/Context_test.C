// Interruptible waits of the layer: a caller sleeping on a word until it
// changes, a time-out, or an interrupt of its context (a signal in the
// calling thread, or its client gone).
#include "qx/cxi/Context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/ThreadState.h"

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
  std::atomic<pid_t> tid{0};
  std::thread thread;

  void start(int timeoutMs, bool interruptible)
  {
    ctx.kernel = false;
    thread = std::thread([=, this] {
      tid = gettid();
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

// Calls of the hook just before an interruptible wait sleeps.
std::atomic<int> sleepsBegun{0};

// Whether w sleeps in its interruptible wait: past the hook and asleep on
// its word and its wake word together (or on the word alone, in slices,
// where the kernel has no wait on two words).
bool asleepInterruptibly(const Waiter &w)
{
  return sleepsBegun > 0 && asleepIn(w.tid, {SYS_futex_waitv, SYS_futex});
}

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
  cxi::beforeSleepHookP = [](cxi::Context *) { sleepsBegun++; };
  sleepsBegun = 0;
  Waiter woken;
  woken.start(-1, true);
  ASSERT_TRUE(eventually([&] { return asleepInterruptibly(woken); }));
  woken.word = 1;
  cxi::wakeWord(woken.word, 1);
  ASSERT_TRUE(woken.ended());
  EXPECT_EQ(woken.rc, 0);

  Waiter timed;
  timed.start(50, true);
  ASSERT_TRUE(timed.ended());
  EXPECT_EQ(timed.rc, 0);

  Waiter interrupted;
  sleepsBegun = 0;
  interrupted.start(-1, true);
  ASSERT_TRUE(eventually([&] { return asleepInterruptibly(interrupted); }));
  interrupted.ctx.interrupt();
  ASSERT_TRUE(interrupted.ended());
  EXPECT_EQ(interrupted.rc, 4);
  cxi::beforeSleepHookP = nullptr;

  // An uninterruptible wait sleeps on through an interrupt, on its word
  // alone, and ends when the word changes.
  Waiter steady;
  steady.start(-1, false);
  ASSERT_TRUE(eventually([&] { return asleepOnWord(steady.tid, &steady.word); }));
  steady.ctx.interrupt();
  EXPECT_TRUE(asleepOnWord(steady.tid, &steady.word));
  EXPECT_EQ(steady.rc, -1);
  steady.word = 1;
  cxi::wakeWord(steady.word, 1);
  ASSERT_TRUE(steady.ended());
  EXPECT_EQ(steady.rc, 0);
}

}  // namespace
