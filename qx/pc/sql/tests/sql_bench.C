// The cost of one evaluation of a typical placement-rule condition (a
// name pattern, a size and a user id) against one file's attributes: this
// runs on every file create once a policy is installed.
#include "tests/support/BenchMain.h"

#include <string>

#include "qx/pc/sql/sqlPredicateFunctions.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"
#include "qx/pc/sql/tests/sqlMemTable.h"

namespace {

void BM_PlacementCondition(benchmark::State &state)
{
  ExprEnv e;
  e.columnMode = true;
  sqlFunction *name = e.S("", 250);
  sqlValueBase *nameValue = e.values[e.columns - 1];
  sqlFunction *size = e.leaf(sqlValueBase::create(&e.q, SQL::LARGEINT, 0, 0));
  sqlValueBase *sizeValue = e.values[e.columns - 1];
  sqlFunction *user = e.I(0);
  sqlValueBase *userValue = e.values[e.columns - 1];
  e.columnMode = false;
  // NAME LIKE '%.dat' AND SIZE > 1048576 AND USER_ID = 1000
  sqlFunction *condition = e.make<sqlAndOrFunction>(
    -1, sqlAndOrFunction::And,
    e.make<sqlLikeFunction>(-1, name, e.S("%.dat"), nullptr, 0),
    e.make<sqlAndOrFunction>(-1, sqlAndOrFunction::And,
                             e.make<sqlCompareFunction>(-1, SQL::Greater, size, e.I(1048576)),
                             e.make<sqlCompareFunction>(-1, SQL::Equal, user, e.I(1000))));
  if (e.prepare(condition) != 0) {
    state.SkipWithError("prepare failed");
    return;
  }
  const char *names[2] = {"results/run-0042/output.dat", "results/run-0042/output.log"};
  long long n = 0;
  for (auto _ : state) {
    const char *file = names[n & 1];
    nameValue->setChar(file, (int)strlen(file));
    sizeValue->setLargeInt(4194304 + (n & 7));
    userValue->setInteger(1000);
    condition->evaluate();
    // Only the ".dat" name matches.
    if (condition->getResultValue()->getBoolean() != ((n & 1) == 0 ? SQL::True : SQL::False)) {
      state.SkipWithError("wrong result");
      return;
    }
    n++;
  }
}
BENCHMARK(BM_PlacementCondition);

// A condition prepared once over a one-row table, then opened, fetched and
// closed per iteration; the row must match.
void matchOneRow(benchmark::State &state, MemTable::Row row, const std::string &text)
{
  MemDatabase db;
  db.rows = {std::move(row)};
  sqlStatusArea sa;
  sqlQueryRep q(&db, &sa);
  if (q.prepareSearch("VESK", "T", text.data(), (int)text.size(), SQL::MathTruncate) != 0) {
    state.SkipWithError("prepare failed");
    return;
  }
  fcDate date(fcDate::Min);
  fcTime time(fcTime::Min);
  for (auto _ : state) {
    q.open(date, time, 0, "root");
    if (q.fetch() != 0) {
      state.SkipWithError("the row did not match");
      return;
    }
    q.close();
  }
}

// The same kind of condition from its text, as a rule is used: open the
// prepared search over the one-row table, fetch, close.
void BM_PlacementRuleQuery(benchmark::State &state)
{
  matchOneRow(state, {4194304, "out.dat", 1000}, "WHERE NAME LIKE '%.dat' AND K > 1048576 AND V = 1000");
}
BENCHMARK(BM_PlacementRuleQuery);

// Preparing a condition with a long IN list (10k, 20k, 40k items): the
// cost must grow in proportion to the text, well under a second for 40k.
void BM_PrepareLongInList(benchmark::State &state)
{
  std::string text = "WHERE K IN (0";
  for (int i = 1; i < state.range(0); i++)
    text += ", " + std::to_string(i);
  text += ")";
  MemDatabase db;
  db.rows = {{4194304, "out.dat", 1000}};
  for (auto _ : state) {
    sqlStatusArea sa;
    sqlQueryRep q(&db, &sa);
    if (q.prepareSearch("VESK", "T", text.data(), (int)text.size(), SQL::MathTruncate) != 0) {
      state.SkipWithError("prepare failed");
      return;
    }
  }
}
BENCHMARK(BM_PrepareLongInList)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// A condition of 1,000 OR-ed equalities, as long policy rules have:
// prepared once, evaluated per row.
void BM_LongOrChain(benchmark::State &state)
{
  std::string text = "WHERE K = 0";
  for (int i = 1; i < 1000; i++)
    text += " OR K = " + std::to_string(3 * i);
  matchOneRow(state, {2997, "out.dat", 1000}, text);
}
BENCHMARK(BM_LongOrChain)->Unit(benchmark::kMicrosecond);

}  // namespace

KOVA_BENCHMARK_MAIN();
