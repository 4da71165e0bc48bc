#include "qx/pc/sql/sqlIntegerValue.h"

#include <limits>
#include <type_traits>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/fc/fcSafeMath.h"
#include "qx/pc/fc/ucDate.h"
#include "qx/pc/sql/sqlDecimalValue.h"

namespace {

// What differs between the members of the family.
template <typename T>
struct Traits;

template <>
struct Traits<short>
{
  static constexpr const char *Name = "SMALLINT";
  static constexpr SQL::DataType Type = SQL::SMALLINT;
  static constexpr int Precision = 5;
  static constexpr int CharWidth = 6;
  typedef int Calc;  // width of arithmetic
  static int convert(const sqlValueBase *v, short *out) { return v->toSmallInt(out); }
};

template <>
struct Traits<int>
{
  static constexpr const char *Name = "INTEGER";
  static constexpr SQL::DataType Type = SQL::INTEGER;
  static constexpr int Precision = 10;
  static constexpr int CharWidth = 11;
  typedef int Calc;
  static int convert(const sqlValueBase *v, int *out) { return v->toInteger(out); }
};

template <>
struct Traits<long long>
{
  static constexpr const char *Name = "LARGEINT";
  static constexpr SQL::DataType Type = SQL::LARGEINT;
  static constexpr int Precision = 19;
  static constexpr int CharWidth = 20;
  typedef long long Calc;
  static int convert(const sqlValueBase *v, long long *out) { return v->toLargeInt(out); }
};

// A value of calculation width from an operand of any numeric kind.
int toCalc(const sqlValueBase *v, int *out)
{
  return v->toInteger(out);
}

int toCalc(const sqlValueBase *v, long long *out)
{
  return v->toLargeInt(out);
}

int safeAdd(int a, int b, int *r) { return fcSafeMath::add(a, b, r); }
int safeAdd(long long a, long long b, long long *r) { return fcSafeMath::add64(a, b, r); }
int safeSub(int a, int b, int *r) { return fcSafeMath::subtract(a, b, r); }
int safeSub(long long a, long long b, long long *r) { return fcSafeMath::subtract64(a, b, r); }
int safeMul(int a, int b, int *r) { return fcSafeMath::multiply(a, b, r); }
int safeMul(long long a, long long b, long long *r) { return fcSafeMath::multiply64(a, b, r); }

// v fits the range of U.
template <typename U, typename V>
bool fits(V v)
{
  return v >= std::numeric_limits<U>::min() && v <= std::numeric_limits<U>::max();
}

}  // namespace

template <typename T>
sqlIntegerFamily<T>::sqlIntegerFamily(sqlQueryRep *query, sqlValue::Type kind)
  : sqlValueBase(query, kind, NumberClass), value(0)
{
}

template <typename T>
int sqlIntegerFamily<T>::store(T v)
{
  value = v;
  clearNull();
  return 0;
}

template <typename T>
void sqlIntegerFamily<T>::describeType(fcOutStream &s) const
{
  s << Traits<T>::Name;
}

template <typename T>
SQL::DataType sqlIntegerFamily<T>::getDataType() const
{
  return Traits<T>::Type;
}

template <typename T>
int sqlIntegerFamily<T>::getPrecision() const
{
  return Traits<T>::Precision;
}

template <typename T>
void sqlIntegerFamily<T>::nullify()
{
  value = 0;
  setNull();
}

template <typename T>
int sqlIntegerFamily<T>::getCharWidth() const
{
  return Traits<T>::CharWidth;
}

template <typename T>
int sqlIntegerFamily<T>::fromChar(const char *text, int length)
{
  double d;
  if (readDouble(text, length, &d) != 0)
    return -1;
  // The bounds are tested before truncation, so 32767.9 does not fit a
  // SMALLINT.  The 64-bit bounds are exact only in extended precision.
  long double x = d;
  if (x < (long double)std::numeric_limits<T>::min() ||
      x > (long double)std::numeric_limits<T>::max())
    return -1;
  return store((T)d);
}

template <typename T>
void sqlIntegerFamily<T>::toChar(fcOutStream &s) const
{
  s << value;
}

template <typename T>
void sqlIntegerFamily<T>::toHex(fcOutStream &s) const
{
  // SMALLINT is widened to 32 bits: -1 is FFFFFFFF.
  s << fcHexFmtModifier() << (typename Traits<T>::Calc)value;
}

template <typename T>
int sqlIntegerFamily<T>::toSmallInt(short *out) const
{
  if (!fits<short>(value))
    return -1;
  *out = (short)value;
  return 0;
}

template <typename T>
int sqlIntegerFamily<T>::toInteger(int *out) const
{
  if (!fits<int>(value))
    return -1;
  *out = (int)value;
  return 0;
}

template <typename T>
int sqlIntegerFamily<T>::toLargeInt(long long *out) const
{
  *out = value;
  return 0;
}

template <typename T>
int sqlIntegerFamily<T>::toFloat(double *out) const
{
  *out = (double)value;
  return 0;
}

template <typename T>
int sqlIntegerFamily<T>::toDecimal(fcDecInt *out, int scale) const
{
  return sqlDecimalValue::rescale(fcDecInt((long long)value), 0, scale, 0, out);
}

template <typename T>
sqlValueBase *sqlIntegerFamily<T>::unionType(const sqlValueBase *other) const
{
  if (other == nullptr || !other->isNumber())
    return nullptr;
  if (isWider(other))
    return other->unionType(this);
  return cloneType();
}

template <typename T>
int sqlIntegerFamily<T>::isAssignableFrom(const sqlValueBase *other) const
{
  return other->isNumber() || other->isInterval() || other->isEnum() || other->isDate() ||
         other->isChar();
}

template <typename T>
int sqlIntegerFamily<T>::assign(const sqlValueBase *other)
{
  if (other->isNumber() || other->isInterval() || other->isEnum()) {
    T v;
    if (Traits<T>::convert(other, &v) != 0)
      return -1;
    return store(v);
  }
  if (other->isDate()) {
    int day = ucDate::dayOfEpoch(other->getDate());
    if (!fits<T>(day))
      return -1;
    return store((T)day);
  }
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  return -1;
}

template <typename T>
int sqlIntegerFamily<T>::compare(const sqlValueBase *other) const
{
  if (!other->isNumber())
    return -1;
  if (isWider(other))
    return -other->compare(this);
  T v;
  if (Traits<T>::convert(other, &v) != 0)
    return -1;
  return value < v ? -1 : (value > v ? 1 : 0);
}

template <typename T>
int sqlIntegerFamily<T>::math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b)
{
  typedef typename Traits<T>::Calc C;
  if (!a->isNumber() || !b->isNumber())
    return -1;
  C x, y, r;
  if (toCalc(a, &x) != 0 || toCalc(b, &y) != 0)
    return -1;
  switch (op) {
    case SQL::Add:
      if (safeAdd(x, y, &r) != 0)
        return -1;
      break;
    case SQL::Subtract:
      if (safeSub(x, y, &r) != 0)
        return -1;
      break;
    case SQL::Multiply:
      if (safeMul(x, y, &r) != 0)
        return -1;
      break;
    case SQL::Divide:
      if (y == 0)
        return 1;
      if (x == std::numeric_limits<C>::min() && y == -1)
        return -1;
      r = x / y;
      break;
    case SQL::Remainder:
      if (y == 0)
        return 1;
      r = y == -1 ? 0 : x % y;  // the smallest value modulo -1 would trap
      break;
    default:
      return -1;
  }
  if (!fits<T>(r))
    return -1;
  return store((T)r);
}

template <typename T>
int sqlIntegerFamily<T>::negate()
{
  if (isNull())
    return 0;
  if (value == std::numeric_limits<T>::min())
    return -1;
  value = (T)-value;
  return 0;
}

template <typename T>
int sqlIntegerFamily<T>::getSign() const
{
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

template class sqlIntegerFamily<short>;
template class sqlIntegerFamily<int>;
template class sqlIntegerFamily<long long>;

sqlSmallIntValue::sqlSmallIntValue(sqlQueryRep *query) : sqlIntegerFamily(query, SmallIntType)
{
}

sqlValueBase *sqlSmallIntValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlSmallIntValue(getQuery());
}

sqlIntegerValue::sqlIntegerValue(sqlQueryRep *query) : sqlIntegerFamily(query, IntegerType)
{
}

sqlValueBase *sqlIntegerValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlIntegerValue(getQuery());
}

sqlLargeIntValue::sqlLargeIntValue(sqlQueryRep *query) : sqlIntegerFamily(query, LargeIntType)
{
}

sqlValueBase *sqlLargeIntValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlLargeIntValue(getQuery());
}
