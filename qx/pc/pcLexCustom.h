// pcLexCustom: the policy language's adapter of the shared lexer: its 86
// keywords, every one reserved, and the map from lexical token kinds to the
// policy parser's token codes.  Blanks and comments are those of SQL.
//
// The two grammars reserve different words.  A condition passes the
// policy grammar first, then the SQL one: USER is no policy keyword, so the
// policy grammar takes it for a column, but SQL reads it as the current
// user, which is "" when a file is placed; `WHERE USER = 'x'` is accepted
// and false for every file.
#ifndef QX_PC_PCLEXCUSTOM_H
#define QX_PC_PCLEXCUSTOM_H

#include "qx/pc/sql/sqlLexAdapter.h"

// The keywords, in the order of their codes.
#define PC_KEYWORDS(X) \
  X(AND) X(BETWEEN) X(BOTH) X(CASE) X(CHAR) X(CHARACTER_LENGTH) X(CHAR_LENGTH) X(CONCAT) \
  X(CURRENT) X(CURRENT_DATE) X(CURRENT_TIME) X(DATE) X(DAY) X(DAYOFWEEK) X(DAYOFYEAR) X(DAYS) \
  X(DAYSINMONTH) X(DAYSINYEAR) X(DELETE) X(ELSE) X(END) X(ESCAPE) X(EXCLUDE) X(EXTRACT) \
  X(FALSE) X(FILESET) X(FOR) X(FROM) X(HEX) X(HOUR) X(HOURS) X(IN) X(INT) X(INTEGER) \
  X(INTERVAL) X(IS) X(LCASE) X(LEADING) X(LEFT) X(LENGTH) X(LIKE) X(LIMIT) X(LOWER) X(LTRIM) \
  X(MIGRATE) X(MINUTE) X(MINUTES) X(MOD) X(MONTH) X(MONTHS) X(NOT) X(NULL) X(OCTET_LENGTH) \
  X(OR) X(POOL) X(POSITION) X(POSSTR) X(QUARTER) X(RAND) X(REPLICATE) X(RIGHT) X(RTRIM) \
  X(RULE) X(SECOND) X(SECONDS) X(SET) X(STGPOOL) X(SUBSTR) X(SUBSTRING) X(THEN) X(THRESHOLD) \
  X(TIME) X(TIMESTAMP) X(TO) X(TRAILING) X(TRIM) X(TRUE) X(UCASE) X(UPPER) X(VERSION) X(WEEK) \
  X(WEIGHT) X(WHEN) X(WHERE) X(YEAR) X(YEARS)

// The policy parser's token codes, as its grammar declares them: the
// keywords from 258 in alphabetical order, then the symbol and literal
// tokens.
enum pcParserToken
{
  PCK_FIRST = 257,
#define PC_KEYWORD_CODE(k) PCK_##k,
  PC_KEYWORDS(PC_KEYWORD_CODE)
#undef PC_KEYWORD_CODE
  PCT_IDENTIFIER,
  PCT_TWO_PART_NAME,
  PCT_INTEGER_LITERAL,
  PCT_DECIMAL_LITERAL,
  PCT_APPROX_LITERAL,
  PCT_CHAR_STRING,
  PCT_NATIONAL_STRING,
  PCT_HEX_STRING,
  PCT_ENUM_TYPE_NAME,
  PCT_ENUM_VALUE_NAME,
  PCT_ENUM_LITERAL,
  PCT_CONCAT_OP,
  PCT_EQUALS,
  PCT_GREATER_EQUAL,
  PCT_GREATER,
  PCT_LESS_EQUAL,
  PCT_LESS,
  PCT_NOT_EQUAL,
  PCT_PLUS,
  PCT_MINUS,
  PCT_ASTERISK,
  PCT_SLASH,
  PCT_PERCENT,
  PCT_POWER,
  PCT_LEFT_PAREN,
  PCT_RIGHT_PAREN,
  PCT_COMMA,
};

class pcLexCustom : public sqlLexAdapter
{
 public:
  struct TokenMapEntry
  {
    sqlLex::LexerToken kind;
    int token;
  };
  enum
  {
    KeywordCount = 86,
    TokenMapSize = 30,
  };

  static const sqlLex::KeyWord2Token keyWordTable[KeywordCount];

  // Sorts its token map by lexical kind.
  pcLexCustom();

  const sqlLex::KeyWord2Token *keyWordsBegin() const override { return keyWordTable; }
  const sqlLex::KeyWord2Token *keyWordsEnd() const override { return keyWordTable + KeywordCount; }
  const sqlLex::KeyWord2Token *keyWordsNext(const sqlLex::KeyWord2Token *k) const override
  {
    return k + 1;
  }
  int keyWordsSize() const override { return KeywordCount; }
  // -1 for the kinds the language does not use (three-part names, a.* and
  // a.b.*).
  int parserToken(sqlLex::LexerToken kind) const override;
  const char *skipWhitespace(const char *text, int *unterminated, int *lines) const override;

 private:
  TokenMapEntry pcTokenMap[TokenMapSize];
};

#endif
