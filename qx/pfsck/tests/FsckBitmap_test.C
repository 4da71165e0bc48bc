// The check's segmented bitmap and the observed inode map: sizes and
// segments, bit and word operations with their counts, concurrent setting,
// ranges, export and the import of a peer's words.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"
#include "qx/pfsck/FsckBitmap.h"
#include "qx/pfsck/FsckInodeMap.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

TEST(FsckBitmap, SegmentsOfAMap)
{
  struct
  {
    int64_t nBits;
    int blockSize;
    int words, bytesOfWholeSegments;
  } cases[] = {
    {100, 8, 4, 16},  // two full segments
    {100, 12, 4, 24},  // the second of 1 word
    {0, 4096, 0, 0},
    {1, 4096, 1, 4096},
    {32 * 1024, 4096, 1024, 4096},
  };
  for (auto &c : cases)
  {
    Errno err = -1;
    FsckBitmap m(c.nBits, c.blockSize, &err);
    ASSERT_EQ(err, E_OK);
    EXPECT_EQ(m.getNWords(), c.words);
    EXPECT_EQ(FsckBitmap::maxCacheSize(c.nBits, c.blockSize), c.bytesOfWholeSegments);
    if (c.nBits > 0)
    {
      // The last bit lies in the last (maybe partial) segment.
      EXPECT_EQ(m.set(c.nBits - 1), 0);
      EXPECT_EQ(m.test(c.nBits - 1), 1);
    }
  }
  Errno err = -1;
  FsckBitmap bad(100, 6, &err);
  EXPECT_EQ(err, E_INVAL);
  FsckBitmap huge(-1, 8, &err);
  EXPECT_EQ(err, E_INVAL);
}

TEST(FsckBitmap, BitsAndWords)
{
  Errno err = -1;
  FsckBitmap m(100, 8, &err);
  ASSERT_EQ(err, E_OK);
  EXPECT_EQ(m.set(0), 0);
  EXPECT_EQ(m.set(0), 1);
  EXPECT_EQ(m.getBitsSet(), 1);
  EXPECT_EQ(m.getWord(0), 0x80000000u);  // most significant bit first
  EXPECT_EQ(m.clear(0), 0);
  EXPECT_EQ(m.clear(0), 1);
  EXPECT_EQ(m.getBitsSet(), 0);
  for (int b : {33, 35, 40, 50, 63})
    m.set(b);
  uint32_t old = 0;
  EXPECT_EQ(m.setBlock(32, &old), 1);
  EXPECT_EQ(__builtin_popcount(old), 5);
  EXPECT_EQ(m.getBitsSet(), 32);
  EXPECT_EQ(m.clearBlock(32), 1);
  EXPECT_EQ(m.setBlock(64, nullptr), 0);
  EXPECT_EQ(m.getBitsSet(), 32);
  for (int b : {64, 65, 66, 67, 68})
    m.clear(b);
  EXPECT_EQ(m.clearBlock(64), 0);
  EXPECT_EQ(m.getBitsSet(), 0);
}

TEST(FsckBitmap, RangesAcrossSegments)
{
  Errno err = -1;
  FsckBitmap m(1000, 12, &err);
  ASSERT_EQ(err, E_OK);
  m.setRange(5, 900);
  EXPECT_EQ(m.getBitsSet(), 896);
  for (int b = 0; b < 1000; b++)
    ASSERT_EQ(m.test(b), b >= 5 && b <= 900 ? 1 : 0) << b;
  ASSERT_EQ(m.reset(500), E_OK);  // smaller: kept
  EXPECT_EQ(m.getNBits(), 1000);
  EXPECT_EQ(m.getBitsSet(), 0);
  m.setRange(64, 95);
  EXPECT_EQ(m.getWord(64), 0xFFFFFFFFu);
  EXPECT_EQ(m.getBitsSet(), 32);
  char buf[12];
  int len = -1;
  m.Export(32, sizeof(buf), &len, buf);
  ASSERT_EQ(len, 12);
  uint32_t w[3];
  memcpy(w, buf, 12);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 0xFFFFFFFFu);
  m.Export(31 * 32, 100, &len, buf);  // the map ends first
  EXPECT_EQ(len, 4);
}

// Eight daemon threads setting and clearing interleaved bits of the same
// words lose no update of the words or of the count.
TEST(FsckBitmap, ConcurrentSettersLoseNothing)
{
  const int64_t span = 1 << 16;
  Errno err = -1;
  FsckBitmap m(span, 4096, &err);
  ASSERT_EQ(err, E_OK);
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < 8; t++)
  {
    jobs.emplace_back(new Job([&m, t, span] {
      for (int64_t b = t; b < span; b += 8)
        m.set(b);
      for (int64_t b = t; b < span; b += 16)
        m.clear(b);
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(m.getBitsSet(), span / 2);
  for (int64_t b = 0; b < span; b++)
    ASSERT_EQ(m.test(b), (b % 16) < 8 ? 0 : 1) << b;
}

struct InodeMapFixture
{
  SetFixture t{1};
  Errno err = -1;
  std::unique_ptr<FsckInodeMap> m;
  explicit InodeMapFixture(int nInodes)
  {
    t.sg->sgDesc.fullBlockSize = 8;
    m.reset(new FsckInodeMap(nInodes, t.sg.get(), &err));
  }
};

TEST(FsckInodeMap, RangeAndOutside)
{
  InodeMapFixture im(64);
  ASSERT_EQ(im.err, E_OK);
  ASSERT_EQ(im.m->iInit(0, 9), E_OK);
  for (int b = 0; b < 64; b++)
    EXPECT_EQ(im.m->test(b), b >= 10 ? 1 : 0) << b;
  EXPECT_EQ(im.m->setInode(3), 0);
  EXPECT_EQ(im.m->setInode(3), 1);
  EXPECT_EQ(im.m->testInode(3), 1);
  EXPECT_EQ(im.m->iInit(0, 64), E_INVAL);
  EXPECT_EQ(im.m->iInit(5, 4), E_INVAL);
  EXPECT_EQ(im.m->iInit(-1, 4), E_INVAL);
}

TEST(FsckInodeMap, ExportAndImportBetweenNodes)
{
  InodeMapFixture a(100), b(100);
  ASSERT_EQ(a.m->iInit(0, 99), E_OK);
  ASSERT_EQ(b.m->iInit(0, 99), E_OK);
  for (int i : {0, 31, 32, 70, 99})
    a.m->setInode(i);
  char buf[16];
  int last = -1, len = -1;
  a.m->Export(0, &last, 8, &len, buf);  // room for two words
  EXPECT_EQ(last, 63);
  EXPECT_EQ(len, 8);
  a.m->Export(64, &last, 100, &len, buf);
  EXPECT_EQ(last, 99);
  EXPECT_EQ(len, 8);
  a.m->Export(0, &last, sizeof(buf), &len, buf);
  ASSERT_EQ(len, 16);
  ASSERT_EQ(b.m->import(&myNodeChar, 0, 99, len, buf), E_OK);
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(b.m->testInode(i), a.m->testInode(i)) << i;
  // The other byte order.
  InodeMapFixture c(100);
  ASSERT_EQ(c.m->iInit(0, 99), E_OK);
  uint32_t w = __builtin_bswap32(0x40000001u);
  NodeChar other = myNodeChar;
  other.otherByteOrder = 1;
  ASSERT_EQ(c.m->import(&other, 32, 63, 4, reinterpret_cast<char *>(&w)), E_OK);
  EXPECT_EQ(c.m->testInode(33), 1);
  EXPECT_EQ(c.m->testInode(63), 1);
  EXPECT_EQ(c.m->getBitsSet(), 2);
}

TEST(FsckInodeMap, ImportRefusesMalformedPeerData)
{
  InodeMapFixture im(100);
  ASSERT_EQ(im.m->iInit(0, 49), E_OK);
  uint32_t words[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  const char *d = reinterpret_cast<const char *>(words);
  struct
  {
    int first, last, length;
  } cases[] = {
    {0, 49, 3},    // not whole words
    {0, 49, -4},
    {0, 49, 16},   // past the range: 2 words hold 50 inodes
    {0, 50, 8},    // outside this map's range
    {-1, 10, 4},
    {20, 10, 4},
  };
  for (auto &c : cases)
    EXPECT_EQ(im.m->import(&myNodeChar, c.first, c.last, c.length, d), E_INVAL) << c.first << " " << c.length;
  EXPECT_EQ(im.m->getBitsSet(), 50);  // only the bits past the range
  // The last word stops at the range's end.
  ASSERT_EQ(im.m->import(&myNodeChar, 0, 49, 8, d), E_OK);
  EXPECT_EQ(im.m->getBitsSet(), 100);
}

}  // namespace
