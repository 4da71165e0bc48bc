// sqlLexStd: the standard SQL adapter of the lexer: the 97 keywords of the
// engine's SQL dialect and the parser's token codes.  The codes are those
// the grammar declares: the keywords from 258 in alphabetical order, then
// the 30 symbol and literal tokens in the order of the lexical kinds.
#ifndef QX_PC_SQL_SQLLEXSTD_H
#define QX_PC_SQL_SQLLEXSTD_H

#include "qx/pc/sql/sqlLexAdapter.h"

// The keywords, in the order of their codes.
#define SQL_KEYWORDS(X)                                                                         \
  X(ALL) X(AND) X(ANY) X(AS) X(ASC) X(AVG) X(BETWEEN) X(BOOLEAN) X(BOTH) X(BY) X(CASE) X(CAST)   \
  X(CHAR) X(CHARACTER) X(CONCAT) X(COUNT) X(COUNTER) X(CURRENT) X(CURRENT_DATE)                 \
  X(CURRENT_TIME) X(CURRENT_TIMESTAMP) X(CURRENT_TIMEZONE) X(CURRENT_USER) X(DATE) X(DAY)       \
  X(DAYS) X(DEC) X(DECIMAL) X(DESC) X(DISTINCT) X(DOUBLE) X(DOUBLE_PRECISION) X(ELSE) X(END)    \
  X(ESCAPE) X(EXISTS) X(EXTRACT) X(FALSE) X(FLOAT) X(FOR) X(FROM) X(GROUP) X(HAVING) X(HOUR)    \
  X(HOURS) X(IN) X(INT) X(INTEGER) X(INTERVAL) X(IS) X(LARGEINT) X(LEADING) X(LIKE) X(MAX)      \
  X(MEAN) X(MIN) X(MINUTE) X(MINUTES) X(MONTH) X(MONTHS) X(NOOPT) X(NOOPTIMIZE) X(NOT) X(NULL)  \
  X(NUMERIC) X(OPT) X(OPTIMIZE) X(OR) X(ORDER) X(POSITION) X(PRECISION) X(REAL) X(SECOND)       \
  X(SECONDS) X(SELECT) X(SMALLINT) X(SOME) X(STDDEV) X(SUBSTR) X(SUBSTRING) X(SUM) X(THEN)      \
  X(TIME) X(TIMESTAMP) X(TIMEZONE) X(TO) X(TRAILING) X(TRIM) X(TRUE) X(USER) X(VAR) X(VARCHAR)  \
  X(VARIANCE) X(WHEN) X(WHERE) X(YEAR) X(YEARS)

// The parser's token codes.
enum sqlParserToken
{
  SQLK_FIRST = 257,
#define SQL_KEYWORD_CODE(k) SQLK_##k,
  SQL_KEYWORDS(SQL_KEYWORD_CODE)
#undef SQL_KEYWORD_CODE
  SQLT_IDENTIFIER,
  SQLT_TWO_PART_NAME,
  SQLT_THREE_PART_NAME,
  SQLT_TWO_PART_STAR,
  SQLT_THREE_PART_STAR,
  SQLT_ENUM_TYPE_NAME,
  SQLT_INTEGER_LITERAL,
  SQLT_DECIMAL_LITERAL,
  SQLT_APPROX_LITERAL,
  SQLT_CHAR_STRING,
  SQLT_NATIONAL_STRING,
  SQLT_HEX_STRING,
  SQLT_ENUM_VALUE_NAME,
  SQLT_ENUM_LITERAL,
  SQLT_CONCAT,
  SQLT_EQUALS,
  SQLT_GREATER_EQUAL,
  SQLT_GREATER,
  SQLT_LESS_EQUAL,
  SQLT_LESS,
  SQLT_NOT_EQUAL,
  SQLT_PLUS,
  SQLT_MINUS,
  SQLT_ASTERISK,
  SQLT_SLASH,
  SQLT_PERCENT,
  SQLT_POWER,
  SQLT_LEFT_PAREN,
  SQLT_RIGHT_PAREN,
  SQLT_COMMA,
};
static_assert(SQLK_YEARS - SQLK_FIRST == 97);
static_assert(SQLT_COMMA - SQLT_IDENTIFIER == 29);

class sqlLexStd : public sqlLexAdapter
{
 public:
  struct TokenMapEntry
  {
    sqlLex::LexerToken kind;
    int token;
  };

  static sqlLex::KeyWord2Token s_keyWordTable[];
  static const int s_keyWordTableSize;
  static TokenMapEntry s_standardTokenMap[];
  static const int s_standardTokenMapSize;

  // Sorts the token map by kind.
  sqlLexStd();

  const sqlLex::KeyWord2Token *keyWordsBegin() const override { return s_keyWordTable; }
  const sqlLex::KeyWord2Token *keyWordsEnd() const override
  {
    return s_keyWordTable + s_keyWordTableSize;
  }
  const sqlLex::KeyWord2Token *keyWordsNext(const sqlLex::KeyWord2Token *k) const override
  {
    return k + 1;
  }
  int keyWordsSize() const override { return s_keyWordTableSize; }
  int parserToken(sqlLex::LexerToken kind) const override;
  // Blanks (isspace) and comments from "/*" to the first "*/", not nested;
  // CR, LF and CR LF each count one line.
  const char *skipWhitespace(const char *text, int *unterminated, int *lines) const override;
};

extern sqlLexStd sqlLexStd_si;

#endif
