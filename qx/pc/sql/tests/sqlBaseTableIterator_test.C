// The table scan over an in-memory table sorted by its key: column
// selection, key ranges from WHERE conditions, the early stop, and the
// select iterator dropping conditions the range covers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/pc/sql/sqlBaseTable.h"
#include "qx/pc/sql/sqlBaseTableIterator.h"
#include "qx/pc/sql/sqlPredicateFunctions.h"
#include "qx/pc/sql/sqlSelectIterator.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"
#include "qx/pc/sql/tests/sqlMemTable.h"

namespace {

struct ScanEnv
{
  MemDatabase db;
  sqlStatusArea sa;
  sqlQueryRep q{&db, &sa};
  sqlBaseTableIterator *scan = nullptr;

  explicit ScanEnv(int rowCount, int order = 0)
  {
    db.order = order;
    for (int i = 0; i < rowCount; i++)
      db.rows.push_back({i / 2, "n" + std::to_string(i % 7), i});
    q.setDefaultSchema("VESK");
  }
  template <typename T, typename... A>
  T *make(A... args)
  {
    return new (__FILE__, __LINE__, 0) T(&q, args...);
  }
  sqlFunction *col(const char *name) { return make<sqlColValFunction>(-1, "", "", name); }
  sqlFunction *lit(int v)
  {
    sqlValueBase *x = sqlValueBase::create(&q, SQL::INTEGER, 0, 0);
    x->setInteger(v);
    return make<sqlLitValFunction>(-1, x);
  }
  sqlFunction *str(const char *s)
  {
    sqlValueBase *x = new (__FILE__, __LINE__, 0)
      sqlCharValue(&q, (int)strlen(s), SQL::VaryingLength);
    x->setChar(s, (int)strlen(s));
    return make<sqlLitValFunction>(-1, x);
  }
  sqlFunction *cmp(const char *c, SQL::CompareOp op, int v)
  {
    return make<sqlCompareFunction>(-1, op, col(c), lit(v));
  }
  sqlFunction *both(sqlFunction *a, sqlFunction *b)
  {
    return make<sqlAndOrFunction>(-1, sqlAndOrFunction::And, a, b);
  }
  // SELECT V FROM T WHERE condition; the V values of the result.
  sqlSelectIterator *select(sqlFunction *where)
  {
    scan = make<sqlBaseTableIterator>(-1, "", "T", "T");
    sqlProjectColumn *list = q.buildProjectColumn(col("V"), -1);
    return make<sqlSelectIterator>(-1, scan, where, list);
  }
  std::string run(sqlSelectIterator *sel)
  {
    sqlScope scope;
    if (sel->prepare(&scope) != 0)
      return "prepare " + std::to_string(sa.getSQLRC());
    std::string out;
    if (sel->execute() != 0 || sel->reset() != 0)
      return "open " + std::to_string(sa.getSQLRC());
    int rc;
    while ((rc = sel->fetch()) == 0)
      out += textOf(*sel->getColumnValue(0)) + " ";
    sel->cleanup();
    return rc < 0 ? "fetch " + std::to_string(sa.getSQLRC()) : out;
  }
  int handedOut() const { return db.last != nullptr ? db.last->handedOut : 0; }
  int opens() const { return db.last != nullptr ? db.last->opens : 0; }
};

// "N rows from FIRST" of a list of values.
std::string summary(const std::string &values)
{
  int n = 0;
  for (char ch : values)
    n += ch == ' ';
  if (n == 0)
    return "0 rows";
  return std::to_string(n) + " rows from " + values.substr(0, values.find(' '));
}

}  // namespace

TEST(sqlBaseTableIterator, RangesFromWhereConditions)
{
  // Keys 0,0,1,1,2,2,...; V is the row number.
  struct
  {
    const char *what;
    std::function<sqlFunction *(ScanEnv &)> where;
    std::string rows;
    int handedOut;       // rows the table handed out
    bool conditionKept;  // the WHERE still filters
  } cases[] = {
    {"k = 5", [](ScanEnv &e) { return e.cmp("K", SQL::Equal, 5); }, "2 rows from 10", 13, false},
    {"5 = k",
     [](ScanEnv &e) { return e.make<sqlCompareFunction>(-1, SQL::Equal, e.lit(5), e.col("K")); },
     "2 rows from 10", 13, false},
    {"k = 5 AND k = 6",
     [](ScanEnv &e) { return e.both(e.cmp("K", SQL::Equal, 5), e.cmp("K", SQL::Equal, 6)); },
     "0 rows", 0, false},
    {"k < 2 AND k > 0",
     [](ScanEnv &e) { return e.both(e.cmp("K", SQL::Less, 2), e.cmp("K", SQL::Greater, 0)); },
     "2 rows from 2", 5, false},
    {"k > 5 AND k <= 5",
     [](ScanEnv &e) { return e.both(e.cmp("K", SQL::Greater, 5), e.cmp("K", SQL::LessEqual, 5)); },
     "0 rows", 0, false},
    {"k BETWEEN 1 AND 2",
     [](ScanEnv &e) { return e.make<sqlBetweenFunction>(-1, e.col("K"), e.lit(1), e.lit(2), 0); },
     "4 rows from 2", 7, false},
    {"k <> 0", [](ScanEnv &e) { return e.cmp("K", SQL::NotEqual, 0); }, "1998 rows from 2", 2000,
     true},
    {"k = 1 AND v = 3",
     [](ScanEnv &e) { return e.both(e.cmp("K", SQL::Equal, 1), e.cmp("V", SQL::Equal, 3)); },
     "1 rows from 3", 5, true},
  };
  for (auto &c : cases) {
    ScanEnv e(2000);
    sqlFunction *where = c.where(e);
    sqlSelectIterator *sel = e.select(where);
    std::string got = e.run(sel);
    EXPECT_EQ(summary(got), c.rows) << c.what;
    EXPECT_EQ(e.handedOut(), c.handedOut) << c.what;
    EXPECT_EQ(sel->getCondition() != nullptr, c.conditionKept) << c.what;
    if (c.handedOut == 0) {
      EXPECT_EQ(e.opens(), 0) << c.what;
    }
  }
}

TEST(sqlBaseTableIterator, LikePrefixNarrowsTheScanAndStays)
{
  ScanEnv e(0);
  e.db.keyColumn = 1;
  for (const char *name : {"aa", "ab", "abc", "abz", "ac", "b"})
    e.db.rows.push_back({0, name, (int)e.db.rows.size()});
  sqlSelectIterator *sel = e.select(
    e.make<sqlLikeFunction>(-1, e.col("NAME"), e.str("ab%"), nullptr, 0));
  EXPECT_EQ(e.run(sel), "1 2 3 ");
  EXPECT_EQ(e.handedOut(), 5);  // the scan ends at "ac"
  EXPECT_NE(sel->getCondition(), nullptr);
  EXPECT_EQ(textOf(*e.scan->getLowerBound(0)), "ab");
  EXPECT_TRUE(e.scan->isLowerInclusive(0));
  EXPECT_EQ(textOf(*e.scan->getUpperBound(0)), "ac");
  EXPECT_FALSE(e.scan->isUpperInclusive(0));

  // A prefix longer than 250 bytes applies no range.
  sqlScope scope;
  auto *other = e.make<sqlBaseTableIterator>(-1, "", "T", "T");
  ASSERT_EQ(other->prepare(&scope), 0);
  ASSERT_EQ(other->optApplyPrefix(0, std::string(251, 'a').c_str(), 251), 0);
  EXPECT_EQ(other->getLowerBound(0), nullptr);
}

TEST(sqlBaseTableIterator, DescendingKeyIsNeverRestricted)
{
  ScanEnv e(20, 1);
  sqlSelectIterator *sel = e.select(e.cmp("K", SQL::Equal, 5));
  EXPECT_EQ(e.run(sel), "10 11 ");
  EXPECT_EQ(e.handedOut(), 20);
  EXPECT_NE(sel->getCondition(), nullptr);
  EXPECT_EQ(e.scan->getLowerBound(0), nullptr);
}

TEST(sqlBaseTableIterator, OnlyReferencedColumnsAreFilledAndNullKeysNeverQualify)
{
  ScanEnv e(0);
  e.db.rows = {{Null, "x", 1}, {1, "y", 2}, {2, "z", 3}};
  sqlSelectIterator *sel = e.select(e.cmp("K", SQL::GreaterEqual, 0));
  EXPECT_EQ(e.run(sel), "2 3 ");
  EXPECT_EQ(e.db.last->fetchedColumns, 2);  // K and V, not NAME
}

TEST(sqlBaseTableIterator, BoundTable)
{
  struct
  {
    const char *what;
    std::vector<std::pair<SQL::CompareOp, int>> ops;
    const char *lower;  // "none", or value and "i"/"x"
    const char *upper;
    bool empty;
  } cases[] = {
    {"k > 5 AND k >= 7", {{SQL::Greater, 5}, {SQL::GreaterEqual, 7}}, "7i", "none", false},
    {"k > 5 AND k >= 5", {{SQL::Greater, 5}, {SQL::GreaterEqual, 5}}, "5x", "none", false},
    {"k >= 5 AND k > 5", {{SQL::GreaterEqual, 5}, {SQL::Greater, 5}}, "5x", "none", false},
    {"k < 5 AND k > 4", {{SQL::Less, 5}, {SQL::Greater, 4}}, "4x", "5x", false},
    {"k >= 5 AND k <= 5", {{SQL::GreaterEqual, 5}, {SQL::LessEqual, 5}}, "5i", "5i", false},
    {"k > 5 AND k <= 5", {{SQL::Greater, 5}, {SQL::LessEqual, 5}}, "", "", true},
    {"k < 5 AND k >= 5", {{SQL::Less, 5}, {SQL::GreaterEqual, 5}}, "", "", true},
    {"k = 5", {{SQL::Equal, 5}}, "5i", "5i", false},
  };
  for (auto &c : cases) {
    ScanEnv e(4);
    auto *scan = e.make<sqlBaseTableIterator>(-1, "", "T", "T");
    sqlScope scope;
    ASSERT_EQ(scan->prepare(&scope), 0);
    for (auto [op, v] : c.ops) {
      int handled = 0;
      sqlValueBase *x = sqlValueBase::create(&e.q, SQL::INTEGER, 0, 0);
      x->setInteger(v);
      ASSERT_EQ(scan->optApplyCompare(0, op, x, &handled), 0);
      EXPECT_EQ(handled, 1);
    }
    EXPECT_EQ(scan->isEmptyRange(), c.empty) << c.what;
    if (c.empty)
      continue;
    auto show = [](sqlValueBase *b, bool inclusive) {
      return b == nullptr ? std::string("none") : textOf(*b) + (inclusive ? "i" : "x");
    };
    EXPECT_EQ(show(scan->getLowerBound(0), scan->isLowerInclusive(0)), c.lower) << c.what;
    EXPECT_EQ(show(scan->getUpperBound(0), scan->isUpperInclusive(0)), c.upper) << c.what;
  }
}

TEST(sqlBaseTableIterator, UnknownTable)
{
  ScanEnv e(1);
  e.q.setDefaultSchema("vesk");
  auto *scan = e.make<sqlBaseTableIterator>(-1, "", "T", "T");
  sqlScope scope;
  EXPECT_EQ(scan->prepare(&scope), -1);
  EXPECT_EQ(e.sa.getSQLRC(), -343);
  EXPECT_STREQ(e.sa.getParm1(), "T");
}
