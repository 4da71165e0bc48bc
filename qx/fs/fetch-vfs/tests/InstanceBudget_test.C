// The prefetch budget of open instances and their activation, on files in
// the open-file cache with real instances: the division of the grant, the
// desired count, the lists an instance moves between and why, the
// buffers it owns and where they go, stealing from idle instances, and a
// randomised run of accesses, claims and done calls after every step of
// which the lists and the file system's count of buffers in use agree
// with the instances.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <vector>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/tests/openInstanceFixture.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "tests/support/Eventually.h"

namespace {

class BlockFetchBudget : public OpenInstanceBind
{
 public:
  void TearDown() override
  {
    // Every instance ends as a close ends it, every file leaves the cache.
    lock();
    for (OpenInstance *oiP : made)
    {
      for (BufferDesc *bdP = oiP->ofP->firstBufferP.get(); bdP != nullptr; bdP = bdP->nextBgOnOpenFileP.get())
        if (bdP->ownerInstP.get() == oiP)
          bdP->breakInstanceOwnershipM(0);
      if (oiP->active)
        oiP->deactivateM();
      oiP->pendingPrefetchList.preRemoveAllM();
      oiP->pendingReleaseList.preRemoveAllM();
    }
    unlock();
    endInstances();
    OpenFileBind::TearDown();
  }

  // One read or write as the kernel paths record it; with the mutex held.
  void access(OpenInstance *oiP, bool isRead, int64_t offset, int64_t len)
  {
    int32_t predicted = 0;
    if (oiP->pre.updateAccessHistoryM(isRead, offset, offset / B, len, B, &predicted) ||
        (oiP->pre.accPattern == accRandom && len >= 3 * B))
    {
      if (oiP->pre.accPattern == accRandom)
      {
        EXPECT_EQ(oiP->releaseOwnedBuffersM(true), E_OK);
      }
      oiP->pre.initPrefetchStrategyM(B, 18);
    }
    bool large = !isRead && oiP->pre.isLastAccessLargeWriteM(B, 18);
    int64_t size = oiP->ofP->metadata.getFileSize();
    int64_t lastBlock = size == 0 ? 0 : (size - 1) / B;
    oiP->changeActiveM(HiResTime::now(), large, lastBlock);
  }

  // What must hold whenever the mutex is free.
  void checkInvariants(const std::vector<OpenInstance *> &insts, const char *where)
  {
    int usage = 0;
    std::set<OpenInstance *> seen;
    auto walk = [&](OpenInstance *headP, int32_t list, int32_t n) {
      int count = 0;
      for (OpenInstance *p = headP; p != nullptr; p = p->nextInstP.get(), count++)
      {
        EXPECT_EQ(p->whichInstList, list) << where;
        EXPECT_TRUE(seen.insert(p).second) << where << ": an instance on two lists";
      }
      EXPECT_EQ(count, n) << where;
    };
    walk(fileSystem.ineligibleList.headP.get(), ineligibleInstList, fileSystem.ineligibleList.nElements);
    walk(fileSystem.aboveTargetList.headP.get(), aboveTargetInstList, fileSystem.aboveTargetList.nElements);
    walk(fileSystem.belowTargetList.headP.get(), belowTargetInstList, fileSystem.belowTargetList.nElements);
    walk(g()->prefetchWaitHeadP.get(), gblPrefetchInstList, g()->prefetchWaitLen);
    int nActive = 0;
    for (OpenInstance *oiP : insts)
    {
      usage += oiP->getCurrentBufferUsage();
      if (oiP->active)
      {
        nActive++;
        EXPECT_EQ(seen.count(oiP), 1u) << where << ": an active instance on no list";
      }
      else
        EXPECT_EQ(oiP->whichInstList, noInstList) << where;
      EXPECT_EQ(oiP->ineligibilityReason != inelNone, oiP->whichInstList == ineligibleInstList) << where;
    }
    EXPECT_EQ(fileSystem.nActiveInstances, nActive) << where;
    EXPECT_EQ(fileSystem.totalBuffersInUse, usage) << where;
  }
};

TEST_F(BlockFetchBudget, DesiredBuffersFromDisksBlockSizeAndSpeed)
{
  struct
  {
    int nDisks;
    int32_t blockSize, mapType;
    double readSec, writeSec, throughput;
    int32_t configured, nActive, want;
  } cases[] = {
      // 8 disks, 1 MiB, cluster: 16 x 0.667 = 10.672 -> 11; u = 100.
      {8, 1048576, 1, 1.0, 0.5, 100.0 * 1048576, 0, 2, 13},
      // 3 disks count as 7; 256 KiB keeps the factor 1.
      {3, 262144, 1, 1.0, 1.0, 1000.0 * 262144, 0, 0, 14},
      // Below 64 KiB x 2.5, scatter x 1.4: 14 x 2.5 x 1.4 = 49.
      {7, 16384, 0, 1.0, 1.0, 1000.0 * 16384, 0, 0, 49},
      // Below 256 KiB x 1.7.
      {10, 131072, 1, 1.0, 1.0, 1000.0 * 131072, 0, 1, 1 + 34},
      // The disks' speed limits: u below 4 counts as 4.
      {8, 1048576, 1, 0.0, 0.0, 0.0, 0, 0, 4},
      // A configured count replaces min(g, u).
      {8, 1048576, 1, 1.0, 0.5, 100.0 * 1048576, 50, 2, 52},
  };
  for (const auto &c : cases)
    EXPECT_EQ(DesiredPrefetchBuffers(c.nDisks, c.blockSize, c.mapType, c.readSec, c.writeSec, c.throughput,
                                     c.configured, c.nActive),
              c.want)
        << c.nDisks << " disks, block " << c.blockSize;
}

TEST_F(BlockFetchBudget, TheGrantIsDividedAmongTheActiveInstances)
{
  std::vector<OpenInstance *> insts{instance(500, 100 * int64_t{B}), instance(501, 100 * int64_t{B}),
                                    instance(502, 100 * int64_t{B})};
  lock();
  for (OpenInstance *oiP : insts)
    access(oiP, true, 0, B);  // sequential from block 1
  unlock();
  EXPECT_EQ(fileSystem.nActiveInstances, 3);
  fileSystem.setBuffsForPrefetch(10);
  lock();
  EXPECT_EQ(fileSystem.baseTargetMaxBufsPerInstance, 3);
  EXPECT_EQ(insts[0]->getTargetMaxBuffersM(&fileSystem), 4);
  EXPECT_EQ(insts[1]->getTargetMaxBuffersM(&fileSystem), 3);
  EXPECT_EQ(insts[2]->getTargetMaxBuffersM(&fileSystem), 3);
  // The extra buffer goes only once.
  EXPECT_EQ(insts[0]->getTargetMaxBuffersM(&fileSystem), 4);
  unlock();
  checkInvariants(insts, "after the grant");
  // Every instance could use one buffer: each got one for a worker.
  EXPECT_EQ(g()->prefetchWaitLen, 3);
  EXPECT_EQ(fileSystem.totalBuffersInUse, 3);

  // A target of 0 set by the application: limit 0; -1 gives the share back.
  EXPECT_EQ(insts[2]->changeBuffering(-2), E_INVAL);
  EXPECT_EQ(insts[2]->changeBuffering(0), E_OK);
  lock();
  insts[2]->pre.nBuffersCouldUse = 100;
  EXPECT_EQ(insts[2]->getTargetMaxBuffersM(&fileSystem), 0);
  EXPECT_FALSE(insts[2]->enoughBuffersForAnotherPrefetchM(&fileSystem));
  unlock();
  EXPECT_EQ(insts[2]->changeBuffering(-1), E_OK);
  lock();
  fileSystem.updateTargetMaximaM();
  EXPECT_GE(insts[2]->getTargetMaxBuffersM(&fileSystem), 3);
  unlock();

  // No free budget: nothing moves.
  lock();
  fileSystem.totalBuffersInUse += 100;
  OpenInstance *w = OpenInstance::dequeueInstM(nullptr, gblPrefetchInstList);
  ASSERT_NE(w, nullptr);
  w->enqueueInstM(&fileSystem, belowTargetInstList);
  fileSystem.reclassifyInstsBelowTargetMaxM(false);
  EXPECT_EQ(w->whichInstList, belowTargetInstList);
  fileSystem.totalBuffersInUse -= 100;
  unlock();
}

TEST_F(BlockFetchBudget, ActivationPlacesTheInstanceByItsEligibility)
{
  fileSystem.setBuffsForPrefetch(20);
  const int64_t size = 100 * int64_t{B};
  // A large write: ineligible; the next small write makes it eligible,
  // the cursor next to that write.
  OpenInstance *wr = instance(510, size);
  lock();
  access(wr, false, 0, 3 * int64_t{B});
  EXPECT_EQ(wr->whichInstList, ineligibleInstList);
  EXPECT_EQ(wr->ineligibilityReason, inelLargeWrite);
  access(wr, false, 3 * int64_t{B}, 4096);
  EXPECT_EQ(wr->ineligibilityReason, inelNone);
  EXPECT_NE(wr->whichInstList, ineligibleInstList);
  EXPECT_EQ(wr->pre.nextPrefetchBlock, 4);
  unlock();

  // The latest access in the file's last block.
  OpenInstance *eof = instance(511, 200000);
  lock();
  access(eof, true, 0, 4096);
  EXPECT_EQ(eof->ineligibilityReason, inelFileEOF);
  EXPECT_EQ(eof->inelFileOffset, 200000);
  EXPECT_EQ(eof->inelBlock, 0);
  unlock();

  // A hint instance without pending specs, then with one.
  OpenInstance *hint = instance(512, size);
  lock();
  hint->pre.accPattern = accUserDefined;
  hint->pre.initPrefetchStrategyM(0, 0);
  hint->changeActiveM(HiResTime::now(), false, PRE_NO_LIMIT);
  EXPECT_EQ(hint->ineligibilityReason, inelNoPrefetchSpecs);
  unlock();
  PrefetchSpec *specP = nullptr;
  ASSERT_EQ(PrefetchSpec::allocPrefetchSpecM(&specP), E_OK);
  specP->blk = 7;
  specP->offset = 0;
  specP->len = B;
  specP->lastRefNum = 0;
  lock();
  hint->pendingPrefetchList.preEnqueueM(specP);
  hint->changeActiveM(HiResTime::now(), false, PRE_NO_LIMIT);
  EXPECT_EQ(hint->ineligibilityReason, inelNone);
  EXPECT_NE(hint->whichInstList, ineligibleInstList);
  unlock();

  // A predicted short run of 8192 bytes: ineligible until 8192 or beyond.
  OpenInstance *sh = instance(513, size);
  lock();
  sh->pre.shortRunPredictedBytes = 8192;
  sh->pre.accPattern = accSequential;
  sh->pre.initPrefetchStrategyM(B, 18);
  sh->changeActiveM(HiResTime::now(), false, 99);
  EXPECT_EQ(sh->ineligibilityReason, inelPredictedShortSeq);
  EXPECT_EQ(sh->inelFileOffset, 8192);
  access(sh, true, 0, 4096);
  EXPECT_EQ(sh->ineligibilityReason, inelPredictedShortSeq);
  access(sh, true, 4096, 4096);
  access(sh, true, 8192, 4096);
  EXPECT_EQ(sh->ineligibilityReason, inelNone);
  unlock();
  checkInvariants({wr, eof, hint, sh}, "activations");

  lock();
  for (OpenInstance *oiP : {wr, eof, hint, sh})
    oiP->deactivateM();
  hint->pendingPrefetchList.preRemoveAllM();
  hint->pendingReleaseList.preRemoveAllM();
  unlock();
  checkInvariants({wr, eof, hint, sh}, "deactivated");
  EXPECT_EQ(fileSystem.totalBuffersInUse, 0);
}

TEST_F(BlockFetchBudget, DoneBuffersGoOnByTheFileSize)
{
  fileSystem.setBuffsForPrefetch(20);
  struct
  {
    int64_t fileSize;
    bool dirty;
    int32_t list;  // where the buffer ends
    bool stillOwned;
  } cases[] = {
      {600000, true, wbList, true},     {500000, true, noBufList, false}, {1048577, false, doneList, false},
      {1048576, false, noBufList, false},
  };
  int ino = 520;
  std::vector<OpenInstance *> insts;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.fileSize);
    OpenInstance *oiP = instance(ino++, 100 * int64_t{B});
    insts.push_back(oiP);
    BufferDesc *bdP = bound(ino);
    lock();
    access(oiP, true, 0, B);
    oiP->claimBufferM(bdP);
    EXPECT_EQ(bdP->ownerInstP.get(), oiP);
    EXPECT_EQ(oiP->nPrefetchedBuffers, 1);
    if (c.dirty)
      bdP->dataDirty = 1;
    uint16_t couldUse = oiP->pre.nBuffersCouldUse;
    oiP->doneWithBufferM(bdP, c.fileSize, false);
    EXPECT_EQ(oiP->pre.nBuffersCouldUse, couldUse + 1);
    EXPECT_EQ(bdP->whichBufList, c.list);
    EXPECT_EQ(bdP->ownerInstP.get() == oiP, c.stillOwned);
    unlock();
    checkInvariants(insts, "done");
    lock();
    if (bdP->whichBufList != noBufList)
    {
      if (c.stillOwned)
        bdP->breakInstanceOwnershipM(0);
      bdP->removeFromDoneOrWritebehindM();
    }
    if (bdP->dataBufP.isNull())
      bdP->dataDirty = 0;
    unlock();
    release(bdP);
  }
  checkInvariants(insts, "end");

  // nBuffersCouldUse stops at 32767.
  lock();
  OpenInstance *oiP = insts[0];
  BufferDesc *bdP = bound(600);
  oiP->pre.nBuffersCouldUse = 32767;
  oiP->claimBufferM(bdP);
  oiP->doneWithBufferM(bdP, 100, false);
  EXPECT_EQ(oiP->pre.nBuffersCouldUse, 32767);
  unlock();
  release(bdP);
}

// While a data-shipping run ships a file's data, its ordinary instances
// stay inactive whatever they read; the run's agent instance activates,
// and so does any instance once the run ends.
TEST_F(BlockFetchBudget, OnlyTheAgentOfAShippedFileActivates)
{
  fileSystem.setBuffsForPrefetch(20);
  const int64_t size = 100 * int64_t{B};
  struct Case
  {
    int dsMode, type;
    bool activates;
  } cases[] = {
    {inDataShipping, nonDS, false},
    {inDataShipping, dsClient, false},
    {inDataShipping, dsAgent, true},
    {exitingDataShipping, nonDS, true},
    {notDataShipping, nonDS, true},
  };
  int ino = 515;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "dsMode " << c.dsMode << " type " << c.type);
    OpenInstance *oiP = instance(ino++, size);
    oiP->ofP->dsOFState.dsMode = static_cast<DataShippingMode>(c.dsMode);
    oiP->dsOIState.dsInstanceType = c.type;
    lock();
    access(oiP, true, 0, B);
    access(oiP, true, B, B);
    EXPECT_EQ(oiP->active != 0, c.activates);
    EXPECT_EQ(oiP->whichInstList != noInstList, c.activates);
    EXPECT_EQ(oiP->holdWord(), c.activates ? 2u : 1u) << "an active instance holds itself";
    if (oiP->active)
      oiP->deactivateM();
    unlock();
    checkInvariants({oiP}, "deactivated");
    oiP->ofP->dsOFState.init();
  }
}

TEST_F(BlockFetchBudget, IdleInstancesAreStolenFrom)
{
  fileSystem.setBuffsForPrefetch(20);
  OpenInstance *idle = instance(530, 100 * int64_t{B});
  OpenInstance *busy = instance(531, 100 * int64_t{B});
  lock();
  access(idle, true, 0, B);
  access(busy, true, 0, B);
  HiResTime now = HiResTime::now();
  // Exactly prefetchTimeout seconds back is stolen from; a second later not.
  idle->lastAccessTime = HiResTime(now.tv_sec - static_cast<uint32_t>(PrefetchTimeout), now.tv_nsec);
  busy->lastAccessTime = HiResTime(now.tv_sec - 1, now.tv_nsec);
  // Both wait for a worker: put them back on the file system's lists.
  for (OpenInstance *oiP : {idle, busy})
    if (oiP->whichInstList == gblPrefetchInstList)
    {
      (void)oiP->unlinkInstM();
      oiP->nBuffersAssignedToPrefetchThreads--;
      fileSystem.totalBuffersInUse--;
      oiP->enqueueInstM(&fileSystem, aboveTargetInstList);
    }
  fileSystem.nextStealTime = HiResTime();
  fileSystem.stealFromInactiveInstancesM();
  EXPECT_FALSE(idle->active);
  EXPECT_EQ(idle->whichInstList, noInstList);
  EXPECT_EQ(idle->pre.nBuffersCouldUse, 0);
  EXPECT_EQ(idle->holdWord(), 1u);
  EXPECT_TRUE(busy->active);
  // The next look when the busy one may have become idle.
  EXPECT_NEAR(double(fileSystem.nextStealTime), double(now) - 1 + PrefetchTimeout, 0.5);
  unlock();
  checkInvariants({idle, busy}, "stolen");
}

TEST_F(BlockFetchBudget, HintsGiveUpTheOwnedBuffersAndDeactivate)
{
  fileSystem.setBuffsForPrefetch(8);
  OpenInstance *oiP = instance(550, 100 * int64_t{B});
  OpenFile *testFileP = fileP;
  fileP = oiP->ofP.get();
  BufferDesc *bdP = bound(3);
  fileP = testFileP;
  lock();
  access(oiP, true, 0, B);
  oiP->claimBufferM(bdP);
  EXPECT_EQ(oiP->nPrefetchedBuffers, 1);
  oiP->pre.setAccUserDefinedM(oiP);
  EXPECT_FALSE(oiP->active);
  EXPECT_TRUE(bdP->ownerInstP.isNull());
  // A clean buffer of a file above the discard threshold moves on.
  EXPECT_EQ(bdP->whichBufList, doneList);
  EXPECT_EQ(oiP->pre.prefetchStrategy, preUserDefined);
  EXPECT_EQ(oiP->holdWord(), 1u);
  unlock();
  checkInvariants({oiP}, "hinted");
  EXPECT_EQ(fileSystem.totalBuffersInUse, 0);

  lock();
  oiP->changeActiveM(HiResTime::now(), false, PRE_NO_LIMIT);
  EXPECT_EQ(oiP->ineligibilityReason, inelNoPrefetchSpecs);
  oiP->pre.resetAccToRandomM(oiP);
  EXPECT_FALSE(oiP->active);
  EXPECT_EQ(oiP->pre.accPattern, accRandom);
  EXPECT_EQ(oiP->pre.prefetchStrategy, preNone);
  bdP->removeFromDoneOrWritebehindM();
  unlock();
  checkInvariants({oiP}, "random again");
  release(bdP);
}

// A wake moves one idle worker to looking, and none while one looks or
// when there is no work.
TEST_F(BlockFetchBudget, OneWakeWakesOneIdleWorker)
{
  GlobalFS *gP = g();
  BufferDesc *bdP = bound(800);
  lock();
  gP->nPrefetchThreadsTotal = 2;
  gP->nPrefetchThreadsWaiting = 2;
  gP->nPrefetchThreadsLooking = 0;
  gP->wakePrefetchWorkerM();
  EXPECT_EQ(gP->nPrefetchThreadsWaiting, 2) << "no work";
  bdP->moveToWritebehindM(1);
  EXPECT_EQ(gP->nPrefetchThreadsWaiting, 1);
  EXPECT_EQ(gP->nPrefetchThreadsLooking, 1);
  EXPECT_EQ(gP->prefetchWorkPending, 1);
  gP->wakePrefetchWorkerM();
  EXPECT_EQ(gP->nPrefetchThreadsWaiting, 1) << "a worker looks already";
  EXPECT_EQ(gP->nPrefetchThreadsWaiting + gP->nPrefetchThreadsLooking, gP->nPrefetchThreadsTotal);
  bdP->removeFromDoneOrWritebehindM();
  gP->nPrefetchThreadsTotal = gP->nPrefetchThreadsWaiting = gP->nPrefetchThreadsLooking = 0;
  gP->prefetchWorkPending = 0;
  unlock();
  release(bdP);
}

std::atomic<int> fetched{0};
OpenInstance *fetcherP = nullptr;

// A writer whose 16 write-behind buffers fill its budget of 16 waits in
// the flow control until one of them is done, then takes the buffer the
// done call assigned to fetch threads.
TEST_F(BlockFetchBudget, AWriterWaitsWhileItsWriteBehindBuffersFillItsBudget)
{
  OpenInstance *oiP = instance(570, 1000 * int64_t{B});
  fileSystem.setBuffsForPrefetch(16);
  OpenFile *testFileP = fileP;
  fileP = oiP->ofP.get();
  std::vector<BufferDesc *> bufs;
  for (int i = 0; i < 16; i++)
    bufs.push_back(bound(i));
  fileP = testFileP;
  lock();
  access(oiP, false, 0, 4096);
  for (BufferDesc *bdP : bufs)
  {
    oiP->pre.nBuffersCouldUse = 16;
    oiP->claimBufferM(bdP);
    bdP->dataDirty = 1;
    oiP->doneWithBufferM(bdP, 600000, false);
  }
  oiP->pre.nBuffersCouldUse = 16;
  EXPECT_EQ(oiP->nWritebehindBuffers, 16);
  EXPECT_EQ(oiP->getTargetMaxBuffersM(&fileSystem), 16);
  unlock();
  checkInvariants({oiP}, "16 written behind");

  fetched = 0;
  fetcherP = oiP;
  ASSERT_NE(newThread(ThreadName(113), [](void *) {
              GlobalFS *gP = gblFS();
              if (gP->prefetchListMutex.kAcquire() != E_OK)
                return;
              fetcherP->fetchFlowControlM();
              fetched = 1;
              gP->prefetchListMutex.release();
            }, nullptr),
            nullptr);
  ASSERT_TRUE(eventually([&] {
    lock();
    int w = oiP->nWaitingFetchThreads;
    unlock();
    return w == 1;
  }));
  EXPECT_EQ(fetched, 0);
  // One write-behind buffer written and clean: done with it.
  lock();
  bufs[0]->dataDirty = 0;
  oiP->doneWithCleanBufferM(bufs[0], false);
  unlock();
  ASSERT_TRUE(eventually([] { return fetched == 1; }));
  lock();
  EXPECT_EQ(oiP->nWaitingFetchThreads, 0);
  EXPECT_EQ(oiP->nBuffersAssignedToFetchThreads, 0);
  EXPECT_EQ(oiP->nBuffersClaimedByFetchThreads, 1);
  unlock();
  checkInvariants({oiP}, "claimed by the fetch");
  lock();
  oiP->nBuffersClaimedByFetchThreads--;
  fileSystem.totalBuffersInUse--;
  for (BufferDesc *bdP : bufs)
  {
    if (bdP->ownerInstP.get() == oiP)
      bdP->breakInstanceOwnershipM(0);
    if (bdP->whichBufList != noBufList)
      bdP->removeFromDoneOrWritebehindM();
    bdP->dataDirty = 0;
  }
  unlock();
  for (BufferDesc *bdP : bufs)
    release(bdP);
}

// Random accesses, claims and done calls over a few instances; after
// every step (the mutex free) the lists and counts agree.
TEST_F(BlockFetchBudget, RandomisedOwnershipKeepsTheCountsInStep)
{
  fileSystem.setBuffsForPrefetch(12);
  std::vector<OpenInstance *> insts;
  for (int i = 0; i < 4; i++)
    insts.push_back(instance(540 + i, (i + 1) * 3 * int64_t{B}));
  // Four cached blocks of each instance's file.
  std::vector<std::vector<BufferDesc *>> bufsOf(insts.size());
  std::vector<BufferDesc *> bufs;
  OpenFile *testFileP = fileP;
  for (size_t k = 0; k < insts.size(); k++)
    for (int i = 0; i < 4; i++)
    {
      fileP = insts[k]->ofP.get();
      bufsOf[k].push_back(bound(i));
      bufs.push_back(bufsOf[k].back());
    }
  fileP = testFileP;
  std::mt19937 rng(20261219);
  std::vector<int64_t> pos(insts.size(), 0);
  for (int step = 0; step < 4000; step++)
  {
    size_t k = rng() % insts.size();
    OpenInstance *oiP = insts[k];
    lock();
    switch (rng() % 7)
    {
      case 0:
      case 1:  // sequential on
        access(oiP, rng() % 5 != 0, pos[k], 4096 + rng() % B);
        pos[k] = oiP->pre.prev1Offset + oiP->pre.prev1Len;
        break;
      case 2:  // somewhere else, sometimes large
        pos[k] = (rng() % 40) * int64_t{B};
        access(oiP, rng() % 2 == 0, pos[k], rng() % 3 == 0 ? 3 * int64_t{B} : 4096);
        break;
      case 3:
      case 4:
      {
        BufferDesc *bdP = bufsOf[k][rng() % 4];
        oiP->claimBufferM(bdP);
        break;
      }
      case 5:
      {
        BufferDesc *bdP = bufs[rng() % bufs.size()];
        bdP->dataDirty = rng() % 2;
        OpenInstance *ownerP = bdP->ownerInstP.get();
        if (ownerP != nullptr)
          ownerP->doneWithBufferM(bdP, ownerP->ofP->metadata.getFileSize(), false);
        break;
      }
      case 6:  // a worker takes an instance and gives the buffer back
        if (OpenInstance *wP = OpenInstance::dequeueInstM(nullptr, gblPrefetchInstList))
        {
          wP->nBuffersAssignedToPrefetchThreads--;
          wP->ofP->fsP->totalBuffersInUse--;
          if (wP->enoughBuffersForAnotherPrefetchM(&fileSystem))
            wP->enqueueInstM(&fileSystem, belowTargetInstList);
          else
            wP->enqueueInstM(&fileSystem, aboveTargetInstList);
          fileSystem.reclassifyInstsBelowTargetMaxM(false);
        }
        break;
    }
    unlock();
    checkInvariants(insts, "step");
    if (HasFailure())
    {
      ADD_FAILURE() << "first failure at step " << step;
      break;
    }
  }
  // Everything given back.
  lock();
  for (OpenInstance *oiP : insts)
  {
    EXPECT_EQ(oiP->releaseOwnedBuffersM(false), E_OK);
    if (oiP->active)
    {
      oiP->pre.resetAccToRandomPatternM();
      oiP->changeActiveM(HiResTime::now(), false, 0);
    }
  }
  unlock();
  checkInvariants(insts, "released");
  EXPECT_EQ(fileSystem.totalBuffersInUse, 0);
  lock();
  for (BufferDesc *bdP : bufs)
  {
    if (bdP->whichBufList != noBufList)
      bdP->removeFromDoneOrWritebehindM();
    bdP->dataDirty = 0;
  }
  unlock();
  for (BufferDesc *bdP : bufs)
    release(bdP);
}

}  // namespace

namespace {

// Prefetch specs in the segment: the order of the lists, the free list,
// and the user-defined strategy that hands them out.
class BlockFetchSpecs : public BlockFetchBudget
{
 public:
  PrefetchSpec *spec(int64_t blk, int32_t offset, int32_t len, uint32_t ref)
  {
    PrefetchSpec *specP = nullptr;
    EXPECT_EQ(PrefetchSpec::allocPrefetchSpecM(&specP), E_OK);
    specP->blk = blk;
    specP->offset = offset;
    specP->len = len;
    specP->specFlags = 0;
    specP->firstRefNum = 0;
    specP->lastRefNum = ref;
    return specP;
  }
  static std::vector<PrefetchSpec *> order(const PrefetchSpecList &l)
  {
    std::vector<PrefetchSpec *> v;
    PrefetchSpec *prevP = nullptr;
    for (PrefetchSpec *p = l.preHeadP.get(); p != nullptr; p = p->next.get())
    {
      EXPECT_EQ(p->prev.get(), prevP);
      prevP = p;
      v.push_back(p);
    }
    EXPECT_EQ(l.preTailP.get(), prevP);
    EXPECT_EQ(static_cast<int32_t>(v.size()), l.getNPrefetchSpecs());
    return v;
  }
};

TEST_F(BlockFetchSpecs, ListsKeepReferenceOrderAndTheFreeListIsReused)
{
  lock();
  PrefetchSpecList l;
  l.init();
  EXPECT_EQ(l.preDequeueM(), nullptr);
  PrefetchSpec *a = spec(1, 0, 10, 5);
  PrefetchSpec *b = spec(2, 0, 10, 3);
  PrefetchSpec *c = spec(3, 0, 10, 7);
  PrefetchSpec *d = spec(4, 0, 10, 5);
  for (PrefetchSpec *p : {a, b, c, d})
    l.preEnqueueM(p);
  EXPECT_EQ(order(l), (std::vector<PrefetchSpec *>{b, a, d, c}));
  // Unsigned: 0xFFFFFFFF sorts after 1.
  PrefetchSpecList u;
  u.init();
  PrefetchSpec *big = spec(5, 0, 10, 0xFFFFFFFFu);
  PrefetchSpec *one = spec(6, 0, 10, 1);
  u.preEnqueueM(big);
  u.preEnqueueM(one);
  EXPECT_EQ(order(u), (std::vector<PrefetchSpec *>{one, big}));

  // Only an exact match is removed.
  PrefetchSpec *same = spec(1, 100, 10, 9);
  l.preEnqueueM(same);
  EXPECT_EQ(l.preFindAndRemoveM(1, 100, 20), nullptr);
  EXPECT_EQ(l.preFindAndRemoveM(1, 100, 10), same);
  EXPECT_EQ(l.preFindBlockM(1), a);
  EXPECT_EQ(order(l), (std::vector<PrefetchSpec *>{b, a, d, c}));

  // The dump, head first.
  testing::internal::CaptureStdout();
  l.preDump("Pending prefetches");
  PrefetchSpecList empty;
  empty.init();
  empty.preDump("Pending releases");
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "    Pending prefetches\n"
            "      blk 2 offset 0 len 10 isWrite 0 used 0 firstRefNum 0 lastRefNum 3\n"
            "      blk 1 offset 0 len 10 isWrite 0 used 0 firstRefNum 0 lastRefNum 5\n"
            "      blk 4 offset 0 len 10 isWrite 0 used 0 firstRefNum 0 lastRefNum 5\n"
            "      blk 3 offset 0 len 10 isWrite 0 used 0 firstRefNum 0 lastRefNum 7\n");

  // Dequeue to the end; then everything to the free list, reused last in
  // first out.
  EXPECT_EQ(l.preDequeueM(), b);
  l.preRemoveM(d);
  EXPECT_EQ(order(l), (std::vector<PrefetchSpec *>{a, c}));
  l.preEnqueueM(b);
  l.preRemoveAllM();
  EXPECT_EQ(l.getNPrefetchSpecs(), 0);
  EXPECT_TRUE(l.preHeadP.isNull() && l.preTailP.isNull());
  PrefetchSpec *again = nullptr;
  ASSERT_EQ(PrefetchSpec::allocPrefetchSpecM(&again), E_OK);
  EXPECT_EQ(again, c);  // the last one freed (b, a, c from the head)
  again->deallocPrefetchSpecM();
  d->deallocPrefetchSpecM();
  same->deallocPrefetchSpecM();
  u.preRemoveAllM();
  unlock();
}

TEST_F(BlockFetchSpecs, SpecsWithoutReferenceNumbersAreAFifoForTheUserDefinedStrategy)
{
  OpenInstance *oiP = instance(560, 100 * int64_t{B});
  lock();
  oiP->pre.accPattern = accUserDefined;
  oiP->pre.initPrefetchStrategyM(0, 0);
  EXPECT_EQ(oiP->pre.prefetchStrategy, preUserDefined);
  EXPECT_EQ(oiP->pre.nBuffersCouldUse, 32767);
  for (int64_t blk : {9, 4, 6})
    oiP->pendingPrefetchList.preEnqueueM(spec(blk, 512, 1024, 0));
  std::vector<int64_t> got;
  int64_t offset = 0, block = 0;
  int32_t inBlock = 0, len = 0, version = 0;
  while (oiP->pre.nextPrefetchCursorM(B, &offset, &block, &inBlock, &len, &version, oiP) == 0)
  {
    EXPECT_EQ(offset, block * B + 512);
    EXPECT_EQ(inBlock, 512);
    EXPECT_EQ(len, 1024);
    got.push_back(block);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{9, 4, 6}));
  EXPECT_EQ(oiP->pendingReleaseList.getNPrefetchSpecs(), 3);
  // A position whose spec was retired is in the past.
  EXPECT_FALSE(oiP->pre.prefetchInPastM(4 * B + 512, 4, oiP));
  PrefetchSpec *specP = oiP->pendingReleaseList.preFindAndRemoveM(4, 512, 1024);
  ASSERT_NE(specP, nullptr);
  specP->deallocPrefetchSpecM();
  EXPECT_TRUE(oiP->pre.prefetchInPastM(4 * B + 512, 4, oiP));
  unlock();
}

}  // namespace
