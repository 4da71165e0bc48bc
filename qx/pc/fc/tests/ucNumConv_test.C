// Text to numbers.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>

#include "qx/pc/fc/tests/CommaLocale.h"
#include "qx/pc/fc/ucNumConv.h"

namespace {

template <typename T>
int toInt(const std::string &s, T *out)
{
  return ucNumConv::char2Int(s.data(), (int)s.size(), out);
}

template <typename T>
int toUint(const std::string &s, T *out)
{
  return ucNumConv::char2Uint(s.data(), (int)s.size(), out);
}

}  // namespace

TEST(ucNumConv, SignedIntegers)
{
  struct
  {
    const char *text;
    int rc;
    signed char want;
  } int8[] = {{"127", 0, 127},  {"-128", 0, -128}, {"128", -1, 0},  {"-129", -1, 0},
              {"+0005", 0, 5},  {"-", -1, 0},      {"+", -1, 0},    {"12a", -1, 0},
              {" 12", -1, 0},   {"", -1, 0},       {"000", 0, 0},   {"-0", 0, 0},
              {"0000127", 0, 127}, {"119", 0, 119}, {"1000", -1, 0}, {"12 ", -1, 0}};
  for (auto &c : int8) {
    signed char v = 99;
    EXPECT_EQ(toInt(c.text, &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  short s;
  EXPECT_EQ(toInt("-32768", &s), 0);
  EXPECT_EQ(s, -32768);
  EXPECT_EQ(toInt("32768", &s), -1);
  int i;
  EXPECT_EQ(toInt("-2147483648", &i), 0);
  EXPECT_EQ(i, INT_MIN);
  EXPECT_EQ(toInt("2147483648", &i), -1);
  EXPECT_EQ(toInt("2147483639", &i), 0);
  long long ll;
  EXPECT_EQ(toInt("-9223372036854775808", &ll), 0);
  EXPECT_EQ(ll, LLONG_MIN);
  EXPECT_EQ(toInt("9223372036854775807", &ll), 0);
  EXPECT_EQ(ll, LLONG_MAX);
  EXPECT_EQ(toInt("9223372036854775808", &ll), -1);
  EXPECT_EQ(toInt("99999999999999999999", &ll), -1);
  // Only the given bytes are read.
  EXPECT_EQ(ucNumConv::char2Int("12345", 2, &i), 0);
  EXPECT_EQ(i, 12);
  EXPECT_EQ(ucNumConv::char2Int(nullptr, 3, &i), -1);
}

TEST(ucNumConv, UnsignedIntegers)
{
  struct
  {
    const char *text;
    int rc;
    unsigned short want;
  } u16[] = {{"0x", -1, 0},     {"0xFFFF", 0, 65535}, {"0x10000", -1, 0}, {"65536", -1, 0},
             {"65535", 0, 65535}, {"0Xab", 0, 0xAB}, {"0x0g", -1, 0},    {"-1", -1, 0},
             {"", -1, 0},       {"0", 0, 0},          {"0x0000", 0, 0},   {"0x00000", -1, 0}};
  for (auto &c : u16) {
    unsigned short v = 7;
    EXPECT_EQ(toUint(c.text, &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  unsigned char u8 = 9;
  EXPECT_EQ(toUint("0x", &u8), 0);
  EXPECT_EQ(u8, 0);
  EXPECT_EQ(toUint("255", &u8), 0);
  EXPECT_EQ(toUint("256", &u8), -1);
  EXPECT_EQ(toUint("0x1FF", &u8), -1);
  unsigned int u32;
  EXPECT_EQ(toUint("4294967295", &u32), 0);
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(toUint("0xdeadBEEF", &u32), 0);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  unsigned long long u64;
  EXPECT_EQ(toUint("18446744073709551615", &u64), 0);
  EXPECT_EQ(u64, 18446744073709551615ULL);
  EXPECT_EQ(toUint("18446744073709551616", &u64), -1);
  EXPECT_EQ(toUint("0xFFFFFFFFFFFFFFFF", &u64), 0);
  EXPECT_EQ(toUint("0x1FFFFFFFFFFFFFFFF", &u64), -1);
}

TEST(ucNumConv, MantissaExponent)
{
  struct
  {
    const char *text;
    int maxDigits;
    int rc, sign;
    const char *digits;
    int scale, exponent;
  } cases[] = {
    {"-0012.3400e+02", 30, 0, -1, "123400", 4, 2},
    {"0.000", 30, 0, 0, "", 0, 0},
    {"1e12345", 30, -1, 0, "", 0, 0},
    {"1.2.3", 30, -1, 0, "", 0, 0},
    {"+.5E-0007", 30, 0, 1, "5", 1, -7},
    {"12E0000005", 30, 0, 1, "12", 0, 5},
    {"12e", 30, -1, 0, "", 0, 0},
    {"12e+", 30, -1, 0, "", 0, 0},
    {"12x", 30, -1, 0, "", 0, 0},
    {".", 30, -1, 0, "", 0, 0},
    {"-", 30, -1, 0, "", 0, 0},
    {"1234", 3, -1, 0, "", 0, 0},
    {"1.234", 3, 0, 1, "123", 2, 0},
    {"0.001", 30, 0, 1, "1", 3, 0},
    {"7.", 30, 0, 1, "7", 0, 0},
  };
  for (auto &c : cases) {
    int sign, count, scale, exponent;
    char digits[30];
    int rc = ucNumConv::char2MantExp(c.text, (int)strlen(c.text), c.maxDigits, &sign, digits,
                                     &count, &scale, &exponent);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc != 0 || c.rc != 0)
      continue;
    EXPECT_EQ(sign, c.sign) << c.text;
    EXPECT_EQ(std::string(digits, (size_t)count), c.digits) << c.text;
    EXPECT_EQ(scale, c.scale) << c.text;
    EXPECT_EQ(exponent, c.exponent) << c.text;
  }
}

TEST(ucNumConv, Doubles)
{
  struct
  {
    const char *text;
    int rc;
    double want;
  } cases[] = {{"1e309", -1, 0},          {"1e-310", -1, 0},      {"1e-400", 0, 0.0},
               {" 1", -1, 0},             {"-2.5", 0, -2.5},      {"0.3", 0, 0.3},
               {"1.7976931348623157e308", 0, 1.7976931348623157e308},
               {"2.2250738585072014E-308", 0, 2.2250738585072014e-308},
               {"-0.000", 0, 0.0},        {"123456789012345678901234567890123", -1, 0},
               {"12345.678e-2", 0, 123.45678}};
  for (auto &c : cases) {
    double v = -99;
    EXPECT_EQ(ucNumConv::char2Double(c.text, (int)strlen(c.text), &v), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  CommaLocale comma;
  if (comma.active()) {
    double v;
    EXPECT_EQ(ucNumConv::char2Double("1.25", 4, &v), 0);
    EXPECT_EQ(v, 1.25);
  }
}

TEST(ucNumConv, HexHelpers)
{
  unsigned long long v = 1;
  EXPECT_EQ(ucNumConv::char2hex("1g2", 3, &v), 0);
  EXPECT_EQ(v, 0x102u);
  EXPECT_EQ(ucNumConv::char2hex("123456789abcdef01", 17, &v), 0);
  EXPECT_EQ(v, 0x23456789ABCDEF01ULL);
  char out[20];
  ucNumConv::hex2Char(0xABCDEF, out, 4);
  EXPECT_EQ(std::string(out, 4), "CDEF");
  ucNumConv::hex2Char(0xFF, out, 18);
  EXPECT_EQ(std::string(out, 18), "0000000000000000FF");
  EXPECT_EQ(ucNumConv::hex_c2_uint8('b'), 11);
  EXPECT_EQ(ucNumConv::hex_c2_uint8('F'), 15);
  EXPECT_EQ(ucNumConv::hex_c2_uint8('z'), 0);
}
