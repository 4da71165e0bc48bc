// Data-shipping prefetch on files in the open-file cache with real
// instances and buffers: a buffer's record of the blocks asked for along
// with it, the agent instance's window of prefetched and shipped blocks
// (probes, used marks, the retirement of old blocks and their buffers),
// the agent's queueing of blocks of its own partitions, and the
// requesting instance's specs taken from its strategy.
#include <gtest/gtest.h>

#include <vector>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/DSPrefetchBufState.h"
#include "qx/fs/DataShipState.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/tests/openInstanceFixture.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const NodeAddr kMe(1);
const NodeAddr kOther(2);

class DSPrefetch : public OpenInstanceBind
{
 public:
  void SetUp() override
  {
    OpenInstanceBind::SetUp();
    // The run's records hold segment words.
    SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
    SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
    sg.myAddr = kMe;
    fileSystem.setBuffsForPrefetch(20);
  }
  void TearDown() override
  {
    lock();
    for (OpenInstance *oiP : made)
    {
      for (BufferDesc *bdP = oiP->ofP->firstBufferP.get(); bdP != nullptr; bdP = bdP->nextBgOnOpenFileP.get())
      {
        if (bdP->ownerInstP.get() == oiP)
          bdP->breakInstanceOwnershipM(0);
        if (bdP->whichBufList != noBufList)
          bdP->removeFromDoneOrWritebehindM();
        bdP->deleteAllDSBlocksM();
      }
      if (oiP->active)
        oiP->deactivateM();
      oiP->clearDSPrefetchesM();
    }
    unlock();
    for (BufferDesc *bdP : bufs)
      release(bdP);
    endInstances([](OpenInstance *oiP) {
      OpenFile *ofP = oiP->ofP.get();
      delete ofP->dsOFState.dsAgentMapP.get();
      ofP->dsOFState.init();
      oiP->dsOIState.init();
    });
    SharedSegmentSwizzledBase = SharedSegmentSwizzledMax = 0;
    OpenFileBind::TearDown();
  }

  // The agent instance of a file in a run whose partitions of one block
  // go to (this node, another) in turn, active as the run's set-up leaves
  // it.  Mutex held.
  OpenInstance *agent(int ino)
  {
    OpenInstance *oiP = instance(ino, 100 * int64_t{B});
    OpenFile *ofP = oiP->ofP.get();
    const NodeAddr slots[2] = {kMe, kOther};
    ofP->dsOFState.dsMode = inDataShipping;
    ofP->dsOFState.dsAgentMapP = new DataShipMapping(B, 2, slots);
    ofP->dsOFState.dsAgentOiP = oiP;
    oiP->dsOIState.dsInstanceType = dsAgent;
    lock();
    ofP->initPrefetchForDataShippingM();
    unlock();
    EXPECT_TRUE(oiP->active);
    EXPECT_EQ(oiP->pre.getAccessPattern(), accDSAgent);
    EXPECT_EQ(oiP->pre.prefetchStrategy, preUserDefined);
    return oiP;
  }
  // Block n of ofP's file in the buffer cache, held by the test.
  BufferDesc *boundOf(OpenFile *ofP, int64_t n)
  {
    CacheObj *cP = nullptr;
    EXPECT_EQ(table()->lookupAndHold(&cP, bufferDescKey(ofP->key, 1, n), &sg, LO_CREAT), E_OK);
    auto *bdP = static_cast<BufferDesc *>(cP);
    if (!bdP->cached)
    {
      bdP->cached = 1;
      bdP->cacheObjHoldM();
      bdP->ofP = ofP;
      bdP->bufferdataBlockNum = n;
      bdP->bufLk.obj_status = LkObj::valid;
      bdP->nextBgOnOpenFileP = ofP->firstBufferP.get();
      if (!ofP->firstBufferP.isNull())
        ofP->firstBufferP->prevBgOnOpenFileP = bdP;
      ofP->firstBufferP = bdP;
      __atomic_add_fetch(&g()->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
    }
    bdP->mutex.release();
    bufs.push_back(bdP);
    return bdP;
  }
  PrefetchSpec *spec(int64_t blk, bool used, uint32_t first, uint32_t last)
  {
    PrefetchSpec *specP = nullptr;
    EXPECT_EQ(PrefetchSpec::allocPrefetchSpecM(&specP), E_OK);
    specP->blk = blk;
    specP->offset = 0;
    specP->len = B;
    specP->specFlags = used ? PS_USED : 0;
    specP->firstRefNum = first;
    specP->lastRefNum = last;
    return specP;
  }
  static std::vector<int64_t> blocks(const PrefetchSpecList &l)
  {
    std::vector<int64_t> v;
    for (PrefetchSpec *p = l.preHeadP.get(); p != nullptr; p = p->next.get())
      v.push_back(p->blk);
    return v;
  }
  std::vector<BufferDesc *> bufs;
};

// Blocks 0 to 15 fill the record; 35 then takes slot 3, and 3 asked
// again is new and takes its slot back.
TEST_F(DSPrefetch, ABuffersRecordKeepsSixteenBlocksAndReplacesBySlot)
{
  OpenInstance *oiP = instance(700, 100 * int64_t{B});
  BufferDesc *bdP = boundOf(oiP->ofP.get(), 0);
  lock();
  for (int64_t b = 0; b < 16; b++)
    EXPECT_FALSE(bdP->lookupAndAddDSBlockM(b)) << b;
  for (int64_t b = 0; b < 16; b++)
    EXPECT_TRUE(bdP->lookupAndAddDSBlockM(b)) << b;
  ASSERT_NE(bdP->dspbsP.get(), nullptr);
  EXPECT_EQ(bdP->dspbsP->nBlocks, 16);
  EXPECT_FALSE(bdP->lookupAndAddDSBlockM(35));
  EXPECT_EQ(bdP->dspbsP->blocks[3], 35);
  EXPECT_TRUE(bdP->lookupAndAddDSBlockM(35));
  EXPECT_FALSE(bdP->lookupAndAddDSBlockM(3));
  EXPECT_EQ(bdP->dspbsP->blocks[3], 3);
  EXPECT_FALSE(bdP->lookupAndAddDSBlockM(35));
  // The file leaving the run takes the record with it.
  oiP->ofP->termPrefetchForDataShippingM();
  EXPECT_TRUE(bdP->dspbsP.isNull());
  unlock();
}

// A probe of a tracked block only refreshes it; a shipped access marks it
// used and moves it to the release list's tail; an untracked block is
// added as used by a shipped access and not by a probe.
TEST_F(DSPrefetch, ProbesRefreshAndShippedAccessesMarkUsed)
{
  OpenInstance *oiP = agent(710);
  lock();
  oiP->pendingPrefetchList.preEnqueueM(spec(4, false, 1, 1));
  oiP->pendingReleaseList.preEnqueueM(spec(6, false, 2, 2));
  oiP->pendingReleaseList.preEnqueueM(spec(8, false, 3, 3));
  oiP->dsOIState.refnum = 10;
  bool found = false;
  ASSERT_EQ(oiP->dsBufCacheUpdateM(4, true, &found), E_OK);
  EXPECT_TRUE(found);
  PrefetchSpec *p4 = oiP->pendingPrefetchList.preFindBlockM(4);
  ASSERT_NE(p4, nullptr);
  EXPECT_EQ(p4->lastRefNum, 11u);
  EXPECT_EQ(p4->specFlags & PS_USED, 0);
  ASSERT_EQ(oiP->dsBufCacheUpdateM(6, true, &found), E_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(blocks(oiP->pendingReleaseList), (std::vector<int64_t>{8, 6}));
  EXPECT_EQ(oiP->pendingReleaseList.preFindBlockM(6)->specFlags & PS_USED, 0);
  ASSERT_EQ(oiP->dsBufCacheUpdateM(20, true, &found), E_OK);
  EXPECT_FALSE(found);
  EXPECT_EQ(blocks(oiP->pendingReleaseList), (std::vector<int64_t>{8, 6}));

  ASSERT_EQ(oiP->dsBufCacheUpdateM(4, false, &found), E_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(oiP->pendingPrefetchList.getNPrefetchSpecs(), 0);
  EXPECT_EQ(blocks(oiP->pendingReleaseList), (std::vector<int64_t>{8, 6, 4}));
  EXPECT_NE(oiP->pendingReleaseList.preFindBlockM(4)->specFlags & PS_USED, 0);
  ASSERT_EQ(oiP->dsBufCacheUpdateM(20, false, &found), E_OK);
  EXPECT_FALSE(found);
  PrefetchSpec *tail = oiP->pendingReleaseList.preTailP.get();
  EXPECT_EQ(tail->blk, 20);
  EXPECT_NE(tail->specFlags & PS_USED, 0);
  EXPECT_EQ(tail->firstRefNum, 15u);
  EXPECT_EQ(tail->lastRefNum, 15u);
  unlock();
}

// With a window of 4 and refnum 100 after the increment, a head last used
// at 87 has aged out (87 + 3 x 4 < 100) and one at 88 has not; an aged
// block's cached buffer is given up to the done list, an uncached one
// costs nothing.
TEST_F(DSPrefetch, OldBlocksLeaveTheWindowWithTheirBuffers)
{
  struct
  {
    uint32_t headRef;
    bool cached;
    bool retired;
  } cases[] = {{87, true, true}, {87, false, true}, {88, true, false}};
  int ino = 720;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "head " << c.headRef << (c.cached ? " cached" : " not cached"));
    OpenInstance *oiP = agent(ino++);
    BufferDesc *bdP = c.cached ? boundOf(oiP->ofP.get(), 2) : nullptr;
    lock();
    oiP->pre.nBuffersCouldUse = 4;
    if (bdP != nullptr)
    {
      oiP->claimBufferM(bdP);
      EXPECT_EQ(bdP->ownerInstP.get(), oiP);
    }
    oiP->pendingReleaseList.preEnqueueM(spec(2, false, c.headRef, c.headRef));
    oiP->pendingReleaseList.preEnqueueM(spec(4, false, 95, 95));
    oiP->pendingReleaseList.preEnqueueM(spec(6, false, 99, 99));
    oiP->dsOIState.refnum = 99;
    bool found = true;
    ASSERT_EQ(oiP->dsBufCacheUpdateM(30, false, &found), E_OK);
    EXPECT_FALSE(found);
    const std::vector<int64_t> want =
        c.retired ? std::vector<int64_t>{4, 6, 30} : std::vector<int64_t>{2, 4, 6, 30};
    EXPECT_EQ(blocks(oiP->pendingReleaseList), want);
    if (bdP != nullptr)
    {
      EXPECT_EQ(bdP->ownerInstP.get() == oiP, !c.retired);
      EXPECT_EQ(bdP->whichBufList == doneList, c.retired);
    }
    unlock();
  }
}

// The agent queues a block of its own partitions once, and none of
// another agent's; a block in its window is not queued again.
TEST_F(DSPrefetch, TheAgentQueuesOnlyItsOwnBlocksOnce)
{
  OpenInstance *oiP = agent(730);
  lock();
  EXPECT_TRUE(oiP->doLocalDSPrefetchM(2));
  EXPECT_FALSE(oiP->doLocalDSPrefetchM(2));
  EXPECT_FALSE(oiP->doLocalDSPrefetchM(3));  // slot 1: the other agent's
  EXPECT_EQ(blocks(oiP->pendingPrefetchList), (std::vector<int64_t>{2}));
  bool found = false;
  ASSERT_EQ(oiP->dsBufCacheUpdateM(4, false, &found), E_OK);
  EXPECT_FALSE(oiP->doLocalDSPrefetchM(4));
  EXPECT_EQ(blocks(oiP->pendingPrefetchList), (std::vector<int64_t>{2}));
  // Not an agent: nothing.
  oiP->dsOIState.dsInstanceType = dsClient;
  EXPECT_FALSE(oiP->doLocalDSPrefetchM(6));
  oiP->dsOIState.dsInstanceType = dsAgent;
  unlock();
}

// A requesting instance reading sequentially names whole blocks ahead of
// it, never more than min(nBuffersCouldUse, 8) with those in flight, none
// past the file's last block; blocks it has gone past are dropped.
TEST_F(DSPrefetch, AReaderNamesTheBlocksAheadWithinItsLimit)
{
  OpenInstance *oiP = instance(740, 100 * int64_t{B});
  lock();
  int32_t predicted = 0;
  (void)oiP->pre.updateAccessHistoryM(true, 0, 0, B, B, &predicted);
  (void)oiP->pre.updateAccessHistoryM(true, B, 1, 4 * int64_t{B}, B, &predicted);
  oiP->pre.initPrefetchStrategyM(B, 18);
  ASSERT_EQ(oiP->pre.prefetchStrategy, preBlockUp);
  oiP->pre.nBuffersCouldUse = 20;
  oiP->queueDSPrefetchesM(99);
  EXPECT_EQ(oiP->pendingPrefetchList.getNPrefetchSpecs(), 8);
  for (PrefetchSpec *p = oiP->pendingPrefetchList.preHeadP.get(); p != nullptr; p = p->next.get())
  {
    EXPECT_EQ(p->offset, 0);
    EXPECT_EQ(p->len, B);
    EXPECT_GE(p->blk, 2);
  }
  // Two in flight still count.
  oiP->pendingReleaseList.preEnqueueM(oiP->pendingPrefetchList.preDequeueM());
  oiP->pendingReleaseList.preEnqueueM(oiP->pendingPrefetchList.preDequeueM());
  oiP->queueDSPrefetchesM(99);
  EXPECT_EQ(oiP->pendingPrefetchList.getNPrefetchSpecs() + oiP->pendingReleaseList.getNPrefetchSpecs(), 8);
  // Past a block: what lies behind it goes.
  const int64_t third = oiP->pendingPrefetchList.preHeadP->blk;
  oiP->dequeueDSPrefetchesThroughM(third);
  EXPECT_EQ(oiP->pendingReleaseList.getNPrefetchSpecs(), 0);
  for (PrefetchSpec *p = oiP->pendingPrefetchList.preHeadP.get(); p != nullptr; p = p->next.get())
    EXPECT_GT(p->blk, third);
  oiP->clearDSPrefetchesM();
  // Nothing past the last block.
  oiP->queueDSPrefetchesM(third + 1);
  EXPECT_LE(oiP->pendingPrefetchList.getNPrefetchSpecs(), 1);
  oiP->clearDSPrefetchesM();
  // A user-defined pattern names nothing of its own.
  oiP->pre.accPattern = accUserDefined;
  oiP->pre.initPrefetchStrategyM(0, 0);
  oiP->queueDSPrefetchesM(99);
  EXPECT_EQ(oiP->pendingPrefetchList.getNPrefetchSpecs(), 0);
  oiP->pre.resetAccToRandomPatternM();
  unlock();
}

}  // namespace
