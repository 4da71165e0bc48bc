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
  args->levels = 0;
  args->level[0] = SqlParseArgs::Level{0, 0};
  return sqlTree_parseSQL(args);
}

namespace {

// The operators by the nodes they build.  A path through the plan within
// one parenthesis or CASE meets each kind at most once: a predicate cannot
// hold another without parentheses, NOT and a sign take one operand, and
// a chain of arithmetic or of AND or OR is one level.
enum OperatorKind : unsigned
{
  KindAnd = 1,
  KindOr = 2,
  KindNot = 4,
  KindPredicate = 8,
  KindAdditive = 16,  // + and -, and the signs
  KindMultiplicative = 32,
};

// Whether the token still fits the bound: parentheses and CASEs open and
// close levels; an operator adds a level for its kind the first time its
// level meets it.  ** and || add two levels each time: their nodes break
// an arithmetic chain.
bool fitsNesting(SqlParseArgs *args, int code)
{
  SqlParseArgs::Level *at = &args->level[args->levels];
  unsigned kind = 0;
  int each = 0;
  switch (code) {
    case SQLT_LEFT_PAREN:
    case SQLK_CASE:
      if (args->levels + 1 >= (int)(sizeof(args->level) / sizeof(args->level[0])))
        return false;
      args->levels++;
      args->level[args->levels] = SqlParseArgs::Level{0, 1};
      args->depth++;
      break;
    case SQLT_RIGHT_PAREN:
    case SQLK_END:
      if (args->levels > 0) {
        args->depth -= at->share;
        args->levels--;
      }
      break;
    case SQLK_AND: kind = KindAnd; break;
    case SQLK_OR: kind = KindOr; break;
    case SQLK_NOT: kind = KindNot; break;
    case SQLK_BETWEEN: case SQLK_IN: case SQLK_LIKE: case SQLK_IS: case SQLT_EQUALS:
    case SQLT_GREATER_EQUAL: case SQLT_GREATER: case SQLT_LESS_EQUAL: case SQLT_LESS:
    case SQLT_NOT_EQUAL:
      kind = KindPredicate;
      break;
    case SQLT_PLUS: case SQLT_MINUS: kind = KindAdditive; break;
    case SQLT_ASTERISK: case SQLT_SLASH: case SQLT_PERCENT: kind = KindMultiplicative; break;
    case SQLK_CONCAT: case SQLT_CONCAT: case SQLT_POWER: each = 2; break;
    default: break;
  }
  if (kind != 0 && (at->kinds & kind) == 0) {
    at->kinds |= kind;
    each = 1;
  }
  at->share += each;
  args->depth += each;
  return args->depth <= sqlTree::MaxNesting;
}

}  // namespace

int sqlTree_yylex(SQLTREE_YYSTYPE *value, SqlParseArgs *args)
{
  value->object = nullptr;
  value->value = nullptr;
  int code = args->lex->next(&value->token);
  // A code the grammar does not know (a language's unusable token) must
  // not end the input: the parser sees it as an undefined token.
  if (code < 0)
    return SQLTREE_YYUNDEF;
  // Deeper plans are refused as the parser's own stack overflow is.
  if (!fitsNesting(args, code)) {
    args->query->logError(-300, value->token, "");
    return SQLTREE_YYUNDEF;
  }
  return code;
}

// The query turns the parse's result and the lexer's position into a status
// code; the parser's own message is not needed.
void sqlTree_yyerror(SqlParseArgs *, const char *) {}
