%code requires {
// The policy language's grammar.  No error recovery: the first syntax
// error ends the parse, with the lexer's current token the one that caused
// it.  Every object an action creates is linked into the rules' owned
// objects at once, so an abandoned parse leaks nothing.
#include "qx/pc/pcRules.h"
// A token's value is its index in the lexer's token list; a construct of
// the condition and value grammar has the index of its last token; clauses
// and rules carry the object their action built.  Plain data, so that the
// parser can grow its stack by copying it.
struct pcRulesValue
{
  int token;
  void *object;
};
#define PCRULES_YYSTYPE_IS_TRIVIAL 1
}

%define api.pure full
%define api.prefix {pcRules_yy}
%define api.value.type {pcRulesValue}
%parse-param {pcRules *P}
%lex-param {pcRules *P}

%code provides {
int pcRules_yylex(PCRULES_YYSTYPE *value, pcRules *P);
void pcRules_yyerror(pcRules *P, const char *message);
}

%token PK_AND 258
%token PK_BETWEEN 259
%token PK_BOTH 260
%token PK_CASE 261
%token PK_CHAR 262
%token PK_CHARACTER_LENGTH 263
%token PK_CHAR_LENGTH 264
%token PK_CONCAT 265
%token PK_CURRENT 266
%token PK_CURRENT_DATE 267
%token PK_CURRENT_TIME 268
%token PK_DATE 269
%token PK_DAY 270
%token PK_DAYOFWEEK 271
%token PK_DAYOFYEAR 272
%token PK_DAYS 273
%token PK_DAYSINMONTH 274
%token PK_DAYSINYEAR 275
%token PK_DELETE 276
%token PK_ELSE 277
%token PK_END 278
%token PK_ESCAPE 279
%token PK_EXCLUDE 280
%token PK_EXTRACT 281
%token PK_FALSE 282
%token PK_FILESET 283
%token PK_FOR 284
%token PK_FROM 285
%token PK_HEX 286
%token PK_HOUR 287
%token PK_HOURS 288
%token PK_IN 289
%token PK_INT 290
%token PK_INTEGER 291
%token PK_INTERVAL 292
%token PK_IS 293
%token PK_LCASE 294
%token PK_LEADING 295
%token PK_LEFT 296
%token PK_LENGTH 297
%token PK_LIKE 298
%token PK_LIMIT 299
%token PK_LOWER 300
%token PK_LTRIM 301
%token PK_MIGRATE 302
%token PK_MINUTE 303
%token PK_MINUTES 304
%token PK_MOD 305
%token PK_MONTH 306
%token PK_MONTHS 307
%token PK_NOT 308
%token PK_NULL 309
%token PK_OCTET_LENGTH 310
%token PK_OR 311
%token PK_POOL 312
%token PK_POSITION 313
%token PK_POSSTR 314
%token PK_QUARTER 315
%token PK_RAND 316
%token PK_REPLICATE 317
%token PK_RIGHT 318
%token PK_RTRIM 319
%token PK_RULE 320
%token PK_SECOND 321
%token PK_SECONDS 322
%token PK_SET 323
%token PK_STGPOOL 324
%token PK_SUBSTR 325
%token PK_SUBSTRING 326
%token PK_THEN 327
%token PK_THRESHOLD 328
%token PK_TIME 329
%token PK_TIMESTAMP 330
%token PK_TO 331
%token PK_TRAILING 332
%token PK_TRIM 333
%token PK_TRUE 334
%token PK_UCASE 335
%token PK_UPPER 336
%token PK_VERSION 337
%token PK_WEEK 338
%token PK_WEIGHT 339
%token PK_WHEN 340
%token PK_WHERE 341
%token PK_YEAR 342
%token PK_YEARS 343
%token PT_IDENTIFIER 344
%token PT_TWO_PART_NAME 345
%token PT_INTEGER_LITERAL 346
%token PT_DECIMAL_LITERAL 347
%token PT_APPROX_LITERAL 348
%token PT_CHAR_STRING 349
%token PT_NATIONAL_STRING 350
%token PT_HEX_STRING 351
%token PT_ENUM_TYPE_NAME 352
%token PT_ENUM_VALUE_NAME 353
%token PT_ENUM_LITERAL 354
%token PT_CONCAT_OP 355
%token PT_EQUALS 356
%token PT_GREATER_EQUAL 357
%token PT_GREATER 358
%token PT_LESS_EQUAL 359
%token PT_LESS 360
%token PT_NOT_EQUAL 361
%token PT_PLUS 362
%token PT_MINUS 363
%token PT_ASTERISK 364
%token PT_SLASH 365
%token PT_PERCENT 366
%token PT_POWER 367
%token PT_LEFT_PAREN 368
%token PT_RIGHT_PAREN 369
%token PT_COMMA 370

%expect 0

%code {
#include "qx/pc/fc/fcNew.h"

// The stack starts with room for 200 states and doubles up to 10000.
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

#define LAST(v, t) ((v).token = (t).token, (v).object = nullptr)
#define NONE(v, t) ((v).token = (t), (v).object = nullptr)
#define OBJ(v, o) ((v).token = -1, (v).object = (o))
#define NAME(v) static_cast<pcRuleName *>((v).object)
#define LIST(v) static_cast<pcObjIdList *>((v).object)
#define REC(v) static_cast<pcArray *>((v).object)
#define SPAN(v) static_cast<pcTerminals *>((v).object)
#define QUERY(v) static_cast<pcQuery *>((v).object)
#define NEED(x)       \
  do {                \
    if (!(x))         \
      YYABORT;        \
  } while (0)
}

%%

policy
  : opt_version rule_list
  ;

opt_version
  : %empty { NONE($$, -1); }
  | PK_VERSION PT_INTEGER_LITERAL { NEED(P->versionClause($2.token)); LAST($$, $2); }
  ;

rule_list
  : %empty { NONE($$, -1); }
  | rule_list rule
  ;

rule
  : placement_rule
  | migration_rule
  | deletion_rule
  | exclusion_rule
  ;

rule_head
  : PK_RULE opt_name { $$ = $2; }
  ;

opt_name
  : %empty { OBJ($$, P->ruleName(-1)); }
  | PT_CHAR_STRING { OBJ($$, P->ruleName($1.token)); }
  ;

placement_rule
  : rule_head PK_SET pool_keyword name opt_replicate opt_fileset opt_where
    { NEED(P->placementRule(NAME($1), $4.token, REC($5), LIST($6), SPAN($7))); NONE($$, -1); }
  ;

migration_rule
  : rule_head opt_when PK_MIGRATE opt_from opt_threshold PK_TO pool_keyword name opt_limit
    opt_replicate opt_fileset opt_where
    {
      pcArray *from = REC($5);
      if (from != nullptr)
        from->v[0] = $4.token;
      else if ($4.token >= 0)
        from = P->own(new (__FILE__, __LINE__, 0) pcArray($4.token, -1, -1));
      NEED(P->migrationRule(NAME($1), QUERY($2), from, $8.token, $9.token, REC($10), LIST($11),
                            SPAN($12)));
      NONE($$, -1);
    }
  ;

deletion_rule
  : rule_head opt_when PK_DELETE opt_from opt_threshold opt_fileset opt_where
    {
      pcArray *from = REC($5);
      if (from != nullptr)
        from->v[0] = $4.token;
      else if ($4.token >= 0)
        from = P->own(new (__FILE__, __LINE__, 0) pcArray($4.token, -1, -1));
      NEED(P->deletionRule(NAME($1), QUERY($2), from, LIST($6), SPAN($7)));
      NONE($$, -1);
    }
  ;

exclusion_rule
  : rule_head opt_when PK_EXCLUDE opt_from opt_fileset opt_where
    { NEED(P->exclusionRule(NAME($1), QUERY($2), $4.token, LIST($5), SPAN($6))); NONE($$, -1); }
  ;

name
  : PT_CHAR_STRING
  ;

pool_keyword
  : PK_POOL
  | PK_STGPOOL
  ;

opt_from
  : %empty { NONE($$, -1); }
  | PK_FROM pool_keyword name { LAST($$, $3); }
  ;

opt_threshold
  : %empty { OBJ($$, nullptr); }
  | PK_THRESHOLD PT_LEFT_PAREN integer PT_RIGHT_PAREN
    { OBJ($$, P->thresholdClause($3.token, -1, -1, -1)); NEED($$.object != nullptr); }
  | PK_THRESHOLD PT_LEFT_PAREN integer PT_COMMA integer PT_RIGHT_PAREN
    { OBJ($$, P->thresholdClause($3.token, $5.token, -1, -1)); NEED($$.object != nullptr); }
  | PK_THRESHOLD PT_LEFT_PAREN integer PT_COMMA integer PT_COMMA value PT_RIGHT_PAREN
    { OBJ($$, P->thresholdClause($3.token, $5.token, $6.token + 1, $7.token)); NEED($$.object != nullptr); }
  | PK_WEIGHT PT_LEFT_PAREN value PT_RIGHT_PAREN
    { OBJ($$, P->thresholdClause(-1, -1, $2.token + 1, $3.token)); NEED($$.object != nullptr); }
  | PK_THRESHOLD PT_LEFT_PAREN integer PT_RIGHT_PAREN PK_WEIGHT PT_LEFT_PAREN value PT_RIGHT_PAREN
    { OBJ($$, P->thresholdClause($3.token, -1, $6.token + 1, $7.token)); NEED($$.object != nullptr); }
  | PK_THRESHOLD PT_LEFT_PAREN integer PT_COMMA integer PT_RIGHT_PAREN PK_WEIGHT PT_LEFT_PAREN
    value PT_RIGHT_PAREN
    { OBJ($$, P->thresholdClause($3.token, $5.token, $8.token + 1, $9.token)); NEED($$.object != nullptr); }
  ;

integer
  : PT_INTEGER_LITERAL
  ;

opt_limit
  : %empty { NONE($$, -1); }
  | PK_LIMIT PT_LEFT_PAREN integer PT_RIGHT_PAREN
    { int n; NEED(P->number($3.token, &n)); NONE($$, n); }
  ;

opt_replicate
  : %empty { OBJ($$, nullptr); }
  | PK_REPLICATE PT_LEFT_PAREN integer PT_RIGHT_PAREN
    { OBJ($$, P->replicateClause($3.token, -1)); NEED($$.object != nullptr); }
  | PK_REPLICATE PT_LEFT_PAREN integer PT_COMMA integer PT_RIGHT_PAREN
    { OBJ($$, P->replicateClause($3.token, $5.token)); NEED($$.object != nullptr); }
  ;

opt_fileset
  : %empty { OBJ($$, nullptr); }
  | PK_FOR PK_FILESET PT_LEFT_PAREN name_list PT_RIGHT_PAREN { $$ = $4; }
  ;

name_list
  : name { OBJ($$, P->nameList(nullptr, $1.token)); }
  | name_list PT_COMMA name { OBJ($$, P->nameList(LIST($1), $3.token)); }
  ;

opt_when
  : %empty { OBJ($$, nullptr); }
  | PK_WHEN condition
    {
      pcQuery *q = P->whenClause($1.token, $2.token);
      NEED(q != nullptr);
      OBJ($$, q);
    }
  ;

opt_where
  : %empty { OBJ($$, nullptr); }
  | PK_WHERE condition { OBJ($$, P->span($1.token, $2.token)); }
  ;

/* Conditions and values: each has the index of its last token. */

condition
  : condition PK_OR condition_term { LAST($$, $3); }
  | condition_term
  ;

condition_term
  : condition_term PK_AND condition_factor { LAST($$, $3); }
  | condition_factor
  ;

condition_factor
  : PK_NOT predicate { LAST($$, $2); }
  | predicate
  ;

predicate
  : value comparison_operator value { LAST($$, $3); }
  | value PK_BETWEEN value PK_AND value { LAST($$, $5); }
  | value PK_NOT PK_BETWEEN value PK_AND value { LAST($$, $6); }
  | value PK_IN PT_LEFT_PAREN value_list PT_RIGHT_PAREN { LAST($$, $5); }
  | value PK_NOT PK_IN PT_LEFT_PAREN value_list PT_RIGHT_PAREN { LAST($$, $6); }
  | value PK_LIKE value { LAST($$, $3); }
  | value PK_LIKE value PK_ESCAPE value { LAST($$, $5); }
  | value PK_NOT PK_LIKE value { LAST($$, $4); }
  | value PK_NOT PK_LIKE value PK_ESCAPE value { LAST($$, $6); }
  | value PK_IS PK_NULL { LAST($$, $3); }
  | value PK_IS PK_NOT PK_NULL { LAST($$, $4); }
  | value
  ;

comparison_operator
  : PT_EQUALS
  | PT_NOT_EQUAL
  | PT_LESS
  | PT_GREATER
  | PT_LESS_EQUAL
  | PT_GREATER_EQUAL
  ;

value_list
  : %empty { NONE($$, -1); }
  | value_list_items
  ;

value_list_items
  : value
  | value_list_items PT_COMMA value { LAST($$, $3); }
  ;

value
  : value PT_PLUS term { LAST($$, $3); }
  | value PT_MINUS term { LAST($$, $3); }
  | value PT_CONCAT_OP term { LAST($$, $3); }
  | value PK_CONCAT term { LAST($$, $3); }
  | term
  ;

term
  : term PT_ASTERISK factor { LAST($$, $3); }
  | term PT_SLASH factor { LAST($$, $3); }
  | term PT_PERCENT factor { LAST($$, $3); }
  | term PT_POWER factor { LAST($$, $3); }
  | factor
  ;

factor
  : PT_PLUS primary { LAST($$, $2); }
  | PT_MINUS primary { LAST($$, $2); }
  | primary
  ;

primary
  : literal
  | PT_IDENTIFIER
  | PT_TWO_PART_NAME
  | function_name PT_LEFT_PAREN value_list PT_RIGHT_PAREN { LAST($$, $4); }
  | special_value
  | case_expression
  | PT_LEFT_PAREN condition PT_RIGHT_PAREN { LAST($$, $3); }
  ;

literal
  : PT_INTEGER_LITERAL
  | PT_DECIMAL_LITERAL
  | PT_APPROX_LITERAL
  | PT_CHAR_STRING
  | PT_NATIONAL_STRING
  | PT_HEX_STRING
  | PK_DATE PT_CHAR_STRING { LAST($$, $2); }
  | PK_TIME PT_CHAR_STRING { LAST($$, $2); }
  | PK_TIMESTAMP PT_CHAR_STRING { LAST($$, $2); }
  | PK_TRUE
  | PK_FALSE
  | interval_literal
  ;

interval_literal
  : PK_INTERVAL PT_CHAR_STRING interval_qualifier { LAST($$, $3); }
  | PK_INTERVAL PT_PLUS PT_CHAR_STRING interval_qualifier { LAST($$, $4); }
  | PK_INTERVAL PT_MINUS PT_CHAR_STRING interval_qualifier { LAST($$, $4); }
  ;

/* The optional precision has the index of its ")", or -1. */
opt_precision
  : %empty { NONE($$, -1); }
  | PT_LEFT_PAREN integer PT_RIGHT_PAREN { LAST($$, $3); }
  ;

interval_qualifier
  : year_word opt_precision { $$ = $2.token >= 0 ? $2 : $1; }
  | year_word opt_precision PK_TO month_word { LAST($$, $4); }
  | month_word opt_precision { $$ = $2.token >= 0 ? $2 : $1; }
  | day_word opt_precision { $$ = $2.token >= 0 ? $2 : $1; }
  | day_word opt_precision PK_TO hour_word { LAST($$, $4); }
  | day_word opt_precision PK_TO minute_word { LAST($$, $4); }
  | day_word opt_precision PK_TO second_word opt_precision { $$ = $5.token >= 0 ? $5 : $4; }
  | hour_word opt_precision { $$ = $2.token >= 0 ? $2 : $1; }
  | hour_word opt_precision PK_TO minute_word { LAST($$, $4); }
  | hour_word opt_precision PK_TO second_word opt_precision { $$ = $5.token >= 0 ? $5 : $4; }
  | minute_word opt_precision { $$ = $2.token >= 0 ? $2 : $1; }
  | minute_word opt_precision PK_TO second_word opt_precision { $$ = $5.token >= 0 ? $5 : $4; }
  | second_word opt_precision { $$ = $2.token >= 0 ? $2 : $1; }
  | second_word PT_LEFT_PAREN integer PT_COMMA integer PT_RIGHT_PAREN { LAST($$, $6); }
  ;

year_word : PK_YEAR | PK_YEARS ;
month_word : PK_MONTH | PK_MONTHS ;
day_word : PK_DAY | PK_DAYS ;
hour_word : PK_HOUR | PK_HOURS ;
minute_word : PK_MINUTE | PK_MINUTES ;
second_word : PK_SECOND | PK_SECONDS ;

date_time_field
  : year_word | month_word | day_word | hour_word | minute_word | second_word
  ;

special_value
  : PK_CURRENT_DATE
  | PK_CURRENT PK_DATE { LAST($$, $2); }
  | PK_CURRENT_TIME
  | PK_CURRENT PK_TIME { LAST($$, $2); }
  | PK_CURRENT PK_TIMESTAMP { LAST($$, $2); }
  | PK_EXTRACT PT_LEFT_PAREN date_time_field PK_FROM value PT_RIGHT_PAREN { LAST($$, $6); }
  | PK_POSITION PT_LEFT_PAREN value PK_IN value PT_RIGHT_PAREN { LAST($$, $6); }
  | PK_SUBSTRING PT_LEFT_PAREN value PK_FROM value PT_RIGHT_PAREN { LAST($$, $6); }
  | PK_SUBSTRING PT_LEFT_PAREN value PK_FROM value PK_FOR value PT_RIGHT_PAREN { LAST($$, $8); }
  | PK_TRIM PT_LEFT_PAREN value PT_RIGHT_PAREN { LAST($$, $4); }
  | PK_TRIM PT_LEFT_PAREN trim_spec PK_FROM value PT_RIGHT_PAREN { LAST($$, $6); }
  | PK_TRIM PT_LEFT_PAREN value PK_FROM value PT_RIGHT_PAREN { LAST($$, $6); }
  | PK_TRIM PT_LEFT_PAREN trim_spec value PK_FROM value PT_RIGHT_PAREN { LAST($$, $7); }
  ;

trim_spec
  : PK_LEADING
  | PK_TRAILING
  | PK_BOTH
  ;

case_expression
  : PK_CASE value simple_when_list opt_else PK_END { LAST($$, $5); }
  | PK_CASE searched_when_list opt_else PK_END { LAST($$, $4); }
  ;

simple_when_list
  : PK_WHEN value PK_THEN case_result
  | simple_when_list PK_WHEN value PK_THEN case_result
  ;

searched_when_list
  : PK_WHEN condition PK_THEN case_result
  | searched_when_list PK_WHEN condition PK_THEN case_result
  ;

opt_else
  : %empty { NONE($$, -1); }
  | PK_ELSE case_result
  ;

case_result
  : value
  | PK_NULL
  ;

function_name
  : PK_CHAR | PK_CHAR_LENGTH | PK_CHARACTER_LENGTH | PK_CONCAT | PK_DATE | PK_DAY | PK_DAYOFWEEK | PK_DAYOFYEAR | PK_DAYS | PK_DAYSINMONTH | PK_DAYSINYEAR | PK_HEX | PK_HOUR | PK_INT | PK_INTEGER | PK_LCASE | PK_LEFT | PK_LENGTH | PK_LOWER | PK_LTRIM | PK_MINUTE | PK_MOD | PK_MONTH | PK_OCTET_LENGTH | PK_POSSTR | PK_QUARTER | PK_RAND | PK_RIGHT | PK_RTRIM | PK_SECOND | PK_SECONDS | PK_SUBSTR | PK_TIME | PK_TIMESTAMP | PK_UCASE | PK_UPPER | PK_WEEK | PK_YEAR | PK_YEARS
  ;

%%

int pcRules_yylex(PCRULES_YYSTYPE *value, pcRules *P)
{
  value->object = nullptr;
  int code = P->lexNext(&value->token);
  // A kind the language has no token for (a three-part name, a.* or
  // a.b.*) must not end the input: the parser sees an undefined token and
  // stops with a syntax error at it.
  return code < 0 ? PCRULES_YYUNDEF : code;
}

// The driver turns the parse's result and the lexer's position into a
// status code; the parser's own message is not needed.
void pcRules_yyerror(pcRules *, const char *) {}

int pcRules_parsePolicySet(pcRules *rules)
{
  return pcRules_yyparse(rules);
}
