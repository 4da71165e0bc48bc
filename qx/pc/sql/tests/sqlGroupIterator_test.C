// The grouping iterator over rows held in memory: runs of equal keys,
// NULL keys, HAVING, the single row of an ungrouped empty input, and the
// copy into group order through a temporary table.
#include <gtest/gtest.h>

#include <vector>

#include "qx/pc/sql/sqlAggregateFunctions.h"
#include "qx/pc/sql/sqlGroupIterator.h"
#include "qx/pc/sql/sqlPredicateFunctions.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"

namespace {

struct GroupEnv
{
  SortingDatabase sortingDb;
  TestDatabase plainDb;
  sqlStatusArea sa;
  sqlQueryRep q;
  QueryTokens tokens{q};

  explicit GroupEnv(bool sorting = false) : q(sorting ? (sqlDatabase *)&sortingDb : &plainDb, &sa)
  {
  }
  template <typename T, typename... A>
  T *make(A... args)
  {
    return new (__FILE__, __LINE__, 0) T(&q, args...);
  }
  sqlFunction *col(const char *name) { return make<sqlColValFunction>(-1, "", "", name); }
  sqlFunction *countStar() { return make<sqlCountFunction>(-1, nullptr, 0); }
  sqlProjectColumn *items(std::initializer_list<sqlFunction *> list)
  {
    return selectItems(q, list);
  }
  sqlGroupByColumn *by(std::initializer_list<const char *> names)
  {
    sqlGroupByColumn *head = nullptr;
    std::vector<const char *> v(names);
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      head = q.buildGroupByColumn(tokens.add(*it), head);
    return head;
  }
  // Rows (K, X) ordered by K unless told otherwise.
  RowsIterator *rows(std::vector<std::vector<int>> r, bool ordered = true)
  {
    auto *it = make<RowsIterator>(std::vector<std::string>{"K", "X"}, std::move(r));
    it->keyColumn = ordered ? 0 : -1;
    return it;
  }
  std::string run(sqlIterator *it) { return runPlan(it, sa); }
};

}  // namespace

TEST(sqlGroupIterator, GroupsAreRunsOfEqualKeys)
{
  GroupEnv e;
  auto *g = e.make<sqlGroupIterator>(-1, e.rows({{1, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 0}, {3, 0}}),
                                     nullptr, e.by({"K"}), nullptr,
                                     e.items({e.col("K"), e.countStar()}));
  EXPECT_EQ(e.run(g), "1,2;2,1;3,3;");
  EXPECT_FALSE(g->usesOrderedSource());
  EXPECT_EQ(g->getIndexDegree(), 1);

  GroupEnv f;
  auto *nulls = f.make<sqlGroupIterator>(-1, f.rows({{Null, 0}, {Null, 0}, {0, 0}}), nullptr,
                                         f.by({"K"}), nullptr,
                                         f.items({f.col("K"), f.countStar()}));
  EXPECT_EQ(f.run(nulls), "NULL,2;0,1;");
}

TEST(sqlGroupIterator, HavingAndEmptyInputs)
{
  GroupEnv e;
  auto *having = e.make<sqlGroupIterator>(
    -1, e.rows({{1, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 0}}), nullptr, e.by({"K"}),
    e.make<sqlCompareFunction>(-1, SQL::Greater, e.countStar(),
                               e.make<sqlLitValFunction>(-1, [&] {
                                 sqlValueBase *v = sqlValueBase::create(&e.q, SQL::INTEGER, 0, 0);
                                 v->setInteger(1);
                                 return v;
                               }())),
    e.items({e.col("K"), e.make<sqlMinMaxFunction>(-1, sqlMinMaxFunction::MAX, e.col("X"), 0)}));
  EXPECT_EQ(e.run(having), "1,0;3,0;");

  GroupEnv f;
  auto *ungrouped = f.make<sqlGroupIterator>(
    -1, f.rows({}), nullptr, nullptr, nullptr,
    f.items({f.countStar(), f.make<sqlSumFunction>(-1, f.col("X"), 0)}));
  EXPECT_EQ(f.run(ungrouped), "0,NULL;");

  GroupEnv g;
  auto *grouped = g.make<sqlGroupIterator>(-1, g.rows({}), nullptr, g.by({"K"}), nullptr,
                                           g.items({g.countStar()}));
  EXPECT_EQ(g.run(grouped), "");
}

TEST(sqlGroupIterator, OutOfOrderInputThroughATemporaryTable)
{
  std::vector<std::vector<int>> rows = {{1, 3}, {2, 1}, {1, 3}, {2, 2}, {1, 1}};
  GroupEnv e(true);
  auto *g = e.make<sqlGroupIterator>(
    -1, e.rows(rows), e.make<sqlCompareFunction>(-1, SQL::NotEqual, e.col("K"), e.col("X")),
    e.by({"X"}), nullptr, e.items({e.col("X"), e.countStar()}));
  EXPECT_EQ(e.run(g), "1,1;3,2;");  // the rows (2, 2) and (1, 1) fail the WHERE
  EXPECT_TRUE(g->usesOrderedSource());

  GroupEnv f;  // no temporary tables
  auto *refused = f.make<sqlGroupIterator>(-1, f.rows(rows), nullptr, f.by({"X"}), nullptr,
                                           f.items({f.countStar()}));
  EXPECT_EQ(f.run(refused), "error -412");
}

TEST(sqlGroupIterator, PrepareFailures)
{
  struct
  {
    const char *what;
    int code;
  } cases[] = {{"GROUP BY K, K", -347},
               {"select X not grouped", -342},
               {"GROUP BY Z", -344},
               {"aggregate in WHERE", -337}};
  for (auto &c : cases) {
    GroupEnv e;
    std::string what = c.what;
    sqlGroupByColumn *by = e.by({"K"});
    sqlProjectColumn *list = e.items({e.col("K"), e.countStar()});
    sqlFunction *where = nullptr;
    if (what == "GROUP BY K, K")
      by = e.by({"K", "K"});
    else if (what == "select X not grouped")
      list = e.items({e.col("K"), e.col("X")});
    else if (what == "GROUP BY Z")
      by = e.by({"Z"});
    else
      where = e.make<sqlCompareFunction>(-1, SQL::Greater, e.countStar(), e.col("K"));
    auto *g = e.make<sqlGroupIterator>(-1, e.rows({{1, 1}}), where, by, nullptr, list);
    EXPECT_EQ(e.run(g), "error " + std::to_string(c.code)) << c.what;
  }

  GroupEnv ok;
  auto *g = ok.make<sqlGroupIterator>(
    -1, ok.rows({{1, 4}, {1, 5}}), nullptr, ok.by({"K"}), nullptr,
    ok.items(
      {ok.col("K"), ok.make<sqlMinMaxFunction>(-1, sqlMinMaxFunction::MAX, ok.col("X"), 0)}));
  EXPECT_EQ(ok.run(g), "1,5;");
}
