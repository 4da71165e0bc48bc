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
  args->operators = 0;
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
  switch (code) {
    case SQLT_LEFT_PAREN:
    case SQLK_CASE:
      args->depth++;
      break;
    case SQLT_RIGHT_PAREN:
    case SQLK_END:
      args->depth--;
      break;
    case SQLK_AND: case SQLK_OR: case SQLK_NOT: case SQLK_BETWEEN: case SQLK_IN:
    case SQLK_LIKE: case SQLK_IS: case SQLK_CONCAT: case SQLT_CONCAT: case SQLT_EQUALS:
    case SQLT_GREATER_EQUAL: case SQLT_GREATER: case SQLT_LESS_EQUAL: case SQLT_LESS:
    case SQLT_NOT_EQUAL: case SQLT_PLUS: case SQLT_MINUS: case SQLT_ASTERISK: case SQLT_SLASH:
    case SQLT_PERCENT: case SQLT_POWER:
      args->operators++;
      break;
    default:
      break;
  }
  // Deeper plans are refused as the parser's own stack overflow is.
  if (args->depth + args->operators > sqlTree::MaxNesting) {
    args->query->logError(-300, value->token, "");
    return SQLTREE_UNDEF;
  }
  return code;
}

// The query turns the parse's result and the lexer's position into a status
// code; the parser's own message is not needed.
void sqlTree_error(SqlParseArgs *, const char *) {}
