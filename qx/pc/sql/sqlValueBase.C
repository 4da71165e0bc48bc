#include "qx/pc/sql/sqlValueBase.h"

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/ucNumConv.h"
#include "qx/pc/fc/ucString.h"
#include "qx/pc/sql/sqlBooleanValue.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlDateTimeValue.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlEnumValue.h"
#include "qx/pc/sql/sqlFloatValue.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlIntervalValue.h"
#include "qx/pc/sql/sqlQueryRep.h"

sqlValueBase::sqlValueBase(sqlQueryRep *q, sqlValue::Type k, CompClass cls)
  : kind((uint8_t)k), nullFlag(1), query(q), bindIndex(-1), compClass(cls)
{
  if (query != nullptr)
    bindIndex = query->bindValue(this);
}

sqlValueBase::~sqlValueBase()
{
  if (query != nullptr)
    query->unbindValue(bindIndex);
}

bool sqlValueBase::rounding() const
{
  return query != nullptr && query->getMathMode() == SQL::MathRound;
}

int sqlValueBase::trimBlanks(const char **text, int length)
{
  if (*text == nullptr || length <= 0)
    return 0;
  return ucString::trim(text, length, ucString::Both, ' ');
}

int sqlValueBase::readDouble(const char *text, int length, double *out)
{
  int n = trimBlanks(&text, length);
  return n > 0 ? ucNumConv::char2Double(text, n, out) : -1;
}

sqlValueBase *sqlValueBase::create(sqlQueryRep *query, SQL::DataType type, int precision,
                                   int scale)
{
  switch (type) {
    case SQL::BOOLEAN:
      return new (__FILE__, __LINE__, 0) sqlBooleanValue(query);
    case SQL::SMALLINT:
      return new (__FILE__, __LINE__, 0) sqlSmallIntValue(query);
    case SQL::INTEGER:
      return new (__FILE__, __LINE__, 0) sqlIntegerValue(query);
    case SQL::LARGEINT:
      return new (__FILE__, __LINE__, 0) sqlLargeIntValue(query);
    case SQL::DECIMAL:
      return new (__FILE__, __LINE__, 0)
        sqlDecimalValue(query, precision, scale, sqlDecimalValue::DECIMAL);
    case SQL::NUMERIC:
      return new (__FILE__, __LINE__, 0)
        sqlDecimalValue(query, precision, scale, sqlDecimalValue::NUMERIC);
    case SQL::REAL:
      return new (__FILE__, __LINE__, 0) sqlFloatValue(query, sqlFloatValue::REAL);
    case SQL::FLOAT:
      return new (__FILE__, __LINE__, 0) sqlFloatValue(query, sqlFloatValue::FLOAT);
    case SQL::DOUBLE:
      return new (__FILE__, __LINE__, 0) sqlFloatValue(query, sqlFloatValue::DOUBLE_PRECISION);
    case SQL::CHAR:
      return new (__FILE__, __LINE__, 0) sqlCharValue(query, precision, SQL::FixedLength);
    case SQL::VARCHAR:
      return new (__FILE__, __LINE__, 0) sqlCharValue(query, precision, SQL::VaryingLength);
    case SQL::DATE:
      return new (__FILE__, __LINE__, 0) sqlDateValue(query);
    case SQL::TIME:
      return new (__FILE__, __LINE__, 0) sqlTimeValue(query);
    case SQL::TIMESTAMP:
      return new (__FILE__, __LINE__, 0) sqlTimestampValue(query);
    case SQL::ENUMERATED:
      return new (__FILE__, __LINE__, 0) sqlEnumValue(query, precision, scale);
    default:
      if (type >= SQL::INTERVAL_YEAR && type <= SQL::INTERVAL_SECOND) {
        SQL::IntervalUnit unit = (SQL::IntervalUnit)(type - SQL::INTERVAL_YEAR);
        // Only the units ending in SECOND take a fractional precision.
        int fraction = sqlIntervalValue::LSF[unit] == SQL::Second ? scale : 0;
        return new (__FILE__, __LINE__, 0) sqlIntervalValue(query, unit, precision, fraction);
      }
      return nullptr;
  }
}

SQL::Boolean sqlValueBase::testCompare(const sqlValueBase *other, SQL::CompareOp op) const
{
  if (other == nullptr || other->compClass != compClass)
    return SQL::Unknown;
  int r;
  switch (op) {
    case SQL::Equal:
      r = compare(other) == 0;
      break;
    case SQL::NotEqual:
      r = compare(other) != 0;
      break;
    case SQL::Less:
      r = compare(other) < 0;
      break;
    case SQL::Greater:
      r = compare(other) > 0;
      break;
    case SQL::LessEqual:
      r = compare(other) <= 0;
      break;
    case SQL::GreaterEqual:
      r = compare(other) >= 0;
      break;
    default:
      return SQL::Unknown;
  }
  return r ? SQL::True : SQL::False;
}
