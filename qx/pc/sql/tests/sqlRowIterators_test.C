// Duplicate removal, joins and sorting over rows held in memory.
#include <gtest/gtest.h>

#include "qx/pc/sql/sqlRowIterators.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"

namespace {

struct RowEnv : ExprEnv
{
  explicit RowEnv(bool sortingTables = true) : ExprEnv(sortingTables) {}
  QueryTokens tokens{q};

  RowsIterator *rows(std::vector<std::vector<int>> r, int keyColumn = -1)
  {
    auto *it = make<RowsIterator>(std::vector<std::string>{"K", "X"}, std::move(r));
    it->keyColumn = keyColumn;
    return it;
  }
  sqlOrderByColumn *by(const char *column, int position, int order = 0,
                       sqlOrderByColumn *next = nullptr)
  {
    int token = column[0] != '\0' ? tokens.add(column) : tokens.add(std::to_string(position));
    return q.buildOrderByColumn(token, order, next);
  }
  std::string run(sqlIterator *it) { return runPlan(it, sa); }
};

}  // namespace

TEST(sqlJoinIterator, CrossProductWithTheSmallerInputInside)
{
  struct
  {
    std::vector<std::vector<int>> left, right;
    std::string pairs;
  } cases[] = {
    {{{1, 1}, {2, 2}, {3, 3}}, {{9, 9}}, "1,1,9,9;2,2,9,9;3,3,9,9;"},
    {{{9, 9}}, {{1, 1}, {2, 2}, {3, 3}}, "9,9,1,1;9,9,2,2;9,9,3,3;"},
    {{{1, 1}, {2, 2}}, {{8, 8}, {9, 9}}, "1,1,8,8;1,1,9,9;2,2,8,8;2,2,9,9;"},
    {{{1, 1}, {2, 2}, {3, 3}}, {}, ""},
    {{}, {{1, 1}, {2, 2}, {3, 3}}, ""},
  };
  for (auto &c : cases) {
    RowEnv e;
    RowsIterator *l = e.rows(c.left), *r = e.rows(c.right);
    auto *join = e.make<sqlJoinIterator>(-1, l, r);
    EXPECT_EQ(e.run(join), c.pairs);
    if (c.left.empty() || c.right.empty()) {
      EXPECT_LE(l->fetched + r->fetched, 1);
    }
  }
}

TEST(sqlUniqueIterator, FirstOccurrencesInSourceOrder)
{
  RowEnv e;
  e.q.setOptimizationLevel(0);
  auto *u = e.make<sqlUniqueIterator>(-1, e.rows({{2, 1}, {1, 1}, {2, 1}, {1, 2}, {1, 1}}));
  EXPECT_EQ(e.run(u), "2,1;1,1;1,2;");
  EXPECT_TRUE(u->usesSet());

  RowEnv f(false);  // no temporary tables
  auto *refused = f.make<sqlUniqueIterator>(-1, f.rows({{1, 1}}));
  EXPECT_EQ(f.run(refused), "error -412");

  RowEnv g(false);
  auto *neutral = g.make<sqlUniqueIterator>(-1, g.rows({{1, 1}, {1, 1}}));
  neutral->neutralize();
  EXPECT_EQ(g.run(neutral), "1,1;1,1;");
}

TEST(sqlSortIterator, OrdersOrPassesThrough)
{
  RowEnv e;
  auto *s = e.make<sqlSortIterator>(-1, e.rows({{1, 5}, {2, 7}, {3, 6}}), e.by("", 2, 1));
  EXPECT_EQ(e.run(s), "2,7;3,6;1,5;");
  EXPECT_TRUE(s->usesTable());

  RowEnv f(false);  // ordered by K already: no table needed
  auto *through = f.make<sqlSortIterator>(-1, f.rows({{1, 5}, {2, 4}}, 0), f.by("K", 0));
  EXPECT_EQ(f.run(through), "1,5;2,4;");
  RowEnv g(false);
  auto *descending = g.make<sqlSortIterator>(-1, g.rows({{1, 5}}, 0), g.by("K", 0, 1));
  EXPECT_EQ(g.run(descending), "error -412");

  // DISTINCT under ORDER BY: the sort removes the duplicates.
  RowEnv h;
  auto *distinct = h.make<sqlSortIterator>(
    -1, h.make<sqlUniqueIterator>(-1, h.rows({{2, 1}, {1, 1}, {2, 1}})), h.by("K", 0));
  EXPECT_EQ(h.run(distinct), "1,1;2,1;");
}

TEST(sqlSortIterator, OrderByErrors)
{
  struct
  {
    const char *what;
    const char *column;
    int position;
    const char *second;
    int code;
  } cases[] = {{"ORDER BY 0", "", 0, nullptr, -344},
               {"ORDER BY 3", "", 3, nullptr, -344},
               {"ORDER BY Z", "Z", 0, nullptr, -351},
               {"ORDER BY X, X", "X", 0, "X", -347},
               {"ORDER BY 2, X", "", 2, "X", -347}};
  for (auto &c : cases) {
    RowEnv e;
    sqlOrderByColumn *second = c.second != nullptr ? e.by(c.second, 0) : nullptr;
    auto *s =
      e.make<sqlSortIterator>(-1, e.rows({{1, 1}}), e.by(c.column, c.position, 0, second));
    EXPECT_EQ(e.run(s), "error " + std::to_string(c.code)) << c.what;
  }
}
