#include "qx/classes/basic/FatBitmap.h"
#include "qx/classes/basic/tests/FailingHeap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

void expectCounts(const FatBitmap &m, int c0, int c1, int c2, int c3)
{
  EXPECT_EQ(m.bitFreq[0], c0);
  EXPECT_EQ(m.bitFreq[1], c1);
  EXPECT_EQ(m.bitFreq[2], c2);
  EXPECT_EQ(m.bitFreq[3], c3);
}

// The raw bytes of word w, as stored.
std::vector<unsigned char> bytesOf(const FatBitmap &m, int w)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(m.bitsP + w);
  return {p[0], p[1], p[2], p[3]};
}

}

TEST(FatBitmap, InitialValuesAreStoredBigEndian)
{
  FatBitmap m(17, 2, nullptr);
  EXPECT_EQ(m.nWords, 2);
  EXPECT_EQ(m.endMask, 0xC0000000u);
  EXPECT_EQ(m.bitsP[0].get(), 0xAAAAAAAAu);
  EXPECT_EQ(m.bitsP[1].get(), 0x80000000u);
  EXPECT_EQ(bytesOf(m, 1), (std::vector<unsigned char>{0x80, 0, 0, 0}));
  expectCounts(m, 0, 0, 17, 0);

  struct { FatBit v; uint32_t last; } cases[] = {
    {0, 0}, {1, 0x40000000u}, {2, 0x80000000u}, {3, 0xC0000000u}};
  for (auto &c : cases) {
    FatBitmap f(17, c.v, nullptr);
    EXPECT_EQ(f.bitsP[1].get(), c.last) << c.v;
    EXPECT_EQ(f.bitFreq[c.v], 17);
    f.countBits();
    EXPECT_EQ(f.bitFreq[c.v], 17) << c.v;  // the padding is not counted
  }
  FatBitmap whole(32, 1, nullptr);
  EXPECT_EQ(whole.endMask, 0xFFFFFFFFu);
  EXPECT_EQ(whole.bitsP[1].get(), 0x55555555u);
}

TEST(FatBitmap, InvalidInitialValueLeavesWords)
{
  BigEndUInt32 words[2] = {BigEndUInt32(0x1B000000u), BigEndUInt32(0)};
  FatBitmap m(20, InvalidFatBit, words);
  expectCounts(m, 0, 0, 0, 0);
  EXPECT_EQ(words[0].get(), 0x1B000000u);
  m.countBits();
  expectCounts(m, 17, 1, 1, 1);  // 0,1,2,3 in elements 0..3
  FatBit v;
  EXPECT_EQ(m.getValue(3, &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(m.ownBits, 0);
}

TEST(FatBitmap, BorrowedWordsNeedTheirLength)
{
  BigEndUInt32 words[3] = {BigEndUInt32(0xFFFFFFFFu), BigEndUInt32(0x40000000u),
                           BigEndUInt32(0)};
  struct { int byteLen; Errno err; } cases[] = {{0, 22}, {7, 22}, {8, 0}, {12, 0}};
  for (auto &c : cases) {
    Errno err = -1;
    FatBitmap m(17, words, c.byteLen, &err);
    EXPECT_EQ(err, c.err) << c.byteLen;
    if (err == 0)
      expectCounts(m, 0, 1, 0, 16);
  }
}

TEST(FatBitmap, ElementOperations)
{
  FatBitmap m(40, 0, nullptr);
  FatBit old = -1, v;
  EXPECT_EQ(m.setToValue(17, 2, &old), 0);
  EXPECT_EQ(old, 0);
  EXPECT_EQ(m.bitsP[1].get(), 0x20000000u);
  EXPECT_EQ(m.setToOne(17, &old), 0);
  EXPECT_EQ(old, 2);
  EXPECT_TRUE(m.testBit(17));
  EXPECT_EQ(m.setToValue(39, 1, nullptr), 0);
  expectCounts(m, 38, 1, 0, 1);
  EXPECT_EQ(m.getValue(39, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(m.testBit(39));
  EXPECT_EQ(m.setToZero(17, &old), 0);
  EXPECT_EQ(old, 3);
  expectCounts(m, 39, 1, 0, 0);

  for (int bad : {-1, 40, 1000}) {
    EXPECT_EQ(m.getValue(bad, &v), 22);
    EXPECT_EQ(m.setToOne(bad, nullptr), 22);
    EXPECT_EQ(m.setToZero(bad, nullptr), 22);
    EXPECT_EQ(m.setToValue(bad, 2, nullptr), 22);
    EXPECT_FALSE(m.testBit(bad));
  }
  EXPECT_EQ(m.setToValue(3, 4, nullptr), 22);
  EXPECT_EQ(m.setToValue(3, -1, nullptr), 22);
  expectCounts(m, 39, 1, 0, 0);
}

TEST(FatBitmap, SetRangeToOne)
{
  struct { int size, first, count; } cases[] = {
    {17, 5, 0}, {17, 0, 17}, {17, 3, 9}, {17, 15, 2}, {50, 10, 30}, {50, 50, 0},
    {48, 16, 32}};
  for (auto &c : cases) {
    FatBitmap m(c.size, 1, nullptr);
    m.setRangeToOne(c.first, c.count);
    expectCounts(m, c.size - c.count, 0, 0, c.count);
    for (int i = 0; i < c.size; i++) {
      FatBit v;
      ASSERT_EQ(m.getValue(i, &v), 0);
      ASSERT_EQ(v, (i >= c.first && i < c.first + c.count) ? 3 : 0) << i;
    }
    EXPECT_EQ(m.bitsP[m.nWords - 1].get() & ~m.endMask, 0u);
    FatBitmap copy(c.size, InvalidFatBit, m.bitsP);
    copy.countBits();
    expectCounts(copy, c.size - c.count, 0, 0, c.count);
  }
}

// Random stores keep the counts right; every search agrees with a plain
// model of the elements.
TEST(FatBitmap, SearchesAgreeWithModel)
{
  const int size = 150;
  FatBitmap m(size, 0, nullptr);
  std::vector<int> model(size, 0);
  srandom(11);
  for (int step = 0; step < 3000; step++) {
    int i = (int)(random() % size);
    int v = (int)(random() % 4);
    FatBit old;
    ASSERT_EQ(m.setToValue(i, v, &old), 0);
    ASSERT_EQ(old, model[i]);
    model[i] = v;
    int count[4] = {};
    for (int x : model)
      count[x]++;
    for (int k = 0; k < 4; k++)
      ASSERT_EQ(m.bitFreq[k], count[k]) << k;
    int start = (int)(random() % size);

    int want3 = -1, wantSW = -1;
    for (int k = start; k < size; k++) {
      if (want3 < 0 && model[k] == 3)
        want3 = k;
      if (wantSW < 0 && (model[k] == 1 || model[k] == 2))
        wantSW = k;
    }
    ASSERT_EQ(m.findOneBit(start), want3) << start;
    FatBit got;
    ASSERT_EQ(m.findNextSlimOrWideBit(start, &got), wantSW) << start;
    if (wantSW >= 0) {
      ASSERT_EQ(got, model[wantSW]);
    }
    int any3 = m.findOneBit(-1);
    ASSERT_TRUE(count[3] == 0 ? any3 == -1 : model[any3] == 3);

    int fv = (int)(random() % 4);
    if (count[fv] > 0) {
      int ith = (int)(random() % count[fv]);
      int want = -1;
      for (int k = 0, seen = 0; k < size; k++)
        if (model[k] == fv && seen++ == ith) { want = k; break; }
      ASSERT_EQ(m.findIthFatBit(ith, fv), want) << fv << " " << ith;
      ASSERT_EQ(model[m.findRandomFatBit(fv)], fv);
    } else {
      ASSERT_EQ(m.findRandomFatBit(fv), -1);
    }
  }
  FatBitmap recount(size, InvalidFatBit, m.bitsP);
  recount.countBits();
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(recount.bitFreq[k], m.bitFreq[k]);
}

TEST(FatBitmap, NoSlimOrWideElement)
{
  FatBitmap m(40, 3, nullptr);
  FatBit v = -7;
  EXPECT_EQ(m.findNextSlimOrWideBit(0, &v), -1);
  EXPECT_EQ(v, -7);
  EXPECT_EQ(m.findOneBit(39), 39);
}

TEST(FatBitmap, CopyAndMakeCopy)
{
  FatBitmap m(33, 1, nullptr);
  EXPECT_EQ(m.setToValue(32, 3, nullptr), 0);
  FatBitmap *c = m.makeCopy();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ownBits, 1);
  expectCounts(*c, 0, 32, 0, 1);
  for (int w = 0; w < m.nWords; w++)
    EXPECT_EQ(c->bitsP[w], m.bitsP[w]);
  delete c;
  failHeapAfter(0);
  EXPECT_EQ(m.makeCopy(), nullptr);
  EXPECT_EQ(newFatBitmap(10, 0, nullptr), nullptr);
  failHeapAfter(-1);
  BigEndUInt32 words[1];
  FatBitmap *b = newFatBitmap(10, 2, words);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(words[0].get(), 0xAAAAA000u);
  delete b;
}

TEST(FatBitmap, Display)
{
  FatBitmap m(17 * 16 + 3, 0, nullptr);  // 18 words: two equal lines, 1 new, rest
  for (int i = 8 * 16; i < 16 * 16; i++)
    ASSERT_EQ(m.setToValue(i, 1, nullptr), 0);
  testing::internal::CaptureStdout();
  m.display(1);
  std::string out = testing::internal::GetCapturedStdout();
  char head[512];
  snprintf(head, sizeof(head),
           "      FatBitMap size 275 nWords 18\n"
           "        ownBits 1 endMask 0xFC000000 bitsP 0x%lX\n"
           "        freq[00]=147 freq[01]=128 freq[10]=0 freq[11]=0\n",
           (unsigned long)m.bitsP);
  EXPECT_EQ(out, std::string(head) +
            "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
            "        55555555 55555555 55555555 55555555 55555555 55555555 55555555 55555555\n"
            "        00000000 00000000\n");
  FatBitmap z(16 * 24, 0, nullptr);
  testing::internal::CaptureStdout();
  z.display(1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 (*3)\n"),
            std::string::npos) << out;
}

TEST(FatBitmapDeathTest, Assertions)
{
  BigEndUInt32 words[2] = {};
  Errno err;
  EXPECT_DEATH({ FatBitmap m(0, 0, nullptr); }, "size > 0");
  EXPECT_DEATH({ FatBitmap m(10, 4, nullptr); }, "initialValue == InvalidFatBit");
  EXPECT_DEATH({ FatBitmap m(10, nullptr, 8, &err); }, "bitsP != NULL");
  FatBitmap m(20, 0, words);
  EXPECT_DEATH(m.setRangeToOne(21, 0), "\\(UInt32\\)firstOneBit <= size");
  EXPECT_DEATH(m.setRangeToOne(2, -1), "nOneBits >= 0");
  EXPECT_DEATH(m.setRangeToOne(10, 11), "\\(UInt32\\)\\(firstOneBit \\+ nOneBits\\) <= size");
  FatBit v;
  EXPECT_DEATH(m.findNextSlimOrWideBit(20, &v), "startIndex >= 0 && startIndex < size");
  EXPECT_DEATH(m.findIthFatBit(0, 3), "i>=0 && i<bitFreq\\[fBit\\]");
  m.bitFreq[3] = 1;  // counts and words disagree
  EXPECT_DEATH(m.findIthFatBit(0, 3), "\"FatBit\" == \"not found\"");
  FatBitmap other(21, 0, nullptr);
  EXPECT_DEATH(FatBitmap::COPY(&m, &other), "inP->size == resultP->size");
}
