#include "qx/pc/sql/sqlIntervalValue.h"

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/sql/sqlDecimalValue.h"

namespace {

const int MaxDigits = fcDecInt::MaxDigits;

int clamp(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// How many of a field make one of the next coarser field (0: none within a
// class).
int perCoarser(SQL::DateTimeField f)
{
  switch (f) {
    case SQL::Second:
    case SQL::Minute:
      return 60;
    case SQL::Hour:
      return 24;
    case SQL::Month:
      return 12;
    default:
      return 0;
  }
}

// The separator written before a subordinate field.
char separatorOf(SQL::DateTimeField f)
{
  return f == SQL::Month ? '-' : (f == SQL::Hour ? ' ' : ':');
}

bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

// The digits [from, from + n) of the 36 as a number.
fcDecInt slice(const char *bcd, int from, int n)
{
  fcDecInt d;
  d.fromBCDStr(bcd + from, n, 1);
  return d;
}

int mulBy(fcDecInt *d, long long k)
{
  return d->multiply(fcDecInt(k));
}

void divBy(fcDecInt *d, long long k, fcDecInt *rest)
{
  d->divide(fcDecInt(k), rest);
}

long long pow10(int n)
{
  long long p = 1;
  while (n-- > 0)
    p *= 10;
  return p;
}

}  // namespace

const SQL::DateTimeField sqlIntervalValue::MSF[SQL::IntervalUnitCount] = {
  SQL::Year, SQL::Year, SQL::Month, SQL::Day,    SQL::Day,    SQL::Day,   SQL::Day,
  SQL::Hour, SQL::Hour, SQL::Hour,  SQL::Minute, SQL::Minute, SQL::Second,
};
const SQL::DateTimeField sqlIntervalValue::LSF[SQL::IntervalUnitCount] = {
  SQL::Year, SQL::Month,  SQL::Month,  SQL::Day,    SQL::Hour,   SQL::Minute, SQL::Second,
  SQL::Hour, SQL::Minute, SQL::Second, SQL::Minute, SQL::Second, SQL::Second,
};
const sqlValueBase::CompClass sqlIntervalValue::CompClassOf[SQL::IntervalUnitCount] = {
  YearMonthClass, YearMonthClass, YearMonthClass, DayTimeClass, DayTimeClass,
  DayTimeClass,   DayTimeClass,   DayTimeClass,   DayTimeClass, DayTimeClass,
  DayTimeClass,   DayTimeClass,   DayTimeClass,
};

sqlIntervalValue::sqlIntervalValue(sqlQueryRep *query, SQL::IntervalUnit u, int lead, int frac)
  : sqlValueBase(query, IntervalType, CompClassOf[clamp(u, 0, SQL::IntervalUnitCount - 1)]),
    unit((SQL::IntervalUnit)clamp(u, 0, SQL::IntervalUnitCount - 1)),
    leading(clamp(lead, MinLeading, MaxLeading)),
    fraction(LSF[unit] == SQL::Second ? clamp(frac, 0, MaxFraction) : 0),
    totalDigits(leading + 2 * (MSF[unit] - LSF[unit]) + fraction),
    digits()
{
}

SQL::IntervalUnit sqlIntervalValue::formIntervalUnit(SQL::DateTimeField high,
                                                     SQL::DateTimeField low)
{
  switch (high) {
    case SQL::Second:
      return SQL::IntervalSecond;
    case SQL::Minute:
      return low == SQL::Minute ? SQL::IntervalMinute : SQL::IntervalMinuteToSecond;
    case SQL::Hour:
      return low == SQL::Hour ? SQL::IntervalHour
                              : (low == SQL::Minute ? SQL::IntervalHourToMinute
                                                    : SQL::IntervalHourToSecond);
    case SQL::Day:
      return low == SQL::Day ? SQL::IntervalDay
                             : (low == SQL::Hour ? SQL::IntervalDayToHour
                                                 : (low == SQL::Minute ? SQL::IntervalDayToMinute
                                                                       : SQL::IntervalDayToSecond));
    case SQL::Month:
      return SQL::IntervalMonth;
    default:
      return low == SQL::Year ? SQL::IntervalYear : SQL::IntervalYearToMonth;
  }
}

int sqlIntervalValue::normalize(fcDecInt *d, SQL::IntervalUnit u, int frac, SQL::DateTimeField f,
                                int toFrac, int round)
{
  int sign = d->getSign();
  char bcd[MaxDigits];
  d->toBCDStr(bcd, MaxDigits, 1);
  int sub = MSF[u] - LSF[u];
  int low = frac + 2 * sub;
  // The count of the unit's finest field, fraction digits included.
  fcDecInt total = slice(bcd, 0, MaxDigits - low);
  for (int k = 0; k < sub; k++) {
    SQL::DateTimeField field = (SQL::DateTimeField)(MSF[u] - 1 - k);
    if (mulBy(&total, perCoarser(field)) != 0 ||
        total.add(slice(bcd, MaxDigits - low + 2 * k, 2)) != 0)
      return -1;
  }
  if (frac > 0 && (total.multPow10(frac) != 0 || total.add(slice(bcd, MaxDigits - frac, frac)) != 0))
    return -1;

  SQL::DateTimeField from = LSF[u];
  if (f < from) {
    // Finer: multiply down to f, and add the wanted fraction digits.
    for (int field = from - 1; field >= f; field--)
      if (mulBy(&total, perCoarser((SQL::DateTimeField)field)) != 0)
        return -1;
    if (f == SQL::Second && total.multPow10(toFrac) != 0)
      return -1;
  } else if (f == from) {
    if (f == SQL::Second && sqlDecimalValue::adjust(total, frac, sqlDecimalValue::MaxPrecision,
                                                    toFrac, round) != 0)
      return -1;
  } else {
    // Coarser: the fraction and the finer fields are cut.
    total.divPow10(frac, nullptr);
    for (int field = from; field < f; field++)
      divBy(&total, perCoarser((SQL::DateTimeField)field), nullptr);
  }
  if (sign < 0)
    total.negate();
  *d = total;
  return 0;
}

void sqlIntervalValue::unitize(fcDecInt *d, SQL::IntervalUnit u, int frac)
{
  int sign = d->getSign();
  fcDecInt rest = *d, fracPart, part;
  if (sign < 0)
    rest.negate();
  if (frac > 0)
    divBy(&rest, pow10(frac), &fracPart);
  fcDecInt fields[SQL::DateTimeFieldCount];
  for (int field = LSF[u]; field < MSF[u]; field++) {
    divBy(&rest, perCoarser((SQL::DateTimeField)field), &part);
    fields[field] = part;
  }
  // rest is the leading count; each further field takes two digits.
  for (int field = MSF[u] - 1; field >= LSF[u]; field--) {
    mulBy(&rest, 100);
    rest.add(fields[field]);
  }
  if (frac > 0) {
    rest.multPow10(frac);
    rest.add(fracPart);
  }
  if (sign < 0)
    rest.negate();
  *d = rest;
}

int sqlIntervalValue::convert(fcDecInt *d, SQL::IntervalUnit u, int frac, SQL::IntervalUnit to,
                              int toFrac, int round)
{
  if (u < 0 || u >= SQL::IntervalUnitCount || to < 0 || to >= SQL::IntervalUnitCount ||
      CompClassOf[u] != CompClassOf[to])
    return -1;
  frac = LSF[u] == SQL::Second ? clamp(frac, 0, MaxFraction) : 0;
  toFrac = LSF[to] == SQL::Second ? clamp(toFrac, 0, MaxFraction) : 0;
  if (u == to && frac == toFrac)
    return 0;
  if (normalize(d, u, frac, LSF[to], toFrac, round) != 0)
    return -1;
  // More than 36 digits of fields cannot be laid out.
  if (d->getLength() + 2 * (MSF[to] - LSF[to]) > MaxDigits)
    return -1;
  unitize(d, to, toFrac);
  return 0;
}

int sqlIntervalValue::parse(const char *text, int n, SQL::DateTimeField msf, fcDecInt *out,
                            SQL::DateTimeField *lsf, int *fracDigits)
{
  int i = 0;
  bool negative = false;
  if (n > 0 && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i++;
  }
  int start = i;
  long long lead = 0;
  int significant = 0;
  for (; i < n && isDigit(text[i]); i++) {
    if (significant > 0 || text[i] != '0')
      significant++;
    if (significant > MaxLeading)
      return -1;
    lead = lead * 10 + (text[i] - '0');
  }
  if (i == start)
    return -1;
  fcDecInt r(lead);
  SQL::DateTimeField field = msf;
  int fd = 0;
  while (i < n) {
    char c = text[i++];
    SQL::DateTimeField next;
    if (field == SQL::Year && c == '-')
      next = SQL::Month;
    else if (field == SQL::Day && c == ' ')
      next = SQL::Hour;
    else if ((field == SQL::Hour || field == SQL::Minute) && c == ':')
      next = (SQL::DateTimeField)(field - 1);
    else if (field == SQL::Second && c == '.') {
      long long f = 0;
      for (; i < n; i++) {
        if (!isDigit(text[i]))
          return -1;
        if (fd < MaxFraction) {
          f = f * 10 + (text[i] - '0');
          fd++;
        }
      }
      r.multPow10(fd);
      r.add(fcDecInt(f));
      break;
    } else
      return -1;
    int v = 0, nd = 0;
    for (; i < n && isDigit(text[i]) && nd < 2; i++, nd++)
      v = v * 10 + (text[i] - '0');
    if (nd == 0 || v >= perCoarser(next))
      return -1;
    mulBy(&r, 100);
    r.add(fcDecInt(v));
    field = next;
    if (field == SQL::Month && i < n)
      return -1;
  }
  if (negative)
    r.negate();
  *out = r;
  *lsf = field;
  *fracDigits = fd;
  return 0;
}

void sqlIntervalValue::describeType(fcOutStream &s) const
{
  s << "INTERVAL " << SQL::dateTimeFieldName(MSF[unit]) << "(" << leading;
  if (MSF[unit] == LSF[unit]) {
    if (LSF[unit] == SQL::Second)
      s << "," << fraction;
    s << ")";
  } else if (LSF[unit] != SQL::Second) {
    s << ") TO " << SQL::dateTimeFieldName(LSF[unit]);
  } else {
    s << ") TO SECOND(" << fraction << ")";
  }
}

int sqlIntervalValue::getCharWidth() const
{
  return 1 + leading + 3 * (MSF[unit] - LSF[unit]) + (fraction > 0 ? fraction + 1 : 0);
}

void sqlIntervalValue::nullify()
{
  digits = fcDecInt();
  setNull();
}

int sqlIntervalValue::fromChar(const char *text, int length)
{
  int n = trimBlanks(&text, length);
  fcDecInt d;
  SQL::DateTimeField last;
  int fd;
  if (n <= 0 || parse(text, n, MSF[unit], &d, &last, &fd) != 0 || last != LSF[unit])
    return -1;
  if (sqlDecimalValue::adjust(d, fd, sqlDecimalValue::MaxPrecision, fraction, rounding()) != 0)
    return -1;
  return setInterval(d, unit, fraction);
}

void sqlIntervalValue::toChar(fcOutStream &s) const
{
  char bcd[MaxDigits], text[48];
  digits.toBCDStr(bcd, MaxDigits, 1);
  int sub = MSF[unit] - LSF[unit], low = fraction + 2 * sub, n = 0;
  if (digits.getSign() < 0)
    text[n++] = '-';
  int first = 0;
  while (first < MaxDigits - low - 1 && bcd[first] == 0)
    first++;
  for (int i = first; i < MaxDigits - low; i++)
    text[n++] = (char)('0' + bcd[i]);
  for (int k = 0; k < sub; k++) {
    text[n++] = separatorOf((SQL::DateTimeField)(MSF[unit] - 1 - k));
    text[n++] = (char)('0' + bcd[MaxDigits - low + 2 * k]);
    text[n++] = (char)('0' + bcd[MaxDigits - low + 2 * k + 1]);
  }
  if (fraction > 0) {
    text[n++] = '.';
    for (int i = MaxDigits - fraction; i < MaxDigits; i++)
      text[n++] = (char)('0' + bcd[i]);
  }
  s.write(text, n);
}

void sqlIntervalValue::toHex(fcOutStream &s) const
{
  unsigned char packed[fcDecInt::PackedBytes];
  digits.toPacked(packed);
  s.writeHex(packed, fcDecInt::PackedBytes);
}

int sqlIntervalValue::setInterval(const fcDecInt &d, SQL::IntervalUnit u, int frac)
{
  fcDecInt v = d;
  if (convert(&v, u, frac, unit, fraction, rounding()) != 0 || v.getLength() > totalDigits)
    return -1;
  digits = v;
  clearNull();
  return 0;
}

fcDecInt sqlIntervalValue::getInterval(SQL::IntervalUnit u, int frac) const
{
  fcDecInt v = digits;
  if (convert(&v, unit, fraction, u, frac, rounding()) != 0)
    return fcDecInt();
  return v;
}

int sqlIntervalValue::toLargeInt(long long *out) const
{
  fcDecInt d = digits;
  if (sqlDecimalValue::adjust(d, fraction, sqlDecimalValue::MaxPrecision, 0, rounding()) != 0 ||
      !d.fitsInInt64())
    return -1;
  *out = d.toInt64();
  return 0;
}

int sqlIntervalValue::toInteger(int *out) const
{
  long long v;
  if (toLargeInt(&v) != 0 || v < -2147483648LL || v > 2147483647LL)
    return -1;
  *out = (int)v;
  return 0;
}

int sqlIntervalValue::toSmallInt(short *out) const
{
  long long v;
  if (toLargeInt(&v) != 0 || v < -32768 || v > 32767)
    return -1;
  *out = (short)v;
  return 0;
}

int sqlIntervalValue::toDecimal(fcDecInt *out, int scale) const
{
  return sqlDecimalValue::rescale(digits, fraction, scale, rounding(), out);
}

int sqlIntervalValue::toFloat(double *out) const
{
  *out = sqlDecimalValue::decimal2Float(digits, fraction);
  return 0;
}

sqlValueBase *sqlIntervalValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlIntervalValue(getQuery(), unit, leading, fraction);
}

sqlValueBase *sqlIntervalValue::unionType(const sqlValueBase *other) const
{
  if (other == nullptr || !other->isInterval() || other->getCompClass() != getCompClass())
    return nullptr;
  SQL::DateTimeField high = other->getHighField() > MSF[unit] ? other->getHighField() : MSF[unit];
  SQL::DateTimeField low = other->getLowField() < LSF[unit] ? other->getLowField() : LSF[unit];
  int lead = other->getPrecision() > leading ? other->getPrecision() : leading;
  int frac = other->getScale() > fraction ? other->getScale() : fraction;
  return new (__FILE__, __LINE__, 0)
    sqlIntervalValue(getQuery(), formIntervalUnit(high, low), lead, frac);
}

int sqlIntervalValue::isAssignableFrom(const sqlValueBase *other) const
{
  if (other->isInterval())
    return other->getCompClass() == getCompClass();
  if (other->isNumber() || other->isEnum())
    return MSF[unit] == LSF[unit];
  return other->isChar();
}

int sqlIntervalValue::assign(const sqlValueBase *other)
{
  if (other->isInterval()) {
    if (other->getCompClass() != getCompClass())
      return -1;
    SQL::IntervalUnit u = other->getIntervalUnit();
    return setInterval(other->getInterval(u, other->getScale()), u, other->getScale());
  }
  if ((other->isNumber() || other->isEnum()) && MSF[unit] == LSF[unit]) {
    fcDecInt d;
    if (other->toDecimal(&d, fraction) != 0)
      return -1;
    return setInterval(d, unit, fraction);
  }
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  return -1;
}

int sqlIntervalValue::compare(const sqlValueBase *other) const
{
  if (!other->isInterval() || other->getCompClass() != getCompClass())
    return -1;
  SQL::IntervalUnit ou = other->getIntervalUnit();
  int of = other->getScale();
  fcDecInt a = digits, b = other->getInterval(ou, of);
  if (ou != unit || of != fraction) {
    SQL::DateTimeField f = LSF[ou] < LSF[unit] ? LSF[ou] : LSF[unit];
    int frac = of > fraction ? of : fraction;
    if (normalize(&a, unit, fraction, f, frac, rounding()) != 0 ||
        normalize(&b, ou, of, f, frac, rounding()) != 0)
      return -1;
  }
  int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int sqlIntervalValue::math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b)
{
  if (!a->isInterval() || !b->isInterval() || a->getCompClass() != getCompClass() ||
      b->getCompClass() != getCompClass())
    return -1;
  fcDecInt x = a->getInterval(a->getIntervalUnit(), a->getScale());
  fcDecInt y = b->getInterval(b->getIntervalUnit(), b->getScale());
  if (normalize(&x, a->getIntervalUnit(), a->getScale(), LSF[unit], fraction, rounding()) != 0 ||
      normalize(&y, b->getIntervalUnit(), b->getScale(), LSF[unit], fraction, rounding()) != 0)
    return -1;
  if ((op == SQL::Subtract ? x.subtract(y) : x.add(y)) != 0)
    return -1;
  if (x.getLength() + 2 * (MSF[unit] - LSF[unit]) > MaxDigits)
    return -1;
  unitize(&x, unit, fraction);
  return setInterval(x, unit, fraction);
}

int sqlIntervalValue::negate()
{
  if (!isNull())
    digits.negate();
  return 0;
}

fcDecInt sqlIntervalValue::extractField(SQL::DateTimeField f) const
{
  if (f > MSF[unit] || f < LSF[unit])
    return fcDecInt();
  char bcd[MaxDigits];
  digits.toBCDStr(bcd, MaxDigits, 1);
  // The field's digits end where the finer fields (and the fraction) begin;
  // the seconds keep their fraction.
  int end = MaxDigits - fraction - 2 * (f - LSF[unit]);
  if (f == SQL::Second)
    end = MaxDigits;
  int start = f == MSF[unit] ? 0 : MaxDigits - fraction - 2 * (f - LSF[unit]) - 2;
  fcDecInt v = slice(bcd, start, end - start);
  if (digits.getSign() < 0)
    v.negate();
  return v;
}
