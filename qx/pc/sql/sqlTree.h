// sqlTree: the parser of the engine's SQL dialect, generated from
// sqlTree.y at build time, and what its actions share.
#ifndef QX_PC_SQL_SQLTREE_H
#define QX_PC_SQL_SQLTREE_H

class sqlDatabase;
class sqlFunction;
class sqlIterator;
class sqlLex;
class sqlParseRoot;
class sqlQueryRep;
class sqlValueBase;
struct sqlFunctionArg;
struct sqlGroupByColumn;
struct sqlOrderByColumn;
struct sqlProjectColumn;
struct sqlWhenClause;

// The one argument of a parse.
struct SqlParseArgs
{
  sqlDatabase *database;
  sqlQueryRep *query;  // owns every node built
  sqlLex *lex;         // the tokens, already scanned
  sqlParseRoot *root;  // receives the result
  // How deep the plan may be at the current token (see sqlTree_yylex), and
  // the open parentheses and CASEs, each with its share of that depth:
  // level 0 is the statement outside any of them.
  int depth;
  int levels;
  struct Level
  {
    unsigned kinds;  // the kinds of operator met at this level
    int share;
  } level[502];
};

// The value of every grammar symbol: a terminal holds its token index in
// the first word; a node, iterator or list its object; a literal, data
// type or interval qualifier its token index and, in the second word, its
// value object.  Plain data, so that the parser can copy its stack.
struct sqlTreeValue
{
  union
  {
    int token;
    void *object;
  };
  void *value;
};

class sqlTree
{
 public:
  enum Result
  {
    Accepted = 0,
    SyntaxError = 1,  // or an action gave up, its code already recorded
    StackOverflow = 2,
  };
  // The plan is prepared and evaluated recursively, so its depth must fit
  // in a daemon thread's stack: the parentheses and CASE expressions open
  // at a token, with the kinds of operator met inside each, are bounded by
  // this.  A chain of one kind costs one level however long it is: AND and
  // OR chains become one node, and arithmetic chains are walked in a loop.
  enum
  {
    MaxNesting = 500,
  };
  enum
  {
    MaxArguments = 50,
  };
  // A named function: its argument counts and builder, which gets the
  // arguments given, filled with nulls up to the maximum.
  struct FunctionEntry
  {
    const char *name;
    int minArgs;
    int maxArgs;
    sqlFunction *(*build)(sqlQueryRep *query, int nameToken, sqlFunction **args, int count);
  };
  // The functions by name length (1 to 9; entry 0 empty), the longer names
  // apart; each ends with a null name.
  static const FunctionEntry *const FunctionTable[10];
  static const FunctionEntry Function1[], Function2[], Function3[], Function4[], Function5[],
    Function6[], Function7[], Function8[], Function9[], FunctionLong[];

  // Parses the lexer's tokens from the start.
  static int parseSQL(SqlParseArgs *args);

  // What the actions build; a null result has its error recorded.
  static sqlFunction *build_function(sqlQueryRep *query, sqlLex *lex, int nameToken,
                                     sqlFunctionArg *args);
  static sqlIterator *build_select(sqlQueryRep *query, int selectToken, sqlIterator *from,
                                   sqlFunction *where, sqlGroupByColumn *groupBy,
                                   sqlFunction *having, sqlProjectColumn *selectList, int distinct);
  // The correlation name is the table's unless one is written (token >= 0).
  static sqlIterator *build_table(sqlQueryRep *query, sqlLex *lex, int nameToken,
                                  int correlationToken);
  // The literal's value for a lexical kind (numbers; anything else a
  // fixed-length character value as long as the token's text).
  static sqlValueBase *literal_value(sqlQueryRep *query, sqlLex *lex, int token, int kind);
  // The value filled from the token's text (hexadecimal digits for hex).
  static sqlFunction *build_literal(sqlQueryRep *query, sqlLex *lex, int token,
                                    sqlValueBase *value, int hex);
  static sqlFunction *build_enum_value(sqlQueryRep *query, sqlLex *lex, int token);
  static sqlFunction *build_enum_literal(sqlQueryRep *query, sqlLex *lex, int token);
  // A value of the named enumerated type; -312 for an unknown name.
  static sqlValueBase *enum_type(sqlQueryRep *query, const char *name, int token);
  // Precisions below 0 are those not written.
  static sqlValueBase *build_interval(sqlQueryRep *query, int unit, int leading, int fraction);
  // x followed by an interval qualifier.
  static sqlFunction *qualify(sqlQueryRep *query, int token, sqlFunction *x,
                              sqlValueBase *interval);
  // An unsigned integer token's value, base 10, at most INT_MAX.
  static int read_unsigned(sqlLex *lex, int token);
  // A list symbol holds its first element and, in the second word, its
  // last, so that a list of any length is built in linear time.
  static sqlTreeValue listOf(void *first)
  {
    sqlTreeValue v;
    v.object = first;
    v.value = first;
    return v;
  }
  // The list appenders: the second list after the last record of the
  // first (following the next fields); the first, or the second when the
  // first is null.
  static sqlProjectColumn *append_project_column(sqlProjectColumn *first, sqlProjectColumn *second);
  static sqlGroupByColumn *append_group_by_column(sqlGroupByColumn *first, sqlGroupByColumn *second);
  static sqlOrderByColumn *append_order_by_column(sqlOrderByColumn *first, sqlOrderByColumn *second);
  static sqlFunctionArg *append_function_arg(sqlFunctionArg *first, sqlFunctionArg *second);
  static sqlWhenClause *append_when_clause(sqlWhenClause *first, sqlWhenClause *second);
  // The grammar appends at the list's last record, which the list symbol
  // keeps, so that building stays linear.
  template <class T>
  static sqlTreeValue appendTo(sqlTreeValue list, T *item, T *(*append)(T *, T *))
  {
    T *last = append(static_cast<T *>(list.value), item);
    while (last->next != nullptr)
      last = last->next;
    list.value = last;
    return list;
  }

};

#endif
