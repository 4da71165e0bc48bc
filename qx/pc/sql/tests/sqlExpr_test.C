// Expression nodes built in code: three-valued predicates, conditional,
// cast, date, arithmetic, numeric and string functions.  Every case runs
// once over literals (folded at prepare) and, where the case allows it,
// once over columns holding the same values (evaluated), with the same
// outcome.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qx/pc/sql/pcSQLError.h"
#include "qx/pc/sql/sqlCastFunctions.h"
#include "qx/pc/sql/sqlDateFunctions.h"
#include "qx/pc/sql/sqlFloatValue.h"
#include "qx/pc/sql/sqlMathFunctions.h"
#include "qx/pc/sql/sqlNumericFunctions.h"
#include "qx/pc/sql/sqlPredicateFunctions.h"
#include "qx/pc/sql/sqlStringFunctions.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"

namespace {

using ExprBuild = std::function<sqlFunction *(ExprEnv &)>;

struct ExprCase
{
  const char *what;
  ExprBuild build;
  std::string expect;  // result text when the code is not an error
  int code;            // status code at the end
  bool bothModes;      // also over columns, with the same outcome
};

sqlFunction *cmp(ExprEnv &e, SQL::CompareOp op, sqlFunction *a, sqlFunction *b)
{
  return e.make<sqlCompareFunction>(-1, op, a, b);
}

sqlFunction *andOr(ExprEnv &e, sqlAndOrFunction::AndOrType k, sqlFunction *a, sqlFunction *b)
{
  return e.make<sqlAndOrFunction>(-1, k, a, b);
}

sqlFunction *math(ExprEnv &e, SQL::MathOp op, sqlFunction *a, sqlFunction *b)
{
  return e.make<sqlMathFunction>(-1, op, a, b);
}

sqlFunction *cast(ExprEnv &e, sqlFunction *a, SQL::DataType t, int p = 0, int s = 0)
{
  return e.make<sqlCastFunction>(-1, a, sqlValueBase::create(&e.q, t, p, s));
}

sqlFunction *like(ExprEnv &e, const char *t, const char *p, const char *esc = nullptr)
{
  return e.make<sqlLikeFunction>(-1, e.S(t), e.S(p), esc != nullptr ? e.S(esc) : nullptr, 0);
}

sqlFunction *between(ExprEnv &e, sqlFunction *t, sqlFunction *lo, sqlFunction *hi, int neg = 0)
{
  return e.make<sqlBetweenFunction>(-1, t, lo, hi, neg);
}

sqlFunction *in(ExprEnv &e, sqlFunction *t, std::initializer_list<sqlFunction *> list, int neg = 0)
{
  return e.make<sqlInListFunction>(-1, t, e.args(list), neg);
}

sqlFunction *dateUtil(ExprEnv &e, sqlDateUtilFunction::Type t, sqlFunction *a)
{
  return e.make<sqlDateUtilFunction>(-1, t, a);
}

sqlFunction *extract(ExprEnv &e, SQL::DateTimeField f, sqlFunction *a)
{
  return e.make<sqlExtractFunction>(-1, f, a);
}

sqlFunction *simpleCase(ExprEnv &e, sqlFunction *operand, sqlFunction *when, sqlFunction *then,
                        sqlFunction *otherwise)
{
  sqlWhenClause *w = e.q.buildWhenClause(-1, when, -1, then, nullptr);
  return e.make<sqlCaseFunction>(-1, operand, w, -1, otherwise);
}

void runCase(const ExprCase &c, bool columns)
{
  ExprEnv e;
  e.columnMode = columns;
  sqlFunction *f = c.build(e);
  int rc = e.run(f);
  SCOPED_TRACE(std::string(c.what) + (columns ? " (columns)" : " (literals)"));
  EXPECT_EQ(e.code(), c.code) << e.sa.getParm1() << " / " << e.sa.getParm2();
  EXPECT_EQ(rc, c.code < 0 ? -1 : 0);
  if (c.code >= 0) {
    EXPECT_EQ(resultText(f), c.expect);
  }
}

void runTable(const std::vector<ExprCase> &cases)
{
  for (const ExprCase &c : cases) {
    runCase(c, false);
    if (c.bothModes)
      runCase(c, true);
  }
}

const SQL::Boolean U = SQL::Unknown, F = SQL::False, T = SQL::True;

}  // namespace

TEST(sqlPredicates, ThreeValuedTruthTable)
{
  using A = sqlAndOrFunction;
  runTable({
    {"c = NULL", [](ExprEnv &e) { return cmp(e, SQL::Equal, e.I(1), e.N()); }, "UNKNOWN", 0, true},
    {"NULL = NULL",
     [](ExprEnv &e) {
       return cmp(e, SQL::Equal, e.N(), e.N());
     }, "UNKNOWN", 0, true},
    {"NULL <> 1",
     [](ExprEnv &e) {
       return cmp(e, SQL::NotEqual, e.N(), e.I(1));
     }, "UNKNOWN", 0, true},
    {"1 < 2", [](ExprEnv &e) { return cmp(e, SQL::Less, e.I(1), e.I(2)); }, "TRUE", 0, true},
    {"NOT (c = NULL)",
     [](ExprEnv &e) { return e.make<sqlNotFunction>(-1, cmp(e, SQL::Equal, e.I(1), e.N())); },
     "UNKNOWN", 0, true},
    {"NOT FALSE", [](ExprEnv &e) { return e.make<sqlNotFunction>(-1, e.B(F)); }, "TRUE", 0, true},
    {"U AND F", [](ExprEnv &e) { return andOr(e, A::And, e.B(U), e.B(F)); }, "FALSE", 0, true},
    {"U AND T", [](ExprEnv &e) { return andOr(e, A::And, e.B(U), e.B(T)); }, "UNKNOWN", 0, true},
    {"T AND T", [](ExprEnv &e) { return andOr(e, A::And, e.B(T), e.B(T)); }, "TRUE", 0, true},
    {"U OR T", [](ExprEnv &e) { return andOr(e, A::Or, e.B(U), e.B(T)); }, "TRUE", 0, true},
    {"U OR F", [](ExprEnv &e) { return andOr(e, A::Or, e.B(U), e.B(F)); }, "UNKNOWN", 0, true},
    {"F OR F", [](ExprEnv &e) { return andOr(e, A::Or, e.B(F), e.B(F)); }, "FALSE", 0, true},
    {"1 AND TRUE", [](ExprEnv &e) { return andOr(e, A::And, e.I(1), e.B(T)); }, "", -321, true},
    {"NOT 1", [](ExprEnv &e) { return e.make<sqlNotFunction>(-1, e.I(1)); }, "", -321, true},
    {"DATE = INTEGER", [](ExprEnv &e) { return cmp(e, SQL::Equal, e.Date("2006-03-10"), e.I(1)); },
     "", -315, true},
    {"DATE = '2006-03-10' converts the literal",
     [](ExprEnv &e) { return cmp(e, SQL::Equal, e.Date("2006-03-10"), e.S("2006-03-10")); },
     "TRUE", 0, false},
    {"DATE = NULL character literal",
     [](ExprEnv &e) { return cmp(e, SQL::Equal, e.Date("2006-03-10"), e.NullOf(SQL::VARCHAR)); },
     "UNKNOWN", 0, false},
    {"DATE = 'x'", [](ExprEnv &e) { return cmp(e, SQL::Equal, e.Date("2006-03-10"), e.S("x")); },
     "", -401, false},
    // BETWEEN
    {"5 BETWEEN 5 AND 1", [](ExprEnv &e) { return between(e, e.I(5), e.I(5), e.I(1)); }, "FALSE",
     0, true},
    {"11 BETWEEN NULL AND 10", [](ExprEnv &e) { return between(e, e.I(11), e.N(), e.I(10)); },
     "FALSE", 0, true},
    {"9 BETWEEN NULL AND 10", [](ExprEnv &e) { return between(e, e.I(9), e.N(), e.I(10)); },
     "UNKNOWN", 0, true},
    {"NULL NOT BETWEEN 1 AND 2", [](ExprEnv &e) { return between(e, e.N(), e.I(1), e.I(2), 1); },
     "UNKNOWN", 0, true},
    {"2 NOT BETWEEN 1 AND 3", [](ExprEnv &e) { return between(e, e.I(2), e.I(1), e.I(3), 1); },
     "FALSE", 0, true},
    // LIKE
    {"'abc' LIKE 'a%'", [](ExprEnv &e) { return like(e, "abc", "a%"); }, "TRUE", 0, true},
    {"'abc' LIKE 'A%'", [](ExprEnv &e) { return like(e, "abc", "A%"); }, "FALSE", 0, true},
    {"'abc' LIKE 'ab'", [](ExprEnv &e) { return like(e, "abc", "ab"); }, "FALSE", 0, true},
    {"'abc' LIKE '___'", [](ExprEnv &e) { return like(e, "abc", "___"); }, "TRUE", 0, true},
    {"'a%b' LIKE 'a!%b' ESCAPE '!'", [](ExprEnv &e) { return like(e, "a%b", "a!%b", "!"); },
     "TRUE", 0, true},
    {"'axb' LIKE 'a!%b' ESCAPE '!'", [](ExprEnv &e) { return like(e, "axb", "a!%b", "!"); },
     "FALSE", 0, true},
    {"escape '!  '", [](ExprEnv &e) { return like(e, "a%b", "a!%b", "!  "); }, "TRUE", 0, true},
    {"escape '!!'", [](ExprEnv &e) { return like(e, "a%b", "a!%b", "!!"); }, "", -410, true},
    {"NULL LIKE 'a'",
     [](ExprEnv &e) {
       return e.make<sqlLikeFunction>(-1, e.NullOf(SQL::VARCHAR), e.S("a"), nullptr, 0);
     },
     "UNKNOWN", 0, true},
    {"1 LIKE 'a'",
     [](ExprEnv &e) {
       return e.make<sqlLikeFunction>(-1, e.I(1), e.S("a"), nullptr, 0);
     },
     "", -324, true},
    // IN
    {"1 IN (2, 3)", [](ExprEnv &e) { return in(e, e.I(1), {e.I(2), e.I(3)}); }, "FALSE", 0, true},
    {"1 IN (2, NULL)",
     [](ExprEnv &e) {
       return in(e, e.I(1), {e.I(2), e.N()});
     }, "UNKNOWN", 0, true},
    {"1 IN (NULL, 2)",
     [](ExprEnv &e) {
       return in(e, e.I(1), {e.N(), e.I(2)});
     }, "UNKNOWN", 0, true},
    {"1 IN (NULL, 1)", [](ExprEnv &e) { return in(e, e.I(1), {e.N(), e.I(1)}); }, "TRUE", 0, true},
    {"1 NOT IN (2, NULL)", [](ExprEnv &e) { return in(e, e.I(1), {e.I(2), e.N()}, 1); }, "UNKNOWN",
     0, true},
    {"NULL IN (1)", [](ExprEnv &e) { return in(e, e.N(), {e.I(1)}); }, "UNKNOWN", 0, true},
    {"1 IN ('a')", [](ExprEnv &e) { return in(e, e.I(1), {e.S("a")}); }, "", -315, true},
    // IS NULL
    {"NULL IS NULL", [](ExprEnv &e) { return e.make<sqlIsNullFunction>(-1, e.N(), 0); }, "TRUE", 0,
     true},
    {"1 IS NULL", [](ExprEnv &e) { return e.make<sqlIsNullFunction>(-1, e.I(1), 0); }, "FALSE", 0,
     true},
    {"NULL IS NOT NULL",
     [](ExprEnv &e) {
       return e.make<sqlIsNullFunction>(-1, e.N(), 1);
     }, "FALSE",
     0, true},
  });
}

TEST(sqlPredicates, AndStopsAtTheFirstDecisiveOperand)
{
  for (auto kind : {sqlAndOrFunction::And, sqlAndOrFunction::Or}) {
    ExprEnv e;
    SQL::Boolean decisive = kind == sqlAndOrFunction::And ? F : T;
    sqlValueBase *v[3];
    CountingNode *n[3];
    for (int i = 0; i < 3; i++) {
      v[i] = sqlValueBase::create(&e.q, SQL::BOOLEAN, 0, 0);
      v[i]->setBoolean(i == 0 ? decisive : SQL::Unknown);
      n[i] = e.make<CountingNode>(v[i]);
    }
    sqlFunction *f = andOr(e, kind, n[0], andOr(e, kind, n[1], n[2]));
    ASSERT_EQ(e.run(f), 0);
    EXPECT_EQ(f->getResultValue()->getBoolean(), decisive);
    EXPECT_EQ(n[0]->evaluations, 1);
    EXPECT_EQ(n[1]->evaluations + n[2]->evaluations, 0);
  }
}

TEST(sqlPredicates, GuardSkipsCachedOperands)
{
  ExprEnv e;
  sqlValueBase *v = sqlValueBase::create(&e.q, SQL::BOOLEAN, 0, 0);
  v->setBoolean(T);
  auto *n = e.make<CountingNode>(v);
  sqlFunction *f = e.make<sqlNotFunction>(-1, n);
  ASSERT_EQ(e.run(f), 0);
  EXPECT_EQ(n->evaluations, 1);
  n->isCached = 1;
  ASSERT_EQ(f->evaluate(), 0);
  EXPECT_EQ(n->evaluations, 1);
  EXPECT_EQ(resultText(f), "FALSE");
}

TEST(sqlPredicates, AndFlattensInSourceOrder)
{
  ExprEnv e;
  e.columnMode = true;
  sqlFunction *a = cmp(e, SQL::Equal, e.I(1), e.I(1));
  sqlFunction *b = cmp(e, SQL::Equal, e.I(2), e.I(2));
  sqlFunction *c = cmp(e, SQL::Equal, e.I(3), e.I(3));
  sqlFunction *d = cmp(e, SQL::Equal, e.I(4), e.I(4));
  auto *top = e.make<sqlAndOrFunction>(
    -1, sqlAndOrFunction::And, a,
    andOr(e, sqlAndOrFunction::And, b, andOr(e, sqlAndOrFunction::And, c, d)));
  int before = e.q.boundFunctions();
  ASSERT_EQ(e.run(top), 0);
  ASSERT_EQ(top->getOperandCount(), 4);
  EXPECT_EQ(top->getOperand(0), a);
  EXPECT_EQ(top->getOperand(1), b);
  EXPECT_EQ(top->getOperand(2), c);
  EXPECT_EQ(top->getOperand(3), d);
  EXPECT_EQ(e.q.boundFunctions(), before - 2);  // the nested nodes went

  sqlFunction *orNode = andOr(e, sqlAndOrFunction::Or, b, c);
  auto *mixed = e.make<sqlAndOrFunction>(-1, sqlAndOrFunction::And, a, orNode);
  ASSERT_EQ(e.run(mixed), 0);
  ASSERT_EQ(mixed->getOperandCount(), 2);
  EXPECT_EQ(mixed->getOperand(1), orNode);
}

TEST(sqlConditional, CaseNullIfCoalesce)
{
  runTable({
    {"CASE NULL WHEN 1 THEN 'a' ELSE 'b'",
     [](ExprEnv &e) { return simpleCase(e, e.N(), e.I(1), e.S("a"), e.S("b")); }, "NULL", 0, true},
    {"CASE 1 WHEN 1 THEN 'a' ELSE 'b'",
     [](ExprEnv &e) { return simpleCase(e, e.I(1), e.I(1), e.S("a"), e.S("b")); }, "a", 0, true},
    {"CASE 2 WHEN 1 THEN 'a' ELSE 'b'",
     [](ExprEnv &e) { return simpleCase(e, e.I(2), e.I(1), e.S("a"), e.S("b")); }, "b", 0, true},
    {"CASE WHEN UNKNOWN THEN 1 END",
     [](ExprEnv &e) { return simpleCase(e, nullptr, e.B(U), e.I(1), nullptr); }, "NULL", 0, true},
    {"THEN NULL ELSE NULL",
     [](ExprEnv &e) { return simpleCase(e, nullptr, e.B(T), nullptr, nullptr); }, "", -338, true},
    {"CASE 1 WHEN 'a'", [](ExprEnv &e) { return simpleCase(e, e.I(1), e.S("a"), e.I(1), nullptr); },
     "", -315, true},
    {"NULLIF(5, 5)", [](ExprEnv &e) { return e.make<sqlNullIfFunction>(-1, e.I(5), e.I(5)); },
     "NULL", 0, true},
    {"NULLIF(5, 6)", [](ExprEnv &e) { return e.make<sqlNullIfFunction>(-1, e.I(5), e.I(6)); }, "5",
     0, true},
    {"NULLIF(5, NULL)", [](ExprEnv &e) { return e.make<sqlNullIfFunction>(-1, e.I(5), e.N()); },
     "NULL", 0, true},
    // The result type holds the integer and fraction digits of every
    // branch; a value beyond the largest precision is an overflow, never
    // a NULL or the value of the row before.
    {"COALESCE(DECIMAL(5,2) 816.73, 0.001)",
     [](ExprEnv &e) {
       sqlFunction *a[2] = {e.Dec("816.73", 5, 2), e.Dec("0.001", 4, 3)};
       return e.make<sqlCoalesceFunction>(-1, a, 2);
     },
     "816.730", 0, true},
    {"CASE WHEN TRUE THEN 100 ELSE 0.5",
     [](ExprEnv &e) { return simpleCase(e, nullptr, e.B(T), e.I(100), e.Dec("0.5", 1, 1)); },
     "100.0", 0, true},
    {"CASE WHEN FALSE THEN DECIMAL(31,0) ELSE 0.5",
     [](ExprEnv &e) {
       return simpleCase(e, nullptr, e.B(F), e.Dec("1000000000000000000000000000000", 31, 0),
                         e.Dec("0.5", 1, 1));
     },
     "0.5", 0, true},
    {"CASE WHEN TRUE THEN DECIMAL(31,0) ELSE 0.5",
     [](ExprEnv &e) {
       return simpleCase(e, nullptr, e.B(T), e.Dec("1000000000000000000000000000000", 31, 0),
                         e.Dec("0.5", 1, 1));
     },
     "", -402, true},
    {"COALESCE(NULL, DECIMAL(31,0), 0.5)",
     [](ExprEnv &e) {
       sqlFunction *a[3] = {e.NullOf(SQL::DECIMAL), e.Dec("1000000000000000000000000000000", 31, 0),
                            e.Dec("0.5", 1, 1)};
       return e.make<sqlCoalesceFunction>(-1, a, 3);
     },
     "", -402, true},
    {"COALESCE(1, 'a')",
     [](ExprEnv &e) {
       sqlFunction *a[2] = {e.I(1), e.S("a")};
       return e.make<sqlCoalesceFunction>(-1, a, 2);
     },
     "", -315, true},
  });

  // THEN 1 ELSE 'x': -315 quoting ELSE.
  ExprEnv e;
  sqlFunction *f = simpleCase(e, nullptr, e.B(T), e.I(1), e.S("x"));
  EXPECT_EQ(e.run(f), -1);
  EXPECT_EQ(e.code(), -315);
  EXPECT_STREQ(e.sa.getParm3(), "ELSE");
}

TEST(sqlConditional, CoalesceStopsAtTheFirstValue)
{
  ExprEnv e;
  sqlValueBase *v[3];
  CountingNode *n[3];
  for (int i = 0; i < 3; i++) {
    v[i] = sqlValueBase::create(&e.q, SQL::INTEGER, 0, 0);
    if (i > 0)
      v[i]->setInteger(i + 2);
    n[i] = e.make<CountingNode>(v[i]);
  }
  sqlFunction *args[3] = {n[0], n[1], n[2]};
  sqlFunction *f = e.make<sqlCoalesceFunction>(-1, args, 3);
  ASSERT_EQ(e.run(f), 0);
  EXPECT_EQ(resultText(f), "3");
  EXPECT_EQ(n[2]->evaluations, 0);
}

TEST(sqlCast, ConversionsAndTheirErrors)
{
  runTable({
    {"CAST('12.7' AS INTEGER)", [](ExprEnv &e) { return cast(e, e.S("12.7"), SQL::INTEGER); }, "12",
     0, true},
    {"CAST('x' AS INTEGER)", [](ExprEnv &e) { return cast(e, e.S("x"), SQL::INTEGER); }, "", -401,
     true},
    {"CAST(TRUE AS INTEGER)", [](ExprEnv &e) { return cast(e, e.B(T), SQL::INTEGER); }, "", -315,
     true},
    {"CAST(NULL AS INTEGER)", [](ExprEnv &e) { return cast(e, nullptr, SQL::INTEGER); }, "NULL", 0,
     false},
    {"CAST(INTERVAL '3' DAY AS INTEGER)",
     [](ExprEnv &e) { return cast(e, e.Interval(SQL::IntervalDay, "3"), SQL::INTEGER); }, "3", 0,
     true},
    {"CAST(INTERVAL '1 02' DAY TO HOUR AS INTEGER)",
     [](ExprEnv &e) { return cast(e, e.Interval(SQL::IntervalDayToHour, "1 02"), SQL::INTEGER); },
     "", -331, true},
    {"CAST(5 AS INTERVAL DAY TO HOUR)",
     [](ExprEnv &e) { return cast(e, e.I(5), SQL::INTERVAL_DAY_TO_HOUR, 2, 0); }, "", -315, true},
    {"CAST(12345 AS CHAR(3))", [](ExprEnv &e) { return cast(e, e.I(12345), SQL::CHAR, 3); }, "123",
     1, true},
    {"CHAR(12345)",
     [](ExprEnv &e) { return e.make<sqlCharFunction>(-1, e.I(12345), nullptr, SQL::FixedLength); },
     "12345      ", 0, true},
    {"DECIMAL(2.5)",
     [](ExprEnv &e) {
       return e.make<sqlDecimalFunction>(-1, e.Dec("2.5", 2, 1), nullptr, nullptr, 0);
     },
     "2.5", 0, true},
    {"DECIMAL(x, 5.0)",
     [](ExprEnv &e) {
       return e.make<sqlDecimalFunction>(-1, e.I(1), e.Dec("5.0", 2, 1), nullptr, 0);
     },
     "", -333, true},
    {"TIMESTAMP('2006-03-10', '14:30:00')",
     [](ExprEnv &e) {
       return e.make<sqlTimestampFunction>(-1, e.S("2006-03-10"), e.S("14:30:00"));
     },
     "2006-03-10 14:30:00.000000", 0, true},
    {"TIMESTAMP('bad', '14:30')",
     [](ExprEnv &e) { return e.make<sqlTimestampFunction>(-1, e.S("bad"), e.S("14:30")); }, "",
     -401, false},
    {"TIMESTAMP(d, 5)",
     [](ExprEnv &e) { return e.make<sqlTimestampFunction>(-1, e.Date("2006-03-10"), e.I(5)); }, "",
     -328, true},
    {"FORMATDATETIME(d, 'Uxyz')",
     [](ExprEnv &e) {
       return e.make<sqlFormatDateTimeFunction>(-1, e.Date("2006-03-10"), e.S("Uxyz"));
     },
     "03/10/2006", 0, true},
    {"FORMATDATETIME(d, 'X')",
     [](ExprEnv &e) {
       return e.make<sqlFormatDateTimeFunction>(-1, e.Date("2006-03-10"), e.S("X"));
     },
     "", -404, true},
    {"FORMATDATETIME(5, 'I')",
     [](ExprEnv &e) { return e.make<sqlFormatDateTimeFunction>(-1, e.I(5), e.S("I")); }, "", -329,
     true},
  });

  // Over a column holding 'bad', TIMESTAMP fails at evaluation with -405.
  ExprEnv e;
  e.columnMode = true;
  sqlFunction *f = e.make<sqlTimestampFunction>(-1, e.S("bad"), e.S("14:30"));
  ASSERT_EQ(e.prepare(f), 0);
  EXPECT_EQ(f->evaluate(), -1);
  EXPECT_EQ(e.code(), -405);
  // The code has no text of its own.
  fcString message;
  pcSQLError::formatMessage(e.sa, message);
  EXPECT_STREQ(message.text(), "Unexpected SQL result code - -405.");
}

TEST(sqlMath, ResultTypesAndErrors)
{
  runTable({
    {"1 + DECIMAL(2,1) 2.5",
     [](ExprEnv &e) {
       return math(e, SQL::Add, e.I(1), e.Dec("2.5", 2, 1));
     },
     "3.5", 0, true},
    {"SMALLINT 7 + 8",
     [](ExprEnv &e) {
       return math(e, SQL::Add, e.Small(7), e.Small(8));
     }, "15", 0,
     true},
    {"7 / 0", [](ExprEnv &e) { return math(e, SQL::Divide, e.I(7), e.I(0)); }, "", -400, true},
    {"DATE - DATE",
     [](ExprEnv &e) {
       return math(e, SQL::Subtract, e.Date("2006-03-10"), e.Date("2006-03-01"));
     },
     "9", 0, true},
    {"DATE - '2006-03-01'",
     [](ExprEnv &e) { return math(e, SQL::Subtract, e.Date("2006-03-10"), e.S("2006-03-01")); },
     "9", 0, true},
    {"'2006-03-01' - DATE",
     [](ExprEnv &e) { return math(e, SQL::Subtract, e.S("2006-03-01"), e.Date("2006-03-10")); },
     "-9", 0, true},
    // A carry past either end of the timestamp range is an overflow, not a
    // wrap to the other end of the same day.
    {"TIMESTAMP max + INTERVAL '1' SECOND",
     [](ExprEnv &e) {
       return math(e, SQL::Add, e.Typed(SQL::TIMESTAMP, "9999-12-31 23:59:59"),
                   e.Interval(SQL::IntervalSecond, "1"));
     },
     "", -403, true},
    {"TIMESTAMP min - INTERVAL '1' SECOND",
     [](ExprEnv &e) {
       return math(e, SQL::Subtract, e.Typed(SQL::TIMESTAMP, "0001-01-01 00:00:00"),
                   e.Interval(SQL::IntervalSecond, "1"));
     },
     "", -403, true},
    {"TIMESTAMP max - INTERVAL '1' SECOND",
     [](ExprEnv &e) {
       return math(e, SQL::Subtract, e.Typed(SQL::TIMESTAMP, "9999-12-31 23:59:59"),
                   e.Interval(SQL::IntervalSecond, "1"));
     },
     "9999-12-31 23:59:58.000000", 0, true},
    {"TIMESTAMP min + INTERVAL -'1' SECOND",
     [](ExprEnv &e) {
       return math(e, SQL::Add, e.Typed(SQL::TIMESTAMP, "0001-01-01 00:00:00"),
                   e.Interval(SQL::IntervalSecond, "-1"));
     },
     "", -403, true},
    {"DATE + INTERVAL HOUR",
     [](ExprEnv &e) {
       return math(e, SQL::Add, e.Date("2006-03-10"), e.Interval(SQL::IntervalHour, "3"));
     },
     "", -339, true},
    {"-(SMALLINT -32768)",
     [](ExprEnv &e) { return e.make<sqlNegateFunction>(-1, e.Small(-32768)); }, "32768", 0, true},
    {"-(INTEGER min)",
     [](ExprEnv &e) {
       return e.make<sqlNegateFunction>(-1, e.I(-2147483647 - 1));
     }, "", -402, true},
    {"(-8) ** 0.5",
     [](ExprEnv &e) {
       return e.make<sqlPowerFunction>(-1, e.I(-8), e.Dec("0.5", 2, 1));
     },
     "", -404, true},
    {"10 ** 400", [](ExprEnv &e) { return e.make<sqlPowerFunction>(-1, e.I(10), e.I(400)); }, "",
     -402, true},
    {"2.5 * INTERVAL DAY",
     [](ExprEnv &e) {
       return math(e, SQL::Multiply, e.Dec("2.5", 2, 1), e.Interval(SQL::IntervalDay, "3"));
     },
     "", -317, true},
  });

  ExprEnv e;
  sqlFunction *f = math(e, SQL::Add, e.I(1), e.Dec("2.5", 2, 1));
  ASSERT_EQ(e.run(f), 0);
  EXPECT_EQ(typeOf(*f->getResultValue()), "DECIMAL(12,1)");
  sqlFunction *g = math(e, SQL::Divide, e.Dec("1", 5, 2), e.Dec("1", 3, 1));
  ASSERT_EQ(e.run(g), 0);
  EXPECT_EQ(g->getResultValue()->getPrecision(), 31);
  EXPECT_EQ(g->getResultValue()->getScale(), 27);
  sqlFunction *n = e.make<sqlNegateFunction>(-1, e.Small(-32768));
  ASSERT_EQ(e.run(n), 0);
  EXPECT_EQ(n->getResultValue()->getDataType(), SQL::INTEGER);
  sqlFunction *p = e.make<sqlPowerFunction>(-1, e.I(2), e.Dec("0.5", 2, 1));
  ASSERT_EQ(e.run(p), 0);
  EXPECT_EQ(p->getResultValue()->getFloat(), 1.4142135623730951);
}

TEST(sqlMath, DifferenceUnderAnIntervalQualifier)
{
  for (auto [unit, expect, code] : {std::tuple{SQL::IntervalMonth, "14", 0},
                                    std::tuple{SQL::IntervalHour, "", -339}}) {
    ExprEnv e;
    auto *f =
      e.make<sqlMathFunction>(-1, SQL::Subtract, e.Date("2006-03-10"), e.Date("2005-01-15"));
    f->applyInterval(new (__FILE__, __LINE__, 0) sqlIntervalValue(&e.q, unit, 4, 0));
    e.run(f);
    EXPECT_EQ(e.code(), code);
    if (code == 0) {
      EXPECT_EQ(resultText(f), expect);
    }
  }
}

TEST(sqlDateFunctions, CalendarAndExtraction)
{
  using D = sqlDateUtilFunction;
  runTable({
    {"DAYNAME(2006-03-10)",
     [](ExprEnv &e) {
       return dateUtil(e, D::DAYNAME, e.Date("2006-03-10"));
     },
     "Friday", 0, true},
    {"DAYNAME(' 2006-03-10 ')",
     [](ExprEnv &e) {
       return dateUtil(e, D::DAYNAME, e.S(" 2006-03-10 "));
     },
     "Friday", 0, true},
    {"DAYNAME('14:00')", [](ExprEnv &e) { return dateUtil(e, D::DAYNAME, e.S("14:00")); }, "", -407,
     true},
    {"DAYOFWEEK(2006-03-12)",
     [](ExprEnv &e) { return dateUtil(e, D::DAYOFWEEK, e.Date("2006-03-12")); }, "1", 0, true},
    {"DAYOFWEEK(1996-01-01)",
     [](ExprEnv &e) { return dateUtil(e, D::DAYOFWEEK, e.Date("1996-01-01")); }, "2", 0, true},
    {"DAYS(0001-12-31)", [](ExprEnv &e) { return dateUtil(e, D::DAYS, e.Date("0001-12-31")); },
     "365", 0, true},
    {"WEEK(2004-12-31)",
     [](ExprEnv &e) {
       return dateUtil(e, D::WEEK, e.Date("2004-12-31"));
     }, "53",
     0, true},
    {"QUARTER(2006-12-01)",
     [](ExprEnv &e) {
       return dateUtil(e, D::QUARTER, e.Date("2006-12-01"));
     },
     "4", 0, true},
    {"DAYSINMONTH(1900-02-10)",
     [](ExprEnv &e) { return dateUtil(e, D::DAYSINMONTH, e.Date("1900-02-10")); }, "28", 0, true},
    {"MONTHNAME(2006-03-10)",
     [](ExprEnv &e) { return dateUtil(e, D::MONTHNAME, e.Date("2006-03-10")); }, "March", 0, true},
    {"DAYNAME(5)", [](ExprEnv &e) { return dateUtil(e, D::DAYNAME, e.I(5)); }, "", -330, true},
    {"SECOND(timestamp)",
     [](ExprEnv &e) {
       return extract(e, SQL::Second, e.Typed(SQL::TIMESTAMP, "2006-03-10-14.30.05.250000"));
     },
     "5.250000", 0, true},
    {"SECOND('14:30:05.25')",
     [](ExprEnv &e) {
       return extract(e, SQL::Second, e.S("14:30:05.25"));
     },
     "5", 0, true},
    {"YEAR('2006-03-10 14:00:00')",
     [](ExprEnv &e) { return extract(e, SQL::Year, e.S("2006-03-10 14:00:00")); }, "2006", 0, true},
    {"HOUR(DATE)", [](ExprEnv &e) { return extract(e, SQL::Hour, e.Date("2006-03-10")); }, "", -339,
     true},
    {"DAY(5)", [](ExprEnv &e) { return extract(e, SQL::Day, e.I(5)); }, "", -325, true},
  });
}

TEST(sqlDateFunctions, CurrentInstantOfTheOpenStatement)
{
  ExprEnv e;
  e.q.setOpenContext(fcDate(2006, 3, 10), fcTime(14, 30, 0), 900, "root");
  auto *zone = e.make<sqlCurrentDateFunction>(-1, sqlCurrentDateFunction::CURRENT_TIMEZONE);
  auto *ts = e.make<sqlCurrentDateFunction>(-1, sqlCurrentDateFunction::CURRENT_TIMESTAMP);
  auto *user = e.make<sqlCurrentUserFunction>(-1);
  for (sqlFunction *f : {(sqlFunction *)zone, (sqlFunction *)ts, (sqlFunction *)user})
    ASSERT_EQ(e.run(f), 0);
  EXPECT_EQ(zone->getResultValue()->getInterval(SQL::IntervalMinute, 0).toInt32(), 780);
  EXPECT_EQ(resultText(ts), "2006-03-10 14:30:00.000000");
  EXPECT_EQ(resultText(user), "root");
  EXPECT_TRUE(ts->isCached && user->isCached);
  ts->cleanup();
  user->cleanup();
  EXPECT_FALSE(ts->isCached || user->isCached);
}

TEST(sqlNumericFunctions, LengthPositionAbsCounterRand)
{
  using L = sqlLengthFunction;
  runTable({
    {"LENGTH(1)", [](ExprEnv &e) { return e.make<L>(-1, L::LENGTH, e.I(1)); }, "0", 0, true},
    {"OCTET_LENGTH(DECIMAL)",
     [](ExprEnv &e) { return e.make<L>(-1, L::OCTET_LENGTH, e.Dec("1", 5, 0)); }, "19", 0, true},
    {"BIT_LENGTH(DECIMAL)",
     [](ExprEnv &e) { return e.make<L>(-1, L::BIT_LENGTH, e.Dec("1", 5, 0)); }, "152", 0, true},
    {"CHAR_LENGTH(1)", [](ExprEnv &e) { return e.make<L>(-1, L::CHAR_LENGTH, e.I(1)); }, "", -324,
     true},
    {"POSITION('' IN 'abc')",
     [](ExprEnv &e) { return e.make<sqlPositionFunction>(-1, e.S(""), e.S("abc")); }, "1", 0, true},
    {"POSSTR('abcabc', 'ca')",
     [](ExprEnv &e) { return e.make<sqlPositionFunction>(-1, e.S("ca"), e.S("abcabc")); }, "3", 0,
     true},
    {"POSITION('abcd' IN 'abc')",
     [](ExprEnv &e) { return e.make<sqlPositionFunction>(-1, e.S("abcd"), e.S("abc")); }, "0", 0,
     true},
    {"ABS(SMALLINT -32768)", [](ExprEnv &e) { return e.make<sqlAbsFunction>(-1, e.Small(-32768)); },
     "32768", 0, true},
    {"ABS(INTEGER min)",
     [](ExprEnv &e) {
       return e.make<sqlAbsFunction>(-1, e.I(-2147483647 - 1));
     },
     "", -402, true},
    {"SIGN(-5)", [](ExprEnv &e) { return e.make<sqlSignFunction>(-1, e.I(-5)); }, "-1", 0, true},
    {"SQRT(-1)",
     [](ExprEnv &e) {
       return e.make<sqlMathUtil1Function>(-1, sqlMathUtil1Function::SQRT, e.I(-1));
     },
     "", -404, true},
    {"LOG10(0)",
     [](ExprEnv &e) {
       return e.make<sqlMathUtil1Function>(-1, sqlMathUtil1Function::LOG10, e.I(0));
     },
     "", -404, true},
  });

  ExprEnv e;
  auto *up = e.make<sqlCounterFunction>(-1, nullptr, 0);
  auto *down = e.make<sqlCounterFunction>(-1, e.I(10), 1);
  ASSERT_EQ(e.prepare(up), 0);
  ASSERT_EQ(e.prepare(down), 0);
  std::string seen;
  for (int i = 0; i < 3; i++) {
    up->evaluate();
    down->evaluate();
    seen += resultText(up) + "/" + resultText(down) + " ";
  }
  up->cleanup();
  up->evaluate();
  seen += resultText(up);
  EXPECT_EQ(seen, "0/10 1/9 2/8 0");

  auto *seeded = e.make<sqlMathUtil1Function>(-1, sqlMathUtil1Function::RAND, e.I(7));
  ASSERT_EQ(e.prepare(seeded), 0);
  EXPECT_FALSE(seeded->isConstant);
  seeded->evaluate();
  double first = seeded->getResultValue()->getFloat();
  seeded->evaluate();
  EXPECT_EQ(seeded->getResultValue()->getFloat(), first);
  EXPECT_GE(first, 0.0);
  EXPECT_LE(first, 1.0);
}

TEST(sqlStringFunctions, SubstrTrimHexJustifyConcat)
{
  runTable({
    {"SUBSTR('abcdef', 0, 3)",
     [](ExprEnv &e) { return e.make<sqlSubstrFunction>(-1, e.S("abcdef"), e.I(0), e.I(3)); }, "ab",
     0, true},
    {"SUBSTR('abc', 4)",
     [](ExprEnv &e) { return e.make<sqlSubstrFunction>(-1, e.S("abc"), e.I(4), nullptr); }, "NULL",
     0, true},
    {"SUBSTR('abc', 2, 0)",
     [](ExprEnv &e) {
       return e.make<sqlSubstrFunction>(-1, e.S("abc"), e.I(2), e.I(0));
     }, "NULL", 0,
     true},
    {"SUBSTR('abc', -1, 5)",
     [](ExprEnv &e) {
       return e.make<sqlSubstrFunction>(-1, e.S("abc"), e.I(-1), e.I(5));
     }, "abc", 0,
     true},
    {"SUBSTR('abc', 1.5)",
     [](ExprEnv &e) {
       return e.make<sqlSubstrFunction>(-1, e.S("abc"), e.Dec("1.5", 2, 1), nullptr);
     },
     "", -317, true},
    {"RTRIM('ab  ')",
     [](ExprEnv &e) {
       return e.make<sqlTrimFunction>(-1, SQL::TrimTrailing, e.S("ab  "), nullptr);
     },
     "ab", 0, true},
    {"TRIM('x' FROM 'xxaxx')",
     [](ExprEnv &e) { return e.make<sqlTrimFunction>(-1, SQL::TrimBoth, e.S("xxaxx"), e.S("x")); },
     "a", 0, true},
    {"TRIM(all blanks FROM ' a ')",
     [](ExprEnv &e) { return e.make<sqlTrimFunction>(-1, SQL::TrimBoth, e.S(" a "), e.S("   ")); },
     "a", 0, true},
    {"RTRIM('xxx', 'x')",
     [](ExprEnv &e) {
       return e.make<sqlTrimFunction>(-1, SQL::TrimTrailing, e.S("xxx"), e.S("x"));
     },
     "", 0, true},
    {"TRIM('xy' FROM 'a')",
     [](ExprEnv &e) {
       return e.make<sqlTrimFunction>(-1, SQL::TrimBoth, e.S("a"), e.S("xy"));
     }, "",
     -410, true},
    {"HEX(VARCHAR(5) 'ab')", [](ExprEnv &e) { return e.make<sqlHexFunction>(-1, e.S("ab", 5)); },
     "6162", 0, true},
    {"HEX(CHAR(3) 'a')",
     [](ExprEnv &e) { return e.make<sqlHexFunction>(-1, e.S("a", 3, SQL::FixedLength)); }, "612020",
     0, true},
    {"RIGHT('ab', 4, '*')",
     [](ExprEnv &e) { return e.make<sqlJustifyFunction>(-1, 1, e.S("ab"), e.I(4), e.S("*")); },
     "**ab", 0, true},
    {"LEFT('ab', 4, '*')",
     [](ExprEnv &e) { return e.make<sqlJustifyFunction>(-1, 0, e.S("ab"), e.I(4), e.S("*")); },
     "ab**", 0, true},
    {"RIGHT('abcdef', 3)",
     [](ExprEnv &e) { return e.make<sqlJustifyFunction>(-1, 1, e.S("abcdef"), e.I(3), nullptr); },
     "def", 0, true},
    {"LEFT('abcdef', -1)",
     [](ExprEnv &e) { return e.make<sqlJustifyFunction>(-1, 0, e.S("abcdef"), e.I(-1), nullptr); },
     "", 0, true},
    {"LEFT pad 'xy'",
     [](ExprEnv &e) { return e.make<sqlJustifyFunction>(-1, 0, e.S("ab"), e.I(4), e.S("xy")); }, "",
     -410, true},
    {"LEFT pad 'x  '",
     [](ExprEnv &e) { return e.make<sqlJustifyFunction>(-1, 0, e.S("ab"), e.I(4), e.S("x  ")); },
     "abxx", 0, true},
    {"UPPER('ab')",
     [](ExprEnv &e) { return e.make<sqlFoldFunction>(-1, SQL::FoldUpper, e.S("ab")); }, "AB", 0,
     true},
    {"'ab' || 'cd'", [](ExprEnv &e) { return e.make<sqlConcatFunction>(-1, e.S("ab"), e.S("cd")); },
     "abcd", 0, true},
  });

  ExprEnv e;
  sqlFunction *h = e.make<sqlHexFunction>(-1, e.S("ab", 5));
  ASSERT_EQ(e.run(h), 0);
  EXPECT_EQ(typeOf(*h->getResultValue()), "VARCHAR(10)");
  std::string wide(200, 'a');
  sqlFunction *c = e.make<sqlConcatFunction>(-1, e.S(wide.c_str(), 200, SQL::FixedLength),
                                             e.S(wide.c_str(), 200, SQL::FixedLength));
  ASSERT_EQ(e.run(c), 0);
  EXPECT_EQ(e.code(), 2);
  EXPECT_EQ(typeOf(*c->getResultValue()), "CHAR(250)");
}

TEST(sqlFunction, EvaluationAllocatesNoValues)
{
  ExprEnv e;
  e.columnMode = true;
  sqlFunction *f = e.make<sqlAndOrFunction>(
    -1, sqlAndOrFunction::And, like(e, "abc", "a%"),
    cmp(e, SQL::Less, math(e, SQL::Add, e.I(1), e.Dec("2.5", 2, 1)), e.I(10)));
  ASSERT_EQ(e.prepare(f), 0);
  int values = e.q.boundValues();
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(f->evaluate(), 0);
  EXPECT_EQ(e.q.boundValues(), values);
  EXPECT_EQ(resultText(f), "TRUE");
}
