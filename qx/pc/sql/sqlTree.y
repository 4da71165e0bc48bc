%code requires {
// The engine's SQL grammar.  No error recovery: the parse stops at the
// first error, with the lexer's current token the one that caused it.
// Every node an action builds belongs to the query, so nothing is released
// when a parse is abandoned (no destructors are declared).
#include "qx/pc/sql/sqlTree.h"
// The value is plain data, so the parser may grow its stack by copying it
// (up to 10000 entries, from 200).
#define SQLTREE_YYSTYPE_IS_TRIVIAL 1
// The parser's entry point, sqlTree::parseSQL's only caller of it.
#define sqlTree_yyparse sqlTree_parseSQL
}

%define api.pure full
%define api.prefix {sqlTree_yy}
%define api.value.type {sqlTreeValue}
%parse-param {SqlParseArgs *args}
%lex-param {SqlParseArgs *args}

%code provides {
int sqlTree_yylex(SQLTREE_YYSTYPE *value, SqlParseArgs *args);
void sqlTree_yyerror(SqlParseArgs *args, const char *message);
}

%token KW_ALL 258  KW_AND 259  KW_ANY 260  KW_AS 261
%token KW_ASC 262  KW_AVG 263  KW_BETWEEN 264  KW_BOOLEAN 265
%token KW_BOTH 266  KW_BY 267  KW_CASE 268  KW_CAST 269
%token KW_CHAR 270  KW_CHARACTER 271  KW_CONCAT 272  KW_COUNT 273
%token KW_COUNTER 274  KW_CURRENT 275  KW_CURRENT_DATE 276  KW_CURRENT_TIME 277
%token KW_CURRENT_TIMESTAMP 278  KW_CURRENT_TIMEZONE 279  KW_CURRENT_USER 280  KW_DATE 281
%token KW_DAY 282  KW_DAYS 283  KW_DEC 284  KW_DECIMAL 285
%token KW_DESC 286  KW_DISTINCT 287  KW_DOUBLE 288  KW_DOUBLE_PRECISION 289
%token KW_ELSE 290  KW_END 291  KW_ESCAPE 292  KW_EXISTS 293
%token KW_EXTRACT 294  KW_FALSE 295  KW_FLOAT 296  KW_FOR 297
%token KW_FROM 298  KW_GROUP 299  KW_HAVING 300  KW_HOUR 301
%token KW_HOURS 302  KW_IN 303  KW_INT 304  KW_INTEGER 305
%token KW_INTERVAL 306  KW_IS 307  KW_LARGEINT 308  KW_LEADING 309
%token KW_LIKE 310  KW_MAX 311  KW_MEAN 312  KW_MIN 313
%token KW_MINUTE 314  KW_MINUTES 315  KW_MONTH 316  KW_MONTHS 317
%token KW_NOOPT 318  KW_NOOPTIMIZE 319  KW_NOT 320  KW_NULL 321
%token KW_NUMERIC 322  KW_OPT 323  KW_OPTIMIZE 324  KW_OR 325
%token KW_ORDER 326  KW_POSITION 327  KW_PRECISION 328  KW_REAL 329
%token KW_SECOND 330  KW_SECONDS 331  KW_SELECT 332  KW_SMALLINT 333
%token KW_SOME 334  KW_STDDEV 335  KW_SUBSTR 336  KW_SUBSTRING 337
%token KW_SUM 338  KW_THEN 339  KW_TIME 340  KW_TIMESTAMP 341
%token KW_TIMEZONE 342  KW_TO 343  KW_TRAILING 344  KW_TRIM 345
%token KW_TRUE 346  KW_USER 347  KW_VAR 348  KW_VARCHAR 349
%token KW_VARIANCE 350  KW_WHEN 351  KW_WHERE 352  KW_YEAR 353
%token KW_YEARS 354  TK_IDENTIFIER 355  TK_TWO_PART_NAME 356  TK_THREE_PART_NAME 357
%token TK_TWO_PART_STAR 358  TK_THREE_PART_STAR 359  TK_ENUM_TYPE_NAME 360  TK_INTEGER_LITERAL 361
%token TK_DECIMAL_LITERAL 362  TK_APPROX_LITERAL 363  TK_CHAR_STRING 364  TK_NATIONAL_STRING 365
%token TK_HEX_STRING 366  TK_ENUM_VALUE_NAME 367  TK_ENUM_LITERAL 368  TK_CONCAT_OP 369
%token TK_EQUALS 370  TK_GREATER_EQUAL 371  TK_GREATER 372  TK_LESS_EQUAL 373
%token TK_LESS 374  TK_NOT_EQUAL 375  TK_PLUS 376  TK_MINUS 377
%token TK_ASTERISK 378  TK_SLASH 379  TK_PERCENT 380  TK_POWER 381
%token TK_LEFT_PAREN 382  TK_RIGHT_PAREN 383  TK_COMMA 384

%expect 0

%code {
#include <string.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/sqlAggregateFunctions.h"
#include "qx/pc/sql/sqlBaseTableIterator.h"
#include "qx/pc/sql/sqlBooleanValue.h"
#include "qx/pc/sql/sqlCastFunctions.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlConditionalFunctions.h"
#include "qx/pc/sql/sqlDateFunctions.h"
#include "qx/pc/sql/sqlDateTimeValue.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlFloatValue.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlLex.h"
#include "qx/pc/sql/sqlLexStd.h"
#include "qx/pc/sql/sqlMathFunctions.h"
#include "qx/pc/sql/sqlNumericFunctions.h"
#include "qx/pc/sql/sqlParseRoot.h"
#include "qx/pc/sql/sqlPredicateFunctions.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlRowIterators.h"
#include "qx/pc/sql/sqlStringFunctions.h"
#include "qx/pc/sql/sqlSubqueryFunctions.h"

#define NEW new (__FILE__, __LINE__, 0)
#define Q (args->query)
#define LEX (args->lex)
#define FN(v) static_cast<sqlFunction *>((v).object)
#define IT(v) static_cast<sqlIterator *>((v).object)
#define VAL(v) static_cast<sqlValueBase *>((v).value)
// An action whose node could not be built stops the parse; its error is
// already recorded.
#define BUILT(v)          \
  do {                    \
    if ((v) == nullptr)   \
      YYABORT;            \
  } while (0)

namespace {

SQL::DateTimeField fieldOf(int tag)
{
  switch (tag) {
    case SQLK_YEAR: case SQLK_YEARS: return SQL::Year;
    case SQLK_MONTH: case SQLK_MONTHS: return SQL::Month;
    case SQLK_DAY: case SQLK_DAYS: return SQL::Day;
    case SQLK_HOUR: case SQLK_HOURS: return SQL::Hour;
    case SQLK_MINUTE: case SQLK_MINUTES: return SQL::Minute;
    default: return SQL::Second;
  }
}

sqlFunction *aggregate(sqlQueryRep *q, sqlLex *lex, int token, sqlFunction *x, int distinct)
{
  switch (lex->getTag(token)) {
    case SQLK_AVG: case SQLK_MEAN: return NEW sqlAvgFunction(q, token, x, distinct);
    case SQLK_MAX: return NEW sqlMinMaxFunction(q, token, sqlMinMaxFunction::MAX, x, distinct);
    case SQLK_MIN: return NEW sqlMinMaxFunction(q, token, sqlMinMaxFunction::MIN, x, distinct);
    case SQLK_SUM: return NEW sqlSumFunction(q, token, x, distinct);
    case SQLK_STDDEV: return NEW sqlVarianceFunction(q, token, x, distinct, 1);
    default: return NEW sqlVarianceFunction(q, token, x, distinct, 0);
  }
}

SQL::TrimOp sideOf(sqlLex *lex, int token)
{
  int tag = lex->getTag(token);
  return tag == SQLK_LEADING ? SQL::TrimLeading : tag == SQLK_TRAILING ? SQL::TrimTrailing : SQL::TrimBoth;
}

sqlValueBase *newLiteral(sqlQueryRep *q, sqlLex *lex, int token, int kind)
{
  return sqlTree::literal_value(q, lex, token, kind);
}

sqlFunction *intervalLiteral(sqlQueryRep *q, sqlLex *lex, int stringToken, int minusToken,
                             sqlValueBase *value)
{
  const char *text = lex->getValue(stringToken);
  int length = (int)strlen(text);
  if (value->fromChar(text, length) != 0) {
    q->logAssignStrError(-1, stringToken, text, length, value);
    return nullptr;
  }
  if (minusToken >= 0 && value->negate() != 0) {
    q->logError(-402, minusToken, "");
    return nullptr;
  }
  return NEW sqlLitValFunction(q, stringToken, value);
}

int unitOf(SQL::DateTimeField high, SQL::DateTimeField low)
{
  switch (high) {
    case SQL::Year: return low == SQL::Month ? SQL::IntervalYearToMonth : SQL::IntervalYear;
    case SQL::Month: return SQL::IntervalMonth;
    case SQL::Day:
      return low == SQL::Hour     ? SQL::IntervalDayToHour
             : low == SQL::Minute ? SQL::IntervalDayToMinute
             : low == SQL::Second ? SQL::IntervalDayToSecond
                                  : SQL::IntervalDay;
    case SQL::Hour:
      return low == SQL::Minute   ? SQL::IntervalHourToMinute
             : low == SQL::Second ? SQL::IntervalHourToSecond
                                  : SQL::IntervalHour;
    case SQL::Minute: return low == SQL::Second ? SQL::IntervalMinuteToSecond : SQL::IntervalMinute;
    default: return SQL::IntervalSecond;
  }
}

// A qualifier from its first field word, the leading precision (-1 when
// not written), the last field word (-1 for a single field) and the
// fractional precision.
sqlTreeValue qualifier(SqlParseArgs *args, int first, int leading, int last, int fraction)
{
  SQL::DateTimeField high = fieldOf(LEX->getTag(first));
  SQL::DateTimeField low = last >= 0 ? fieldOf(LEX->getTag(last)) : high;
  sqlTreeValue v;
  v.object = nullptr;
  v.token = first;
  v.value = sqlTree::build_interval(Q, unitOf(high, last >= 0 ? low : (SQL::DateTimeField)-1),
                                    leading, fraction);
  return v;
}

sqlTreeValue typed(int token, sqlValueBase *value)
{
  sqlTreeValue v;
  v.object = nullptr;
  v.token = token;
  v.value = value;
  return v;
}

sqlFunctionArg *arg(sqlQueryRep *q, sqlFunction *f)
{
  return q->buildFunctionArg(f, nullptr);
}

}  // namespace
}

%%

statement_text
  : query_statement
  | condition_text
  ;

condition_text
  : %empty { args->root->setFunction(nullptr); }
  | KW_WHERE search_condition { args->root->setFunction(FN($2)); }
  | KW_WHEN search_condition { args->root->setFunction(FN($2)); }
  ;

query_statement
  : query_specification opt_order_by opt_optimize
    {
      sqlIterator *it = IT($1);
      if ($2.value != nullptr)
        it = NEW sqlSortIterator(Q, $2.token, it, static_cast<sqlOrderByColumn *>($2.value));
      args->root->setIterator(it, $3.token);
    }
  ;

opt_order_by
  : %empty { $$.token = -1; $$.value = nullptr; }
  | KW_ORDER KW_BY sort_item_list { $$.token = $1.token; $$.value = $3.object; }
  ;

sort_item_list
  : sort_item { $$ = sqlTree::listOf($1.object); }
  | sort_item_list TK_COMMA sort_item
    { $$ = sqlTree::appendTo($1, static_cast<sqlOrderByColumn *>($3.object), sqlTree::append_order_by_column); }
  ;

sort_item
  : sort_key opt_sort_order
    {
      $$.object = Q->buildOrderByColumn($1.token, $2.token, nullptr);
    }
  ;

sort_key
  : column_reference_token
  | TK_INTEGER_LITERAL
  ;

opt_sort_order
  : %empty { $$.token = SQL::Ascending; }
  | KW_ASC { $$.token = SQL::Ascending; }
  | KW_DESC { $$.token = SQL::Descending; }
  ;

opt_optimize
  : %empty { $$.token = 2; }
  | opt_keyword { $$.token = 2; }
  | opt_keyword TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
    {
      int n = sqlTree::read_unsigned(LEX, $3.token);
      $$.token = n < 3 ? n : 2;
    }
  | KW_NOOPT { $$.token = 0; }
  | KW_NOOPTIMIZE { $$.token = 0; }
  ;

opt_keyword
  : KW_OPT
  | KW_OPTIMIZE
  ;

query_specification
  : KW_SELECT opt_set_quantifier select_list KW_FROM table_reference_list opt_where
    opt_group_by opt_having
    {
      $$.object = sqlTree::build_select(Q, $1.token, IT($5), FN($6),
                                        static_cast<sqlGroupByColumn *>($7.object), FN($8),
                                        static_cast<sqlProjectColumn *>($3.object), $2.token);
    }
  ;

opt_set_quantifier
  : %empty { $$.token = 0; }
  | KW_ALL { $$.token = 0; }
  | KW_DISTINCT { $$.token = 1; }
  ;

select_list
  : select_item { $$ = sqlTree::listOf($1.object); }
  | select_list TK_COMMA select_item
    { $$ = sqlTree::appendTo($1, static_cast<sqlProjectColumn *>($3.object), sqlTree::append_project_column); }
  ;

select_item
  : value_expression { $$.object = Q->buildProjectColumn(FN($1), -1); }
  | value_expression alias { $$.object = Q->buildProjectColumn(FN($1), $2.token); }
  | value_expression KW_AS alias { $$.object = Q->buildProjectColumn(FN($1), $3.token); }
  | TK_TWO_PART_STAR { $$.object = Q->buildStarColumn($1.token, nullptr, LEX->getMiddleName($1.token)); }
  | TK_THREE_PART_STAR
    {
      $$.object = Q->buildStarColumn($1.token, LEX->getHighName($1.token),
                                     LEX->getMiddleName($1.token));
    }
  | TK_ASTERISK { $$.object = Q->buildStarColumn($1.token, nullptr, nullptr); }
  ;

alias
  : TK_IDENTIFIER
  | alias_keyword
  ;

table_reference_list
  : table_reference
  | table_reference_list TK_COMMA table_reference
    { $$.object = NEW sqlJoinIterator(Q, $2.token, IT($1), IT($3)); }
  ;

table_reference
  : table_name { $$.object = sqlTree::build_table(Q, LEX, $1.token, -1); }
  | table_name TK_IDENTIFIER { $$.object = sqlTree::build_table(Q, LEX, $1.token, $2.token); }
  | table_name KW_AS TK_IDENTIFIER { $$.object = sqlTree::build_table(Q, LEX, $1.token, $3.token); }
  ;

table_name
  : TK_IDENTIFIER
  | TK_TWO_PART_NAME
  ;

opt_where
  : %empty { $$.object = nullptr; }
  | KW_WHERE search_condition { $$.object = $2.object; }
  ;

opt_group_by
  : %empty { $$.object = nullptr; }
  | KW_GROUP KW_BY group_by_list { $$.object = $3.object; }
  ;

group_by_list
  : group_by_item { $$ = sqlTree::listOf($1.object); }
  | group_by_list TK_COMMA group_by_item
    { $$ = sqlTree::appendTo($1, static_cast<sqlGroupByColumn *>($3.object), sqlTree::append_group_by_column); }
  ;

group_by_item
  : column_reference_token
    {
      $$.object = Q->buildGroupByColumn($1.token, nullptr);
    }
  ;

opt_having
  : %empty { $$.object = nullptr; }
  | KW_HAVING search_condition { $$.object = $2.object; }
  ;

search_condition
  : boolean_term
  | search_condition KW_OR boolean_term
    { $$.object = NEW sqlAndOrFunction(Q, $2.token, sqlAndOrFunction::Or, FN($1), FN($3)); }
  ;

boolean_term
  : boolean_factor
  | boolean_term KW_AND boolean_factor
    { $$.object = NEW sqlAndOrFunction(Q, $2.token, sqlAndOrFunction::And, FN($1), FN($3)); }
  ;

boolean_factor
  : predicate
  | KW_NOT predicate { $$.object = NEW sqlNotFunction(Q, $1.token, FN($2)); }
  ;

predicate
  : value_expression comparison_operator value_expression
    { $$.object = NEW sqlCompareFunction(Q, $2.token, (SQL::CompareOp)(long)$2.value, FN($1), FN($3)); }
  | value_expression KW_BETWEEN value_expression KW_AND value_expression
    { $$.object = NEW sqlBetweenFunction(Q, $2.token, FN($1), FN($3), FN($5), 0); }
  | value_expression KW_NOT KW_BETWEEN value_expression KW_AND value_expression
    { $$.object = NEW sqlBetweenFunction(Q, $3.token, FN($1), FN($4), FN($6), 1); }
  | value_expression KW_IN TK_LEFT_PAREN query_specification TK_RIGHT_PAREN
    { $$.object = NEW sqlQuantCompFunction(Q, $2.token, SQL::Equal, FN($1), IT($4), 0); }
  | value_expression KW_NOT KW_IN TK_LEFT_PAREN query_specification TK_RIGHT_PAREN
    { $$.object = NEW sqlQuantCompFunction(Q, $3.token, SQL::NotEqual, FN($1), IT($5), 1); }
  | value_expression KW_IN TK_LEFT_PAREN opt_value_list TK_RIGHT_PAREN
    {
      $$.object = NEW sqlInListFunction(Q, $2.token, FN($1),
                                        static_cast<sqlFunctionArg *>($4.object), 0);
    }
  | value_expression KW_NOT KW_IN TK_LEFT_PAREN opt_value_list TK_RIGHT_PAREN
    {
      $$.object = NEW sqlInListFunction(Q, $3.token, FN($1),
                                        static_cast<sqlFunctionArg *>($5.object), 1);
    }
  | value_expression KW_LIKE value_expression
    { $$.object = NEW sqlLikeFunction(Q, $2.token, FN($1), FN($3), nullptr, 0); }
  | value_expression KW_LIKE value_expression KW_ESCAPE value_expression
    { $$.object = NEW sqlLikeFunction(Q, $2.token, FN($1), FN($3), FN($5), 0); }
  | value_expression KW_NOT KW_LIKE value_expression
    { $$.object = NEW sqlLikeFunction(Q, $3.token, FN($1), FN($4), nullptr, 1); }
  | value_expression KW_NOT KW_LIKE value_expression KW_ESCAPE value_expression
    { $$.object = NEW sqlLikeFunction(Q, $3.token, FN($1), FN($4), FN($6), 1); }
  | value_expression KW_IS KW_NULL
    { $$.object = NEW sqlIsNullFunction(Q, $3.token, FN($1), 0); }
  | value_expression KW_IS KW_NOT KW_NULL
    { $$.object = NEW sqlIsNullFunction(Q, $4.token, FN($1), 1); }
  | value_expression comparison_operator quantifier TK_LEFT_PAREN query_specification
    TK_RIGHT_PAREN
    {
      $$.object = NEW sqlQuantCompFunction(Q, $2.token, (SQL::CompareOp)(long)$2.value, FN($1),
                                           IT($5), $3.token);
    }
  | KW_EXISTS TK_LEFT_PAREN query_specification TK_RIGHT_PAREN
    { $$.object = NEW sqlExistsFunction(Q, $1.token, IT($3)); }
  | value_expression
  ;

comparison_operator
  : TK_EQUALS { $$.value = (void *)(long)SQL::Equal; }
  | TK_NOT_EQUAL { $$.value = (void *)(long)SQL::NotEqual; }
  | TK_LESS { $$.value = (void *)(long)SQL::Less; }
  | TK_GREATER { $$.value = (void *)(long)SQL::Greater; }
  | TK_LESS_EQUAL { $$.value = (void *)(long)SQL::LessEqual; }
  | TK_GREATER_EQUAL { $$.value = (void *)(long)SQL::GreaterEqual; }
  ;

quantifier
  : KW_ALL { $$.token = 1; }
  | KW_ANY { $$.token = 0; }
  | KW_SOME { $$.token = 0; }
  ;

opt_value_list
  : %empty { $$.object = nullptr; }
  | value_list
  ;

value_list
  : value_expression { $$ = sqlTree::listOf(arg(Q, FN($1))); }
  | value_list TK_COMMA value_expression { $$ = sqlTree::appendTo($1, arg(Q, FN($3)), sqlTree::append_function_arg); }
  ;

value_expression
  : term
  | value_expression TK_PLUS term
    { $$.object = NEW sqlMathFunction(Q, $2.token, SQL::Add, FN($1), FN($3)); }
  | value_expression TK_MINUS term
    { $$.object = NEW sqlMathFunction(Q, $2.token, SQL::Subtract, FN($1), FN($3)); }
  | value_expression TK_CONCAT_OP term
    { $$.object = NEW sqlConcatFunction(Q, $2.token, FN($1), FN($3)); }
  | value_expression KW_CONCAT term
    { $$.object = NEW sqlConcatFunction(Q, $2.token, FN($1), FN($3)); }
  ;

term
  : factor
  | term TK_ASTERISK factor
    { $$.object = NEW sqlMathFunction(Q, $2.token, SQL::Multiply, FN($1), FN($3)); }
  | term TK_SLASH factor
    { $$.object = NEW sqlMathFunction(Q, $2.token, SQL::Divide, FN($1), FN($3)); }
  | term TK_PERCENT factor
    { $$.object = NEW sqlMathFunction(Q, $2.token, SQL::Remainder, FN($1), FN($3)); }
  | term TK_POWER factor
    { $$.object = NEW sqlPowerFunction(Q, $2.token, FN($1), FN($3)); }
  ;

factor
  : qualified_primary
  | TK_PLUS qualified_primary { $$ = $2; }
  | TK_MINUS qualified_primary { $$.object = NEW sqlNegateFunction(Q, $1.token, FN($2)); }
  ;

qualified_primary
  : primary
  | primary interval_qualifier { $$.object = sqlTree::qualify(Q, $2.token, FN($1), VAL($2)); }
  ;

primary
  : literal
  | column_reference_token
    {
      int t = $1.token;
      $$.object = NEW sqlColValFunction(Q, t, LEX->getHighName(t), LEX->getMiddleName(t),
                                        LEX->getLowName(t));
    }
  | function_call
  | special_function
  | TK_ENUM_TYPE_NAME TK_LEFT_PAREN value_expression TK_RIGHT_PAREN
    {
      sqlValueBase *type = sqlTree::enum_type(Q, LEX->getValue($1.token), $1.token);
      BUILT(type);
      $$.object = NEW sqlCastFunction(Q, $1.token, FN($3), type);
    }
  | case_expression
  | TK_LEFT_PAREN search_condition TK_RIGHT_PAREN { $$ = $2; }
  | TK_LEFT_PAREN query_specification TK_RIGHT_PAREN
    { $$.object = NEW sqlSubqueryFunction(Q, $1.token, IT($2)); }
  ;

column_reference_token
  : TK_IDENTIFIER
  | TK_TWO_PART_NAME
  | TK_THREE_PART_NAME
  ;

literal
  : TK_INTEGER_LITERAL
    {
      $$.object = sqlTree::build_literal(Q, LEX, $1.token,
                                         newLiteral(Q, LEX, $1.token, sqlLex::IntegerLiteral), 0);
      BUILT($$.object);
    }
  | TK_DECIMAL_LITERAL
    {
      $$.object = sqlTree::build_literal(Q, LEX, $1.token,
                                         newLiteral(Q, LEX, $1.token, sqlLex::DecimalLiteral), 0);
      BUILT($$.object);
    }
  | TK_APPROX_LITERAL
    {
      $$.object = sqlTree::build_literal(
        Q, LEX, $1.token, newLiteral(Q, LEX, $1.token, sqlLex::ApproximateLiteral), 0);
      BUILT($$.object);
    }
  | TK_CHAR_STRING
    {
      $$.object = sqlTree::build_literal(Q, LEX, $1.token,
                                         newLiteral(Q, LEX, $1.token, sqlLex::CharacterString), 0);
      BUILT($$.object);
    }
  | TK_NATIONAL_STRING
    {
      $$.object = sqlTree::build_literal(Q, LEX, $1.token,
                                         newLiteral(Q, LEX, $1.token, sqlLex::NationalString), 0);
      BUILT($$.object);
    }
  | TK_HEX_STRING
    {
      $$.object = sqlTree::build_literal(Q, LEX, $1.token,
                                         newLiteral(Q, LEX, $1.token, sqlLex::HexString), 1);
      BUILT($$.object);
    }
  | KW_DATE TK_CHAR_STRING
    {
      $$.object = sqlTree::build_literal(Q, LEX, $2.token, NEW sqlDateValue(Q), 0);
      BUILT($$.object);
    }
  | KW_TIME TK_CHAR_STRING
    {
      $$.object = sqlTree::build_literal(Q, LEX, $2.token, NEW sqlTimeValue(Q), 0);
      BUILT($$.object);
    }
  | KW_TIMESTAMP TK_CHAR_STRING
    {
      $$.object = sqlTree::build_literal(Q, LEX, $2.token, NEW sqlTimestampValue(Q), 0);
      BUILT($$.object);
    }
  | KW_INTERVAL TK_CHAR_STRING interval_qualifier
    {
      $$.object = intervalLiteral(Q, LEX, $2.token, -1, VAL($3));
      BUILT($$.object);
    }
  | KW_INTERVAL TK_PLUS TK_CHAR_STRING interval_qualifier
    {
      $$.object = intervalLiteral(Q, LEX, $3.token, -1, VAL($4));
      BUILT($$.object);
    }
  | KW_INTERVAL TK_MINUS TK_CHAR_STRING interval_qualifier
    {
      $$.object = intervalLiteral(Q, LEX, $3.token, $2.token, VAL($4));
      BUILT($$.object);
    }
  | KW_TRUE
    {
      sqlValueBase *v = NEW sqlBooleanValue(Q);
      v->setBoolean(SQL::True);
      $$.object = NEW sqlLitValFunction(Q, $1.token, v);
    }
  | KW_FALSE
    {
      sqlValueBase *v = NEW sqlBooleanValue(Q);
      v->setBoolean(SQL::False);
      $$.object = NEW sqlLitValFunction(Q, $1.token, v);
    }
  | TK_ENUM_VALUE_NAME
    {
      $$.object = sqlTree::build_enum_value(Q, LEX, $1.token);
      BUILT($$.object);
    }
  | TK_ENUM_LITERAL
    {
      $$.object = sqlTree::build_enum_literal(Q, LEX, $1.token);
      BUILT($$.object);
    }
  ;

function_call
  : function_name TK_LEFT_PAREN opt_value_list TK_RIGHT_PAREN
    {
      $$.object = sqlTree::build_function(Q, LEX, $1.token,
                                          static_cast<sqlFunctionArg *>($3.object));
      BUILT($$.object);
    }
  ;

function_name
  : TK_IDENTIFIER
  | KW_BOOLEAN | KW_CHAR | KW_CHARACTER | KW_CONCAT | KW_DATE | KW_DAY | KW_DAYS | KW_DEC
  | KW_DECIMAL | KW_DOUBLE | KW_DOUBLE_PRECISION | KW_FLOAT | KW_HOUR | KW_HOURS | KW_INT
  | KW_INTEGER | KW_INTERVAL | KW_LARGEINT | KW_MINUTE | KW_MINUTES | KW_MONTH | KW_MONTHS
  | KW_NUMERIC | KW_REAL | KW_SECOND | KW_SECONDS | KW_SMALLINT | KW_SUBSTR | KW_TIME
  | KW_TIMESTAMP | KW_VARCHAR | KW_YEAR | KW_YEARS
  ;

special_function
  : KW_CURRENT_DATE { $$.object = NEW sqlCurrentDateFunction(Q, $1.token, sqlCurrentDateFunction::CURRENT_DATE); }
  | KW_CURRENT KW_DATE { $$.object = NEW sqlCurrentDateFunction(Q, $1.token, sqlCurrentDateFunction::CURRENT_DATE); }
  | KW_CURRENT_TIME { $$.object = NEW sqlCurrentDateFunction(Q, $1.token, sqlCurrentDateFunction::CURRENT_TIME); }
  | KW_CURRENT KW_TIME { $$.object = NEW sqlCurrentDateFunction(Q, $1.token, sqlCurrentDateFunction::CURRENT_TIME); }
  | KW_CURRENT_TIMESTAMP
    { $$.object = NEW sqlCurrentDateFunction(Q, $1.token, sqlCurrentDateFunction::CURRENT_TIMESTAMP); }
  | KW_CURRENT KW_TIMESTAMP
    { $$.object = NEW sqlCurrentDateFunction(Q, $1.token, sqlCurrentDateFunction::CURRENT_TIMESTAMP); }
  | KW_CURRENT_TIMEZONE
    { $$.object = NEW sqlCurrentDateFunction(Q, $1.token, sqlCurrentDateFunction::CURRENT_TIMEZONE); }
  | KW_CURRENT KW_TIMEZONE
    { $$.object = NEW sqlCurrentDateFunction(Q, $1.token, sqlCurrentDateFunction::CURRENT_TIMEZONE); }
  | KW_CURRENT_USER { $$.object = NEW sqlCurrentUserFunction(Q, $1.token); }
  | KW_CURRENT KW_USER { $$.object = NEW sqlCurrentUserFunction(Q, $1.token); }
  | KW_USER { $$.object = NEW sqlCurrentUserFunction(Q, $1.token); }
  | KW_COUNTER { $$.object = NEW sqlCounterFunction(Q, $1.token, nullptr, 0); }
  | KW_COUNTER TK_LEFT_PAREN value_expression opt_sort_order TK_RIGHT_PAREN
    { $$.object = NEW sqlCounterFunction(Q, $1.token, FN($3), $4.token); }
  | aggregate_name TK_LEFT_PAREN opt_set_quantifier value_expression TK_RIGHT_PAREN
    { $$.object = aggregate(Q, LEX, $1.token, FN($4), $3.token); }
  | KW_COUNT TK_LEFT_PAREN opt_set_quantifier value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlCountFunction(Q, $1.token, FN($4), $3.token); }
  | KW_COUNT TK_LEFT_PAREN TK_ASTERISK TK_RIGHT_PAREN
    { $$.object = NEW sqlCountFunction(Q, $1.token, nullptr, 0); }
  | KW_EXTRACT TK_LEFT_PAREN date_time_field KW_FROM value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlExtractFunction(Q, $1.token, fieldOf(LEX->getTag($3.token)), FN($5)); }
  | KW_POSITION TK_LEFT_PAREN value_expression KW_IN value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlPositionFunction(Q, $1.token, FN($3), FN($5)); }
  | KW_SUBSTRING TK_LEFT_PAREN value_expression KW_FROM value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlSubstrFunction(Q, $1.token, FN($3), FN($5), nullptr); }
  | KW_SUBSTRING TK_LEFT_PAREN value_expression KW_FROM value_expression KW_FOR
    value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlSubstrFunction(Q, $1.token, FN($3), FN($5), FN($7)); }
  | KW_TRIM TK_LEFT_PAREN value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlTrimFunction(Q, $1.token, SQL::TrimBoth, FN($3), nullptr); }
  | KW_TRIM TK_LEFT_PAREN trim_side KW_FROM value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlTrimFunction(Q, $1.token, sideOf(LEX, $3.token), FN($5), nullptr); }
  | KW_TRIM TK_LEFT_PAREN value_expression KW_FROM value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlTrimFunction(Q, $1.token, SQL::TrimBoth, FN($5), FN($3)); }
  | KW_TRIM TK_LEFT_PAREN trim_side value_expression KW_FROM value_expression TK_RIGHT_PAREN
    { $$.object = NEW sqlTrimFunction(Q, $1.token, sideOf(LEX, $3.token), FN($6), FN($4)); }
  | KW_CAST TK_LEFT_PAREN value_expression KW_AS data_type TK_RIGHT_PAREN
    { $$.object = NEW sqlCastFunction(Q, $1.token, FN($3), VAL($5)); }
  | KW_CAST TK_LEFT_PAREN KW_NULL KW_AS data_type TK_RIGHT_PAREN
    { $$.object = NEW sqlCastFunction(Q, $1.token, nullptr, VAL($5)); }
  ;

aggregate_name
  : KW_AVG | KW_MEAN | KW_MAX | KW_MIN | KW_SUM | KW_STDDEV | KW_VAR | KW_VARIANCE
  ;

trim_side
  : KW_LEADING
  | KW_TRAILING
  | KW_BOTH
  ;

case_expression
  : KW_CASE value_expression simple_when_list opt_else KW_END
    {
      $$.object = NEW sqlCaseFunction(Q, $1.token, FN($2), static_cast<sqlWhenClause *>($3.object),
                                      $4.token, static_cast<sqlFunction *>($4.value));
    }
  | KW_CASE searched_when_list opt_else KW_END
    {
      $$.object = NEW sqlCaseFunction(Q, $1.token, nullptr, static_cast<sqlWhenClause *>($2.object),
                                      $3.token, static_cast<sqlFunction *>($3.value));
    }
  ;

simple_when_list
  : KW_WHEN value_expression KW_THEN result
    { $$ = sqlTree::listOf(Q->buildWhenClause($1.token, FN($2), $3.token, FN($4), nullptr)); }
  | simple_when_list KW_WHEN value_expression KW_THEN result
    {
      $$ = sqlTree::appendTo($1, Q->buildWhenClause($2.token, FN($3), $4.token, FN($5), nullptr),
                            sqlTree::append_when_clause);
    }
  ;

searched_when_list
  : KW_WHEN search_condition KW_THEN result
    { $$ = sqlTree::listOf(Q->buildWhenClause($1.token, FN($2), $3.token, FN($4), nullptr)); }
  | searched_when_list KW_WHEN search_condition KW_THEN result
    {
      $$ = sqlTree::appendTo($1, Q->buildWhenClause($2.token, FN($3), $4.token, FN($5), nullptr),
                            sqlTree::append_when_clause);
    }
  ;

opt_else
  : %empty { $$.token = -1; $$.value = nullptr; }
  | KW_ELSE result { $$.token = $1.token; $$.value = $2.object; }
  ;

result
  : value_expression
  | KW_NULL { $$.object = nullptr; }
  ;

data_type
  : KW_CHAR { $$ = typed($1.token, NEW sqlCharValue(Q, 1, SQL::FixedLength)); }
  | KW_CHARACTER { $$ = typed($1.token, NEW sqlCharValue(Q, 1, SQL::FixedLength)); }
  | KW_CHAR TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
    { $$ = typed($1.token, NEW sqlCharValue(Q, sqlTree::read_unsigned(LEX, $3.token), SQL::FixedLength)); }
  | KW_CHARACTER TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
    { $$ = typed($1.token, NEW sqlCharValue(Q, sqlTree::read_unsigned(LEX, $3.token), SQL::FixedLength)); }
  | KW_VARCHAR TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
    { $$ = typed($1.token, NEW sqlCharValue(Q, sqlTree::read_unsigned(LEX, $3.token), SQL::VaryingLength)); }
  | decimal_keyword
    { $$ = typed($1.token, NEW sqlDecimalValue(Q, 31, 0, (sqlDecimalValue::SQLType)(long)$1.value)); }
  | decimal_keyword TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
    {
      $$ = typed($1.token, NEW sqlDecimalValue(Q, sqlTree::read_unsigned(LEX, $3.token), 0,
                                               (sqlDecimalValue::SQLType)(long)$1.value));
    }
  | decimal_keyword TK_LEFT_PAREN TK_INTEGER_LITERAL TK_COMMA TK_INTEGER_LITERAL TK_RIGHT_PAREN
    {
      $$ = typed($1.token, NEW sqlDecimalValue(Q, sqlTree::read_unsigned(LEX, $3.token),
                                               sqlTree::read_unsigned(LEX, $5.token),
                                               (sqlDecimalValue::SQLType)(long)$1.value));
    }
  | KW_INT { $$ = typed($1.token, NEW sqlIntegerValue(Q)); }
  | KW_INTEGER { $$ = typed($1.token, NEW sqlIntegerValue(Q)); }
  | KW_SMALLINT { $$ = typed($1.token, NEW sqlSmallIntValue(Q)); }
  | KW_LARGEINT { $$ = typed($1.token, NEW sqlLargeIntValue(Q)); }
  | KW_REAL { $$ = typed($1.token, NEW sqlFloatValue(Q, sqlFloatValue::REAL)); }
  | KW_FLOAT { $$ = typed($1.token, NEW sqlFloatValue(Q, sqlFloatValue::FLOAT)); }
  | KW_FLOAT TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
    { $$ = typed($1.token, NEW sqlFloatValue(Q, sqlFloatValue::FLOAT)); }
  | KW_DOUBLE { $$ = typed($1.token, NEW sqlFloatValue(Q, sqlFloatValue::DOUBLE_PRECISION)); }
  | KW_DOUBLE KW_PRECISION { $$ = typed($1.token, NEW sqlFloatValue(Q, sqlFloatValue::DOUBLE_PRECISION)); }
  | KW_DOUBLE_PRECISION { $$ = typed($1.token, NEW sqlFloatValue(Q, sqlFloatValue::DOUBLE_PRECISION)); }
  | KW_DATE { $$ = typed($1.token, NEW sqlDateValue(Q)); }
  | KW_TIME { $$ = typed($1.token, NEW sqlTimeValue(Q)); }
  | KW_TIMESTAMP { $$ = typed($1.token, NEW sqlTimestampValue(Q)); }
  | KW_INTERVAL interval_qualifier { $$ = typed($1.token, VAL($2)); }
  | KW_BOOLEAN { $$ = typed($1.token, NEW sqlBooleanValue(Q)); }
  | TK_ENUM_TYPE_NAME
    {
      sqlValueBase *v = sqlTree::enum_type(Q, LEX->getValue($1.token), $1.token);
      BUILT(v);
      $$ = typed($1.token, v);
    }
  ;

decimal_keyword
  : KW_NUMERIC { $$.value = (void *)(long)sqlDecimalValue::NUMERIC; }
  | KW_DEC { $$.value = (void *)(long)sqlDecimalValue::DECIMAL; }
  | KW_DECIMAL { $$.value = (void *)(long)sqlDecimalValue::DECIMAL; }
  ;

interval_qualifier
  : year_field opt_precision { $$ = qualifier(args, $1.token, $2.token, -1, -1); }
  | year_field opt_precision KW_TO month_field { $$ = qualifier(args, $1.token, $2.token, $4.token, -1); }
  | month_field opt_precision { $$ = qualifier(args, $1.token, $2.token, -1, -1); }
  | day_field opt_precision { $$ = qualifier(args, $1.token, $2.token, -1, -1); }
  | day_field opt_precision KW_TO hour_field { $$ = qualifier(args, $1.token, $2.token, $4.token, -1); }
  | day_field opt_precision KW_TO minute_field { $$ = qualifier(args, $1.token, $2.token, $4.token, -1); }
  | day_field opt_precision KW_TO second_field opt_precision
    { $$ = qualifier(args, $1.token, $2.token, $4.token, $5.token); }
  | hour_field opt_precision { $$ = qualifier(args, $1.token, $2.token, -1, -1); }
  | hour_field opt_precision KW_TO minute_field { $$ = qualifier(args, $1.token, $2.token, $4.token, -1); }
  | hour_field opt_precision KW_TO second_field opt_precision
    { $$ = qualifier(args, $1.token, $2.token, $4.token, $5.token); }
  | minute_field opt_precision { $$ = qualifier(args, $1.token, $2.token, -1, -1); }
  | minute_field opt_precision KW_TO second_field opt_precision
    { $$ = qualifier(args, $1.token, $2.token, $4.token, $5.token); }
  | second_field opt_precision { $$ = qualifier(args, $1.token, $2.token, -1, -1); }
  | second_field TK_LEFT_PAREN TK_INTEGER_LITERAL TK_COMMA TK_INTEGER_LITERAL TK_RIGHT_PAREN
    {
      $$ = qualifier(args, $1.token, sqlTree::read_unsigned(LEX, $3.token), -1,
                     sqlTree::read_unsigned(LEX, $5.token));
    }
  ;

opt_precision
  : %empty { $$.token = -1; }
  | TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN { $$.token = sqlTree::read_unsigned(LEX, $2.token); }
  ;

date_time_field
  : year_field | month_field | day_field | hour_field | minute_field | second_field
  ;

year_field : KW_YEAR | KW_YEARS ;
month_field : KW_MONTH | KW_MONTHS ;
day_field : KW_DAY | KW_DAYS ;
hour_field : KW_HOUR | KW_HOURS ;
minute_field : KW_MINUTE | KW_MINUTES ;
second_field : KW_SECOND | KW_SECONDS ;

alias_keyword
  : KW_ALL | KW_AND | KW_ANY | KW_ASC | KW_AVG | KW_BETWEEN
  | KW_BOOLEAN | KW_BOTH | KW_BY | KW_CASE | KW_CAST | KW_CHAR
  | KW_CHARACTER | KW_COUNT | KW_COUNTER | KW_CURRENT | KW_CURRENT_DATE | KW_CURRENT_TIME
  | KW_CURRENT_TIMESTAMP | KW_CURRENT_TIMEZONE | KW_CURRENT_USER | KW_DATE | KW_DEC | KW_DECIMAL
  | KW_DESC | KW_DISTINCT | KW_DOUBLE | KW_DOUBLE_PRECISION | KW_ELSE | KW_END
  | KW_ESCAPE | KW_EXISTS | KW_EXTRACT | KW_FALSE | KW_FLOAT | KW_FOR
  | KW_GROUP | KW_HAVING | KW_IN | KW_INT | KW_INTEGER | KW_INTERVAL
  | KW_IS | KW_LARGEINT | KW_LEADING | KW_LIKE | KW_MAX | KW_MEAN
  | KW_MIN | KW_NOOPT | KW_NOOPTIMIZE | KW_NOT | KW_NULL | KW_NUMERIC
  | KW_OPT | KW_OPTIMIZE | KW_OR | KW_ORDER | KW_POSITION | KW_PRECISION
  | KW_REAL | KW_SELECT | KW_SMALLINT | KW_SOME | KW_STDDEV | KW_SUBSTRING
  | KW_SUM | KW_THEN | KW_TIME | KW_TIMESTAMP | KW_TIMEZONE | KW_TRAILING
  | KW_TRIM | KW_TRUE | KW_USER | KW_VAR | KW_VARCHAR | KW_VARIANCE
  | KW_WHEN | KW_WHERE
  ;
