#include "qx/classes/basic/textParse.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

TEST(TextParse, ParseListSplitsInPlace)
{
  const struct
  {
    const char *text;
    int max;
    std::vector<std::string> fields;
  } cases[] = {
    {"a::b:", 8, {"a", "", "b"}},
    {"a:b:c", 8, {"a", "b", "c"}},
    {"a:b:c:d", 2, {"a", "b"}},  // what follows the max-th field is dropped
    {"", 8, {""}},
    {"d1:::::", 8, {"d1", "", "", "", ""}},  // the last separator is cut off
    {"a:b:c:d:e:f:g:h", 8, {"a", "b", "c", "d", "e", "f", "g", "h"}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text);
    char buf[64];
    strcpy(buf, c.text);
    char *f[8];
    int n = parseList(buf, ':', c.max, f);
    ASSERT_EQ(n, static_cast<int>(c.fields.size()));
    for (int i = 0; i < n; i++)
      EXPECT_EQ(f[i], c.fields[i]);
  }
}

TEST(TextParse, ParseOptionsMatchesWholeNames)
{
  const char *list = "rw,mtime,atime=no";
  const struct
  {
    const char *name;
    const char *found;  // null: not found
    const char *value;
  } cases[] = {
    {"atime", "atime=no", "no"},
    {"atime=", "atime=no", "no"},
    {"mtime", "mtime,atime=no", ""},
    {"time", nullptr, ""},
    {"rw", list, ""},
    {"", nullptr, ""},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    char value[16] = "junk";
    const char *r = parseOptions(list, c.name, value, sizeof value);
    if (c.found == nullptr)
      EXPECT_EQ(r, nullptr);
    else
      EXPECT_STREQ(r, c.found);
    EXPECT_STREQ(value, c.value);
  }
  char small[3];
  EXPECT_NE(parseOptions("opt=longvalue", "opt", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "lo");
  EXPECT_EQ(parseOptions(nullptr, "rw", nullptr, 0), nullptr);
}

TEST(TextParse, BypassDevPrefix)
{
  const struct
  {
    const char *in;
    const char *out;
  } cases[] = {
    {"/dev//sda", "sda"}, {"/dev/sdb3", "sdb3"}, {"/dev/", "/dev/"},
    {"/dev/nbd0", "/dev/nbd0"}, {"sdc", "sdc"}, {"/tmp/disk", "/tmp/disk"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(bypassDevPrefix(c.in), c.out) << c.in;
  EXPECT_EQ(bypassDevPrefix(nullptr), nullptr);
}

TEST(TextParse, NextTokenCutsAtDelimiters)
{
  char line[] = "  08048000-0804c000 r-xp\tname with blanks\n";
  char *cur = line;
  EXPECT_STREQ(nextToken(&cur, "-"), "08048000");
  EXPECT_STREQ(nextToken(&cur, " \t\n"), "0804c000");
  EXPECT_STREQ(nextToken(&cur, " \t\n"), "r-xp");
  EXPECT_STREQ(nextToken(&cur, "\n"), "name with blanks");
  EXPECT_EQ(*cur, '\0');
  EXPECT_STREQ(nextToken(&cur, " "), "");
  EXPECT_EQ(*cur, '\0');
}
