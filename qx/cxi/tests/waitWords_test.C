// The wait-word protocol that host and daemon threads share: blocking
// mutexes whose dead holder the host can free, and wait events slept on
// and woken from two processes.
#include "qx/cxi/waitWords.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/Eventually.h"

namespace {

TEST(WaitWords, ALockHeldByAGoneProcessIsFreedAndItsWaiterTakesIt)
{
  uint32_t word = 0;
  const uint32_t gone = 4242;
  EXPECT_FALSE(waitwords::lock(&word, gone, 0));
  EXPECT_EQ(word >> 2, gone);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_TRUE(waitwords::lock(&word, 0, 0));
    taken = true;
    waitwords::unlock(&word, 0);
  });
  // The waiter flags itself as a sleeper; only the gone holder's value is
  // broken.
  ASSERT_TRUE(eventually([&] { return (waitwords::load(&word) & waitwords::kStateMask) == waitwords::kSleepers; }));
  EXPECT_FALSE(waitwords::breakLock(&word, gone + 1));
  EXPECT_FALSE(taken.load());
  EXPECT_TRUE(waitwords::breakLock(&word, gone));
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(word, 0u);
  EXPECT_FALSE(waitwords::breakLock(&word, gone));
}

struct SharedWords
{
  uint32_t lock;
  cxiWaitEvent_t event;
};

// A child process sleeps on an event of a memory file mapped at another
// address than the parent's; the parent's broadcast with a code reaches it.
TEST(WaitWords, ABroadcastCodeReachesASleeperInAnotherProcess)
{
  int fd = memfd_create("waitwords-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  auto *mine = static_cast<SharedWords *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(mine, MAP_FAILED);
  waitwords::eventInit(&mine->event);
  pid_t child = fork();
  if (child == 0)
  {
    auto *w = static_cast<SharedWords *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (w == MAP_FAILED || w == mine)
      _exit(2);
    waitwords::lock(&w->lock, static_cast<uint32_t>(getpid()), 0);
    uint32_t seen = waitwords::eventBegin(&w->event);
    waitwords::unlock(&w->lock, 0);
    while (waitwords::load(&w->event.seq) == seen)
      waitwords::futex(&w->event.seq, FUTEX_WAIT, seen);
    waitwords::lock(&w->lock, static_cast<uint32_t>(getpid()), 0);
    int rc = waitwords::eventEnd(&w->event, seen, false);
    waitwords::unlock(&w->lock, 0);
    _exit(rc == 4096 + 5 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] { return waitwords::eventHasWaiters(&mine->event); }));
  waitwords::lock(&mine->lock, 0, 0);
  waitwords::eventBroadcast(&mine->event, 4096 + 5, 0);
  waitwords::unlock(&mine->lock, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(waitwords::eventHasWaiters(&mine->event));
  munmap(mine, 4096);
  close(fd);
}

}  // namespace
