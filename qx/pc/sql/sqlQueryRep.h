// sqlQueryRep: one prepared SQL statement.  This is the part its values,
// function nodes and iterators use: they register with it for ownership,
// record their errors through it in the caller's status area with the
// position of their token, and read the statement's math mode, date-time
// format and open context.  A query and everything bound to it belong to
// one thread.
#ifndef QX_PC_SQL_SQLQUERYREP_H
#define QX_PC_SQL_SQLQUERYREP_H

#include "qx/pc/fc/ccVectorPV.h"
#include "qx/pc/fc/fcDate.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/fc/fcTime.h"
#include "qx/pc/sql/SQL.h"

#include "qx/pc/sql/sqlParseRecords.h"

class sqlDatabase;
class sqlFunction;
class sqlIterator;
class sqlLex;
class sqlParseRoot;
class sqlStatusArea;
class sqlValueBase;

class sqlQueryRep
{
 public:
  enum
  {
    AssignTextLimit = 300,    // characters of a value quoted in a message
    TypeTextLimit = 100,      // characters of a type description
    OverflowTextLimit = 200,  // characters of an operand of an overflow
  };

  // Both borrowed; a null status area records nothing.
  sqlQueryRep(sqlDatabase *database, sqlStatusArea *status);
  // Deletes every value still bound and the lexer.
  ~sqlQueryRep();
  sqlQueryRep(const sqlQueryRep &) = delete;
  sqlQueryRep &operator=(const sqlQueryRep &) = delete;

  // The statement's life: prepare (a query) or prepareSearch (a search
  // condition over one base table), then cycles of open, fetch until the
  // end (or reset), close; unprepare drops everything.  Each returns 0, or
  // -1 with the reason in the status area.  A new prepare unprepares first,
  // a new open closes first.
  int prepare(const char *schema, const char *text, int length, SQL::MathMode mode);
  int prepareSearch(const char *schema, const char *table, const char *text, int length,
                    SQL::MathMode mode);
  int open(const fcDate &date, const fcTime &time, int zoneMinutes, const char *user);
  int reset();
  // 0 with a row; -1 at the end (status 100) or on an error.
  int fetch();
  void close();
  // The next reset, fetch or row loop stops with -421 until the next open.
  void cancel() { cancelled = 1; }
  void unprepare();
  // The result columns of the plan; 0, "" or null when not prepared or
  // out of range.  A column's name is its alias, else its column name.
  int getDegree() const;
  const char *getColumnName(int i) const;
  sqlValueBase *getColumnValue(int i) const;
  sqlIterator *getRootIterator() const { return root; }

  // Registration: the object goes into the first free slot, whose index
  // the object keeps and hands back when it goes.
  int bindValue(sqlValueBase *v);
  int bindFunction(sqlFunction *f);
  int bindIterator(sqlIterator *it);
  void unbindValue(int index);
  void unbindFunction(int index);
  void unbindIterator(int index);
  int boundValues() const { return values.count(); }
  int boundFunctions() const { return functions.count(); }
  int boundIterators() const { return iterators.count(); }
  // Deletes the values still bound.
  void deleteBoundValues();
  // Deletes the function nodes and the iterators still bound.
  void deleteBoundFunctions();
  void deleteBoundIterators();

  // Tree records, freed with the query.  The star qualifiers must live as
  // long as the query (lexer texts do).
  sqlProjectColumn *buildProjectColumn(sqlFunction *function, int aliasToken);
  sqlProjectColumn *buildStarColumn(int starToken, const char *schema, const char *table);
  sqlFunctionArg *buildFunctionArg(sqlFunction *function, sqlFunctionArg *next);
  sqlGroupByColumn *buildGroupByColumn(int token, sqlGroupByColumn *next);
  sqlOrderByColumn *buildOrderByColumn(int token, int order, sqlOrderByColumn *next);
  sqlWhenClause *buildWhenClause(int whenToken, sqlFunction *when, int thenToken,
                                 sqlFunction *result, sqlWhenClause *next);
  void freeRecords();

  // Status recording: a code is recorded only over nothing or a warning,
  // and over a warning only when it is an error; recording clears the area
  // first.  0 when recorded, 1 when the area was kept.
  int logRC(int code);
  int logBadToken(int code);
  int logError(int code, int token, const char *defaultText);
  int logIdError(int code, int token, const char *name);
  // -401 for a negative sign, else the truncation warning 1.
  int logAssignError(int sign, int token, const sqlValueBase *value, const sqlValueBase *target);
  int logAssignStrError(int sign, int token, const char *text, int length,
                        const sqlValueBase *target);
  int logExpectedType(int code, int token, const sqlValueBase *value, const char *defaultText);
  int logInvalidArg(int code, int token, const sqlValueBase *value, int opToken,
                    const char *defaultText);
  // -315, -403 and -339.
  int logIncompatError(int token, const sqlValueBase *v1, const sqlValueBase *v2,
                       const char *defaultText);
  int logBinaryMathOverflow(int token, const sqlValueBase *v1, const sqlValueBase *v2,
                            const char *defaultText);
  int logFieldNotPresent(int token, const sqlValueBase *value, SQL::DateTimeField field,
                         const char *defaultText);

  // Token details from the statement's lexer: without one the offset and
  // length are 0 and the text the default (or "unknown").
  int lex_get_offset(int token) const;
  int lex_get_length(int token) const;
  const char *lex_get_value(int token, const char *defaultText) const;
  // A name token's schema, table and column parts; "" for absent parts or
  // without a lexer.
  const char *lex_get_high_name(int token) const;
  const char *lex_get_middle_name(int token) const;
  const char *lex_get_low_name(int token) const;
  bool lex_is_integer(int token) const;
  // The lexer's bad token with its offset and length; "unknown" at 0, 0
  // without a lexer.
  const char *lex_get_bad_token(int *offset, int *length) const;

  // The lexer of the statement being prepared, which the query owns from
  // now on (null drops it).
  void setLexer(sqlLex *lexer);
  sqlLex *getLexer() const { return lex; }
  // Scans the text with the query's lexer: 0, or -1 with the lexical error
  // recorded at the bad token.
  int tokenizeExpression(const char *text, int length);
  // A parser's result as the query's: 0 (or -1 when an action recorded an
  // error), or -1 with the syntax error recorded at the lexer's current
  // token, an action's own code taking precedence.
  int checkParseErrors(int parseResult);

  sqlDatabase *getDatabase() const { return database; }
  sqlStatusArea *getStatusArea() const { return status; }

  // The statement's settings, given at prepare.
  void setMathMode(SQL::MathMode mode) { mathMode = mode == SQL::MathRound ? 1 : 0; }
  int getMathMode() const { return mathMode; }
  void setDateTimeFormat(SQL::DateTimeFormat f) { dateTimeFormat = f; }
  SQL::DateTimeFormat getDateTimeFormat() const { return dateTimeFormat; }

  // The schema of tables named without one.
  void setDefaultSchema(const char *name) { defaultSchema = name != nullptr ? name : ""; }
  const char *getDefaultSchema() const { return defaultSchema.text(); }

  // 0 no reordering, 1 cheaper operands first, 2 also key ranges for the
  // table scans.
  void setOptimizationLevel(int level) { optimizationLevel = level; }
  int getOptimizationLevel() const { return optimizationLevel; }
  // A cancelled query stops its row loops with -421 until the next open.
  void setCancelled(bool on) { cancelled = on ? 1 : 0; }
  bool isCancelled() const { return cancelled != 0; }

  // RAND's generator, one per query so that statements do not disturb one
  // another: 0 to 2147483647; a seed restarts the sequence.
  void seedRandom(unsigned int seed);
  int nextRandom();

  // The context of the open statement, given at open.
  void setOpenContext(const fcDate &date, const fcTime &time, int zoneMinutes, const char *user);
  const fcDate &getCurrentDate() const { return currentDate; }
  const fcTime &getCurrentTime() const { return currentTime; }
  int getTimeZone() const { return timeZone; }
  const char *getUser() const { return user.text(); }

 private:
  int statusRC() const;
  // Tokenizes and parses into a root of the given kind: 0 or -1.
  int parseStatement(const char *schema, const char *text, int length, SQL::MathMode mode,
                     sqlParseRoot *parseRoot);
  // Prepares the plan and notes a result of more than one row: 0 or -1,
  // unprepared on failure.
  int preparePlan();
  // A reset or fetch may go on: 0; else -1 after an error, or with -202
  // when not open or -421 when cancelled.
  int checkUsable();

  // Records code with up to five parameters at the token's position.
  int record(int code, int token, const fcString &p1, const fcString &p2 = fcString(),
             const fcString &p3 = fcString(), const fcString &p4 = fcString(),
             const fcString &p5 = fcString());

  sqlDatabase *database;
  sqlStatusArea *status;
  int mathMode;
  SQL::DateTimeFormat dateTimeFormat;
  sqlLex *lex;
  fcString defaultSchema;
  int optimizationLevel;
  int cancelled;
  unsigned long long randomState;
  fcDate currentDate;
  fcTime currentTime;
  int timeZone;
  fcString user;
  sqlProjectColumn *projectColumns;
  sqlFunctionArg *functionArgs;
  sqlGroupByColumn *groupByColumns;
  sqlOrderByColumn *orderByColumns;
  sqlWhenClause *whenClauses;
  sqlIterator *root;
  sqlFunction *searchCondition;
  int openFlag;
  ccVectorPV values;
  ccVectorPV functions;
  ccVectorPV iterators;
};

#endif
