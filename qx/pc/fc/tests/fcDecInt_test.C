// Decimal integers and overflow-checked integer arithmetic.
#include <gtest/gtest.h>

#include <limits.h>

#include <string>

#include "qx/pc/fc/fcDecInt.h"
#include "qx/pc/fc/fcSafeMath.h"

namespace {

// A value from a decimal text with an optional minus sign.
fcDecInt dec(const std::string &text)
{
  bool neg = !text.empty() && text[0] == '-';
  std::string digits = text.substr(neg ? 1 : 0);
  std::string bcd;
  for (char c : digits)
    bcd += (char)(c - '0');
  fcDecInt v;
  EXPECT_EQ(v.fromBCDStr(bcd.data(), (int)bcd.size(), neg ? -1 : 1), 0) << text;
  return v;
}

// The value as a decimal text ("0" for zero).
std::string str(const fcDecInt &v)
{
  char bcd[36];
  int n = v.toBCDStr(bcd, 36, 0);
  std::string s = v.getSign() < 0 ? "-" : "";
  for (int i = 0; i < n; i++)
    s += (char)('0' + bcd[i]);
  return n == 0 ? "0" : s;
}

const std::string Nines36(36, '9');

}  // namespace

TEST(fcDecInt, FromIntegers)
{
  fcDecInt min32(INT_MIN);
  EXPECT_EQ(str(min32), "-2147483648");
  EXPECT_TRUE(min32.fitsInInt32());
  EXPECT_EQ(min32.toInt32(), INT_MIN);
  EXPECT_FALSE(dec("2147483648").fitsInInt32());
  EXPECT_TRUE(dec("2147483647").fitsInInt32());
  fcDecInt min64(LLONG_MIN);
  EXPECT_EQ(str(min64), "-9223372036854775808");
  EXPECT_TRUE(min64.fitsInInt64());
  EXPECT_EQ(min64.toInt64(), LLONG_MIN);
  EXPECT_FALSE(dec("9223372036854775808").fitsInInt64());
  EXPECT_EQ(dec("-123456789012").toInt64(), -123456789012LL);
  fcDecInt zero(0);
  EXPECT_EQ(zero.getSign(), 0);
  EXPECT_EQ(zero.getLength(), 0);
  EXPECT_EQ(dec("12345").getLength(), 5);
  EXPECT_EQ(dec("12345").getDigit(35), 5);
  EXPECT_EQ(dec("12345").getDigit(31), 1);
  EXPECT_EQ(dec("12345").getDigit(36), 0);
  EXPECT_EQ(dec("12345").getDigit(-1), 0);
}

TEST(fcDecInt, Compare)
{
  struct
  {
    const char *a, *b;
    int want;
  } cases[] = {{"5", "-5", 1},  {"0", "5", -1},  {"5", "0", 1},   {"-5", "-3", -1},
               {"-3", "-5", 1}, {"0", "-5", 1},  {"0", "0", 0},   {"-7", "-7", 0},
               {"100", "99", 1}};
  for (auto &c : cases)
    EXPECT_EQ(dec(c.a).compare(dec(c.b)), c.want) << c.a << " vs " << c.b;
}

TEST(fcDecInt, Arithmetic)
{
  enum Op { Add, Sub, Mul };
  struct
  {
    Op op;
    std::string a, b;
    int rc;
    std::string want;
  } cases[] = {
    {Sub, "0", "3", 0, "-3"},
    {Sub, "3", "3", 0, "0"},
    {Add, "-3", "5", 0, "2"},
    {Add, "3", "-5", 0, "-2"},
    {Add, "-3", "-5", 0, "-8"},
    {Add, "7", "0", 0, "7"},
    {Sub, "-3", "5", 0, "-8"},
    {Sub, "3", "-5", 0, "8"},
    {Add, "99", "1", 0, "100"},
    {Add, Nines36, "1", -1, Nines36},
    {Sub, "-" + Nines36, "1", -1, "-" + Nines36},
    {Mul, "1" + std::string(34, '0'), "10", 0, "1" + std::string(35, '0')},
    {Mul, "1" + std::string(35, '0'), "10", -1, ""},
    {Mul, "-12", "12", 0, "-144"},
    {Mul, "-12", "-12", 0, "144"},
    {Mul, "0", "-12", 0, "0"},
    {Mul, "123456789012345678", "987654321098765432", 0,
     "121932631137021794322511812221002896"},
    // A value whose top pair falls off while the multiplier's high pairs
    // are zero fits; one that then meets a non-zero multiplier pair does not.
    {Mul, "5" + std::string(34, '0'), "1", 0, "5" + std::string(34, '0')},
    {Mul, "5" + std::string(34, '0'), "100", -1, ""},
    {Mul, "1" + std::string(17, '0'), "1" + std::string(18, '0'), 0,
     "1" + std::string(35, '0')},
    {Mul, "1" + std::string(18, '0'), "1" + std::string(18, '0'), -1, ""},
  };
  for (auto &c : cases) {
    fcDecInt v = dec(c.a);
    int rc = c.op == Add ? v.add(dec(c.b)) : c.op == Sub ? v.subtract(dec(c.b)) : v.multiply(dec(c.b));
    EXPECT_EQ(rc, c.rc) << c.a << " op" << c.op << " " << c.b;
    if (rc == 0 || !c.want.empty()) {
      EXPECT_EQ(str(v), c.want) << c.a << " op" << c.op << " " << c.b;
    }
  }
  EXPECT_EQ(dec("3").subtract(dec("3")), 0);
  fcDecInt z = dec("3");
  z.subtract(dec("3"));
  EXPECT_EQ(z.getSign(), 0);
}

TEST(fcDecInt, Divide)
{
  struct
  {
    std::string a, b, q, r;
  } cases[] = {
    {"7", "2", "3", "1"},
    {"-7", "2", "-3", "-1"},
    {"7", "-2", "-3", "-1"},
    {"-7", "-2", "3", "1"},
    {"3", "7", "0", "3"},
    {"-3", "70", "0", "-3"},
    {"0", "5", "0", "0"},
    {"1000", "10", "100", "0"},
    {"100200", "100", "1002", "0"},
    {"123456789012345678901234567890123456", "987654321", "124999998873437499901582031",
     "237017505"},
    {Nines36, Nines36, "1", "0"},
    {Nines36, "1", Nines36, "0"},
  };
  for (auto &c : cases) {
    fcDecInt v = dec(c.a), rem;
    EXPECT_EQ(v.divide(dec(c.b), &rem), 0);
    EXPECT_EQ(str(v), c.q) << c.a << "/" << c.b;
    EXPECT_EQ(str(rem), c.r) << c.a << "%" << c.b;
  }
  fcDecInt v = dec("42"), rem = dec("9");
  EXPECT_EQ(v.divide(fcDecInt(0), &rem), -1);
  EXPECT_EQ(str(v), "42");
  EXPECT_EQ(str(rem), "9");
  EXPECT_EQ(v.divide(dec("5"), nullptr), 0);
  EXPECT_EQ(str(v), "8");
}

TEST(fcDecInt, ShiftsAndRound)
{
  fcDecInt v = dec("12345"), rem;
  v.divPow10(2, &rem);
  EXPECT_EQ(str(v), "123");
  EXPECT_EQ(str(rem), "45");
  v = dec("-12345");
  v.divPow10(2, &rem);
  EXPECT_EQ(str(v), "-123");
  EXPECT_EQ(str(rem), "-45");
  v = dec("12345");
  v.divPow10(40, &rem);
  EXPECT_EQ(str(v), "0");
  EXPECT_EQ(v.getSign(), 0);
  EXPECT_EQ(str(rem), "12345");
  v = dec("-100");
  v.divPow10(2, &rem);
  EXPECT_EQ(rem.getSign(), 0);

  v = dec(Nines36);
  EXPECT_EQ(v.multPow10(1), -1);
  EXPECT_EQ(str(v), Nines36);
  v = fcDecInt(0);
  EXPECT_EQ(v.multPow10(3), 0);
  EXPECT_EQ(v.getSign(), 0);
  v = dec("-12");
  EXPECT_EQ(v.multPow10(3), 0);
  EXPECT_EQ(str(v), "-12000");
  EXPECT_EQ(v.multPow10(-2), 0);
  EXPECT_EQ(str(v), "-12000");

  v = dec(Nines36);
  EXPECT_EQ(v.round(), -1);
  EXPECT_EQ(v.getSign(), 0);
  EXPECT_EQ(str(v), "0");
  v = fcDecInt(0);
  EXPECT_EQ(v.round(), 0);
  EXPECT_EQ(str(v), "1");
  v = dec("-199");
  EXPECT_EQ(v.round(), 0);
  EXPECT_EQ(str(v), "-200");
}

TEST(fcDecInt, DigitStrings)
{
  std::string d37(37, 1);
  d37[0] = 0;
  fcDecInt v;
  EXPECT_EQ(v.fromBCDStr(d37.data(), 37, 1), 0);
  EXPECT_EQ(v.getLength(), 36);
  std::string sig37(37, 1);
  v = fcDecInt(5);
  EXPECT_EQ(v.fromBCDStr(sig37.data(), 37, 1), -1);
  EXPECT_EQ(str(v), "5");
  char bad[] = {1, 10};
  EXPECT_EQ(v.fromBCDStr(bad, 2, 1), -1);
  EXPECT_EQ(v.fromBCDStr(nullptr, 2, 1), -1);
  EXPECT_EQ(v.fromBCDStr(bad, -1, 1), -1);
  EXPECT_EQ(str(v), "5");
  char zeros[3] = {0, 0, 0};
  EXPECT_EQ(v.fromBCDStr(zeros, 3, -1), 0);
  EXPECT_EQ(v.getSign(), 0);

  char out[36];
  EXPECT_EQ(dec("12345").toBCDStr(out, 3, 0), 3);
  EXPECT_EQ(std::string(out, 3), std::string("\1\2\3", 3));
  EXPECT_EQ(dec("7").toBCDStr(out, 36, 1), 36);
  EXPECT_EQ(out[35], 7);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(fcDecInt(0).toBCDStr(out, 36, 0), 0);

  char lhs[] = {1, 0, 0}, rhs[] = {1};
  EXPECT_EQ(fcDecInt::compareBCDStr(lhs, 3, rhs, 1), 1);
  EXPECT_EQ(fcDecInt::compareBCDStr(rhs, 1, lhs, 3), -1);
  EXPECT_EQ(fcDecInt::subtractBCDStr(lhs, 3, rhs, 1), 2);
  EXPECT_EQ(lhs[0], 9);
  EXPECT_EQ(lhs[1], 9);
}

TEST(fcDecInt, Packed)
{
  unsigned char p[19];
  dec("-123").toPacked(p);
  for (int i = 0; i <= 16; i++)
    EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[17], 0x12);
  EXPECT_EQ(p[18], 0x3D);
  fcDecInt back(p);
  EXPECT_EQ(str(back), "-123");

  fcDecInt(0).toPacked(p);
  for (int i = 0; i <= 17; i++)
    EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[18], 0x0C);

  dec(Nines36).toPacked(p);
  EXPECT_EQ(p[0], 0x09);
  EXPECT_EQ(str(fcDecInt(p)), Nines36);

  struct
  {
    int byte;
    unsigned char value;
    int rc;
  } edits[] = {{18, 0x3F, 0}, {18, 0x3A, -1}, {17, 0x1A, -1}, {0, 0x10, -1}, {18, 0x0D, 0}};
  for (auto &e : edits) {
    dec("123").toPacked(p);
    p[e.byte] = e.value;
    fcDecInt v(7);
    EXPECT_EQ(v.fromPacked(p), e.rc) << e.byte << " " << (int)e.value;
    if (e.rc != 0) {
      EXPECT_EQ(str(v), "7");
    }
  }
  // All digits zero with a minus nibble: plain zero.
  unsigned char negZero[19] = {};
  negZero[18] = 0x0D;
  fcDecInt z(3);
  EXPECT_EQ(z.fromPacked(negZero), 0);
  EXPECT_EQ(z.getSign(), 0);
  EXPECT_EQ(z.fromPacked(nullptr), -1);
}

TEST(fcSafeMath, OverflowDetection)
{
  int r = 77;
  EXPECT_EQ(fcSafeMath::multiply(65536, 32768, &r), -1);
  EXPECT_EQ(r, 77);
  EXPECT_EQ(fcSafeMath::multiply(-65536, 32768, &r), 0);
  EXPECT_EQ(r, INT_MIN);
  // The minimum times -1 has no 32-bit result.
  EXPECT_EQ(fcSafeMath::multiply(INT_MIN, -1, &r), -1);
  EXPECT_EQ(fcSafeMath::multiply(INT_MIN, 1, &r), 0);
  EXPECT_EQ(fcSafeMath::add(INT_MAX, 1, &r), -1);
  EXPECT_EQ(fcSafeMath::add(INT_MIN, -1, &r), -1);
  EXPECT_EQ(fcSafeMath::subtract(0, INT_MIN, &r), -1);
  EXPECT_EQ(fcSafeMath::subtract(-1, INT_MIN, &r), 0);
  EXPECT_EQ(r, INT_MAX);
  long long q = 0;
  EXPECT_EQ(fcSafeMath::multiply64(100000, 100000, &q), 0);
  EXPECT_EQ(q, 10000000000LL);
  EXPECT_EQ(fcSafeMath::multiply64(LLONG_MIN, -1, &q), -1);
  EXPECT_EQ(fcSafeMath::add64(LLONG_MAX, 1, &q), -1);
  EXPECT_EQ(fcSafeMath::subtract64(LLONG_MIN, 1, &q), -1);
}
