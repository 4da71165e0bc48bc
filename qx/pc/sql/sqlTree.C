#include "qx/pc/sql/sqlTree.h"

#include "qx/pc/sql/sqlLex.h"
#include "qx/pc/sql/sqlLexStd.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "sqlTreeParser.h"

// The grammar declares the lexer's token codes.
#define SQL_KEYWORD_SAME(k) static_assert(int(KW_##k) == int(SQLK_##k));
SQL_KEYWORDS(SQL_KEYWORD_SAME)
#undef SQL_KEYWORD_SAME
static_assert(int(TK_IDENTIFIER) == int(SQLT_IDENTIFIER));
static_assert(int(TK_ENUM_LITERAL) == int(SQLT_ENUM_LITERAL));
static_assert(int(TK_CONCAT_OP) == int(SQLT_CONCAT));
static_assert(int(TK_POWER) == int(SQLT_POWER));
static_assert(int(TK_COMMA) == int(SQLT_COMMA));

int sqlTree::parseSQL(SqlParseArgs *args)
{
  args->lex->reset();
  args->depth = 0;
  return sqlTree_parse(args);
}

int sqlTree_lex(SQLTREE_STYPE *value, SqlParseArgs *args)
{
  value->object = nullptr;
  value->value = nullptr;
  int code = args->lex->next(&value->token);
  // A code the grammar does not know (a language's unusable token) must
  // not end the input: the parser sees it as an undefined token.
  if (code < 0)
    return SQLTREE_UNDEF;
  if (code == SQLT_LEFT_PAREN || code == SQLK_CASE) {
    // Deeper nesting is refused as the parser's own stack overflow is.
    if (++args->depth > sqlTree::MaxNesting) {
      args->query->logError(-300, value->token, "");
      return SQLTREE_UNDEF;
    }
  } else if (code == SQLT_RIGHT_PAREN || code == SQLK_END) {
    args->depth--;
  }
  return code;
}

// The query turns the parse's result and the lexer's position into a status
// code; the parser's own message is not needed.
void sqlTree_error(SqlParseArgs *, const char *) {}
