// Date, time and timestamp values: the texts they read and write, their
// images, assignment and arithmetic with intervals.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlDateTimeValue.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlIntervalValue.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

TEST(sqlDateValue, Text)
{
  sqlQueryRep q(nullptr, nullptr);
  struct
  {
    const char *text;
    const char *want;  // null: rejected
  } cases[] = {
    {" 2006-3-1 ", "2006-03-01"},
    {"06-03-10", "2006-03-10"},
    {"51-03-10", "1951-03-10"},
    {"50-03-10", "2050-03-10"},
    {"2006-02-30", nullptr},
    {"2006-03-10x", nullptr},
    {"2006/03/10", nullptr},
    {"10.03.2006", "2006-03-10"},
    {"03/10/2006", "2006-03-10"},
    {"2004-02-29", "2004-02-29"},
    {"2100-02-29", nullptr},
    {"0000-01-01", nullptr},
    {"9999-12-31", "9999-12-31"},
    {"206-03-10", nullptr},
    {"2006-03.10", nullptr},
    {"2006-3-1", "2006-03-01"},
    {"6-3-1", nullptr},
    {"", "0001-01-01"},
    {"   ", "0001-01-01"},
  };
  for (auto &c : cases) {
    sqlDateValue v(&q);
    v.setDate(fcDate(1999, 9, 9));
    EXPECT_EQ(fromText(v, c.text), c.want ? 0 : -1) << c.text;
    EXPECT_EQ(textOf(v), c.want ? c.want : "1999-09-09") << c.text;
  }
}

TEST(sqlTimeValue, Text)
{
  sqlQueryRep q(nullptr, nullptr);
  struct
  {
    const char *text;
    const char *want;  // in layout 0 with the microseconds; null: rejected
  } cases[] = {
    {"12 AM", "00:00:00.000000"},
    {"12 PM", "12:00:00.000000"},
    {"0 PM", nullptr},
    {"13 PM", nullptr},
    {"9:05pm", "21:05:00.000000"},
    {"9:05:07 a", "09:05:07.000000"},
    {"9:05 x", nullptr},
    {"9:05", "09:05:00.000000"},
    {"14.30", "14:30:00.000000"},
    {"14,30,05", "14:30:05.000000"},
    {"14:30.05", nullptr},
    {"14:30:05.1234567", "14:30:05.123456"},
    {"14:30:05.12", "14:30:05.120000"},
    {"24:00:00", "00:00:00.000000"},
    {"24:00", "00:00:00.000000"},
    {"24:00:00.000000", "00:00:00.000000"},
    {"24:00:01", nullptr},
    {"14:30:05-07", "14:30:05.000000"},
    {"14:60", nullptr},
    {"123:00", nullptr},
    {"14:30:", nullptr},
    {"1", nullptr},
  };
  for (auto &c : cases) {
    sqlTimestampValue ts(&q);
    std::string text = std::string("2006-03-10 ") + c.text;
    EXPECT_EQ(fromText(ts, text), c.want ? 0 : -1) << c.text;
    if (c.want != nullptr) {
      EXPECT_EQ(textOf(ts), std::string("2006-03-10 ") + c.want) << c.text;
    }
    sqlTimeValue t(&q);
    EXPECT_EQ(fromText(t, c.text), c.want ? 0 : -1) << c.text;
    if (c.want != nullptr) {
      EXPECT_EQ(textOf(t), std::string(c.want).substr(0, 8)) << c.text;
    }
  }
  sqlTimestampValue ts(&q);
  EXPECT_EQ(fromText(ts, "2006-03-10-14.30.05.000001"), 0);
  EXPECT_EQ(textOf(ts), "2006-03-10 14:30:05.000001");
  EXPECT_EQ(fromText(ts, "2006-03-10"), 0);
  EXPECT_EQ(textOf(ts), "2006-03-10 00:00:00.000000");
  EXPECT_EQ(fromText(ts, "2006-03-10x14:30"), -1);
}

TEST(sqlDateTimeValue, Layouts)
{
  sqlQueryRep q(nullptr, nullptr);
  sqlTimestampValue ts(&q);
  sqlDateValue d(&q);
  sqlTimeValue t(&q), early(&q), noon(&q);
  ts.setTimestamp(fcTimestamp(2006, 3, 10, 14, 30, 5, 1));
  d.setDate(fcDate(2006, 3, 10));
  t.setTime(fcTime(14, 30, 5));
  early.setTime(fcTime(0, 30, 0));
  noon.setTime(fcTime(12, 30, 0));
  struct
  {
    SQL::DateTimeFormat f;
    const char *ts, *d, *t, *early, *noon;
  } cases[] = {
    {SQL::ISO, "2006-03-10 14:30:05.000001", "2006-03-10", "14:30:05", "00:30:00", "12:30:00"},
    {SQL::USA, "03/10/2006 02:30:05.000001 PM", "03/10/2006", "02:30:05 PM", "00:30:00 AM",
     "12:30:00 PM"},
    {SQL::EUR, "10.03.2006 14.30.05.000001", "10.03.2006", "14.30.05", "00.30.00", "12.30.00"},
    {SQL::JIS, "2006-03-10 14:30:05.000001", "2006-03-10", "14:30:05", "00:30:00", "12:30:00"},
    {SQL::LOCAL, "2006-03-10 14:30:05.000001", "2006-03-10", "14:30:05", "00:30:00", "12:30:00"},
  };
  for (auto &c : cases) {
    q.setDateTimeFormat(c.f);
    EXPECT_EQ(textOf(ts), c.ts);
    EXPECT_EQ(textOf(d), c.d);
    EXPECT_EQ(textOf(t), c.t);
    EXPECT_EQ(textOf(early), c.early);
    EXPECT_EQ(textOf(noon), c.noon);
  }
  EXPECT_EQ(hexOf(d), "1406030A");
  EXPECT_EQ(hexOf(t), "0E1E05");
  EXPECT_EQ(hexOf(ts), "1406030A0E1E05000001");
  EXPECT_EQ(d.getBinaryLength(), 4);
  EXPECT_EQ(ts.getCharWidth(), 29);
  EXPECT_EQ(ts.getScale(), 6);
  EXPECT_EQ(typeOf(ts), "TIMESTAMP");
  // The European layout reads back; the 12-hour time of layout 1 takes no
  // fraction, so a timestamp in that layout does not.
  q.setDateTimeFormat(SQL::EUR);
  sqlTimestampValue back(&q);
  EXPECT_EQ(fromText(back, textOf(ts)), 0);
  EXPECT_EQ(back.compare(&ts), 0);
  q.setDateTimeFormat(SQL::USA);
  EXPECT_EQ(fromText(back, textOf(ts)), -1);
  EXPECT_EQ(fromText(back, "03/10/2006 02:30:05 PM"), 0);
  EXPECT_EQ(textOf(back), "03/10/2006 02:30:05.000000 PM");
  ts.nullify();
  d.nullify();
  t.nullify();
  EXPECT_TRUE(ts.isNull() && d.isNull() && t.isNull());
}

TEST(sqlDateTimeValue, AssignCompareAndExtract)
{
  sqlQueryRep q(nullptr, nullptr);
  q.setOpenContext(fcDate(2006, 3, 10), fcTime(1, 2, 3), 0, "u");
  sqlDateValue d(&q), d2(&q);
  sqlTimeValue t(&q);
  sqlTimestampValue ts(&q);
  sqlIntegerValue n(&q);
  n.setInteger(1);
  EXPECT_EQ(d.assign(&n), 0);
  EXPECT_EQ(textOf(d), "0001-01-02");
  n.setInteger(0);
  EXPECT_EQ(d.assign(&n), -1);
  n.setInteger(-5);
  EXPECT_EQ(d.assign(&n), -1);
  n.setInteger(3652059);
  EXPECT_EQ(d.assign(&n), -1);  // beyond 9999-12-31
  EXPECT_EQ(textOf(d), "0001-01-02");

  fromText(ts, "2006-03-10 14:30:05.25");
  EXPECT_EQ(d.assign(&ts), 0);
  EXPECT_EQ(textOf(d), "2006-03-10");
  EXPECT_EQ(t.assign(&ts), 0);
  EXPECT_EQ(textOf(t), "14:30:05");
  EXPECT_EQ(t.assign(&d), -1);
  EXPECT_EQ(t.isAssignableFrom(&d), 0);
  sqlTimestampValue ts2(&q);
  EXPECT_EQ(ts2.assign(&d), 0);
  EXPECT_EQ(textOf(ts2), "2006-03-10 00:00:00.000000");
  t.setTime(fcTime(7, 0, 0));
  EXPECT_EQ(ts2.assign(&t), 0);  // on the query's current date
  EXPECT_EQ(textOf(ts2), "2006-03-10 07:00:00.000000");
  // A blank text gives the starting value.
  sqlCharValue blank(&q, 3, SQL::FixedLength);
  fromText(blank, "");
  EXPECT_EQ(d.assign(&blank), 0);
  EXPECT_EQ(textOf(d), "0001-01-01");

  d2.setDate(fcDate(2006, 3, 11));
  EXPECT_EQ(d.compare(&d2), -1);
  EXPECT_EQ(d2.compare(&d), 1);
  EXPECT_EQ(d.compare(&ts), -1);
  EXPECT_EQ(d.testCompare(&ts, SQL::Equal), SQL::Unknown);
  EXPECT_EQ(d.setDate(fcDate(2006, 2, 30)), -1);

  struct
  {
    SQL::DateTimeField f;
    long long date, time, stamp;
  } extract[] = {
    {SQL::Second, 0, 5, 5250000}, {SQL::Minute, 0, 30, 30},   {SQL::Hour, 0, 14, 14},
    {SQL::Day, 11, 0, 10},        {SQL::Month, 3, 0, 3},      {SQL::Year, 2006, 0, 2006},
  };
  t.setTime(fcTime(14, 30, 5));
  for (auto &e : extract) {
    EXPECT_EQ(d2.extractField(e.f).compare(fcDecInt(e.date)), 0) << e.f;
    EXPECT_EQ(t.extractField(e.f).compare(fcDecInt(e.time)), 0) << e.f;
    EXPECT_EQ(ts.extractField(e.f).compare(fcDecInt(e.stamp)), 0) << e.f;
  }
}

TEST(sqlDateTimeValue, IntervalArithmetic)
{
  sqlQueryRep q(nullptr, nullptr);
  auto interval = [&](SQL::IntervalUnit u, const char *text, int frac = 0) {
    auto v = std::make_unique<sqlIntervalValue>(&q, u, 9, frac);
    EXPECT_EQ(fromText(*v, text), 0) << text;
    return v;
  };
  auto h2 = interval(SQL::IntervalHour, "2");
  auto h25 = interval(SQL::IntervalHour, "25");
  auto y1 = interval(SQL::IntervalYear, "1");
  auto m1 = interval(SQL::IntervalMonth, "1");
  auto d30 = interval(SQL::IntervalDay, "30");
  auto s = interval(SQL::IntervalDayToSecond, "1 01:00:00.5", 6);

  sqlTimeValue t(&q), r(&q);
  fromText(t, "23:30");
  EXPECT_EQ(r.math(SQL::Add, &t, h2.get()), 0);
  EXPECT_EQ(textOf(r), "01:30:00");
  EXPECT_EQ(r.math(SQL::Subtract, &t, h25.get()), 0);
  EXPECT_EQ(textOf(r), "22:30:00");
  EXPECT_EQ(r.math(SQL::Add, &t, y1.get()), -1);
  EXPECT_EQ(r.math(SQL::Multiply, &t, h2.get()), -1);

  sqlDateValue d(&q), dr(&q);
  fromText(d, "2004-02-29");
  EXPECT_EQ(dr.math(SQL::Add, &d, y1.get()), 0);
  EXPECT_EQ(textOf(dr), "2005-02-28");
  fromText(d, "2006-01-31");
  EXPECT_EQ(dr.math(SQL::Add, &d, m1.get()), 0);
  EXPECT_EQ(textOf(dr), "2006-02-28");
  EXPECT_EQ(dr.math(SQL::Subtract, &d, d30.get()), 0);
  EXPECT_EQ(textOf(dr), "2006-01-01");
  fromText(d, "9999-12-02");
  EXPECT_EQ(dr.math(SQL::Add, &d, d30.get()), -1);
  EXPECT_EQ(textOf(dr), "2006-01-01");

  sqlTimestampValue ts(&q), tr(&q);
  fromText(ts, "2006-03-10 23:30:00.7");
  EXPECT_EQ(tr.math(SQL::Add, &ts, s.get()), 0);
  EXPECT_EQ(textOf(tr), "2006-03-12 00:30:01.200000");
  EXPECT_EQ(tr.math(SQL::Subtract, &ts, s.get()), 0);
  EXPECT_EQ(textOf(tr), "2006-03-09 22:30:00.200000");
  EXPECT_EQ(tr.math(SQL::Add, &ts, y1.get()), 0);
  EXPECT_EQ(textOf(tr), "2007-03-10 23:30:00.700000");

  // Differences into intervals.
  sqlTimestampValue ts2(&q);
  fromText(ts2, "2006-03-09 22:30:00.2");
  sqlIntervalValue secs(&q, SQL::IntervalDayToSecond, 5, 6), months(&q, SQL::IntervalMonth, 5, 0);
  EXPECT_EQ(ts.intervalBetween(&ts2, &secs), 0);
  EXPECT_EQ(textOf(secs), "1 01:00:00.500000");
  EXPECT_EQ(ts.intervalBetween(&ts2, &months), 0);
  EXPECT_EQ(textOf(months), "0");
  fromText(d, "2006-03-10");
  sqlDateValue d2(&q);
  fromText(d2, "2005-01-31");
  EXPECT_EQ(d.intervalBetween(&d2, &months), 0);
  EXPECT_EQ(textOf(months), "14");
  sqlIntervalValue days(&q, SQL::IntervalDay, 2, 0);
  EXPECT_EQ(d.intervalBetween(&d2, &days), -1);  // 403 days need three digits
  sqlTimeValue t2(&q);
  fromText(t2, "01:00:00");
  sqlIntervalValue hm(&q, SQL::IntervalHourToMinute, 2, 0);
  EXPECT_EQ(t.intervalBetween(&t2, &hm), 0);
  EXPECT_EQ(textOf(hm), "22:30");
  EXPECT_EQ(t.intervalBetween(&t2, &months), -1);
}
