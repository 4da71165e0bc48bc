// The predicates: AND, OR, NOT, the six comparisons, BETWEEN, LIKE, IN
// with a list and IS [NOT] NULL, in three-valued logic.  Every result is a
// BOOLEAN value.
#ifndef QX_PC_SQL_SQLPREDICATEFUNCTIONS_H
#define QX_PC_SQL_SQLPREDICATEFUNCTIONS_H

#include "qx/pc/sql/sqlFunction.h"

// Evaluates the conditions of a statement as expression nodes whose answer is true, false or
// unknown. AND and OR share one class that holds its operands in an array, while the other
// predicates have a fixed operand or two, or a list. AND/OR, the comparisons, BETWEEN and LIKE
// also override optimizeScan; NOT, IN and IS NULL do not. BETWEEN, LIKE, IN and IS NULL carry
// their negated form as a flag instead of needing a NOT node above them.
struct sqlFunctionArg;

class sqlAndOrFunction : public sqlFunction
{
 public:
  enum AndOrType
  {
    And = 0,
    Or = 1,
  };

  sqlAndOrFunction(sqlQueryRep *rep, int token, AndOrType kind, sqlFunction *left,
                   sqlFunction *right);
  ~sqlAndOrFunction() override;

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int optimizeScan(int *handled) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return kind == Or ? "OR" : "AND"; }

  int getOperandCount() const { return count; }
  // The index is not checked; it must lie from 0 to getOperandCount() - 1.
  sqlFunction *getOperand(int i) const { return operands[i]; }

 private:
  void merge(sqlFunction *f);
  void append(sqlFunction *f);

  AndOrType kind;
  sqlFunction **operands;
  int count;
  int capacity;
  // Room for the two operands a constructor call brings; a condition such as a AND b AND c held in
  // one node needs three slots and does not fit here.
  sqlFunction *inlineOperands[2];
  // Depends on the kind: one FALSE settles an AND and one TRUE settles an OR, even when another
  // operand is unknown.
  SQL::Boolean decisive;
  SQL::Boolean defaultValue;
};

class sqlNotFunction : public sqlFunction
{
 public:
  sqlNotFunction(sqlQueryRep *rep, int token, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override { return "NOT"; }

 private:
  sqlFunction *operand;
};

class sqlCompareFunction : public sqlFunction
{
 public:
  sqlCompareFunction(sqlQueryRep *rep, int token, SQL::CompareOp op, sqlFunction *left,
                     sqlFunction *right);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int optimizeScan(int *handled) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override;

 private:
  SQL::CompareOp op;
  sqlFunction *left;
  sqlFunction *right;
};

class sqlBetweenFunction : public sqlFunction
{
 public:
  // Nine entries cover the pairings of three truth values, one from each bound. For 5 BETWEEN NULL
  // AND 3 the low test is unknown and the high test false, so the conjunction is false, not
  // unknown.
  static const SQL::Boolean AndTable[9];

  sqlBetweenFunction(sqlQueryRep *rep, int token, sqlFunction *tested, sqlFunction *low,
                     sqlFunction *high, int negated);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int optimizeScan(int *handled) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "BETWEEN"; }

 private:
  sqlFunction *tested;
  sqlFunction *low;
  sqlFunction *high;
  int negated;
};

class sqlLikeFunction : public sqlFunction
{
 public:
  sqlLikeFunction(sqlQueryRep *rep, int token, sqlFunction *tested, sqlFunction *pattern,
                  sqlFunction *escape, int negated);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int optimizeScan(int *handled) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "LIKE"; }

 private:
  sqlFunction *tested;
  sqlFunction *pattern;
  sqlFunction *escape;
  // Negation swaps true and false but must leave unknown as it is, so a null tested value gives
  // unknown for LIKE and NOT LIKE alike.
  int negated;
};

class sqlInListFunction : public sqlFunction
{
 public:
  sqlInListFunction(sqlQueryRep *rep, int token, sqlFunction *tested, sqlFunctionArg *list,
                    int negated);
  ~sqlInListFunction() override;

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "IN"; }

 private:
  sqlFunction *tested;
  // The records on this chain belong to the query, which frees them, so the destructor must leave
  // them alone.
  sqlFunctionArg *list;
  sqlFunction **items;
  int itemCount;
  int negated;
};

// Unlike the other predicates this one has no unknown result: a null operand gives true for IS
// NULL and false for IS NOT NULL.
class sqlIsNullFunction : public sqlFunction
{
 public:
  sqlIsNullFunction(sqlQueryRep *rep, int token, sqlFunction *operand, int negated);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override { return negated ? "IS NOT NULL" : "IS NULL"; }

 private:
  sqlFunction *operand;
  int negated;
};

#endif
