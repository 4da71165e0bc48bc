// Interval values: their texts, the digit layout, conversion between
// qualifiers, comparison, assignment and arithmetic.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlIntervalValue.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

namespace {

using Unit = SQL::IntervalUnit;

std::string digitsOf(const sqlValueBase &v)
{
  fcDecInt d = v.getInterval(v.getIntervalUnit(), v.getScale());
  sqlDecimalValue dv(nullptr, 31, 0, sqlDecimalValue::DECIMAL);
  dv.setDecimal(d);
  return textOf(dv);
}

}  // namespace

TEST(sqlIntervalValue, Text)
{
  struct
  {
    int mode;
    Unit unit;
    int lead, frac;
    const char *text;
    const char *digits;  // null: rejected
    const char *out;
  } cases[] = {
    {0, SQL::IntervalHourToMinute, 2, 0, "99:59", "9959", "99:59"},
    {0, SQL::IntervalHourToMinute, 2, 0, "100:00", nullptr, nullptr},
    {0, SQL::IntervalHourToMinute, 2, 0, "10:60", nullptr, nullptr},
    {0, SQL::IntervalDayToSecond, 3, 2, "1 02:03:04.567", "102030456", "1 02:03:04.56"},
    {1, SQL::IntervalDayToSecond, 3, 2, "1 02:03:04.567", "102030457", "1 02:03:04.57"},
    {0, SQL::IntervalSecond, 2, 2, "5.", "500", "5.00"},
    {0, SQL::IntervalSecond, 2, 2, ".5", nullptr, nullptr},
    {0, SQL::IntervalSecond, 2, 2, "+5", "500", "5.00"},
    {0, SQL::IntervalSecond, 2, 2, "5.1234567", "512", "5.12"},
    {0, SQL::IntervalYearToMonth, 2, 0, "1-06x", nullptr, nullptr},
    {0, SQL::IntervalYearToMonth, 2, 0, "1-6", "106", "1-06"},
    {0, SQL::IntervalYearToMonth, 2, 0, "1-12", nullptr, nullptr},
    {0, SQL::IntervalDayToMinute, 2, 0, "3 04:05", "30405", "3 04:05"},
    {0, SQL::IntervalDayToMinute, 2, 0, " -3 4:5 ", "-30405", "-3 04:05"},
    {0, SQL::IntervalDayToMinute, 2, 0, "3 04", nullptr, nullptr},
    {0, SQL::IntervalDayToMinute, 2, 0, "3 24:00", nullptr, nullptr},
    {0, SQL::IntervalHour, 2, 0, "-7", "-7", "-7"},
    {0, SQL::IntervalMonth, 2, 0, "-3", "-3", "-3"},
    {0, SQL::IntervalDayToSecond, 2, 0, "0 00:00:00", "0", "0 00:00:00"},
    {0, SQL::IntervalYear, 15, 0, "123456789012345", "123456789012345", "123456789012345"},
    {0, SQL::IntervalYear, 15, 0, "1234567890123456", nullptr, nullptr},
    {0, SQL::IntervalYear, 15, 0, "000000000000000000123", "123", "123"},
    {0, SQL::IntervalMinuteToSecond, 2, 3, "5:06.789", "506789", "5:06.789"},
    {0, SQL::IntervalHour, 2, 0, "", nullptr, nullptr},
  };
  for (auto &c : cases) {
    sqlQueryRep q(nullptr, nullptr);
    q.setMathMode((SQL::MathMode)c.mode);
    sqlIntervalValue v(&q, c.unit, c.lead, c.frac);
    EXPECT_EQ(fromText(v, c.text), c.digits ? 0 : -1) << c.text;
    if (c.digits == nullptr) {
      EXPECT_TRUE(v.isNull()) << c.text;
      continue;
    }
    EXPECT_EQ(digitsOf(v), c.digits) << c.text;
    EXPECT_EQ(textOf(v), c.out) << c.text;
  }
}

TEST(sqlIntervalValue, Types)
{
  sqlQueryRep q(nullptr, nullptr);
  struct
  {
    Unit unit;
    int lead, frac;
    const char *describe;
    int width;
  } cases[] = {
    {SQL::IntervalDay, 2, 0, "INTERVAL DAY(2)", 3},
    {SQL::IntervalSecond, 2, 6, "INTERVAL SECOND(2,6)", 10},
    {SQL::IntervalDayToHour, 2, 4, "INTERVAL DAY(2) TO HOUR", 6},
    {SQL::IntervalHourToSecond, 3, 6, "INTERVAL HOUR(3) TO SECOND(6)", 17},
    {SQL::IntervalDayToSecond, 2, 6, "INTERVAL DAY(2) TO SECOND(6)", 19},
    {SQL::IntervalYear, 4, 0, "INTERVAL YEAR(4)", 5},
    {SQL::IntervalHourToMinute, 2, 0, "INTERVAL HOUR(2) TO MINUTE", 6},
    {SQL::IntervalYear, 20, 9, "INTERVAL YEAR(15)", 16},
    {SQL::IntervalSecond, 1, 9, "INTERVAL SECOND(2,6)", 10},
  };
  for (auto &c : cases) {
    sqlIntervalValue v(&q, c.unit, c.lead, c.frac);
    EXPECT_EQ(typeOf(v), c.describe);
    EXPECT_EQ(v.getCharWidth(), c.width) << c.describe;
    EXPECT_EQ(v.getDataType(), SQL::INTERVAL_YEAR + (int)c.unit);
    std::unique_ptr<sqlValueBase> made(sqlValueBase::create(&q, v.getDataType(), c.lead, c.frac));
    EXPECT_EQ(typeOf(*made), c.describe);
  }
  EXPECT_EQ(sqlIntervalValue::formIntervalUnit(SQL::Day, SQL::Second), SQL::IntervalDayToSecond);
  EXPECT_EQ(sqlIntervalValue::formIntervalUnit(SQL::Hour, SQL::Minute), SQL::IntervalHourToMinute);
  EXPECT_EQ(sqlIntervalValue::formIntervalUnit(SQL::Year, SQL::Month), SQL::IntervalYearToMonth);
  sqlIntervalValue a(&q, SQL::IntervalDayToHour, 2, 0), b(&q, SQL::IntervalHourToSecond, 4, 3);
  std::unique_ptr<sqlValueBase> u(a.unionType(&b));
  EXPECT_EQ(typeOf(*u), "INTERVAL DAY(4) TO SECOND(3)");
  sqlIntervalValue y(&q, SQL::IntervalYear, 2, 0);
  EXPECT_EQ(a.unionType(&y), nullptr);
  fromText(b, "1:00:00");
  EXPECT_EQ(hexOf(b), "0000000000000000000000000000010000000C");
  EXPECT_EQ(b.getBinaryLength(), 6);
}

TEST(sqlIntervalValue, CompareAssignAndConvert)
{
  struct
  {
    int mode;
    Unit ua;
    int la, fa;
    const char *a;
    Unit ub;
    int lb, fb;
    const char *b;
    int cmp;
    int assignRc;  // b assigned into a copy of a's type
    const char *assigned;
  } cases[] = {
    {0, SQL::IntervalDayToHour, 2, 0, "1 00", SQL::IntervalHour, 2, 0, "24", 0, 0, "1 00"},
    {0, SQL::IntervalSecond, 2, 1, "1.5", SQL::IntervalSecond, 2, 2, "1.50", 0, 0, "1.5"},
    {0, SQL::IntervalDayToHour, 2, 0, "0 00", SQL::IntervalHour, 2, 0, "25", -1, 0, "1 01"},
    {0, SQL::IntervalHour, 2, 0, "1", SQL::IntervalDayToHour, 2, 0, "1 01", -1, 0, "25"},
    {0, SQL::IntervalHour, 2, 0, "1", SQL::IntervalDay, 3, 0, "150", -1, -1, nullptr},
    {0, SQL::IntervalYear, 2, 0, "1", SQL::IntervalDay, 2, 0, "1", -1, -1, nullptr},
    {0, SQL::IntervalMonth, 2, 0, "18", SQL::IntervalYearToMonth, 2, 0, "1-06", 0, 0, "18"},
    {0, SQL::IntervalYear, 2, 0, "1", SQL::IntervalYearToMonth, 2, 0, "1-11", -1, 0, "1"},
    {0, SQL::IntervalMinute, 2, 0, "5", SQL::IntervalSecond, 3, 2, "299.99", 1, 0, "4"},
    {1, SQL::IntervalSecond, 2, 1, "1", SQL::IntervalSecond, 2, 2, "0.96", 1, 0, "1.0"},
    {0, SQL::IntervalDayToSecond, 2, 0, "-1 00:00:00", SQL::IntervalHour, 3, 0, "-25", 1, 0,
     "-1 01:00:00"},
  };
  for (auto &c : cases) {
    sqlQueryRep q(nullptr, nullptr);
    q.setMathMode((SQL::MathMode)c.mode);
    sqlIntervalValue a(&q, c.ua, c.la, c.fa), b(&q, c.ub, c.lb, c.fb);
    ASSERT_EQ(fromText(a, c.a), 0) << c.a;
    ASSERT_EQ(fromText(b, c.b), 0) << c.b;
    EXPECT_EQ(a.compare(&b), c.cmp) << c.a << " vs " << c.b;
    if (a.getCompClass() == b.getCompClass()) {
      EXPECT_EQ(b.compare(&a), -c.cmp) << c.b << " vs " << c.a;
    }
    std::unique_ptr<sqlValueBase> t(a.cloneType());
    EXPECT_EQ(t->assign(&b), c.assignRc) << c.b << " into " << typeOf(a);
    if (c.assigned != nullptr) {
      EXPECT_EQ(textOf(*t), c.assigned) << c.b << " into " << typeOf(a);
    }
  }

  sqlQueryRep q(nullptr, nullptr);
  sqlIntervalValue y(&q, SQL::IntervalYear, 2, 0), d(&q, SQL::IntervalDay, 2, 0);
  EXPECT_EQ(y.testCompare(&d, SQL::Equal), SQL::Unknown);

  // Numbers into single-field intervals only.
  sqlIntegerValue n(&q);
  n.setInteger(90);
  sqlIntervalValue m(&q, SQL::IntervalMinute, 2, 0), hm(&q, SQL::IntervalHourToMinute, 2, 0);
  EXPECT_EQ(m.assign(&n), 0);
  EXPECT_EQ(textOf(m), "90");
  EXPECT_EQ(hm.isAssignableFrom(&n), 0);
  EXPECT_EQ(hm.assign(&n), -1);
  sqlDecimalValue dec(&q, 5, 1, sqlDecimalValue::DECIMAL);
  fromText(dec, "1.5");
  sqlIntervalValue s21(&q, SQL::IntervalSecond, 2, 1);
  EXPECT_EQ(s21.assign(&dec), 0);
  EXPECT_EQ(textOf(s21), "1.5");

  int i;
  EXPECT_EQ(m.toInteger(&i), 0);
  EXPECT_EQ(i, 90);
  for (int mode : {0, 1}) {
    sqlQueryRep qm(nullptr, nullptr);
    qm.setMathMode((SQL::MathMode)mode);
    sqlIntervalValue s(&qm, SQL::IntervalSecond, 2, 3);
    fromText(s, "1.999");
    EXPECT_EQ(s.toInteger(&i), 0);
    EXPECT_EQ(i, mode == 1 ? 2 : 1);
    double f;
    s.toFloat(&f);
    EXPECT_EQ(f, 1.999);
    fcDecInt out;
    EXPECT_EQ(s.toDecimal(&out, 1), 0);
    EXPECT_EQ(out.toInt32(), mode == 1 ? 20 : 19);
  }
}

TEST(sqlIntervalValue, MathExtractAndNegate)
{
  sqlQueryRep q(nullptr, nullptr);
  sqlIntervalValue d1(&q, SQL::IntervalDay, 2, 0), h1(&q, SQL::IntervalHour, 2, 0);
  sqlIntervalValue r(&q, SQL::IntervalDayToHour, 2, 0);
  fromText(d1, "1");
  fromText(h1, "1");
  EXPECT_EQ(r.math(SQL::Subtract, &d1, &h1), 0);
  EXPECT_EQ(textOf(r), "0 23");
  EXPECT_EQ(r.math(SQL::Add, &d1, &h1), 0);
  EXPECT_EQ(textOf(r), "1 01");
  sqlIntervalValue big(&q, SQL::IntervalDay, 2, 0), small(&q, SQL::IntervalDay, 2, 0);
  fromText(big, "99");
  EXPECT_EQ(small.math(SQL::Add, &big, &big), -1);  // 198 days need three digits
  sqlIntegerValue n(&q);
  n.setInteger(2);
  EXPECT_EQ(r.math(SQL::Multiply, &h1, &n), -1);
  sqlIntervalValue y(&q, SQL::IntervalYear, 2, 0);
  EXPECT_EQ(r.math(SQL::Add, &d1, &y), -1);
  EXPECT_EQ(textOf(r), "1 01");

  sqlIntervalValue ds(&q, SQL::IntervalDayToSecond, 2, 3), ym(&q, SQL::IntervalYearToMonth, 2, 0);
  fromText(ds, "3 04:05:06.789");
  fromText(ym, "1-06");
  struct
  {
    const sqlIntervalValue *v;
    SQL::DateTimeField f;
    long long want;
  } extract[] = {
    {&ds, SQL::Day, 3},   {&ds, SQL::Hour, 4},  {&ds, SQL::Minute, 5}, {&ds, SQL::Second, 6789},
    {&ds, SQL::Year, 0},  {&ym, SQL::Year, 1},  {&ym, SQL::Month, 6},  {&ym, SQL::Day, 0},
  };
  for (auto &e : extract)
    EXPECT_EQ(e.v->extractField(e.f).compare(fcDecInt(e.want)), 0) << e.f;
  EXPECT_EQ(ds.negate(), 0);
  EXPECT_EQ(textOf(ds), "-3 04:05:06.789");
  EXPECT_EQ(ds.getSign(), -1);
  sqlIntervalValue nul(&q, SQL::IntervalDay, 2, 0);
  EXPECT_EQ(nul.negate(), 0);
  EXPECT_TRUE(nul.isNull());
}
