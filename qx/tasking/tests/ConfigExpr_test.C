#include "qx/tasking/ConfigExpr.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "qx/classes/basic/Console.h"

namespace {

time_t fixedClock()
{
  return 1797372703;
}

::testing::AssertionResult HasSubstr(const std::string &text, const std::string &part)
{
  if (text.find(part) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" is not in \"" << text << "\"";
}

const char BAD_ENTRY[] = "Bad config file entry in /etc/test/brix.cfg, line 7.\n";

// The parsers' messages name the file and the line being read.
class ConfigExprTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    configFileNameP = strdup("/etc/test/brix.cfg");
    line = 7;
    consoleClockP = fixedClock;
    char buf[CONSOLE_TIME_LEN];
    prefix = std::string(consoleTime(buf)) + ": ";
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override
  {
    stderrText();
    free(configFileNameP);
    configFileNameP = nullptr;
    line = 0;
    consoleClockP = savedClock;
  }
  // What the parsers printed since the last call, without the console's
  // time prefix.
  std::string stderrText()
  {
    std::string text = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    for (size_t at; (at = text.find(prefix)) != std::string::npos;)
      text.erase(at, prefix.size());
    return text;
  }
  time_t (*savedClock)() = consoleClockP;
  std::string prefix;
};

TEST(ConfigExpr, Numbers)
{
  struct Case
  {
    const char *text;
    bool negative;
    uint64_t magnitude;
  } cases[] = {
    {"64M", false, 67108864},
    {"64m", false, 67108864},
    {" 64 M ", false, 67108864},
    {"64M # big", false, 67108864},
    {"7#", false, 7},
    {"10k", false, 10240},
    {"1G", false, 1073741824},
    {"-5", true, 5},
    {"0", false, 0},
    {"18446744073709551615", false, UINT64_MAX},
    {"17179869183G", false, 17179869183ull << 30},
  };
  for (const Case &c : cases)
  {
    ConfigExpr e;
    ASSERT_EQ(e.parse(c.text), E_OK) << c.text;
    EXPECT_EQ(e.negative, c.negative) << c.text;
    EXPECT_EQ(e.magnitude, c.magnitude) << c.text;
  }
}

TEST(ConfigExpr, NotNumbers)
{
  const char *cases[] = {
    "", "M", "-", "- 5", "--5", "6.4M", "64T", "64MB", "64 M x", "64M x", "0x10", "= 64M",
    "18446744073709551616",  // 2^64
    "17179869184G",          // 2^34 * 2^30 = 2^64
    "99999999999999999999999K",
  };
  for (const char *text : cases)
  {
    ConfigExpr e;
    EXPECT_EQ(e.parse(text), E_INVAL) << text;
  }
}

TEST(ConfigExpr, SignedRange)
{
  struct Case
  {
    const char *text;
    bool fits;
    int64_t value;
  } cases[] = {
    {"9223372036854775807", true, INT64_MAX},
    {"9223372036854775808", false, 0},
    {"-9223372036854775808", true, INT64_MIN},
    {"-9223372036854775809", false, 0},
    {"8G", true, 8589934592},
  };
  for (const Case &c : cases)
  {
    ConfigExpr e;
    ASSERT_EQ(e.parse(c.text), E_OK) << c.text;
    int64_t v = 0;
    EXPECT_EQ(e.getInt64(&v), c.fits) << c.text;
    if (c.fits)
    {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST_F(ConfigExprTest, ThirtyTwoBitValuesAreComparedWholePlainOnesBeyondThirtyTwoBitsAreRefused)
{
  int v = 7;
  // A plain value that does not fit in 32 bits is refused, not cut to its
  // low bits: the setting keeps its value and the range message says so.
  struct Beyond
  {
    const char *text;
    const char *shown;
  };
  const Beyond beyond[] = {
    {"4294967297", "4294967297"},
    {"5000000000", "5000000000"},
    {"2G", "2147483648"},
    {"-2147483649", "-2147483649"},
  };
  for (const Beyond &b : beyond)
  {
    EXPECT_EQ(getValue(&v, b.text, "qxctcpport"), -1) << b.text;
    EXPECT_EQ(v, 7) << b.text;
    EXPECT_EQ(stderrText(), std::string("Value '") + b.shown +
                                "' for 'qxctcpport' is out of range in /etc/test/brix.cfg.\n"
                                "  Valid values are -2147483648 through 2147483647. 7 used.\n")
        << b.text;
  }
  EXPECT_EQ(getValue(&v, "-1", "qxctcpport"), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(getValue(&v, "2147483647", "qxctcpport"), 0);
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(getValue(&v, "-2147483648", "qxctcpport"), 0);
  EXPECT_EQ(v, INT32_MIN);
  EXPECT_EQ(stderrText(), "");
  // A ranged value is compared whole: beyond 32 bits it is out of range on
  // its own side, and the message shows it as written.
  EXPECT_EQ(getValue(&v, "3000000000", "maxFilesToCache", 1, 100000), 0);
  EXPECT_EQ(v, 100000);
  EXPECT_EQ(stderrText(), "Value '3000000000' for 'maxFilesToCache' is out of range in "
                          "/etc/test/brix.cfg.\n  Valid values are 1 through 100000. 100000 used.\n");
  EXPECT_EQ(getValue(&v, "-2147483649", "eeWatchDogInterval", 0, INT32_MAX), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(stderrText(), "Value '-2147483649' for 'eeWatchDogInterval' is out of range in "
                          "/etc/test/brix.cfg.\n  Valid values are 0 through 2147483647. 0 used.\n");
  EXPECT_EQ(getValue(&v, "2G", "eeWatchDogInterval", 0, INT32_MAX), 0);
  EXPECT_EQ(v, INT32_MAX);
}

TEST_F(ConfigExprTest, RangedValuesAreClampedWithAMessage)
{
  int v = 0;
  EXPECT_EQ(getValue(&v, "200000", "maxFilesToCache", 1, 100000), 0);
  EXPECT_EQ(v, 100000);
  EXPECT_TRUE(HasSubstr(stderrText(),
                        ("Value '200000' for 'maxFilesToCache' is out of range in "
                        "/etc/test/brix.cfg.\n  Valid values are 1 through 100000. 100000 used.\n")));
  EXPECT_EQ(getValue(&v, "-2", "leaseDMSTimeout", -1, 1800), 0);
  EXPECT_EQ(v, -1);
  EXPECT_TRUE(HasSubstr(stderrText(), "Value '-2' for 'leaseDMSTimeout'"));
  EXPECT_EQ(getValue(&v, "1800", "leaseDMSTimeout", -1, 1800), 0);
  EXPECT_EQ(v, 1800);
  EXPECT_EQ(stderrText(), "");

  int64_t v64 = 0;
  EXPECT_EQ(getValue64(&v64, "1M", "pagepool", 4194304, INT64_MAX), 0);
  EXPECT_EQ(v64, 4194304);
  EXPECT_TRUE(HasSubstr(stderrText(),
                        ("Value '1048576' for 'pagepool' is out of range in /etc/test/brix.cfg.\n"
                        "  Valid values are 4194304 through 9223372036854775807. 4194304 used.\n")));
  EXPECT_EQ(getValue64(&v64, "8G", "pagepool", 4194304, INT64_MAX), 0);
  EXPECT_EQ(v64, 8589934592);
  EXPECT_EQ(stderrText(), "");
}

TEST_F(ConfigExprTest, BadNumbersLeaveTheValue)
{
  const char *cases[] = {"x", "= 64M", "64.5M", "", "9223372036854775808", "17179869184G"};
  for (const char *text : cases)
  {
    int v = 42;
    EXPECT_EQ(getValue(&v, text, "name", 0, 100), -1) << text;
    EXPECT_EQ(getValue(&v, text, "name"), -1) << text;
    EXPECT_EQ(v, 42) << text;
    int64_t v64 = 42;
    EXPECT_EQ(getValue64(&v64, text, "name", 0, 100), -1) << text;
    EXPECT_EQ(v64, 42) << text;
    std::string expected(BAD_ENTRY);
    expected.append(BAD_ENTRY).append(BAD_ENTRY);
    EXPECT_EQ(stderrText(), expected) << text;
  }
}

TEST_F(ConfigExprTest, UnsignedValues)
{
  uint64_t v = 5;
  EXPECT_EQ(getValueU64(&v, "18446744073709551615", "clusterid", 1, UINT64_MAX), 0);
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_EQ(stderrText(), "");
  EXPECT_EQ(getValueU64(&v, "0", "clusterid", 1, UINT64_MAX), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(HasSubstr(stderrText(), "Value '0' for 'clusterid'"));
  // A negative number is below the minimum, not a huge one.
  EXPECT_EQ(getValueU64(&v, "-5", "clusterid", 1, 1000), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(HasSubstr(stderrText(), "Value '-5' for 'clusterid'"));
  v = 9;
  EXPECT_EQ(getValueU64(&v, "18446744073709551616", "clusterid", 1, UINT64_MAX), -1);
  EXPECT_EQ(v, 9u);
  EXPECT_TRUE(HasSubstr(stderrText(), BAD_ENTRY));
}

TEST_F(ConfigExprTest, Booleans)
{
  struct Case
  {
    const char *text;
    int value;
    bool bad;
  } cases[] = {
    {"yes", 1, false},  {"YES", 1, false},   {"True", 1, false}, {"1", 1, false},
    {"no", 0, false},   {"No", 0, false},    {"FALSE", 0, false}, {"0", 0, false},
    {"maybe", 0, true}, {"", 0, true},       {"01", 0, true},    {"yes # c", 0, true},
    {"y", 0, true},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(getBooleanValue(c.text, 0), c.value) << c.text;
    EXPECT_EQ(stderrText(), c.bad ? BAD_ENTRY : "") << c.text;
  }
  EXPECT_EQ(getBooleanValue("", 1), 1);
  EXPECT_EQ(getBooleanValue("no", 1), 0);
  EXPECT_EQ(stderrText(), "");
}

TEST_F(ConfigExprTest, BooleanOrDirectory)
{
  unsigned flag = 7;
  EXPECT_EQ(isBooleanOrString("no", &flag), 1);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(isBooleanOrString("TRUE", &flag), 1);
  EXPECT_EQ(flag, 1u);
  flag = 0;
  EXPECT_EQ(isBooleanOrString("/var/dumps", &flag), 0);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(stderrText(), "");
}

TEST_F(ConfigExprTest, Addresses)
{
  char buf[IPADDR_STRLEN];
  EXPECT_STREQ(IpAddr::tostring(parseIpAddr("10.0.0.1 and more"), buf), "10.0.0.1");
  EXPECT_EQ(stderrText(), "");
  std::string longWord(129, '1');
  const char *bad[] = {"", "10.0.0.256", longWord.c_str()};
  for (const char *text : bad)
  {
    EXPECT_TRUE(parseIpAddr(text).isNone()) << text;
    EXPECT_EQ(stderrText(), BAD_ENTRY) << text;
  }
}

TEST(ConfigExpr, StrToLowerWorksInPlace)
{
  char text[] = "PagePool_2X";
  EXPECT_EQ(strToLower(text), text);
  EXPECT_STREQ(text, "pagepool_2x");
}

}  // namespace
