// What the grammar's actions build: select iterators, function calls by
// name, literals, data types and interval qualifiers.
#include <limits.h>
#include <string.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/sqlAggregateFunctions.h"
#include "qx/pc/sql/sqlBaseTableIterator.h"
#include "qx/pc/sql/sqlBooleanValue.h"
#include "qx/pc/sql/sqlCastFunctions.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlConditionalFunctions.h"
#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlDateFunctions.h"
#include "qx/pc/sql/sqlDateTimeValue.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlEnumValue.h"
#include "qx/pc/sql/sqlFloatValue.h"
#include "qx/pc/sql/sqlGroupIterator.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlIntervalValue.h"
#include "qx/pc/sql/sqlLex.h"
#include "qx/pc/sql/sqlMathFunctions.h"
#include "qx/pc/sql/sqlNumericFunctions.h"
#include "qx/pc/sql/sqlParseRecords.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlRowIterators.h"
#include "qx/pc/sql/sqlSelectIterator.h"
#include "qx/pc/sql/sqlStringFunctions.h"
#include "qx/pc/sql/sqlTree.h"

#define NEW new (__FILE__, __LINE__, 0)

namespace {

typedef sqlFunction **Args;

sqlFunction *math(sqlQueryRep *q, int t, SQL::MathOp op, Args a)
{
  return NEW sqlMathFunction(q, t, op, a[0], a[1]);
}
sqlFunction *cast(sqlQueryRep *q, int t, sqlFunction *x, sqlValueBase *to)
{
  return NEW sqlCastFunction(q, t, x, to);
}

sqlFunction *build_add(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Add, a); }
sqlFunction *build_subtract(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Subtract, a); }
sqlFunction *build_multiply(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Multiply, a); }
sqlFunction *build_divide(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Divide, a); }
sqlFunction *build_mod(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Remainder, a); }
sqlFunction *build_power(sqlQueryRep *q, int t, Args a, int) { return NEW sqlPowerFunction(q, t, a[0], a[1]); }
sqlFunction *build_absval(sqlQueryRep *q, int t, Args a, int) { return NEW sqlAbsFunction(q, t, a[0]); }
sqlFunction *build_sign(sqlQueryRep *q, int t, Args a, int) { return NEW sqlSignFunction(q, t, a[0]); }
template <sqlMathUtil1Function::Type K>
sqlFunction *build_math_util(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlMathUtil1Function(q, t, K, a[0]);
}
template <sqlLengthFunction::Type K>
sqlFunction *build_length(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlLengthFunction(q, t, K, a[0]);
}
sqlFunction *build_posstr(sqlQueryRep *q, int t, Args a, int) { return NEW sqlPositionFunction(q, t, a[1], a[0]); }
template <SQL::FoldOp K>
sqlFunction *build_fold(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlFoldFunction(q, t, K, a[0]);
}
template <SQL::TrimOp K>
sqlFunction *build_trim(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlTrimFunction(q, t, K, a[0], nullptr);
}
sqlFunction *build_concat(sqlQueryRep *q, int t, Args a, int) { return NEW sqlConcatFunction(q, t, a[0], a[1]); }
sqlFunction *build_substr(sqlQueryRep *q, int t, Args a, int) { return NEW sqlSubstrFunction(q, t, a[0], a[1], a[2]); }
template <int Right>
sqlFunction *build_justify(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlJustifyFunction(q, t, Right, a[0], a[1], a[2]);
}
sqlFunction *build_hex(sqlQueryRep *q, int t, Args a, int) { return NEW sqlHexFunction(q, t, a[0]); }
template <SQL::StringForm K>
sqlFunction *build_char(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlCharFunction(q, t, a[0], a[1], K);
}
template <int Numeric>
sqlFunction *build_decimal(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlDecimalFunction(q, t, a[0], a[1], a[2], Numeric);
}
sqlFunction *build_timestamp(sqlQueryRep *q, int t, Args a, int n)
{
  if (n == 1)
    return cast(q, t, a[0], NEW sqlTimestampValue(q));
  return NEW sqlTimestampFunction(q, t, a[0], a[1]);
}
sqlFunction *build_formatdatetime(sqlQueryRep *q, int t, Args a, int) { return NEW sqlFormatDateTimeFunction(q, t, a[0], a[1]); }
sqlFunction *build_nullif(sqlQueryRep *q, int t, Args a, int) { return NEW sqlNullIfFunction(q, t, a[0], a[1]); }
sqlFunction *build_coalesce(sqlQueryRep *q, int t, Args a, int n) { return NEW sqlCoalesceFunction(q, t, a, n); }
sqlFunction *build_boolean(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlBooleanValue(q)); }
sqlFunction *build_date(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlDateValue(q)); }
sqlFunction *build_time(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlTimeValue(q)); }
sqlFunction *build_integer(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlIntegerValue(q)); }
sqlFunction *build_smallint(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlSmallIntValue(q)); }
sqlFunction *build_double(sqlQueryRep *q, int t, Args a, int)
{
  return cast(q, t, a[0], NEW sqlFloatValue(q, sqlFloatValue::DOUBLE_PRECISION));
}
template <SQL::DateTimeField K>
sqlFunction *build_extract(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlExtractFunction(q, t, K, a[0]);
}
// SECOND ... YEAR: the field of a date, time or timestamp.
constexpr auto build_second = build_extract<SQL::Second>;
constexpr auto build_minute = build_extract<SQL::Minute>;
constexpr auto build_hour = build_extract<SQL::Hour>;
constexpr auto build_day = build_extract<SQL::Day>;
constexpr auto build_month = build_extract<SQL::Month>;
constexpr auto build_year = build_extract<SQL::Year>;
template <sqlDateUtilFunction::Type K>
sqlFunction *build_date_util(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlDateUtilFunction(q, t, K, a[0]);
}

}  // namespace

namespace {

template <class T>
T *appendList(T *first, T *second)
{
  if (first == nullptr)
    return second;
  T *last = first;
  while (last->next != nullptr)
    last = last->next;
  last->next = second;
  return first;
}

}  // namespace

sqlProjectColumn *sqlTree::append_project_column(sqlProjectColumn *first, sqlProjectColumn *second)
{
  return appendList(first, second);
}
sqlGroupByColumn *sqlTree::append_group_by_column(sqlGroupByColumn *first, sqlGroupByColumn *second)
{
  return appendList(first, second);
}
sqlOrderByColumn *sqlTree::append_order_by_column(sqlOrderByColumn *first, sqlOrderByColumn *second)
{
  return appendList(first, second);
}
sqlFunctionArg *sqlTree::append_function_arg(sqlFunctionArg *first, sqlFunctionArg *second)
{
  return appendList(first, second);
}
sqlWhenClause *sqlTree::append_when_clause(sqlWhenClause *first, sqlWhenClause *second)
{
  return appendList(first, second);
}

const sqlTree::FunctionEntry sqlTree::Function1[] = {
  {"+", 2, 2, build_add}, {"-", 2, 2, build_subtract}, {"*", 2, 2, build_multiply}, {"/", 2, 2, build_divide}, {"%", 2, 2, build_mod},
  {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function2[] = {{nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function3[] = {
  {"MOD", 2, 2, build_mod}, {"ABS", 1, 1, build_absval}, {"EXP", 1, 1, build_math_util<sqlMathUtil1Function::EXP>},
  {"LOG", 1, 1, build_math_util<sqlMathUtil1Function::LOG>}, {"HEX", 1, 1, build_hex}, {"DEC", 1, 3, build_decimal<0>},
  {"INT", 1, 1, build_integer}, {"DAY", 1, 1, build_day}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function4[] = {
  {"SIGN", 1, 1, build_sign}, {"SQRT", 1, 1, build_math_util<sqlMathUtil1Function::SQRT>},
  {"RAND", 0, 1, build_math_util<sqlMathUtil1Function::RAND>}, {"LEFT", 2, 3, build_justify<0>},
  {"CHAR", 1, 2, build_char<SQL::FixedLength>}, {"DATE", 1, 1, build_date}, {"TIME", 1, 1, build_time},
  {"REAL", 1, 1, build_double}, {"HOUR", 1, 1, build_hour}, {"YEAR", 1, 1, build_year},
  {"DAYS", 1, 1, build_date_util<sqlDateUtilFunction::DAYS>}, {"WEEK", 1, 1, build_date_util<sqlDateUtilFunction::WEEK>},
  {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function5[] = {
  {"POWER", 2, 2, build_power}, {"LOG10", 1, 1, build_math_util<sqlMathUtil1Function::LOG10>},
  {"LOWER", 1, 1, build_fold<SQL::FoldLower>}, {"LCASE", 1, 1, build_fold<SQL::FoldLower>},
  {"UPPER", 1, 1, build_fold<SQL::FoldUpper>}, {"UCASE", 1, 1, build_fold<SQL::FoldUpper>},
  {"LTRIM", 1, 1, build_trim<SQL::TrimLeading>}, {"RTRIM", 1, 1, build_trim<SQL::TrimTrailing>},
  {"RIGHT", 2, 3, build_justify<1>}, {"FLOAT", 1, 1, build_double}, {"MONTH", 1, 1, build_month},
  {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function6[] = {
  {"ABSVAL", 1, 1, build_absval}, {"LENGTH", 1, 1, build_length<sqlLengthFunction::LENGTH>},
  {"POSSTR", 2, 2, build_posstr}, {"CONCAT", 2, 2, build_concat}, {"SUBSTR", 2, 3, build_substr},
  {"DOUBLE", 1, 1, build_double}, {"NULLIF", 2, 2, build_nullif}, {"SECOND", 1, 1, build_second},
  {"MINUTE", 1, 1, build_minute}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function7[] = {
  {"VARCHAR", 1, 2, build_char<SQL::VaryingLength>}, {"DECIMAL", 1, 3, build_decimal<0>},
  {"NUMERIC", 1, 3, build_decimal<1>}, {"BOOLEAN", 1, 1, build_boolean}, {"INTEGER", 1, 1, build_integer},
  {"DAYNAME", 1, 1, build_date_util<sqlDateUtilFunction::DAYNAME>},
  {"QUARTER", 1, 1, build_date_util<sqlDateUtilFunction::QUARTER>}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function8[] = {
  {"COALESCE", 1, 50, build_coalesce}, {"SMALLINT", 1, 1, build_smallint}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function9[] = {
  {"SUBSTRING", 2, 3, build_substr}, {"TIMESTAMP", 1, 2, build_timestamp},
  {"DAYOFWEEK", 1, 1, build_date_util<sqlDateUtilFunction::DAYOFWEEK>},
  {"DAYOFYEAR", 1, 1, build_date_util<sqlDateUtilFunction::DAYOFYEAR>},
  {"MONTHNAME", 1, 1, build_date_util<sqlDateUtilFunction::MONTHNAME>}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::FunctionLong[] = {
  {"CHAR_LENGTH", 1, 1, build_length<sqlLengthFunction::CHAR_LENGTH>},
  {"CHARACTER_LENGTH", 1, 1, build_length<sqlLengthFunction::CHAR_LENGTH>},
  {"OCTET_LENGTH", 1, 1, build_length<sqlLengthFunction::OCTET_LENGTH>},
  {"BIT_LENGTH", 1, 1, build_length<sqlLengthFunction::BIT_LENGTH>},
  {"FORMATDATETIME", 2, 2, build_formatdatetime}, {"DOUBLE_PRECISION", 1, 1, build_double},
  {"DAYSINMONTH", 1, 1, build_date_util<sqlDateUtilFunction::DAYSINMONTH>},
  {"DAYSINYEAR", 1, 1, build_date_util<sqlDateUtilFunction::DAYSINYEAR>}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry *const sqlTree::FunctionTable[10] = {
  nullptr, Function1, Function2, Function3, Function4, Function5, Function6, Function7, Function8,
  Function9};

sqlFunction *sqlTree::build_function(sqlQueryRep *query, sqlLex *lex, int nameToken,
                                     sqlFunctionArg *args)
{
  const char *name = lex->getValue(nameToken);
  int length = (int)strlen(name);
  const FunctionEntry *entry = length > 9 ? FunctionLong : FunctionTable[length];
  for (; entry != nullptr && entry->name != nullptr; entry++)
    if (strcmp(entry->name, name) == 0)
      break;
  if (entry == nullptr || entry->name == nullptr) {
    query->logIdError(-348, nameToken, name);
    return nullptr;
  }
  sqlFunction *argv[MaxArguments];
  int count = 0;
  for (sqlFunctionArg *a = args; a != nullptr; a = a->next) {
    if (count == MaxArguments || count == entry->maxArgs) {
      query->logIdError(-350, nameToken, name);
      return nullptr;
    }
    argv[count++] = a->function;
  }
  if (count < entry->minArgs) {
    query->logIdError(-349, nameToken, name);
    return nullptr;
  }
  for (int i = count; i < entry->maxArgs; i++)
    argv[i] = nullptr;
  return entry->build(query, nameToken, argv, count);
}

sqlIterator *sqlTree::build_select(sqlQueryRep *query, int selectToken, sqlIterator *from,
                                   sqlFunction *where, sqlGroupByColumn *groupBy,
                                   sqlFunction *having, sqlProjectColumn *selectList, int distinct)
{
  bool aggregate = groupBy != nullptr || having != nullptr;
  for (sqlProjectColumn *c = selectList; !aggregate && c != nullptr; c = c->next)
    aggregate = c->function != nullptr && c->function->hasAggregate;
  sqlIterator *it;
  if (aggregate) {
    it = NEW sqlGroupIterator(query, selectToken, from, where, groupBy, having, selectList);
    if (groupBy == nullptr)
      distinct = 0;
  } else {
    it = NEW sqlSelectIterator(query, selectToken, from, where, selectList);
  }
  if (distinct)
    it = NEW sqlUniqueIterator(query, selectToken, it);
  return it;
}

sqlIterator *sqlTree::build_table(sqlQueryRep *query, sqlLex *lex, int nameToken,
                                  int correlationToken)
{
  const char *table = lex->getLowName(nameToken);
  const char *exposed = correlationToken >= 0 ? lex->getValue(correlationToken) : table;
  return NEW sqlBaseTableIterator(query, nameToken, lex->getMiddleName(nameToken), table, exposed);
}

sqlFunction *sqlTree::build_literal(sqlQueryRep *query, sqlLex *lex, int token, sqlValueBase *value,
                                    int hex)
{
  const char *text = lex->getValue(token);
  int length = (int)strlen(text);
  int rc = hex ? value->fromHex(text, length) : value->fromChar(text, length);
  if (rc != 0) {
    query->logAssignStrError(-1, token, text, length, value);
    return nullptr;
  }
  return NEW sqlLitValFunction(query, token, value);
}

sqlValueBase *sqlTree::literal_value(sqlQueryRep *query, sqlLex *lex, int token, int kind)
{
  int length = (int)strlen(lex->getValue(token));
  switch (kind) {
    case sqlLex::IntegerLiteral:
      return NEW sqlIntegerValue(query);
    case sqlLex::DecimalLiteral:
      return NEW sqlDecimalValue(query, lex->getPrecision(token), lex->getScale(token),
                                 sqlDecimalValue::DECIMAL);
    case sqlLex::ApproximateLiteral:
      return NEW sqlFloatValue(query, sqlFloatValue::DOUBLE_PRECISION);
    default:
      return NEW sqlCharValue(query, length, SQL::FixedLength);
  }
}

sqlValueBase *sqlTree::enum_type(sqlQueryRep *query, const char *name, int token)
{
  int code = -1;
  query->getDatabase()->getEnumTypeCode(name, (int)strlen(name), &code);
  if (code < 0) {
    query->logError(-312, token, name);
    return nullptr;
  }
  return NEW sqlEnumValue(query, code, 0);
}

sqlFunction *sqlTree::build_enum_value(sqlQueryRep *query, sqlLex *lex, int token)
{
  const char *name = lex->getValue(token);
  int type = -1, count = 0;
  query->getDatabase()->resolveEnumValueName(name, (int)strlen(name), &type, &count);
  return build_literal(query, lex, token, NEW sqlEnumValue(query, type, count), 0);
}

sqlFunction *sqlTree::build_enum_literal(sqlQueryRep *query, sqlLex *lex, int token)
{
  sqlValueBase *v = enum_type(query, lex->getEnumTypeName(token), token);
  if (v == nullptr)
    return nullptr;
  const char *name = lex->getEnumValueName(token);
  if (v->fromChar(name, (int)strlen(name)) != 0) {
    query->logAssignStrError(-1, token, name, (int)strlen(name), v);
    return nullptr;
  }
  return NEW sqlLitValFunction(query, token, v);
}

sqlValueBase *sqlTree::build_interval(sqlQueryRep *query, int unit, int leading, int fraction)
{
  bool toSecond = unit == SQL::IntervalDayToSecond || unit == SQL::IntervalHourToSecond ||
                  unit == SQL::IntervalMinuteToSecond || unit == SQL::IntervalSecond;
  return NEW sqlIntervalValue(query, (SQL::IntervalUnit)unit, leading < 0 ? 9 : leading,
                              toSecond && fraction >= 0 ? fraction : 0);
}

sqlFunction *sqlTree::qualify(sqlQueryRep *query, int token, sqlFunction *x, sqlValueBase *interval)
{
  if (x->isMath() != nullptr && !x->intervalQualified) {
    static_cast<sqlMathFunction *>(x)->applyInterval(interval);
    return x;
  }
  return NEW sqlCastFunction(query, token, x, interval);
}

int sqlTree::read_unsigned(sqlLex *lex, int token)
{
  long long n = 0;
  for (const char *p = lex->getValue(token); *p >= '0' && *p <= '9'; p++)
    n = n < INT_MAX ? n * 10 + (*p - '0') : n;
  return n > INT_MAX ? INT_MAX : (int)n;
}
