// Character values: storing with cuts, comparison with and without blank
// padding, concatenation, folding and hexadecimal text.
#include <gtest/gtest.h>

#include <string>

#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

namespace {

const SQL::StringForm Fixed = SQL::FixedLength, Varying = SQL::VaryingLength;

std::string held(const sqlValueBase &v)
{
  return std::string(v.getCharPtr(), (size_t)v.getCharLength());
}

}  // namespace

TEST(sqlCharValue, StoreAndCut)
{
  sqlQueryRep q(nullptr, nullptr);
  struct
  {
    SQL::StringForm form;
    int n;
    std::string text;
    int rc;
    std::string want;
  } cases[] = {
    {Varying, 3, "abc   ", 0, "abc"},
    {Varying, 3, "abcd", 1, "abc"},
    {Varying, 3, "ab", 0, "ab"},
    {Fixed, 3, "ab", 0, "ab "},
    {Fixed, 3, "", 0, "   "},
    {Fixed, 2, "abc", 1, "ab"},
    {Varying, 40, std::string(40, 'x'), 0, std::string(40, 'x')},  // beyond the inline buffer
    {Varying, 40, std::string(41, 'x'), 1, std::string(40, 'x')},
    {Varying, 0, "a", 1, ""},
    {Varying, 4, std::string("a\0b", 3), 0, std::string("a\0b", 3)},
  };
  for (auto &c : cases) {
    sqlCharValue v(&q, c.n, c.form);
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ(fromText(v, c.text), c.rc) << c.text;
    EXPECT_EQ(held(v), c.want) << c.text;
    EXPECT_EQ(textOf(v), c.want);
    EXPECT_FALSE(v.isNull());
    EXPECT_EQ(v.getBinaryLength(), (int)c.want.size());
  }
  sqlCharValue f(&q, 4, Fixed), v(&q, 4, Varying);
  fromText(f, "ab");
  f.nullify();
  EXPECT_TRUE(f.isNull());
  EXPECT_EQ(held(f), "    ");
  EXPECT_EQ(typeOf(f), "CHAR(4)");
  EXPECT_EQ(typeOf(v), "VARCHAR(4)");
  EXPECT_EQ(v.getDataType(), SQL::VARCHAR);
  EXPECT_EQ(v.getCharWidth(), 4);
  EXPECT_EQ(v.getForm(), Varying);
  sqlCharValue neg(&q, -5, Varying);
  EXPECT_EQ(neg.getPrecision(), 0);
}

TEST(sqlCharValue, Compare)
{
  sqlQueryRep q(nullptr, nullptr);
  struct
  {
    SQL::StringForm fa;
    std::string a;
    SQL::StringForm fb;
    std::string b;
    int want;
  } cases[] = {
    {Fixed, "ab ", Varying, "ab", 0},
    {Varying, "ab", Varying, "ab ", -1},
    {Varying, "ab\t", Fixed, "ab ", -1},  // the tab is below the blank
    {Fixed, "ab\t", Varying, "ab", -1},
    {Varying, "abc", Fixed, "ab ", 1},
    {Varying, "b", Varying, "abc", 1},
    {Varying, "\xe9", Varying, "z", 1},  // unsigned bytes
    {Varying, "", Varying, "", 0},
    {Varying, "", Fixed, "  ", 0},
  };
  for (auto &c : cases) {
    sqlCharValue a(&q, (int)c.a.size(), c.fa), b(&q, (int)c.b.size(), c.fb);
    fromText(a, c.a);
    fromText(b, c.b);
    EXPECT_EQ(a.compare(&b), c.want) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(b.compare(&a), -c.want) << "'" << c.b << "' vs '" << c.a << "'";
  }
  sqlCharValue a(&q, 3, Varying);
  sqlIntegerValue i(&q);
  EXPECT_EQ(a.compare(&i), -1);
  std::unique_ptr<sqlValueBase> u(a.unionType(&a));
  sqlCharValue f(&q, 10, Fixed);
  std::unique_ptr<sqlValueBase> u2(f.unionType(&a));
  EXPECT_EQ(typeOf(*u2), "VARCHAR(10)");
  EXPECT_EQ(a.unionType(&i), nullptr);
}

TEST(sqlCharValue, AssignConcatFoldAndHex)
{
  sqlQueryRep q(nullptr, nullptr);
  sqlIntegerValue i(&q);
  i.setInteger(12345);
  sqlCharValue c5(&q, 5, Fixed), c4(&q, 4, Fixed), v8(&q, 8, Varying);
  EXPECT_EQ(c5.assign(&i), 0);
  EXPECT_EQ(held(c5), "12345");
  EXPECT_EQ(c4.assign(&i), 1);
  EXPECT_EQ(held(c4), "1234");
  EXPECT_EQ(v8.assign(&i), 0);
  EXPECT_EQ(held(v8), "12345");
  EXPECT_EQ(v8.assign(&c5), 0);
  EXPECT_EQ(v8.isAssignableFrom(&i), 1);

  struct
  {
    SQL::StringForm form;
    int n;
    std::string a, b;
    int rc;
    std::string want;
  } concat[] = {
    {Varying, 5, "ab", "cd", 0, "abcd"},
    {Varying, 3, "ab", "cd", 1, "abc"},
    {Varying, 3, "ab", "c  ", 0, "abc"},
    {Varying, 2, "abc", "", 1, "ab"},
    {Varying, 2, "ab ", "  ", 0, "ab"},
    {Varying, 2, "ab ", "x", 1, "ab"},
    {Fixed, 6, "ab", "cd", 0, "abcd  "},
  };
  for (auto &c : concat) {
    sqlCharValue v(&q, c.n, c.form);
    EXPECT_EQ(v.fromConcat(c.a.data(), (int)c.a.size(), c.b.data(), (int)c.b.size()), c.rc)
      << c.a << "||" << c.b;
    EXPECT_EQ(held(v), c.want) << c.a << "||" << c.b;
  }
  // A value joined with itself.
  sqlCharValue self(&q, 10, Varying);
  fromText(self, "abc");
  EXPECT_EQ(self.fromConcat(self.getCharPtr(), 3, self.getCharPtr(), 3), 0);
  EXPECT_EQ(held(self), "abcabc");

  sqlCharValue fold(&q, 10, Varying);
  EXPECT_EQ(fold.fromFold("MiXed 1\xc4", 8, SQL::FoldUpper), 0);
  EXPECT_EQ(held(fold), "MIXED 1\xc4");
  EXPECT_EQ(fold.fromFold("MiXed", 5, SQL::FoldLower), 0);
  EXPECT_EQ(held(fold), "mixed");

  struct
  {
    int n;
    const char *hex;
    int rc;
    std::string want;
  } hex[] = {
    {4, "ABC", 0, "\xab\xc0"},
    {4, "0G", -1, "keep"},
    {1, "4142", 1, "A"},
    {4, "", 0, ""},
    {4, "6a6B", 0, "jk"},
  };
  for (auto &h : hex) {
    sqlCharValue v(&q, h.n, Varying);
    fromText(v, "keep");
    EXPECT_EQ(v.fromHex(h.hex, (int)strlen(h.hex)), h.rc) << h.hex;
    EXPECT_EQ(held(v), h.want) << h.hex;
  }
  sqlCharValue fx(&q, 3, Fixed);
  EXPECT_EQ(fx.fromHex("41", 2), 0);
  EXPECT_EQ(held(fx), "A  ");
  EXPECT_EQ(hexOf(fx), "412020");
}
