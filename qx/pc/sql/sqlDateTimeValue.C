#include "qx/pc/sql/sqlDateTimeValue.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>

#include "qx/pc/fc/fcCLocale.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/sql/sqlQueryRep.h"

namespace {

const long long MicrosPerDay = 86400000000LL;

bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

// The digits from text[*i] up to `end`: how many there were and, while
// there are few enough to matter, their value.
int readDigits(const char *text, int end, int *i, int *value)
{
  int n = 0, v = 0;
  while (*i < end && isDigit(text[*i])) {
    if (n < 9)
      v = v * 10 + (text[*i] - '0');
    n++;
    (*i)++;
  }
  *value = v;
  return n;
}

// A count of an interval as an int.
int toInt(fcDecInt d, bool negate, int *out)
{
  if (negate)
    d.negate();
  if (!d.fitsInInt32())
    return -1;
  *out = d.toInt32();
  return 0;
}

void writeFormatted(fcOutStream &s, const char *format, ...) __attribute__((format(printf, 2, 3)));

void writeFormatted(fcOutStream &s, const char *format, ...)
{
  char text[64];
  locale_t old = uselocale(fcCLocale());
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  uselocale(old);
  s.write(text, n < (int)sizeof(text) ? n : (int)sizeof(text) - 1);
}

fcDate currentDateOf(const sqlQueryRep *q)
{
  return q != nullptr ? q->getCurrentDate() : fcDate(fcDate::Min);
}

SQL::DateTimeFormat formatOf(const sqlQueryRep *q)
{
  return q != nullptr ? q->getDateTimeFormat() : SQL::ISO;
}

}  // namespace

int sqlDateTimeText::readDate(const char *text, int length, fcDate *out)
{
  int look = length < 10 ? length : 10;
  if (text == nullptr || look < 6)
    return -1;
  int i = 0, g[3], n[3];
  char sep = 0;
  for (int k = 0; k < 3; k++) {
    n[k] = readDigits(text, look, &i, &g[k]);
    if (n[k] == 0)
      return -1;
    if (k == 2)
      break;
    if (i >= look)
      return -1;
    char c = text[i++];
    if (k == 0 && c != '-' && c != '/' && c != '.')
      return -1;
    if (k == 0)
      sep = c;
    else if (c != sep)
      return -1;
  }
  // Which group is which, by the separator.
  int yi = sep == '-' ? 0 : 2, mi = sep == '.' ? 1 : (sep == '/' ? 0 : 1),
      di = sep == '-' ? 2 : (sep == '/' ? 1 : 0);
  if ((n[yi] != 2 && n[yi] != 4) || n[mi] > 2 || n[di] > 2)
    return -1;
  int y = g[yi], m = g[mi], d = g[di];
  if (n[yi] == 2)
    y += y <= 50 ? 2000 : 1900;
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > fcDate::daysInMonth(y, m))
    return -1;
  *out = fcDate(y, m, d);
  return i;
}

int sqlDateTimeText::readTime(const char *text, int length, fcTime *out)
{
  int look = length < 18 ? length : 18;
  if (text == nullptr || look < 2)
    return -1;
  bool letter = false;
  for (int k = 0; k < look; k++)
    letter = letter || isalpha_l((unsigned char)text[k], fcCLocale());
  int i = 0, h, m = 0, s = 0, us = 0, n;

  if (letter) {
    // Each digit group must be followed by more text: the AM or PM.
    n = readDigits(text, look, &i, &h);
    if (n < 1 || n > 2 || i >= look)
      return -1;
    if (text[i] == ':') {
      i++;
      n = readDigits(text, look, &i, &m);
      if (n < 1 || n > 2 || i >= look)
        return -1;
      if (text[i] == ':') {
        i++;
        n = readDigits(text, look, &i, &s);
        if (n < 1 || n > 2 || i >= look)
          return -1;
      }
    }
    if (text[i] == ' ' && ++i >= look)
      return -1;
    char c = text[i++];
    bool pm = c == 'P' || c == 'p';
    if (!pm && c != 'A' && c != 'a')
      return -1;
    if (i < look && (text[i] == 'M' || text[i] == 'm'))
      i++;
    if (h > 12 || (pm && h < 1) || m > 59 || s > 59)
      return -1;
    if (pm && h < 12)
      h += 12;
    else if (!pm && h == 12)
      h = 0;
    *out = fcTime(h, m, s, 0);
    return i;
  }

  n = readDigits(text, look, &i, &h);
  if (n < 1 || n > 2 || i >= look)
    return -1;
  char sep = text[i++];
  if (sep != ':' && sep != '.' && sep != ',')
    return -1;
  n = readDigits(text, look, &i, &m);
  if (n < 1 || n > 2)
    return -1;
  int consumed = i;
  if (i < look && text[i] == sep) {
    i++;
    n = readDigits(text, look, &i, &s);
    if (n < 1 || n > 2)
      return -1;
    consumed = i;
    if (i + 1 < look && text[i] == '.' && isDigit(text[i + 1])) {
      i++;
      int digits = 0;
      for (; i < look && isDigit(text[i]); i++, digits++)
        if (digits < 6)
          us = us * 10 + (text[i] - '0');
      for (; digits < 6; digits++)
        us *= 10;
      consumed = i;
    } else if (i >= look || text[i] != '.') {
      // What follows the seconds is not examined.
      consumed = look;
    }
  }
  if (h == 24 && m == 0 && s == 0 && us == 0)
    h = 0;
  if (h > 23 || m > 59 || s > 59)
    return -1;
  *out = fcTime(h, m, s, us);
  return consumed;
}

int sqlDateTimeText::readTimestamp(const char *text, int length, fcTimestamp *out)
{
  fcDate d;
  fcTime t;
  int nd = readDate(text, length, &d);
  if (nd < 0)
    return -1;
  if (nd < length) {
    if (text[nd] != '-' && text[nd] != ' ')
      return -1;
    int nt = readTime(text + nd + 1, length - nd - 1, &t);
    if (nt < 0)
      return -1;
    nd += 1 + nt;
  }
  *out = fcTimestamp(d, t);
  return nd;
}

void sqlDateTimeText::writeDate(fcOutStream &s, const fcDate &d, SQL::DateTimeFormat f)
{
  if (f == SQL::USA)
    writeFormatted(s, "%2.2d/%2.2d/%4.4d", d.month(), d.day(), d.year());
  else if (f == SQL::EUR)
    writeFormatted(s, "%2.2d.%2.2d.%4.4d", d.day(), d.month(), d.year());
  else
    writeFormatted(s, "%4.4d-%2.2d-%2.2d", d.year(), d.month(), d.day());
}

void sqlDateTimeText::writeTime(fcOutStream &s, const fcTime &t, SQL::DateTimeFormat f,
                                bool fraction)
{
  int h = t.hour(), m = t.minute(), sec = t.second(), us = t.microsecond();
  if (f == SQL::USA) {
    const char *half = h > 11 ? "PM" : "AM";
    int h12 = h > 12 ? h - 12 : h;
    if (fraction)
      writeFormatted(s, "%2.2d:%2.2d:%2.2d.%6.6d %s", h12, m, sec, us, half);
    else
      writeFormatted(s, "%2.2d:%2.2d:%2.2d %s", h12, m, sec, half);
  } else if (f == SQL::EUR) {
    if (fraction)
      writeFormatted(s, "%2.2d.%2.2d.%2.2d.%6.6d", h, m, sec, us);
    else
      writeFormatted(s, "%2.2d.%2.2d.%2.2d", h, m, sec);
  } else {
    if (fraction)
      writeFormatted(s, "%2.2d:%2.2d:%2.2d.%6.6d", h, m, sec, us);
    else
      writeFormatted(s, "%2.2d:%2.2d:%2.2d", h, m, sec);
  }
}

// DATE

sqlDateValue::sqlDateValue(sqlQueryRep *query)
  : sqlValueBase(query, DateType, DateClass), date(fcDate::Min)
{
}

void sqlDateValue::describeType(fcOutStream &s) const
{
  s << "DATE";
}

void sqlDateValue::nullify()
{
  date = fcDate(fcDate::Min);
  setNull();
}

int sqlDateValue::setDate(const fcDate &d)
{
  if (d.isError())
    return -1;
  date = d;
  clearNull();
  return 0;
}

int sqlDateValue::fromChar(const char *text, int length)
{
  int n = trimBlanks(&text, length);
  fcDate d(fcDate::Min);
  if (n > 0 && sqlDateTimeText::readDate(text, n, &d) != n)
    return -1;
  return setDate(d);
}

void sqlDateValue::toChar(fcOutStream &s) const
{
  formatDateTime(s, formatOf(getQuery()));
}

void sqlDateValue::formatDateTime(fcOutStream &s, SQL::DateTimeFormat f) const
{
  sqlDateTimeText::writeDate(s, date, f);
}

void sqlDateValue::toHex(fcOutStream &s) const
{
  unsigned char b[4] = {(unsigned char)(date.year() / 100), (unsigned char)(date.year() % 100),
                        (unsigned char)date.month(), (unsigned char)date.day()};
  s.writeHex(b, 4);
}

sqlValueBase *sqlDateValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlDateValue(getQuery());
}

sqlValueBase *sqlDateValue::unionType(const sqlValueBase *other) const
{
  return other != nullptr && other->isDate() ? cloneType() : nullptr;
}

int sqlDateValue::isAssignableFrom(const sqlValueBase *other) const
{
  return other->isDate() || other->isNumber() || other->isTimestamp() || other->isChar();
}

int sqlDateValue::assign(const sqlValueBase *other)
{
  if (other->isDate())
    return setDate(other->getDate());
  if (other->isTimestamp())
    return setDate(other->getTimestamp().date());
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  if (other->isNumber()) {
    // N days after 0001-01-01.
    int days;
    if (other->toInteger(&days) != 0 || days <= 0)
      return -1;
    fcDate d(fcDate::Min);
    d.addDays(days);
    return setDate(d);
  }
  return -1;
}

int sqlDateValue::compare(const sqlValueBase *other) const
{
  if (!other->isDate())
    return -1;
  int r = date.compare(other->getDate());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int sqlDateValue::math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b)
{
  if ((op != SQL::Add && op != SQL::Subtract) || !a->isDate() || !b->isInterval())
    return -1;
  fcDate d = a->getDate();
  int n;
  if (b->isYearMonthInterval()) {
    if (toInt(b->getInterval(SQL::IntervalMonth, 0), op == SQL::Subtract, &n) != 0)
      return -1;
    d.addMonths(n);
  } else {
    if (toInt(b->getInterval(SQL::IntervalDay, 0), op == SQL::Subtract, &n) != 0)
      return -1;
    d.addDays(n);
  }
  return setDate(d);
}

fcDecInt sqlDateValue::extractField(SQL::DateTimeField f) const
{
  switch (f) {
    case SQL::Day:
      return fcDecInt(date.day());
    case SQL::Month:
      return fcDecInt(date.month());
    case SQL::Year:
      return fcDecInt(date.year());
    default:
      return fcDecInt();
  }
}

int sqlDateValue::intervalBetween(const sqlValueBase *other, sqlValueBase *result) const
{
  if (!other->isDate() || !result->isInterval())
    return -1;
  if (result->isYearMonthInterval())
    return result->setInterval(fcDecInt(date.intervalMonths(other->getDate())),
                               SQL::IntervalMonth, 0);
  return result->setInterval(fcDecInt(date.intervalDays(other->getDate())), SQL::IntervalDay, 0);
}

// TIME

sqlTimeValue::sqlTimeValue(sqlQueryRep *query)
  : sqlValueBase(query, TimeType, TimeClass), time(fcTime::Min)
{
}

void sqlTimeValue::describeType(fcOutStream &s) const
{
  s << "TIME";
}

void sqlTimeValue::nullify()
{
  time = fcTime(fcTime::Min);
  setNull();
}

int sqlTimeValue::setTime(const fcTime &t)
{
  if (t.isError())
    return -1;
  time = t;
  clearNull();
  return 0;
}

int sqlTimeValue::fromChar(const char *text, int length)
{
  int n = trimBlanks(&text, length);
  fcTime t(fcTime::Min);
  if (n > 0 && sqlDateTimeText::readTime(text, n, &t) != n)
    return -1;
  return setTime(t);
}

void sqlTimeValue::toChar(fcOutStream &s) const
{
  formatDateTime(s, formatOf(getQuery()));
}

void sqlTimeValue::formatDateTime(fcOutStream &s, SQL::DateTimeFormat f) const
{
  sqlDateTimeText::writeTime(s, time, f, false);
}

void sqlTimeValue::toHex(fcOutStream &s) const
{
  unsigned char b[3] = {(unsigned char)time.hour(), (unsigned char)time.minute(),
                        (unsigned char)time.second()};
  s.writeHex(b, 3);
}

sqlValueBase *sqlTimeValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlTimeValue(getQuery());
}

sqlValueBase *sqlTimeValue::unionType(const sqlValueBase *other) const
{
  return other != nullptr && other->isTime() ? cloneType() : nullptr;
}

int sqlTimeValue::isAssignableFrom(const sqlValueBase *other) const
{
  return other->isTime() || other->isTimestamp() || other->isChar();
}

int sqlTimeValue::assign(const sqlValueBase *other)
{
  if (other->isTime())
    return setTime(other->getTime());
  if (other->isTimestamp())
    return setTime(other->getTimestamp().time());
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  return -1;
}

int sqlTimeValue::compare(const sqlValueBase *other) const
{
  if (!other->isTime())
    return -1;
  int r = time.compare(other->getTime());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int sqlTimeValue::math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b)
{
  if ((op != SQL::Add && op != SQL::Subtract) || !a->isTime() || !b->isDayTimeInterval())
    return -1;
  // Whole seconds, reduced to less than a day with the interval's sign.
  fcDecInt seconds = b->getInterval(SQL::IntervalSecond, 0), rest;
  if (op == SQL::Subtract)
    seconds.negate();
  seconds.divide(fcDecInt(86400), &rest);
  fcTime t = a->getTime();
  t.addSeconds(rest.toInt32(), 0);
  return setTime(t);
}

fcDecInt sqlTimeValue::extractField(SQL::DateTimeField f) const
{
  switch (f) {
    case SQL::Second:
      return fcDecInt(time.second());
    case SQL::Minute:
      return fcDecInt(time.minute());
    case SQL::Hour:
      return fcDecInt(time.hour());
    default:
      return fcDecInt();
  }
}

int sqlTimeValue::intervalBetween(const sqlValueBase *other, sqlValueBase *result) const
{
  if (!other->isTime() || !result->isDayTimeInterval())
    return -1;
  return result->setInterval(fcDecInt(time.intervalSeconds(other->getTime(), nullptr)),
                             SQL::IntervalSecond, 0);
}

// TIMESTAMP

sqlTimestampValue::sqlTimestampValue(sqlQueryRep *query)
  : sqlValueBase(query, TimestampType, TimestampClass), timestamp(fcTimestamp::Min)
{
}

void sqlTimestampValue::describeType(fcOutStream &s) const
{
  s << "TIMESTAMP";
}

void sqlTimestampValue::nullify()
{
  timestamp = fcTimestamp(fcTimestamp::Min);
  setNull();
}

int sqlTimestampValue::setTimestamp(const fcTimestamp &t)
{
  if (t.isError())
    return -1;
  timestamp = t;
  clearNull();
  return 0;
}

int sqlTimestampValue::fromChar(const char *text, int length)
{
  int n = trimBlanks(&text, length);
  fcTimestamp t(fcTimestamp::Min);
  if (n > 0 && sqlDateTimeText::readTimestamp(text, n, &t) != n)
    return -1;
  return setTimestamp(t);
}

void sqlTimestampValue::toChar(fcOutStream &s) const
{
  formatDateTime(s, formatOf(getQuery()));
}

void sqlTimestampValue::formatDateTime(fcOutStream &s, SQL::DateTimeFormat f) const
{
  sqlDateTimeText::writeDate(s, timestamp.date(), f);
  s << ' ';
  sqlDateTimeText::writeTime(s, timestamp.time(), f, true);
}

void sqlTimestampValue::toHex(fcOutStream &s) const
{
  const fcDate &d = timestamp.date();
  const fcTime &t = timestamp.time();
  int us = t.microsecond();
  unsigned char b[10] = {(unsigned char)(d.year() / 100), (unsigned char)(d.year() % 100),
                         (unsigned char)d.month(),        (unsigned char)d.day(),
                         (unsigned char)t.hour(),         (unsigned char)t.minute(),
                         (unsigned char)t.second(),       (unsigned char)(us / 10000),
                         (unsigned char)(us / 100 % 100), (unsigned char)(us % 100)};
  s.writeHex(b, 10);
}

sqlValueBase *sqlTimestampValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlTimestampValue(getQuery());
}

sqlValueBase *sqlTimestampValue::unionType(const sqlValueBase *other) const
{
  return other != nullptr && other->isTimestamp() ? cloneType() : nullptr;
}

int sqlTimestampValue::isAssignableFrom(const sqlValueBase *other) const
{
  return other->isTimestamp() || other->isDate() || other->isTime() || other->isChar();
}

int sqlTimestampValue::assign(const sqlValueBase *other)
{
  if (other->isTimestamp())
    return setTimestamp(other->getTimestamp());
  if (other->isDate())
    return setTimestamp(fcTimestamp(other->getDate(), fcTime(fcTime::Min)));
  if (other->isTime())
    return setTimestamp(fcTimestamp(currentDateOf(getQuery()), other->getTime()));
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  return -1;
}

int sqlTimestampValue::compare(const sqlValueBase *other) const
{
  if (!other->isTimestamp())
    return -1;
  int r = timestamp.compare(other->getTimestamp());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int sqlTimestampValue::math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b)
{
  if ((op != SQL::Add && op != SQL::Subtract) || !a->isTimestamp() || !b->isInterval())
    return -1;
  fcTimestamp t = a->getTimestamp();
  if (b->isYearMonthInterval()) {
    int n;
    if (toInt(b->getInterval(SQL::IntervalMonth, 0), op == SQL::Subtract, &n) != 0)
      return -1;
    t.addMonths(n);
    return setTimestamp(t);
  }
  // Microseconds split into days and the rest of a day, each with the
  // interval's sign; the rest goes first so that it carries into the date.
  fcDecInt micros = b->getInterval(SQL::IntervalSecond, 6), rest;
  if (op == SQL::Subtract)
    micros.negate();
  micros.divide(fcDecInt(MicrosPerDay), &rest);
  int days;
  if (toInt(micros, false, &days) != 0)
    return -1;
  long long r = rest.toInt64();
  t.addSeconds((int)(r / 1000000), (int)(r % 1000000));
  // A carry past either end of the range leaves the date clamped and
  // flagged; adding the days would clear the flag and keep the wrapped time.
  if (t.isError())
    return -1;
  t.addDays(days);
  return setTimestamp(t);
}

fcDecInt sqlTimestampValue::extractField(SQL::DateTimeField f) const
{
  const fcTime &t = timestamp.time();
  switch (f) {
    case SQL::Second:
      return fcDecInt((long long)t.second() * 1000000 + t.microsecond());
    case SQL::Minute:
      return fcDecInt(t.minute());
    case SQL::Hour:
      return fcDecInt(t.hour());
    case SQL::Day:
      return fcDecInt(timestamp.date().day());
    case SQL::Month:
      return fcDecInt(timestamp.date().month());
    case SQL::Year:
      return fcDecInt(timestamp.date().year());
    default:
      return fcDecInt();
  }
}

int sqlTimestampValue::intervalBetween(const sqlValueBase *other, sqlValueBase *result) const
{
  if (!other->isTimestamp() || !result->isInterval())
    return -1;
  const fcTimestamp o = other->getTimestamp();
  if (result->isYearMonthInterval())
    return result->setInterval(fcDecInt(timestamp.intervalMonths(o)), SQL::IntervalMonth, 0);
  int us;
  long long seconds = timestamp.intervalSeconds(o, &us);
  return result->setInterval(fcDecInt(seconds * 1000000 + us), SQL::IntervalSecond, 6);
}
