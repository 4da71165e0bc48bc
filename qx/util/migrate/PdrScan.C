// The decision scan (PdrScan.h).
#include "qx/util/migrate/PdrScan.h"

#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"
#include "qx/util/migrate/WorkRecords.h"

namespace {

bool halves(int code)
{
  return code == 1 || code == 5;
}

bool doubles(int code)
{
  return code == 2 || code == 6;
}

bool chooseMigration(PdrRecord &r, const RuleLimits &rule, RuleCounters &counters, PoolTable &pools)
{
  const bool samePool = r.currentPool == r.targetPool;
  if (samePool && r.dataCode <= 0 && r.metaCode <= 0)
    return false;
  PoolFigures &target = pools[r.targetPool];
  if (target.total == 0)
    return false;
  PoolFigures &source = pools[r.currentPool];
  const int64_t k = static_cast<int64_t>(r.kbAllocated);
  const int64_t half = static_cast<int64_t>(r.kbAllocated >> 1);
  int64_t t = target.used;
  int64_t s = source.used;
  if (samePool)
    t += halves(r.dataCode) ? -half : doubles(r.dataCode) ? k : 0;
  else
  {
    t += halves(r.dataCode) ? half : doubles(r.dataCode) ? 2 * k : k;
    s -= k;
  }
  const int limit = rule.limit == -1 ? kDefaultLimit : rule.limit;
  if (poolOccupancy(PoolFigures{target.total, t, target.dataPool}) > limit)
    return false;
  target.used = t;
  counters.chosen++;
  counters.kbChosen += r.kbAllocated;
  if (r.dataCode > 4 || r.dataCode == -3)
    counters.kbIll += r.kbAllocated;
  if (samePool)
    r.targetPool.clear();
  else
    source.used = s;
  return true;
}

}  // namespace

bool chooseRecord(PdrRecord &r, const RuleLimits &rule, RuleCounters &counters, PoolTable &pools)
{
  const PoolFigures &source = pools[r.currentPool];
  if (rule.thresholdLow != -1 && !(poolOccupancy(source) > rule.thresholdLow))
    return false;
  if (r.ruleType == kRuleMigrate)
    return chooseMigration(r, rule, counters, pools);
  // DELETE: no LIMIT applies.
  counters.chosen++;
  counters.kbChosen += r.kbAllocated;
  pools[r.currentPool].used -= static_cast<int64_t>(r.kbAllocated);
  if (r.dataCode == -3)
    counters.kbIll += r.kbAllocated;
  return true;
}

int runPdrScan(const char *rootPath, PDRReader &in, PDRWriter &out, const std::vector<RuleLimits> &rules,
               std::vector<RuleCounters> &counters, PoolTable &pools)
{
  if (const int rc = loadPoolTable(pools, rootPath); rc != 0)
    return chk_fatal(rc);
  for (;;)
  {
    exitIfInterrupted();
    PdrRecord r;
    const int rc = in.read(r);
    if (rc == kMigEndOfList)
      return 0;
    if (rc != 0)
    {
      fprintf(stderr, migMsg(167, "Error during policy decisions scan (%d)\n"), rc);
      return rc;
    }
    // A rule index from the list is checked like any outside number.
    if (r.ruleIndex < 0 || static_cast<size_t>(r.ruleIndex) >= rules.size() || counters.size() != rules.size())
    {
      fprintf(stderr, migMsg(167, "Error during policy decisions scan (%d)\n"), kMigBadRecord);
      return kMigBadRecord;
    }
    const size_t i = static_cast<size_t>(r.ruleIndex);
    if (chooseRecord(r, rules[i], counters[i], pools))
      (void)out.write(r);
  }
}
