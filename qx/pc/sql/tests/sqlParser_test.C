// The grammar: statements it accepts and those it rejects, with the code,
// the token text and the position each rejection reports.
#include <gtest/gtest.h>

#include <string>

#include "qx/pc/sql/sqlLex.h"
#include "qx/pc/sql/sqlParseRoot.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/sqlTree.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

namespace {

struct ParseOutcome
{
  int rc;
  int sqlRC;
  std::string token;
  int offset;
};

ParseOutcome parseText(const std::string &text)
{
  TestDatabase db;
  sqlStatusArea status;
  sqlQueryRep query(&db, &status);
  query.setLexer(new sqlLex(&db));
  int rc = query.tokenizeExpression(text.data(), (int)text.size());
  if (rc == 0) {
    sqlParseRoot root(sqlParseRoot::Query);
    SqlParseArgs args = {&db, &query, query.getLexer(), &root, 0, 0, {}};
    rc = query.checkParseErrors(sqlTree::parseSQL(&args));
  }
  return {rc, status.getSQLRC(), status.getParm1(), status.getOffset()};
}

std::string repeat(const std::string &s, int n)
{
  std::string out;
  for (int i = 0; i < n; i++)
    out += s;
  return out;
}

TEST(sqlParser, AcceptsTheDialect)
{
  const char *accepted[] = {
    "",
    "  /* nothing but a comment */ ",
    "WHERE a = 1",
    "when a = 1 or b = 2 and not c = 3",
    "WHERE NOT (NOT a = 1)",
    "WHERE (a = b) = (c = d)",
    "WHERE x IN ()",
    "WHERE x NOT IN (1, 2, y + 1)",
    "WHERE 2 ** 3 ** 2 = 64 AND -2 ** 2 = 4 AND -(-5) = 5",
    "WHEN a || b + c = 'x' AND a CONCAT b <> c",
    "WHERE \"+\"(1, 2) = 3",
    "WHERE flag",
    "WHERE s NOT LIKE 'a%' ESCAPE '!' AND z IS NOT NULL AND k NOT BETWEEN 1 AND 2 AND y IS NULL",
    "WHERE x DAYS > INTERVAL -'5' DAY AND (d1 - d2) DAY TO SECOND < INTERVAL '1:2' HOUR(2) TO MINUTE",
    "WHERE INTERVAL '5' DAY HOURS > x",
    "SELECT a AS select FROM t",
    "SELECT a year FROM t",  // an interval qualifier, not an alias
    "SELECT a AS where, b and, c FROM t",
    "SELECT a FROM t ORDER BY 1 DESC OPT(5)",
    "SELECT a FROM t ORDER BY a, t.b ASC, s.t.c OPTIMIZE",
    "SELECT a FROM t NOOPTIMIZE",
    "SELECT DISTINCT *, u.*, s.t.* FROM s.t AS u, t v, w",
    "SELECT CURRENT DATE, CURRENT_DATE, CURRENT TIME, CURRENT_TIMESTAMP, CURRENT TIMEZONE, "
    "USER, CURRENT USER, CURRENT_USER FROM t",
    "SELECT CAST(x AS FLOAT(53)), CAST(NULL AS DOUBLE PRECISION), CAST(x AS CHAR), "
    "CAST(x AS VARCHAR(10)), CAST(x AS DECIMAL(10, 2)), CAST(x AS NUMERIC(5)), "
    "CAST(x AS INTERVAL DAY(3) TO SECOND(2)), CAST(x AS INTERVAL SECOND(2, 3)), "
    "CAST(x AS LEVEL), CAST(x AS BOOLEAN), CAST(x AS DOUBLE_PRECISION) FROM t",
    "SELECT DATE '2020-01-01', DATE(x), TIME '10:00:00', TIMESTAMP '2020-01-01 10:00:00', "
    "X'4142', N'abc', 1.5, 2E3, TRUE, FALSE FROM t",
    "SELECT COUNT(*), COUNT(DISTINCT x), SUM(ALL x), AVG(x), MEAN(x), VAR(x), STDDEV(x), "
    "EXTRACT(YEAR FROM d), POSITION('a' IN s), SUBSTRING(s FROM 1 FOR 2), SUBSTRING(s FROM 2), "
    "TRIM(s), TRIM(LEADING FROM s), TRIM(BOTH 'x' FROM s), TRIM('x' FROM s), COUNTER, "
    "COUNTER(x DESC), REAL(x), SUBSTR(s, 1), YEAR(d) FROM t",
    "SELECT CASE x WHEN 1 THEN NULL WHEN 2 THEN 3 ELSE 2 END, "
    "CASE WHEN a > 1 AND b < 2 THEN 'y' ELSE NULL END FROM t",
    "SELECT (SELECT MAX(x) FROM u), (a = b) FROM t WHERE EXISTS (SELECT * FROM u) "
    "AND x > ALL (SELECT y FROM u) AND x = ANY (SELECT y FROM u) AND x IN (SELECT y FROM u) "
    "GROUP BY a, t.b HAVING COUNT(*) > 1",
    "SELECT LEVEL(x), LEVEL::HIGH, HIGH FROM t",
  };
  for (const char *text : accepted) {
    ParseOutcome o = parseText(text);
    EXPECT_EQ(o.rc, 0) << text << " -> " << o.sqlRC << " '" << o.token << "' at " << o.offset;
  }
}

TEST(sqlParser, RejectsAtTheFirstBadToken)
{
  struct Case
  {
    std::string text;
    int sqlRC;
    std::string token;
    int offset;  // -1: the end of the text
  };
  const Case cases[] = {
    {"SELECT a AS year FROM t", -301, "YEAR", 12},
    {"WHERE NOT NOT a = 1", -301, "NOT", 10},
    {"WHERE a = b = c", -305, "=", 12},
    {"WHERE - -5 = 1", -305, "-", 8},
    {"WHERE x DAY DAY = 1", -301, "DAY", 12},
    {"SELECT a FROM t WHERE x IN (SELECT y FROM u ORDER BY y)", -301, "ORDER", 44},
    {"SELECT a FROM t WHERE x IN (SELECT y FROM u OPT)", -301, "OPT", 44},
    {"SELECT a, FROM t", -301, "FROM", 10},
    {"SELECT a FROM t t2 t3", -303, "T3", 19},
    {"SELECT a FROM LEVEL", -302, "LEVEL", 14},
    {"WHERE a = 1 2", -304, "2", 12},
    {"WHERE a = 1)", -306, ")", 11},
    {"WHERE a >", -307, "", -1},
    {"SELECT a FROM t WHERE", -307, "", -1},
    {"SELECT a FROM t WHERE x IN (1, 2", -307, "", -1},
    {"a = 1", -303, "A", 0},
    {"WHERE a = 'abc", -314, "'abc", 10},
    {"WHERE a = ^b", -308, "^b", 10},
  };
  for (const Case &c : cases) {
    ParseOutcome o = parseText(c.text);
    EXPECT_EQ(o.rc, -1) << c.text;
    EXPECT_EQ(o.sqlRC, c.sqlRC) << c.text;
    EXPECT_EQ(o.token, c.token) << c.text;
    EXPECT_EQ(o.offset, c.offset < 0 ? (int)c.text.size() : c.offset) << c.text;
  }
}

TEST(sqlParser, DepthIsBoundedByTheStack)
{
  // Each parenthesis holds states on the parser's stack, which stops at
  // 10000 entries: a result, not a crash.
  ParseOutcome deep = parseText("WHERE " + repeat("(", 12000) + "1=1" + repeat(")", 12000));
  EXPECT_EQ(deep.rc, -1);
  EXPECT_EQ(deep.sqlRC, -300);
  EXPECT_EQ(deep.token, "(");

  // The stack grows from 200 entries; plans stop earlier, at the depth the
  // recursive prepare and evaluation can take: open parentheses and CASEs
  // with the kinds of operator inside each.  Chains of one kind are flat,
  // however long.
  int n = sqlTree::MaxNesting;
  struct Case
  {
    std::string text;
    int sqlRC;
    std::string token;
  };
  const Case cases[] = {
    {"WHERE " + repeat("(", n - 1) + "1=1" + repeat(")", n - 1), 0, ""},
    {"WHERE " + repeat("(", n) + "1=1" + repeat(")", n), -300, "="},
    {"WHERE " + repeat("CASE WHEN ", n) + "TRUE" + repeat(" THEN TRUE END", n), 0, ""},
    {"WHERE " + repeat("CASE WHEN ", n + 1) + "TRUE" + repeat(" THEN TRUE END", n + 1), -300, "CASE"},
    {"WHERE 1" + repeat(" + 1", 4 * n) + " = 1", 0, ""},
    {"WHERE 1" + repeat(" + 1 - 2 * 3 / 4 % 5", n) + " = 1", 0, ""},
    {"WHERE a = 1" + repeat(" OR a = 1", 4 * n), 0, ""},
    {"WHERE a = 1" + repeat(" AND NOT a = -1 OR a BETWEEN 1 AND 2", n), 0, ""},
    {"WHERE " + repeat("(1 + ", n / 2) + "1" + repeat(")", n / 2) + " = 1", 0, ""},
    {"WHERE " + repeat("(1 + ", n / 2 + 1) + "1" + repeat(")", n / 2 + 1) + " = 1", -300, "("},
    {"WHERE " + repeat("-(", n / 2) + "1" + repeat(")", n / 2) + " = 1", 0, ""},
    {"WHERE " + repeat("-(", n / 2 + 1) + "1" + repeat(")", n / 2 + 1) + " = 1", -300, "-"},
    // Each ** or || breaks an arithmetic chain: two levels apiece.
    {"WHERE 2 = 2" + repeat(" ** 1", n / 2 - 1), 0, ""},
    {"WHERE 2 = 2" + repeat(" ** 1", n / 2), -300, "**"},
    {"WHERE a = 'x'" + repeat(" || 'x'", n / 2), -300, "||"},
  };
  for (const Case &c : cases) {
    ParseOutcome o = parseText(c.text);
    EXPECT_EQ(o.sqlRC, c.sqlRC) << c.text.substr(0, 40);
    EXPECT_EQ(o.token, c.token) << c.text.substr(0, 40);
  }
}

}  // namespace
