// The directory inode prefetch's table of 8 instances on a file system
// formatted on file-backed disks: the depth and its limit, a ninth
// directory refused while none can be taken over, the oldest paused idle
// instance taken over, long pauses ended by the recycling, an unmount's
// cancel, and the dump's text.
#include <stdio.h>

#include <string>

#include "qx/fs/InodePrefetch.h"
#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

class InodePrefetchTable : public CreateHandlers
{
 public:
  void SetUp() override
  {
    CreateHandlers::SetUp();
    if (d.sg == nullptr)
      return;
    d.sg->mountedHere = 1;
    InodePrefetchInstance::ClassInit();
    s = InodePrefetchInstance::statics();
  }
  void TearDown() override
  {
    if (s != nullptr)
    {
      s->mutex.acquire();
      for (int i = 0; i < kInodePrefetchInstances; i++)
      {
        InodePrefetchInstance *p = InodePrefetchInstance::instance(i);
        if (!p->isInactive() && p->sgP.isNull())
          p->endInodePrefetch();
      }
      s->mutex.release();
      InodePrefetchInstance::StopAllPrefetchesForSG(d.sg);
      EXPECT_TRUE(eventually([&] { return s->active == 0 && s->threads == 0; }));
      d.sg->mountedHere = 0;
    }
    CreateHandlers::TearDown();
  }

  // Instance i made active for directory ino by hand, as a worker leaves
  // it: paused since `pausedAt`, or at the end of its directory and not
  // paused; no file system, so that its end touches none.
  void occupy(int i, int32_t ino, bool paused, const HiResTime &pausedAt = HiResTime())
  {
    InodePrefetchInstance *p = InodePrefetchInstance::instance(i);
    s->mutex.acquire();
    p->dirId = FileUID::anyGeneration(ino);
    p->eof = paused ? 0 : 1;
    p->paused = paused ? 1 : 0;
    p->pauseTime = pausedAt;
    s->active++;
    if (paused)
      s->paused++;
    s->mutex.release();
  }

  InodePrefetchStatics *s = nullptr;
};

TEST_F(InodePrefetchTable, TheDepthIsHeldAt64AndZeroStartsNothing)
{
  if (s == nullptr)
    GTEST_SKIP();
  InodePrefetchInstance::setInodePrefetchDepth(100);
  EXPECT_EQ(InodePrefetchInstance::getInodePrefetchDepth(), 64);
  EXPECT_EQ(capturedOutput([] { InodePrefetchInstance::debugCommand("4"); }), "InodePrefetchDepth = 4\n");
  for (const char *bad : {"-3", "x", "4y", ""})
    EXPECT_EQ(capturedOutput([&] { InodePrefetchInstance::debugCommand(bad); }), "InodePrefetchDepth = 4\n") << bad;
  InodePrefetchInstance::setInodePrefetchDepth(0);
  const int started = s->nStarted;
  EXPECT_EQ(InodePrefetchInstance::StartInodePrefetch(d.sg, FileUID::anyGeneration(3), 0), -1);
  EXPECT_EQ(s->nStarted, started);
  EXPECT_EQ(s->threads, 0);
  InodePrefetchInstance::setInodePrefetchDepth(8);
}

TEST_F(InodePrefetchTable, ANinthDirectoryIsRefusedUnlessAPausedOneCanGo)
{
  if (s == nullptr)
    GTEST_SKIP();
  InodePrefetchInstance::setInodePrefetchDepth(8);
  const HiResTime now = HiResTime::now();
  for (int i = 0; i < kInodePrefetchInstances; i++)
    occupy(i, 1000 + i, false);
  const int tooMany = s->nTooMany;
  EXPECT_EQ(InodePrefetchInstance::StartInodePrefetch(d.sg, FileUID::anyGeneration(3), 0), -1);
  EXPECT_EQ(s->nTooMany, tooMany + 1);

  // Two of them paused: the one paused longest goes, a busy one never.
  s->mutex.acquire();
  for (int i : {2, 5, 6})
  {
    InodePrefetchInstance *p = InodePrefetchInstance::instance(i);
    p->eof = 0;
    p->paused = 1;
    s->paused++;
  }
  InodePrefetchInstance::instance(2)->pauseTime = now - HiResTime(20u, 0u);
  InodePrefetchInstance::instance(5)->pauseTime = now - HiResTime(10u, 0u);
  InodePrefetchInstance::instance(6)->pauseTime = now - HiResTime(30u, 0u);
  InodePrefetchInstance::instance(6)->pendingIno = 1;
  s->mutex.release();
  const int got = InodePrefetchInstance::StartInodePrefetch(d.sg, FileUID::anyGeneration(3), 0);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(InodePrefetchInstance::instance(6)->dirId.inodeNum, 1006);
  s->mutex.acquire();
  InodePrefetchInstance::instance(6)->pendingIno = 0;
  s->mutex.release();
}

TEST_F(InodePrefetchTable, APauseLongerThan300SecondsIsEnded)
{
  if (s == nullptr)
    GTEST_SKIP();
  const HiResTime now = HiResTime::now();
  occupy(0, 2000, true, now - HiResTime(301u, 0u));
  occupy(1, 2001, true, now - HiResTime(299u, 0u));
  const int canceled = s->nCanceled;
  InodePrefetchInstance::RecyclePausedInstances();
  EXPECT_TRUE(InodePrefetchInstance::instance(0)->isInactive());
  EXPECT_FALSE(InodePrefetchInstance::instance(1)->isInactive());
  EXPECT_EQ(s->nCanceled, canceled + 1);
}

TEST_F(InodePrefetchTable, TheDumpShowsEveryInstance)
{
  if (s == nullptr)
    GTEST_SKIP();
  InodePrefetchInstance::setInodePrefetchDepth(8);
  occupy(3, 77, true, HiResTime::now());
  s->mutex.acquire();
  InodePrefetchInstance *p = InodePrefetchInstance::instance(3);
  p->prevBlock = 1;
  p->curBlock = 2;
  p->nextBlock = 3;
  p->fetched = 12;
  p->used = 5;
  s->mutex.release();
  char stats[256];
  snprintf(stats, sizeof stats,
           "statistics:\n  nStarted %d nCompleted %d nCanceled %d nDirJump 0 nTooMany %d\n"
           "  nPause %d nResume %d totalFetched %d totalUsed %d\n",
           s->nStarted, s->nCompleted, s->nCanceled, s->nTooMany, s->nPause, s->nResume, s->totalFetched,
           s->totalUsed);
  const std::string want = std::string("\nInodePrefetchInstance dump\n") +
                           "  active 1 paused 1 threads " + std::to_string(s->threads) +
                           " (needed 1 wanted 8)\n"
                           "  0: (inactive)\n  1: (inactive)\n  2: (inactive)\n"
                           "  3: inum 77, canceled 0, list 0x0, block prev 1 cur 2 next 3, eof 0\n"
                           "     paused 1, work 0, pending blk 0 ino 0, fetched 12 used 5\n"
                           "  4: (inactive)\n  5: (inactive)\n  6: (inactive)\n  7: (inactive)\n" +
                           stats;
  EXPECT_EQ(capturedOutput(InodePrefetchInstance::DumpAll), want);
}

}  // namespace
