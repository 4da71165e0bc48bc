// The arithmetic operators: + - * / % (sqlMathFunction, which also takes
// date-time differences as intervals and applies an interval qualifier),
// ** and POWER (sqlPowerFunction), and the unary minus
// (sqlNegateFunction).  Result types are decided at prepare; the values'
// math, intervalBetween and negate do the computing.
#ifndef QX_PC_SQL_SQLMATHFUNCTIONS_H
#define QX_PC_SQL_SQLMATHFUNCTIONS_H

#include "qx/pc/sql/sqlFunction.h"

class sqlMathFunction : public sqlFunction
{
 public:
  sqlMathFunction(sqlQueryRep *rep, int token, SQL::MathOp op, sqlFunction *left,
                  sqlFunction *right);

  // An interval qualifier written after the expression; the value belongs
  // to the query.
  void applyInterval(sqlValueBase *qualifier);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override;

 private:
  // A chain such as a + b - c * d is a spine of these nodes down the left
  // operands; it is prepared, evaluated and cleaned up in a loop along the
  // spine, so that a long chain costs no stack per term.
  static sqlMathFunction *spineBelow(sqlFunction *f)
  {
    return f->isMath() != nullptr ? static_cast<sqlMathFunction *>(f) : nullptr;
  }
  // The node's own step once its left operand is done.
  int prepareStep(sqlScope *scope, int inAggregate, int grouped);
  int evaluateStep();
  int deriveResult();
  int deriveNumeric();
  int deriveDifference(bool characterOperand);
  // -339 naming `dt` when the interval's fields lie outside its own.
  int checkFields(sqlFunction *dt, const sqlValueBase *interval);
  // An exact number of scale 0, else -317 on it.
  int expectWholeNumber(sqlFunction *f);

  SQL::MathOp op;
  sqlMathFunction *spineParent;  // the node whose left operand this is, or null
  sqlFunction *left;
  sqlFunction *right;
  sqlValueBase *qualifier;
  sqlValueBase *naturalResult;
  int differenceMode;
  int negateResult;
  sqlValueBase *subtrahend;
  sqlValueBase *conversion;
};

class sqlPowerFunction : public sqlFunction
{
 public:
  sqlPowerFunction(sqlQueryRep *rep, int token, sqlFunction *left, sqlFunction *right);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "**"; }

 private:
  sqlFunction *left;
  sqlFunction *right;
};

class sqlNegateFunction : public sqlFunction
{
 public:
  sqlNegateFunction(sqlQueryRep *rep, int token, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override { return "-"; }

 private:
  sqlFunction *operand;
};

// A result value of the operand's type, but INTEGER for a SMALLINT (so
// that negation and absolute value of -32768 fit).
sqlValueBase *sqlWidenedResult(sqlQueryRep *rep, const sqlValueBase *operand);
// A double into the result, -402 when the value refuses it.
int sqlStoreDouble(sqlFunction *f, sqlValueBase *result, double d);

#endif
