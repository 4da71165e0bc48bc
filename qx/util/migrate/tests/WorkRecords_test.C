// The work file records: the weight keys sort as the weights, every
// record reads back as written, and malformed records name their step.
#include "qx/util/migrate/WorkRecords.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

FILE *streamOf(const std::string &bytes)
{
  FILE *f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

std::string keyText(double w)
{
  char buf[32];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(weightToKey(w)));
  return buf;
}

PdrRecord sample()
{
  PdrRecord r;
  r.inode = 0x1234;
  r.generation = 0xabcdef01;
  r.dirPath = "d1/sub";
  r.name = "new\nline";
  r.ruleType = kRuleMigrate;
  r.kbAllocated = 18446744073709551615ULL;
  r.ruleIndex = 2;
  r.weight = 12.5;
  r.currentPool = "system";
  r.targetPool = "data";
  r.dataCode = 6;
  r.metaCode = -3;
  return r;
}

TEST(WeightKey, ZeroOneAndMinusOneSortInWeightOrder)
{
  EXPECT_EQ(keyText(0), "8000000000000000");
  // Byte order of the key texts is descending weight.
  const std::vector<double> weights = {INFINITY, 1e300, 5, 1, 0.5, 0, -0.5, -1, -7, -INFINITY};
  std::vector<std::string> keys;
  for (double w : weights)
    keys.push_back(keyText(w));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_LT(keyText(1), keyText(0));
  EXPECT_GT(keyText(-1), keyText(0));
  for (double w : weights)
    EXPECT_EQ(keyToWeight(weightToKey(w)), w) << w;
}

TEST(PdrRecordLine, ReadsBackAsWrittenAndSortsByInodeOnTies)
{
  PdrRecord r = sample();
  const std::string line = formatPdrRecord(r, '\0');
  EXPECT_EQ(line.substr(0, 26), keyText(12.5) + ":00001234:");
  EXPECT_EQ(line.back(), '\0');
  FILE *f = streamOf(line + line);
  for (int i = 0; i < 2; i++)
  {
    PdrRecord back;
    ASSERT_EQ(parsePdrRecord(f, '\0', back), 0);
    EXPECT_EQ(back.inode, r.inode);
    EXPECT_EQ(back.generation, r.generation);
    EXPECT_EQ(back.dirPath, r.dirPath);
    EXPECT_EQ(back.name, r.name);
    EXPECT_EQ(back.kbAllocated, r.kbAllocated);
    EXPECT_EQ(back.weight, r.weight);
    EXPECT_EQ(back.currentPool, r.currentPool);
    EXPECT_EQ(back.targetPool, r.targetPool);
    EXPECT_EQ(back.dataCode, 6);
    EXPECT_EQ(back.metaCode, -3);
    EXPECT_EQ(back.ruleIndex, 2);
  }
  PdrRecord end;
  EXPECT_EQ(parsePdrRecord(f, '\0', end), kMigEndOfList);
  fclose(f);
  PdrRecord a = sample();
  PdrRecord b = sample();
  a.inode = 9;
  b.inode = 0x10;
  EXPECT_LT(formatPdrRecord(a, '\0'), formatPdrRecord(b, '\0'));
}

TEST(PdrRecordLine, MalformedRecordsNameTheirStep)
{
  const std::string good = formatPdrRecord(sample(), '\0');
  const std::string longPath(4097, 'p');
  PdrRecord tooLong = sample();
  tooLong.dirPath = longPath;
  struct Case
  {
    std::string bytes;
    int code;
  } cases[] = {
      {"zz", 10},
      {good.substr(0, 20), 10},
      {good.substr(0, good.find("system") + 3), 20},
      {good.substr(0, good.find("system") + 6) + "?", 30},
      {good.substr(0, good.find("data") + 2), 40},
      {good.substr(0, good.find("new") + 2), 60},
      {good.substr(0, good.find("d1/sub") + 2), 80},
      {good.substr(0, good.size() - 1), 90},
      {good.substr(0, good.size() - 1) + "\n", 90},
      {formatPdrRecord(tooLong, '\0'), 80},
  };
  for (const Case &c : cases)
  {
    FILE *f = streamOf(c.bytes);
    PdrRecord r;
    EXPECT_EQ(parsePdrRecord(f, '\0', r), c.code) << c.bytes.substr(0, 60);
    fclose(f);
  }
}

TEST(InodeListRecord, ReadsBackAndRefusesMalformed)
{
  const std::string good = formatInodeListRecord(0x2a, 0x10003, "a\nb", "d1/d2", '\0');
  EXPECT_EQ(good.substr(0, 15), std::string("0000002a:10003:"));
  FILE *f = streamOf(good);
  InodeListRecord r;
  ASSERT_EQ(parseInodeListRecord(f, '\0', r), 0);
  EXPECT_EQ(r.inode, 0x2au);
  EXPECT_EQ(r.generation, 0x10003u);
  EXPECT_EQ(r.name, "a\nb");
  EXPECT_EQ(r.dirPath, "d1/d2");
  EXPECT_EQ(parseInodeListRecord(f, '\0', r), kMigEndOfList);
  fclose(f);
  const std::string longPath(4097, 'p');
  const std::pair<std::string, int> cases[] = {
      {"x", 1},
      {good.substr(0, good.find("a\nb") + 1), 2},
      {good.substr(0, good.find("d1/d2") - 2), 3},
      {good.substr(0, good.find("d1/d2") + 1), 4},
      {good.substr(0, good.size() - 1) + "\n", 5},
      {formatInodeListRecord(1, 1, "n", longPath.c_str(), '\0'), 4},
  };
  for (const auto &[bytes, code] : cases)
  {
    FILE *g = streamOf(bytes);
    EXPECT_EQ(parseInodeListRecord(g, '\0', r), code) << bytes.substr(0, 40);
    fclose(g);
  }
}

}  // namespace
