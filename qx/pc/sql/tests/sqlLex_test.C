// The SQL lexer: tokens with their codes, classes, extents and details,
// and every lexical error with the exact extent of its bad token.
#include <gtest/gtest.h>

#include <locale.h>

#include <string>
#include <vector>

#include "qx/pc/sql/pcSQLError.h"
#include "qx/pc/sql/sqlLex.h"
#include "qx/pc/sql/sqlLexStd.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

namespace {

struct Tok
{
  int tag;
  int cls;
  std::string value;
  int offset, length;
};

struct LexCase
{
  std::string text;
  std::vector<Tok> tokens;
  int error;
  std::string bad;  // with error: the bad token's text, at badOffset
  int badOffset;
};

const int Kw = sqlLexToken::Keyword, Nm = sqlLexToken::Name, Et = sqlLexToken::EnumTypeName,
          Li = sqlLexToken::Literal, Op = sqlLexToken::Operator, Pu = sqlLexToken::Punctuation;

void check(sqlLex &lex, const LexCase &c)
{
  EXPECT_EQ(lex.tokenize(c.text.data(), (int)c.text.size()), c.error) << c.text;
  ASSERT_EQ(lex.getCount(), (int)c.tokens.size()) << c.text;
  for (int i = 0; i < lex.getCount(); i++) {
    const Tok &t = c.tokens[i];
    EXPECT_EQ(lex.getTag(i), t.tag) << c.text << " #" << i;
    EXPECT_EQ(lex.getClass(i), t.cls) << c.text << " #" << i;
    EXPECT_EQ(lex.getValue(i), t.value) << c.text << " #" << i;
    EXPECT_EQ(lex.getOffset(i), t.offset) << c.text << " #" << i;
    EXPECT_EQ(lex.getLength(i), t.length) << c.text << " #" << i;
  }
  int off = -1, len = -1;
  std::string bad = lex.getBadToken(&off, &len);
  EXPECT_EQ(bad, c.error ? c.bad : "") << c.text;
  EXPECT_EQ(off, c.error ? c.badOffset : 0) << c.text;
  EXPECT_EQ(len, c.error ? (int)c.bad.size() : 0) << c.text;
}

}  // namespace

TEST(sqlLex, Tokens)
{
  const std::string name250(250, 'n'), name251(251, 'n');
  const LexCase cases[] = {
    {"select SeLeCt selectx",
     {{SQLK_SELECT, Kw, "SELECT", 0, 6}, {SQLK_SELECT, Kw, "SELECT", 7, 6},
      {SQLT_IDENTIFIER, Nm, "SELECTX", 14, 7}},
     0, "", 0},
    {"'it''s' ''", {{SQLT_CHAR_STRING, Li, "it's", 0, 7}, {SQLT_CHAR_STRING, Li, "", 8, 2}}, 0, "", 0},
    {"x'0F' N'ab' \"Mixed Case\"",
     {{SQLT_HEX_STRING, Li, "0F", 0, 5}, {SQLT_NATIONAL_STRING, Li, "ab", 6, 5},
      {SQLT_IDENTIFIER, Li, "Mixed Case", 12, 12}},
     0, "", 0},
    {"1e5 .5 2147483647 2147483648 0002147483648",
     {{SQLT_APPROX_LITERAL, Li, "1e5", 0, 3}, {SQLT_DECIMAL_LITERAL, Li, ".5", 4, 2},
      {SQLT_INTEGER_LITERAL, Li, "2147483647", 7, 10},
      {SQLT_DECIMAL_LITERAL, Li, "2147483648", 18, 10},
      {SQLT_DECIMAL_LITERAL, Li, "0002147483648", 29, 13}},
     0, "", 0},
    {"t.* s.t.c s.t.* a.b",
     {{SQLT_TWO_PART_STAR, Nm, "T.*", 0, 3}, {SQLT_THREE_PART_NAME, Nm, "S.T.C", 4, 5},
      {SQLT_THREE_PART_STAR, Nm, "S.T.*", 10, 5}, {SQLT_TWO_PART_NAME, Nm, "A.B", 16, 3}},
     0, "", 0},
    {"LEVEL low level::High",
     {{SQLT_ENUM_TYPE_NAME, Et, "LEVEL", 0, 5}, {SQLT_ENUM_VALUE_NAME, Li, "LOW", 6, 3},
      {SQLT_ENUM_LITERAL, Li, "LEVEL::HIGH", 10, 11}},
     0, "", 0},
    {"a<>b!=c^=d**e||f>=g!<h==(i,j)%k",
     {{SQLT_IDENTIFIER, Nm, "A", 0, 1},         {SQLT_NOT_EQUAL, Op, "<>", 1, 2},
      {SQLT_IDENTIFIER, Nm, "B", 3, 1},         {SQLT_NOT_EQUAL, Op, "!=", 4, 2},
      {SQLT_IDENTIFIER, Nm, "C", 6, 1},         {SQLT_NOT_EQUAL, Op, "^=", 7, 2},
      {SQLT_IDENTIFIER, Nm, "D", 9, 1},         {SQLT_POWER, Op, "**", 10, 2},
      {SQLT_IDENTIFIER, Nm, "E", 12, 1},        {SQLT_CONCAT, Op, "||", 13, 2},
      {SQLT_IDENTIFIER, Nm, "F", 15, 1},        {SQLT_GREATER_EQUAL, Op, ">=", 16, 2},
      {SQLT_IDENTIFIER, Nm, "G", 18, 1},        {SQLT_GREATER_EQUAL, Op, "!<", 19, 2},
      {SQLT_IDENTIFIER, Nm, "H", 21, 1},        {SQLT_EQUALS, Op, "==", 22, 2},
      {SQLT_LEFT_PAREN, Pu, "(", 24, 1},        {SQLT_IDENTIFIER, Nm, "I", 25, 1},
      {SQLT_COMMA, Pu, ",", 26, 1},             {SQLT_IDENTIFIER, Nm, "J", 27, 1},
      {SQLT_RIGHT_PAREN, Pu, ")", 28, 1},       {SQLT_PERCENT, Op, "%", 29, 1},
      {SQLT_IDENTIFIER, Nm, "K", 30, 1}},
     0, "", 0},
    {"/* a /* b */ c", {{SQLT_IDENTIFIER, Nm, "C", 13, 1}}, 0, "", 0},
    {"#a $b @c_1", {{SQLT_IDENTIFIER, Nm, "#A", 0, 2}, {SQLT_IDENTIFIER, Nm, "$B", 3, 2},
                    {SQLT_IDENTIFIER, Nm, "@C_1", 6, 4}}, 0, "", 0},
    {name250, {{SQLT_IDENTIFIER, Nm, std::string(250, 'N'), 0, 250}}, 0, "", 0},
    {"", {}, 0, "", 0},
    {std::string("a\0b", 3), {{SQLT_IDENTIFIER, Nm, "A", 0, 1}}, 0, "", 0},
    // Errors: the tokens before the bad one stay.
    {"x'0g'", {}, 9003, "x'0g'", 0},
    {"a 'b\x01" "c'", {{SQLT_IDENTIFIER, Nm, "A", 0, 1}}, 9003, "'b", 2},
    {"'\xc3\xa9'", {}, 9003, "'", 0},
    {"12abc", {}, 9002, "12abc", 0},
    {"1.2.3", {}, 9002, "1.2.3", 0},
    {".5.", {}, 9002, ".5.", 0},
    {"1e", {}, 9002, "1e", 0},
    {"1e+x y", {}, 9002, "1e+x", 0},
    {"a.b.c.d", {}, 9004, "a.b.c.d", 0},
    {"a. b", {}, 9004, "a.", 0},
    {"a.1", {}, 9004, "a.1", 0},
    {"level:high", {}, 9004, "level:high", 0},
    {"level:::high", {}, 9004, "level:::high", 0},
    {name251, {}, 9005, name251, 0},
    {"a." + name251, {}, 9005, name251, 2},
    {"k::" + name251, {}, 9005, name251, 3},
    {"| x", {}, 9001, "|", 0},
    {"a ^b c", {{SQLT_IDENTIFIER, Nm, "A", 0, 1}}, 9001, "^b", 2},
    {"\xc3\xa9t\xc3\xa9 x", {}, 9001, "\xc3\xa9t\xc3\xa9", 0},
    {"a /* open", {{SQLT_IDENTIFIER, Nm, "A", 0, 1}}, 9006, " /* open", 1},
    {"'abc", {}, 9006, "'abc", 0},
    {"\"ab\x02" "c", {}, 9006, "\"ab", 0},
  };
  TestDatabase db;
  sqlLex lex(&db);
  for (const LexCase &c : cases)
    check(lex, c);
}

TEST(sqlLex, DetailsAndCursor)
{
  TestDatabase db;
  sqlLex lex(&db);
  const char *text = "s.t.c t.* x 12.50 LEVEL::MID \"q\"";
  ASSERT_EQ(lex.tokenize(text, (int)strlen(text)), 0);
  EXPECT_STREQ(lex.getHighName(0), "S");
  EXPECT_STREQ(lex.getMiddleName(0), "T");
  EXPECT_STREQ(lex.getLowName(0), "C");
  EXPECT_STREQ(lex.getHighName(1), "");
  EXPECT_STREQ(lex.getMiddleName(1), "T");
  EXPECT_STREQ(lex.getLowName(1), "*");
  EXPECT_STREQ(lex.getLowName(2), "X");
  EXPECT_EQ(lex.getPrecision(3), 4);
  EXPECT_EQ(lex.getScale(3), 2);
  EXPECT_EQ(lex.getPrecision(2), 0);
  EXPECT_STREQ(lex.getEnumTypeName(4), "LEVEL");
  EXPECT_STREQ(lex.getEnumValueName(4), "MID");
  EXPECT_STREQ(lex.getLowName(5), "");  // a delimited identifier has no parts
  EXPECT_STREQ(lex.getSourcePtr(), text);

  // Out of range.
  EXPECT_EQ(lex.getTag(-1), 0);
  EXPECT_EQ(lex.getClass(99), 1);
  EXPECT_EQ(lex.getOffset(-1), 0);
  EXPECT_EQ(lex.getOffset(6), (int)strlen(text));
  EXPECT_STREQ(lex.getValue(6), "");

  int index = -1;
  EXPECT_EQ(lex.getCurrent(), -1);
  EXPECT_EQ(lex.next(&index), SQLT_THREE_PART_NAME);
  EXPECT_EQ(index, 0);
  for (int i = 1; i < 6; i++)
    EXPECT_NE(lex.next(&index), 0);
  EXPECT_EQ(lex.next(&index), 0);
  EXPECT_EQ(lex.next(&index), 0);
  EXPECT_EQ(lex.getCurrent(), 6);
  EXPECT_EQ(lex.reset(), 0);
  EXPECT_EQ(lex.next(&index), SQLT_THREE_PART_NAME);

  ASSERT_EQ(lex.tokenize("", 0), 0);
  EXPECT_EQ(lex.getCount(), 0);
  EXPECT_EQ(lex.next(&index), 0);
  lex.clear();
  EXPECT_STREQ(lex.getSourcePtr(), "");
  // A negative length reads nothing; the standard adapter's tables.
  EXPECT_EQ(lex.tokenize("select", -3), 0);
  EXPECT_EQ(lex.getCount(), 0);
  EXPECT_EQ(sqlLexStd_si.keyWordsSize(), 97);
  EXPECT_EQ(sqlLexStd_si.parserToken(sqlLex::NotToken), SQLK_NOT);
  EXPECT_EQ(sqlLexStd_si.parserToken((sqlLex::LexerToken)40), -1);
}

TEST(sqlLex, CharacterClassesIgnoreTheProcessLocale)
{
  // Under a UTF-8 or Latin-1 character type, bytes from 0x80 up might
  // classify as letters or printable: the lexer keeps the C locale's view.
  std::string old = setlocale(LC_CTYPE, nullptr);
  const char *set = nullptr;
  for (const char *name : {"C.UTF-8", "en_US.UTF-8", "de_DE.ISO-8859-1", "de_DE"})
    if ((set = setlocale(LC_CTYPE, name)) != nullptr)
      break;
  TestDatabase db;
  sqlLex lex(&db);
  EXPECT_EQ(lex.tokenize("'\xe9'", 3), 9003);
  EXPECT_EQ(lex.tokenize("\xe9t\xe9", 3), 9001);
  EXPECT_EQ(lex.tokenize("a\xe9", 2), 9001);
  EXPECT_EQ(lex.getCount(), 1);
  setlocale(LC_CTYPE, old.c_str());
}

TEST(sqlLex, QueryTakesTokenDetailsFromItsLexer)
{
  TestDatabase db;
  sqlStatusArea sa;
  sqlQueryRep q(&db, &sa);
  sqlLex *lex = new sqlLex(&db);
  q.setLexer(lex);
  const char *text = "a = 1\nAND bogus > 2\nOR c";
  ASSERT_EQ(lex->tokenize(text, (int)strlen(text)), 0);
  q.logError(-303, 4, "ignored");
  EXPECT_EQ(sa.getSQLRC(), -303);
  EXPECT_EQ(sa.getOffset(), 10);
  EXPECT_EQ(sa.getLength(), 5);
  EXPECT_STREQ(sa.getParm1(), "BOGUS");
  fcString msg;
  EXPECT_EQ(pcSQLError::formatMessage(sa, msg), 50001);
  EXPECT_STREQ(msg.text(), "Unexpected SQL identifier token - 'BOGUS'.");
  pcSQLError e;
  EXPECT_STREQ(e.getTokenContext3(text, (int)strlen(text), sa), "AND {{{bogus}}} > 2");
  EXPECT_EQ(e.getTokenLine(), 2);
  EXPECT_EQ(e.getLineCount(), 3);

  sa.clear();
  ASSERT_EQ(lex->tokenize("a = 'open", 9), 9006);
  q.logBadToken(-314);
  EXPECT_EQ(sa.getOffset(), 4);
  EXPECT_EQ(sa.getLength(), 5);
  EXPECT_STREQ(sa.getParm1(), "'open");
  q.setLexer(nullptr);
  sa.clear();
  q.logError(-303, 0, "X");
  EXPECT_STREQ(sa.getParm1(), "X");
  EXPECT_EQ(sa.getOffset(), 0);
}
