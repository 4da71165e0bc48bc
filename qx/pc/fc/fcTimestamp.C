#include "qx/pc/fc/fcTimestamp.h"

#include "qx/pc/fc/fcNow.h"
#include "qx/pc/fc/fcOutStream.h"

fcTimestamp::fcTimestamp(Selector s)
{
  set(s);
}

fcTimestamp::fcTimestamp(long secs)
{
  set(secs);
}

fcTimestamp::fcTimestamp(const struct tm *t)
{
  set(t);
}

fcTimestamp::fcTimestamp(int y, int mo, int d, int h, int mi, int s, int us, int w)
{
  set(y, mo, d, h, mi, s, us, w);
}

fcTimestamp::fcTimestamp(const fcDate &d)
{
  set(d);
}

fcTimestamp::fcTimestamp(const fcDate &d, const fcTime &t)
{
  set(d, t);
}

fcTimestamp &fcTimestamp::set(Selector s)
{
  if (s == LocalNow || s == UtcNow) {
    struct tm t;
    fcBrokenDownNow(s == LocalNow, &t);
    return set(&t);
  }
  dt.set(s == Max ? fcDate::Max : fcDate::Min);
  tm.set(s == Max ? fcTime::Max : fcTime::Min);
  return *this;
}

fcTimestamp &fcTimestamp::set(long secs)
{
  time_t t = (time_t)secs;
  struct tm b;
  if (gmtime_r(&t, &b) == nullptr) {
    // Beyond what the C library can break down: far outside the calendar.
    set(secs < 0 ? Min : Max);
    dt.setError();
    return *this;
  }
  return set(&b);
}

fcTimestamp &fcTimestamp::set(const struct tm *t)
{
  dt.set(t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_wday + 1);
  tm.set(t->tm_hour, t->tm_min, t->tm_sec, 0);
  return *this;
}

fcTimestamp &fcTimestamp::set(int y, int mo, int d, int h, int mi, int s, int us, int w)
{
  dt.set(y, mo, d, w);
  tm.set(h, mi, s, us);
  return *this;
}

fcTimestamp &fcTimestamp::set(const fcDate &d)
{
  dt = d;
  tm.set(fcTime::Min);
  return *this;
}

fcTimestamp &fcTimestamp::set(const fcDate &d, const fcTime &t)
{
  dt = d;
  tm = t;
  return *this;
}

int fcTimestamp::compare(const fcTimestamp &o) const
{
  int c = dt.compare(o.dt);
  return c != 0 ? c : tm.compare(o.tm);
}

fcTimestamp &fcTimestamp::addMonths(int n, int *clamped)
{
  dt.addMonths(n, clamped);
  tm.resetError();
  return *this;
}

fcTimestamp &fcTimestamp::addDays(int n)
{
  dt.addDays(n);
  tm.resetError();
  return *this;
}

fcTimestamp &fcTimestamp::addSeconds(int seconds, int microseconds)
{
  dt.addDays(tm.addSeconds(seconds, microseconds));
  return *this;
}

int fcTimestamp::intervalMonths(const fcTimestamp &o) const
{
  return dt.intervalMonths(o.dt);
}

int fcTimestamp::intervalDays(const fcTimestamp &o) const
{
  return dt.intervalDays(o.dt);
}

long long fcTimestamp::intervalSeconds(const fcTimestamp &o, int *microP) const
{
  return (long long)dt.intervalDays(o.dt) * 86400 + tm.intervalSeconds(o.tm, microP);
}

fcOutStream &operator<<(fcOutStream &s, const fcTimestamp &ts)
{
  return s << ts.date() << ' ' << ts.time();
}
