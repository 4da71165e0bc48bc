// Dates, times and timestamps.
#include <gtest/gtest.h>

#include <string>

#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/fc/fcTimestamp.h"
#include "qx/pc/fc/ucDate.h"

namespace {

template <typename T>
std::string text(const T &v)
{
  char buf[64];
  fcBufOutStream s(buf, sizeof(buf));
  s << v;
  return std::string(buf, (size_t)s.written());
}

}  // namespace

TEST(fcDate, SetClamps)
{
  struct
  {
    int y, m, d;
    const char *want;
    bool error;
  } cases[] = {{2001, 2, 29, "2001-2-28", true}, {2000, 2, 29, "2000-2-29", false},
               {1900, 2, 29, "1900-2-28", true}, {0, 13, 0, "1-12-1", true},
               {10000, 4, 31, "9999-4-30", true}, {2024, 12, 31, "2024-12-31", false}};
  for (auto &c : cases) {
    fcDate d(c.y, c.m, c.d);
    EXPECT_EQ(text(d), c.want) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(d.isError(), c.error) << c.y << "-" << c.m << "-" << c.d;
  }
  fcDate flagged(2001, 2, 29);
  fcDate copy(flagged);
  EXPECT_FALSE(copy.isError());
  fcDate assigned;
  assigned = flagged;
  EXPECT_FALSE(assigned.isError());
  EXPECT_EQ(assigned.compare(flagged), 0);
  EXPECT_EQ(fcDate(fcDate::Max).compare(fcDate(9999, 12, 31)), 0);
  EXPECT_EQ(fcDate(fcDate::Min).compare(fcDate(1, 1, 1)), 0);
  EXPECT_EQ(fcDate((fcDate::Selector)7).compare(fcDate(1, 1, 1)), 0);
  fcDate today(fcDate::UtcNow);
  EXPECT_GE(today.year(), 2024);
  EXPECT_GE(today.dayOfWeek(), 1);
}

TEST(fcDate, AddMonths)
{
  struct
  {
    int y, m, d, n;
    const char *want;
    int clamped;  // -1: not written
    bool error;
  } cases[] = {{2004, 1, 31, 1, "2004-2-29", 1, false},
               {2004, 3, 31, -1, "2004-2-29", 1, false},
               {2004, 3, 15, 13, "2005-4-15", 0, false},
               {9999, 1, 15, 1, "9999-2-15", 0, false},
               {9999, 12, 15, 1, "9999-12-31", -1, true},
               {1, 1, 15, -1, "1-1-1", -1, true},
               {2000, 6, 1, 2147483647, "9999-12-31", -1, true},
               {2000, 6, 1, -2147483647 - 1, "1-1-1", -1, true}};
  for (auto &c : cases) {
    fcDate d(c.y, c.m, c.d, 3);
    int clamped = -1;
    d.addMonths(c.n, &clamped);
    EXPECT_EQ(text(d), c.want) << c.y << "-" << c.m << "-" << c.d << " + " << c.n;
    EXPECT_EQ(clamped, c.clamped) << c.want;
    EXPECT_EQ(d.isError(), c.error) << c.want;
  }
  fcDate d(2004, 1, 31, 5);
  d.addMonths(1);
  EXPECT_EQ(d.dayOfWeek(), 0);
}

TEST(fcDate, AddDays)
{
  struct
  {
    int y, m, d, n;
    const char *want;
    bool error;
  } cases[] = {{9999, 12, 31, 1, "9999-12-31", true}, {1, 1, 1, -1, "1-1-1", true},
               {2000, 3, 1, -1, "2000-2-29", false},  {1999, 12, 31, 1, "2000-1-1", false},
               {2000, 1, 1, 366, "2001-1-1", false},  {2001, 1, 1, -365, "2000-1-2", false},
               {2000, 1, 31, -31, "1999-12-31", false}, {2000, 5, 5, 0, "2000-5-5", false},
               {1, 1, 1, 3652058, "9999-12-31", false}, {1, 1, 1, 2147483647, "9999-12-31", true},
               {9999, 12, 31, -3652058, "1-1-1", false}};
  for (auto &c : cases) {
    fcDate d(c.y, c.m, c.d);
    d.setError();
    d.addDays(c.n);
    EXPECT_EQ(text(d), c.want) << c.y << "-" << c.m << "-" << c.d << " + " << c.n;
    EXPECT_EQ(d.isError(), c.error) << c.want;
  }
}

TEST(ucDate, CalendarNumbers)
{
  EXPECT_EQ(ucDate::dayOfEpoch(fcDate(1, 1, 1)), 1);
  EXPECT_EQ(ucDate::dayOfEpoch(fcDate(9999, 12, 31)), 3652059);
  struct
  {
    int y, m, d, dow;
  } weekdays[] = {{1996, 1, 1, 0}, {1996, 1, 7, 6}, {1995, 12, 31, 6}, {2026, 12, 17, 3},
                  {1, 1, 1, 0}};
  for (auto &c : weekdays)
    EXPECT_EQ(ucDate::dayOfWeek(fcDate(c.y, c.m, c.d)), c.dow) << c.y << "-" << c.m << "-" << c.d;
  EXPECT_EQ(ucDate::weekOfYear(fcDate(2023, 1, 1)), 1);
  EXPECT_EQ(ucDate::weekOfYear(fcDate(2023, 1, 8)), 2);
  EXPECT_EQ(ucDate::weekOfYear(fcDate(2023, 12, 31)), 53);
  EXPECT_EQ(ucDate::weeksInYear(fcDate(2023, 5, 5)), 53);
  EXPECT_EQ(ucDate::dayOfYear(fcDate(2024, 12, 31)), 366);
  EXPECT_EQ(ucDate::quarterOfYear(fcDate(2024, 4, 1)), 2);
  EXPECT_EQ(ucDate::daysInYear(fcDate(1900, 1, 1)), 365);
  EXPECT_EQ(ucDate::daysInYear(fcDate(2000, 1, 1)), 366);

  // The closed-form day count agrees with counting month by month.
  fcDate origin(1, 1, 1);
  for (int y : {1, 4, 100, 400, 1582, 1900, 2000, 2001, 9999})
    for (int m : {1, 2, 3, 12}) {
      fcDate d(y, m, 28);
      EXPECT_EQ(ucDate::dayOfEpoch(d), d.intervalDays_the_hard_way(origin) + 1) << y << "-" << m;
      EXPECT_EQ(origin.intervalDays_the_hard_way(d), -d.intervalDays_the_hard_way(origin));
    }
  EXPECT_EQ(fcDate(2004, 3, 1).intervalDays(fcDate(2004, 2, 1)), 29);
  EXPECT_EQ(fcDate(2004, 3, 1).intervalMonths(fcDate(2003, 2, 28)), 13);
}

TEST(fcDate, DayOfEpochCache)
{
  struct Cache : fcDate::DayOfEpochCache
  {
    int lookups = 0, inserts = 0, stored = -1;
    bool lookup(const fcDate &first, int *dayP) override
    {
      lookups++;
      EXPECT_EQ(first.day(), 1);
      if (stored < 0)
        return false;
      *dayP = stored;
      return true;
    }
    void insert(const fcDate &, int day) override
    {
      inserts++;
      stored = day;
    }
  } cache;
  fcDate::dayOfEpochCacheP = &cache;
  EXPECT_EQ(ucDate::dayOfEpoch(fcDate(9999, 12, 31)), 3652059);
  EXPECT_EQ(ucDate::dayOfEpoch(fcDate(9999, 12, 30)), 3652058);
  fcDate::dayOfEpochCacheP = nullptr;
  EXPECT_EQ(cache.lookups, 2);
  EXPECT_EQ(cache.inserts, 1);
}

TEST(fcTime, SetAndAddSeconds)
{
  fcTime clamped(24, 60, -1, 1000000);
  EXPECT_EQ(text(clamped), "23:59:0.999999");
  EXPECT_TRUE(clamped.isError());
  EXPECT_FALSE(fcTime(clamped).isError());

  struct
  {
    fcTime start;
    int secs, micros;
    const char *want;
    int carry;
  } cases[] = {
    {fcTime(23, 59, 59, 999999), 0, 1, "0:0:0.0", 1},
    {fcTime(0, 0, 0, 0), -1, 0, "23:59:59.0", -1},
    {fcTime(0, 0, 0, 0), 90061, 0, "1:1:1.0", 1},
    {fcTime(12, 0, 0, 500), 10, -5, "12:0:10.500", 0},
    {fcTime(12, 0, 0, 500), 0, 1000000, "12:0:0.500", 0},
    {fcTime(0, 0, 0, 0), 0, -1, "23:59:59.999999", -1},
    {fcTime(1, 0, 0, 0), -2 * 86400 - 3600, 0, "0:0:0.0", -2},
    {fcTime(12, 30, 0, 0), 2147483647, 0, "15:44:7.0", 24855},
  };
  for (auto &c : cases) {
    fcTime t = c.start;
    t.setError();
    EXPECT_EQ(t.addSeconds(c.secs, c.micros), c.carry) << c.want;
    EXPECT_EQ(text(t), c.want);
    EXPECT_FALSE(t.isError());
  }
}

TEST(fcTime, IntervalsAndCompare)
{
  fcTime later(10, 0, 1, 0), earlier(10, 0, 0, 1);
  int us = -1;
  EXPECT_EQ(later.intervalSeconds(earlier, &us), 0);
  EXPECT_EQ(us, 999999);
  EXPECT_EQ(later.intervalSeconds(earlier, nullptr), 1);
  EXPECT_EQ(earlier.intervalSeconds(later, &us), -1);
  EXPECT_EQ(us, 1);
  EXPECT_EQ(later.compare(earlier), 1);
  EXPECT_EQ(earlier.compare(later), -1);
  EXPECT_EQ(fcTime(10, 0, 0, 1).compare(earlier), 0);
  EXPECT_EQ(text(fcTime(fcTime::Max)), "23:59:59.999999");
}

TEST(fcTimestamp, BuildShiftAndPrint)
{
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 60;
  fcTimestamp leap(&tm);
  EXPECT_EQ(text(leap), "2024-2-29 12:0:59.0");
  EXPECT_TRUE(leap.time().isError());
  EXPECT_FALSE(leap.date().isError());
  leap.resetError();
  EXPECT_FALSE(leap.isError());

  fcTimestamp epoch(0L);
  EXPECT_EQ(text(epoch), "1970-1-1 0:0:0.0");
  fcTimestamp t(2024, 12, 31, 23, 59, 59, 999999);
  t.addSeconds(0, 1);
  EXPECT_EQ(text(t), "2025-1-1 0:0:0.0");
  t.addSeconds(-86400 * 2, 0);
  EXPECT_EQ(text(t), "2024-12-30 0:0:0.0");
  fcTimestamp max(fcTimestamp::Max);
  max.addSeconds(1, 0);
  EXPECT_TRUE(max.isError());
  EXPECT_EQ(text(max.date()), "9999-12-31");

  fcTimestamp a(2024, 3, 1, 0, 0, 0, 0), b(2024, 2, 28, 23, 59, 59, 500000);
  int us;
  EXPECT_EQ(a.intervalSeconds(b, &us), 86400);
  EXPECT_EQ(us, 500000);
  EXPECT_EQ(a.intervalDays(b), 2);
  EXPECT_EQ(a.compare(b), 1);
  EXPECT_EQ(fcTimestamp(fcDate(2024, 3, 1)).compare(a), 0);
  fcTimestamp m(2004, 1, 31, 1, 2, 3, 4);
  int clamped = 0;
  m.addMonths(1, &clamped);
  EXPECT_EQ(text(m), "2004-2-29 1:2:3.4");
  EXPECT_EQ(clamped, 1);
}
