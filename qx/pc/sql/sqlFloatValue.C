#include "qx/pc/sql/sqlFloatValue.h"

#include <math.h>

#include <algorithm>

#include "qx/pc/fc/FC.h"
#include "qx/pc/fc/fcCLocale.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/fc/ucDate.h"
#include "qx/pc/sql/sqlDecimalValue.h"

namespace {

// The number truncated toward zero when it lies within [lo, hi], compared
// before truncation and exactly (in extended precision).
template <typename T>
int truncate(double d, long double lo, long double hi, T *out)
{
  long double x = d;
  if (x < lo || x > hi)
    return -1;
  *out = (T)d;
  return 0;
}

}  // namespace

sqlFloatValue::sqlFloatValue(sqlQueryRep *query, SQLType type)
  : sqlValueBase(query, FloatType, NumberClass), value(0.0), sqlType(type)
{
}

void sqlFloatValue::describeType(fcOutStream &s) const
{
  static const char *const Names[] = {"REAL", "FLOAT", "DOUBLE_PRECISION"};
  s << Names[sqlType];
}

SQL::DataType sqlFloatValue::getDataType() const
{
  return sqlType == REAL ? SQL::REAL : (sqlType == FLOAT ? SQL::FLOAT : SQL::DOUBLE);
}

void sqlFloatValue::nullify()
{
  value = 0.0;
  setNull();
}

int sqlFloatValue::setFloat(const double &d)
{
  // Zero and the normal doubles only: an overflow or underflow of the
  // arithmetic must not pass as a value.
  if (isnan(d) || isinf(d) || (d != 0.0 && fabs(d) < FC::Double_Min))
    return -1;
  value = d;
  clearNull();
  return 0;
}

int sqlFloatValue::fromChar(const char *text, int length)
{
  double d;
  if (readDouble(text, length, &d) != 0)
    return -1;
  return setFloat(d);
}

void sqlFloatValue::toChar(fcOutStream &s) const
{
  char sign = '+', expSign = '+';
  double m = 0.0;
  int e = 0;
  if (value != 0.0) {
    sign = value < 0 ? '-' : '+';
    m = fabs(value);
    e = (int)floor(log10(m));
    m = m / pow(10.0, e);
    if (e < 0) {
      expSign = '-';
      e = -e;
    }
  }
  char mant[64], text[64];
  fcSnprintfC(mant, sizeof(mant), "%.*f", 15, m);
  int n = fcSnprintfC(text, sizeof(text), "%c%.*sE%c%3.3d", sign, 16, mant, expSign, e);
  s.write(text, n);
}

void sqlFloatValue::toHex(fcOutStream &s) const
{
  s.writeHex(reinterpret_cast<const unsigned char *>(&value), (int)sizeof(value));
}

int sqlFloatValue::toSmallInt(short *out) const
{
  return truncate(value, -32768.0L, 32767.0L, out);
}

int sqlFloatValue::toInteger(int *out) const
{
  return truncate(value, -2147483648.0L, 2147483647.0L, out);
}

int sqlFloatValue::toLargeInt(long long *out) const
{
  return truncate(value, (long double)FC::Int64_Min, (long double)FC::Int64_Max, out);
}

int sqlFloatValue::toFloat(double *out) const
{
  *out = value;
  return 0;
}

int sqlFloatValue::toDecimal(fcDecInt *out, int scale) const
{
  char text[64];
  int n = fcSnprintfC(text, sizeof(text), "%.*E", 15, value);
  fcDecInt d;
  int sc;
  if (sqlDecimalValue::char2Decimal(text, n, &d, &sc) != 0)
    return -1;
  return sqlDecimalValue::rescale(d, sc, scale, rounding(), out);
}

sqlValueBase *sqlFloatValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlFloatValue(getQuery(), sqlType);
}

sqlValueBase *sqlFloatValue::unionType(const sqlValueBase *other) const
{
  if (other == nullptr || !other->isNumber())
    return nullptr;
  if (!other->isFloat())
    return cloneType();
  SQLType wider = std::max(sqlType, static_cast<const sqlFloatValue *>(other)->sqlType);
  return new (__FILE__, __LINE__, 0) sqlFloatValue(getQuery(), wider);
}

int sqlFloatValue::isAssignableFrom(const sqlValueBase *other) const
{
  return other->isNumber() || other->isInterval() || other->isEnum() || other->isDate() ||
         other->isChar();
}

int sqlFloatValue::assign(const sqlValueBase *other)
{
  if (other->isNumber() || other->isInterval() || other->isEnum()) {
    double d;
    if (other->toFloat(&d) != 0)
      return -1;
    return setFloat(d);
  }
  if (other->isDate())
    return setFloat(ucDate::dayOfEpoch(other->getDate()));
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  return -1;
}

int sqlFloatValue::compare(const sqlValueBase *other) const
{
  double y;
  if (!other->isNumber() || other->toFloat(&y) != 0)
    return -1;
  return value < y ? -1 : (value > y ? 1 : 0);
}

int sqlFloatValue::math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b)
{
  if (!a->isNumber() || !b->isNumber())
    return -1;
  double x, y;
  if (a->toFloat(&x) != 0 || b->toFloat(&y) != 0)
    return -1;
  long double lx = x, ly = y, r;
  switch (op) {
    case SQL::Add:
      r = lx + ly;
      break;
    case SQL::Subtract:
      r = lx - ly;
      break;
    case SQL::Multiply:
      r = lx * ly;
      break;
    case SQL::Divide:
      if (y == 0.0)
        return 1;
      r = lx / ly;
      break;
    case SQL::Remainder:
      if (y == 0.0)
        return 1;
      r = fmodl(lx, ly);
      break;
    default:
      return -1;
  }
  return setFloat((double)r);
}

int sqlFloatValue::negate()
{
  if (isNull())
    return 0;
  value = value == 0.0 ? 0.0 : -value;
  return 0;
}

int sqlFloatValue::getSign() const
{
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}
