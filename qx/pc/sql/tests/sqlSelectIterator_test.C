// The name scope and the select iterator over rows held in memory.
#include <gtest/gtest.h>

#include "qx/pc/sql/sqlPredicateFunctions.h"
#include "qx/pc/sql/sqlSelectIterator.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"

namespace {

struct SelectEnv : ExprEnv
{
  RowsIterator *rows(std::vector<std::vector<int>> r)
  {
    return make<RowsIterator>(std::vector<std::string>{"K", "X"}, std::move(r));
  }
  sqlFunction *col(const char *name, const char *table = "")
  {
    return make<sqlColValFunction>(-1, "", table, name);
  }
  sqlFunction *lit(int v)
  {
    sqlValueBase *x = sqlValueBase::create(&q, SQL::INTEGER, 0, 0);
    x->setInteger(v);
    return make<sqlLitValFunction>(-1, x);
  }
  sqlProjectColumn *items(std::initializer_list<sqlFunction *> list)
  {
    return selectItems(q, list);
  }
  std::string drain(sqlIterator *it) { return drainRows(it, sa); }
};

}  // namespace

TEST(sqlScope, FindNameThroughLevels)
{
  sqlScopeInfo outer[1], inner[2];
  for (sqlScopeInfo *i : {&outer[0], &inner[0], &inner[1]})
    i->clear();
  outer[0].tableName = "O";
  outer[0].columnName = "A";
  inner[0].tableName = "T";
  inner[0].columnName = "X";
  inner[1].tableName = "U";
  inner[1].columnName = "X";
  sqlScope s;
  sqlScopeInfo *info;
  sqlValueBase *value;
  int column, level;
  ASSERT_EQ(s.pushLevel(outer, nullptr, 1), 0);
  ASSERT_EQ(s.pushLevel(inner, nullptr, 2), 0);
  EXPECT_EQ(s.findName("", "", "X", &info, &value, &column, &level), sqlScope::Ambiguous);
  EXPECT_EQ(s.findName("", "U", "X", &info, &value, &column, &level), sqlScope::Found);
  EXPECT_EQ(column, 1);
  EXPECT_EQ(s.findName("", "", "A", &info, &value, &column, &level), sqlScope::Found);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(s.findName("", "", "Z", &info, &value, &column, &level), sqlScope::NotFound);
  s.setSearchBarrier();
  EXPECT_EQ(s.findName("", "", "A", &info, &value, &column, &level), sqlScope::FoundBeyondBarrier);
  s.reportCorrLevel(0);
  EXPECT_EQ(s.getMinReportedCorrLevel(), 0);

  sqlScope full;
  for (int i = 0; i < sqlScope::MaxLevels; i++)
    ASSERT_EQ(full.pushLevel(nullptr, nullptr, 0), 0);
  EXPECT_EQ(full.pushLevel(nullptr, nullptr, 0), -1);
}

TEST(sqlSelectIterator, FiltersAndProjectsRows)
{
  SelectEnv e;
  RowsIterator *t = e.rows({{1, 10}, {2, Null}, {3, 30}});
  // SELECT X, K FROM t WHERE K <> 2
  auto *sel = e.make<sqlSelectIterator>(
    -1, t, e.make<sqlCompareFunction>(-1, SQL::NotEqual, e.col("K"), e.lit(2)),
    e.items({e.col("X"), e.col("K", "T")}));
  sqlScope scope;
  ASSERT_EQ(sel->prepare(&scope), 0) << e.code();
  EXPECT_EQ(sel->getDegree(), 2);
  EXPECT_STREQ(sel->getColumnInfo()[0].columnName, "X");
  EXPECT_EQ(e.drain(sel), "10,1;30,3;");
  EXPECT_EQ(t->cleanups, 1);

  // SELECT * keeps the child's degree.
  SelectEnv f;
  RowsIterator *u = f.rows({{1, Null}});
  auto *star = f.make<sqlSelectIterator>(-1, u, nullptr, f.q.buildStarColumn(-1, nullptr, nullptr));
  ASSERT_EQ(star->prepare(&scope), 0);
  EXPECT_EQ(star->getDegree(), 2);
  EXPECT_EQ(f.drain(star), "1,NULL;");

  // A search condition has no columns; it qualifies rows.
  SelectEnv g;
  RowsIterator *v = g.rows({{1, 1}, {2, 2}, {3, 3}});
  auto *search = g.make<sqlSelectIterator>(
    -1, v, g.make<sqlCompareFunction>(-1, SQL::Greater, g.col("K"), g.lit(1)), nullptr);
  ASSERT_EQ(search->prepare(&scope), 0);
  EXPECT_EQ(search->getDegree(), 0);
  EXPECT_EQ(g.drain(search), ";;");
}

TEST(sqlSelectIterator, PrepareFailures)
{
  enum Kind { AggregateInWhere, StarOfAnotherTable, UnknownColumn };
  struct
  {
    Kind kind;
    int code;
  } cases[] = {{AggregateInWhere, -337}, {StarOfAnotherTable, -344}, {UnknownColumn, -344}};
  for (auto &c : cases) {
    SelectEnv e;
    RowsIterator *t = e.rows({{1, 1}});
    sqlFunction *where = nullptr;
    sqlProjectColumn *list = e.items({e.col("K")});
    if (c.kind == AggregateInWhere) {
      auto *agg = e.make<CountingNode>(sqlValueBase::create(&e.q, SQL::BOOLEAN, 0, 0));
      agg->hasAggregate = 1;
      where = agg;
    } else if (c.kind == StarOfAnotherTable) {
      list = e.q.buildStarColumn(-1, nullptr, "X");
    } else {
      list = e.items({e.col("Z")});
    }
    auto *sel = e.make<sqlSelectIterator>(-1, t, where, list);
    sqlScope scope;
    EXPECT_EQ(sel->prepare(&scope), -1) << c.kind;
    EXPECT_EQ(e.code(), c.code) << c.kind;
  }
}

TEST(sqlColValFunction, ResolutionErrors)
{
  SelectEnv e;
  RowsIterator *t = e.rows({{1, 1}});
  sqlScope scope;
  ASSERT_EQ(t->prepare(&scope), 0);
  sqlScopeInfo info[3] = {t->getColumnInfo()[0], t->getColumnInfo()[1], t->getColumnInfo()[0]};
  info[2].tableName = "U";
  info[0].groupPosition = 0;
  sqlValueBase *values[3] = {t->getColumnValue(0), t->getColumnValue(1), t->getColumnValue(0)};
  ASSERT_EQ(scope.pushLevel(info, values, 3), 0);
  struct
  {
    const char *table;
    const char *column;
    int grouped;
    int code;
  } cases[] = {{"", "K", 0, -345}, {"T", "K", 1, 0}, {"", "X", 1, -342}, {"T", "Q", 0, -344}};
  for (auto &c : cases) {
    SelectEnv f;
    sqlFunction *k = f.col(c.column, c.table);
    EXPECT_EQ(k->prepare(&scope, 0, c.grouped), c.code == 0 ? 0 : -1) << c.column;
    EXPECT_EQ(f.code(), c.code) << c.column;
  }
  EXPECT_STREQ(e.make<sqlColValFunction>(-1, 0)->name(), "unknown column");
}

TEST(sqlSelectIterator, ConstantFalseConditionFetchesNothing)
{
  SelectEnv e;
  RowsIterator *t = e.rows({{1, 1}, {2, 2}});
  auto *sel = e.make<sqlSelectIterator>(
    -1, t, e.make<sqlCompareFunction>(-1, SQL::Equal, e.lit(1), e.lit(0)), e.items({e.col("K")}));
  sqlScope scope;
  ASSERT_EQ(sel->prepare(&scope), 0);
  EXPECT_TRUE(sel->isEmpty());
  EXPECT_EQ(e.drain(sel), "");
  EXPECT_EQ(t->fetched, 0);
}

TEST(sqlSelectIterator, CancelStopsTheRowLoop)
{
  SelectEnv e;
  RowsIterator *t = e.rows({{1, 1}, {2, 2}});
  auto *sel = e.make<sqlSelectIterator>(-1, t, nullptr, e.items({e.col("K")}));
  sqlScope scope;
  ASSERT_EQ(sel->prepare(&scope), 0);
  ASSERT_EQ(sel->reset(), 0);
  ASSERT_EQ(sel->fetch(), 0);
  e.q.setCancelled(true);
  EXPECT_EQ(sel->fetch(), -1);
  EXPECT_EQ(e.code(), -421);
}

TEST(sqlSelectIterator, EightNestedLevelsPrepareANinthFails)
{
  for (int depth : {8, 9}) {
    SelectEnv e;
    sqlIterator *it = e.rows({{1, 2}});
    for (int i = 0; i < depth; i++)
      it = e.make<sqlSelectIterator>(-1, it, nullptr, e.q.buildStarColumn(-1, nullptr, nullptr));
    sqlScope scope;
    EXPECT_EQ(it->prepare(&scope), depth == 8 ? 0 : -1) << depth;
    EXPECT_EQ(e.code(), depth == 8 ? 0 : -336);
    if (depth == 8) {
      EXPECT_EQ(e.drain(it), "1,2;");
    }
  }
}
