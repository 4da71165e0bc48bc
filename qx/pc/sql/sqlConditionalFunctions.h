// The leaves of every expression, column references and literals, and the
// conditional functions CASE, NULLIF and COALESCE, which choose among
// their arguments by testing values and nulls.
#ifndef QX_PC_SQL_SQLCONDITIONALFUNCTIONS_H
#define QX_PC_SQL_SQLCONDITIONALFUNCTIONS_H

#include "qx/pc/fc/ccVectorPV.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/sql/sqlFunction.h"

struct sqlWhenClause;

class sqlCaseFunction : public sqlFunction
{
 public:
  // A null operand makes a searched CASE; a null ELSE result is no ELSE or
  // ELSE NULL.
  sqlCaseFunction(sqlQueryRep *rep, int token, sqlFunction *operand, sqlWhenClause *whens,
                  int elseToken, sqlFunction *elseResult);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "CASE"; }

 private:
  // The result type widened by one branch; -315 at `token`.
  int unionInto(sqlFunction *branch, int token, const char *opText);
  // The chosen branch's value, or null.
  int take(sqlFunction *branch);

  sqlFunction *operand;
  sqlWhenClause *whens;
  int elseToken;
  sqlFunction *elseResult;
};

class sqlNullIfFunction : public sqlFunction
{
 public:
  sqlNullIfFunction(sqlQueryRep *rep, int token, sqlFunction *first, sqlFunction *second);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "NULLIF"; }

 private:
  sqlFunction *first;
  sqlFunction *second;
};

class sqlCoalesceFunction : public sqlFunction
{
 public:
  sqlCoalesceFunction(sqlQueryRep *rep, int token, sqlFunction **args, int count);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "COALESCE"; }

 private:
  sqlFunction *arg(int i) const { return (sqlFunction *)args.at(i); }

  ccVectorPV args;
  int count;
};

class sqlColValFunction : public sqlFunction
{
 public:
  // By name; empty parts are empty strings.
  sqlColValFunction(sqlQueryRep *rep, int token, const char *schema, const char *table,
                    const char *column);
  // By number at the current scope level (the columns a star stands for).
  sqlColValFunction(sqlQueryRep *rep, int token, int columnNumber);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int evaluate() override;
  const char *name() const override;

  int getColumnNumber() const { return columnNumber; }
  int getScopeColumn() const { return scopeColumn; }

 private:
  int columnNumber;
  fcString schema;
  fcString table;
  fcString column;
  sqlValueBase *columnValue;
};

class sqlLitValFunction : public sqlFunction
{
 public:
  // The literal's value becomes the node's result.
  sqlLitValFunction(sqlQueryRep *rep, int token, sqlValueBase *value);

  const char *name() const override { return "unknown literal value"; }
};

#endif
