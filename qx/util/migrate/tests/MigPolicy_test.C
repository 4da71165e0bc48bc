// Rule evaluation: the first applicable rule wins, EXCLUDE hides a file
// from every later rule, THRESHOLD tests the pool's occupancy, the
// weights and the replication codes.
#include "qx/util/migrate/MigPolicyMTDR.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "qx/util/migrate/MigCommandLine.h"
#include "qx/util/migrate/MigRuntime.h"
#include "qx/util/migrate/MigSummary.h"

namespace {

const time_t kNow = 1706918400;  // 2024-02-03 00:00:00 UTC
const int32_t kDay = 86400;

class MigPolicyTest : public testing::Test
{
 protected:
  void SetUp() override
  {
    migOptions() = MigOptions{};
    migOptions().verbosity = 0;
    pools["system"] = {1000, 500, true};
    pools["data"] = {1000, 0, true};
  }
  void TearDown() override
  {
    if (!policyPath.empty())
      unlink(policyPath.c_str());
  }
  MigPolicyMTDR *load(const char *text)
  {
    char name[] = "/tmp/migpol.XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(fd);
    policyPath = name;
    policy = std::make_unique<MigPolicyMTDR>("/brix/fs1", name, kNow, pools, 1, 0, &writer);
    EXPECT_EQ(policy->initResult(), 0);
    return policy.get();
  }
  MigFileFacts file(const char *name, int32_t ageDays, const char *pool = "system")
  {
    MigFileFacts f;
    f.name = name;
    f.path = name;
    f.pool = pool;
    f.fileset = "root";
    f.mtime = static_cast<int32_t>(kNow) - ageDays * kDay;
    f.atime = f.mtime;
    f.size = 4096;
    f.kbAllocated = 4;
    return f;
  }

  PoolTable pools;
  PdrList list;
  PDRWriterVM writer{list, false};
  std::string policyPath;
  std::unique_ptr<MigPolicyMTDR> policy;
};

TEST_F(MigPolicyTest, OldFilesMigrateAndExcludeHidesThemFromLaterRules)
{
  MigPolicyMTDR *p = load("RULE 'keep' EXCLUDE WHERE NAME LIKE 'keep%'\n"
                          "RULE 'tmp' DELETE WHERE NAME LIKE '%.tmp'\n"
                          "RULE 'old' MIGRATE FROM POOL 'system' TO POOL 'data' WHERE "
                          "DAYS(CURRENT_TIMESTAMP) - DAYS(MODIFICATION_TIME) > 30\n");
  const struct
  {
    const char *name;
    int age;
    const char *pool;
    int ruleIndex;
    int ruleType;
  } cases[] = {
      {"old1", 40, "system", 2, kRuleMigrate}, {"new1", 10, "system", -1, 0},     {"keep1", 40, "system", 0, kRuleExclude},
      {"a.tmp", 1, "system", 1, kRuleDelete},  {"old2", 40, "data", -1, 0},       {"keep.tmp", 40, "system", 0, kRuleExclude},
  };
  for (const auto &c : cases)
  {
    const MigFileFacts f = file(c.name, c.age, c.pool);
    const MigDecision d = p->decide(f, 0);
    EXPECT_EQ(d.result, 0) << c.name << d.errorText;
    EXPECT_EQ(d.ruleIndex, c.ruleIndex) << c.name;
    EXPECT_EQ(d.ruleType, c.ruleType) << c.name;
    p->writeDecision(d, f, 1, 1, 0, 0, "", c.name);
  }
  // Only the MIGRATE and the DELETE decisions reach the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "old1");
  EXPECT_EQ(list[0].targetPool, "data");
  EXPECT_TRUE(isinf(list[0].weight));
  EXPECT_EQ(list[1].name, "a.tmp");
  EXPECT_EQ(list[1].targetPool, "");
  EXPECT_EQ(p->counters()[0].hits, 2u);
  EXPECT_EQ(p->counters()[1].hits, 1u);
  EXPECT_EQ(p->counters()[2].hits, 1u);
  char text[256];
  p->rules().formatRuleText(text, sizeof text, 2, false);
  EXPECT_STREQ(text, "RULE 'old' MIGRATE FROM POOL 'system' TO POOL 'data'");
  p->rules().formatRuleText(text, sizeof text, 2, true);
  EXPECT_STREQ(text, "RULE 'old' MIGRATE FROM POOL 'system' TO POOL 'data' WHERE(.)");
}

TEST_F(MigPolicyTest, ThresholdWeightsAndReplication)
{
  MigPolicyMTDR *p = load("RULE 't' MIGRATE FROM POOL 'system' THRESHOLD(80,60) TO POOL 'data' REPLICATE(2)\n"
                          "RULE 'r' MIGRATE TO POOL 'data' REPLICATE(2)\n");
  pools["system"].used = 790;  // 79 %
  MigDecision d = p->decide(file("f", 1), 0);
  EXPECT_EQ(d.ruleIndex, 1);
  EXPECT_TRUE(isinf(d.weight));
  EXPECT_EQ(d.dataCode, 2);
  // The occupancy is looked up again when the pool changes.
  (void)p->decide(file("g", 1, "data"), 0);
  pools["system"].used = 800;
  d = p->decide(file("f", 1), 0x0400);
  EXPECT_EQ(d.ruleIndex, 0);
  EXPECT_EQ(d.weight, 4.0);  // THRESHOLD without WEIGHT: the KB allocated
  EXPECT_EQ(d.thresholdLow, 60);
  EXPECT_EQ(d.dataCode, -2);  // already two copies
  EXPECT_EQ(d.metaCode, -1);
  d = p->decide(file("f", 1, "data"), 0x0100);
  EXPECT_EQ(d.ruleIndex, 1);
  EXPECT_EQ(d.dataCode, 6);
  EXPECT_EQ(d.metaCode, -3);
  // A pool of no size has occupancy 0: rules without THRESHOLD apply.
  d = p->decide(file("h", 1, "gone"), 0);
  EXPECT_EQ(d.ruleIndex, 1);
}

TEST_F(MigPolicyTest, WeightExpressionAndLoadErrors)
{
  MigPolicyMTDR *p = load("RULE 'w' MIGRATE FROM POOL 'system' WEIGHT(KB_ALLOCATED * 2) TO POOL 'data'\n");
  const MigDecision d = p->decide(file("f", 1), 0);
  EXPECT_EQ(d.ruleIndex, 0);
  EXPECT_EQ(d.weight, 8.0);
  testing::internal::CaptureStderr();
  MigPolicyMTDR bad("/brix/fs1", "/no/such/policy", kNow, pools, 1, 0, &writer);
  EXPECT_NE(bad.initResult(), 0);
  EXPECT_FALSE(bad.loaded());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error while loading policy rules from file /no/such/policy"),
            std::string::npos);
}

TEST_F(MigPolicyTest, SummaryHasALinePerRuleAndWarnsOfIllPlacedData)
{
  MigPolicyMTDR *p = load("RULE 'm' MIGRATE FROM POOL 'system' TO POOL 'data'\n"
                          "RULE 'x' EXCLUDE\nRULE 'd' DELETE WHERE NAME LIKE '%.tmp'\n");
  p->counters()[0] = RuleCounters{3, 2, 200, 0};
  p->counters()[1] = RuleCounters{7, 0, 0, 0};
  p->counters()[2] = RuleCounters{1, 1, 8, 0};
  const auto summary = [&] {
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    printPolicySummary(*p, out, pools);
    fclose(out);
    std::string s(text, len);
    free(text);
    return s;
  };
  std::string s = summary();
  EXPECT_NE(s.find("Summary of Rule Applicability and File Choices:\n Rule#\tHit_Cnt\tChosen\tKB_Chosen\tKB_Ill\tRule\n"
                   "  0\t3\t2\t200\t0\tRULE 'm' MIGRATE FROM POOL 'system' TO POOL 'data'\n"
                   "  1\t7\t0\t0\t0\tRULE 'x' EXCLUDE\n"
                   "  2\t1\t1\t8\t0\tRULE 'd' DELETE WHERE(.)\n"),
            std::string::npos)
      << s;
  // EXCLUDE hits are in no total.
  EXPECT_NE(s.find(" Chose to migrate 200KB: 2 of 3 candidates;\n Chose to delete 8KB: 1 of 1 candidates;\n"), std::string::npos)
      << s;
  EXPECT_EQ(s.find("illplaced or illreplicated, predicted"), std::string::npos);
  p->counters()[0].kbIll = 50;
  s = summary();
  EXPECT_NE(s.find(" 50KB of chosen data is illplaced or illreplicated;\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Because some data is illplaced or illreplicated, predicted pool utilization may be negative"),
            std::string::npos)
      << s;
}

}  // namespace
