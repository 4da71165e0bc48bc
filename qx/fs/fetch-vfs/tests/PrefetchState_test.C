// Access-pattern detection and the prefetch strategy: tables of access
// sequences with the pattern, the strategy and the positions they give,
// the short-run prediction, the limits of the cursors and the dump; the
// fetch request's thread names and the widening of sequential reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/fs/fetch-vfs/PrefetchState.h"
#include "qx/tasking/Thread.h"

namespace {

const int32_t KiB256 = 262144;
const int SHIFT256 = 18;

struct Access
{
  bool isRead;
  int64_t offset;
  int64_t len;
  bool rederive;  // expected result
};

// Records the accesses as the read and write paths do: the strategy is
// re-derived whenever asked to.
void run(PrefetchState &ps, int32_t B, int shift, const std::vector<Access> &accesses)
{
  for (const Access &a : accesses)
  {
    int32_t predicted = -1;
    bool r = ps.updateAccessHistoryM(a.isRead, a.offset, a.offset / B, a.len, B, &predicted);
    EXPECT_EQ(r, a.rederive) << "access " << a.len << "@" << a.offset;
    EXPECT_NE(predicted, -1);
    if (r)
      ps.initPrefetchStrategyM(B, shift);
  }
}

struct PatternCase
{
  const char *name;
  int32_t blockSize;
  int shift;
  bool allowFuzzy;
  std::vector<Access> accesses;
  int32_t pattern;
  int32_t strategy;
  int64_t nextPrefetchBlock;
  int64_t startOffset;
  int64_t limit;
  uint16_t couldUse;
};

TEST(BlockFetchPattern, AccessSequencesGiveThePatternAndStrategy)
{
  const int32_t B = KiB256;
  const PatternCase cases[] = {
      {"first read is sequential", B, SHIFT256, false, {{true, 0, 4096, true}}, accSequential, preBlockUp, 1, B,
       PRE_NO_LIMIT, 1},
      {"sequential continues", B, SHIFT256, false,
       {{true, 0, 4096, true}, {true, 4096, 4096, false}, {true, 8192, 4096, false}}, accSequential, preBlockUp, 1, B,
       PRE_NO_LIMIT, 1},
      {"run ends", B, SHIFT256, false,
       {{true, 0, 4096, true}, {true, 4096, 4096, false}, {true, 8192, 4096, false}, {true, 20000, 4096, true}},
       accRandom, preNone, 1, B, PRE_NO_LIMIT, 0},
      {"strided 1000, gap below a block", B, SHIFT256, false,
       {{true, 500, 100, false}, {true, 1500, 100, false}, {true, 2500, 100, true}}, accStrided, preBlockUp, 1, B,
       PRE_NO_LIMIT, 1},
      {"strided, gap above a block: exact", 4096, 12, false,
       {{true, 0, 100, true}, {true, 10000, 100, true}, {true, 20000, 100, true}, {true, 30000, 100, false}},
       accStrided, preExact, 30000 / 4096, 30000, PRE_NO_LIMIT, 1},
      {"strided down: blockDown", 4096, 12, false,
       {{true, 100000, 100, false}, {true, 99000, 100, false}, {true, 98000, 100, true}}, accStrided, preBlockDown,
       98000 / 4096 - 1, (98000 / 4096 - 1) * 4096, PRE_NO_LIMIT, 1},
      {"large random access: three blocks", B, SHIFT256, false, {{true, 5 * B, 3 * B, false}}, accRandom,
       preBlockUp, 6, 6 * int64_t{B}, 8 * int64_t{B} - 1, 3},
      {"random access of 2.5 blocks", B, SHIFT256, false, {{true, 5 * B, 5 * B / 2, false}}, accRandom, preNone, 0,
       0, PRE_NO_LIMIT, 0},
      {"fuzzy inside the window", 4096, 12, true,
       {{true, 40960, 100, false}, {true, 40000, 100, true}, {true, 45000, 100, false}}, accFuzzySeq, preBlockUp,
       10, 40960, PRE_NO_LIMIT, 2},
      {"non power of two block", 3000, 0, false, {{true, 0, 3000, true}, {true, 3000, 3000, false}},
       accSequential, preBlockUp, 1, 3000, PRE_NO_LIMIT, 1},
  };
  for (const PatternCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    PrefetchState ps;
    ps.init();
    ps.setAllowFuzzy(c.allowFuzzy);
    run(ps, c.blockSize, c.shift, c.accesses);
    // A large random access is derived by the read path on its own.
    if (ps.accPattern == accRandom && ps.prev1Len >= 3 * int64_t{c.blockSize})
      ps.initPrefetchStrategyM(c.blockSize, c.shift);
    else if (ps.accPattern == accRandom && ps.prefetchStrategy == preNone && c.accesses.size() == 1)
      ps.initPrefetchStrategyM(c.blockSize, c.shift);
    EXPECT_EQ(ps.accPattern, c.pattern);
    EXPECT_EQ(ps.prefetchStrategy, c.strategy);
    if (c.strategy != preNone)
    {
      EXPECT_EQ(ps.nextPrefetchBlock, c.nextPrefetchBlock);
      EXPECT_EQ(ps.prefetchBlockStartOffset, c.startOffset);
      EXPECT_EQ(ps.prefetchLimitOffset, c.limit);
    }
    EXPECT_EQ(ps.nBuffersCouldUse, c.couldUse);
  }
}

TEST(BlockFetchPattern, ShortRunsAreRememberedAndPredicted)
{
  PrefetchState ps;
  ps.init();
  int32_t predicted = 0;
  EXPECT_TRUE(ps.updateAccessHistoryM(true, 0, 0, 4096, KiB256, &predicted));
  EXPECT_FALSE(ps.updateAccessHistoryM(true, 4096, 0, 4096, KiB256, &predicted));
  EXPECT_FALSE(ps.updateAccessHistoryM(true, 8192, 0, 4096, KiB256, &predicted));
  int32_t v = ps.accVersion;
  EXPECT_TRUE(ps.updateAccessHistoryM(true, 20000, 0, 4096, KiB256, &predicted));
  EXPECT_EQ(ps.accVersion, v + 1);
  EXPECT_EQ(ps.shortSeqHistory[0], 24);
  EXPECT_EQ(ps.seqHistSlot, 1);
  EXPECT_EQ(predicted, (24 + 12) * 512);
  EXPECT_EQ(ps.shortRunPredictedBytes, predicted);
  char hist[6];
  ps.runHistoryText(hist);
  EXPECT_STREQ(hist, "LLLLS");

  // One short run of 1000 bytes with three empty slots: (2 + 1) x 512.
  PrefetchState one;
  one.init();
  EXPECT_TRUE(one.updateAccessHistoryM(true, 0, 0, 1000, 4096, &predicted));
  EXPECT_TRUE(one.updateAccessHistoryM(true, 3000, 0, 10, 4096, &predicted));
  EXPECT_EQ(predicted, 1536);

  // Five long runs (also the initial history) predict one block.
  PrefetchState longRun;
  longRun.init();
  EXPECT_TRUE(longRun.updateAccessHistoryM(true, 0, 0, 4096, 4096, &predicted));
  EXPECT_TRUE(longRun.updateAccessHistoryM(true, 100000, 24, 10, 4096, &predicted));
  EXPECT_EQ(predicted, 4096);
  EXPECT_EQ(longRun.shortRunPredictedBytes, 0);
}

TEST(BlockFetchPattern, DirectionChangesAndEmptyAccesses)
{
  int32_t predicted = 0;
  PrefetchState ps;
  ps.init();
  EXPECT_TRUE(ps.updateAccessHistoryM(true, 0, 0, 4096, 4096, &predicted));
  // A write after reads ends the run.
  EXPECT_TRUE(ps.updateAccessHistoryM(false, 4096, 1, 4096, 4096, &predicted));
  EXPECT_EQ(ps.accPattern, accRandom);
  EXPECT_FALSE(ps.prev1IsRead());

  // Both offsets 0: the switch to writing is classified as usual.
  PrefetchState z;
  z.init();
  EXPECT_TRUE(z.updateAccessHistoryM(false, 0, 0, 100, 4096, &predicted));
  EXPECT_EQ(z.accPattern, accSequential);

  // A zero-length access under random only moves the history on.
  PrefetchState e;
  e.init();
  EXPECT_FALSE(e.updateAccessHistoryM(true, 7000, 1, 10, 4096, &predicted));
  int32_t v = e.accVersion;
  uint16_t h = e.runHistory;
  EXPECT_FALSE(e.updateAccessHistoryM(true, 9000, 2, 0, 4096, &predicted));
  EXPECT_EQ(e.accVersion, v);
  EXPECT_EQ(e.runHistory, h);
  EXPECT_EQ(e.prev2Offset, 7000);
  EXPECT_EQ(e.prev1Offset, 9000);
}

struct Pos
{
  int64_t offset, block;
  int32_t inBlock, len;
};

std::vector<Pos> positions(PrefetchState &ps, int32_t B, int max)
{
  std::vector<Pos> out;
  for (int i = 0; i < max; i++)
  {
    Pos p{};
    int32_t version = -1;
    if (ps.nextPrefetchCursorM(B, &p.offset, &p.block, &p.inBlock, &p.len, &version, nullptr) != 0)
      break;
    EXPECT_EQ(version, ps.accVersion);
    out.push_back(p);
  }
  return out;
}

TEST(BlockFetchPattern, CursorLimits)
{
  const int32_t B = 4096;
  PrefetchState ps;
  ps.init();
  // A limit inside the next block still yields that block; one equal to
  // the start of a block does not.
  ps.prefetchStrategy = preBlockUp;
  ps.prefetchBlockStartOffset = B;
  ps.nextPrefetchBlock = 1;
  ps.prefetchLimitOffset = 2 * B + 1;
  EXPECT_EQ(positions(ps, B, 10).size(), 2u);
  ps.prefetchBlockStartOffset = B;
  ps.nextPrefetchBlock = 1;
  ps.prefetchLimitOffset = 2 * B;
  EXPECT_EQ(positions(ps, B, 10).size(), 1u);

  // blockDown stops after block 0.
  ps.prefetchStrategy = preBlockDown;
  ps.prefetchBlockStartOffset = 2 * B;
  ps.nextPrefetchBlock = 2;
  std::vector<Pos> down = positions(ps, B, 10);
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(down[2].block, 0);
  EXPECT_EQ(ps.computeBRLFlag(), 4);

  // Exact: an access of 6000 bytes at 1000 with stride 20000 is handed
  // out cut at the block boundaries.
  PrefetchState ex;
  ex.init();
  ex.accPattern = accStrided;
  ex.accData = 20000;
  ex.prev1Offset = 1000;
  ex.prev1Block = 0;
  ex.prev1Len = 6000;
  ex.initPrefetchStrategyM(B, 12);
  ASSERT_EQ(ex.prefetchStrategy, preExact);
  std::vector<Pos> p = positions(ex, B, 3);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].offset, 1000 + 3096);
  EXPECT_EQ(p[0].block, 1);
  EXPECT_EQ(p[0].inBlock, 0);
  EXPECT_EQ(p[0].len, 6000 - 3096);
  EXPECT_EQ(p[1].offset, 21000);
  EXPECT_EQ(p[1].block, 5);
  EXPECT_EQ(p[1].inBlock, 21000 % B);
  EXPECT_EQ(p[1].len, B - 21000 % B);
  EXPECT_EQ(p[2].block, 6);
  EXPECT_EQ(p[2].len, 6000 - (B - 21000 % B));
  EXPECT_EQ(ex.computeBRLFlag(), 2);
  // Past and present positions of the exact strategy.
  ex.nextAccessBlock = 5;
  EXPECT_TRUE(ex.prefetchInPastM(500, 0, nullptr));
  EXPECT_FALSE(ex.prefetchInPastM(30000, 7, nullptr));
  EXPECT_TRUE(ex.prefetchInPastM(1000, 4, nullptr));

  int64_t first = 0, n = 0;
  ex.findBlocksOfNextAccess(&first, &n, B, 12);
  EXPECT_EQ(first, 21000 / B);
  EXPECT_EQ(n, (21000 + 6000 - 1) / B - 21000 / B + 1);
}

TEST(BlockFetchPattern, CouldUseIsCappedAndLargeWrites)
{
  PrefetchState ps;
  ps.init();
  ps.accPattern = accSequential;
  ps.prev1Len = int64_t{40000} * 4096;
  ps.initPrefetchStrategyM(4096, 12);
  EXPECT_EQ(ps.nBuffersCouldUse, 32767);

  struct
  {
    int64_t offset, len;
    bool large;
  } writes[] = {
      {0, 4095, false}, {0, 4096, true}, {100, 4096, false}, {4096, 8192, true}, {4096, 6000, false},
      {100, 3 * 4096, true},
  };
  for (const auto &w : writes)
  {
    PrefetchState s;
    s.init();
    int32_t predicted = 0;
    (void)s.updateAccessHistoryM(false, w.offset, w.offset / 4096, w.len, 4096, &predicted);
    EXPECT_EQ(s.isLastAccessLargeWriteM(4096, 12), w.large) << w.len << "@" << w.offset;
  }
}

TEST(BlockFetchPattern, DumpOfAFixedState)
{
  PrefetchState ps;
  ps.init();
  int32_t predicted = 0;
  (void)ps.updateAccessHistoryM(true, 0, 0, 4096, 4096, &predicted);
  ps.initPrefetchStrategyM(4096, 12);
  testing::internal::CaptureStdout();
  ps.dump();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "    prev1Offset 0x0 prev1Block 0 prev1Len 4096\n"
            "    prev2Offset 0x0 prev2Block 0 prev2Len 0\n"
            "    nextAccessBlock 0 prefetchBlockStartOffset 0x1000\n"
            "    nextPrefetchBlock 1 prefetchStrideOffset 0\n"
            "    accPattern 'seq' prefetchStrategy 'blockUp'\n"
            "    accData stride/windowBegin 0x0\n"
            "    preData prefetchLimitOffset 0x7FFFFFFFFFFFFFFF\n"
            "    accVersion 2 allowFuzzy 0 prev1IsRead 1\n"
            "    nBuffersCouldUse 1 dsAccessHistory 0x0\n"
            "    firstSeqOffset 0\n"
            "    shortSeqHistory 0 0 0 0 seqHistSlot 0 runHistory LLLLL\n"
            "    shortRunPredictedBytes 0\n");
}

}  // namespace

namespace {

TEST(BlockFetchRequest, ThreadNamesByRequestType)
{
  const struct
  {
    uint32_t type;
    const char *name;
  } cases[] = {
      {0, "File block read fetch handler"},   {1, "File block random read fetch handler"},
      {2, "File block write fetch handler"},  {3, "File block random write fetch handler"},
      {4, "Dir block read fetch handler"},    {5, "Symlink read fetch handler"},
      {6, "ACL block fetch handler"},         {7, "Xattr block fetch handler"},
      {8, "SharedHashTab fetch handler"},     {0xFFFFFFFF, "SharedHashTab fetch handler"},
  };
  for (const auto &c : cases)
  {
    char buf[ThreadNameBufLen];
    EXPECT_STREQ(ThreadName2String(BufferReqThreadName(c.type), buf), c.name) << c.type;
  }
  BufferReq r{};
  r.dataBlockNumLo = 0xFFFFFFFF;
  r.dataBlockNumHi = 0xFFFFFFFF;
  r.fileOffsetLo = 5;
  r.fileOffsetHi = 1;
  EXPECT_EQ(r.dataBlockNum(), -1);
  EXPECT_EQ(r.fileOffset(), 0x100000005LL);
}

TEST(BlockFetchRequest, SequentialReadsAreWidened)
{
  const int32_t B = 262144;
  const struct
  {
    const char *name;
    int64_t block, lastBlock, fileSize;
    int32_t offset, nBytes;
    bool dsAgent, sequential;
    int32_t wantOffset, wantBytes, wantFlags;
  } cases[] = {
      {"middle block", 1, 5, 6 * int64_t{B}, 0, 4096, false, true, 0, B, 0},
      {"last block of 300000 bytes", 1, 1, 300000, 0, 4096, false, true, 0, 37856, 0x10},
      {"last block of 524288 bytes", 1, 1, 524288, 0, 4096, false, true, 0, 4096, 0x10},
      {"last block not from 0", 1, 1, 300000, 100, 4096, false, true, 0, B, 0},
      {"random reader", 1, 5, 6 * int64_t{B}, 100, 4096, false, false, 100, 4096, 0},
      {"data-shipping agent", 1, 1, 300000, 100, 4096, true, false, 0, B, 0},
      {"whole block", 2, 5, 6 * int64_t{B}, 0, B, false, true, 0, B, 0},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    FetchRange r{c.block * B + c.offset, c.offset, c.nBytes, 0};
    WidenReadFetch(&r, c.block, B, c.lastBlock, c.fileSize, c.dsAgent, c.sequential);
    EXPECT_EQ(r.blockOffset, c.wantOffset);
    EXPECT_EQ(r.nBytes, c.wantBytes);
    EXPECT_EQ(r.validFlags, c.wantFlags);
    EXPECT_EQ(r.fileOffset, c.block * B + c.wantOffset);
  }
}

}  // namespace
