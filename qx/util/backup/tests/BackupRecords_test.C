// The work-file records and the bit maps: fields at their offsets, the
// record conversions, and the path order, which must be the sort
// program's byte order over the whole path field.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/Bitmap.h"
#include "qx/util/backup/ShadowList.h"
#include "qx/util/backup/tests/BackupTestDir.h"

using namespace backup;

namespace {

std::string field(const char *recP, int at, int len)
{
  std::string s(recP + at, static_cast<size_t>(len));
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

TEST(BackupRecordsTest, ShadowRecordFieldsAndConversions)
{
  char rec[kShadowRecLen];
  ASSERT_TRUE(formatShadowRecord(rec, "/m/a b\"c", 123456, false));
  EXPECT_EQ(field(rec, 0, 11), "123456");
  EXPECT_EQ(field(rec, 11, 1026), "\"/m/a b\"c\"");
  EXPECT_EQ(field(rec, 1037, 11), "10");
  EXPECT_EQ(field(rec, 1048, 21), "");
  EXPECT_EQ(rec[1069], ' ');
  EXPECT_EQ(rec[1070], 'N');
  EXPECT_EQ(rec[1071], '\n');
  EXPECT_EQ(shadowInode(rec), 123456);
  memcpy(rec + 1048, "8388608", 7);

  char trans[kTransRecLen];
  transFromShadow(rec, trans);
  EXPECT_EQ(field(trans, 0, 1026), "\"/m/a b\"c\"");
  EXPECT_EQ(field(trans, 1026, 11), "10");
  EXPECT_EQ(transSize(trans), 8388608);
  EXPECT_EQ(trans[1058], '\n');
  EXPECT_EQ(transPath(trans), "/m/a b\"c");

  deletionFromShadow(rec, trans);
  EXPECT_EQ(std::string(trans, 10), "\"/m/a b\"c\"");
  EXPECT_EQ(field(trans, 10, 1048), "");
  EXPECT_EQ(transSize(trans), 0);
  EXPECT_EQ(transPath(trans), "/m/a b\"c");
  changeFromShadow(rec, trans);
  EXPECT_EQ(field(trans, 0, 1058), "\"/m/a b\"c\"");
  EXPECT_EQ(trans[1058], '\n');

  char dirRec[kShadowRecLen];
  ASSERT_TRUE(formatShadowRecord(dirRec, "/m", 3, true));
  EXPECT_EQ(dirRec[1070], 'Y');
}

TEST(BackupRecordsTest, PathsThatCannotBeListed)
{
  char rec[kShadowRecLen];
  EXPECT_TRUE(formatShadowRecord(rec, std::string(1022, 'a'), 1, false));
  EXPECT_FALSE(formatShadowRecord(rec, std::string(1023, 'a'), 1, false));
  EXPECT_FALSE(formatShadowRecord(rec, "/m/two\nlines", 1, false));
  int64_t v = 0;
  EXPECT_FALSE(fieldNumber("12a  ", 5, &v));
  EXPECT_FALSE(fieldNumber("     ", 5, &v));
  EXPECT_TRUE(fieldNumber("-42  ", 5, &v));
  EXPECT_EQ(v, -42);
  EXPECT_FALSE(fieldNumber("99999999999999999999", 20, &v));
}

// The deletions and changes merges compare paths with comparePaths; the
// lists are sorted by the sort program.  Both orders must agree, on names
// with blanks, tabs, quotes and bytes above 127.
TEST_F(BackupTestDir, PathOrderIsTheSortProgramsOrder)
{
  const std::vector<std::string> names = {"/s/a",     "/s/a b",  "/s/a\tb",  "/s/a/b",   "/s/a\"b", "/s/ab",
                                          "/s/a\"",   "/s/A",    "/s/\xc3\xa9", "/s/a b c", "/s/a-b",  "/s/a b/c",
                                          "/s/a\x01", "/s/zz z", "/s/a  b"};
  std::string all;
  std::vector<std::string> recs;
  for (size_t i = 0; i < names.size(); i++)
  {
    char rec[kShadowRecLen];
    ASSERT_TRUE(formatShadowRecord(rec, names[i], static_cast<uint32_t>(100 + i), false));
    recs.emplace_back(rec, sizeof rec);
    all += recs.back();
  }
  spit(path(".bxbuShadow0"), all);
  // The run sorts with byte collation whatever locale it was started in.
  setenv("LC_ALL", "C.utf8", 1);
  const int rc = sortShadowfilesByFilename(run);
  unsetenv("LC_ALL");
  ASSERT_EQ(rc, 0) << said();
  EXPECT_FALSE(exists(path(".bxbuShadow0")));
  std::sort(recs.begin(), recs.end(), [](const std::string &a, const std::string &b) {
    return comparePaths(a.data(), b.data()) < 0;
  });
  std::string expected;
  for (const std::string &r : recs)
    expected += r;
  EXPECT_EQ(slurp(path(".bxbuShadow")), expected);
}

TEST(BitmapTest, BitsAreMostSignificantFirstAndBounded)
{
  std::unique_ptr<Bitmap> m = Bitmap::create(40, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bitmap::calcNWords(40), 2);
  bool was = true;
  EXPECT_EQ(m->set(33, &was), 0);
  EXPECT_FALSE(was);
  EXPECT_EQ(m->set(33, &was), 0);
  EXPECT_TRUE(was);
  EXPECT_TRUE(m->test(33));
  EXPECT_FALSE(m->test(32));
  EXPECT_FALSE(m->test(-1));
  EXPECT_EQ(m->set(-1), 22);
  EXPECT_EQ(m->set(40), 22);
  EXPECT_FALSE(m->test(40));

  std::unique_ptr<Bitmap> ones = Bitmap::create(40, true);
  ASSERT_TRUE(ones);
  EXPECT_TRUE(ones->test(0));
  EXPECT_TRUE(ones->test(39));
  EXPECT_FALSE(ones->test(40));
  EXPECT_FALSE(Bitmap::create(0, false));
}

}  // namespace
