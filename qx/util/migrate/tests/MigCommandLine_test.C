// qxmigrate's command line and -D texts.
#include "qx/util/migrate/MigCommandLine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qx/util/migrate/MigRuntime.h"

namespace {

int parse(std::vector<std::string> words, MigCommandLine &out)
{
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  const int rc = parseMigCommandLine(static_cast<int>(words.size()), argv.data(), out);
  (void)testing::internal::GetCapturedStderr();
  return rc;
}

TEST(MigCommandLine, ChecksEveryOption)
{
  struct Case
  {
    std::vector<std::string> words;
    int rc;
  } cases[] = {
      {{"qxmigrate"}, 22},
      {{"qxmigrate", "/brix/fs1", "-m", "0"}, 22},
      {{"qxmigrate", "/brix/fs1", "-m", "x"}, 22},
      {{"qxmigrate", "/brix/fs1", "-m", "3x"}, 22},
      {{"qxmigrate", "/brix/fs1", "-I", "maybe"}, 22},
      {{"qxmigrate", "/brix/fs1", "-L", "-1"}, 22},
      {{"qxmigrate", "/brix/fs1", "-L", "2K"}, 22},
      {{"qxmigrate", "/brix/fs1", "-q"}, 22},
      {{"qxmigrate", "/brix/fs1", "-x", "70000"}, 22},
      {{"qxmigrate", "/brix/fs1", "-d", "0xzz"}, 22},
      {{"qxmigrate", "/brix/fs1", "stray"}, 22},
      {{"qxmigrate", "/brix/fs1", "-m", "4", "-I", "TeSt", "-L", "3", "-d", "0x420", "-P", "p.pol"}, 0},
  };
  for (const Case &c : cases)
  {
    MigCommandLine cl;
    EXPECT_EQ(parse(c.words, cl), c.rc) << c.words.back();
  }
  MigCommandLine cl;
  ASSERT_EQ(parse(cases[11].words, cl), 0);
  EXPECT_EQ(cl.threads, 4);
  EXPECT_EQ(cl.choice, MigChoice::Test);
  EXPECT_EQ(cl.verbosityLevel, 3);
  EXPECT_EQ(cl.debugFlags, 0x420);
  EXPECT_EQ(cl.policyFile, "p.pol");
}

TEST(MigCommandLine, AnOptionGivenFirstIsTheDevice)
{
  MigCommandLine cl;
  ASSERT_EQ(parse({"qxmigrate", "-I", "test"}, cl), 22);  // "test" is a stray word
  MigCommandLine cl2;
  ASSERT_EQ(parse({"qxmigrate", "-L", "/brix/fs1", "-m", "2"}, cl2), 22);
  MigCommandLine cl3;
  ASSERT_EQ(parse({"qxmigrate", "-P", "-m", "2"}, cl3), 0);
  EXPECT_EQ(cl3.device, "-P");
  EXPECT_EQ(cl3.threads, 2);
}

TEST(MigCommandLine, HelperRoleNeedsHostAndPortWithoutNodes)
{
  MigCommandLine a;
  ASSERT_EQ(parse({"qxmigrate", "na", "-X", "host1", "-x", "4000"}, a), 0);
  EXPECT_TRUE(a.helper());
  MigCommandLine b;
  ASSERT_EQ(parse({"qxmigrate", "na", "-X", "host1", "-x", "0"}, b), 0);
  EXPECT_FALSE(b.helper());
  MigCommandLine c;
  ASSERT_EQ(parse({"qxmigrate", "/brix/fs1", "-X", "h", "-x", "4000", "-N", "node2"}, c), 0);
  EXPECT_FALSE(c.helper());
}

TEST(MigVerbosity, LevelsAccumulateBits)
{
  EXPECT_EQ(verbosityBitsFor(0), 0);
  EXPECT_EQ(verbosityBitsFor(1), 0x01);
  EXPECT_EQ(verbosityBitsFor(2), 0x43);
  EXPECT_EQ(verbosityBitsFor(3), 0x47);
  EXPECT_EQ(verbosityBitsFor(6), 0x7f);
}

TEST(MigTimestamp, DateAloneIsMidnightUtcAndBadTextsAreRefused)
{
  time_t t = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(parseCurrentTimestamp("2024-02-03", &t), 0);
  EXPECT_EQ(t, 1706918400);
  ASSERT_EQ(parseCurrentTimestamp("2024-02-03@10:30", &t), 0);
  EXPECT_EQ(t, 1706918400 + 10 * 3600 + 30 * 60);
  ASSERT_EQ(parseCurrentTimestamp("2024-02-03 10:30:15", &t), 0);
  EXPECT_EQ(t, 1706918400 + 10 * 3600 + 30 * 60 + 15);
  EXPECT_STREQ(getenv("TZ"), "UTC");
  EXPECT_EQ(parseCurrentTimestamp("", &t), 22);
  EXPECT_EQ(parseCurrentTimestamp("yesterday", &t), 22);
  EXPECT_EQ(parseCurrentTimestamp(std::string(60, '2').c_str(), &t), 22);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: incorrect Date@Time (YYYY-MM-DD@HH:MM:SS) specification: yesterday"), std::string::npos);
}

}  // namespace
