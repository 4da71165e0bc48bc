%code requires {
// The engine's SQL grammar.  No error recovery: the parse stops at the
// first error, with the lexer's current token the one that caused it.
// Every node an action builds belongs to the query, so nothing is released
// when a parse is abandoned (no destructors are declared).
#include "qx/pc/sql/sqlTree.h"
// The value is plain data, so the parser may grow its stack by copying it
// (up to 10000 entries, from 200).
#define SQLTREE_STYPE_IS_TRIVIAL 1
}

%define api.pure full
%define api.prefix {sqlTree_}
%define api.value.type {sqlTreeValue}
%parse-param {SqlParseArgs *args}
%lex-param {SqlParseArgs *args}

%code provides {
int sqlTree_lex(SQLTREE_STYPE *value, SqlParseArgs *args);
void sqlTree_error(SqlParseArgs *args, const char *message);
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

%%

statement_text
  : query_statement
  | condition_text
  ;

condition_text
  : %empty
  | KW_WHERE search_condition
  | KW_WHEN search_condition
  ;

query_statement
  : query_specification opt_order_by opt_optimize
  ;

opt_order_by
  : %empty
  | KW_ORDER KW_BY sort_item_list
  ;

sort_item_list
  : sort_item
  | sort_item_list TK_COMMA sort_item
  ;

sort_item
  : sort_key opt_sort_order
  ;

sort_key
  : column_reference
  | TK_INTEGER_LITERAL
  ;

opt_sort_order
  : %empty
  | KW_ASC
  | KW_DESC
  ;

opt_optimize
  : %empty
  | opt_keyword
  | opt_keyword TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
  | KW_NOOPT
  | KW_NOOPTIMIZE
  ;

opt_keyword
  : KW_OPT
  | KW_OPTIMIZE
  ;

query_specification
  : KW_SELECT opt_set_quantifier select_list KW_FROM table_reference_list opt_where
    opt_group_by opt_having
  ;

opt_set_quantifier
  : %empty
  | KW_ALL
  | KW_DISTINCT
  ;

select_list
  : select_item
  | select_list TK_COMMA select_item
  ;

select_item
  : value_expression
  | value_expression alias
  | value_expression KW_AS alias
  | TK_TWO_PART_STAR
  | TK_THREE_PART_STAR
  | TK_ASTERISK
  ;

alias
  : TK_IDENTIFIER
  | alias_keyword
  ;

table_reference_list
  : table_reference
  | table_reference_list TK_COMMA table_reference
  ;

table_reference
  : table_name
  | table_name TK_IDENTIFIER
  | table_name KW_AS TK_IDENTIFIER
  ;

table_name
  : TK_IDENTIFIER
  | TK_TWO_PART_NAME
  ;

opt_where
  : %empty
  | KW_WHERE search_condition
  ;

opt_group_by
  : %empty
  | KW_GROUP KW_BY group_by_list
  ;

group_by_list
  : column_reference
  | group_by_list TK_COMMA column_reference
  ;

opt_having
  : %empty
  | KW_HAVING search_condition
  ;

search_condition
  : boolean_term
  | search_condition KW_OR boolean_term
  ;

boolean_term
  : boolean_factor
  | boolean_term KW_AND boolean_factor
  ;

boolean_factor
  : predicate
  | KW_NOT predicate
  ;

predicate
  : value_expression comparison_operator value_expression
  | value_expression KW_BETWEEN value_expression KW_AND value_expression
  | value_expression KW_NOT KW_BETWEEN value_expression KW_AND value_expression
  | value_expression KW_IN TK_LEFT_PAREN query_specification TK_RIGHT_PAREN
  | value_expression KW_NOT KW_IN TK_LEFT_PAREN query_specification TK_RIGHT_PAREN
  | value_expression KW_IN TK_LEFT_PAREN opt_value_list TK_RIGHT_PAREN
  | value_expression KW_NOT KW_IN TK_LEFT_PAREN opt_value_list TK_RIGHT_PAREN
  | value_expression KW_LIKE value_expression
  | value_expression KW_LIKE value_expression KW_ESCAPE value_expression
  | value_expression KW_NOT KW_LIKE value_expression
  | value_expression KW_NOT KW_LIKE value_expression KW_ESCAPE value_expression
  | value_expression KW_IS KW_NULL
  | value_expression KW_IS KW_NOT KW_NULL
  | value_expression comparison_operator quantifier TK_LEFT_PAREN query_specification
    TK_RIGHT_PAREN
  | KW_EXISTS TK_LEFT_PAREN query_specification TK_RIGHT_PAREN
  | value_expression
  ;

comparison_operator
  : TK_EQUALS
  | TK_NOT_EQUAL
  | TK_LESS
  | TK_GREATER
  | TK_LESS_EQUAL
  | TK_GREATER_EQUAL
  ;

quantifier
  : KW_ALL
  | KW_ANY
  | KW_SOME
  ;

opt_value_list
  : %empty
  | value_list
  ;

value_list
  : value_expression
  | value_list TK_COMMA value_expression
  ;

value_expression
  : term
  | value_expression TK_PLUS term
  | value_expression TK_MINUS term
  | value_expression TK_CONCAT_OP term
  | value_expression KW_CONCAT term
  ;

term
  : factor
  | term TK_ASTERISK factor
  | term TK_SLASH factor
  | term TK_PERCENT factor
  | term TK_POWER factor
  ;

factor
  : qualified_primary
  | TK_PLUS qualified_primary
  | TK_MINUS qualified_primary
  ;

qualified_primary
  : primary
  | primary interval_qualifier
  ;

primary
  : literal
  | column_reference
  | function_call
  | special_function
  | TK_ENUM_TYPE_NAME TK_LEFT_PAREN value_expression TK_RIGHT_PAREN
  | case_expression
  | TK_LEFT_PAREN search_condition TK_RIGHT_PAREN
  | TK_LEFT_PAREN query_specification TK_RIGHT_PAREN
  ;

column_reference
  : TK_IDENTIFIER
  | TK_TWO_PART_NAME
  | TK_THREE_PART_NAME
  ;

literal
  : TK_INTEGER_LITERAL
  | TK_DECIMAL_LITERAL
  | TK_APPROX_LITERAL
  | TK_CHAR_STRING
  | TK_NATIONAL_STRING
  | TK_HEX_STRING
  | KW_DATE TK_CHAR_STRING
  | KW_TIME TK_CHAR_STRING
  | KW_TIMESTAMP TK_CHAR_STRING
  | KW_INTERVAL TK_CHAR_STRING interval_qualifier
  | KW_INTERVAL TK_PLUS TK_CHAR_STRING interval_qualifier
  | KW_INTERVAL TK_MINUS TK_CHAR_STRING interval_qualifier
  | KW_TRUE
  | KW_FALSE
  | TK_ENUM_VALUE_NAME
  | TK_ENUM_LITERAL
  ;

function_call
  : function_name TK_LEFT_PAREN opt_value_list TK_RIGHT_PAREN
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
  : KW_CURRENT_DATE
  | KW_CURRENT KW_DATE
  | KW_CURRENT_TIME
  | KW_CURRENT KW_TIME
  | KW_CURRENT_TIMESTAMP
  | KW_CURRENT KW_TIMESTAMP
  | KW_CURRENT_TIMEZONE
  | KW_CURRENT KW_TIMEZONE
  | KW_CURRENT_USER
  | KW_CURRENT KW_USER
  | KW_USER
  | KW_COUNTER
  | KW_COUNTER TK_LEFT_PAREN value_expression opt_sort_order TK_RIGHT_PAREN
  | aggregate_name TK_LEFT_PAREN opt_set_quantifier value_expression TK_RIGHT_PAREN
  | KW_COUNT TK_LEFT_PAREN opt_set_quantifier value_expression TK_RIGHT_PAREN
  | KW_COUNT TK_LEFT_PAREN TK_ASTERISK TK_RIGHT_PAREN
  | KW_EXTRACT TK_LEFT_PAREN date_time_field KW_FROM value_expression TK_RIGHT_PAREN
  | KW_POSITION TK_LEFT_PAREN value_expression KW_IN value_expression TK_RIGHT_PAREN
  | KW_SUBSTRING TK_LEFT_PAREN value_expression KW_FROM value_expression TK_RIGHT_PAREN
  | KW_SUBSTRING TK_LEFT_PAREN value_expression KW_FROM value_expression KW_FOR
    value_expression TK_RIGHT_PAREN
  | KW_TRIM TK_LEFT_PAREN value_expression TK_RIGHT_PAREN
  | KW_TRIM TK_LEFT_PAREN trim_side KW_FROM value_expression TK_RIGHT_PAREN
  | KW_TRIM TK_LEFT_PAREN value_expression KW_FROM value_expression TK_RIGHT_PAREN
  | KW_TRIM TK_LEFT_PAREN trim_side value_expression KW_FROM value_expression TK_RIGHT_PAREN
  | KW_CAST TK_LEFT_PAREN value_expression KW_AS data_type TK_RIGHT_PAREN
  | KW_CAST TK_LEFT_PAREN KW_NULL KW_AS data_type TK_RIGHT_PAREN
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
  | KW_CASE searched_when_list opt_else KW_END
  ;

simple_when_list
  : KW_WHEN value_expression KW_THEN result
  | simple_when_list KW_WHEN value_expression KW_THEN result
  ;

searched_when_list
  : KW_WHEN search_condition KW_THEN result
  | searched_when_list KW_WHEN search_condition KW_THEN result
  ;

opt_else
  : %empty
  | KW_ELSE result
  ;

result
  : value_expression
  | KW_NULL
  ;

data_type
  : KW_CHAR
  | KW_CHARACTER
  | KW_CHAR TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
  | KW_CHARACTER TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
  | KW_VARCHAR TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
  | decimal_keyword
  | decimal_keyword TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
  | decimal_keyword TK_LEFT_PAREN TK_INTEGER_LITERAL TK_COMMA TK_INTEGER_LITERAL TK_RIGHT_PAREN
  | KW_INT
  | KW_INTEGER
  | KW_SMALLINT
  | KW_LARGEINT
  | KW_REAL
  | KW_FLOAT
  | KW_FLOAT TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
  | KW_DOUBLE
  | KW_DOUBLE KW_PRECISION
  | KW_DOUBLE_PRECISION
  | KW_DATE
  | KW_TIME
  | KW_TIMESTAMP
  | KW_INTERVAL interval_qualifier
  | KW_BOOLEAN
  | TK_ENUM_TYPE_NAME
  ;

decimal_keyword
  : KW_NUMERIC
  | KW_DEC
  | KW_DECIMAL
  ;

interval_qualifier
  : year_field opt_precision
  | year_field opt_precision KW_TO month_field
  | month_field opt_precision
  | day_field opt_precision
  | day_field opt_precision KW_TO hour_field
  | day_field opt_precision KW_TO minute_field
  | day_field opt_precision KW_TO second_field opt_precision
  | hour_field opt_precision
  | hour_field opt_precision KW_TO minute_field
  | hour_field opt_precision KW_TO second_field opt_precision
  | minute_field opt_precision
  | minute_field opt_precision KW_TO second_field opt_precision
  | second_field opt_precision
  | second_field TK_LEFT_PAREN TK_INTEGER_LITERAL TK_COMMA TK_INTEGER_LITERAL TK_RIGHT_PAREN
  ;

opt_precision
  : %empty
  | TK_LEFT_PAREN TK_INTEGER_LITERAL TK_RIGHT_PAREN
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
