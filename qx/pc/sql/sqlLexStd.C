#include "qx/pc/sql/sqlLexStd.h"

#include <ctype.h>

#include <algorithm>

#include "qx/pc/fc/fcCLocale.h"

sqlLex::KeyWord2Token sqlLexStd::s_keyWordTable[] = {
#define SQL_KEYWORD_ENTRY(k) {#k, SQLK_##k},
  SQL_KEYWORDS(SQL_KEYWORD_ENTRY)
#undef SQL_KEYWORD_ENTRY
};
const int sqlLexStd::s_keyWordTableSize = sizeof(s_keyWordTable) / sizeof(s_keyWordTable[0]);

// Kinds 0 to 29 are the grammar's symbol and literal tokens in order; the
// symbolic OR, AND and NOT are its keywords.
sqlLexStd::TokenMapEntry sqlLexStd::s_standardTokenMap[] = {
  {sqlLex::Identifier, SQLT_IDENTIFIER},
  {sqlLex::TwoPartName, SQLT_TWO_PART_NAME},
  {sqlLex::ThreePartName, SQLT_THREE_PART_NAME},
  {sqlLex::TwoPartStar, SQLT_TWO_PART_STAR},
  {sqlLex::ThreePartStar, SQLT_THREE_PART_STAR},
  {sqlLex::EnumTypeNameToken, SQLT_ENUM_TYPE_NAME},
  {sqlLex::IntegerLiteral, SQLT_INTEGER_LITERAL},
  {sqlLex::DecimalLiteral, SQLT_DECIMAL_LITERAL},
  {sqlLex::ApproximateLiteral, SQLT_APPROX_LITERAL},
  {sqlLex::CharacterString, SQLT_CHAR_STRING},
  {sqlLex::NationalString, SQLT_NATIONAL_STRING},
  {sqlLex::HexString, SQLT_HEX_STRING},
  {sqlLex::EnumValueName, SQLT_ENUM_VALUE_NAME},
  {sqlLex::EnumLiteral, SQLT_ENUM_LITERAL},
  {sqlLex::Concatenation, SQLT_CONCAT},
  {sqlLex::Equals, SQLT_EQUALS},
  {sqlLex::GreaterEqual, SQLT_GREATER_EQUAL},
  {sqlLex::Greater, SQLT_GREATER},
  {sqlLex::LessEqual, SQLT_LESS_EQUAL},
  {sqlLex::Less, SQLT_LESS},
  {sqlLex::NotEqual, SQLT_NOT_EQUAL},
  {sqlLex::Plus, SQLT_PLUS},
  {sqlLex::Minus, SQLT_MINUS},
  {sqlLex::Asterisk, SQLT_ASTERISK},
  {sqlLex::Slash, SQLT_SLASH},
  {sqlLex::Percent, SQLT_PERCENT},
  {sqlLex::Power, SQLT_POWER},
  {sqlLex::LeftParen, SQLT_LEFT_PAREN},
  {sqlLex::RightParen, SQLT_RIGHT_PAREN},
  {sqlLex::Comma, SQLT_COMMA},
  {sqlLex::OrToken, SQLK_OR},
  {sqlLex::AndToken, SQLK_AND},
  {sqlLex::NotToken, SQLK_NOT},
};
const int sqlLexStd::s_standardTokenMapSize =
  sizeof(s_standardTokenMap) / sizeof(s_standardTokenMap[0]);
static_assert(sizeof(sqlLexStd::s_standardTokenMap) / sizeof(sqlLexStd::TokenMapEntry) ==
              sqlLex::LexerTokenCount);

sqlLexStd sqlLexStd_si;
sqlLexAdapter *sqlLex::s_adP = &sqlLexStd_si;

sqlLexStd::sqlLexStd()
{
  std::sort(s_standardTokenMap, s_standardTokenMap + s_standardTokenMapSize,
            [](const TokenMapEntry &a, const TokenMapEntry &b) { return a.kind < b.kind; });
}

int sqlLexStd::parserToken(sqlLex::LexerToken kind) const
{
  const TokenMapEntry *begin = s_standardTokenMap, *end = begin + s_standardTokenMapSize;
  const TokenMapEntry *e = std::lower_bound(
    begin, end, kind,
    [](const TokenMapEntry &a, sqlLex::LexerToken k) { return a.kind < k; });
  return e != end && e->kind == kind ? e->token : -1;
}

const char *sqlLexStd::skipWhitespace(const char *p, int *unterminated, int *lines) const
{
  *unterminated = 0;
  locale_t c = fcCLocale();
  bool afterCR = false;
  // A CR, or an LF that does not follow a CR, ends a line.
  auto count = [&](char ch) {
    if (lines != nullptr && (ch == '\r' || (ch == '\n' && !afterCR)))
      ++*lines;
    afterCR = ch == '\r';
  };
  for (;;) {
    if (*p != '\0' && isspace_l((unsigned char)*p, c)) {
      count(*p++);
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      afterCR = false;
      while (*p != '\0' && !(p[0] == '*' && p[1] == '/'))
        count(*p++);
      if (*p == '\0') {
        *unterminated = 1;
        return p;
      }
      p += 2;
      afterCR = false;
    } else {
      return p;
    }
  }
}
