#include "qx/pc/sql/sqlDecimalValue.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "qx/pc/fc/fcCLocale.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/fc/ucDate.h"
#include "qx/pc/fc/ucNumConv.h"

namespace {

const int MaxDigits = fcDecInt::MaxDigits;

int clamp(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// The quotient of |x| at scale sx by |y| at scale sy, in long division on
// the digit strings: digits of x, then zeros brought down, each position
// one quotient digit, until the remainder is 0 with x used up, the quotient
// holds 36 digits or its scale reaches 36.  Every brought-down zero adds
// one digit after the point.  The magnitude's digits and scale; y is not
// zero.
void longDivide(const fcDecInt &x, int sx, const fcDecInt &y, int sy, char *q, int *nq,
                int *scale)
{
  char a[MaxDigits], b[MaxDigits], rem[MaxDigits + 2];
  int na = x.toBCDStr(a, MaxDigits, 0), nb = y.toBCDStr(b, MaxDigits, 0);
  int nr = 0, n = 0, qs = sx - sy, pos = 0;
  for (;;) {
    if ((pos >= na && nr == 0) || n == MaxDigits)
      break;
    char digit = 0;
    if (pos < na) {
      digit = a[pos++];
    } else {
      if (qs >= MaxDigits)
        break;
      qs++;
    }
    if (nr > 0 || digit != 0)
      rem[nr++] = digit;
    char count = 0;
    while (fcDecInt::compareBCDStr(rem, nr, b, nb) >= 0) {
      nr = fcDecInt::subtractBCDStr(rem, nr, b, nb);
      count++;
    }
    if (n > 0 || count > 0)
      q[n++] = count;
  }
  *nq = n;
  *scale = qs;
}

}  // namespace

sqlDecimalValue::sqlDecimalValue(sqlQueryRep *query, int p, int s, SQLType type)
  : sqlValueBase(query, DecimalType, NumberClass),
    value(),
    precision(clamp(p, 1, MaxPrecision)),
    scale(clamp(s, 0, MaxScale)),
    sqlType(type)
{
}

int sqlDecimalValue::adjust(fcDecInt &d, int from, int p, int to, int round)
{
  from = clamp(from, 0, MaxDigits);
  p = clamp(p, 1, MaxPrecision);
  to = clamp(to, 0, p);
  if (to > from) {
    if (d.multPow10(to - from) != 0)
      return -1;
  } else if (to < from) {
    int n = from - to, sign = d.getSign();
    fcDecInt dropped;
    d.divPow10(n, &dropped);
    if (round && dropped.getDigit(MaxDigits - n) >= 5) {
      if (d.getSign() == 0)
        d = fcDecInt(sign < 0 ? -1 : 1);
      else if (d.round() != 0)
        return -1;
    }
  }
  return d.getLength() > p ? -1 : 0;
}

int sqlDecimalValue::char2Decimal(const char *text, int length, fcDecInt *out, int *scaleP)
{
  char digits[MaxDigits];
  int sign, count, sc, exp;
  if (ucNumConv::char2MantExp(text, length, MaxDigits, &sign, digits, &count, &sc, &exp) != 0)
    return -1;
  if (count == 0) {
    *out = fcDecInt();
    *scaleP = 0;
    return 0;
  }
  for (int i = 0; i < count; i++)
    digits[i] = (char)(digits[i] - '0');
  fcDecInt d;
  if (d.fromBCDStr(digits, count, sign) != 0)
    return -1;
  if (exp > 0) {
    // Zeros first, as far as 36 digits allow; the rest of the exponent
    // lowers the scale.
    int k = std::min(exp, std::max(0, MaxDigits - std::max(count, sc)));
    if (d.multPow10(k) != 0)
      return -1;
    int rest = exp - k;
    if (sc < rest)
      return -1;
    sc -= rest;
  } else if (exp < 0) {
    sc -= exp;
    if (sc > MaxDigits) {
      d.divPow10(sc - MaxDigits, nullptr);
      sc = MaxDigits;
    }
  }
  *out = d;
  *scaleP = sc;
  return 0;
}

int sqlDecimalValue::rescale(const fcDecInt &d, int from, int to, int round, fcDecInt *out)
{
  // A scale beyond 31 cannot be honoured by the rescaling.
  if (to < 0 || to > MaxScale)
    return -1;
  fcDecInt v = d;
  if (adjust(v, from, MaxPrecision, to, round) != 0)
    return -1;
  *out = v;
  return 0;
}

double sqlDecimalValue::decimal2Float(const fcDecInt &d, int sc)
{
  char digits[MaxDigits];
  int k = d.toBCDStr(digits, MaxDigits, 0);
  if (k == 0)
    return 0.0;
  int m = std::min(k, 15);
  char text[48];
  int n = 0;
  if (d.getSign() < 0)
    text[n++] = '-';
  for (int i = 0; i < m; i++)
    text[n++] = (char)('0' + digits[i]);
  snprintf(text + n, sizeof(text) - (size_t)n, "e%d", (k - m) - sc);
  return strtod_l(text, nullptr, fcCLocale());
}

void sqlDecimalValue::describeType(fcOutStream &s) const
{
  s << (sqlType == DECIMAL ? "DECIMAL(" : "NUMERIC(") << precision << "," << scale << ")";
}

SQL::DataType sqlDecimalValue::getDataType() const
{
  return sqlType == DECIMAL ? SQL::DECIMAL : SQL::NUMERIC;
}

void sqlDecimalValue::nullify()
{
  value = fcDecInt();
  setNull();
}

int sqlDecimalValue::store(const fcDecInt &d, int from)
{
  // Rescaled within 31 digits and then held to the precision: the same as
  // adjusting to (precision, scale), except that a type declared with more
  // fraction digits than its precision (DECIMAL(3,5)) keeps its scale and
  // holds numbers below 10^(precision - scale).
  fcDecInt v = d;
  if (adjust(v, from, MaxPrecision, scale, rounding()) != 0 || v.getLength() > precision)
    return -1;
  value = v;
  clearNull();
  return 0;
}

int sqlDecimalValue::fromChar(const char *text, int length)
{
  int n = trimBlanks(&text, length);
  fcDecInt d;
  int sc;
  if (n <= 0 || char2Decimal(text, n, &d, &sc) != 0)
    return -1;
  return store(d, sc);
}

void sqlDecimalValue::toChar(fcOutStream &s) const
{
  char digits[MaxDigits];
  int k = value.toBCDStr(digits, MaxDigits, 0);
  char text[2 * MaxDigits + 4];
  int n = 0;
  if (value.getSign() < 0)
    text[n++] = '-';
  if (k > scale) {
    for (int i = 0; i < k - scale; i++)
      text[n++] = (char)('0' + digits[i]);
    if (scale > 0) {
      text[n++] = '.';
      for (int i = k - scale; i < k; i++)
        text[n++] = (char)('0' + digits[i]);
    }
  } else {
    if (scale < precision)
      text[n++] = '0';
    if (scale > 0) {
      text[n++] = '.';
      for (int i = 0; i < scale - k; i++)
        text[n++] = '0';
      for (int i = 0; i < k; i++)
        text[n++] = (char)('0' + digits[i]);
    }
  }
  s.write(text, n);
}

void sqlDecimalValue::toHex(fcOutStream &s) const
{
  unsigned char packed[fcDecInt::PackedBytes];
  value.toPacked(packed);
  s.writeHex(packed, fcDecInt::PackedBytes);
}

int sqlDecimalValue::setDecimal(const fcDecInt &d)
{
  return store(d, scale);
}

int sqlDecimalValue::toWhole(fcDecInt *out) const
{
  *out = value;
  return adjust(*out, scale, MaxPrecision, 0, rounding());
}

int sqlDecimalValue::toSmallInt(short *out) const
{
  fcDecInt d;
  if (toWhole(&d) != 0 || !d.fitsInInt32())
    return -1;
  int v = d.toInt32();
  if (v < -32768 || v > 32767)
    return -1;
  *out = (short)v;
  return 0;
}

int sqlDecimalValue::toInteger(int *out) const
{
  fcDecInt d;
  if (toWhole(&d) != 0 || !d.fitsInInt32())
    return -1;
  *out = d.toInt32();
  return 0;
}

int sqlDecimalValue::toLargeInt(long long *out) const
{
  fcDecInt d;
  if (toWhole(&d) != 0 || !d.fitsInInt64())
    return -1;
  *out = d.toInt64();
  return 0;
}

int sqlDecimalValue::toFloat(double *out) const
{
  *out = decimal2Float(value, scale);
  return 0;
}

int sqlDecimalValue::toDecimal(fcDecInt *out, int s) const
{
  if (s == scale) {
    *out = value;
    return 0;
  }
  return rescale(value, scale, s, rounding(), out);
}

sqlValueBase *sqlDecimalValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlDecimalValue(getQuery(), precision, scale, sqlType);
}

sqlValueBase *sqlDecimalValue::unionType(const sqlValueBase *other) const
{
  if (other == nullptr || !other->isNumber())
    return nullptr;
  if (isWider(other))
    return other->unionType(this);
  // Room for the integer digits of either and the fraction digits of
  // either, as far as the largest precision allows; a value that still does
  // not fit fails its assignment.
  int otherScale = 0;
  SQLType otherType = sqlType;
  if (other->isDecimal()) {
    const sqlDecimalValue *o = static_cast<const sqlDecimalValue *>(other);
    otherScale = o->scale;
    otherType = o->sqlType;
  }
  int integerDigits = std::max(precision - scale, other->getPrecision() - otherScale);
  int unionScale = std::max(scale, otherScale);
  int unionPrecision = std::min((int)MaxPrecision, integerDigits + unionScale);
  return new (__FILE__, __LINE__, 0)
    sqlDecimalValue(getQuery(), unionPrecision, unionScale, std::max(sqlType, otherType));
}

int sqlDecimalValue::isAssignableFrom(const sqlValueBase *other) const
{
  return other->isNumber() || other->isInterval() || other->isEnum() || other->isDate() ||
         other->isChar();
}

int sqlDecimalValue::assign(const sqlValueBase *other)
{
  if (other->isNumber() || other->isInterval() || other->isEnum()) {
    fcDecInt d;
    if (other->toDecimal(&d, scale) != 0)
      return -1;
    return setDecimal(d);
  }
  if (other->isDate())
    return store(fcDecInt(ucDate::dayOfEpoch(other->getDate())), 0);
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  return -1;
}

int sqlDecimalValue::compare(const sqlValueBase *other) const
{
  if (!other->isNumber())
    return -1;
  if (isWider(other))
    return -other->compare(this);
  fcDecInt a = value, b;
  int sb = other->getScale();
  if (other->toDecimal(&b, sb) != 0)
    return -1;
  int ga = a.getSign(), gb = b.getSign();
  if (ga != gb)
    return ga < gb ? -1 : 1;
  // Aligning the scales can overflow: the operand multiplied up is then the
  // larger in magnitude.
  if (scale < sb && a.multPow10(sb - scale) != 0)
    return ga > 0 ? 1 : -1;
  if (sb < scale && b.multPow10(scale - sb) != 0)
    return gb > 0 ? -1 : 1;
  int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int sqlDecimalValue::math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b)
{
  if (!a->isNumber() || !b->isNumber())
    return -1;
  int sx = a->isExactNumber() ? a->getScale() : InexactScale;
  int sy = b->isExactNumber() ? b->getScale() : InexactScale;
  fcDecInt x, y;
  if (a->toDecimal(&x, sx) != 0 || b->toDecimal(&y, sy) != 0)
    return -1;
  fcDecInt r;
  int sr;
  switch (op) {
    case SQL::Add:
    case SQL::Subtract:
      if (sx < sy && x.multPow10(sy - sx) != 0)
        return -1;
      if (sy < sx && y.multPow10(sx - sy) != 0)
        return -1;
      r = x;
      if ((op == SQL::Add ? r.add(y) : r.subtract(y)) != 0)
        return -1;
      sr = std::max(sx, sy);
      break;
    case SQL::Multiply:
      r = x;
      if (r.multiply(y) != 0)
        return -1;
      sr = sx + sy;
      // More than 36 digits after the point are cut, so the product keeps
      // its magnitude.
      if (sr > MaxDigits) {
        r.divPow10(sr - MaxDigits, nullptr);
        sr = MaxDigits;
      }
      break;
    case SQL::Divide: {
      if (y.getSign() == 0)
        return 1;
      if (x.getSign() == 0) {
        sr = 0;
        break;
      }
      char q[MaxDigits];
      int nq;
      longDivide(x, sx, y, sy, q, &nq, &sr);
      if (r.fromBCDStr(q, nq, x.getSign() * y.getSign()) != 0)
        return -1;
      if (sr < 0) {
        if (r.multPow10(-sr) != 0)
          return -1;
        sr = 0;
      }
      break;
    }
    default:
      return -1;
  }
  return store(r, sr);
}

int sqlDecimalValue::negate()
{
  if (!isNull())
    value.negate();
  return 0;
}
