// The subquery nodes: a scalar subquery, EXISTS, and the quantified
// comparisons (SOME, ANY, ALL, and IN and NOT IN with a subquery).  A
// subquery that refers to no outer column runs once per execution: the
// scalar and EXISTS forms keep their result (isCached), a quantified
// comparison loads the values once into a temporary table of the database.
#ifndef QX_PC_SQL_SQLSUBQUERYFUNCTIONS_H
#define QX_PC_SQL_SQLSUBQUERYFUNCTIONS_H

#include "qx/pc/sql/sqlFunction.h"

class sqlTempTable;

class sqlSubqueryFunction : public sqlFunction
{
 public:
  sqlSubqueryFunction(sqlQueryRep *rep, int token, sqlIterator *subquery);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "SUBQUERY"; }

 private:
  sqlIterator *subquery;
};

class sqlExistsFunction : public sqlFunction
{
 public:
  sqlExistsFunction(sqlQueryRep *rep, int token, sqlIterator *subquery);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "EXISTS"; }

 private:
  sqlIterator *subquery;
};

class sqlQuantCompFunction : public sqlFunction
{
 public:
  // all 1 for ALL, 0 for SOME and ANY.
  sqlQuantCompFunction(sqlQueryRep *rep, int token, SQL::CompareOp op, sqlFunction *left,
                       sqlIterator *subquery, int all);
  ~sqlQuantCompFunction() override;

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(left, reset); }
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return all ? "ALL" : "SOME"; }

  bool usesValueSet() const { return set != nullptr; }
  SQL::CompareOp getOp() const { return op; }
  int isAll() const { return all; }

 private:
  int loadSet();
  // The next subquery value into `compared`: 0, 1 at the end, -1.
  int nextValue();
  int reportSetError(int code);

  SQL::CompareOp op;
  sqlFunction *left;
  sqlIterator *subquery;
  int all;
  sqlTempTable *set;
  sqlValueBase *setRow;
  sqlValueBase *compared;
};

#endif
