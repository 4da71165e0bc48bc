// The aggregates COUNT, MIN, MAX, SUM, MEAN, VARIANCE and STDDEV.  They
// compute nothing on their own: the grouping driver calls subEval with 1
// when a group starts and with 0 for each of its rows, and evaluate when
// the group ends.  DISTINCT keeps the values seen in a temporary table of
// the database.
#ifndef QX_PC_SQL_SQLAGGREGATEFUNCTIONS_H
#define QX_PC_SQL_SQLAGGREGATEFUNCTIONS_H

#include "qx/pc/sql/sqlFunction.h"

class sqlTempTable;

// What the aggregates share: the argument, nesting, NULLs and DISTINCT.
class sqlAggregateBase : public sqlFunction
{
 public:
  ~sqlAggregateBase() override;

  void cleanup() override;

 protected:
  sqlAggregateBase(sqlQueryRep *rep, Type type, int token, sqlFunction *argument, int distinct);

  // Refuses a nested aggregate (-340) unless `constantAllowed` and the
  // argument is constant; prepares the argument inside an aggregate.
  int prepareArgument(sqlScope *scope, int inAggregate, bool constantAllowed);
  int expectNumberOrInterval();
  int createDistinctSet();
  // Evaluates the argument for a row: *use false for a NULL or a value
  // DISTINCT has seen.
  int takeRow(bool *use);
  // An empty distinct set for the next group.
  void clearSet();
  // -402 when the row count cannot grow.
  int countRow(int *count);
  // takeRow, and a used row counted.
  int takeCountedRow(bool *use, int *count);

  sqlFunction *argument;
  int distinct;
  sqlTempTable *set;
};

class sqlCountFunction : public sqlAggregateBase
{
 public:
  // A null argument is COUNT(*).
  sqlCountFunction(sqlQueryRep *rep, int token, sqlFunction *argument, int distinct);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  const char *name() const override { return "COUNT"; }

 private:
  int count;
};

class sqlMinMaxFunction : public sqlAggregateBase
{
 public:
  enum Type
  {
    MIN = 0,
    MAX = 1,
  };

  sqlMinMaxFunction(sqlQueryRep *rep, int token, Type kind, sqlFunction *argument, int distinct);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  const char *name() const override { return kind == MIN ? "MIN" : "MAX"; }

 private:
  Type kind;
  SQL::CompareOp replacing;
};

class sqlSumFunction : public sqlAggregateBase
{
 public:
  sqlSumFunction(sqlQueryRep *rep, int token, sqlFunction *argument, int distinct);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  const char *name() const override { return "SUM"; }
};

class sqlAvgFunction : public sqlAggregateBase
{
 public:
  sqlAvgFunction(sqlQueryRep *rep, int token, sqlFunction *argument, int distinct);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  const char *name() const override { return "MEAN"; }

 private:
  sqlValueBase *sum;
  sqlValueBase *divisor;
  int count;
};

class sqlVarianceFunction : public sqlAggregateBase
{
 public:
  sqlVarianceFunction(sqlQueryRep *rep, int token, sqlFunction *argument, int distinct,
                      int stddev);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  const char *name() const override { return stddev ? "STDDEV" : "VARIANCE"; }

 private:
  int stddev;
  double sum;
  double sumOfSquares;
  int count;
};

#endif
