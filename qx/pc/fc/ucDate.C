#include "qx/pc/fc/ucDate.h"

namespace {

// Days of the years before y, and of the months before m in year y.
int daysBeforeYear(int y)
{
  int p = y - 1;
  return p * 365 + p / 4 - p / 100 + p / 400;
}

int daysBeforeMonth(int y, int m)
{
  int days = 0;
  for (int i = 1; i < m; i++)
    days += fcDate::daysInMonth(y, i);
  return days;
}

}  // namespace

int ucDate::dayOfYear(const fcDate &d)
{
  return daysBeforeMonth(d.year(), d.month()) + d.day();
}

int ucDate::dayOfEpoch(const fcDate &d)
{
  // Counted in closed form: the same number as walking month by month from
  // 0001-01-01, without up to 120000 steps.
  fcDate::DayOfEpochCache *cache = fcDate::dayOfEpochCacheP;
  int before;
  if (cache != nullptr) {
    fcDate first(d.year(), d.month(), 1);
    if (!cache->lookup(first, &before)) {
      before = daysBeforeYear(d.year()) + daysBeforeMonth(d.year(), d.month());
      cache->insert(first, before);
    }
  } else {
    before = daysBeforeYear(d.year()) + daysBeforeMonth(d.year(), d.month());
  }
  return before + d.day();
}

int ucDate::dayOfWeek(const fcDate &d)
{
  int days = d.intervalDays(fcDate(BaseYear, BaseMonth, BaseDay));
  int w = (days + BaseDayOfWeek) % 7;
  return w < 0 ? w + 7 : w;
}

int ucDate::weekOfYear(const fcDate &d)
{
  return (dayOfYear(d) + 6) / 7;
}

int ucDate::quarterOfYear(const fcDate &d)
{
  return (d.month() + 2) / 3;
}

int ucDate::daysInYear(const fcDate &d)
{
  return d.isLeapYear() ? 366 : 365;
}

int ucDate::weeksInYear(const fcDate &d)
{
  return (daysInYear(d) + 6) / 7;
}
