// The decision scan: the weighted decisions, heaviest first, are chosen
// against a running model of every pool's occupancy.  A rule's THRESHOLD
// low value stops the choice from a source pool once it is relieved
// enough; a MIGRATE rule's LIMIT (99 % by default) stops migrations that
// would fill the target beyond it.  Skipped records do not stop the scan.
#ifndef QX_UTIL_MIGRATE_PDRSCAN_H
#define QX_UTIL_MIGRATE_PDRSCAN_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "qx/util/migrate/PDRWriter.h"
#include "qx/util/migrate/PoolTable.h"

// What the scan reads of a rule.
struct RuleLimits
{
  int ruleType = 0;
  int thresholdLow = -1;  // percent, -1 absent
  int limit = -1;         // percent, -1 absent
};

// Per-rule counters: hits by the evaluator, the rest by the scan.
struct RuleCounters
{
  uint32_t hits = 0;
  uint32_t chosen = 0;
  uint64_t kbChosen = 0;
  uint64_t kbIll = 0;
};
static_assert(sizeof(RuleCounters) == 24);

constexpr int kDefaultLimit = 99;

// The model's verdict on one record: true when chosen (the pools and the
// rule's counters moved; a same-pool migration's target pool emptied).
bool chooseRecord(PdrRecord &r, const RuleLimits &rule, RuleCounters &counters, PoolTable &pools);

// The whole scan: refreshes the pool table from rootPath, reads every
// record, writes the chosen ones.  0, or the error (message 167).
int runPdrScan(const char *rootPath, PDRReader &in, PDRWriter &out, const std::vector<RuleLimits> &rules,
               std::vector<RuleCounters> &counters, PoolTable &pools);

#endif
