#include "qx/pc/pcLexCustom.h"

#include <algorithm>

#include "qx/pc/sql/sqlLexStd.h"

const sqlLex::KeyWord2Token pcLexCustom::keyWordTable[KeywordCount] = {
#define PC_KEYWORD_ENTRY(k) {#k, PCK_##k},
  PC_KEYWORDS(PC_KEYWORD_ENTRY)
#undef PC_KEYWORD_ENTRY
};
static_assert(PCK_YEARS - PCK_FIRST == pcLexCustom::KeywordCount);

namespace {

// Written unsorted on purpose: the constructor sorts its copy.
const pcLexCustom::TokenMapEntry pcTokenMapInit[pcLexCustom::TokenMapSize] = {
  {sqlLex::Comma, PCT_COMMA},
  {sqlLex::RightParen, PCT_RIGHT_PAREN},
  {sqlLex::LeftParen, PCT_LEFT_PAREN},
  {sqlLex::Identifier, PCT_IDENTIFIER},
  {sqlLex::TwoPartName, PCT_TWO_PART_NAME},
  {sqlLex::EnumTypeNameToken, PCT_ENUM_TYPE_NAME},
  {sqlLex::IntegerLiteral, PCT_INTEGER_LITERAL},
  {sqlLex::DecimalLiteral, PCT_DECIMAL_LITERAL},
  {sqlLex::ApproximateLiteral, PCT_APPROX_LITERAL},
  {sqlLex::CharacterString, PCT_CHAR_STRING},
  {sqlLex::NationalString, PCT_NATIONAL_STRING},
  {sqlLex::HexString, PCT_HEX_STRING},
  {sqlLex::EnumValueName, PCT_ENUM_VALUE_NAME},
  {sqlLex::EnumLiteral, PCT_ENUM_LITERAL},
  {sqlLex::Concatenation, PCT_CONCAT_OP},
  {sqlLex::Equals, PCT_EQUALS},
  {sqlLex::GreaterEqual, PCT_GREATER_EQUAL},
  {sqlLex::Greater, PCT_GREATER},
  {sqlLex::LessEqual, PCT_LESS_EQUAL},
  {sqlLex::Less, PCT_LESS},
  {sqlLex::NotEqual, PCT_NOT_EQUAL},
  {sqlLex::Plus, PCT_PLUS},
  {sqlLex::Minus, PCT_MINUS},
  {sqlLex::Asterisk, PCT_ASTERISK},
  {sqlLex::Slash, PCT_SLASH},
  {sqlLex::Percent, PCT_PERCENT},
  {sqlLex::Power, PCT_POWER},
  {sqlLex::OrToken, PCK_OR},
  {sqlLex::AndToken, PCK_AND},
  {sqlLex::NotToken, PCK_NOT},
};

}  // namespace

pcLexCustom::pcLexCustom()
{
  std::copy(pcTokenMapInit, pcTokenMapInit + TokenMapSize, pcTokenMap);
  std::sort(pcTokenMap, pcTokenMap + TokenMapSize,
            [](const TokenMapEntry &a, const TokenMapEntry &b) { return a.kind < b.kind; });
}

int pcLexCustom::parserToken(sqlLex::LexerToken kind) const
{
  const TokenMapEntry *begin = pcTokenMap, *end = begin + TokenMapSize;
  const TokenMapEntry *e = std::lower_bound(
    begin, end, kind, [](const TokenMapEntry &a, sqlLex::LexerToken k) { return a.kind < k; });
  return e != end && e->kind == kind ? e->token : -1;
}

// The same blanks, comments and line counting as SQL.
const char *pcLexCustom::skipWhitespace(const char *text, int *unterminated, int *lines) const
{
  return sqlLexStd_si.skipWhitespace(text, unterminated, lines);
}
