#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/tests/FailingHeap.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "qx/cfgmgr/tests/CmdToolPeer.h"

namespace {

// A map with the given bits set.
Bitmap *mapWith(int size, std::initializer_list<int> ones)
{
  Bitmap *m = newBitmap(size, ZeroBit);
  for (int i : ones)
    EXPECT_EQ(m->setToOne(i, nullptr), 0);
  return m;
}

}

TEST(Bitmap, SizeWordsAndEndMask)
{
  struct { int size, nWords; uint32_t endMask, lastAllOnes; } cases[] = {
    {1, 1, 0x80000000u, 0x80000000u},
    {31, 1, 0xFFFFFFFEu, 0xFFFFFFFEu},
    {32, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {33, 2, 0x80000000u, 0x80000000u},
    {64, 2, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (auto &c : cases) {
    Bitmap m(c.size, OneBit);
    EXPECT_EQ(m.nWords, c.nWords) << c.size;
    EXPECT_EQ(m.endMask, c.endMask) << c.size;
    EXPECT_EQ(m.numberOfOnes, c.size) << c.size;
    EXPECT_EQ(m.bitsP[m.nWords - 1], c.lastAllOnes) << c.size;
    EXPECT_EQ(m.countOnes(), c.size);
    m.setAllToZero();
    EXPECT_EQ(m.numberOfOnes, 0);
    EXPECT_EQ(m.countOnes(), 0);
    m.setAllToOne();
    EXPECT_EQ(m.numberOfOnes, c.size);
    EXPECT_EQ(m.bitsP[m.nWords - 1], c.lastAllOnes) << c.size;
  }
}

TEST(Bitmap, ElementOperationsAndIndexErrors)
{
  Bitmap m(33, ZeroBit);
  Bit old = OneBit, v;
  EXPECT_EQ(m.setToOne(32, &old), 0);
  EXPECT_EQ(old, ZeroBit);
  EXPECT_EQ(m.bitsP[1], 0x80000000u);
  EXPECT_EQ(m.setToOne(32, &old), 0);  // already 1: reported, count unchanged
  EXPECT_EQ(old, OneBit);
  EXPECT_EQ(m.numberOfOnes, 1);
  EXPECT_EQ(m.setToOne(0, nullptr), 0);
  EXPECT_EQ(m.bitsP[0], 0x80000000u);
  EXPECT_EQ(m.numberOfOnes, 2);
  EXPECT_EQ(m.getValue(0, &v), 0);
  EXPECT_EQ(v, OneBit);
  EXPECT_TRUE(m.testBit(32));
  EXPECT_FALSE(m.testBit(1));
  EXPECT_EQ(m.setToZero(32, &old), 0);
  EXPECT_EQ(old, OneBit);
  EXPECT_EQ(m.setToZero(32, &old), 0);
  EXPECT_EQ(old, ZeroBit);
  EXPECT_EQ(m.numberOfOnes, 1);

  for (int bad : {-1, 33, 1 << 30}) {
    v = OneBit;
    EXPECT_EQ(m.getValue(bad, &v), 22) << bad;
    EXPECT_EQ(m.setToOne(bad, nullptr), 22) << bad;
    EXPECT_EQ(m.setToZero(bad, nullptr), 22) << bad;
    EXPECT_FALSE(m.testBit(bad));
  }
  EXPECT_EQ(m.numberOfOnes, 1);
  EXPECT_EQ(m.bitsP[0], 0x80000000u);
  EXPECT_EQ(m.bitsP[1], 0u);
}

TEST(Bitmap, BorrowedWordsNeedTheirLength)
{
  uint32_t words[2] = {0xF0000001u, 0x80000000u};
  struct { int byteLen; Errno err; int ones; } cases[] = {
    {-4, 22, 0}, {0, 22, 0}, {4, 22, 0}, {7, 22, 0}, {8, 0, 6}, {100, 0, 6},
  };
  for (auto &c : cases) {
    Errno err = -1;
    Bitmap m(33, words, c.byteLen, &err);
    EXPECT_EQ(err, c.err) << c.byteLen;
    if (err == 0) {
      EXPECT_EQ(m.numberOfOnes, c.ones);
      EXPECT_EQ(m.ownBits, 0);
      EXPECT_EQ(m.findNextOneBit(5), 31);
    }
  }
  EXPECT_EQ(words[0], 0xF0000001u);  // the caller's words survive the map
}

TEST(Bitmap, FindNextOneBitWraps)
{
  Bitmap *m = mapWith(70, {0});
  EXPECT_EQ(m->findNextOneBit(69), 0);  // only bit 0, searching from the last
  EXPECT_EQ(m->findNextOneBit(1), 0);
  EXPECT_EQ(m->setToOne(40, nullptr), 0);
  EXPECT_EQ(m->findNextOneBit(1), 40);
  EXPECT_EQ(m->findNextOneBit(40), 40);
  EXPECT_EQ(m->findNextOneBit(41), 0);
  EXPECT_EQ(m->findNextOneBit(-5), 0);    // outside: from 0
  EXPECT_EQ(m->findNextOneBit(70), 0);
  EXPECT_EQ(m->setToZero(0, nullptr), 0);
  EXPECT_EQ(m->findNextOneBit(41), 40);   // wraps back into the start word
  EXPECT_EQ(m->setToZero(40, nullptr), 0);
  EXPECT_EQ(m->findNextOneBit(0), -1);
  delete m;
}

TEST(Bitmap, FindOneBitTakesTheHintsWord)
{
  Bitmap *m = mapWith(96, {33, 70});
  // The only one bit of the hint's word lies before the hint.
  EXPECT_EQ(m->findOneBit(60), 33);
  EXPECT_EQ(m->findOneBit(64), 70);
  EXPECT_EQ(m->findOneBit(0), 33);
  EXPECT_EQ(m->setToZero(70, nullptr), 0);
  EXPECT_EQ(m->findOneBit(64), 33);  // wraps
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(m->findOneBit(-1), 33);  // random start word, one bit only
  EXPECT_EQ(m->setToZero(33, nullptr), 0);
  EXPECT_EQ(m->findOneBit(5), -1);
  EXPECT_EQ(m->findRandomOneBit(), -1);
  delete m;
}

// Random operations keep the count right and every search agrees with a
// plain model of the bits.
TEST(Bitmap, SearchesAgreeWithModel)
{
  const int size = 300;
  Bitmap m(size, ZeroBit);
  std::vector<bool> model(size);
  srandom(7);
  for (int step = 0; step < 3000; step++) {
    int i = (int)(random() % size);
    bool one = random() % 3 != 0;
    Bit old;
    ASSERT_EQ(one ? m.setToOne(i, &old) : m.setToZero(i, &old), 0);
    ASSERT_EQ(old == OneBit, model[i]);
    model[i] = one;
    std::vector<int> ones;
    for (int k = 0; k < size; k++)
      if (model[k])
        ones.push_back(k);
    ASSERT_EQ(m.numberOfOnes, (int)ones.size());
    ASSERT_EQ(m.countOnes(), (int)ones.size());
    if (ones.empty())
      continue;
    int start = (int)(random() % size);
    int want = -1;
    for (int k : ones)
      if (k >= start) { want = k; break; }
    if (want < 0)
      want = ones[0];
    ASSERT_EQ(m.findNextOneBit(start), want) << "start " << start;
    int ith = (int)(random() % ones.size());
    ASSERT_EQ(m.findIthOneBit(ith), ones[ith]);
    ASSERT_TRUE(model[m.findRandomOneBit()]);
    int found = m.findOneBit(start);
    ASSERT_TRUE(model[found]);
  }
}

TEST(Bitmap, LogicalOperations)
{
  Bitmap *a = mapWith(40, {0, 5, 33, 39});
  Bitmap *b = mapWith(40, {5, 6, 39});
  Bitmap r(40, OneBit);
  Bitmap::OR(a, b, &r);
  EXPECT_EQ(r.numberOfOnes, 5);
  EXPECT_EQ(r.bitsP[0], 0x86000000u);
  EXPECT_EQ(r.bitsP[1], 0x41000000u);
  Bitmap::AND(a, b, &r);
  EXPECT_EQ(r.numberOfOnes, 2);
  EXPECT_EQ(r.bitsP[0], 0x04000000u);
  Bitmap::ANDNOT(a, b, &r);
  EXPECT_EQ(r.numberOfOnes, 2);
  EXPECT_EQ(r.bitsP[0], 0x80000000u);
  EXPECT_EQ(r.bitsP[1], 0x40000000u);
  Bitmap::COPY(b, &r);
  EXPECT_TRUE(r == *b);
  EXPECT_EQ(r.numberOfOnes, 3);
  EXPECT_FALSE(r == *a);
  delete a;
  delete b;
}

TEST(Bitmap, CopyFromAndPad)
{
  Bitmap *src = mapWith(40, {1, 30});
  Bitmap big(100, OneBit);
  big.copyFromAndPad(src, ZeroBit);
  EXPECT_EQ(big.numberOfOnes, 2);
  EXPECT_EQ(big.countOnes(), 2);
  EXPECT_TRUE(big.testBit(30));
  Bitmap small(31, OneBit);
  small.copyFromAndPad(src, ZeroBit);
  EXPECT_EQ(small.numberOfOnes, 2);
  EXPECT_EQ(small.bitsP[0], 0x40000002u);
  delete src;
}

TEST(Bitmap, NewReuseAndCopy)
{
  Bitmap *m = newBitmap(100, OneBit);
  ASSERT_NE(m, nullptr);
  uint32_t *words = m->bitsP;
  m = reuseBitmap(m, 64, ZeroBit);  // fits: same words
  EXPECT_EQ(m->bitsP, words);
  EXPECT_EQ(m->size, 64);
  EXPECT_EQ(m->nWords, 2);
  EXPECT_EQ(m->endMask, 0xFFFFFFFFu);
  EXPECT_EQ(m->numberOfOnes, 0);
  m = reuseBitmap(m, 200, OneBit);  // does not fit: a new map
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size, 200);
  EXPECT_EQ(m->numberOfOnes, 200);
  Bitmap *n = reuseBitmap(nullptr, 10, ZeroBit);
  ASSERT_NE(n, nullptr);

  // A copy into a target whose array is larger clears what lies beyond.
  Bitmap *src = mapWith(40, {3});
  Bitmap *t = copyBitmap(m, src);
  ASSERT_EQ(t, m);
  EXPECT_EQ(t->size, 40);
  EXPECT_EQ(t->nWords, 2);
  EXPECT_EQ(t->numberOfOnes, 1);
  EXPECT_EQ(t->endMask, 0xFF000000u);
  for (int w = 2; w < 7; w++)
    EXPECT_EQ(t->bitsP[w], 0u) << w;
  EXPECT_TRUE(*t == *src);
  // Into a smaller target: its words are re-allocated and owned.
  Bitmap *t2 = copyBitmap(n, m);
  EXPECT_EQ(t2->ownBits, 1);
  EXPECT_TRUE(*t2 == *src);
  Bitmap *t3 = copyBitmap(nullptr, src);
  ASSERT_NE(t3, nullptr);
  EXPECT_TRUE(*t3 == *src);
  delete t;
  delete t2;
  delete t3;
  delete src;
}

TEST(Bitmap, OutOfMemory)
{
  {
    HeapFailGuard g(0);
    EXPECT_EQ(newBitmap(10, ZeroBit), nullptr);
    Bitmap m(10, OneBit);
    EXPECT_EQ(m.bitsP, nullptr);
  }
  {
    HeapFailGuard g(1);  // the map, not its words
    EXPECT_EQ(newBitmap(10, ZeroBit), nullptr);
  }
  Bitmap *src = newBitmap(100, OneBit);
  Bitmap *small = newBitmap(10, OneBit);
  {
    HeapFailGuard g(0);
    EXPECT_EQ(copyBitmap(small, src), nullptr);  // small is destroyed
    EXPECT_EQ(copyBitmap(nullptr, src), nullptr);
  }
  delete src;
}

TEST(Bitmap, DisplayAndDump)
{
  Bitmap *m = mapWith(300, {0, 299});
  testing::internal::CaptureStdout();
  m->display(1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "      Bitmap size = 300; number of ones = 2\n"
            "        80000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
            "        00000000 00100000\n");
  m->numberOfOnes = 3;
  testing::internal::CaptureStdout();
  m->display(0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "      Bitmap size = 300; number of ones = 3\n"
                 "      Warning: this->countOnes() != numberOfOnes\n");
  m->numberOfOnes = 2;
  Bitmap *s = mapWith(33, {32});
  CmdToolPeer tool;
  s->dump(tool.fd());
  EXPECT_EQ(tool.text(), "Bitmap size 33 1s 1 : 00000000 80000000\n");
  delete m;
  delete s;
}

TEST(BitmapDeathTest, Assertions)
{
  uint32_t words[2] = {};
  Errno err;
  EXPECT_DEATH({ Bitmap m(0, ZeroBit); }, "size > 0");
  EXPECT_DEATH({ Bitmap m(10, nullptr, 8, &err); }, "bitsP != NULL");
  EXPECT_DEATH({ Bitmap m(-1, words, 8, &err); }, "size > 0");
  Bitmap a(40, ZeroBit), b(41, ZeroBit), c(40, ZeroBit);
  EXPECT_DEATH(Bitmap::OR(&a, &b, &c), "lhsP->size == rhsP->size");
  EXPECT_DEATH(Bitmap::COPY(&a, &b), "inP->size == resultP->size");
  Bitmap empty;
  empty.size = 40;
  EXPECT_DEATH(Bitmap::AND(&a, &empty, &c), "lhsP->bitsP != __null");
  EXPECT_EQ(a.setToOne(3, nullptr), 0);
  EXPECT_DEATH(a.findIthOneBit(1), "numberOfOnes >= i1origin");
  a.numberOfOnes = 2;  // counts and words disagree
  EXPECT_DEATH(a.findIthOneBit(1), "\"one bit\" == \"not found\"");
  a.numberOfOnes = 1;
  EXPECT_DEATH(a.copyFromAndPad(&c, OneBit), "padBit == ZeroBit");
  Bitmap wide(70, ZeroBit), narrow(33, ZeroBit);
  EXPECT_EQ(wide.setToOne(40, nullptr), 0);
  EXPECT_DEATH(narrow.copyFromAndPad(&wide, ZeroBit),
               "\\(sourceP->bitsP\\[this->nWords-1\\] & ~this->endMask\\) == 0");
  Bitmap wider(100, ZeroBit);
  EXPECT_EQ(wider.setToOne(99, nullptr), 0);
  EXPECT_DEATH(narrow.copyFromAndPad(&wider, ZeroBit), "sourceP->bitsP\\[i\\] == 0");
}
