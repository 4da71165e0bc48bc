// The numeric scalar functions: the length family, POSITION/POSSTR,
// SIGN, ABS, SQRT, EXP, LOG, LOG10, RAND and COUNTER.
#ifndef QX_PC_SQL_SQLNUMERICFUNCTIONS_H
#define QX_PC_SQL_SQLNUMERICFUNCTIONS_H

#include "qx/pc/sql/sqlFunction.h"

// Implements the numeric scalar functions as expression nodes that derive from sqlFunction and
// point to their operand nodes. Nodes with a single operand hand subEval and cleanup straight down
// to it, so their own work sits in prepare and evaluate. POSITION has two operands and therefore
// declares its own versions of both. COUNTER keeps a running number inside the node, which cleanup
// puts back to the start.
class sqlLengthFunction : public sqlFunction
{
 public:
  enum Type
  {
    LENGTH = 0,
    CHAR_LENGTH = 1,
    OCTET_LENGTH = 2,
    BIT_LENGTH = 3,
  };

  sqlLengthFunction(sqlQueryRep *rep, int token, Type type, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override;

 private:
  Type kind;
  sqlFunction *operand;
};

class sqlPositionFunction : public sqlFunction
{
 public:
  // Both operands have the same pointer type, so the compiler cannot catch a swapped pair: the
  // text looked for comes first, the text looked in second.
  sqlPositionFunction(sqlQueryRep *rep, int token, sqlFunction *search, sqlFunction *source);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "POSITION"; }

 private:
  sqlFunction *search;
  sqlFunction *source;
};

class sqlSignFunction : public sqlFunction
{
 public:
  sqlSignFunction(sqlQueryRep *rep, int token, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override { return "SIGN"; }

 private:
  sqlFunction *operand;
};

// A SMALLINT operand needs a wider result: the absolute value of -32768 is 32768, one past that
// type's maximum of 32767.
class sqlAbsFunction : public sqlFunction
{
 public:
  sqlAbsFunction(sqlQueryRep *rep, int token, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override { return "ABS"; }

 private:
  sqlFunction *operand;
};

class sqlMathUtil1Function : public sqlFunction
{
 public:
  enum Type
  {
    SQRT = 0,
    EXP = 1,
    LOG = 2,
    LOG10 = 3,
    RAND = 4,
  };

  // RAND takes no operand or a seed.
  sqlMathUtil1Function(sqlQueryRep *rep, int token, Type type, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override;

 private:
  Type kind;
  sqlFunction *operand;
};

class sqlCounterFunction : public sqlFunction
{
 public:
  // A null start counts from 0; descending counts down.
  sqlCounterFunction(sqlQueryRep *rep, int token, sqlFunction *start, int descending);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int evaluate() override;
  // Numbering restarts with the next execution.
  void cleanup() override { current = start; }
  const char *name() const override { return "COUNTER"; }

 private:
  sqlFunction *startArg;
  // Kept apart from the running number because cleanup copies it back: with start 5 and current at
  // 8, cleanup returns current to 5.
  int start;
  int current;
  int step;
};

#endif
