// The subquery nodes over in-memory subqueries: scalar, EXISTS and the
// quantified comparisons, correlated (read each time) and uncorrelated
// (cached, or loaded once into a value set).
#include <gtest/gtest.h>

#include "qx/pc/sql/sqlAggregateFunctions.h"
#include "qx/pc/sql/sqlSubqueryFunctions.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"

namespace {

// Rows that claim to refer to an outer query.
class CorrelatedRows : public RowsIterator
{
 public:
  using RowsIterator::RowsIterator;
  int prepare(sqlScope *scope) override
  {
    int rc = RowsIterator::prepare(scope);
    scopeLevel = 1;
    minCorrLevel = 0;
    return rc;
  }
};

struct SubEnv : ExprEnv
{
  explicit SubEnv(bool sortingTables = false) : ExprEnv(sortingTables) {}

  RowsIterator *rows(std::vector<int> values, bool correlated = false, int columns = 1)
  {
    std::vector<std::vector<int>> r;
    for (int v : values)
      r.push_back(std::vector<int>(columns, v));
    std::vector<std::string> names = {"K", "X"};
    names.resize(columns);
    if (correlated)
      return make<CorrelatedRows>(names, r);
    return make<RowsIterator>(names, r);
  }
};

std::string outcome(ExprEnv &e, sqlFunction *f)
{
  if (e.run(f) != 0)
    return "error " + std::to_string(e.code());
  return resultText(f);
}

}  // namespace

TEST(sqlSubqueries, ScalarAndExists)
{
  struct
  {
    std::vector<int> rows;
    int columns;
    std::string scalar;
    std::string exists;
  } cases[] = {
    {{}, 1, "NULL", "FALSE"},
    {{7}, 1, "7", "TRUE"},
    {{Null}, 1, "NULL", "TRUE"},
    {{7, 8}, 1, "error -409", "TRUE"},
    {{7}, 2, "error -334", "TRUE"},
  };
  for (auto &c : cases) {
    SubEnv e;
    auto *scalar = e.make<sqlSubqueryFunction>(-1, e.rows(c.rows, false, c.columns));
    EXPECT_EQ(outcome(e, scalar), c.scalar);
    SubEnv f;
    auto *exists = f.make<sqlExistsFunction>(-1, f.rows(c.rows, false, c.columns));
    EXPECT_EQ(outcome(f, exists), c.exists);
    EXPECT_TRUE(exists->isCached);  // uncorrelated: once per execution
    exists->cleanup();
    EXPECT_FALSE(exists->isCached);
  }

  // Inside an aggregate a scalar subquery is refused.
  SubEnv e;
  auto *sum = e.make<sqlSumFunction>(-1, e.make<sqlSubqueryFunction>(-1, e.rows({1})), 0);
  EXPECT_EQ(outcome(e, sum), "error -341");
}

TEST(sqlSubqueries, QuantifiedComparisons)
{
  struct
  {
    const char *what;
    SQL::CompareOp op;
    int all;
    std::vector<int> rows;
    std::string expect;
  } cases[] = {
    {"5 > ALL ()", SQL::Greater, 1, {}, "TRUE"},
    {"5 = SOME ()", SQL::Equal, 0, {}, "FALSE"},
    {"5 = SOME (1, NULL, 5)", SQL::Equal, 0, {1, Null, 5}, "TRUE"},
    {"5 > ALL (1, NULL)", SQL::Greater, 1, {1, Null}, "FALSE"},
    {"5 > ALL (1, 2)", SQL::Greater, 1, {1, 2}, "TRUE"},
  };
  for (auto &c : cases)
    for (bool correlated : {true, false}) {
      SubEnv e(!correlated);  // the uncorrelated form needs temporary tables
      auto *f = e.make<sqlQuantCompFunction>(-1, c.op, e.I(5), e.rows(c.rows, correlated), c.all);
      EXPECT_EQ(outcome(e, f), c.expect) << c.what << (correlated ? " correlated" : "");
      EXPECT_EQ(f->usesValueSet(), !correlated);
    }
}

TEST(sqlSubqueries, ValueSetIsLoadedOnceAndNullLeftRunsNothing)
{
  SubEnv e(true);
  RowsIterator *sub = e.rows({1, 2, 3});
  auto *f = e.make<sqlQuantCompFunction>(-1, SQL::Equal, e.I(3), sub, 0);
  ASSERT_EQ(e.prepare(f), 0);
  ASSERT_EQ(f->evaluate(), 0);
  ASSERT_EQ(f->evaluate(), 0);
  EXPECT_EQ(resultText(f), "TRUE");
  EXPECT_EQ(sub->fetched, 3);

  SubEnv g;
  RowsIterator *notRun = g.rows({1}, true);
  auto *n = g.make<sqlQuantCompFunction>(-1, SQL::Equal, g.N(), notRun, 0);
  EXPECT_EQ(outcome(g, n), "UNKNOWN");
  EXPECT_EQ(notRun->fetched, 0);
}

TEST(sqlSubqueries, PrepareFailures)
{
  SubEnv e;  // no temporary tables: an uncorrelated IN cannot be prepared
  auto *in = e.make<sqlQuantCompFunction>(-1, SQL::Equal, e.I(1), e.rows({1}), 0);
  EXPECT_EQ(outcome(e, in), "error -412");
  SubEnv f;  // correlated: read directly, accepted
  auto *correlated = f.make<sqlQuantCompFunction>(-1, SQL::Equal, f.I(1), f.rows({1}, true), 0);
  EXPECT_EQ(outcome(f, correlated), "TRUE");
  SubEnv g;
  auto *twoColumns = g.make<sqlQuantCompFunction>(-1, SQL::Equal, g.I(1), g.rows({1}, true, 2), 0);
  EXPECT_EQ(outcome(g, twoColumns), "error -334");
  SubEnv h;
  auto *classes = h.make<sqlQuantCompFunction>(-1, SQL::Equal, h.S("a"), h.rows({1}, true), 0);
  EXPECT_EQ(outcome(h, classes), "error -315");
}
