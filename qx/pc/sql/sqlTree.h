// sqlTree: the parser of the engine's SQL dialect, generated from
// sqlTree.y at build time, and what its actions share.
#ifndef QX_PC_SQL_SQLTREE_H
#define QX_PC_SQL_SQLTREE_H

class sqlDatabase;
class sqlLex;
class sqlParseRoot;
class sqlQueryRep;

// The one argument of a parse.
struct SqlParseArgs
{
  sqlDatabase *database;
  sqlQueryRep *query;  // owns every node built
  sqlLex *lex;         // the tokens, already scanned
  sqlParseRoot *root;  // receives the result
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
  // Parses the lexer's tokens from the start.
  static int parseSQL(SqlParseArgs *args);
};

#endif
