// The value base and the exact numeric, boolean, decimal and
// floating-point values.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/sql/sqlBooleanValue.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlDateTimeValue.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlFloatValue.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

namespace {

struct Fixture
{
  sqlStatusArea sa;
  sqlQueryRep q{nullptr, &sa};

  std::unique_ptr<sqlValueBase> make(SQL::DataType t, int p = 0, int s = 0)
  {
    return std::unique_ptr<sqlValueBase>(sqlValueBase::create(&q, t, p, s));
  }
  std::unique_ptr<sqlValueBase> num(SQL::DataType t, const char *text, int p = 0, int s = 0)
  {
    auto v = make(t, p, s);
    EXPECT_EQ(fromText(*v, text), 0) << text;
    return v;
  }
  std::unique_ptr<sqlValueBase> chars(const char *text)
  {
    auto v = std::make_unique<sqlCharValue>(&q, 100, SQL::VaryingLength);
    EXPECT_EQ(fromText(*v, text), 0);
    return v;
  }
  std::unique_ptr<sqlValueBase> date(int y, int m, int d)
  {
    auto v = std::make_unique<sqlDateValue>(&q);
    EXPECT_EQ(v->setDate(fcDate(y, m, d)), 0);
    return v;
  }
};

const char *const Keep = "(unchanged)";

}  // namespace

TEST(sqlValueBase, CreateByDataType)
{
  Fixture f;
  struct
  {
    SQL::DataType type;
    int p, s;
    sqlValue::Type kind;
    const char *describe;
  } cases[] = {
    {SQL::BOOLEAN, 0, 0, sqlValue::BooleanType, "BOOLEAN"},
    {SQL::SMALLINT, 0, 0, sqlValue::SmallIntType, "SMALLINT"},
    {SQL::INTEGER, 0, 0, sqlValue::IntegerType, "INTEGER"},
    {SQL::LARGEINT, 0, 0, sqlValue::LargeIntType, "LARGEINT"},
    {SQL::DECIMAL, 5, 2, sqlValue::DecimalType, "DECIMAL(5,2)"},
    {SQL::NUMERIC, 40, 40, sqlValue::DecimalType, "NUMERIC(31,31)"},
    {SQL::DECIMAL, 0, -3, sqlValue::DecimalType, "DECIMAL(1,0)"},
    {SQL::REAL, 0, 0, sqlValue::FloatType, "REAL"},
    {SQL::FLOAT, 0, 0, sqlValue::FloatType, "FLOAT"},
    {SQL::DOUBLE, 0, 0, sqlValue::FloatType, "DOUBLE_PRECISION"},
  };
  for (auto &c : cases) {
    auto v = f.make(c.type, c.p, c.s);
    ASSERT_NE(v, nullptr) << c.describe;
    EXPECT_TRUE(v->isNull());
    EXPECT_EQ(v->getKind(), c.kind);
    EXPECT_EQ(v->getDataType(), c.type);
    EXPECT_EQ(typeOf(*v), c.describe);
    EXPECT_EQ(v->getQuery(), &f.q);
    EXPECT_EQ(v->getForm(), SQL::VaryingLength);
  }
  EXPECT_EQ(f.make((SQL::DataType)28), nullptr);
  EXPECT_EQ(f.make((SQL::DataType)-1), nullptr);
  EXPECT_STREQ(SQL::dataTypeName(27), "ENUMERATED");
  EXPECT_STREQ(SQL::dataTypeName(28), "");
}

TEST(sqlValueBase, TestCompare)
{
  Fixture f;
  auto s5 = f.num(SQL::SMALLINT, "5");
  auto i5 = f.num(SQL::INTEGER, "5");
  auto i7 = f.num(SQL::INTEGER, "7");
  auto d = f.num(SQL::DECIMAL, "5.00", 5, 2);
  auto b = f.make(SQL::BOOLEAN);
  b->setBoolean(SQL::True);
  auto c = f.chars("5");
  struct
  {
    const sqlValueBase *a, *b;
    int op;
    SQL::Boolean want;
  } cases[] = {
    {s5.get(), i5.get(), SQL::Equal, SQL::True},
    {s5.get(), i5.get(), SQL::NotEqual, SQL::False},
    {s5.get(), i7.get(), SQL::Less, SQL::True},
    {i7.get(), s5.get(), SQL::Greater, SQL::True},
    {i7.get(), d.get(), SQL::LessEqual, SQL::False},
    {d.get(), i5.get(), SQL::GreaterEqual, SQL::True},
    {i5.get(), d.get(), SQL::Equal, SQL::True},
    {s5.get(), i5.get(), 6, SQL::Unknown},
    {i5.get(), c.get(), SQL::Equal, SQL::Unknown},  // whatever the string holds
    {i5.get(), b.get(), SQL::NotEqual, SQL::Unknown},
  };
  for (auto &k : cases)
    EXPECT_EQ(k.a->testCompare(k.b, (SQL::CompareOp)k.op), k.want)
      << typeOf(*k.a) << " " << k.op << " " << typeOf(*k.b);
}

TEST(sqlValueBase, TypedGettersReadOnlyTheirOwnForm)
{
  Fixture f;
  auto i = f.num(SQL::INTEGER, "5");
  EXPECT_EQ(i->getSmallInt(), 0);
  EXPECT_EQ(i->getLargeInt(), 0);
  EXPECT_EQ(i->getInteger(), 5);
  short s = 0;
  EXPECT_EQ(i->toSmallInt(&s), 0);
  EXPECT_EQ(s, 5);
  EXPECT_EQ(i->getEnum(), -1);
  EXPECT_EQ(i->getDate().compare(fcDate(1, 1, 1)), 0);
  // A number's date-time text is its text.
  char buf[32];
  fcBufOutStream out(buf, sizeof(buf));
  i->formatDateTime(out, SQL::USA);
  EXPECT_EQ(std::string(buf, (size_t)out.written()), "5");
  // Defaults of the types that do not override them.
  auto b = f.make(SQL::BOOLEAN);
  EXPECT_EQ(b->negate(), -1);
  EXPECT_EQ(b->getSign(), -1);
  EXPECT_EQ(b->math(SQL::Add, i.get(), i.get()), -1);
  EXPECT_EQ(b->setInteger(1), -1);
}

TEST(sqlIntegerValue, FromChar)
{
  Fixture f;
  struct
  {
    SQL::DataType type;
    const char *text;
    int rc;
    const char *want;
  } cases[] = {
    {SQL::SMALLINT, "32767", 0, "32767"},
    {SQL::SMALLINT, "32767.9", -1, Keep},  // bounds tested before truncation
    {SQL::SMALLINT, "-32768.5", -1, Keep},
    {SQL::SMALLINT, "32768", -1, Keep},
    {SQL::SMALLINT, "-0.5", 0, "0"},
    {SQL::SMALLINT, "-32768", 0, "-32768"},
    {SQL::INTEGER, "abc", -1, Keep},
    {SQL::INTEGER, "", -1, Keep},
    {SQL::INTEGER, "   ", -1, Keep},
    {SQL::INTEGER, " 42 ", 0, "42"},
    {SQL::INTEGER, "12.9", 0, "12"},
    {SQL::INTEGER, "1.5E3", 0, "1500"},
    {SQL::INTEGER, "2147483648", -1, Keep},
    {SQL::INTEGER, "-2147483648", 0, "-2147483648"},
    {SQL::INTEGER, "4 2", -1, Keep},
    // Through a double: exact only to 2^53, and the largest value's text
    // reads as 2^63, which does not fit.
    {SQL::LARGEINT, "9223372036854775807", -1, Keep},
    {SQL::LARGEINT, "-9223372036854775808", 0, "-9223372036854775808"},
    {SQL::LARGEINT, "9007199254740993", 0, "9007199254740992"},
  };
  for (auto &c : cases) {
    auto v = f.num(c.type, "7");
    EXPECT_EQ(fromText(*v, c.text), c.rc) << c.text;
    EXPECT_EQ(textOf(*v), c.want == Keep ? "7" : c.want) << c.text;
    EXPECT_FALSE(v->isNull());
  }
}

TEST(sqlIntegerValue, Math)
{
  Fixture f;
  const long long I64Min = LLONG_MIN;
  struct
  {
    SQL::DataType type;
    int op;
    long long a, b;
    int rc;
    long long want;  // with rc 0
  } cases[] = {
    {SQL::INTEGER, SQL::Add, 2147483647, 1, -1, 0},
    {SQL::INTEGER, SQL::Subtract, -2147483647, 2, -1, 0},
    {SQL::INTEGER, SQL::Multiply, 65536, 65536, -1, 0},
    {SQL::INTEGER, SQL::Divide, 7, -2, 0, -3},
    {SQL::INTEGER, SQL::Remainder, -7, 2, 0, -1},
    {SQL::INTEGER, SQL::Divide, 7, 0, 1, 0},
    {SQL::INTEGER, SQL::Remainder, 7, 0, 1, 0},
    {SQL::INTEGER, SQL::Divide, INT_MIN, -1, -1, 0},
    {SQL::INTEGER, SQL::Remainder, INT_MIN, -1, 0, 0},
    {SQL::INTEGER, SQL::Add, 2147483646, 1, 0, 2147483647},
    {SQL::INTEGER, 5, 1, 1, -1, 0},
    {SQL::SMALLINT, SQL::Multiply, 300, 300, -1, 0},
    {SQL::SMALLINT, SQL::Divide, -32768, -1, -1, 0},
    {SQL::SMALLINT, SQL::Add, 32767, -1, 0, 32766},
    {SQL::LARGEINT, SQL::Divide, I64Min, -1, -1, 0},
    {SQL::LARGEINT, SQL::Multiply, 4294967296LL, 4294967296LL, -1, 0},
    {SQL::LARGEINT, SQL::Multiply, 4294967296LL, 2147483647, 0, 9223372032559808512LL},
  };
  for (auto &c : cases) {
    auto a = f.make(c.type), b = f.make(c.type), r = f.make(c.type);
    a->setLargeInt(c.a), a->setInteger((int)c.a), a->setSmallInt((short)c.a);
    b->setLargeInt(c.b), b->setInteger((int)c.b), b->setSmallInt((short)c.b);
    r->setSmallInt(9), r->setInteger(9), r->setLargeInt(9);
    EXPECT_EQ(r->math((SQL::MathOp)c.op, a.get(), b.get()), c.rc) << c.a << " op" << c.op << " " << c.b;
    long long got;
    r->toLargeInt(&got);
    EXPECT_EQ(got, c.rc == 0 ? c.want : 9) << c.a << " op" << c.op << " " << c.b;
  }
  // An operand out of the calculation width, and a non-number.
  auto big = f.num(SQL::LARGEINT, "3000000000");
  auto one = f.num(SQL::INTEGER, "1");
  auto r = f.make(SQL::INTEGER);
  EXPECT_EQ(r->math(SQL::Add, big.get(), one.get()), -1);
  EXPECT_TRUE(r->isNull());
  auto b = f.make(SQL::BOOLEAN);
  EXPECT_EQ(r->math(SQL::Add, one.get(), b.get()), -1);
}

TEST(sqlIntegerValue, NegateSignAndConversions)
{
  Fixture f;
  auto i = f.num(SQL::INTEGER, "-2147483648");
  EXPECT_EQ(i->negate(), -1);
  EXPECT_EQ(textOf(*i), "-2147483648");
  EXPECT_EQ(i->getSign(), -1);
  auto n = f.make(SQL::INTEGER);
  EXPECT_EQ(n->negate(), 0);
  EXPECT_TRUE(n->isNull());
  auto s = f.num(SQL::SMALLINT, "-32767");
  EXPECT_EQ(s->negate(), 0);
  EXPECT_EQ(textOf(*s), "32767");
  EXPECT_EQ(s->getSign(), 1);

  auto l = f.num(SQL::LARGEINT, "3000000000");
  int iv;
  EXPECT_EQ(l->toInteger(&iv), -1);
  short sv;
  EXPECT_EQ(l->toSmallInt(&sv), -1);
  double dv;
  EXPECT_EQ(l->toFloat(&dv), 0);
  EXPECT_EQ(dv, 3e9);
  fcDecInt d;
  EXPECT_EQ(l->toDecimal(&d, 21), 0);  // 10 + 21 = 31 digits
  EXPECT_EQ(d.getLength(), 31);
  EXPECT_EQ(l->toDecimal(&d, 22), -1);
  EXPECT_EQ(l->toDecimal(&d, 40), -1);
}

TEST(sqlIntegerValue, AssignAndCompare)
{
  Fixture f;
  auto i = f.make(SQL::INTEGER);
  auto s = f.make(SQL::SMALLINT);
  auto d1 = f.date(1, 1, 1), d2 = f.date(1, 1, 2), late = f.date(2006, 3, 10);
  EXPECT_EQ(i->assign(d1.get()), 0);
  EXPECT_EQ(i->getInteger(), 1);
  EXPECT_EQ(i->assign(d2.get()), 0);
  EXPECT_EQ(i->getInteger(), 2);
  EXPECT_EQ(s->assign(late.get()), -1);  // day 732380 does not fit
  EXPECT_TRUE(s->isNull());
  auto c = f.chars(" 17 ");
  EXPECT_EQ(s->assign(c.get()), 0);
  EXPECT_EQ(s->getSmallInt(), 17);
  auto big = f.num(SQL::INTEGER, "40000");
  EXPECT_EQ(s->assign(big.get()), -1);
  auto dec = f.num(SQL::DECIMAL, "2.5", 5, 1);
  EXPECT_EQ(i->assign(dec.get()), 0);
  EXPECT_EQ(i->getInteger(), 2);  // cut outside rounding mode
  auto b = f.make(SQL::BOOLEAN);
  EXPECT_EQ(i->isAssignableFrom(b.get()), 0);
  EXPECT_EQ(i->isAssignableFrom(c.get()), 1);
  EXPECT_EQ(i->assign(b.get()), -1);

  // Comparison: the wider kind answers, negated; a conversion that fails
  // reads as smaller.
  EXPECT_EQ(s->compare(big.get()), -1);
  EXPECT_EQ(big->compare(s.get()), 1);
  EXPECT_EQ(i->compare(dec.get()), -1);  // 2 against 2.5
  EXPECT_EQ(i->compare(c.get()), -1);
  auto l = f.num(SQL::LARGEINT, "5000000000");
  EXPECT_EQ(i->compare(l.get()), -1);
  EXPECT_EQ(l->compare(i.get()), 1);
}

TEST(sqlBooleanValue, TextNullAndOrder)
{
  Fixture f;
  struct
  {
    const char *text;
    int rc;
    SQL::Boolean want;
  } cases[] = {
    {" true ", 0, SQL::True}, {"False", 0, SQL::False}, {"1", 0, SQL::True},
    {"0", 0, SQL::False},     {"yes", -1, SQL::True},   {"FALSE1", -1, SQL::True},
    {"", -1, SQL::True},      {"  ", -1, SQL::True},    {"tru", -1, SQL::True},
  };
  for (auto &c : cases) {
    auto b = f.make(SQL::BOOLEAN);
    b->setBoolean(SQL::True);
    EXPECT_EQ(fromText(*b, c.text), c.rc) << c.text;
    EXPECT_EQ(b->getBoolean(), c.want) << c.text;
  }
  auto t = f.make(SQL::BOOLEAN), u = f.make(SQL::BOOLEAN), fa = f.make(SQL::BOOLEAN);
  t->setBoolean(SQL::True);
  fa->setBoolean(SQL::False);
  u->setBoolean(SQL::True);
  EXPECT_EQ(u->setBoolean(SQL::Unknown), 0);
  EXPECT_TRUE(u->isNull());
  EXPECT_EQ(textOf(*u), "");
  EXPECT_EQ(u->setBoolean((SQL::Boolean)3), -1);
  EXPECT_EQ(fa->compare(t.get()), -1);
  EXPECT_EQ(t->compare(u.get()), 1);
  EXPECT_EQ(t->compare(t.get()), 0);
  auto i = f.num(SQL::INTEGER, "1");
  EXPECT_EQ(t->compare(i.get()), -1);
  auto c = f.chars("FALSE");
  EXPECT_EQ(t->assign(c.get()), 0);
  EXPECT_EQ(t->getBoolean(), SQL::False);
  EXPECT_EQ(t->assign(u.get()), 0);
  EXPECT_TRUE(t->isNull());
  EXPECT_EQ(t->assign(i.get()), -1);
  EXPECT_EQ(t->isAssignableFrom(i.get()), 0);
  std::unique_ptr<sqlValueBase> un(t->unionType(fa.get()));
  ASSERT_NE(un, nullptr);
  EXPECT_TRUE(un->isBoolean());
  EXPECT_EQ(t->unionType(i.get()), nullptr);
}

TEST(sqlDecimalValue, FromChar)
{
  struct
  {
    int mode;
    int p, s;
    const char *text;
    int rc;
    const char *want;
  } cases[] = {
    {1, 5, 2, "123.455", 0, "123.46"},
    {0, 5, 2, "123.455", 0, "123.45"},
    {1, 5, 2, "-123.455", 0, "-123.46"},
    {1, 5, 2, "1234.5", -1, Keep},
    {1, 5, 2, "999.995", -1, Keep},  // rounds into a sixth digit
    {1, 5, 2, " -0.005 ", 0, "-0.01"},
    {0, 5, 2, "-0.005", 0, "0.00"},
    {0, 10, 2, "1.5E3", 0, "1500.00"},
    {0, 10, 2, "15E-1", 0, "1.50"},
    {0, 10, 2, "1E12345", -1, Keep},
    {0, 10, 2, "1E0002", 0, "100.00"},
    {0, 10, 2, "abc", -1, Keep},
    {0, 10, 2, "", -1, Keep},
    {0, 10, 2, "1.2.3", -1, Keep},
    {0, 5, 0, "0", 0, "0"},
    {0, 5, 2, ".05", 0, "0.05"},
    {0, 3, 3, "0", 0, ".000"},
    {0, 3, 3, "-.5", 0, "-.500"},
    // More fraction digits than the precision: the scale holds.
    {1, 3, 5, "0.001234", 0, ".00123"},
    {0, 3, 5, "0.01", -1, Keep},
    {0, 31, 0, "1234567890123456789012345678901", 0, "1234567890123456789012345678901"},
    {0, 31, 0, "12345678901234567890123456789012", -1, Keep},
    // More than 36 digits after the point are dropped while reading.
    {0, 31, 2, "0.1234567890123456789012345678901234567890", 0, "0.12"},
  };
  for (auto &c : cases) {
    Fixture f;
    f.q.setMathMode((SQL::MathMode)c.mode);
    sqlDecimalValue v(&f.q, c.p, c.s, sqlDecimalValue::DECIMAL);
    v.setDecimal(fcDecInt(0));
    std::string before = textOf(v);
    EXPECT_EQ(fromText(v, c.text), c.rc) << c.text;
    EXPECT_EQ(textOf(v), c.want == Keep ? before : c.want) << c.text << " mode " << c.mode;
  }
}

TEST(sqlDecimalValue, Math)
{
  struct
  {
    int mode;
    const char *a;  // INTEGER operands when without a point
    int op;
    const char *b;
    int p, s;
    int rc;
    const char *want;
  } cases[] = {
    {1, "10", SQL::Divide, "3", 31, 28, 0, "3.3333333333333333333333333333"},
    {0, "10", SQL::Divide, "3", 31, 28, 0, "3.3333333333333333333333333333"},
    {1, "2", SQL::Divide, "3", 5, 2, 0, "0.67"},
    {0, "2", SQL::Divide, "3", 5, 2, 0, "0.66"},
    {0, "1", SQL::Divide, "30", 10, 6, 0, "0.033333"},
    {0, "1", SQL::Divide, "0", 10, 6, 1, Keep},
    {0, "0", SQL::Divide, "7", 10, 2, 0, "0.00"},
    {0, "-7.5", SQL::Divide, "2.5", 10, 2, 0, "-3.00"},
    {0, "100", SQL::Divide, "0.25", 10, 0, 0, "400"},
    {0, "1.25", SQL::Add, "2.5", 10, 2, 0, "3.75"},
    {0, "1.25", SQL::Subtract, "2.5", 10, 3, 0, "-1.250"},
    {1, "1.25", SQL::Multiply, "0.5", 10, 2, 0, "0.63"},
    {0, "1.25", SQL::Multiply, "0.5", 10, 2, 0, "0.62"},
    {0, "99999.99", SQL::Add, "0.01", 7, 2, -1, Keep},
    {0, "1.5", SQL::Remainder, "1", 10, 2, -1, Keep},
    // Scales adding up beyond 36 keep the product's magnitude.
    {0, "0.00000000000000000005", SQL::Multiply, "20000000000.00000000000000000000", 31, 10, 0,
     "0.0000000010"},
  };
  for (auto &c : cases) {
    Fixture f;
    f.q.setMathMode((SQL::MathMode)c.mode);
    auto operand = [&](const char *t) {
      return strchr(t, '.') != nullptr ? f.num(SQL::DECIMAL, t, 31, (int)strlen(strchr(t, '.')) - 1)
                                       : f.num(SQL::INTEGER, t);
    };
    auto a = operand(c.a), b = operand(c.b);
    sqlDecimalValue r(&f.q, c.p, c.s, sqlDecimalValue::DECIMAL);
    EXPECT_EQ(r.math((SQL::MathOp)c.op, a.get(), b.get()), c.rc) << c.a << " op" << c.op << " " << c.b;
    if (c.want == Keep) {
      EXPECT_TRUE(r.isNull());
    } else {
      EXPECT_EQ(textOf(r), c.want) << c.a << " op" << c.op << " " << c.b;
    }
  }
}

TEST(sqlDecimalValue, CompareAndConvert)
{
  Fixture f;
  auto big = f.num(SQL::DECIMAL, "100000000000000000000", 31, 0);
  auto tiny = f.num(SQL::DECIMAL, "0.00000000000000000001", 31, 20);
  EXPECT_EQ(big->compare(tiny.get()), 1);  // the alignment overflows
  EXPECT_EQ(tiny->compare(big.get()), -1);
  auto nbig = f.num(SQL::DECIMAL, "-100000000000000000000", 31, 0);
  auto ntiny = f.num(SQL::DECIMAL, "-0.00000000000000000001", 31, 20);
  EXPECT_EQ(nbig->compare(ntiny.get()), -1);
  EXPECT_EQ(ntiny->compare(nbig.get()), 1);
  EXPECT_EQ(ntiny->compare(tiny.get()), -1);
  auto half = f.num(SQL::DECIMAL, "0.50", 5, 2);
  auto half2 = f.num(SQL::NUMERIC, "0.5", 5, 1);
  EXPECT_EQ(half->compare(half2.get()), 0);
  auto i = f.num(SQL::INTEGER, "1");
  EXPECT_EQ(half->compare(i.get()), -1);
  EXPECT_EQ(i->compare(half.get()), 1);
  auto c = f.chars("1");
  EXPECT_EQ(half->compare(c.get()), -1);

  struct
  {
    int mode;
    const char *text;
    int rc;
    int want;
  } toInt[] = {
    {1, "2.5", 0, 3},
    {0, "2.5", 0, 2},
    {1, "-2.5", 0, -3},
    {1, "2147483647.4", 0, 2147483647},
    {1, "2147483647.5", -1, 0},
    {0, "2147483647.5", 0, 2147483647},
  };
  for (auto &k : toInt) {
    Fixture g;
    g.q.setMathMode((SQL::MathMode)k.mode);
    auto v = g.num(SQL::DECIMAL, k.text, 15, 1);
    int out = 0;
    EXPECT_EQ(v->toInteger(&out), k.rc) << k.text;
    if (k.rc == 0) {
      EXPECT_EQ(out, k.want) << k.text;
    }
  }
  auto v = f.num(SQL::DECIMAL, "-40000.4", 10, 1);
  short s;
  EXPECT_EQ(v->toSmallInt(&s), -1);
  double d;
  EXPECT_EQ(v->toFloat(&d), 0);
  EXPECT_EQ(d, -40000.4);
  // The float conversion cuts after 15 digits.
  auto long17 = f.num(SQL::DECIMAL, "1.2345678901234567", 20, 16);
  long17->toFloat(&d);
  EXPECT_EQ(d, 1.23456789012345);

  // Assignment from a date is its day number.
  auto day = f.date(1, 1, 2);
  auto dv = f.make(SQL::DECIMAL, 5, 2);
  EXPECT_EQ(dv->assign(day.get()), 0);
  EXPECT_EQ(textOf(*dv), "2.00");
  EXPECT_EQ(dv->negate(), 0);
  EXPECT_EQ(textOf(*dv), "-2.00");
  EXPECT_EQ(dv->getSign(), -1);
}

TEST(sqlValueBase, UnionTypes)
{
  Fixture f;
  auto s = f.make(SQL::SMALLINT), i = f.make(SQL::INTEGER), l = f.make(SQL::LARGEINT);
  auto d52 = f.make(SQL::DECIMAL, 5, 2), n101 = f.make(SQL::NUMERIC, 10, 1);
  auto d310 = f.make(SQL::DECIMAL, 31, 0), d3130 = f.make(SQL::DECIMAL, 31, 30);
  auto real = f.make(SQL::REAL), flt = f.make(SQL::FLOAT), dbl = f.make(SQL::DOUBLE);
  auto b = f.make(SQL::BOOLEAN);
  struct
  {
    const sqlValueBase *a, *b;
    const char *want;  // null: no union
  } cases[] = {
    {s.get(), i.get(), "INTEGER"},
    {i.get(), s.get(), "INTEGER"},
    {i.get(), l.get(), "LARGEINT"},
    // Decimals: the integer digits of either and the fraction digits of
    // either, up to 31 digits.
    {d52.get(), n101.get(), "DECIMAL(11,2)"},
    {n101.get(), n101.get(), "NUMERIC(10,1)"},
    {d52.get(), i.get(), "DECIMAL(12,2)"},
    {i.get(), d52.get(), "DECIMAL(12,2)"},
    {l.get(), d52.get(), "DECIMAL(21,2)"},
    {d310.get(), d52.get(), "DECIMAL(31,2)"},
    {d52.get(), d3130.get(), "DECIMAL(31,30)"},
    {d52.get(), dbl.get(), "DOUBLE_PRECISION"},
    {real.get(), dbl.get(), "DOUBLE_PRECISION"},
    {flt.get(), i.get(), "FLOAT"},
    {i.get(), real.get(), "REAL"},
    {b.get(), i.get(), nullptr},
    {i.get(), b.get(), nullptr},
    {real.get(), b.get(), nullptr},
  };
  for (auto &c : cases) {
    std::unique_ptr<sqlValueBase> u(c.a->unionType(c.b));
    if (c.want == nullptr) {
      EXPECT_EQ(u, nullptr) << typeOf(*c.a) << " " << typeOf(*c.b);
      continue;
    }
    ASSERT_NE(u, nullptr) << typeOf(*c.a) << " " << typeOf(*c.b);
    EXPECT_EQ(typeOf(*u), c.want) << typeOf(*c.a) << " " << typeOf(*c.b);
    EXPECT_TRUE(u->isNull());
  }
}

TEST(sqlFloatValue, Text)
{
  struct
  {
    double v;
    const char *want;
  } cases[] = {
    {0.0, "+0.00000000000000E+000"},
    {-0.0, "+0.00000000000000E+000"},
    {1.0, "+1.00000000000000E+000"},
    {-1234.5, "-1.23450000000000E+003"},
    {0.001, "+1.00000000000000E-003"},
    {123456789.12345679, "+1.23456789123456E+008"},
    {DBL_MAX, "+1.79769313486231E+308"},
    {-1e-300, "-1.00000000000000E-300"},
  };
  Fixture f;
  for (auto &c : cases) {
    sqlFloatValue v(&f.q, sqlFloatValue::DOUBLE_PRECISION);
    ASSERT_EQ(v.setFloat(c.v), 0);
    EXPECT_EQ(textOf(v), c.want);
    EXPECT_EQ(textOf(v).size(), 22u);
  }
  struct
  {
    const char *text;
    int rc;
    double want;
  } reads[] = {
    {" 1.5E3 ", 0, 1500.0}, {"1.5E999", -1, 0}, {"abc", -1, 0}, {"", -1, 0},
    {"-2.5", 0, -2.5},      {"1e-310", -1, 0},  {"0", 0, 0.0},
  };
  for (auto &r : reads) {
    sqlFloatValue v(&f.q, sqlFloatValue::REAL);
    v.setFloat(7.0);
    EXPECT_EQ(fromText(v, r.text), r.rc) << r.text;
    EXPECT_EQ(v.getFloat(), r.rc == 0 ? r.want : 7.0) << r.text;
  }
}

TEST(sqlFloatValue, MathAndRange)
{
  struct
  {
    double a;
    int op;
    double b;
    int rc;
    double want;
  } cases[] = {
    {1.0, SQL::Divide, 0.0, 1, 0},
    {5.0, SQL::Remainder, 0.0, 1, 0},
    {1e308, SQL::Multiply, 10, -1, 0},
    {1e-300, SQL::Multiply, 1e-10, -1, 0},
    {0.0, SQL::Multiply, -1.0, 0, 0.0},
    {-7.5, SQL::Remainder, 2.0, 0, -1.5},
    {1.0, SQL::Subtract, 3.0, 0, -2.0},
    {1.0, SQL::Divide, 4.0, 0, 0.25},
    {DBL_MAX, SQL::Add, DBL_MAX, -1, 0},
    {1.0, 7, 1.0, -1, 0},
  };
  Fixture f;
  for (auto &c : cases) {
    sqlFloatValue a(&f.q, sqlFloatValue::DOUBLE_PRECISION), b(&f.q, sqlFloatValue::DOUBLE_PRECISION);
    sqlFloatValue r(&f.q, sqlFloatValue::DOUBLE_PRECISION);
    a.setFloat(c.a);
    b.setFloat(c.b);
    r.setFloat(9.0);
    EXPECT_EQ(r.math((SQL::MathOp)c.op, &a, &b), c.rc) << c.a << " op" << c.op << " " << c.b;
    EXPECT_EQ(r.getFloat(), c.rc == 0 ? c.want : 9.0) << c.a << " op" << c.op << " " << c.b;
  }
  sqlFloatValue v(&f.q, sqlFloatValue::FLOAT);
  EXPECT_EQ(v.negate(), 0);
  EXPECT_TRUE(v.isNull());
  v.setFloat(0.0);
  EXPECT_EQ(v.negate(), 0);
  EXPECT_EQ(textOf(v), "+0.00000000000000E+000");
  EXPECT_EQ(v.setFloat(-DBL_MIN / 2), -1);
  EXPECT_EQ(v.setFloat(HUGE_VAL), -1);
  EXPECT_EQ(v.setFloat(NAN), -1);
  EXPECT_EQ(v.getFloat(), 0.0);
  v.setFloat(-3.0);
  EXPECT_EQ(v.negate(), 0);
  EXPECT_EQ(v.getSign(), 1);

  struct
  {
    double v;
    int rc;
    int want;
  } toInt[] = {
    {2147483647.0, 0, 2147483647}, {2147483647.5, -1, 0}, {-2147483648.0, 0, INT_MIN},
    {-2147483648.5, -1, 0},        {-7.9, 0, -7},
  };
  for (auto &t : toInt) {
    v.setFloat(t.v);
    int out = 0;
    EXPECT_EQ(v.toInteger(&out), t.rc) << t.v;
    if (t.rc == 0) {
      EXPECT_EQ(out, t.want);
    }
  }
  short s;
  v.setFloat(-32768.5);
  EXPECT_EQ(v.toSmallInt(&s), -1);
  v.setFloat(-32767.9);
  EXPECT_EQ(v.toSmallInt(&s), 0);
  EXPECT_EQ(s, -32767);
  long long ll;
  v.setFloat(9223372036854775807.0);  // 2^63
  EXPECT_EQ(v.toLargeInt(&ll), -1);
  v.setFloat(-9223372036854775807.0 - 1);
  EXPECT_EQ(v.toLargeInt(&ll), 0);
  EXPECT_EQ(ll, LLONG_MIN);
}

TEST(sqlFloatValue, CompareAssignAndDecimal)
{
  Fixture f;
  sqlFloatValue one(&f.q, sqlFloatValue::REAL);
  one.setFloat(1.0);
  auto i = f.num(SQL::INTEGER, "1");
  EXPECT_EQ(one.compare(i.get()), 0);
  EXPECT_EQ(i->compare(&one), 0);
  auto d = f.num(SQL::DECIMAL, "1.5", 5, 1);
  EXPECT_EQ(one.compare(d.get()), -1);
  EXPECT_EQ(d->compare(&one), 1);
  auto c = f.chars(" 2.5 ");
  EXPECT_EQ(one.compare(c.get()), -1);
  EXPECT_EQ(one.assign(c.get()), 0);
  EXPECT_EQ(one.getFloat(), 2.5);
  auto day = f.date(1, 1, 2);
  EXPECT_EQ(one.assign(day.get()), 0);
  EXPECT_EQ(one.getFloat(), 2.0);
  EXPECT_EQ(one.assign(d.get()), 0);
  EXPECT_EQ(one.getFloat(), 1.5);
  auto b = f.make(SQL::BOOLEAN);
  EXPECT_EQ(one.isAssignableFrom(b.get()), 0);
  EXPECT_EQ(one.assign(b.get()), -1);

  struct
  {
    int mode;
    double v;
    int scale;
    int rc;
    const char *want;  // read back as DECIMAL(31, scale)
  } toDec[] = {
    {0, 1.5, 2, 0, "1.50"},
    {0, 2.0 / 3.0, 4, 0, "0.6666"},
    {1, 2.0 / 3.0, 4, 0, "0.6667"},
    {0, -1234.5, 0, 0, "-1234"},
    {0, 1e40, 0, -1, nullptr},
    {0, 1.5, 32, -1, nullptr},
  };
  for (auto &t : toDec) {
    Fixture g;
    g.q.setMathMode((SQL::MathMode)t.mode);
    sqlFloatValue v(&g.q, sqlFloatValue::DOUBLE_PRECISION);
    v.setFloat(t.v);
    fcDecInt out;
    EXPECT_EQ(v.toDecimal(&out, t.scale), t.rc) << t.v;
    if (t.rc != 0)
      continue;
    sqlDecimalValue dv(&g.q, 31, t.scale, sqlDecimalValue::DECIMAL);
    ASSERT_EQ(dv.setDecimal(out), 0);
    EXPECT_EQ(textOf(dv), t.want) << t.v;
  }
  // A decimal result of float operands takes them at scale 6.
  sqlFloatValue third(&f.q, sqlFloatValue::DOUBLE_PRECISION);
  third.setFloat(1.0 / 3.0);
  sqlDecimalValue sum(&f.q, 10, 8, sqlDecimalValue::DECIMAL);
  EXPECT_EQ(sum.math(SQL::Add, &third, &third), 0);
  EXPECT_EQ(textOf(sum), "0.66666600");
}

// Boundary values of every type through their text, binary and hex forms.
TEST(sqlValues, RoundTrips)
{
  struct
  {
    SQL::DataType type;
    int p, s;
    const char *text;
    const char *hex;
  } cases[] = {
    {SQL::SMALLINT, 0, 0, "-32768", "FFFF8000"},
    {SQL::SMALLINT, 0, 0, "-1", "FFFFFFFF"},
    {SQL::SMALLINT, 0, 0, "0", "0"},
    {SQL::SMALLINT, 0, 0, "32767", "7FFF"},
    {SQL::INTEGER, 0, 0, "-2147483648", "80000000"},
    {SQL::INTEGER, 0, 0, "255", "FF"},
    {SQL::INTEGER, 0, 0, "2147483647", "7FFFFFFF"},
    {SQL::LARGEINT, 0, 0, "-9223372036854775808", "8000000000000000"},
    {SQL::LARGEINT, 0, 0, "-1", "FFFFFFFFFFFFFFFF"},
    {SQL::LARGEINT, 0, 0, "9007199254740992", "20000000000000"},
    {SQL::BOOLEAN, 0, 0, "TRUE", "2"},
    {SQL::BOOLEAN, 0, 0, "FALSE", "1"},
    {SQL::DECIMAL, 5, 2, "-1.50", "0000000000000000000000000000000000150D"},
    {SQL::DECIMAL, 31, 0, "9999999999999999999999999999999",
     "0000009999999999999999999999999999999C"},
    {SQL::NUMERIC, 31, 31, "-.0000000000000000000000000000001",
     "0000000000000000000000000000000000001D"},
    {SQL::DECIMAL, 3, 3, ".000", "0000000000000000000000000000000000000C"},
    {SQL::DOUBLE, 0, 0, "+1.00000000000000E+000", "000000000000F03F"},
    {SQL::REAL, 0, 0, "-2.50000000000000E+000", "00000000000004C0"},
    {SQL::FLOAT, 0, 0, "+1.00000000000000E+300", "9C7500883CE4377E"},
    {SQL::DOUBLE, 0, 0, "+0.00000000000000E+000", "0000000000000000"},
  };
  Fixture f;
  for (auto &c : cases) {
    auto v = f.make(c.type, c.p, c.s);
    ASSERT_EQ(fromText(*v, c.text), 0) << c.text;
    EXPECT_EQ(textOf(*v), c.text);
    EXPECT_EQ(hexOf(*v), c.hex) << c.text;

    // The binary form through the type's own setter and getter, and the
    // hex form decoded back to it.
    auto w = v->cloneType();
    std::unique_ptr<sqlValueBase> copy(w);
    unsigned long long bits = strtoull(c.hex, nullptr, 16);
    switch (v->getKind()) {
      case sqlValue::SmallIntType:
        EXPECT_EQ(copy->setSmallInt(v->getSmallInt()), 0);
        EXPECT_EQ((short)(unsigned)bits, v->getSmallInt());
        break;
      case sqlValue::IntegerType:
        EXPECT_EQ(copy->setInteger(v->getInteger()), 0);
        EXPECT_EQ((int)(unsigned)bits, v->getInteger());
        break;
      case sqlValue::LargeIntType:
        EXPECT_EQ(copy->setLargeInt(v->getLargeInt()), 0);
        EXPECT_EQ((long long)bits, v->getLargeInt());
        break;
      case sqlValue::BooleanType:
        EXPECT_EQ(copy->setBoolean(v->getBoolean()), 0);
        EXPECT_EQ((int)bits, (int)v->getBoolean());
        break;
      case sqlValue::DecimalType: {
        EXPECT_EQ(copy->setDecimal(v->getDecimal()), 0);
        unsigned char packed[19];
        for (int k = 0; k < 19; k++)
          packed[k] = (unsigned char)strtoul(std::string(c.hex + 2 * k, 2).c_str(), nullptr, 16);
        EXPECT_EQ(fcDecInt(packed).compare(v->getDecimal()), 0) << c.text;
        break;
      }
      case sqlValue::FloatType: {
        EXPECT_EQ(copy->setFloat(v->getFloat()), 0);
        unsigned char bytes[8];
        for (int k = 0; k < 8; k++)
          bytes[k] = (unsigned char)strtoul(std::string(c.hex + 2 * k, 2).c_str(), nullptr, 16);
        double back;
        memcpy(&back, bytes, sizeof(back));
        EXPECT_EQ(back, v->getFloat()) << c.text;
        break;
      }
      default:
        FAIL() << c.text;
    }
    EXPECT_EQ(textOf(*copy), c.text);
    EXPECT_EQ(copy->compare(v.get()), 0) << c.text;
    EXPECT_EQ(copy->getBinaryLength(), v->getBinaryLength());
  }
  // Texts the types write but cannot read back: the largest LARGEINT
  // passes through a double, and an unknown boolean writes nothing.
  auto l = f.make(SQL::LARGEINT);
  l->setLargeInt(LLONG_MAX);
  EXPECT_EQ(fromText(*l, textOf(*l)), -1);
  auto b = f.make(SQL::BOOLEAN);
  EXPECT_EQ(fromText(*b, textOf(*b)), -1);
}
