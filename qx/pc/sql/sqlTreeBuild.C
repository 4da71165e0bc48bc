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

sqlFunction *bAdd(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Add, a); }
sqlFunction *bSub(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Subtract, a); }
sqlFunction *bMul(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Multiply, a); }
sqlFunction *bDiv(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Divide, a); }
sqlFunction *bMod(sqlQueryRep *q, int t, Args a, int) { return math(q, t, SQL::Remainder, a); }
sqlFunction *bPower(sqlQueryRep *q, int t, Args a, int) { return NEW sqlPowerFunction(q, t, a[0], a[1]); }
sqlFunction *bAbs(sqlQueryRep *q, int t, Args a, int) { return NEW sqlAbsFunction(q, t, a[0]); }
sqlFunction *bSign(sqlQueryRep *q, int t, Args a, int) { return NEW sqlSignFunction(q, t, a[0]); }
template <sqlMathUtil1Function::Type K>
sqlFunction *bUtil1(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlMathUtil1Function(q, t, K, a[0]);
}
template <sqlLengthFunction::Type K>
sqlFunction *bLength(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlLengthFunction(q, t, K, a[0]);
}
sqlFunction *bPosstr(sqlQueryRep *q, int t, Args a, int) { return NEW sqlPositionFunction(q, t, a[1], a[0]); }
template <SQL::FoldOp K>
sqlFunction *bFold(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlFoldFunction(q, t, K, a[0]);
}
template <ucString::TrimType K>
sqlFunction *bTrim(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlTrimFunction(q, t, K, a[0], nullptr);
}
sqlFunction *bConcat(sqlQueryRep *q, int t, Args a, int) { return NEW sqlConcatFunction(q, t, a[0], a[1]); }
sqlFunction *bSubstr(sqlQueryRep *q, int t, Args a, int) { return NEW sqlSubstrFunction(q, t, a[0], a[1], a[2]); }
template <int Right>
sqlFunction *bJustify(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlJustifyFunction(q, t, Right, a[0], a[1], a[2]);
}
sqlFunction *bHex(sqlQueryRep *q, int t, Args a, int) { return NEW sqlHexFunction(q, t, a[0]); }
template <SQL::StringForm K>
sqlFunction *bChar(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlCharFunction(q, t, a[0], a[1], K);
}
template <int Numeric>
sqlFunction *bDecimal(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlDecimalFunction(q, t, a[0], a[1], a[2], Numeric);
}
sqlFunction *bTimestamp(sqlQueryRep *q, int t, Args a, int n)
{
  if (n == 1)
    return cast(q, t, a[0], NEW sqlTimestampValue(q));
  return NEW sqlTimestampFunction(q, t, a[0], a[1]);
}
sqlFunction *bFormat(sqlQueryRep *q, int t, Args a, int) { return NEW sqlFormatDateTimeFunction(q, t, a[0], a[1]); }
sqlFunction *bNullIf(sqlQueryRep *q, int t, Args a, int) { return NEW sqlNullIfFunction(q, t, a[0], a[1]); }
sqlFunction *bCoalesce(sqlQueryRep *q, int t, Args a, int n) { return NEW sqlCoalesceFunction(q, t, a, n); }
sqlFunction *bBoolean(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlBooleanValue(q)); }
sqlFunction *bDate(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlDateValue(q)); }
sqlFunction *bTime(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlTimeValue(q)); }
sqlFunction *bInteger(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlIntegerValue(q)); }
sqlFunction *bSmallInt(sqlQueryRep *q, int t, Args a, int) { return cast(q, t, a[0], NEW sqlSmallIntValue(q)); }
sqlFunction *bDouble(sqlQueryRep *q, int t, Args a, int)
{
  return cast(q, t, a[0], NEW sqlFloatValue(q, sqlFloatValue::DOUBLE_PRECISION));
}
template <SQL::DateTimeField K>
sqlFunction *bExtract(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlExtractFunction(q, t, K, a[0]);
}
template <sqlDateUtilFunction::Type K>
sqlFunction *bDateUtil(sqlQueryRep *q, int t, Args a, int)
{
  return NEW sqlDateUtilFunction(q, t, K, a[0]);
}

}  // namespace

const sqlTree::FunctionEntry sqlTree::Function1[] = {
  {"+", 2, 2, bAdd}, {"-", 2, 2, bSub}, {"*", 2, 2, bMul}, {"/", 2, 2, bDiv}, {"%", 2, 2, bMod},
  {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function2[] = {{nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function3[] = {
  {"MOD", 2, 2, bMod}, {"ABS", 1, 1, bAbs}, {"EXP", 1, 1, bUtil1<sqlMathUtil1Function::EXP>},
  {"LOG", 1, 1, bUtil1<sqlMathUtil1Function::LOG>}, {"HEX", 1, 1, bHex}, {"DEC", 1, 3, bDecimal<0>},
  {"INT", 1, 1, bInteger}, {"DAY", 1, 1, bExtract<SQL::Day>}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function4[] = {
  {"SIGN", 1, 1, bSign}, {"SQRT", 1, 1, bUtil1<sqlMathUtil1Function::SQRT>},
  {"RAND", 0, 1, bUtil1<sqlMathUtil1Function::RAND>}, {"LEFT", 2, 3, bJustify<0>},
  {"CHAR", 1, 2, bChar<SQL::FixedLength>}, {"DATE", 1, 1, bDate}, {"TIME", 1, 1, bTime},
  {"REAL", 1, 1, bDouble}, {"HOUR", 1, 1, bExtract<SQL::Hour>}, {"YEAR", 1, 1, bExtract<SQL::Year>},
  {"DAYS", 1, 1, bDateUtil<sqlDateUtilFunction::DAYS>}, {"WEEK", 1, 1, bDateUtil<sqlDateUtilFunction::WEEK>},
  {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function5[] = {
  {"POWER", 2, 2, bPower}, {"LOG10", 1, 1, bUtil1<sqlMathUtil1Function::LOG10>},
  {"LOWER", 1, 1, bFold<SQL::FoldLower>}, {"LCASE", 1, 1, bFold<SQL::FoldLower>},
  {"UPPER", 1, 1, bFold<SQL::FoldUpper>}, {"UCASE", 1, 1, bFold<SQL::FoldUpper>},
  {"LTRIM", 1, 1, bTrim<ucString::Leading>}, {"RTRIM", 1, 1, bTrim<ucString::Trailing>},
  {"RIGHT", 2, 3, bJustify<1>}, {"FLOAT", 1, 1, bDouble}, {"MONTH", 1, 1, bExtract<SQL::Month>},
  {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function6[] = {
  {"ABSVAL", 1, 1, bAbs}, {"LENGTH", 1, 1, bLength<sqlLengthFunction::LENGTH>},
  {"POSSTR", 2, 2, bPosstr}, {"CONCAT", 2, 2, bConcat}, {"SUBSTR", 2, 3, bSubstr},
  {"DOUBLE", 1, 1, bDouble}, {"NULLIF", 2, 2, bNullIf}, {"SECOND", 1, 1, bExtract<SQL::Second>},
  {"MINUTE", 1, 1, bExtract<SQL::Minute>}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function7[] = {
  {"VARCHAR", 1, 2, bChar<SQL::VaryingLength>}, {"DECIMAL", 1, 3, bDecimal<0>},
  {"NUMERIC", 1, 3, bDecimal<1>}, {"BOOLEAN", 1, 1, bBoolean}, {"INTEGER", 1, 1, bInteger},
  {"DAYNAME", 1, 1, bDateUtil<sqlDateUtilFunction::DAYNAME>},
  {"QUARTER", 1, 1, bDateUtil<sqlDateUtilFunction::QUARTER>}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function8[] = {
  {"COALESCE", 1, 50, bCoalesce}, {"SMALLINT", 1, 1, bSmallInt}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::Function9[] = {
  {"SUBSTRING", 2, 3, bSubstr}, {"TIMESTAMP", 1, 2, bTimestamp},
  {"DAYOFWEEK", 1, 1, bDateUtil<sqlDateUtilFunction::DAYOFWEEK>},
  {"DAYOFYEAR", 1, 1, bDateUtil<sqlDateUtilFunction::DAYOFYEAR>},
  {"MONTHNAME", 1, 1, bDateUtil<sqlDateUtilFunction::MONTHNAME>}, {nullptr, 0, 0, nullptr}};
const sqlTree::FunctionEntry sqlTree::FunctionLong[] = {
  {"CHAR_LENGTH", 1, 1, bLength<sqlLengthFunction::CHAR_LENGTH>},
  {"CHARACTER_LENGTH", 1, 1, bLength<sqlLengthFunction::CHAR_LENGTH>},
  {"OCTET_LENGTH", 1, 1, bLength<sqlLengthFunction::OCTET_LENGTH>},
  {"BIT_LENGTH", 1, 1, bLength<sqlLengthFunction::BIT_LENGTH>},
  {"FORMATDATETIME", 2, 2, bFormat}, {"DOUBLE_PRECISION", 1, 1, bDouble},
  {"DAYSINMONTH", 1, 1, bDateUtil<sqlDateUtilFunction::DAYSINMONTH>},
  {"DAYSINYEAR", 1, 1, bDateUtil<sqlDateUtilFunction::DAYSINYEAR>}, {nullptr, 0, 0, nullptr}};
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
