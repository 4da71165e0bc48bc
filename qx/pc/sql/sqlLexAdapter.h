// sqlLexAdapter: the keywords and parser token codes of one language the
// lexer reads, and how that language skips blanks and comments.
#ifndef QX_PC_SQL_SQLLEXADAPTER_H
#define QX_PC_SQL_SQLLEXADAPTER_H

#include "qx/pc/sql/sqlLex.h"

class sqlLexAdapter
{
 public:
  virtual ~sqlLexAdapter() {}
  virtual const sqlLex::KeyWord2Token *keyWordsBegin() const = 0;
  virtual const sqlLex::KeyWord2Token *keyWordsEnd() const = 0;
  virtual const sqlLex::KeyWord2Token *keyWordsNext(const sqlLex::KeyWord2Token *k) const = 0;
  virtual int keyWordsSize() const = 0;
  // The parser's code for a lexical token kind, or -1.
  virtual int parserToken(sqlLex::LexerToken kind) const = 0;
  // The first position at or after text that is no blank and in no
  // comment; *unterminated is set when a comment runs to the end.  Line
  // breaks are counted into *lines when it is given.
  virtual const char *skipWhitespace(const char *text, int *unterminated, int *lines) const = 0;
};

#endif
