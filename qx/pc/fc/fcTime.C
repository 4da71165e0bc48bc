#include "qx/pc/fc/fcTime.h"

#include "qx/pc/fc/fcNow.h"
#include "qx/pc/fc/fcOutStream.h"

namespace {

int clamp(int v, int lo, int hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// Brings v into 0 .. limit-1 with at most one carry, which it returns.
int carryInto(int *v, int limit)
{
  if (*v >= limit) {
    *v -= limit;
    return 1;
  }
  if (*v < 0) {
    *v += limit;
    return -1;
  }
  return 0;
}

}  // namespace

fcTime::fcTime(Selector s)
{
  set(s);
}

fcTime::fcTime(int h, int m, int s, int us)
{
  set(h, m, s, us);
}

fcTime::fcTime(const fcTime &o)
{
  assign(o.hour(), o.min, o.sec, o.usec, false);
}

fcTime &fcTime::operator=(const fcTime &o)
{
  assign(o.hour(), o.min, o.sec, o.usec, false);
  return *this;
}

void fcTime::assign(int h, int m, int s, int us, bool error)
{
  hr = (unsigned short)(h | (error ? ErrorFlag : 0));
  min = (unsigned char)m;
  sec = (unsigned char)s;
  usec = us;
}

fcTime &fcTime::set(Selector s)
{
  if (s == Max) {
    assign(23, 59, 59, 999999, false);
  } else if (s == LocalNow || s == UtcNow) {
    struct tm tm;
    fcBrokenDownNow(s == LocalNow, &tm);
    assign(tm.tm_hour, tm.tm_min, tm.tm_sec, 0, false);
  } else {
    assign(0, 0, 0, 0, false);
  }
  return *this;
}

fcTime &fcTime::set(int h, int m, int s, int us)
{
  int ch = clamp(h, 0, 23), cm = clamp(m, 0, 59), cs = clamp(s, 0, 59);
  int cus = clamp(us, 0, 999999);
  assign(ch, cm, cs, cus, ch != h || cm != m || cs != s || cus != us);
  return *this;
}

int fcTime::compare(const fcTime &o) const
{
  int a = secondOfDay(), b = o.secondOfDay();
  if (a != b)
    return a < b ? -1 : 1;
  if (usec != o.usec)
    return usec < o.usec ? -1 : 1;
  return 0;
}

int fcTime::addSeconds(int seconds, int microseconds)
{
  if (microseconds > 999999 || microseconds < -999999 || (microseconds > 0 && seconds < 0) ||
      (microseconds < 0 && seconds > 0))
    microseconds = 0;
  int days = seconds / 86400;
  int rest = seconds % 86400;
  int hours = rest / 3600;
  rest %= 3600;
  int minutes = rest / 60;
  int secs = rest % 60;

  int us = usec + microseconds;
  int s = sec + secs + carryInto(&us, 1000000);
  int m = min + minutes + carryInto(&s, 60);
  int h = hour() + hours + carryInto(&m, 60);
  int dayCarry = carryInto(&h, 24);
  assign(h, m, s, us, false);
  return days + dayCarry;
}

int fcTime::intervalSeconds(const fcTime &o, int *microP) const
{
  int secs = secondOfDay() - o.secondOfDay();
  if (microP != nullptr) {
    int us = usec - o.usec;
    if (us < 0) {
      us += 1000000;
      secs--;
    }
    *microP = us;
  }
  return secs;
}

fcOutStream &operator<<(fcOutStream &s, const fcTime &t)
{
  return s << t.hour() << ':' << t.minute() << ':' << t.second() << '.' << t.microsecond();
}
