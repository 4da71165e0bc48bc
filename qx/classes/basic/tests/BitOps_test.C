#include "qx/classes/basic/BitOps.h"

#include <gtest/gtest.h>

#include <vector>

// The byte tables are built at compile time.
static_assert(OnesTable[0x00] == 0 && OnesTable[0xFF] == 8 && OnesTable[0xA5] == 4);
static_assert(revByte[0x01] == 0x80 && revByte[0xF0] == 0x0F && revByte[0x35] == 0xAC);
static_assert(cntlzTable[0] == 8 && cntlzTable[1] == 7 && cntlzTable[0x80] == 0);
static_assert(OnesPosTablePP[0] == nullptr);
static_assert((*OnesPosTablePP[1])[0x01] == 7 && (*OnesPosTablePP[2])[0x81] == 7 &&
              (*OnesPosTablePP[3])[0x81] == 8 && (*OnesPosTablePP[8])[0xFF] == 7);

namespace {

// Plain bit-by-bit references.
uint32_t refScan(uint32_t w, int n)
{
  if (n < 1 || n > 32)
    return 0;
  uint32_t r = 0;
  for (int i = n - 1; i < 32; i++) {
    bool all = true;
    for (int k = 0; k < n; k++)
      all = all && ((w >> (i - k)) & 1);
    if (all)
      r |= 1u << i;
  }
  return r;
}

int refMaxRun(uint32_t w)
{
  int best = 0, cur = 0;
  for (int i = 0; i < 32; i++) {
    cur = ((w >> i) & 1) ? cur + 1 : 0;
    best = cur > best ? cur : best;
  }
  return best;
}

int refPos(int i, uint32_t w)
{
  for (int pos = 0; pos < 32; pos++)
    if (((w >> (31 - pos)) & 1) && --i == 0)
      return pos;
  return -1;
}

uint32_t refReverse(uint32_t v, int n)
{
  uint32_t r = 0;
  for (int i = 0; i < n; i++)
    if ((v >> i) & 1)
      r |= 1u << (n - 1 - i);
  return r;
}

std::vector<uint32_t> sampleWords()
{
  std::vector<uint32_t> words = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu,
                                 0x7FFFFFFFu, 0xF0F0FF00u, 0x00010001u, 0xAAAAAAAAu,
                                 0x55555555u, 0x0FFFFFF0u, 0xFF00FF00u};
  for (int i = 0; i < 32; i++)
    words.push_back(1u << i);
  uint32_t x = 0x12345678u;  // xorshift: reproducible
  for (int i = 0; i < 3000; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Mix dense and sparse words so that long runs occur.
    words.push_back(i % 3 == 0 ? x : i % 3 == 1 ? (x | (x << 1) | (x >> 2)) : (x & (x >> 3)));
  }
  return words;
}

}

TEST(BitOps, EdgeCases)
{
  struct Case { const char *what; int64_t got, want; };
  const Case cases[] = {
    {"ConsecutiveBitScan(0xF,3)", ConsecutiveBitScan(0x0000000F, 3), 0x0000000C},
    {"ConsecutiveBitScan(~0,32)", ConsecutiveBitScan(0xFFFFFFFF, 32), 0x80000000},
    {"ConsecutiveBitScan(0xFFFFFFFE,32)", ConsecutiveBitScan(0xFFFFFFFE, 32), 0},
    {"ConsecutiveBitScan(x,0)", ConsecutiveBitScan(0xFFFFFFFF, 0), 0},
    {"ConsecutiveBitScan(x,33)", ConsecutiveBitScan(0xFFFFFFFF, 33), 0},
    {"ConsecutiveBitScan(x,1)", ConsecutiveBitScan(0x12345678, 1), 0x12345678},
    {"MaxConsecutiveOneBits(0)", MaxConsecutiveOneBits(0), 0},
    {"MaxConsecutiveOneBits(~0)", MaxConsecutiveOneBits(0xFFFFFFFF), 32},
    {"MaxConsecutiveOneBits(0xF0F0FF00)", MaxConsecutiveOneBits(0xF0F0FF00), 8},
    {"NumberOfOneBits(0xF0F0FF00)", NumberOfOneBits(0xF0F0FF00), 16},
    {"PosOfIthOneBit(1,0x80000000)", PosOfIthOneBit(1, 0x80000000), 0},
    {"PosOfIthOneBit(1,1)", PosOfIthOneBit(1, 1), 31},
    {"PosOfIthOneBit(2,0x00010001)", PosOfIthOneBit(2, 0x00010001), 31},
    {"PosOfIthOneBit(3,0x00010001)", PosOfIthOneBit(3, 0x00010001), -1},
    {"PosOfIthOneBit(1,0)", PosOfIthOneBit(1, 0), -1},
    {"reverseBits(1,1)", reverseBits(1, 1), 1},
    {"reverseBits(1,8)", reverseBits(1, 8), 0x80},
    {"reverseBits(3,16)", reverseBits(0x3, 16), 0xC000},
    {"reverseBits(1,32)", reverseBits(1, 32), 0x80000000},
    {"reverseBits(0xFF01,8)", reverseBits(0xFF01, 8), 0x80},
    {"CNTLZ32(0)", CNTLZ32(0), 32},
    {"CNTLZ32(1)", CNTLZ32(1), 31},
    {"CNTLZ32(0x00800000)", CNTLZ32(0x00800000), 8},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
}

// Every function agrees with a bit-by-bit reference over many words.
TEST(BitOps, AgreeWithBitByBitReference)
{
  for (uint32_t w : sampleWords()) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << w);
    for (int n = 0; n <= 33; n++)
      ASSERT_EQ(ConsecutiveBitScan(w, n), refScan(w, n)) << "n " << n;
    ASSERT_EQ(MaxConsecutiveOneBits(w), refMaxRun(w));
    ASSERT_EQ(NumberOfOneBits(w), __builtin_popcount(w));
    for (int i = 1; i <= 33; i++)
      ASSERT_EQ(PosOfIthOneBit(i, w), refPos(i, w)) << "i " << i;
    for (int n = 1; n <= 32; n++)
      ASSERT_EQ(reverseBits(w, n), refReverse(w, n)) << "n " << n;
    ASSERT_EQ(CNTLZ32(w), w == 0 ? 32 : __builtin_clz(w));
  }
}

// Every run length of a single run, at every place.
TEST(BitOps, MaxRunOfEverySingleRun)
{
  for (int len = 1; len <= 32; len++)
    for (int low = 0; low + len <= 32; low++) {
      uint32_t w = (len == 32 ? 0xFFFFFFFFu : ((1u << len) - 1)) << low;
      ASSERT_EQ(MaxConsecutiveOneBits(w), len) << "len " << len << " low " << low;
    }
}
