// Stealing buffers from their owners through steal routines that stand in
// for the owning subsystems.
#include <gtest/gtest.h>

#include <string.h>

#include <new>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/BufferOwnerCalls.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

alignas(8) char stealSpace[sizeof(PageAllocator)];
cxiMemoryDesc_t stealDescs[4];
Buffer stealBufs[4];
// The owners' cached objects (below 4 GB), each with the cache's own hold.
alignas(CacheObj) char ownerSpace[4][sizeof(CacheObj)];
CacheObj *owner(int i)
{
  return reinterpret_cast<CacheObj *>(ownerSpace[i]);
}
alignas(8) char stealHistorySpace[sizeof(KeyHistory)];  // below 4 GB

// The owner refuses with the recorded sequence while its block is in the
// history, on pass 0 only; later passes it lets the buffer go.
int calls = 0;
PageAllocator *stealPaP = nullptr;
int reaccessOwner(Buffer *bufP, CacheObj *, int, int pass, unsigned short *seqOut)
{
  calls++;
  if (pass == 0 && stealPaP->history()->find(bufP->reaccessKey, 0, seqOut))
    return 16;
  bufP->inUse--;  // the owner drops its hold
  return 0;
}
int stubbornOwner(Buffer *, CacheObj *, int, int, unsigned short *)
{
  calls++;
  return 54;
}

class StealTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    memset(stealSpace, 0, sizeof(stealSpace));
    pa = stealPaP = reinterpret_cast<PageAllocator *>(stealSpace);
    new (&pa->mutex) ThMutex(MutexName(54));
    pa->initQueues();
    pa->resetReaccessStats(1);
    pa->maxHotListPages = 100;
    Errno err;
    pa->setHistory(new (stealHistorySpace) KeyHistory(16, 3, &err));
    calls = 0;
    for (int i = 0; i < 4; i++)
    {
      new (ownerSpace[i]) CacheObj(MutexName(55));
      owner(i)->holdCount = 1;
    }
    pa->mutex.acquire();
  }
  void TearDown() override
  {
    pa->mutex.release();
    for (int i = 0; i < 4; i++)
    {
      EXPECT_EQ(owner(i)->getHoldCount(), 1) << "a hold of the thief was left on owner " << i;
      owner(i)->mutex.~ThMutex();
    }
    pa->history()->~KeyHistory();
    pa->mutex.~ThMutex();
    BufferStealingFunctionsArray[7] = nullptr;
  }

  // A held 16 KB data buffer of an owner, on the cold queue.
  Buffer *held(int i, int funcIndex)
  {
    memset(&stealDescs[i], 0, sizeof(stealDescs[i]));
    stealDescs[i].klength = 16;
    Buffer *b = &stealBufs[i];
    b->flags = 0;
    b->init(1);
    b->setAllocIndex(2);
    b->iob.memoryDescP = &stealDescs[i];
    b->iob.dataLen = 16384;
    b->setBufferType(btData);
    b->setStealFuncIndex(funcIndex);
    b->ownerP = owner(i);
    b->inUse = 1;
    pa->numDataBuffers++;
    pa->enqueueMostRecent(b, Buffer::onColdQueue);
    return b;
  }

  PageAllocator *pa = nullptr;
};

TEST_F(StealTest, AReaccessedBlockGoesHotOnPassZeroAndIsStolenOnPassOne)
{
  BufferStealingFunctionsArray[7] = reaccessOwner;
  Buffer *b = held(0, 7);
  b->reaccessKey = 0xABCD;
  pa->reaccessSeq[2] = 12;
  pa->history()->record(0xABCD, 10);

  EXPECT_EQ(pa->runSizeQueueSteal(&pa->coldSizeQueue[2], Buffer::onColdQueue, 0, 0), nullptr);
  EXPECT_EQ(b->getOnQueue(), Buffer::onHotQueue);
  EXPECT_EQ(pa->curHotListPages, 4);
  EXPECT_EQ(pa->nStealRefused[7], 1);
  EXPECT_EQ(pa->reaccessStats[0].nReaccesses[2], 1);
  EXPECT_EQ(pa->reaccessStats[0].totalDiff[2], 2);
  EXPECT_EQ(pa->reaccessStats[0].stealOrder[0], 2);
  EXPECT_FALSE(b->getBeingStolen());

  EXPECT_EQ(pa->runSizeQueueSteal(&pa->hotSizeQueue[2], Buffer::onHotQueue, 0, 1), b);
  EXPECT_EQ(pa->nStolen[7], 1);
  EXPECT_EQ(b->getOnQueue(), Buffer::onNoQueue);
  EXPECT_EQ(pa->curHotListPages, 0);
  EXPECT_EQ(b->getBufferType(), uint32_t(btFree));
  EXPECT_TRUE(b->ownerP.isNull());
  EXPECT_EQ(b->getInUse(), 0);
  EXPECT_EQ(b->getDataLen(), 0);
  EXPECT_EQ(b->getMemoryDesc(), &stealDescs[0]);  // the memory stays
  EXPECT_EQ(pa->numDataBuffers, 0);
  // The steal was recorded under the next sequence of its size.
  uint16_t seq = 0;
  EXPECT_EQ(pa->history()->find(0xABCD, 0, &seq), 1);
  EXPECT_EQ(seq, 12);
  EXPECT_EQ(pa->reaccessSeq[2], 13);
}

TEST_F(StealTest, RefusalsMoveOnAndNonStealableBuffersAreNotAsked)
{
  BufferStealingFunctionsArray[7] = stubbornOwner;
  Buffer *older = held(0, 7);
  Buffer *newer = held(1, 7);
  EXPECT_EQ(pa->runSizeQueueSteal(&pa->coldSizeQueue[2], Buffer::onColdQueue, 0, 1), nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pa->nStealRefused[7], 2);
  EXPECT_EQ(older->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(newer->getOnQueue(), Buffer::onColdQueue);

  // Index 1 is never stolen: its owner is not asked.
  unsigned re = 0;
  Buffer *ns = held(2, 1);
  EXPECT_EQ(pa->stealBuffer(ns, 0, 0, &re), 16);
  EXPECT_EQ(ns->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(calls, 2);
}

int droppingOwner(Buffer *bufP, CacheObj *, int, int, unsigned short *)
{
  bufP->inUse = 0;
  return 54;
}

TEST_F(StealTest, AnOwnerThatDroppedItsLastHoldHasGivenTheBufferUp)
{
  BufferStealingFunctionsArray[7] = droppingOwner;
  Buffer *b = held(0, 7);
  unsigned re = 1;
  EXPECT_EQ(pa->stealBuffer(b, 0, 0, &re), 0);
  EXPECT_EQ(re, 0u);
  EXPECT_EQ(pa->nStolen[7], 1);
  EXPECT_EQ(b->getOnQueue(), Buffer::onNoQueue);
}

int expectedHolds = 0;
int holdCheckingOwner(Buffer *bufP, CacheObj *ownerP, int, int, unsigned short *)
{
  calls++;
  // Called with the thief's hold (when one is taken) and without the
  // pool's mutex or the owner's.
  EXPECT_EQ(bufP->ownerP.get(), ownerP);
  EXPECT_EQ(ownerP->getHoldCount(), 1 + expectedHolds);
  EXPECT_FALSE(stealPaP->mutex.isLockedByCaller());
  EXPECT_FALSE(ownerP->mutex.isLockedByCaller());
  return 54;
}

TEST_F(StealTest, OwnersAreHeldWhileAskedExceptTheInodeScanOwner)
{
  struct Case
  {
    int funcIndex;
    bool shuttingDown;  // no owner's mutex can be taken: no hold
    int holds;
  } cases[] = {{7, false, 1}, {9, false, 0}, {7, true, 0}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.funcIndex * 10 + c.shuttingDown);
    expectedHolds = c.holds;
    BufferStealingFunctionsArray[c.funcIndex] = holdCheckingOwner;
    Buffer *b = held(0, c.funcIndex);
    unsigned re = 0;
    DaemonShuttingDown = c.shuttingDown ? 1 : 0;
    EXPECT_EQ(pa->stealBuffer(b, 0, 1, &re), 54);
    DaemonShuttingDown = 0;
    EXPECT_EQ(owner(0)->getHoldCount(), 1);
    pa->dequeueLeastRecent(b);
    BufferStealingFunctionsArray[c.funcIndex] = nullptr;
  }
  EXPECT_EQ(calls, 3);
}

TEST_F(StealTest, WithoutTheOwnerCallsOnlyAStealThatNeedsNoHoldAsksTheOwner)
{
  const BufferOwnerCalls saved = bufferOwnerCalls;
  ASSERT_NE(saved.hold, nullptr) << "the lock manager sets the calls before main";
  bufferOwnerCalls = BufferOwnerCalls{nullptr, nullptr};
  for (int funcIndex : {7, 9})
  {
    SCOPED_TRACE(funcIndex);
    expectedHolds = 0;
    BufferStealingFunctionsArray[funcIndex] = holdCheckingOwner;
    Buffer *b = held(0, funcIndex);
    unsigned re = 0;
    calls = 0;
    // The inode-scan owner (9) is asked without a hold; any other owner
    // cannot be kept alive and the buffer stays.
    EXPECT_EQ(pa->stealBuffer(b, 0, 1, &re), funcIndex == 9 ? 54 : 16);
    EXPECT_EQ(calls, funcIndex == 9 ? 1 : 0);
    EXPECT_EQ(pa->nStealRefused[funcIndex], 1);
    EXPECT_EQ(b->ownerP.get(), owner(0));
    EXPECT_FALSE(b->getBeingStolen());
    pa->dequeueLeastRecent(b);
    BufferStealingFunctionsArray[funcIndex] = nullptr;
  }
  bufferOwnerCalls = saved;
}

}  // namespace
