// The ranking of repair results and the counts of a run.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "qx/fs/RepairResult.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The ranking, and the two tests made of it: 218 outranks 226 outranks
// 222, every code outside the ranking is fatal; 218 is severe, not fatal.
TEST(RepairResult, CodesRankBySeverity)
{
  struct Case
  {
    Errno code;
    int severity;
    bool severe;
  } cases[] = {
    {0, 0, false},   {219, 1, false}, {220, 2, false}, {221, 3, false}, {222, 4, false}, {226, 5, false},
    {218, 6, true},  {5, 7, true},    {12, 7, true},   {28, 7, true},   {666, 7, true},  {-1, 7, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorSeverity(0x10, c.code), c.severity);
    EXPECT_EQ(IsSevereRepairError(0x10, c.code), c.severe);
    Errno worst = E_OK;
    EXPECT_EQ(IsFatalRepairError(0, c.code, &worst), c.severity == 7);
    EXPECT_EQ(worst, c.code);
  }
}

// Merging keeps the strictly more severe result: an equal severity keeps
// the earlier one.
TEST(RepairResult, AMergeKeepsTheMoreSevere)
{
  struct Case
  {
    Errno worst, merged, kept;
  } cases[] = {
    {221, 220, 221}, {220, 221, 221}, {221, 222, 222}, {226, 218, 218}, {218, 226, 218}, {5, 12, 5}, {0, 219, 219},
  };
  for (const Case &c : cases)
  {
    Errno worst = c.worst;
    (void)IsFatalRepairError(0, c.merged, &worst);
    EXPECT_EQ(worst, c.kept) << c.worst << " + " << c.merged;
  }
}

// One result per category, then two runs merged: the counters add up,
// err is the most severe, and the fatal answers come from err's ranking.
TEST(RepairResult, DetailsCountEachCategoryAndKeepTheWorst)
{
  ErrorDetails a;
  const Errno results[] = {0, 0, 218, 226, 219, 220, 221, 222, 5};
  for (Errno r : results)
    EXPECT_EQ(a.update(7, 0, r), r == 5) << r;
  EXPECT_EQ(a.total, 9);
  EXPECT_EQ(a.ok, 2);
  EXPECT_EQ(a.avail, 1);
  EXPECT_EQ(a.brok, 1);
  EXPECT_EQ(a.repg, 1);
  EXPECT_EQ(a.reps, 1);
  EXPECT_EQ(a.bal, 2);
  EXPECT_EQ(a.other, 1);
  EXPECT_EQ(a.err, 5);

  ErrorDetails b;
  EXPECT_FALSE(b.update(-2, 3, 226));
  EXPECT_FALSE(b.merge(ErrorDetails{})) << "an empty run";
  ErrorDetails c;
  EXPECT_FALSE(c.update(1, 0, 220));
  EXPECT_FALSE(b.merge(c));
  EXPECT_EQ(b.err, 226);
  EXPECT_EQ(b.total, 2);
  EXPECT_EQ(b.brok, 1);
  EXPECT_EQ(b.reps, 1);
  ErrorDetails d;
  EXPECT_FALSE(d.update(1, 0, 218));
  EXPECT_TRUE(d.update(1, 0, 666));
  EXPECT_TRUE(b.merge(d));
  EXPECT_EQ(b.err, 666);
  EXPECT_EQ(b.other, 1);
  EXPECT_EQ(b.avail, 1);
  EXPECT_EQ(b.total, 4);
}

// The counts on the debug output, in the order the trace readers expect.
TEST(RepairResult, DetailsDisplayTheirCounts)
{
  ErrorDetails e;
  for (Errno r : {0, 0, 0, 218, 226, 219, 220, 220, 221, 222, 222, 5})
    (void)e.update(7, 0, r);
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  FILE *old = dprintfSetDumpFile(f);
  e.display();
  dprintfSetDumpFile(old);
  std::string text;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;)
    text += static_cast<char>(c);
  fclose(f);
  EXPECT_EQ(text, "total 12: OK 3 avail 1 brok 1 repg 1 reps 2 bal 3 other 1, err 5\n");
}

}  // namespace
