// The small records a statement's tree is built from: select items,
// function arguments and list entries, and the WHEN clauses of a CASE.
// The query builds them, keeps each kind on a chain of its own and frees
// them all when it goes.
#ifndef QX_PC_SQL_SQLPARSERECORDS_H
#define QX_PC_SQL_SQLPARSERECORDS_H

class sqlFunction;

// One select item: an expression, or a star with optional qualifiers.
struct sqlProjectColumn
{
  sqlProjectColumn *chain;  // the query's list of every select item
  sqlProjectColumn *next;
  sqlFunction *function;    // null for a star item
  int starToken;            // -1 for an expression item
  const char *schema;       // star qualifiers, null when none
  const char *table;
  int aliasToken;           // -1 without an alias
};

// One argument of a function or entry of an IN list.
struct sqlFunctionArg
{
  sqlFunctionArg *chain;
  sqlFunctionArg *next;
  sqlFunction *function;
};

// One GROUP BY column: the token of its column reference, whose name
// parts the statement's lexer holds.
struct sqlGroupByColumn
{
  sqlGroupByColumn *chain;
  sqlGroupByColumn *next;
  int token;
};

// One ORDER BY item: the token of a result column's reference or of its
// position from 1 (an integer literal).
struct sqlOrderByColumn
{
  sqlOrderByColumn *chain;
  sqlOrderByColumn *next;
  int token;
  int order;  // SQL::SortOrder
};

// WHEN expression THEN result of a CASE; a null result is THEN NULL.
struct sqlWhenClause
{
  sqlWhenClause *chain;
  sqlWhenClause *next;
  int whenToken;
  sqlFunction *when;
  int thenToken;
  sqlFunction *result;
};

#endif
