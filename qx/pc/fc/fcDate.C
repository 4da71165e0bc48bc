#include "qx/pc/fc/fcDate.h"

#include "qx/pc/fc/fcNow.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/fc/fcSafeMath.h"
#include "qx/pc/fc/ucDate.h"

const unsigned char fcDate::DaysPerMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
fcDate::DayOfEpochCache *fcDate::dayOfEpochCacheP = nullptr;

namespace {
// Month index of 9999-12 counted from 0001-01.
const int LastMonthIndex = 9998 * 12 + 11;
}

fcDate::fcDate(Selector s)
{
  set(s);
}

fcDate::fcDate(int y, int m, int d, int w)
{
  set(y, m, d, w);
}

fcDate::fcDate(const fcDate &o)
{
  assign(o.year(), o.mon, o.dy, o.dow, false);
}

fcDate &fcDate::operator=(const fcDate &o)
{
  assign(o.year(), o.mon, o.dy, o.dow, false);
  return *this;
}

void fcDate::assign(int y, int m, int d, int w, bool error)
{
  yr = (unsigned short)(y | (error ? ErrorFlag : 0));
  mon = (unsigned char)m;
  dy = (unsigned char)d;
  dow = (unsigned char)w;
}

fcDate &fcDate::set(Selector s)
{
  if (s == Max) {
    assign(9999, 12, 31, 0, false);
  } else if (s == LocalNow || s == UtcNow) {
    struct tm tm;
    fcBrokenDownNow(s == LocalNow, &tm);
    assign(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday + 1, false);
  } else {
    assign(1, 1, 1, 0, false);
  }
  return *this;
}

int fcDate::daysInMonth(int y, int m)
{
  if (m < 1 || m > 12)
    return 0;
  return DaysPerMonth[m] + (m == 2 && isLeap(y) ? 1 : 0);
}

int fcDate::daysInMonth() const
{
  return daysInMonth(year(), mon);
}

fcDate &fcDate::set(int y, int m, int d, int w)
{
  int cy = y < 1 ? 1 : (y > 9999 ? 9999 : y);
  int cm = m < 1 ? 1 : (m > 12 ? 12 : m);
  int dim = daysInMonth(cy, cm);
  int cd = d < 1 ? 1 : (d > dim ? dim : d);
  assign(cy, cm, cd, w, cy != y || cm != m || cd != d);
  return *this;
}

int fcDate::compare(const fcDate &o) const
{
  if (year() != o.year())
    return year() < o.year() ? -1 : 1;
  if (mon != o.mon)
    return mon < o.mon ? -1 : 1;
  if (dy != o.dy)
    return dy < o.dy ? -1 : 1;
  return 0;
}

fcDate &fcDate::addMonths(int n, int *clamped)
{
  int index;
  if (fcSafeMath::add(year() * 12 + mon - 13, n, &index) != 0 || index < 0 ||
      index > LastMonthIndex) {
    set(n > 0 ? Max : Min);
    setError();
    return *this;
  }
  int y = index / 12 + 1, m = index % 12 + 1;
  int dim = daysInMonth(y, m);
  bool cut = dy > dim;
  assign(y, m, cut ? dim : dy, 0, false);
  if (clamped != nullptr)
    *clamped = cut ? 1 : 0;
  return *this;
}

fcDate &fcDate::addDays(int n)
{
  int y = year(), m = mon;
  long long d = dy;
  if (n > 0) {
    d += n;
    while (d > daysInMonth(y, m)) {
      d -= daysInMonth(y, m);
      if (++m > 12) {
        m = 1;
        if (++y > 9999) {
          set(Max);
          setError();
          return *this;
        }
      }
    }
  } else if (n < 0) {
    long long back = -(long long)n;
    while (d <= back) {
      if (--m < 1) {
        m = 12;
        if (--y < 1) {
          set(Min);
          setError();
          return *this;
        }
      }
      d += daysInMonth(y, m);
    }
    d -= back;
  }
  assign(y, m, (int)d, 0, false);
  return *this;
}

int fcDate::intervalMonths(const fcDate &o) const
{
  return (year() * 12 + mon) - (o.year() * 12 + o.mon);
}

int fcDate::intervalDays(const fcDate &o) const
{
  return ucDate::dayOfEpoch(*this) - ucDate::dayOfEpoch(o);
}

int fcDate::intervalDays_the_hard_way(const fcDate &o) const
{
  if (year() == o.year() && mon == o.mon)
    return dy - o.dy;
  bool thisEarlier = compare(o) < 0;
  const fcDate &from = thisEarlier ? *this : o;
  const fcDate &to = thisEarlier ? o : *this;
  int days = from.daysInMonth() - from.dy;
  int y = from.year(), m = from.mon;
  for (;;) {
    if (++m > 12) {
      m = 1;
      y++;
    }
    if (y == to.year() && m == to.mon)
      break;
    days += daysInMonth(y, m);
  }
  days += to.dy;
  return thisEarlier ? -days : days;
}

fcOutStream &operator<<(fcOutStream &s, const fcDate &d)
{
  return s << d.year() << '-' << d.month() << '-' << d.day();
}
