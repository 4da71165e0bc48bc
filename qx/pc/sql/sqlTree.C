#include "qx/pc/sql/sqlTree.h"

#include "qx/pc/sql/sqlLex.h"
#include "qx/pc/sql/sqlLexStd.h"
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
  return code;
}

// The query turns the parse's result and the lexer's position into a status
// code; the parser's own message is not needed.
void sqlTree_error(SqlParseArgs *, const char *) {}
