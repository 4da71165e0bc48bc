#include "qx/pc/sql/pcSQLError.h"

#include <stdio.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/pc/fc/fcRC.h"

namespace {

// One SQL result code: its message in catalogue set 52 (number 0: no
// message) and the foundation result code it maps to.
struct SQLMessage
{
  int code;
  int number;
  const char *text;
  int rc;
};

const SQLMessage Messages[] = {
  {0, 0, nullptr, 0},
  {1, 1, "The character string '%1$s' was truncated during assignment.", 0},
  {2, 2, "The result of character string concatenation was truncated.", 0},
  {3, 0, nullptr, 0},
  {100, 0, nullptr, 0},
  {-200, 3, "Insufficient memory was available to process the SQL statement.", 3001},
  {-300, 4, "An SQL parser stack overflow occurred while processing token '%1$s'.", 99001},
  {-301, 5, "Unexpected SQL key word token - '%1$s'.", 50001},
  {-302, 6, "Unexpected SQL enumerated type name token - '%1$s'.", 50001},
  {-303, 7, "Unexpected SQL identifier token - '%1$s'.", 50001},
  {-304, 8, "Unexpected SQL literal token - '%1$s'.", 50001},
  {-305, 9, "Unexpected SQL operator token - '%1$s'.", 50001},
  {-306, 10, "Unexpected SQL punctuation token - '%1$s'.", 50001},
  {-307, 11, "The SQL statement is incomplete; additional tokens are required.", 50002},
  {-308, 12, "Invalid SQL token - '%1$s'.", 50001},
  {-309, 13, "Invalid SQL numeric literal token - '%1$s'.", 50001},
  {-310, 14, "Invalid character string literal token - '%1$s'.", 50001},
  {-311, 15, "Invalid SQL identifier token - '%1$s'.", 50001},
  {-312, 16, "Invalid SQL enumerated type name - '%1$s'.", 50001},
  {-313, 17, "SQL identifier token '%1$s' is too long.", 50001},
  {-314, 18, "The SQL token beginning with '%1$s' is missing an ending delimiter.", 50001},
  {-315, 19, "The SQL data types %1$s and %2$s are incompatible for operator '%3$s'.", 50001},
  {-316, 20, "Unable to resolve SQL enumerated type for value '%1$s'.", 50001},
  {-317, 21,
   "The SQL data type of expression '%1$s' is %2$s; expecting an integer expression.", 50001},
  {-321, 22,
   "The SQL data type of expression '%1$s' is %2$s; expecting a Boolean expression.", 50001},
  {-322, 23,
   "The SQL data type of expression '%1$s' is %2$s; expecting a numeric expression.", 50001},
  {-323, 24,
   "The SQL data type of expression '%1$s' is %2$s; expecting a numeric or interval "
   "expression.",
   50001},
  {-324, 25,
   "The SQL data type of expression '%1$s' is %2$s; expecting a character string expression.",
   50001},
  {-325, 26,
   "The SQL data type of expression '%1$s' is %2$s; expecting a date, timestamp, character "
   "string date, character string timestamp, or interval expression.",
   50001},
  {-326, 27,
   "The SQL data type of expression '%1$s' is %2$s; expecting a time, timestamp, character "
   "string time, character string timestamp, or interval expression.",
   50001},
  {-327, 28,
   "The SQL data type of expression '%1$s' is %2$s; expecting a date or character string date "
   "expression.",
   50001},
  {-328, 29,
   "The SQL data type of expression '%1$s' is %2$s; expecting a time or character string time "
   "expression.",
   50001},
  {-330, 30,
   "The SQL data type of expression '%1$s' is %2$s; expecting a date, timestamp, character "
   "string date, or character string timestamp expression.",
   50001},
  {-331, 31,
   "The SQL data type of expression '%1$s' is %2$s; expecting an interval containing a single "
   "date-time field.",
   50001},
  {-332, 32,
   "A number can not be converted to SQL data type INTERVAL if the interval contains multiple "
   "date-time fields.",
   50001},
  {-333, 33, "The expression '%1$s' is not an integer constant.", 50001},
  {-334, 34, "A subquery used in an SQL expression must specify a single result column.", 50001},
  {-335, 35,
   "A subquery expression may not contain a reference to a column name that is contained in "
   "an outer query expression.",
   50001},
  {-336, 36, "The maximum nesting depth for subquery expressions has been exceeded.", 50001},
  {-337, 37, "The WHERE clause must not contain an aggregate function.", 50001},
  {-338, 38,
   "The result data type of a CASE expression can not be determined; at least one non-null "
   "THEN or ELSE expression must be specified.",
   50001},
  {-339, 39, "The date-time field %1$s is not present in the expression '%2$s' (data type %3$s).",
   50001},
  {-340, 40, "The SQL aggregate function %1$s can not be nested within another aggregate function.",
   50001},
  {-341, 41, "An SQL subquery expression can not be nested within an aggregate function.", 50001},
  {-342, 42,
   "The column '%1$s' is not allowed in this context; it must either be named in the GROUP BY "
   "clause or be nested within an aggregate function.",
   50001},
  {-343, 43, "The reference '%1$s' is an unknown SQL table name.", 50004},
  {-344, 44, "The reference '%1$s' is an unknown SQL column name.", 50004},
  {-345, 45, "The column reference '%1$s' matches more than one SQL column name.", 50001},
  {-346, 46,
   "The column reference '%1$s' is not allowed in this context because it is part of an outer "
   "SQL query expression.",
   50001},
  {-347, 47,
   "The column reference '%1$s' is a duplicate of another SQL column name in the same list.",
   50001},
  {-348, 48, "The reference '%1$s' is an unknown SQL scalar function name.", 50001},
  {-349, 49, "Too few arguments are specified for SQL scalar function %1$s.", 50001},
  {-350, 50, "Too many arguments are specified for SQL scalar function %1$s.", 50001},
  {-351, 51, "The reference '%1$s' is not a column of the SQL result table.", 50004},
  {-400, 52, "Division by zero was detected for operator '%1$s'.", 50010},
  {-401, 53, "The value '%1$s' can not be assigned or converted to SQL data type %2$s.", 50010},
  {-402, 54, "Arithmetic overflow occurred for SQL operator '%1$s'.", 50010},
  {-403, 55,
   "Arithmetic or date-time overflow occurred for SQL operator '%1$s' for values '%2$s' (data "
   "type %3$s) and '%4$s' (data type %5$s).",
   50010},
  {-404, 56, "The value '%1$s' (data type %2$s) is not a valid argument for operator '%3$s'.",
   50010},
  {-407, 57,
   "The value '%1$s' (data type %2$s) is not a valid character string representation of an SQL "
   "date or a timestamp for operator '%3$s'.",
   50010},
  {-408, 58,
   "The value '%1$s' (data type %2$s) is not a valid character string representation of an SQL "
   "time or a timestamp for operator '%3$s'.",
   50010},
  {-409, 59,
   "An SQL subquery used in a scalar expression must yield a table that contains at most one "
   "row.",
   50010},
  {-410, 60, "The SQL character string expression '%1$s' must return a single character.", 50010},
  {-411, 61, "An error occurred accessing SQL base table '%1$s'.", 50010},
  {-412, 71, "Query requires Temporary Tables, which are not supported.", 99001},
  {-413, 62, "An error occurred creating an SQL temporary table.", 50010},
  {-414, 63, "An error occurred inserting a row in an SQL temporary table.", 50010},
  {-415, 64, "SQL temporary table storage has been exhausted.", 50010},
  {-416, 65, "SQL temporary table row is too large.", 50010},
  {-421, 0, nullptr, 50011},
  {-800, 68, "Policy set syntax version %1$s not supported.", 50001},
  {-801, 69, "Object name '%1$s' is not valid.", 50001},
  {-802, 70, "Policy set must start with VERSION.", 50001},
};

// Every code the table does not list.
const SQLMessage Unexpected = {0, 72, "Unexpected SQL result code - %1$d.", 99001};

const SQLMessage &lookup(int code)
{
  for (const SQLMessage &m : Messages)
    if (m.code == code)
      return m;
  return Unexpected;
}

}  // namespace

pcSQLError::pcSQLError()
  : count(0), buf(0), tokenStart(0), tokenEnd(0), tokenLine(1), lineCount(1)
{
}

bool pcSQLError::hasMessage(const sqlStatusArea &sa)
{
  int rc = sa.getSQLRC();
  return rc != 0 && rc != 3 && rc != sqlStatusArea::NoMoreRows;
}

int pcSQLError::formatMessage(const sqlStatusArea &sa, fcString &out)
{
  const SQLMessage &m = lookup(sa.getSQLRC());
  if (fcRC::rc_handleRCFcn != nullptr)
    fcRC::rc_handleRCFcn(m.rc);
  if (m.number == 0) {
    out = "";
    return m.rc;
  }
  const char *format = CatGets(CatalogSet, m.number, m.text);
  char text[MessageBufferSize];
  // The catalogue keeps a translation only when it takes the default's
  // arguments, so the format matches what is passed here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (&m == &Unexpected)
    snprintf(text, sizeof(text), format, sa.getSQLRC());
  else
    snprintf(text, sizeof(text), format, sa.getParm1(), sa.getParm2(), sa.getParm3(),
             sa.getParm4(), sa.getParm5());
#pragma GCC diagnostic pop
  out = text;
  return m.rc;
}

const char *pcSQLError::getTokenContext3(const char *text, int length, const sqlStatusArea &sa)
{
  return get_token_context(text, length, sa.getOffset(), sa.getLength(), 3, '{', '}');
}

const char *pcSQLError::getTokenContext(const char *text, int length, const sqlStatusArea &sa)
{
  return get_token_context(text, length, sa.getOffset(), sa.getLength(), 1, '\0', '\0');
}

const char *pcSQLError::get_token_context(const char *text, int L, int o, int t, int m,
                                          char open, char close)
{
  // A status area may name any position: keep the token inside the text.
  if (text == nullptr || L < 0)
    L = 0;
  o = o < 0 ? 0 : (o > L ? L : o);
  t = t < 0 ? 0 : (t > L - o ? L - o : t);

  tokenLine = 1;
  lineCount = 1;
  int lineStart = 0, lineEnd = -1;
  for (int i = 0; i < L; i++) {
    bool brk = text[i] == '\r' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
    if (!brk)
      continue;
    lineCount++;
    if (i < o) {
      tokenLine++;
      lineStart = i + 1;
    } else if (lineEnd < 0) {
      lineEnd = i;
    }
  }
  if (L > 0 && (text[L - 1] == '\r' || text[L - 1] == '\n'))
    lineCount--;
  if (lineEnd < 0)
    lineEnd = L;

  int start, end, shown = t;
  if (lineCount > 1) {
    start = lineStart;
    end = lineEnd;
    if (shown > lineEnd - o)
      shown = lineEnd - o;
  } else {
    int width = ContextWidth - 2 * m;
    if (t >= width) {
      start = o;
      end = o + t;
    } else if (o + t <= width) {
      start = 0;
      end = L < ContextWidth - 4 * m ? L : ContextWidth - 4 * m;
    } else {
      int c = o + t / 2;
      start = L - c - 1 < ContextWidth / 2 - m ? L - 2 * m - ContextWidth : c - m - ContextWidth / 2;
      if (start < 0)
        start = 0;
      end = start + width;
    }
  }

  int after = o + t < end ? end - (o + t) : 0;
  int size = (o - start) + 2 * m + shown + after + 1;
  buf.setCapacity(size, fcBuffer::Discard);
  char *out = buf.data();
  int n = 0;
  auto put = [&](char ch) { out[n++] = (unsigned char)ch < 0x20 || ch == 0x7f ? ' ' : ch; };
  for (int i = start; i < o; i++)
    put(text[i]);
  for (int i = 0; i < m; i++)
    out[n++] = open;
  tokenStart = n;
  for (int i = 0; i < shown; i++)
    put(text[o + i]);
  for (int i = 0; i < m; i++)
    out[n++] = close;
  tokenEnd = n;
  for (int i = 0; i < after; i++)
    put(text[o + t + i]);
  out[n] = '\0';
  count = n;
  return out;
}
