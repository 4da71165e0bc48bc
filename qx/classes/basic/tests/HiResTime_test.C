#include "qx/classes/basic/HiResTime.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/tests/UtcZone.h"

namespace {

const HiResTime never = *HiResTime::neverP;
const HiResTime zero;

HiResTime T(uint32_t s, uint32_t ns)
{
  HiResTime t;
  t.tv_sec = s;
  t.tv_nsec = ns;
  return t;
}

void expectTime(const HiResTime &t, uint32_t s, uint32_t ns, const char *what)
{
  EXPECT_EQ(t.tv_sec, s) << what;
  EXPECT_EQ(t.tv_nsec, ns) << what;
}

TEST(HiResTime, NeverAndZero)
{
  expectTime(never, 0xFFFFFFFF, 0, "never");
  expectTime(zero, 0, 0, "zero");
}

TEST(HiResTime, SecondsAndNanosecondsAreNormalised)
{
  expectTime(HiResTime(5, 2500000000u), 7, 500000000, "5 s 2.5e9 ns");
  expectTime(HiResTime(0, 999999999), 0, 999999999, "just below a second");
  expectTime(HiResTime(0, 1000000000), 1, 0, "a whole second");
  expectTime(HiResTime(3, 4294967295u), 7, 294967295, "largest count");
}

TEST(HiResTime, FromNanoseconds)
{
  expectTime(HiResTime(0), 0, 0, "0");
  expectTime(HiResTime(999999999), 0, 999999999, "999999999");
  EXPECT_DEATH(HiResTime(1000000000), "nanosec < 1000000000 && nanosec >= 0");
  EXPECT_DEATH(HiResTime(-1), "nanosec < 1000000000 && nanosec >= 0");
}

TEST(HiResTime, FromDouble)
{
  struct
  {
    double x;
    uint32_t s, ns;
  } cases[] = {
    {1.25, 1, 250000000},
    {0.0000000004, 0, 0},
    {0.0000000006, 0, 1},
    {0.2, 0, 200000000},
    {86400.000001, 86400, 1000},
    // a fraction that rounds up to a whole second is carried
    {0.9999999999, 1, 0},
    {2.99999999996, 3, 0},
    // the whole seconds are kept as 32 bits
    {4294967296.5, 0, 500000000},
    // no negative times
    {-1.5, 0, 0},
    {-0.0000000001, 0, 0},
  };
  for (const auto &c : cases)
  {
    char what[64];
    snprintf(what, sizeof what, "%.12g", c.x);
    expectTime(HiResTime(c.x), c.s, c.ns, what);
  }
  expectTime(HiResTime(nan("")), 0, 0, "NaN");
  EXPECT_EQ(HiResTime(INFINITY), never);
  EXPECT_DOUBLE_EQ(static_cast<double>(T(1, 250000000)), 1.25);
  EXPECT_DOUBLE_EQ(static_cast<double>(T(7, 5)), 7.000000005);
}

TEST(HiResTime, AddAndSubtractTimes)
{
  struct
  {
    HiResTime a, b, sum, diff;
  } cases[] = {
    {T(1, 600000000), T(2, 500000000), T(4, 100000000), zero},
    {T(2, 100), T(1, 200), T(3, 300), T(0, 999999900)},
    {T(1, 100), T(1, 200), T(2, 300), zero},
    {T(1, 200), T(1, 200), T(2, 400), zero},
    {T(5, 0), T(0, 1), T(5, 1), T(4, 999999999)},
    {T(0xFFFFFFFE, 0), T(0, 999999999), T(0xFFFFFFFE, 999999999), T(0xFFFFFFFD, 1)},
    // sums at or beyond never are never
    {T(0xFFFFFFFE, 500000000), T(0, 600000000), never, T(0xFFFFFFFD, 900000000)},
    {never, T(1, 0), never, T(0xFFFFFFFE, 0)},
    {T(3, 0), never, never, zero},
  };
  for (const auto &c : cases)
  {
    char what[96];
    snprintf(what, sizeof what, "%u.%09u and %u.%09u", c.a.tv_sec, c.a.tv_nsec, c.b.tv_sec,
             c.b.tv_nsec);
    EXPECT_EQ(c.a + c.b, c.sum) << what;
    EXPECT_EQ(c.a - c.b, c.diff) << what;
    HiResTime t = c.a;
    t += c.b;
    EXPECT_EQ(t, c.sum) << what;
    t = c.a;
    t -= c.b;
    EXPECT_EQ(t, c.diff) << what;
  }
}

TEST(HiResTime, AddAndSubtractNanoseconds)
{
  EXPECT_EQ(T(1, 100) + 999999950u, T(2, 50));
  EXPECT_EQ(T(1, 100) - 200u, T(0, 999999900));
  EXPECT_EQ(T(0, 300) - 300u, zero);
  HiResTime t = T(1, 999999999);
  t += 1u;
  EXPECT_EQ(t, T(2, 0));
  t -= 1u;
  EXPECT_EQ(t, T(1, 999999999));
}

TEST(HiResTime, NanosecondOperatorsRejectBadCounts)
{
  HiResTime t = T(5, 0);
  EXPECT_DEATH(t + 1000000000u, "rhs < 1000000000");
  EXPECT_DEATH(t += 1000000000u, "rhs < 1000000000");
  EXPECT_DEATH(t - 1000000000u, "rhs < 1000000000");
  EXPECT_DEATH(t -= 1000000000u, "rhs < 1000000000");
  HiResTime small = T(0, 100);
  EXPECT_DEATH(small - 200u, "\\(\\*this\\) >= rhs");
  EXPECT_DEATH(small -= 200u, "\\(\\*this\\) >= rhs");
  EXPECT_DEATH((void)(small == 1000000000u), "rhs < 1000000000");
}

TEST(HiResTime, CompareWithNanoseconds)
{
  struct
  {
    HiResTime t;
    uint32_t rhs;
    bool eq, gt, lt;
  } cases[] = {
    {T(0, 5), 5, true, false, false},
    {T(0, 5), 6, false, false, true},
    {T(0, 7), 6, false, true, false},
    {T(1, 0), 999999999, false, true, false},
    {T(1, 5), 5, false, true, false},
    {zero, 0, true, false, false},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(c.t == c.rhs, c.eq);
    EXPECT_EQ(c.t != c.rhs, !c.eq);
    EXPECT_EQ(c.t > c.rhs, c.gt);
    EXPECT_EQ(c.t >= c.rhs, c.gt || c.eq);
    EXPECT_EQ(c.t < c.rhs, c.lt);
    EXPECT_EQ(c.t <= c.rhs, c.lt || c.eq);
  }
}

TEST(HiResTime, OrderBySecondsThenNanoseconds)
{
  EXPECT_LT(T(1, 999999999), T(2, 0));
  EXPECT_LT(T(2, 5), T(2, 6));
  EXPECT_GT(never, T(0xFFFFFFFE, 999999999));
  EXPECT_EQ(T(3, 4), HiResTime(3, 4));
  EXPECT_NE(T(3, 4), T(4, 3));
}

TEST(HiResTime, AsString)
{
  char buf[22];
  EXPECT_STREQ(never.asString(buf, sizeof buf), "**NEVER**");
  EXPECT_STREQ(T(12, 5).asString(buf, sizeof buf), "12.000000005");
  EXPECT_STREQ(zero.asString(buf, sizeof buf), "0.000000000");
  EXPECT_STREQ(T(0xFFFFFFFE, 999999999).asString(buf, sizeof buf), "4294967294.999999999");
  EXPECT_DEATH(T(1, 0).asString(buf, 21), "bufSize >= 22");
}

class HiResTimeLocal : public ::testing::Test
{
  UtcZone utc;
};

TEST_F(HiResTimeLocal, PrintLocalTime)
{
  char buf[HIRES_DATE_LEN];
  EXPECT_STREQ(sPrintHiResTime(buf, 1797372703u), "2026-12-15 22:11:43");
  EXPECT_STREQ(sPrintHiResTime(buf, 0u), "1970-01-01 00:00:00");
  EXPECT_STREQ(sPrintHiResTime(buf, 0xFFFFFFFEu), "2106-02-07 06:28:14");
}

TEST_F(HiResTimeLocal, PrintZeroAndNeverGiveTheTexts)
{
  char buf[HIRES_DATE_LEN];
  strcpy(buf, "untouched");
  EXPECT_STREQ(sPrintHiResTime(buf, zero, "none", "never"), "none");
  EXPECT_STREQ(buf, "untouched");
  EXPECT_STREQ(sPrintHiResTime(buf, never, "none", "never"), "never");
  EXPECT_STREQ(buf, "untouched");
  const char *s = sPrintHiResTime(buf, T(1797372703, 999999999), "none", "never");
  EXPECT_EQ(s, buf);
  EXPECT_STREQ(s, "2026-12-15 22:11:43");
  EXPECT_STREQ(sPrintHiResTime(buf, T(0, 1), "none", "never"), "1970-01-01 00:00:00");
}

TEST(HiResTime, ConvertByteOrder)
{
  HiResTime t = T(__builtin_bswap32(12), __builtin_bswap32(5));
  cnvHiResTime(&t);
  EXPECT_EQ(t, T(12, 5));
  // A value that arrives unnormalised is normalised.
  t = T(__builtin_bswap32(1), __builtin_bswap32(1500000000));
  cnvHiResTime(&t);
  EXPECT_EQ(t, T(2, 500000000));
  t = never;
  cnvHiResTime(&t);
  EXPECT_EQ(t, never);
}

HiResTime fakeNow = T(1797372703, 42);

void fakeClock(HiResTime *timeP)
{
  *timeP = fakeNow;
}

TEST(HiResTime, NowReadsTheClock)
{
  auto saved = HiResTime::clockP;
  HiResTime::clockP = fakeClock;
  EXPECT_EQ(HiResTime::now(), fakeNow);
  HiResTime::clockP = saved;

  HiResTime a = HiResTime::now();
  EXPECT_GT(a.tv_sec, 1600000000u);
  EXPECT_LT(a.tv_nsec, NSEC_PER_SEC);
}

}  // namespace
