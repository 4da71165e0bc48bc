// The aggregates driven as the grouping driver drives them: subEval(1) at
// the start of a group, subEval(0) per row, evaluate at its end.
#include <gtest/gtest.h>

#include <limits.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qx/pc/sql/sqlAggregateFunctions.h"
#include "qx/pc/sql/sqlTempTable.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"

namespace {

// A unique one-column set of values, by their text.
class SetTable : public sqlTempTable
{
 public:
  int clear() override
  {
    seen.clear();
    return 0;
  }
  int insert(const sqlValue **row, int *duplicate) override
  {
    const sqlValueBase *v = static_cast<const sqlValueBase *>(row[0]);
    *duplicate = seen.insert(textOf(*v)).second ? 0 : 1;
    return 0;
  }
  int finishLoad() override { return 0; }
  int isLoaded() override { return 0; }
  int rewind() override { return 0; }
  int fetch(sqlValue **) override { return 100; }

  std::set<std::string> seen;
};

class SetDatabase : public TestDatabase
{
 public:
  int createTempTable(int, sqlValue **, int, const SQL::IndexColumn *, int,
                      sqlTempTable **out) override
  {
    *out = new SetTable;
    return 0;
  }
  void destroyTempTable(sqlTempTable *t) override { delete t; }
};

// One group over the column X of the given type and values; the result's
// text, or "error CODE".
template <typename Build>
std::string group(SQL::DataType type, std::vector<int> rows, Build build, bool sets = false)
{
  ExprEnv e;
  SetDatabase setDb;
  sqlQueryRep withSets(&setDb, &e.sa);
  sqlQueryRep &q = sets ? withSets : e.q;
  e.columnMode = true;
  sqlValueBase *x = sqlValueBase::create(&q, type, 0, 0);
  sqlFunction *column = e.column(x);
  sqlFunction *agg = build(q, column);
  if (e.prepare(agg) != 0)
    return "error " + std::to_string(e.code());
  bool constant = agg->isConstant;
  if (!constant && agg->subEval(1) != 0)
    return "error " + std::to_string(e.code());
  for (int v : rows) {
    if (v == Null)
      x->nullify();
    else
      type == SQL::SMALLINT ? x->setSmallInt((short)v) : x->setInteger(v);
    if (!constant && agg->subEval(0) != 0)
      return "error " + std::to_string(e.code());
  }
  if (!constant && agg->evaluate() != 0)
    return "error " + std::to_string(e.code());
  return resultText(agg) + " " + typeOf(*agg->getResultValue());
}

using Build = std::function<sqlFunction *(sqlQueryRep &, sqlFunction *)>;

template <typename T, typename... A>
sqlFunction *make(sqlQueryRep &q, A... args)
{
  return new (__FILE__, __LINE__, 0) T(&q, args...);
}

sqlFunction *literal(sqlQueryRep &q, int v)
{
  sqlValueBase *x = sqlValueBase::create(&q, SQL::INTEGER, 0, 0);
  x->setInteger(v);
  return make<sqlLitValFunction>(q, -1, x);
}

}  // namespace

TEST(sqlAggregates, OneGroup)
{
  using MM = sqlMinMaxFunction;
  Build count = [](sqlQueryRep &q, sqlFunction *) {
    return make<sqlCountFunction>(q, -1, nullptr, 0);
  };
  Build countX = [](sqlQueryRep &q, sqlFunction *x) { return make<sqlCountFunction>(q, -1, x, 0); };
  Build sum = [](sqlQueryRep &q, sqlFunction *x) { return make<sqlSumFunction>(q, -1, x, 0); };
  Build mean = [](sqlQueryRep &q, sqlFunction *x) { return make<sqlAvgFunction>(q, -1, x, 0); };
  Build min = [](sqlQueryRep &q, sqlFunction *x) { return make<MM>(q, -1, MM::MIN, x, 0); };
  Build max = [](sqlQueryRep &q, sqlFunction *x) { return make<MM>(q, -1, MM::MAX, x, 0); };
  Build variance = [](sqlQueryRep &q, sqlFunction *x) {
    return make<sqlVarianceFunction>(q, -1, x, 0, 0);
  };
  Build stddev = [](sqlQueryRep &q, sqlFunction *x) {
    return make<sqlVarianceFunction>(q, -1, x, 0, 1);
  };
  std::vector<int> withNull = {4, Null, 2};
  EXPECT_EQ(group(SQL::INTEGER, withNull, count), "3 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, withNull, countX), "2 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, withNull, sum), "6 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, withNull, mean), "3 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, withNull, min), "2 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, withNull, max), "4 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, {1, 2}, mean), "1 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, {1, 2, 3, 4}, variance), "+1.25000000000000E+000 DOUBLE_PRECISION");
  EXPECT_EQ(group(SQL::INTEGER, {7}, variance), "+0.00000000000000E+000 DOUBLE_PRECISION");
  EXPECT_EQ(group(SQL::SMALLINT, {30000, 30000}, sum), "60000 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, {INT_MAX, 1}, sum), "error -402");
  EXPECT_EQ(group(SQL::INTEGER, {Null, Null}, min), "NULL INTEGER");

  // An empty group: COUNT(*) 0, the others NULL.
  EXPECT_EQ(group(SQL::INTEGER, {}, count), "0 INTEGER");
  for (auto f : {sum, mean, min, max, variance, stddev})
    EXPECT_EQ(group(SQL::INTEGER, {}, f).substr(0, 5), "NULL ");

  auto sd = group(SQL::INTEGER, {1, 2, 3, 4}, stddev);
  EXPECT_EQ(sd.substr(0, 6), "+1.118");
}

TEST(sqlAggregates, NestingAndDistinct)
{
  Build sumOfCount = [](sqlQueryRep &q, sqlFunction *) {
    return make<sqlSumFunction>(q, -1, make<sqlCountFunction>(q, -1, nullptr, 0), 0);
  };
  Build sumOfMinX = [](sqlQueryRep &q, sqlFunction *x) {
    return make<sqlSumFunction>(q, -1, make<sqlMinMaxFunction>(q, -1, sqlMinMaxFunction::MIN, x, 0),
                                0);
  };
  Build sumOfMin5 = [](sqlQueryRep &q, sqlFunction *) {
    return make<sqlSumFunction>(
      q, -1, make<sqlMinMaxFunction>(q, -1, sqlMinMaxFunction::MIN, literal(q, 5), 0), 0);
  };
  Build min5 = [](sqlQueryRep &q, sqlFunction *) {
    return make<sqlMinMaxFunction>(q, -1, sqlMinMaxFunction::MIN, literal(q, 5), 0);
  };
  Build countDistinct = [](sqlQueryRep &q, sqlFunction *x) {
    return make<sqlCountFunction>(q, -1, x, 1);
  };
  Build sumText = [](sqlQueryRep &q, sqlFunction *) {
    sqlValueBase *t = sqlValueBase::create(&q, SQL::VARCHAR, 5, 0);
    t->fromChar("a", 1);
    return make<sqlSumFunction>(q, -1, make<sqlLitValFunction>(q, -1, t), 0);
  };
  EXPECT_EQ(group(SQL::INTEGER, {1}, sumOfCount), "error -340");
  EXPECT_EQ(group(SQL::INTEGER, {1}, sumOfMinX), "error -340");
  EXPECT_EQ(group(SQL::INTEGER, {1, 2}, sumOfMin5), "10 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, {}, min5), "5 INTEGER");
  EXPECT_EQ(group(SQL::INTEGER, {1}, sumText), "error -323");
  // Without temporary tables DISTINCT cannot be prepared.
  EXPECT_EQ(group(SQL::INTEGER, {1, 1, 2}, countDistinct), "error -412");
  EXPECT_EQ(group(SQL::INTEGER, {1, 1, Null, 2, 1}, countDistinct, true), "2 INTEGER");
}
