// The policy summary (MigSummary.h).
#include "qx/util/migrate/MigSummary.h"

#include "qx/util/migrate/MigMessages.h"

void printPolicySummary(MigPolicyMTDR &policy, FILE *out, const PoolTable &pools)
{
  if (!policy.loaded())
    return;
  std::vector<RuleCounters> &counters = policy.counters();
  fputs(migMsg(122, "Summary of Rule Applicability and File Choices:\n Rule#\tHit_Cnt\tChosen\tKB_Chosen\tKB_Ill\tRule\n"),
        out);
  struct Totals
  {
    long long kb = 0;
    int chosen = 0;
    int candidates = 0;
  } migrate, remove;
  unsigned long long kbIll = 0;
  for (size_t i = 0; i < counters.size(); i++)
  {
    const RuleCounters &c = counters[i];
    char text[1024];
    (void)policy.rules().formatRuleText(text, sizeof text, static_cast<int>(i), true);
    fprintf(out, "  %d\t%u\t%u\t%llu\t%llu\t%s\n", static_cast<int>(i), c.hits, c.chosen,
            static_cast<unsigned long long>(c.kbChosen), static_cast<unsigned long long>(c.kbIll), text);
    const int type = policy.rules().rule(static_cast<int>(i))->ruleType();
    Totals *t = type == kRuleMigrate ? &migrate : type == kRuleDelete ? &remove : nullptr;
    if (t == nullptr)
      continue;
    t->candidates += static_cast<int>(c.hits);
    t->chosen += static_cast<int>(c.chosen);
    t->kb += static_cast<long long>(c.kbChosen);
    kbIll += c.kbIll;
  }
  fprintf(out,
          migMsg(121, "Kova Policy Decisions and File Choice Totals:\n Chose to migrate %lldKB: %d of %d candidates;\n "
                      "Chose to delete %lldKB: %d of %d candidates;\n %lldKB of chosen data is illplaced or "
                      "illreplicated;\nPredicted Data Pool Utilization in KB and %%:\n"),
          migrate.kb, migrate.chosen, migrate.candidates, remove.kb, remove.chosen, remove.candidates,
          static_cast<long long>(kbIll));
  printPoolTable(pools, out);
  if (kbIll != 0)
    fputs(migMsg(120, "Because some data is illplaced or illreplicated, predicted pool utilization may be negative "
                      "and/or misleading!\n"),
          out);
}
