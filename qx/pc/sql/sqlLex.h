// sqlLex: turns one SQL statement, search condition or policy text into a
// vector of tokens before any parsing, checking the character set, literal
// syntax, name lengths, qualified names and enumerated values on the way.
// Keywords and parser token codes come from an adapter (standard SQL or the
// policy language); the database answers the identifier limit and the
// enumerated names.  Tokens, their texts and positions stay valid until the
// next tokenize, clear or destruction, so messages can quote any token.
// Character classes are those of the C locale, whatever the process's.
#ifndef QX_PC_SQL_SQLLEX_H
#define QX_PC_SQL_SQLLEX_H

#include "qx/pc/fc/ccListVectorPV.h"
#include "qx/pc/fc/ccStringHeap.h"
#include "qx/pc/fc/fcBuffer.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/sql/genLex.h"

class sqlDatabase;
class sqlLexAdapter;

// One token (in memory only).
struct sqlLexToken
{
  enum Class
  {
    Keyword = 0,
    Name = 1,  // identifier or qualified name
    EnumTypeName = 2,
    Literal = 3,  // numbers, strings, delimited identifiers, enumerated values
    Operator = 4,
    Punctuation = 5,
  };
  enum DetailKind
  {
    NoDetail = 0,
    NameDetail = 1,
    NumberDetail = 2,
    EnumDetail = 3,
  };

  int tag;  // parser token code
  int cls;
  int offset;
  int length;  // source characters spanned, quotes included
  const char *value;
  int detailKind;
  // Names: high (schema), middle (table), low (column) part; enumerated
  // literals: type and value name.  All "" when absent.
  const char *part[3];
  // Numbers.
  int precision;
  int scale;
};

class sqlLex : public genLex
{
 public:
  // The lexical token kinds.
  enum LexerToken
  {
    Identifier = 0,
    TwoPartName = 1,
    ThreePartName = 2,
    TwoPartStar = 3,
    ThreePartStar = 4,
    EnumTypeNameToken = 5,
    IntegerLiteral = 6,
    DecimalLiteral = 7,
    ApproximateLiteral = 8,
    CharacterString = 9,
    NationalString = 10,
    HexString = 11,
    EnumValueName = 12,
    EnumLiteral = 13,
    Concatenation = 14,
    Equals = 15,
    GreaterEqual = 16,
    Greater = 17,
    LessEqual = 18,
    Less = 19,
    NotEqual = 20,
    Plus = 21,
    Minus = 22,
    Asterisk = 23,
    Slash = 24,
    Percent = 25,
    Power = 26,
    LeftParen = 27,
    RightParen = 28,
    Comma = 29,
    OrToken = 30,  // 30 to 32 only for languages that write them as symbols
    AndToken = 31,
    NotToken = 32,
  };
  enum
  {
    LexerTokenCount = 33,
  };
  // The lexical errors, each stopping the scan at the first bad token.
  enum Error
  {
    BadCharacter = 9001,     // a character that starts no token
    BadNumber = 9002,        // a malformed number
    BadStringChar = 9003,    // a bad character inside a string
    BadQualifiedName = 9004, // a malformed qualified name or enumerated literal
    NameTooLong = 9005,      // a name part beyond the identifier limit
    Unterminated = 9006,     // a string, identifier or comment left open
  };

  struct KeyWord2Token
  {
    const char *keyword;  // upper case
    int token;
  };

  // The standard SQL adapter.
  static sqlLexAdapter *s_adP;

  // Without an adapter, the standard one.  The database is borrowed.
  sqlLex(sqlDatabase *database, sqlLexAdapter *adapter = nullptr);
  ~sqlLex() override;
  sqlLex(const sqlLex &) = delete;
  sqlLex &operator=(const sqlLex &) = delete;

  // Scans the whole text (a zero byte ends it); 0 or the first error.
  int tokenize(const char *text, int length);
  int next(int *value) override;
  int reset() override;
  // Drops tokens, texts and source.
  void clear();

  int getCount() const { return tokens.entries(); }
  int getCurrent() const { return current; }
  const char *getSourcePtr() const { return source.text(); }
  int getError() const { return error; }

  // Out of range: tag 0, class 1, length 0, value ""; the offset 0 before
  // the first token and the end of the text after the last.
  int getTag(int i) const;
  int getClass(int i) const;
  int getOffset(int i) const;
  int getLength(int i) const;
  const char *getValue(int i) const;
  int getPrecision(int i) const;
  int getScale(int i) const;
  const char *getHighName(int i) const;
  const char *getMiddleName(int i) const;
  const char *getLowName(int i) const;
  const char *getEnumTypeName(int i) const;
  const char *getEnumValueName(int i) const;
  // The bad token of the last tokenize ("" without an error).
  const char *getBadToken(int *offset, int *length) const;

 private:
  const sqlLexToken *token(int i) const;
  sqlLexToken *addToken(int kind, int cls, int start, int end, const char *value);
  void setBad(int code, int start, int end);
  int parserToken(int kind) const { return kind >= 0 && kind < LexerTokenCount ? tokenMap[kind] : -1; }
  // The keyword's parser code, or -1.
  int keyword(const char *upper, int n) const;

  void scanToken();
  void scanDelimited(int start, int quote, int kind);
  void scanName(int start);
  void scanNumber(int start);
  bool scanOperator(int start);
  // A name part from i (upper-cased into the scratch buffer); its end.
  int namePart(int i) const;
  const char *upperText(int start, int end);

  sqlDatabase *database;
  sqlLexAdapter *adapter;
  fcString source;
  fcBuffer scratch;
  int cursor;
  int error;
  fcString badText;
  int badOffset;
  int badLength;
  int maxIdLength;
  ccListVectorPV tokens;
  int current;
  ccStringHeap heap;
  KeyWord2Token *keywords;
  int keywordCount;
  int tokenMap[LexerTokenCount];
};

#endif
