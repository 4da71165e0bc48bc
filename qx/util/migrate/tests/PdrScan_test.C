// The decision scan's pool model: THRESHOLD, LIMIT, replication changes
// and pools of no size.
#include "qx/util/migrate/PdrScan.h"

#include <gtest/gtest.h>

namespace {

PdrRecord migration(uint64_t kb, const char *from, const char *to, int dataCode = -1)
{
  PdrRecord r;
  r.ruleType = kRuleMigrate;
  r.kbAllocated = kb;
  r.currentPool = from;
  r.targetPool = to;
  r.dataCode = dataCode;
  r.metaCode = -1;
  return r;
}

TEST(PdrModel, ThresholdStopsAtTheLowValue)
{
  // system at 95 %: files of 5 KB move until the model is at 80 % or less.
  PoolTable pools;
  pools["system"] = {1000, 950, true};
  pools["data"] = {10000, 0, true};
  const RuleLimits rule{kRuleMigrate, 80, -1};
  RuleCounters c;
  int chosen = 0;
  for (int i = 0; i < 100; i++)
  {
    PdrRecord r = migration(5, "system", "data");
    chosen += chooseRecord(r, rule, c, pools) ? 1 : 0;
  }
  EXPECT_EQ(chosen, 30);
  EXPECT_EQ(pools["system"].used, 800);
  EXPECT_EQ(pools["data"].used, 150);
  EXPECT_EQ(c.chosen, 30u);
  EXPECT_EQ(c.kbChosen, 150u);
}

TEST(PdrModel, LimitAndPoolsOfNoSize)
{
  PoolTable pools;
  pools["system"] = {1000, 500, true};
  pools["data"] = {100, 90, true};
  RuleCounters c;
  PdrRecord big = migration(20, "system", "data");
  EXPECT_FALSE(chooseRecord(big, RuleLimits{kRuleMigrate, -1, -1}, c, pools));  // 110 % > 99 %
  PdrRecord fits = migration(9, "system", "data");
  EXPECT_TRUE(chooseRecord(fits, RuleLimits{kRuleMigrate, -1, -1}, c, pools));  // 99 %
  PdrRecord overLimit = migration(1, "system", "data");
  EXPECT_FALSE(chooseRecord(overLimit, RuleLimits{kRuleMigrate, -1, 50}, c, pools));
  // A target the file system does not have never receives files.
  PdrRecord nowhere = migration(1, "system", "nosuch");
  EXPECT_FALSE(chooseRecord(nowhere, RuleLimits{kRuleMigrate, -1, -1}, c, pools));
  // A source of no size: occupancy 0, skipped with a THRESHOLD, taken without.
  PdrRecord fromUnknown = migration(1, "gone", "system");
  EXPECT_FALSE(chooseRecord(fromUnknown, RuleLimits{kRuleMigrate, 0, -1}, c, pools));
  EXPECT_TRUE(chooseRecord(fromUnknown, RuleLimits{kRuleMigrate, -1, -1}, c, pools));
}

TEST(PdrModel, ReplicationChangesAndDeletes)
{
  PoolTable pools;
  pools["system"] = {1000, 500, true};
  RuleCounters c;
  const RuleLimits rule{kRuleMigrate, -1, -1};
  PdrRecord same = migration(10, "system", "system");
  EXPECT_FALSE(chooseRecord(same, rule, c, pools));  // nothing to change
  PdrRecord twice = migration(10, "system", "system", 6);
  EXPECT_TRUE(chooseRecord(twice, rule, c, pools));
  EXPECT_EQ(pools["system"].used, 510);
  EXPECT_EQ(twice.targetPool, "");  // replication only
  EXPECT_EQ(c.kbIll, 10u);
  PdrRecord once = migration(11, "system", "system", 1);
  EXPECT_TRUE(chooseRecord(once, rule, c, pools));
  EXPECT_EQ(pools["system"].used, 505);  // 11 >> 1
  pools["data"] = {1000, 0, true};
  PdrRecord moveTwo = migration(7, "system", "data", 2);
  EXPECT_TRUE(chooseRecord(moveTwo, rule, c, pools));
  EXPECT_EQ(pools["data"].used, 14);
  EXPECT_EQ(pools["system"].used, 498);
  // DELETE has no LIMIT and relieves its pool.
  PdrRecord del;
  del.ruleType = kRuleDelete;
  del.kbAllocated = 5000;
  del.currentPool = "data";
  del.dataCode = -3;
  RuleCounters d;
  EXPECT_TRUE(chooseRecord(del, RuleLimits{kRuleDelete, -1, 0}, d, pools));
  EXPECT_EQ(pools["data"].used, 14 - 5000);
  EXPECT_EQ(d.kbIll, 5000u);
}

TEST(PdrModel, SixtyFourBitFigures)
{
  PoolTable pools;
  const uint64_t tb = 1ULL << 40;
  pools["a"] = {8 * tb, static_cast<int64_t>(7 * tb), true};
  pools["b"] = {8 * tb, 0, true};
  RuleCounters c;
  PdrRecord r = migration(3 * tb, "a", "b");
  EXPECT_TRUE(chooseRecord(r, RuleLimits{kRuleMigrate, -1, -1}, c, pools));
  EXPECT_EQ(pools["b"].used, static_cast<int64_t>(3 * tb));
  EXPECT_EQ(pools["a"].used, static_cast<int64_t>(4 * tb));
}

}  // namespace
