// Enumerated values over a database that declares the type LEVEL.
#include <gtest/gtest.h>

#include <memory>

#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlEnumValue.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

TEST(sqlEnumValue, NamesOrdinalsAndResolution)
{
  TestDatabase db;
  sqlQueryRep q(&db, nullptr);
  const int L = TestDatabase::LevelCode;
  sqlEnumValue low(&q, L, 3), mid(&q, L, 3), high(&q, L, 3);
  EXPECT_EQ(fromText(mid, " MID "), 0);
  EXPECT_EQ(mid.getEnum(), 1);
  EXPECT_EQ(textOf(mid), "MID");
  fromText(low, "LOW");
  EXPECT_EQ(high.setEnum(2), 0);
  EXPECT_EQ(textOf(high), "HIGH");
  EXPECT_EQ(mid.compare(&low), 1);
  EXPECT_EQ(mid.compare(&high), -1);
  EXPECT_EQ(high.setEnum(3), -1);
  EXPECT_EQ(hexOf(high), "2");
  fcDecInt d;
  EXPECT_EQ(high.toDecimal(&d, 2), 0);
  EXPECT_EQ(d.toInt32(), 200);
  EXPECT_EQ(typeOf(high), "ENUMERATED(LEVEL)");
  EXPECT_EQ(high.getPrecision(), L);
  EXPECT_EQ(high.getScale(), 3);
  EXPECT_EQ(high.getCharWidth(), 250);

  sqlIntegerValue five(&q), one(&q);
  five.setInteger(5);
  one.setInteger(1);
  EXPECT_EQ(low.assign(&five), -1);
  EXPECT_EQ(low.assign(&one), 0);
  EXPECT_EQ(textOf(low), "MID");
  sqlCharValue text(&q, 10, SQL::VaryingLength);
  fromText(text, "HIGH");
  EXPECT_EQ(low.assign(&text), 0);
  EXPECT_EQ(low.getEnum(), 2);
  EXPECT_EQ(fromText(low, "HUGE"), -1);
  EXPECT_EQ(low.getEnum(), 2);

  // An unresolved literal takes its type from its name.
  sqlEnumValue lit(&q, -1, 0);
  EXPECT_EQ(typeOf(lit), "ENUMERATED(Unresolved)");
  EXPECT_EQ(lit.compare(&mid), -1);
  EXPECT_EQ(fromText(lit, "NONE"), -1);
  EXPECT_FALSE(lit.isResolved());
  EXPECT_EQ(lit.assign(&mid), 0);
  EXPECT_TRUE(lit.isResolved());
  EXPECT_EQ(lit.compare(&mid), 0);

  // Another type is not comparable and has no union.
  sqlEnumValue other(&q, L + 1, 2);
  EXPECT_EQ(mid.compare(&other), -1);
  EXPECT_EQ(mid.unionType(&other), nullptr);
  EXPECT_EQ(mid.assign(&other), -1);
  std::unique_ptr<sqlValueBase> u(mid.unionType(&high));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(typeOf(*u), "ENUMERATED(LEVEL)");
  std::unique_ptr<sqlValueBase> made(sqlValueBase::create(&q, SQL::ENUMERATED, L, 3));
  EXPECT_EQ(made->setEnum(0), 0);
  EXPECT_EQ(textOf(*made), "LOW");
  made->nullify();
  EXPECT_TRUE(made->isNull());
  EXPECT_EQ(made->getEnum(), -1);
}

TEST(sqlEnumValue, DatabaseWithoutTypes)
{
  sqlQueryRep q(nullptr, nullptr);
  sqlEnumValue lit(&q, -1, 0);
  EXPECT_EQ(fromText(lit, "LOW"), -1);
  EXPECT_EQ(typeOf(lit), "ENUMERATED(Unresolved)");
  EXPECT_EQ(lit.setEnum(0), -1);
}
