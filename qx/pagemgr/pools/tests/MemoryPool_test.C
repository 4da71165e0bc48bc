// The heap pools over a segment in plain memory (FakeSegment.h): block
// layout, where blocks come from, merging, growth, the region sources,
// exhaustion by trigger point, damage and the statistics.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/pagemgr/pools/BaseMemoryPoolAllocator.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/pagemgr/ReclaimRequest.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/assertText.h"

void PrintTo(const FreeRun &r, std::ostream *os)
{
  *os << "{0x" << std::hex << r.addr << std::dec << ", " << r.len << "}";
}

namespace {

constexpr uintptr_t kPool1Big = 0x68100014u;  // first region: 1 MB chunk, start stepped by 4
constexpr uintptr_t kPool2Big = 0x68200014u;
constexpr uintptr_t kPool3Big = 0x6C100014u;  // 256 KB of token memory
constexpr int kMBRegionFree = 1048536;        // (1048576 - 4 - 32) rounded down to 8
constexpr int kTmRegionFree = 262104;

class PoolTest : public ::testing::Test
{
 protected:
  void SetUp() override { fs.create(); }
  void TearDown() override { fs.destroy(); }

  // An allocation that must succeed.
  void *get(MemoryPool &pool, int n, MallocDuration d, MallocUse use = muGeneral)
  {
    Errno err = -1;
    void *p = pool.shAlloc(n, d, use, &err, "PoolTest");
    EXPECT_NE(p, nullptr) << n;
    EXPECT_EQ(err, E_OK);
    return p;
  }

  FakeSegment fs;
};

uintptr_t addr(const void *p)
{
  return reinterpret_cast<uintptr_t>(p);
}

TEST_F(PoolTest, BlockLayoutForEachSize)
{
  const struct
  {
    int n;
    int len;
  } cases[] = {{0, 40}, {1, 48}, {7, 48}, {8, 48}, {9, 56}, {100, 144}};
  MemoryPool &pool = fs.tm();
  static const char tag[] = "layout tag";
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.n);
    Errno err = -1;
    auto *p = static_cast<unsigned char *>(pool.shAlloc(c.n, mdShort, muGeneral, &err, tag));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, E_OK);
    auto *start = reinterpret_cast<BlockDelimiter *>(blockStart(p));
    EXPECT_EQ(blockStart(p) % 8, 4u);
    EXPECT_EQ(addr(p) % 8, 0u);
    EXPECT_EQ(start->getLen(), c.len);
    EXPECT_TRUE(start->isInUse());
    EXPECT_EQ(start->getPoolId(), 3);
    auto *end = reinterpret_cast<BlockDelimiter *>(blockStart(p) + c.len - 4);
    EXPECT_EQ(end->word, start->word);
    auto *hdr = reinterpret_cast<MemBlockHeader *>(start + 1);
    EXPECT_EQ(hdr->size, c.n);
    EXPECT_EQ(hdr->magic, MEM_BLOCK_HDR_MAGIC);
    EXPECT_EQ(hdr->tag, static_cast<uint32_t>(addr(tag)));
    for (int i = 0; i < c.n; i++)
      ASSERT_EQ(p[i], 0xBB) << i;
    // The trailer right after the payload rounded up to 8: for 0 bytes at
    // the payload itself.
    auto *trailer = reinterpret_cast<MemBlockTrailer *>(p + ((c.n + 7) & ~7));
    EXPECT_EQ(trailer->magic, MEM_BLOCK_TRAILER_MAGIC);
    EXPECT_EQ(trailer->size, c.n);
    // Newest first on the transient list.
    EXPECT_EQ(pool.transHdr.hdr.nextBlockP.get(), hdr);
  }
  EXPECT_EQ(pool.bytesInUse, 64 + 40 + 48 + 48 + 48 + 56 + 144);
  EXPECT_EQ(pool.bytesInUseByUse[muGeneral], 40 + 48 + 48 + 48 + 56 + 144);
  EXPECT_EQ(pool.nAllocs, 6);
}

TEST_F(PoolTest, AFreeBlockWithLessThan40ToSpareIsHandedOutWhole)
{
  MemoryPool &pool = fs.tm();
  // A free block of 240 between blocks in use.
  void *a = get(pool, 200, mdShort);
  get(pool, 8, mdShort);
  pool.shFree(a, muGeneral);
  ASSERT_EQ(freeList(pool), (std::vector<FreeRun>{{blockStart(a), 240}}));

  const struct
  {
    int n;         // need = n rounded to 8, + 40
    bool whole;
    int freeLeft;  // on the free list afterwards
  } cases[] = {{168, true, 0}, {176, true, 0}, {192, true, 0}, {200, true, 0},
               {160, false, 40}, {0, false, 200}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.n);
    int exact = pool.nExactMatches;
    int low = pool.nSplitLowFree;
    void *p = get(pool, c.n, mdShort, muTmTokens);
    EXPECT_EQ(blockStart(p), blockStart(a));
    EXPECT_EQ(blockLen(p), c.whole ? 240 : ((c.n + 7) & ~7) + 40);
    EXPECT_EQ(pool.nExactMatches, exact + (c.whole ? 1 : 0));
    EXPECT_EQ(pool.nSplitLowFree, low + (c.whole ? 0 : 1));
    EXPECT_EQ(pool.totalFreeBytes, c.freeLeft);
    // The slack of a whole block comes back with it.
    pool.shFree(p, muTmTokens);
    EXPECT_EQ(freeList(pool), (std::vector<FreeRun>{{blockStart(a), 240}}));
    EXPECT_EQ(pool.bytesInUseByUse[muTmTokens], 0);
  }
}

TEST_F(PoolTest, FreeingBetweenTwoFreeBlocksMergesBoth)
{
  MemoryPool &pool = fs.tm();
  void *a = get(pool, 100, mdShort);  // 144
  void *b = get(pool, 56, mdShort);   // 96
  void *c = get(pool, 200, mdShort);  // 240
  get(pool, 8, mdShort);
  pool.shFree(a, muGeneral);
  pool.shFree(c, muGeneral);
  EXPECT_EQ(pool.nMergePrior + pool.nMergeNext, 0);
  EXPECT_EQ(freeList(pool).size(), 2u);

  pool.shFree(b, muGeneral);
  EXPECT_EQ(pool.nMergePrior, 1);
  EXPECT_EQ(pool.nMergeNext, 1);
  EXPECT_EQ(freeList(pool), (std::vector<FreeRun>{{blockStart(a), 144 + 96 + 240}}));
  EXPECT_EQ(pool.totalFreeBytes, 480);
  EXPECT_EQ(pool.largestFreeBlockHint, 480);
  auto *end = reinterpret_cast<BlockDelimiter *>(blockStart(a) + 480 - 4);
  EXPECT_EQ(end->getLen(), 480);
  EXPECT_TRUE(end->isFree());
  // The freed bytes are filled.
  EXPECT_EQ(*static_cast<unsigned char *>(b), 0xDD);
}

TEST_F(PoolTest, NothingMergesWithTheBigBlock)
{
  MemoryPool &pool = fs.tm();
  void *low = get(pool, 16, mdShort);   // low end: the big block follows it
  void *high = get(pool, 16, mdLong);   // high end: the big block precedes it
  FreeRun big = bigBlock(pool);
  ASSERT_EQ(big.addr, blockStart(low) + 56);
  ASSERT_EQ(big.addr + big.len, blockStart(high));

  pool.shFree(low, muGeneral);
  pool.shFree(high, muGeneral);
  EXPECT_EQ(pool.nMergePrior + pool.nMergeNext, 0);
  EXPECT_EQ(bigBlock(pool), big);
  EXPECT_EQ(freeList(pool), (std::vector<FreeRun>{{blockStart(high), 56}, {blockStart(low), 56}}));
}

TEST_F(PoolTest, ShortLivedBlocksComeFromTheLowEndAtOrAfterTheRover)
{
  MemoryPool &pool = fs.ephemeral();
  void *d = get(pool, 360, mdTemp);  // 400
  get(pool, 8, mdTemp);
  void *b = get(pool, 760, mdTemp);  // 800
  get(pool, 8, mdTemp);
  pool.shFree(b, muGeneral);
  pool.shFree(d, muGeneral);
  // Newest first: d, then b.
  ASSERT_EQ(freeList(pool), (std::vector<FreeRun>{{blockStart(d), 400}, {blockStart(b), 800}}));

  // d is too short: b's low end, and the rover stays on b's remainder.
  void *x = get(pool, 560, mdTemp);  // 600
  EXPECT_EQ(blockStart(x), blockStart(b));
  EXPECT_EQ(pool.startScanP.get(), reinterpret_cast<FreeBlockHeader *>(blockStart(b) + 600));
  EXPECT_EQ(pool.nSplitLowFree, 1);
  // d fits as well, but the search starts at the rover.
  void *y = get(pool, 80, mdTemp);  // 120
  EXPECT_EQ(blockStart(y), blockStart(b) + 600);
  EXPECT_EQ(freeList(pool), (std::vector<FreeRun>{{blockStart(d), 400}, {blockStart(b) + 720, 80}}));
  EXPECT_EQ(pool.nSplitLowFree, 2);
  EXPECT_EQ(pool.nSplitLowBig, 4);
}

TEST_F(PoolTest, LongLivedBlocksComeFromTheHighEndOfTheBigBlock)
{
  MemoryPool &pool = fs.unpinned();
  ASSERT_EQ(bigBlock(pool), (FreeRun{kPool2Big, kMBRegionFree}));
  void *p = get(pool, 1000, mdLong);
  EXPECT_EQ(blockStart(p), kPool2Big + kMBRegionFree - 1040);
  void *q = get(pool, 1, mdPermanent);
  EXPECT_EQ(blockStart(q), kPool2Big + kMBRegionFree - 1040 - 48);
  EXPECT_EQ(bigBlock(pool), (FreeRun{kPool2Big, kMBRegionFree - 1088}));
  EXPECT_EQ(pool.nSplitHighBig, 2);

  // Short-lived ones take the big block's low end in a pool that has both.
  void *s = get(fs.tm(), 8, mdShort);
  EXPECT_EQ(blockStart(s), kPool3Big);
  EXPECT_EQ(bigBlock(fs.tm()), (FreeRun{kPool3Big + 48, kTmRegionFree - 48}));
}

TEST_F(PoolTest, LongLivedBlocksUseTheFreeListWhenTheBigBlockIsTooShort)
{
  MemoryPool &pool = fs.unpinned();
  void *x = get(pool, 100000, mdLong);  // high end
  get(pool, 8, mdLong);
  get(pool, kMBRegionFree - 100040 - 48 - 50000, mdLong);  // leaves about 50 KB
  pool.shFree(x, muGeneral);
  ASSERT_LT(bigBlock(pool).len, 80040);
  ASSERT_GE(pool.totalFreeBytes, 65536);

  size_t chunks = fs.chunkKB.size();
  void *z = get(pool, 80000, mdLong);
  EXPECT_EQ(blockStart(z), blockStart(x) + 100040 - 80040);
  EXPECT_EQ(pool.nSplitHighFree, 1);
  EXPECT_EQ(fs.chunkKB.size(), chunks);
}

TEST_F(PoolTest, WhenNothingFitsTheBigBlockJoinsTheFreeListAndARegionIsAdded)
{
  MemoryPool &pool = fs.unpinned();
  get(pool, 900000, mdLong);
  FreeRun old = bigBlock(pool);
  char *oldEnd = pool.lastRegionP.get();
  ASSERT_EQ(fs.chunkKB, (std::vector<uint32_t>{1024, 1024}));

  void *p = get(pool, 200000, mdLong);
  EXPECT_EQ(fs.chunkKB, (std::vector<uint32_t>{1024, 1024, 1024}));
  EXPECT_EQ(freeList(pool), (std::vector<FreeRun>{old}));
  EXPECT_EQ(pool.totalFreeBytes, old.len);
  EXPECT_EQ(pool.largestFreeBlockHint, old.len);
  EXPECT_EQ(pool.bytesCommitted, 2 * 1048576);
  // The new region follows the old one; the block is at its high end.
  auto *oldEndSentinel = reinterpret_cast<RegionSentinel *>(oldEnd);
  EXPECT_EQ(addr(oldEndSentinel->link.get()), FakeSegment::kChunks + 2 * 1048576 + 4);
  EXPECT_EQ(addr(pool.lastRegionP.get()), FakeSegment::kChunks + 3 * 1048576 - 4 - 16);
  EXPECT_EQ(blockStart(p), FakeSegment::kChunks + 3 * 1048576 - 4 - 16 - 200040);
  EXPECT_EQ(bigBlock(pool), (FreeRun{FakeSegment::kChunks + 2 * 1048576 + 20, kMBRegionFree - 200040}));
}

// A free list of many blocks too short for a request is walked only in
// part while the big block can serve; the rest before the pool grows.
TEST_F(PoolTest, AFreeListOfShortBlocksIsSearchedInPartWhileTheBigBlockServes)
{
  MemoryPool &pool = fs.unpinned();
  void *fit = get(pool, 2000, mdShort);  // 2040: the one block that fits
  get(pool, 8, mdShort);
  std::vector<void *> shorts;
  for (int i = 0; i < 300; i++)
  {
    shorts.push_back(get(pool, 80, mdShort));  // 120
    get(pool, 8, mdShort);
  }
  // Newest first: the 300 short blocks, then the one that fits.
  pool.shFree(fit, muGeneral);
  for (void *p : shorts)
    pool.shFree(p, muGeneral);
  ASSERT_EQ(freeList(pool).size(), 301u);
  ASSERT_EQ(freeList(pool).back(), (FreeRun{blockStart(fit), 2040}));
  ASSERT_GE(pool.largestFreeBlockHint, 2040);

  const int examinedBefore = pool.nBlocksExamined;
  const FreeRun big = bigBlock(pool);
  void *p = get(pool, 1000, mdShort);  // 1040
  EXPECT_LE(pool.nBlocksExamined - examinedBefore, 64);
  EXPECT_EQ(blockStart(p), big.addr);
  EXPECT_EQ(freeList(pool).size(), 301u);
  // The next search goes on where the last one stopped.
  get(pool, 1000, mdShort);
  EXPECT_LE(pool.nBlocksExamined - examinedBefore, 128);

  // With the big block used up, the whole list is searched and its one
  // fit handed out before a region is added.
  get(pool, bigBlock(pool).len - 40, mdLong);
  ASSERT_EQ(bigBlock(pool).len, 0);
  const size_t chunks = fs.chunkKB.size();
  void *q = get(pool, 1000, mdShort);
  EXPECT_EQ(blockStart(q), blockStart(fit));
  EXPECT_EQ(fs.chunkKB.size(), chunks);
}

TEST_F(PoolTest, AnExhaustedPoolFailsWithENOMEM)
{
  fs.destroy();
  fs.create(2 * 1048576 + 102400);  // each pool 1 MB, then 100 KB left
  MemoryPool &pool = fs.unpinned();
  void *a = get(pool, 500000, mdLong);
  ASSERT_NE(a, nullptr);
  Errno err = -1;
  EXPECT_EQ(pool.shAlloc(600000, mdLong, muGeneral, &err, "big"), nullptr);
  EXPECT_EQ(err, E_NOMEM);
  EXPECT_EQ(fs.chunkKB.back(), 1024u);  // nothing asked of the module beyond the budget
  EXPECT_EQ(fs.chunkKB.size(), 2u);
  // The big block went to the free list, which still serves what fits.
  EXPECT_EQ(bigBlock(pool).len, 0);
  EXPECT_EQ(pool.totalFreeBytes, kMBRegionFree - 500040);
  void *b = get(pool, 300000, mdLong);
  EXPECT_EQ(blockStart(b), kPool2Big + kMBRegionFree - 500040 - 300040);
  // The other pool's growth takes what is left of the budget.
  get(fs.ephemeral(), 1000000, mdTemp);
  get(fs.ephemeral(), 90000, mdTemp);
  EXPECT_EQ(fs.chunkKB, (std::vector<uint32_t>{1024, 1024, 100}));
  EXPECT_EQ(fs.seg()->discontigSource.base.totalBytesAssigned, 2 * 1048576 + 102400);
  // No size overflows into a small block.
  EXPECT_EQ(pool.shAlloc(0x7FFFFFF0, mdLong, muGeneral, &err, "max"), nullptr);
  EXPECT_EQ(err, E_NOMEM);
}

TEST_F(PoolTest, TheModuleRefusingAChunkFailsTheAllocation)
{
  fs.refuseChunks = true;
  Errno err = -1;
  EXPECT_EQ(fs.unpinned().shAlloc(2000000, mdLong, muGeneral, &err, "huge"), nullptr);
  EXPECT_EQ(err, E_NOMEM);
  EXPECT_EQ(fs.chunkKB, (std::vector<uint32_t>{1024, 1024, 1954}));
  EXPECT_EQ(fs.seg()->discontigSource.base.totalBytesAssigned, 2 * 1048576);
}

TEST_F(PoolTest, FirstRegionsAndTheirSources)
{
  SharedSeg *s = fs.seg();
  EXPECT_EQ(fs.chunkKB, (std::vector<uint32_t>{1024, 1024}));
  const struct
  {
    MemoryPool *pool;
    int id;
    int committed;
    uintptr_t big;
    int bigLen;
  } pools[] = {
    {&s->ephemeralMallocPool, 1, 1048576, kPool1Big, kMBRegionFree},
    {&s->unpinnedMallocPool, 2, 1048576, kPool2Big, kMBRegionFree},
    {&s->tmMallocPool, 3, 262144, kPool3Big, kTmRegionFree},
  };
  for (const auto &p : pools)
  {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.pool->poolId, p.id);
    EXPECT_EQ(p.pool->bytesCommitted, p.committed);
    EXPECT_EQ(p.pool->bytesInUse, 64);
    EXPECT_EQ(bigBlock(*p.pool), (FreeRun{p.big, p.bigLen}));
    EXPECT_EQ(addr(p.pool->firstRegionP.get()), p.big - 16);
    EXPECT_EQ(addr(p.pool->lastRegionP.get()), p.big + p.bigLen);
    auto *first = reinterpret_cast<RegionSentinel *>(p.pool->firstRegionP.get());
    EXPECT_EQ(first->head.word, 16u | 4u | static_cast<uint32_t>(p.id));
    EXPECT_EQ(first->tail.word, first->head.word);
    EXPECT_EQ(first->regionLen, p.bigLen + 32);
    EXPECT_EQ(first->link.get(), p.pool->lastRegionP.get());
    EXPECT_TRUE(reinterpret_cast<RegionSentinel *>(p.pool->lastRegionP.get())->link.isNull());
    EXPECT_EQ(p.pool->startScanP.get(), &p.pool->freeListHead);
    EXPECT_EQ(p.pool->freeListHead.delim.word, static_cast<uint32_t>(p.id));
    EXPECT_EQ(p.pool->transHdr.hdr.nextBlockP.get(), &p.pool->transHdr.hdr);
    EXPECT_EQ(p.pool->permHdr.trailer.magic, MEM_BLOCK_TRAILER_MAGIC);
    EXPECT_EQ(p.pool->sharedWithKernel, p.id == 3 ? 0 : 1);
  }
  // Limits: 90 and 95 per cent of the budget in whole hundreds.
  EXPECT_EQ(s->ephemeralMallocPool.memUsageLimit, 167772 * 90);
  EXPECT_EQ(s->ephemeralMallocPool.memUsageHardLimit, 167772 * 95);
  EXPECT_EQ(s->tmMallocPool.memUsageLimit, 167772 * 90);
  EXPECT_EQ(s->discontigSource.base.totalBytesAssigned, 2 * 1048576);
  EXPECT_EQ(s->contigSource.base.totalBytesAssigned, 262144);
  EXPECT_EQ(addr(s->contigSource.nextVirtAddrP.get()), FakeSegment::kToken + 262144);
  // The module's chunks are recorded in the segment's own table.
  EXPECT_EQ(s->segMemMapCnt, 2);
  EXPECT_EQ(s->segMemMapping[1].vaddr, FakeSegment::kChunks + 1048576);
  EXPECT_EQ(s->segMemMapping[1].vindex, 1);
}

TEST_F(PoolTest, ASmallBudgetGivesTheSecondPoolWhatIsLeftInWholeKilobytes)
{
  fs.destroy();
  fs.create(1048576 + 524288 + 100);
  EXPECT_EQ(fs.chunkKB, (std::vector<uint32_t>{1024, 512}));
  EXPECT_EQ(fs.unpinned().bytesCommitted, 524288);
}

TEST_F(PoolTest, AContiguousSourceNeverHandsOutTheLastPieceOfItsRange)
{
  const struct
  {
    uintptr_t start;
    int len;
    int budget;
    std::vector<int> pieces;  // lengths granted for requests of 1, 131072, 131073, ... bytes
  } cases[] = {
    {FakeSegment::kToken, 4 * 131072, 4 * 131072, {131072, 131072, 131072, 0}},
    {FakeSegment::kToken, 4 * 131072 + 4096, 4 * 131072 + 4096, {131072, 131072, 131072, 131072}},
    // An unaligned start: the range moves to the next page and shrinks.
    {FakeSegment::kToken + 16, 4 * 131072, 4 * 131072 - 4096, {131072, 131072, 131072, 0}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.len);
    alignas(ContigMemoryPoolAllocator) char srcMem[sizeof(ContigMemoryPoolAllocator)] = {};
    auto &src = *reinterpret_cast<ContigMemoryPoolAllocator *>(srcMem);
    src.initContigPool(reinterpret_cast<char *>(c.start), c.len, 0);
    EXPECT_EQ(src.base.absoluteMaxBytes, c.budget);
    EXPECT_EQ(src.base.contiguous, 1);
    EXPECT_EQ(addr(src.nextVirtAddrP.get()) % 4096, 0u);
    std::vector<int> got;
    uintptr_t expect = addr(src.nextVirtAddrP.get());
    for (int bytes : {1, 131072, 100000, 2})
    {
      char *start = nullptr;
      int len = -1;
      Errno err = src.base.assignFromPool(bytes, &start, &len);
      got.push_back(len);
      if (len > 0)
      {
        EXPECT_EQ(err, E_OK);
        EXPECT_EQ(addr(start), expect);
        expect += len;
      }
      else
      {
        EXPECT_EQ(err, E_NOMEM);
        EXPECT_EQ(start, nullptr);
      }
    }
    EXPECT_EQ(got, c.pieces);
    EXPECT_EQ(src.base.totalBytesAssigned, c.budget == 4 * 131072 + 4096 ? 4 * 131072 : 3 * 131072);
  }
  // A request of more than a piece is rounded up to whole pieces.
  alignas(ContigMemoryPoolAllocator) char bigMem[sizeof(ContigMemoryPoolAllocator)] = {};
  auto &big = *reinterpret_cast<ContigMemoryPoolAllocator *>(bigMem);
  big.initContigPool(reinterpret_cast<char *>(FakeSegment::kToken), 1 << 20, 0);
  int len = 0;
  EXPECT_NE(big.assignFromContigPool(131072 + 40, &len), nullptr);
  EXPECT_EQ(len, 262144);
}

TEST_F(PoolTest, AnArmedNomemTriggerFailsEveryNthAllocation)
{
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the trigger's name lies on the C heap, which lies above 4 GB under ASan";
#endif
  initSegmentPoolTriggers(fs.seg());
  MemoryPool &pool = fs.unpinned();
  EXPECT_STREQ(pool.triggerNameP.get(), "nomemError.2");
  EXPECT_STREQ(fs.tm().triggerNameP.get(), "nomemError.3");
  // The points themselves live in the unpinned pool, the newest first.
  MemBlockHeader *newest = pool.transHdr.hdr.nextBlockP.get();
  EXPECT_EQ(newest->payload(), reinterpret_cast<char *>(fs.tm().errorInjectorP.get()));
  EXPECT_STREQ(static_cast<const char *>(sxPtr(newest->tag)), "TriggerPoint");
  for (MemoryPool *p : {&fs.ephemeral(), &pool})
  {
    EXPECT_GE(addr(p->errorInjectorP.get()), kPool2Big);
    EXPECT_LT(addr(p->errorInjectorP.get()), kPool2Big + kMBRegionFree);
  }

  ::testing::internal::CaptureStdout();
  TriggerPoint::arm("nomemError.2", 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Enabling trigger point nomemError.2 to go off in 3 passes\n");
  std::string pattern;
  for (int i = 0; i < 7; i++)
  {
    Errno err = -1;
    void *p = pool.shAlloc(64, mdLong, muGeneral, &err, "nomem");
    pattern += p != nullptr ? "+" : (err == E_NOMEM ? "-" : "?");
  }
  EXPECT_EQ(pattern, "++-++-+");
  // Other pools are not affected.
  Errno err = -1;
  for (int i = 0; i < 4; i++)
    EXPECT_NE(fs.ephemeral().shAlloc(64, mdTemp, muGeneral, &err, "other"), nullptr);

  ::testing::internal::CaptureStdout();
  TriggerPoint::arm("nomemError.2", -1);
  TriggerPoint::arm("nomemError.3", 0);
  ::testing::internal::GetCapturedStdout();
  for (int i = 0; i < 4; i++)
  {
    EXPECT_NE(pool.shAlloc(64, mdLong, muGeneral, &err, "off"), nullptr);
    EXPECT_NE(fs.tm().shAlloc(64, mdLong, muGeneral, &err, "zero"), nullptr);
  }
}

TEST_F(PoolTest, DamageAndMisuseAreFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemoryPool &pool = fs.unpinned();
  auto *p = static_cast<unsigned char *>(get(pool, 8, mdLong));
  const struct
  {
    const char *what;
    std::function<void()> damage;
    const char *text;
  } cases[] = {
    {"header", [&] { p[-1] ^= 1; }, "Attempt to delete an object whose header has been corrupted"},
    {"one byte past the payload", [&] { p[8] = 0; },
     "Attempt to delete an object at whose trailer has been corrupted"},
    {"size", [&] { reinterpret_cast<int32_t *>(p)[-2] = 1 << 20; },
     "Attempt to delete an object at whose trailer has been corrupted"},
    {"end word", [&] { reinterpret_cast<uint32_t *>(p + 16)[0] += 8; },
     "thisLen == thisTrailerP->getLen()"},
    {"double free", [&] { pool.shFree(p, muGeneral); },
     "Attempt to delete an object whose header has been corrupted"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
      {
        c.damage();
        pool.shFree(p, muGeneral);
      },
      quoted(c.text));
  }
  void *other = get(fs.tm(), 8, mdLong);
  EXPECT_DEATH(pool.shFree(other, muGeneral), quoted("thisHeaderP->getPoolId() == poolId"));
  Errno err;
  EXPECT_DEATH(pool.shAlloc(-1, mdLong, muGeneral, &err, "neg"), quoted("minBytes >= 0"));
  EXPECT_DEATH(pool.shAlloc(8, mdTemp, muGeneral, &err, "temp"), quoted("pool accepts the duration"));
  EXPECT_DEATH(fs.ephemeral().shAlloc(8, mdShort, muGeneral, &err, "short"),
               quoted("pool accepts the duration"));
}

TEST_F(PoolTest, FreeingNullChangesNothingAndResetKeepsTheBytesInUse)
{
  MemoryPool &pool = fs.tm();
  get(pool, 100, mdShort, muTmTokens);
  pool.shFree(nullptr, muGeneral);
  EXPECT_EQ(pool.nFrees, 0);
  EXPECT_EQ(pool.nAllocs, 1);
  pool.resetStats();
  EXPECT_EQ(pool.nAllocs, 0);
  EXPECT_EQ(pool.nSplitLowBig, 0);
  EXPECT_EQ(pool.bytesInUse, 64 + 144);
  EXPECT_EQ(pool.bytesInUseByUse[muTmTokens], 144);
}

int reclaimRequests = 0;

TEST_F(PoolTest, AFullPoolAsksForReclaimInMultiNodeMode)
{
  MemoryPool &pool = fs.tm();
  void (*savedP)(int, int) = reclaimIfNeededHookP;
  reclaimIfNeededHookP = [](int level, int client) {
    EXPECT_EQ(level, 0);
    EXPECT_EQ(client, 0);
    reclaimRequests++;
  };
  int before = reclaimRequests;
  get(pool, 8, mdShort);
  EXPECT_EQ(reclaimRequests, before);
  pool.bytesInUse = pool.memUsageHardLimit + 1;
  get(pool, 8, mdShort);
  EXPECT_EQ(reclaimRequests, before + 1);
  multiNode = 0;
  get(pool, 8, mdShort);
  multiNode = 1;
  EXPECT_EQ(reclaimRequests, before + 1);
  reclaimIfNeededHookP = savedP;
}

TEST_F(PoolTest, ARegionIsLaidOutWithItsFreeBlockWordAt4Mod8)
{
  MemoryPool &pool = fs.tm();
  for (uintptr_t start : {FakeSegment::kToken + 0x100000u, FakeSegment::kToken + 0x100004u})
  {
    SCOPED_TRACE(start);
    FreeBlockHeader *freeP = nullptr;
    int committed = pool.bytesCommitted;
    pool.formatRegion(reinterpret_cast<char *>(start), 1000, &freeP);
    uintptr_t s = start % 8 == 0 ? start + 4 : start;
    EXPECT_EQ(addr(freeP), s + 16);
    EXPECT_EQ(addr(freeP) % 8, 4u);
    int freeLen = (1000 - static_cast<int>(s - start) - 32) & ~7;
    EXPECT_EQ(freeP->getLen(), freeLen);
    EXPECT_TRUE(freeP->delim.isFree());
    EXPECT_EQ(reinterpret_cast<RegionSentinel *>(s + 16 + freeLen)->head.getLen(), 16);
    EXPECT_EQ(pool.bytesCommitted, committed + 1000);
    EXPECT_EQ(addr(pool.lastRegionP.get()), s + 16 + freeLen);
  }
  EXPECT_DEATH(
    {
      FreeBlockHeader *freeP;
      pool.formatRegion(reinterpret_cast<char *>(FakeSegment::kToken + 0x200000u), 40, &freeP);
    },
    quoted("freeLen >= (sizeof(FreeBlockHeader) + sizeof(BlockDelimiter))"));
}

TEST_F(PoolTest, ShowStatsPrintsTheCountersAndTheSource)
{
  MemoryPool &pool = fs.tm();
  void *a = get(pool, 100, mdShort, muTmTokens);
  get(pool, 8, mdLong, muTmTokens);
  pool.shFree(a, muTmTokens);
  ::testing::internal::CaptureStdout();
  pool.showStats();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string want =
    "\nStatistics for MemoryPool id 3 at 0x68001E90:\n"
    "         112 bytes in use\n"
    "    15099480 limit on memory usage\n"
    "    15938340 hard limit on memory usage\n"
    "    16777216 absolute maximum bytes\n"
    "           0 count of memory reductions\n"
    "      262144 bytes committed to regions\n"
    "      261912 bytes contiguous and committed but unused\n"
    "           2 allocations\n"
    "           0 free blocks examined when allocating\n"
    "           0 searches of the free list that did not succeed\n"
    "           0 messages to daemon to perform addRegion for kernel\n"
    "           0 exact matches when allocating\n"
    "           0 blocks allocated by splitting low part from free block\n"
    "           0 blocks allocated by splitting high part from free block\n"
    "           1 blocks allocated by splitting low part from big free block\n"
    "           1 blocks allocated by splitting high part from big free block\n"
    "           1 frees\n"
    "           0 merges with prior free block when freeing\n"
    "           0 merges with next free block when freeing\n"
    "\n"
    "           0 bytes in use by muGeneral\n"
    "          48 bytes in use by muTmTokens\n";
  for (const char *name : {"muTmByteRanges", "muTmClientRanges", "muFsBufferDesc", "muFsIndBlockDesc",
                           "muFsOpenFile", "muFsCompactOpenFile", "muFsBuffer", "muTmBitmap",
                           "muTmTokenSubpool", "muTmBitmapSubpool", "muDiskAddrBuff", "muMemoryDesc",
                           "muFsFileset"})
    want += std::string("           0 bytes in use by ") + name + "\n";
  want +=
    "\nContents of MemoryPool 3 at 0x68001E90:\n"
    "  Start of first region 0x6C100004 (0x6C100004)\n"
    "  End of last region 0x6C13FFEC (0x6C13FFEC)\n"
    "  largestFreeBlockHint 144 totalFreeBytes 144\n"
    "  startScanP 0x68001ED4 (0x68001ED4) bigFreeBlock 0x6C1000A4 (0x6C1000A4)\n"
    "\n  ContigMemoryPoolAllocator:\n"
    "    absoluteMaxBytes 16777216 totalBytesAssigned 262144\n"
    "    nextVirtAddrP 0x6C140000 (0x6C140000) virtAddrLimitP 0x6D100000 (0x6D100000)\n";
  EXPECT_EQ(out, want);

  ::testing::internal::CaptureStdout();
  fs.ephemeral().allocatorP->dumpPool();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\n  DiscontigMemoryPoolAllocator:\n"
            "    absoluteMaxBytes 16777216 totalBytesAssigned 2097152\n"
            "\n"
            "  Shared Segment base: vaddr 68000000 kvaddr c0000000 KB 42 vindex 0\n"
            "\n"
            "  Additional memory chunks for Shared Segment\n"
            "  mapping              vaddr             kvaddr     KB vindex\n"
            "  ------- ------------------ ------------------ ------ ------\n"
            "        0 0x        68100000 0x        C0100000   1024      0\n"
            "        1 0x        68200000 0x        C0200000   1024      1\n");
}

}  // namespace
