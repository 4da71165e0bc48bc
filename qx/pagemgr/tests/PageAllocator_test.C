// The page allocator's buffer headers and its starvation check.
#include <gtest/gtest.h>

#include <string.h>

#include "qx/classes/basic/idToString.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"

namespace {

alignas(8) char space[sizeof(PageAllocator)];

PageAllocator *zeroed()
{
  memset(space, 0, sizeof(space));
  return reinterpret_cast<PageAllocator *>(space);
}

// One sync after `allocs` calls of which `waits` waited.
int sync(PageAllocator *pa, int allocs, int waits, uint32_t sec)
{
  pa->nBufferAllocs = allocs;
  pa->nWaitsAllQueuesExamined = waits;
  return pa->checkBufferStarvation(HiResTime(sec, 0));
}

TEST(BufferStarvation, ReportsOnTheTenthWaitingSyncAndNotAgainWithinAnHour)
{
  PageAllocator *pa = zeroed();
  const uint32_t t0 = 1000000;
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(sync(pa, 100, 15, t0 + i), 0) << i;
  EXPECT_EQ(pa->nConsecutiveWaitSyncs, 9);
  EXPECT_EQ(pa->nBufferAllocs, 0);
  EXPECT_EQ(pa->nWaitsAllQueuesExamined, 0);
  EXPECT_EQ(sync(pa, 100, 15, t0 + 9), 1);
  EXPECT_EQ(pa->nConsecutiveWaitSyncs, 0);
  EXPECT_EQ(pa->lastStarvationMsgTime.tv_sec, t0 + 9);

  // Ten more starved syncs within the hour: no report; the count goes on.
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(sync(pa, 100, 50, t0 + 10 + i), 0) << i;
  EXPECT_EQ(pa->nConsecutiveWaitSyncs, 20);
  // Exactly an hour is not enough; past it the report comes.
  EXPECT_EQ(sync(pa, 100, 50, t0 + 9 + 3600), 0);
  EXPECT_EQ(sync(pa, 100, 50, t0 + 9 + 3601), 1);
}

TEST(BufferStarvation, FewerThanFifteenPercentWaitsBreakTheRun)
{
  PageAllocator *pa = zeroed();
  for (int i = 0; i < 9; i++)
    sync(pa, 100, 20, 5000 + i);
  EXPECT_EQ(sync(pa, 100, 14, 5009), 0);
  EXPECT_EQ(pa->nConsecutiveWaitSyncs, 0);
  EXPECT_EQ(sync(pa, 0, 0, 5010), 0);
  EXPECT_EQ(pa->nConsecutiveWaitSyncs, 0);
}

TEST(Buffer, AFullInitForgetsTheMemoryAndAShortOneKeepsIt)
{
  alignas(8) char mem[sizeof(Buffer)];
  memset(mem, 0xFF, sizeof(mem));
  auto *b = reinterpret_cast<Buffer *>(mem);
  b->init(1);
  EXPECT_TRUE(b->LRUQueue.isEmpty());
  EXPECT_TRUE(b->LRUSizeQueue.isEmpty());
  EXPECT_STREQ(BufferTypeToString(b->getBufferType()), "free");
  EXPECT_STREQ(BufferQueue_tToString(b->getOnQueue()), "none");
  EXPECT_EQ(b->getDataLen(), -1);
  EXPECT_EQ(b->getMemoryDesc(), nullptr);
  EXPECT_EQ(b->getMemoryLen(), 0);
  EXPECT_EQ(b->getAllocIndex(), 13);
  EXPECT_EQ(b->getMemState(), Buffer::memNone);
  EXPECT_EQ(b->getMemArea(), Buffer::areaPagePool);
  EXPECT_EQ(b->getInUse(), 0);
  EXPECT_FALSE(b->getBeingStolen());
  // Bits 23-31 belong to others.
  EXPECT_EQ(b->flags & 0xFF800000u, 0xFF800000u);
  EXPECT_EQ(b->flags & 0x007FFFFFu, (13u << 18) | 1u);

  b->setMemState(Buffer::memPinned);
  b->setAllocIndex(1);
  b->iob.dataAddr = 0x44000000u;
  b->iob.dataLen = 5000;
  b->setStealFuncIndex(7);
  b->setBeingStolen(true);
  b->init(0);
  EXPECT_EQ(b->getDataLen(), 0);
  EXPECT_EQ(b->getMemState(), Buffer::memPinned);
  EXPECT_EQ(b->getAllocIndex(), 1);
  EXPECT_EQ(b->getDataAddr(), 0x44000000u);
  EXPECT_EQ(b->getStealFuncIndex(), 0);
  EXPECT_FALSE(b->getBeingStolen());
}

// The statistics reset zeroes the allocation, starvation and steal
// counters, and nothing beside them.
TEST(PageAllocatorStats, ResetZeroesTheCountersOnly)
{
  PageAllocator *pa = zeroed();
  pa->numDataBuffers = 7;
  pa->nBufferAllocs = 100;
  pa->nWaitsAllQueuesExamined = 20;
  pa->nConsecutiveWaitSyncs = 3;
  for (int i = 0; i < NUM_STEAL_FUNCTIONS; i++)
  {
    pa->nStolen[i] = i + 1;
    pa->nStealRefused[i] = i + 2;
  }
  pa->reaccessStats[0].nReaccesses[0] = 9;
  pa->lastStarvationMsgTime = HiResTime(1234, 0);
  pa->resetStats();
  EXPECT_EQ(pa->nBufferAllocs, 0);
  EXPECT_EQ(pa->nWaitsAllQueuesExamined, 0);
  EXPECT_EQ(pa->nConsecutiveWaitSyncs, 0);
  for (int i = 0; i < NUM_STEAL_FUNCTIONS; i++)
  {
    EXPECT_EQ(pa->nStolen[i], 0) << i;
    EXPECT_EQ(pa->nStealRefused[i], 0) << i;
  }
  EXPECT_EQ(pa->numDataBuffers, 7);
  EXPECT_EQ(pa->reaccessStats[0].nReaccesses[0], 9);
  EXPECT_EQ(pa->lastStarvationMsgTime.tv_sec, 1234u);
}

}  // namespace
