// The buffer cleaner's decisions: how many threads may clean, and whether
// more cleaning is needed for the dirty totals and for the time gone by
// since the last sync cycle.
#include <string.h>

#include "qx/fs/BufferClean.h"
#include "qx/fs/tests/bufTestSupport.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

HiResTime fakeNow(100000, 0);
void fakeClock(HiResTime *p)
{
  *p = fakeNow;
}

class WriteBackCleaner : public BufferCacheTest
{
 public:
  void SetUp() override
  {
    BufferCacheTest::SetUp();
    savedClock = HiResTime::clockP;
    HiResTime::clockP = fakeClock;
    // Only the count of data buffers is read of the page pool.
    savedPool = PagePoolP;
    memset(poolSpace, 0, sizeof poolSpace);
    PagePoolP = reinterpret_cast<PageAllocator *>(poolSpace);
    PagePoolP->numDataBuffers = 10000;
    g()->maxDirtyBuffers = 5000;
    g()->dirtyBufPctLimit = 70;
    g()->syncNum = 2;
    g()->lastEndSyncTime = fakeNow;
    g()->nsToNextSync = 10000000000ll;
  }
  void TearDown() override
  {
    PagePoolP = savedPool;
    HiResTime::clockP = savedClock;
    BufferCacheTest::TearDown();
  }
  // older: buffers dirty since before the last cycle; newer: since.
  void dirty(int older, int newer)
  {
    g()->numBufsOnDirtyList[(g()->syncNum + 1) % 2] = older;
    g()->numBufsOnDirtyList[g()->syncNum % 2] = newer;
  }

  alignas(PageAllocator) char poolSpace[sizeof(PageAllocator)];
  PageAllocator *savedPool = nullptr;
  void (*savedClock)(HiResTime *) = nullptr;
};

TEST_F(WriteBackCleaner, AtMostTwoCleanersPerDiskAndFewerThanTheWorkers)
{
  ASSERT_EQ(MaxWorkerThreads, 48);
  // Cleaning is wanted whenever a thread may clean: a cycle runs.
  g()->syncInProgress = 1;
  dirty(100, 0);
  struct Case
  {
    const char *what;
    int disks;
    int active;
    int expected;
  } cases[] = {
    {"before the first cycle no disk is counted", 0, 0, 0},
    {"3 disks, 5 cleaners: a sixth", 3, 5, 1},
    {"3 disks, 6 cleaners: the seventh is refused", 3, 6, 0},
    {"30 disks, 46 cleaners: a 47th", 30, 46, 1},
    {"30 disks, 47 cleaners: no 48th", 30, 47, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    g()->nAvailableDisksInUse = c.disks;
    g()->nCleanerThreads = c.active;
    int calls = g()->becomeCleanerCalls;
    int tooMany = g()->becomeCleanerTooMany;
    // The older buffers outnumber the cleaners in every row.
    dirty(100 + c.active, 0);
    EXPECT_EQ(becomeCleaner() != 0, c.expected != 0);
    EXPECT_EQ(g()->becomeCleanerCalls, calls + 1);
    EXPECT_EQ(g()->becomeCleanerTooMany, tooMany + (c.expected ? 0 : 1));
  }
}

TEST_F(WriteBackCleaner, MoreCleaningForTheTotalsAndThePace)
{
  g()->maxDirtyBuffers = 8000;  // the fraction's limit: 7000 of 10000
  const int64_t s10 = 10000000000ll;
  struct Case
  {
    const char *what;
    int older, newer, active, allowance;
    int syncRunning;
    double elapsed;  // seconds since the last cycle ended; negative: before it
    int toClean;     // nBuffersToCleanBeforeNextSync
    int64_t nsToNext;
    int expected;
    int32_t GlobalFS::*counter;
  } cases[] = {
    {"over maxDirtyBuffers, even during a sync", 5000, 3100, 0, 0, 1, 0, 0, s10, 1,
     &GlobalFS::moreCleaningOverThreshold},
    {"over 70% of the data buffers", 4000, 3500, 0, 0, 0, 0, 0, s10, 1, &GlobalFS::moreCleaningOverFract},
    {"the cleaners' buffers are not counted", 4000, 3001, 1, 0, 1, 0, 0, s10, 1,
     &GlobalFS::moreCleaningSyncRunning},
    {"no older buffer left for another cleaner", 3, 100, 3, 0, 1, 0, 1000, s10, 0,
     &GlobalFS::moreCleaningNoneDirty},
    {"the allowance counts like a cleaner", 1, 100, 0, 1, 1, 0, 1000, s10, 0, &GlobalFS::moreCleaningNoneDirty},
    {"during a sync cycle", 600, 0, 0, 0, 1, 0, 1000, s10, 1, &GlobalFS::moreCleaningSyncRunning},
    {"T0 1000, O 600, 10 s interval: behind at 5 s", 600, 0, 0, 0, 0, 5, 1000, s10, 1,
     &GlobalFS::moreCleaningBehind},
    {"not behind at 3 s", 600, 0, 0, 0, 0, 3, 1000, s10, 0, &GlobalFS::moreCleaningNotBehind},
    {"not behind at 4 s", 600, 0, 0, 0, 0, 4, 1000, s10, 0, &GlobalFS::moreCleaningNotBehind},
    {"the allowance is not counted as written: behind at 4 s", 600, 0, 0, 1, 0, 4, 1000, s10, 1,
     &GlobalFS::moreCleaningBehind},
    {"more than 600 s counts as 600 s", 600, 0, 0, 0, 0, 5000, 1000, 2000 * 1000000000ll, 0,
     &GlobalFS::moreCleaningNotBehind},
    {"before the cycle's end: nothing elapsed", 600, 0, 0, 0, 0, -20, 1000, s10, 0,
     &GlobalFS::moreCleaningNotBehind},
    {"more older buffers than at the end: behind", 1200, 0, 0, 0, 0, -20, 1000, s10, 1,
     &GlobalFS::moreCleaningBehind},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    dirty(c.older, c.newer);
    g()->nCleanerThreads = c.active;
    g()->syncInProgress = c.syncRunning;
    g()->nBuffersToCleanBeforeNextSync = c.toClean;
    g()->nsToNextSync = c.nsToNext;
    g()->lastEndSyncTime = c.elapsed >= 0 ? fakeNow - HiResTime(c.elapsed) : fakeNow + HiResTime(-c.elapsed);
    int calls = g()->moreCleaningCalls;
    int before = g()->*c.counter;
    EXPECT_EQ(moreCleaningNeeded(c.allowance), c.expected);
    EXPECT_EQ(g()->moreCleaningCalls, calls + 1);
    EXPECT_EQ(g()->*c.counter, before + 1);
  }
}

}  // namespace
