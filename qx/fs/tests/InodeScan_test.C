// The module's inode scan served by the daemon's handlers of requests 8
// and 9 on a file system formatted on two file-backed disks: the blocks of
// the inode file in order, the read-ahead that follows the scanner, the
// buffers given back, and the records refused.
#include <string.h>

#include "qx/fs/InodeScanInstance.h"
#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "tests/support/Eventually.h"

namespace {

class InodeScan : public CreateHandlers
{
 public:
  void SetUp() override
  {
    CreateHandlers::SetUp();
    if (d.sg == nullptr)
      return;
    // The file system in the node's table, as a mount puts it.
    savedCount = StripeGroupCfg::nStripeGroups;
    ASSERT_LT(savedCount, int{StripeGroupCfg::maxStripeGroups});
    StripeGroupCfg::stripeGroupP[savedCount] = d.sg;
    StripeGroupCfg::nStripeGroups = savedCount + 1;
    InodeScanInstance::ClassInit();
    InodeScanInstance::ResetStats();
    inodeFileP = d.sg->fsP->inodeFileP;
    nBlocks = inodeFileP->nBlocks();
  }
  void TearDown() override
  {
    if (d.sg != nullptr)
    {
      InodeScanInstance::cleanupForSG(d.sg);
      InodeScanInstance::maxThinkTime = HiResTime(0, 10 * 1000 * 1000);
      StripeGroupCfg::stripeGroupP[savedCount] = nullptr;
      StripeGroupCfg::nStripeGroups = savedCount;
    }
    CreateHandlers::TearDown();
  }

  LLOpenFile *inodeFileP = nullptr;
  int64_t nBlocks = 0;
  int savedCount = 0;

  struct Got
  {
    Errno result;
    uint32_t bufWord;
    int count;
  };
  Got get(int64_t position, int64_t scanId = 7, int32_t snapId = 0, StripeGroup *sgP = nullptr)
  {
    auto *p = record<MBGetInodeBlockParms>(8);
    p->sgP = sgP != nullptr ? sgP : d.sg;
    p->snapId = snapId;
    p->scanId = scanId;
    p->position = position;
    p->count = 99;
    HandleMBGetInodeBlock(&p->hdr);
    Got g{p->result, p->bufP.kernelForm(), p->count};
    freeRecord(p);
    return g;
  }
  Errno put(uint32_t word)
  {
    auto *p = record<MBFreeInodeBlockParms>(9);
    // Any word at all, as an untrusted module may write it.
    memcpy(reinterpret_cast<char *>(p) + offsetof(MBFreeInodeBlockParms, bufP), &word, sizeof(word));
    p->result = 99;
    HandleMBFreeInodeBlock(&p->hdr);
    Errno r = p->result;
    freeRecord(p);
    return r;
  }
  // The scan's instance, or null (read while no request runs).
  static InodeScanInstance *instance(int64_t scanId)
  {
    for (InodeScanInstance *p = InodeScanInstance::isiListP; p != nullptr; p = p->nextIsiP)
      if (p->scanId == scanId)
        return p;
    return nullptr;
  }
  // Every read-ahead thread has read its block.
  static bool readAheadDone()
  {
    InodeScanInstance::ibsMutex.acquire();
    bool done = InodeScanInstance::nPrefetchThreads == 0;
    InodeScanInstance::ibsMutex.release();
    return done;
  }
  // The block as the inode file reads it.
  std::string fileBlock(int64_t b)
  {
    Buffer *bufP = newBuffer(inodeFileP->dataBytesPerFileBlock, btIScan, 1, nullptr, 0, 0);
    EXPECT_NE(bufP, nullptr);
    EXPECT_EQ(inodeFileP->readBlock(b, bufP, LLRB_VALIDATE, nullptr, nullptr), E_OK);
    std::string s(dataOf(bufP), static_cast<size_t>(inodeFileP->dataBytesPerFileBlock));
    delete bufP;
    return s;
  }
  static Buffer *bufferOf(uint32_t word) { return static_cast<Buffer *>(fromKernelForm(word)); }
};

// A quick scanner reads the whole inode file in order: each block's bytes
// as the file holds them, the read-ahead deepening by one block a request
// up to its limit and found already read, the end a success without a
// buffer that discards the instance, and every buffer given back to the
// pool.
TEST_F(InodeScan, AQuickScanReadsEveryBlockInOrderAndFindsTheReadAheadDone)
{
  ASSERT_GE(nBlocks, 12) << "the format's inode file";
  InodeScanInstance::maxThinkTime = HiResTime(3600, 0);  // every scanner is quick
  for (int64_t b = 0; b < nBlocks; b++)
  {
    SCOPED_TRACE(b);
    // The read-ahead of the last request is finished before this one.
    ASSERT_TRUE(eventually([&] { return readAheadDone(); }));
    int readyBefore = InodeScanInstance::nFetchReady;
    Got g = get(b);
    ASSERT_EQ(g.result, E_OK);
    ASSERT_NE(g.bufWord, 0u);
    EXPECT_EQ(g.count, inodeFileP->dataBytesPerFileBlock);
    Buffer *bufP = bufferOf(g.bufWord);
    EXPECT_EQ(bufP->getBufferType(), btIScan);
    EXPECT_EQ(std::string(dataOf(bufP), static_cast<size_t>(g.count)), fileBlock(b));
    if (b == 0)
    {
      // The root directory's inode is in the first block: not a zeroed one.
      const char *rec = dataOf(bufP) + rootId().inodeNum * inodeFileP->recordSize;
      EXPECT_NE(std::string(rec, static_cast<size_t>(inodeFileP->recordSize)),
                std::string(static_cast<size_t>(inodeFileP->recordSize), '\0'));
    }
    InodeScanInstance *isiP = instance(7);
    ASSERT_NE(isiP, nullptr);
    EXPECT_EQ(isiP->busy, 0);
    EXPECT_EQ(isiP->nextBlockNo, b + 1);
    EXPECT_EQ(isiP->prefetchDepth, std::min<int64_t>(b, InodeScanInstance::maxPrefetchDepth));
    // The first request is slow (nothing before it), the second reads
    // ahead one block: from the third on the block was read ahead.
    EXPECT_EQ(InodeScanInstance::nFetchReady, readyBefore + (b > 1 ? 1 : 0));
    EXPECT_EQ(put(g.bufWord), E_OK);
    EXPECT_EQ(bufP->getInUse(), 0);
    EXPECT_EQ(bufP->getOnQueue(), Buffer::onFreeQueue);
  }
  EXPECT_EQ(InodeScanInstance::nFetchSync, 2);
  EXPECT_EQ(InodeScanInstance::nStart, 1);
  EXPECT_EQ(InodeScanInstance::nReset, 0);
  EXPECT_GT(InodeScanInstance::nPrefetch, 0);

  Got end = get(nBlocks);
  EXPECT_EQ(end.result, E_OK);
  EXPECT_EQ(end.bufWord, 0u);
  EXPECT_EQ(end.count, 0);
  EXPECT_EQ(instance(7), nullptr);
  EXPECT_EQ(InodeScanInstance::checkCleanupForSG(d.sg), E_OK);
  EXPECT_EQ(InodeScanInstance::nHandedOut(), 0);
}

// A scanner that turns slow halves the read-ahead at every request down to
// none; a request for another block than the next drops the read-ahead and
// starts again at depth 0.
TEST_F(InodeScan, ASlowScannerGetsAShallowerReadAheadAndAJumpResetsIt)
{
  ASSERT_GE(nBlocks, 20) << "the format's inode file";
  InodeScanInstance::maxThinkTime = HiResTime(3600, 0);
  int64_t b = 0;
  for (; b < 9; b++)
  {
    ASSERT_TRUE(eventually([&] { return readAheadDone(); }));
    Got g = get(b);
    ASSERT_EQ(g.result, E_OK);
    EXPECT_EQ(put(g.bufWord), E_OK);
  }
  ASSERT_EQ(instance(7)->prefetchDepth, 8);
  InodeScanInstance::maxThinkTime = HiResTime();  // every gap is too long now
  const int depths[] = {4, 2, 1, 0, 0};
  for (int want : depths)
  {
    SCOPED_TRACE(b);
    ASSERT_TRUE(eventually([&] { return readAheadDone(); }));
    int slowBefore = InodeScanInstance::nSlowFetch;
    Got g = get(b++);
    ASSERT_EQ(g.result, E_OK);
    EXPECT_EQ(put(g.bufWord), E_OK);
    EXPECT_EQ(InodeScanInstance::nSlowFetch, slowBefore + 1);
    EXPECT_EQ(instance(7)->prefetchDepth, want);
  }
  // A jump back: everything read ahead dropped, depth 0, counted.
  ASSERT_TRUE(eventually([&] { return readAheadDone(); }));
  Got g = get(2);
  ASSERT_EQ(g.result, E_OK);
  EXPECT_EQ(std::string(dataOf(bufferOf(g.bufWord)), static_cast<size_t>(g.count)), fileBlock(2));
  EXPECT_EQ(put(g.bufWord), E_OK);
  EXPECT_EQ(InodeScanInstance::nReset, 1);
  EXPECT_EQ(instance(7)->nextBlockNo, 3);
  EXPECT_EQ(instance(7)->prefetchDepth, 0);
}

// The module's words are checked: a stripe group that is not one of the
// node's, a block outside the inode file, a snapshot that does not exist,
// a panicked file system; and only a buffer handed out and not yet given
// back may be freed, once.
TEST_F(InodeScan, BadRecordsAreRefused)
{
  InodeScanInstance::maxThinkTime = HiResTime(3600, 0);
  char *notAGroup = static_cast<char *>(shSeg()->unpinnedMallocPool.shAlloc(4096, mdShort, muGeneral, nullptr, "t"));
  memset(notAGroup, 0, 4096);
  struct GetCase
  {
    const char *what;
    int64_t position;
    int32_t snapId;
    StripeGroup *sgP;  // the test's own when null, unless noGroup
    bool noGroup;
    Errno want;
  } gets[] = {
    {"no stripe group", 0, 0, nullptr, true, E_INVAL},
    {"not a stripe group", 0, 0, reinterpret_cast<StripeGroup *>(notAGroup), false, E_INVAL},
    {"negative block", -1, 0, nullptr, false, E_INVAL},
    {"far past the end", nBlocks + 1, 0, nullptr, false, E_INVAL},
    {"no such snapshot", 0, 42, nullptr, false, E_NOENT},
  };
  for (const GetCase &c : gets)
  {
    SCOPED_TRACE(c.what);
    auto *p = record<MBGetInodeBlockParms>(8);
    if (c.noGroup)
      p->sgP = nullptr;
    else
      p->sgP = c.sgP != nullptr ? c.sgP : d.sg;
    p->snapId = c.snapId;
    p->scanId = 5;
    p->position = c.position;
    HandleMBGetInodeBlock(&p->hdr);
    EXPECT_EQ(p->result, c.want);
    EXPECT_EQ(p->bufP.kernelForm(), 0u);
    EXPECT_EQ(p->count, 0);
    freeRecord(p);
  }
  EXPECT_EQ(InodeScanInstance::nHandedOut(), 0);

  // A panicked file system: 666, nothing read.
  d.sg->panicked = 1;
  EXPECT_EQ(get(0, 6).result, E_PANIC);
  d.sg->panicked = 0;
  EXPECT_EQ(InodeScanInstance::nFetchSync, 0);

  // Two blocks handed out; the second request reads the first ahead.
  Got a = get(0, 9), b = get(1, 9);
  ASSERT_EQ(a.result, E_OK);
  ASSERT_EQ(b.result, E_OK);
  ASSERT_TRUE(eventually([&] { return readAheadDone(); }));
  InodeScanInstance *isiP = instance(9);
  ASSERT_NE(isiP, nullptr);
  Buffer *aheadP = isiP->prefetchedBlocksP[InodeScanInstance::slotNo(2)].ibBufP;
  ASSERT_NE(aheadP, nullptr);
  struct PutCase
  {
    const char *what;
    uint32_t word;
    Errno want;
  } puts[] = {
    {"nothing named", 0, E_OK},
    {"outside the segment", 0x1000u, E_INVAL},
    {"inside a handed-out buffer", a.bufWord + 4, E_INVAL},
    {"a read-ahead buffer still the scan's", toKernelForm(aheadP), E_INVAL},
    {"not a buffer", toKernelForm(notAGroup), E_INVAL},
    {"handed out", a.bufWord, E_OK},
    {"given back already", a.bufWord, E_INVAL},
  };
  for (const PutCase &c : puts)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(put(c.word), c.want);
  }
  EXPECT_EQ(isiP->prefetchedBlocksP[InodeScanInstance::slotNo(2)].ibBufP, aheadP);
  EXPECT_EQ(aheadP->getInUse(), 1);
  EXPECT_EQ(InodeScanInstance::nHandedOut(), 1);
  EXPECT_EQ(put(b.bufWord), E_OK);
  EXPECT_EQ(InodeScanInstance::nHandedOut(), 0);
  shSeg()->unpinnedMallocPool.shFree(notAGroup, muGeneral);
}

// The dump: the limits, the statistics, and each scan with its id high
// word first and the blocks read ahead from its next block on.
TEST_F(InodeScan, TheDumpShowsTheLimitsTheCountsAndEachScan)
{
  const int64_t id = (int64_t{5} << 32) | 9;
  Got g = get(0, id);
  ASSERT_EQ(g.result, E_OK);
  ASSERT_EQ(put(g.bufWord), E_OK);
  testing::internal::CaptureStdout();
  InodeScanInstance::DumpAll();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string want[] = {
    "\nInodeScanInstance dump\n",
    "config: maxPrefetchDepth 8 maxPrefetchThreads 16 maxThinkTime 0.010\n",
    "stats: nStart 1 nReset 0 nFastFetch 0 nSlowFetch 1 nPrefetch 0\n",
    "       nFetch Sync 1 Wait 0 Ready 0 nStealCalls 0 nStolen 0\n",
    " snapId 0 id 5:9 busy 0 lastFetch ",
    "  nextBlockNo 1 fileSizeInBlocks " + std::to_string(nBlocks) + " prefetchDepth 0\n",
  };
  for (const std::string &w : want)
    EXPECT_NE(out.find(w), std::string::npos) << w << " in\n" << out;
}

// The page pool may take back a read-ahead block, but not the one a busy
// scan is about to take, nor a buffer handed to the module.
TEST_F(InodeScan, ThePoolStealsOnlyIdleReadAheadBlocks)
{
  InodeScanInstance::maxThinkTime = HiResTime(3600, 0);
  Got a = get(0, 3), b = get(1, 3), c = get(2, 3);
  ASSERT_EQ(c.result, E_OK);
  ASSERT_TRUE(eventually([&] { return readAheadDone(); }));
  InodeScanInstance *isiP = instance(3);
  ASSERT_NE(isiP, nullptr);
  Buffer *nextP = isiP->prefetchedBlocksP[InodeScanInstance::slotNo(3)].ibBufP;
  Buffer *laterP = isiP->prefetchedBlocksP[InodeScanInstance::slotNo(4)].ibBufP;
  ASSERT_NE(nextP, nullptr);
  ASSERT_NE(laterP, nullptr);
  unsigned short seq = 0;
  EXPECT_EQ(InodeScanInstance::StealCallback(bufferOf(a.bufWord), nullptr, 0, 1, &seq), 16);
  isiP->busy = 1;
  EXPECT_EQ(InodeScanInstance::StealCallback(nextP, nullptr, 0, 1, &seq), 16);
  EXPECT_EQ(InodeScanInstance::StealCallback(laterP, nullptr, 0, 1, &seq), 0);
  isiP->busy = 0;
  EXPECT_EQ(InodeScanInstance::nStolen, 1);
  EXPECT_EQ(isiP->prefetchedBlocksP[InodeScanInstance::slotNo(4)].ibStatus, InodeBlock::ibsEmpty);
  delete laterP;  // the pool's now
  // The stolen block is read again when the scan asks for it.
  for (uint32_t w : {a.bufWord, b.bufWord, c.bufWord})
    EXPECT_EQ(put(w), E_OK);
  Got d3 = get(3, 3);
  ASSERT_TRUE(eventually([&] { return readAheadDone(); }));
  int syncBefore = InodeScanInstance::nFetchSync;
  Got d4 = get(4, 3);
  ASSERT_EQ(d4.result, E_OK);
  EXPECT_EQ(InodeScanInstance::nFetchSync, syncBefore + (isiP->prefetchDepth > 0 ? 0 : 1));
  EXPECT_EQ(std::string(dataOf(bufferOf(d4.bufWord)), static_cast<size_t>(d4.count)), fileBlock(4));
  EXPECT_EQ(put(d3.bufWord), E_OK);
  EXPECT_EQ(put(d4.bufWord), E_OK);
}

}  // namespace
