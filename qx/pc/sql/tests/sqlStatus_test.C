// The status area, the messages of every SQL result code, the token
// context, and the query's status logging and registration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/pc/fc/fcRC.h"
#include "qx/pc/sql/pcSQLError.h"
#include "qx/pc/sql/sqlBooleanValue.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

namespace {

struct MessageCase
{
  int code;
  const char *text;  // with the parameters X, Y, Z, U and V
  int rc;
};

// Every code of the engine, and codes no row names.
const MessageCase MessageCases[] = {
  {0, "", 0},
  {1, "The character string 'X' was truncated during assignment.", 0},
  {2, "The result of character string concatenation was truncated.", 0},
  {3, "", 0},
  {100, "", 0},
  {-200, "Insufficient memory was available to process the SQL statement.", 3001},
  {-300, "An SQL parser stack overflow occurred while processing token 'X'.", 99001},
  {-301, "Unexpected SQL key word token - 'X'.", 50001},
  {-302, "Unexpected SQL enumerated type name token - 'X'.", 50001},
  {-303, "Unexpected SQL identifier token - 'X'.", 50001},
  {-304, "Unexpected SQL literal token - 'X'.", 50001},
  {-305, "Unexpected SQL operator token - 'X'.", 50001},
  {-306, "Unexpected SQL punctuation token - 'X'.", 50001},
  {-307, "The SQL statement is incomplete; additional tokens are required.", 50002},
  {-308, "Invalid SQL token - 'X'.", 50001},
  {-309, "Invalid SQL numeric literal token - 'X'.", 50001},
  {-310, "Invalid character string literal token - 'X'.", 50001},
  {-311, "Invalid SQL identifier token - 'X'.", 50001},
  {-312, "Invalid SQL enumerated type name - 'X'.", 50001},
  {-313, "SQL identifier token 'X' is too long.", 50001},
  {-314, "The SQL token beginning with 'X' is missing an ending delimiter.", 50001},
  {-315, "The SQL data types X and Y are incompatible for operator 'Z'.", 50001},
  {-316, "Unable to resolve SQL enumerated type for value 'X'.", 50001},
  {-317, "The SQL data type of expression 'X' is Y; expecting an integer expression.", 50001},
  {-321, "The SQL data type of expression 'X' is Y; expecting a Boolean expression.", 50001},
  {-322, "The SQL data type of expression 'X' is Y; expecting a numeric expression.", 50001},
  {-323, "The SQL data type of expression 'X' is Y; expecting a numeric or interval expression.", 50001},
  {-324, "The SQL data type of expression 'X' is Y; expecting a character string expression.", 50001},
  {-325, "The SQL data type of expression 'X' is Y; expecting a date, timestamp, character string date, character string timestamp, or interval expression.", 50001},
  {-326, "The SQL data type of expression 'X' is Y; expecting a time, timestamp, character string time, character string timestamp, or interval expression.", 50001},
  {-327, "The SQL data type of expression 'X' is Y; expecting a date or character string date expression.", 50001},
  {-328, "The SQL data type of expression 'X' is Y; expecting a time or character string time expression.", 50001},
  {-330, "The SQL data type of expression 'X' is Y; expecting a date, timestamp, character string date, or character string timestamp expression.", 50001},
  {-331, "The SQL data type of expression 'X' is Y; expecting an interval containing a single date-time field.", 50001},
  {-332, "A number can not be converted to SQL data type INTERVAL if the interval contains multiple date-time fields.", 50001},
  {-333, "The expression 'X' is not an integer constant.", 50001},
  {-334, "A subquery used in an SQL expression must specify a single result column.", 50001},
  {-335, "A subquery expression may not contain a reference to a column name that is contained in an outer query expression.", 50001},
  {-336, "The maximum nesting depth for subquery expressions has been exceeded.", 50001},
  {-337, "The WHERE clause must not contain an aggregate function.", 50001},
  {-338, "The result data type of a CASE expression can not be determined; at least one non-null THEN or ELSE expression must be specified.", 50001},
  {-339, "The date-time field X is not present in the expression 'Y' (data type Z).", 50001},
  {-340, "The SQL aggregate function X can not be nested within another aggregate function.", 50001},
  {-341, "An SQL subquery expression can not be nested within an aggregate function.", 50001},
  {-342, "The column 'X' is not allowed in this context; it must either be named in the GROUP BY clause or be nested within an aggregate function.", 50001},
  {-343, "The reference 'X' is an unknown SQL table name.", 50004},
  {-344, "The reference 'X' is an unknown SQL column name.", 50004},
  {-345, "The column reference 'X' matches more than one SQL column name.", 50001},
  {-346, "The column reference 'X' is not allowed in this context because it is part of an outer SQL query expression.", 50001},
  {-347, "The column reference 'X' is a duplicate of another SQL column name in the same list.", 50001},
  {-348, "The reference 'X' is an unknown SQL scalar function name.", 50001},
  {-349, "Too few arguments are specified for SQL scalar function X.", 50001},
  {-350, "Too many arguments are specified for SQL scalar function X.", 50001},
  {-351, "The reference 'X' is not a column of the SQL result table.", 50004},
  {-400, "Division by zero was detected for operator 'X'.", 50010},
  {-401, "The value 'X' can not be assigned or converted to SQL data type Y.", 50010},
  {-402, "Arithmetic overflow occurred for SQL operator 'X'.", 50010},
  {-403, "Arithmetic or date-time overflow occurred for SQL operator 'X' for values 'Y' (data type Z) and 'U' (data type V).", 50010},
  {-404, "The value 'X' (data type Y) is not a valid argument for operator 'Z'.", 50010},
  {-407, "The value 'X' (data type Y) is not a valid character string representation of an SQL date or a timestamp for operator 'Z'.", 50010},
  {-408, "The value 'X' (data type Y) is not a valid character string representation of an SQL time or a timestamp for operator 'Z'.", 50010},
  {-409, "An SQL subquery used in a scalar expression must yield a table that contains at most one row.", 50010},
  {-410, "The SQL character string expression 'X' must return a single character.", 50010},
  {-411, "An error occurred accessing SQL base table 'X'.", 50010},
  {-412, "Query requires Temporary Tables, which are not supported.", 99001},
  {-413, "An error occurred creating an SQL temporary table.", 50010},
  {-414, "An error occurred inserting a row in an SQL temporary table.", 50010},
  {-415, "SQL temporary table storage has been exhausted.", 50010},
  {-416, "SQL temporary table row is too large.", 50010},
  {-421, "", 50011},
  {-800, "Policy set syntax version X not supported.", 50001},
  {-801, "Object name 'X' is not valid.", 50001},
  {-802, "Policy set must start with VERSION.", 50001},
  {-999, "Unexpected SQL result code - -999.", 99001},
  {-201, "Unexpected SQL result code - -201.", 99001},
  {-202, "Unexpected SQL result code - -202.", 99001},
  {4, "Unexpected SQL result code - 4.", 99001},
};

std::vector<int> heardRCs;
void hearRC(int rc)
{
  heardRCs.push_back(rc);
}

}  // namespace

TEST(pcSQLError, EveryCodeHasItsMessageAndResult)
{
  for (const MessageCase &c : MessageCases) {
    sqlStatusArea sa;
    ASSERT_EQ(sa.installError(c.code, 7, 2, "X", "Y", "Z", "U", "V"), 0);
    fcString msg("stale");
    EXPECT_EQ(pcSQLError::formatMessage(sa, msg), c.rc) << c.code;
    EXPECT_STREQ(msg.text(), c.text) << c.code;
    bool silent = c.code == 0 || c.code == 3 || c.code == 100;
    EXPECT_EQ(pcSQLError::hasMessage(sa), !silent) << c.code;
  }
}

TEST(pcSQLError, ResultCodeHookHearsTheResultFirst)
{
  heardRCs.clear();
  fcRC::registerCallbacks(hearRC, nullptr);
  sqlStatusArea sa;
  sa.installError(-412, 0, 0, "");
  fcString msg;
  EXPECT_EQ(pcSQLError::formatMessage(sa, msg), 99001);
  sqlStatusArea none;
  EXPECT_EQ(pcSQLError::formatMessage(none, msg), 0);
  fcRC::unRegisterCallbacks();
  EXPECT_EQ(heardRCs, (std::vector<int>{99001, 0}));
}

TEST(pcSQLError, LongParametersAreCutToTheMessageBuffer)
{
  sqlStatusArea sa;
  std::string big(3000, 'x');
  sa.installError(-303, 0, 0, big.c_str());
  fcString msg;
  pcSQLError::formatMessage(sa, msg);
  EXPECT_EQ(msg.length(), pcSQLError::MessageBufferSize - 1);
}

TEST(sqlStatusArea, PrecedenceOfCodes)
{
  struct
  {
    int held, incoming;
    int result, after;
  } cases[] = {
    {0, -343, 0, -343},   // an empty area takes anything
    {0, 1, 0, 1},
    {-343, -401, 1, -343},  // the first error wins
    {-343, 1, 1, -343},     // a warning never replaces an error
    {1, -401, 0, -401},     // an error replaces a warning
    {1, 2, 1, 1},           // a warning does not replace a warning
    {100, 1, 1, 100},       // nor the end of the rows
    {100, -402, 0, -402},
  };
  for (auto &c : cases) {
    sqlStatusArea sa;
    if (c.held != 0)
      sa.installError(c.held, 3, 4, "old");
    EXPECT_EQ(sa.installError(c.incoming, 9, 1, "new"), c.result) << c.held << " " << c.incoming;
    EXPECT_EQ(sa.getSQLRC(), c.after);
    bool took = c.result == 0;
    EXPECT_EQ(sa.getOffset(), took ? 9 : 3);
    EXPECT_STREQ(sa.getParm1(), took ? "new" : "old");
  }
}

TEST(sqlStatusArea, ClearKeepsTheEndOfRowsDetails)
{
  sqlStatusArea sa;
  EXPECT_EQ(sa.getSQLRC(), 0);
  EXPECT_STREQ(sa.getParm5(), "");
  sa.installError(100, 5, 6, "p1", "p2");
  sa.clear();
  EXPECT_EQ(sa.getSQLRC(), 0);
  EXPECT_EQ(sa.getOffset(), 5);
  EXPECT_EQ(sa.getLength(), 6);
  EXPECT_STREQ(sa.getParm1(), "p1");
  EXPECT_STREQ(sa.getParm2(), "p2");

  sqlStatusArea err;
  err.installError(-401, 5, 6, "p1", "p2", "p3", "p4", "p5");
  err.clear();
  EXPECT_EQ(err.getSQLRC(), 0);
  EXPECT_EQ(err.getOffset(), 0);
  EXPECT_EQ(err.getLength(), 0);
  for (int i = 1; i <= 5; i++)
    EXPECT_STREQ(err.getParm(i), "");
}

namespace {

// A line of 200 characters that never repeats a 10-character stretch.
std::string line200()
{
  std::string s;
  for (int i = 0; s.size() < 200; i++)
    s += std::to_string(1000 + i) + "_";
  return s.substr(0, 200);
}

}  // namespace

TEST(pcSQLError, TokenContext)
{
  const std::string five = "l1\nl2\nab tok cd\nl4\nl5";
  const std::string L = line200();
  const std::string longTok(80, 't');
  struct
  {
    std::string text;
    int offset, length;
    std::string want;
    int line, lines;
  } cases[] = {
    // The token's line alone from several.
    {five, 9, 3, "ab {{{tok}}} cd", 3, 5},
    // CR LF is one break; the line starts after the CR, so its LF shows
    // as a blank.
    {"select\r\nfrom x\r\n", 8, 4, " {{{from}}} x", 2, 2},
    // A token running past its line end is cut there.
    {"ab\ncd\nef", 3, 5, "{{{cd}}}", 2, 3},
    // A last line ending in a break counts once.
    {"a\n", 0, 1, "{{{a}}} ", 1, 1},
    // One line: a window of 74 centred on the token.
    {L, 100, 5, L.substr(59, 41) + "{{{" + L.substr(100, 5) + "}}}" + L.substr(105, 28), 1, 1},
    // Near its start: from 0 to 68.
    {L, 10, 5, L.substr(0, 10) + "{{{" + L.substr(10, 5) + "}}}" + L.substr(15, 53), 1, 1},
    // Near its end: from L - 86 for 74 characters.
    {L, 180, 5, L.substr(114, 66) + "{{{" + L.substr(180, 5) + "}}}" + L.substr(185, 3), 1, 1},
    // A token as wide as the window: shown from its start, nothing after.
    {longTok + " tail", 0, 80, "{{{" + longTok + "}}}", 1, 1},
    // Control characters are written as blanks.
    {"a\tb\x01", 2, 1, "a {{{b}}} ", 1, 1},
    // A position beyond the text is taken as its end.
    {"abc", 10, 4, "abc{{{}}}", 1, 1},
  };
  for (auto &c : cases) {
    sqlStatusArea sa;
    sa.installError(-303, c.offset, c.length, "");
    pcSQLError e;
    std::string got = e.getTokenContext3(c.text.data(), (int)c.text.size(), sa);
    EXPECT_EQ(got, c.want) << c.text << " @" << c.offset;
    EXPECT_EQ(e.getCount(), (int)c.want.size());
    EXPECT_EQ(e.getTokenLine(), c.line) << c.text;
    EXPECT_EQ(e.getLineCount(), c.lines) << c.text;
  }
}

TEST(pcSQLError, TokenContextWithZeroMarkers)
{
  const std::string text = "a + tok - b";
  sqlStatusArea sa;
  sa.installError(-305, 4, 3, "tok");
  pcSQLError e;
  const char *ctx = e.getTokenContext(text.data(), (int)text.size(), sa);
  std::string got(ctx, (size_t)e.getCount());
  EXPECT_EQ(got, std::string("a + \0tok\0 - b", 13));
  EXPECT_EQ(e.getTokenStart(), 5);
  EXPECT_EQ(e.getTokenEnd(), 9);
  EXPECT_EQ(ctx[e.getCount()], '\0');
}

TEST(sqlQueryRep, StatusLogging)
{
  enum Step { Warn, Error, OtherError, Incompat, Overflow };
  struct
  {
    std::vector<Step> steps;
    int want;
  } cases[] = {
    {{Warn, Error}, -401},
    {{Error, OtherError}, -401},
    {{Warn, Incompat}, -315},
    {{Error, Incompat}, -401},
    {{Warn, Overflow}, -403},
    {{Error, Warn}, -401},
  };
  for (auto &c : cases) {
    sqlStatusArea sa;
    sqlQueryRep q(nullptr, &sa);
    sqlIntegerValue i(&q);
    sqlSmallIntValue s(&q);
    i.setInteger(70000);
    for (Step st : c.steps) {
      switch (st) {
        case Warn:
          q.logAssignError(1, 0, &i, &s);
          break;
        case Error:
          q.logAssignError(-1, 0, &i, &s);
          break;
        case OtherError:
          q.logError(-344, 0, "col");
          break;
        case Incompat:
          q.logIncompatError(0, &i, &s, "+");
          break;
        case Overflow:
          q.logBinaryMathOverflow(0, &i, &s, "*");
          break;
      }
    }
    EXPECT_EQ(sa.getSQLRC(), c.want);
  }
}

TEST(sqlQueryRep, LoggedParameters)
{
  sqlStatusArea sa;
  sqlQueryRep q(nullptr, &sa);
  sqlIntegerValue i(&q);
  sqlDecimalValue d(&q, 5, 2, sqlDecimalValue::DECIMAL);
  i.setInteger(-12);
  fromText(d, "1.5");

  auto check = [&](int code, std::vector<std::string> parms, const char *what) {
    EXPECT_EQ(sa.getSQLRC(), code) << what;
    EXPECT_EQ(sa.getOffset(), 0) << what;
    EXPECT_EQ(sa.getLength(), 0) << what;
    for (int k = 0; k < 5; k++)
      EXPECT_EQ(sa.getParm(k + 1), k < (int)parms.size() ? parms[k] : "") << what << k;
    sa.clear();
  };
  q.logRC(-200);
  check(-200, {}, "logRC");
  q.logBadToken(-308);
  check(-308, {"unknown"}, "logBadToken");
  q.logError(-303, 4, "X");
  check(-303, {"X"}, "logError");
  q.logError(-303, 4, nullptr);
  check(-303, {"unknown"}, "logError without text");
  q.logIdError(-343, 4, "FILES");
  check(-343, {"FILES"}, "logIdError");
  q.logAssignError(-1, 4, &i, &d);
  check(-401, {"-12", "DECIMAL(5,2)"}, "logAssignError");
  q.logAssignError(1, 4, &i, &d);
  check(1, {"-12", "DECIMAL(5,2)"}, "logAssignError warning");
  q.logAssignStrError(-1, 4, "abcdef", 3, &i);
  check(-401, {"abc", "INTEGER"}, "logAssignStrError");
  q.logExpectedType(-322, 4, &d, "NAME");
  check(-322, {"NAME", "DECIMAL(5,2)"}, "logExpectedType");
  q.logInvalidArg(-404, 4, &i, 5, "SQRT");
  check(-404, {"-12", "INTEGER", "SQRT"}, "logInvalidArg");
  q.logIncompatError(4, &i, &d, "+");
  check(-315, {"INTEGER", "DECIMAL(5,2)", "+"}, "logIncompatError");
  q.logBinaryMathOverflow(4, &i, &d, "*");
  check(-403, {"*", "-12", "INTEGER", "1.50", "DECIMAL(5,2)"}, "logBinaryMathOverflow");
  q.logFieldNotPresent(4, &d, SQL::Day, "EXTRACT");
  check(-339, {"DAY", "EXTRACT", "DECIMAL(5,2)"}, "logFieldNotPresent");

  // The message of a logged overflow reads whole.
  q.logBinaryMathOverflow(4, &i, &d, "*");
  fcString msg;
  EXPECT_EQ(pcSQLError::formatMessage(sa, msg), 50010);
  EXPECT_STREQ(msg.text(),
               "Arithmetic or date-time overflow occurred for SQL operator '*' for values '-12' "
               "(data type INTEGER) and '1.50' (data type DECIMAL(5,2)).");
}

TEST(sqlQueryRep, RegistrationAndOwnership)
{
  sqlQueryRep *q = new sqlQueryRep(nullptr, nullptr);
  sqlValueBase *a = new sqlIntegerValue(q);
  sqlValueBase *b = new sqlBooleanValue(q);
  sqlValueBase *c = sqlValueBase::create(q, SQL::DECIMAL, 5, 2);
  EXPECT_EQ(a->getBindIndex(), 0);
  EXPECT_EQ(b->getBindIndex(), 1);
  EXPECT_EQ(c->getBindIndex(), 2);
  EXPECT_EQ(q->boundValues(), 3);
  // A value its owner deletes leaves a slot the next one takes.
  delete b;
  EXPECT_EQ(q->boundValues(), 2);
  sqlValueBase *d = a->cloneType();
  EXPECT_EQ(d->getBindIndex(), 1);
  // More values than the initial 32 slots.
  for (int k = 0; k < 40; k++)
    new sqlLargeIntValue(q);
  EXPECT_EQ(q->boundValues(), 43);
  // The query deletes the rest (the leak check of the ASan build sees it).
  delete q;
}

TEST(sqlQueryRep, Settings)
{
  sqlQueryRep q(nullptr, nullptr);
  EXPECT_EQ(q.getMathMode(), 0);
  q.setMathMode(SQL::MathRound);
  EXPECT_EQ(q.getMathMode(), 1);
  q.setOpenContext(fcDate(2006, 3, 10), fcTime(14, 30, 5), 900, nullptr);
  EXPECT_EQ(q.getTimeZone(), 780);
  EXPECT_STREQ(q.getUser(), "");
  EXPECT_EQ(q.getCurrentDate().day(), 10);
  q.setOpenContext(fcDate(2006, 3, 10), fcTime(14, 30, 5), -900, "root");
  EXPECT_EQ(q.getTimeZone(), -779);
  EXPECT_STREQ(q.getUser(), "root");
  // Without a status area nothing is recorded and nothing fails.
  EXPECT_EQ(q.logRC(-200), 1);
}
