// Statements from text to rows: prepare, open, fetch and close over an
// in-memory table of a few thousand rows, the errors the parse actions
// record, and the query's life cycle.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/pc/sql/sqlIterator.h"
#include "qx/pc/sql/sqlRowIterators.h"
#include "qx/pc/sql/sqlSelectIterator.h"
#include "qx/pc/sql/sqlSubqueryFunctions.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/sqlTree.h"
#include "qx/pc/sql/tests/sqlMemTable.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"
#include "qx/tasking/linux/lowMemory.h"

namespace {

constexpr int RowCount = 3000;

struct QueryEnv
{
  MemDatabase db;
  sqlStatusArea sa;
  sqlQueryRep q{&db, &sa};

  // Rows K = i, NAME = "n" i, V = i % 7, in key order.
  QueryEnv()
  {
    for (int i = 0; i < RowCount; i++)
      db.rows.push_back({i, "n" + std::to_string(i), i % 7});
  }
  int prepare(const std::string &text)
  {
    return q.prepare("VESK", text.data(), (int)text.size(), SQL::MathTruncate);
  }
  int prepareSearch(const std::string &text)
  {
    return q.prepareSearch("VESK", "T", text.data(), (int)text.size(), SQL::MathTruncate);
  }
  int open() { return q.open(fcDate(fcDate::Min), fcTime(fcTime::Min), 0, "root"); }
  // Every row's columns as text, "|" between columns; the fetch loop ends
  // at 100.
  std::vector<std::string> rows()
  {
    std::vector<std::string> out;
    EXPECT_EQ(open(), 0) << sa.getSQLRC() << " " << sa.getParm1();
    while (q.fetch() == 0) {
      std::string row;
      for (int c = 0; c < q.getDegree(); c++)
        row += (c ? "|" : "") + textOf(*q.getColumnValue(c));
      out.push_back(row);
    }
    EXPECT_EQ(sa.getSQLRC(), 100) << sa.getParm1();
    q.close();
    return out;
  }
};

TEST(sqlQuery, SelectsRowsThroughTheKeyRange)
{
  struct Case
  {
    const char *text;
    std::vector<std::string> rows;
    int maxHandedOut;  // rows the table handed out; -1 the table never opened
  };
  const Case cases[] = {
    {"SELECT K, V FROM T WHERE K = 5", {"5|5"}, 7},
    {"SELECT K FROM T WHERE K = 5 AND K = 6", {}, -1},
    {"SELECT K FROM T WHERE K BETWEEN 10 AND 12 AND V <> 4", {"10", "12"}, 14},
    {"SELECT K FROM T WHERE NAME LIKE 'n299%' AND K < 3000 ORDER BY 1 DESC",
     {"2999", "2998", "2997", "2996", "2995", "2994", "2993", "2992", "2991", "2990", "299"},
     RowCount},
    {"SELECT K + 1 AS next, 2 ** 3 ** 2, -2 ** 2 FROM T WHERE K < 1", {"1|+6.40000000000000E+001|+4.00000000000000E+000"}, 2},
    {"SELECT COUNT(*), SUM(V), MAX(K) FROM T", {"3000|8994|2999"}, RowCount},
    {"SELECT V, COUNT(*) FROM T WHERE K < 10 GROUP BY V ORDER BY 2 DESC, 1", {"0|2", "1|2", "2|2", "3|1", "4|1", "5|1", "6|1"}, 11},
  };
  for (const Case &c : cases) {
    QueryEnv e;
    ASSERT_EQ(e.prepare(c.text), 0) << c.text << ": " << e.sa.getSQLRC() << " " << e.sa.getParm1();
    EXPECT_EQ(e.rows(), c.rows) << c.text;
    if (c.maxHandedOut < 0) {
      EXPECT_TRUE(e.db.last == nullptr || e.db.last->opens == 0) << c.text;
    } else {
      ASSERT_NE(e.db.last, nullptr);
      EXPECT_LE(e.db.last->handedOut, c.maxHandedOut) << c.text;
    }
  }
}

TEST(sqlQuery, SearchConditions)
{
  struct Case
  {
    const char *text;
    int matches;
  };
  const Case cases[] = {
    {"WHERE K = 5 AND 2 ** 3 ** 2 = 64 AND -2 ** 2 = 4", 1},
    {"  ", RowCount},
    {"/* every row */", RowCount},
    {"WHEN V = 3 AND NAME LIKE 'n1%'", 160},
    {"WHERE INTERVAL -'5' DAY = INTERVAL '-5' DAY AND K IN (1, 2, 3)", 3},
    {"WHERE X'4142' = 'AB' AND \"+\"(K, 1) = 10", 1},
  };
  for (const Case &c : cases) {
    QueryEnv e;
    ASSERT_EQ(e.prepareSearch(c.text), 0) << c.text << ": " << e.sa.getSQLRC() << " " << e.sa.getParm1();
    EXPECT_EQ((int)e.rows().size(), c.matches) << c.text;
  }
}

TEST(sqlQuery, OptimisationNeverChangesTheRows)
{
  // Keys of a VARCHAR key column in the table's byte order, with bytes
  // below the blank right after a common prefix: the comparison pads with
  // blanks, so 'ab\x01' is below 'ab' although the table keeps it after.
  std::vector<std::string> names = {"",      "a",      "a\x01",  "a ",    "aa",
                                    "ab",    "ab\x01", "ab\x1f", "ab ",   "ab a",
                                    "ab\x7f", "aba",   "abc",    "ab\xff", "ac",
                                    "b",     "b\x01",  "\x01",   "\xff"};
  std::sort(names.begin(), names.end());
  const char *const conditions[] = {
    "NAME LIKE 'ab%'",  "NAME LIKE 'a%'",   "NAME LIKE 'ab_%'", "NAME < 'ab'",
    "NAME <= 'ab'",     "NAME = 'ab'",      "NAME = 'ab '",     "NAME > 'ab'",
    "NAME >= 'ab'",     "NAME < 'ab '",     "NAME > 'a '",      "NAME BETWEEN 'a' AND 'ab'",
    "NAME = 'ab' AND K > 0", "NAME < 'b' AND NAME > 'a'", "NAME <> 'ab'", "NAME < 'a b'",
    "NAME < ''",       "NAME > ''",        "NAME = 'ab' OR NAME = 'b'",
    "NAME IN ('ab', 'b')", "NAME LIKE 'ab%' AND NAME < 'ab'",
  };
  for (const char *condition : conditions) {
    std::vector<std::string> rows[2];
    for (int level : {0, 2}) {
      QueryEnv e;
      e.db.rows.clear();
      for (size_t i = 0; i < names.size(); i++)
        e.db.rows.push_back({(int)i, names[i], 0});
      e.db.keyColumn = 1;
      std::string text = std::string("SELECT K FROM T WHERE ") + condition + " OPTIMIZE (" +
                         std::to_string(level) + ")";
      ASSERT_EQ(e.prepare(text), 0) << text << ": " << e.sa.getSQLRC() << " " << e.sa.getParm1();
      rows[level / 2] = e.rows();
    }
    EXPECT_EQ(rows[1], rows[0]) << condition;
  }
}

TEST(sqlQuery, BuiltTypes)
{
  struct Case
  {
    const char *expr;
    const char *type;
    const char *text;
  };
  const Case cases[] = {
    {"X'4142'", "CHAR(4)", "AB  "},
    {"'abc'", "CHAR(3)", "abc"},
    {"REAL(K)", "DOUBLE_PRECISION", nullptr},
    {"FLOAT(K)", "DOUBLE_PRECISION", nullptr},
    {"CAST(K AS REAL)", "REAL", nullptr},
    {"CAST(K AS NUMERIC)", "NUMERIC(31,0)", nullptr},
    {"CAST(K AS CHAR)", "CHAR(1)", nullptr},
    {"INTERVAL -'5' DAY", nullptr, "-5"},
    {"SUBSTR(NAME, 2)", nullptr, "1"},
    {"LEVEL::HIGH", "ENUMERATED(LEVEL)", "HIGH"},
    // CASE and COALESCE hold the digits of every branch.
    {"COALESCE(9223372036854775807, 0.5)", "DECIMAL(20,1)", "9223372036854775807.0"},
    {"CASE WHEN K > 0 THEN K ELSE 0.5 END", "DECIMAL(11,1)", "1.0"},
    {"COALESCE(CAST(816.73 AS DECIMAL(5,2)), 0.001)", "DECIMAL(6,3)", "816.730"},
  };
  for (const Case &c : cases) {
    QueryEnv e;
    std::string text = std::string("SELECT ") + c.expr + " FROM T WHERE K = 1";
    ASSERT_EQ(e.prepare(text), 0) << text << ": " << e.sa.getSQLRC() << " " << e.sa.getParm1();
    std::vector<std::string> rows = e.rows();
    ASSERT_EQ(rows.size(), 1u) << text;
    if (c.type != nullptr) {
      EXPECT_EQ(typeOf(*e.q.getColumnValue(0)), c.type) << text;
    }
    if (c.text != nullptr) {
      EXPECT_EQ(rows[0], c.text) << text;
    }
  }
}

TEST(sqlQuery, ActionErrorsWinOverTheSyntaxCode)
{
  std::string many = "COALESCE(K";
  for (int i = 1; i < 51; i++)
    many += ", K";
  many += ")";
  struct Case
  {
    std::string text;
    int code;
    std::string parm;
  };
  const Case cases[] = {
    {"SELECT FOO(1) FROM T", -348, "FOO"},
    {"SELECT MOD(1) FROM T", -349, "MOD"},
    {"SELECT MOD(1, 2, 3) FROM T", -350, "MOD"},
    {"SELECT " + many + " FROM T", -350, "COALESCE"},
    {"SELECT INTERVAL(K) FROM T", -348, "INTERVAL"},
    {"SELECT K FROM T WHERE FOO(1) = 1 = 2", -348, "FOO"},
    {"SELECT DATE 'never' FROM T", -401, "never"},
    {"SELECT A FROM T", -344, "A"},
    {"SELECT K FROM NOPE", -343, ""},
    {"WHERE K = 1", -301, "WHERE"},
    {"", -307, ""},
  };
  for (const Case &c : cases) {
    QueryEnv e;
    EXPECT_EQ(e.prepare(c.text), -1) << c.text;
    EXPECT_EQ(e.sa.getSQLRC(), c.code) << c.text << " " << e.sa.getParm1();
    if (!c.parm.empty()) {
      EXPECT_EQ(e.sa.getParm1(), c.parm) << c.text;
    }
    // Nothing of the failed statement stays with the query.
    EXPECT_EQ(e.q.getRootIterator(), nullptr);
    EXPECT_EQ(e.q.boundFunctions() + e.q.boundValues() + e.q.boundIterators(), 0) << c.text;
    e.sa.clear();
    EXPECT_EQ(e.open(), -1);
    EXPECT_EQ(e.sa.getSQLRC(), -201);
  }
  // Schema names are compared as given.
  QueryEnv lower;
  EXPECT_EQ(lower.q.prepare("vesk", "SELECT K FROM T", 15, SQL::MathTruncate), -1);
  EXPECT_EQ(lower.sa.getSQLRC(), -343);
  QueryEnv e;
  EXPECT_EQ(e.prepareSearch("SELECT K FROM T"), -1);
  EXPECT_EQ(e.sa.getSQLRC(), -301);
}

TEST(sqlQuery, LifeCycle)
{
  QueryEnv e;
  EXPECT_EQ(e.q.prepareSearch("VESK", "T", "", 0, SQL::MathTruncate), 0);
  EXPECT_EQ(e.open(), -1);
  EXPECT_EQ(e.sa.getSQLRC(), -201);

  ASSERT_EQ(e.prepare("SELECT K AS key, NAME, K + 1 FROM T"), 0);
  EXPECT_EQ(e.sa.getSQLRC(), 3);  // more than one row expected
  EXPECT_EQ(e.q.getDegree(), 3);
  EXPECT_STREQ(e.q.getColumnName(0), "KEY");
  EXPECT_STREQ(e.q.getColumnName(1), "NAME");
  EXPECT_STREQ(e.q.getColumnName(2), "");
  EXPECT_STREQ(e.q.getColumnName(3), "");
  EXPECT_EQ(e.q.getColumnValue(3), nullptr);

  e.sa.clear();
  EXPECT_EQ(e.q.fetch(), -1);
  EXPECT_EQ(e.sa.getSQLRC(), -202);

  ASSERT_EQ(e.q.open(fcDate(fcDate::Min), fcTime(fcTime::Min), -800, nullptr), 0);
  EXPECT_EQ(e.q.getTimeZone(), -779);
  EXPECT_EQ(e.q.fetch(), 0);
  e.q.cancel();
  EXPECT_EQ(e.q.fetch(), -1);
  EXPECT_EQ(e.sa.getSQLRC(), -421);
  EXPECT_EQ(e.q.fetch(), -1);
  EXPECT_EQ(e.sa.getSQLRC(), -421);

  ASSERT_EQ(e.q.open(fcDate(fcDate::Min), fcTime(fcTime::Min), 900, "u"), 0);
  EXPECT_EQ(e.q.getTimeZone(), 780);
  EXPECT_EQ(e.q.fetch(), 0);
  EXPECT_EQ(textOf(*e.q.getColumnValue(0)), "0");
  EXPECT_EQ(e.q.fetch(), 0);
  EXPECT_EQ(e.q.reset(), 0);
  EXPECT_EQ(e.q.fetch(), 0);
  EXPECT_EQ(textOf(*e.q.getColumnValue(0)), "0");
  e.q.close();
  EXPECT_EQ(e.q.fetch(), -1);
  EXPECT_EQ(e.sa.getSQLRC(), -202);

  e.q.unprepare();
  EXPECT_EQ(e.q.getDegree(), 0);
  EXPECT_EQ(e.q.boundFunctions() + e.q.boundValues() + e.q.boundIterators(), 0);
}

// The shapes the statement builder gives: DISTINCT is dropped over a
// grouping without GROUP BY (one row) and kept with one; a FROM list is
// joined left-deep; NOT IN over a subquery is <> quantified with ALL, IN
// over a list an in-list node.
TEST(sqlQuery, PlanShapes)
{
  struct Case
  {
    const char *text;
    sqlIterator::Type root;
  };
  const Case roots[] = {
    {"SELECT COUNT(*) FROM T", sqlIterator::GroupType},
    {"SELECT DISTINCT COUNT(*) FROM T", sqlIterator::GroupType},
    {"SELECT DISTINCT K FROM T GROUP BY K", sqlIterator::UniqueType},
    {"SELECT DISTINCT K FROM T", sqlIterator::UniqueType},
  };
  for (const Case &c : roots) {
    QueryEnv e;
    ASSERT_EQ(e.prepare(c.text), 0) << c.text << " " << e.sa.getSQLRC();
    EXPECT_EQ(e.q.getRootIterator()->getType(), c.root) << c.text;
  }

  QueryEnv e;
  ASSERT_EQ(e.prepare("SELECT A.K FROM T A, T B, T C"), 0) << e.sa.getSQLRC();
  auto *select = static_cast<sqlSelectIterator *>(e.q.getRootIterator());
  ASSERT_EQ(select->getType(), sqlIterator::SelectType);
  auto *outer = static_cast<sqlJoinIterator *>(select->getChild());
  ASSERT_EQ(outer->getType(), sqlIterator::JoinType);
  ASSERT_EQ(outer->getLeft()->getType(), sqlIterator::JoinType);
  auto *inner = static_cast<sqlJoinIterator *>(outer->getLeft());
  const sqlIterator *leaves[3] = {inner->getLeft(), inner->getRight(), outer->getRight()};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(leaves[i]->getType(), sqlIterator::BaseTableType);
    EXPECT_STREQ(leaves[i]->getColumnInfo()[0].tableName, std::string(1, (char)('A' + i)).c_str());
  }

  QueryEnv n;
  ASSERT_EQ(n.prepare("SELECT K FROM T WHERE K NOT IN (SELECT V FROM T)"), 0) << n.sa.getSQLRC();
  sqlFunction *condition = static_cast<sqlSelectIterator *>(n.q.getRootIterator())->getCondition();
  ASSERT_EQ(condition->getType(), sqlFunction::QuantCompType);
  EXPECT_EQ(static_cast<sqlQuantCompFunction *>(condition)->getOp(), SQL::NotEqual);
  EXPECT_EQ(static_cast<sqlQuantCompFunction *>(condition)->isAll(), 1);

  QueryEnv l;
  ASSERT_EQ(l.prepare("SELECT K FROM T WHERE V IN (1, 2)"), 0) << l.sa.getSQLRC();
  condition = static_cast<sqlSelectIterator *>(l.q.getRootIterator())->getCondition();
  EXPECT_EQ(condition->getType(), sqlFunction::InListType);
}

// The deepest plans allowed prepare and evaluate on a thread stack of the
// daemon's size: nested signs in parentheses, long chains of sums and of
// mixed arithmetic, a policy-style condition of 1,000 OR-ed equalities,
// and the deepest nesting the bound admits (one level more is -300).
void *deepQuery(void *result)
{
  int m = (sqlTree::MaxNesting - 4) / 2 & ~1;
  std::string nested = "WHERE ";
  for (int i = 0; i < m; i++)
    nested += "-(";
  nested += "K";
  for (int i = 0; i < m; i++)
    nested += ")";
  nested += " = 3";
  std::string chain = "WHERE K";
  for (int i = 0; i < 4 * sqlTree::MaxNesting; i++)
    chain += " + 0";
  chain += " = 3";
  std::string mixed = "WHERE K";
  for (int i = 0; i < sqlTree::MaxNesting; i++)
    mixed += " * 1 + 0 - 0 / 1";
  mixed += " = 3";
  std::string anyOf = "WHERE K = 0";
  for (int i = 1; i < 1000; i++)
    anyOf += " OR K = " + std::to_string(3 * i);
  // The deepest statements the bound admits, and one level more: open
  // parentheses (one level each) and signs in parentheses (two).
  int n = sqlTree::MaxNesting;
  auto around = [](int count, const std::string &open, const std::string &inner) {
    std::string s = "WHERE ";
    for (int i = 0; i < count; i++)
      s += open;
    s += inner;
    for (int i = 0; i < count; i++)
      s += ")";
    return s;
  };
  std::string deepest = around(n - 1, "(", "K = 3");
  std::string tooDeep = around(n, "(", "K = 3");
  std::string deepestSigns = around(n / 2, "-(", "K") + " = 3";
  std::string tooDeepSigns = around(n / 2 + 1, "-(", "K") + " = -3";
  struct
  {
    const std::string &text;
    size_t rows;
    int refusal;  // the code of prepareSearch, 0 when it prepares
  } const cases[] = {{nested, 1, 0},      {chain, 1, 0},          {mixed, 1, 0},
                     {anyOf, 1000, 0},    {deepest, 1, 0},        {deepestSigns, 1, 0},
                     {tooDeep, 0, -300},  {tooDeepSigns, 0, -300}};
  int &rc = *static_cast<int *>(result);
  rc = 0;
  for (const auto &c : cases) {
    QueryEnv e;
    if (c.refusal != 0) {
      if (e.prepareSearch(c.text) != -1 || e.sa.getSQLRC() != c.refusal)
        rc = e.sa.getSQLRC() != 0 ? e.sa.getSQLRC() : -2;
      continue;
    }
    if (e.prepareSearch(c.text) != 0 || e.rows().size() != c.rows)
      rc = e.sa.getSQLRC() != 0 ? e.sa.getSQLRC() : -1;
  }
  return nullptr;
}

TEST(sqlQuery, DeepNestingOnADaemonSizedStack)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, DaemonStackSize);
  int result = 1;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, deepQuery, &result), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result, 0);
}

}  // namespace
