// The string scalar functions: CONCAT and ||, LOWER and UPPER, SUBSTR,
// TRIM, LTRIM and RTRIM, HEX, LEFT and RIGHT, and CURRENT_USER.  A
// character is a byte (the engine's Unicode setting 0).
#ifndef QX_PC_SQL_SQLSTRINGFUNCTIONS_H
#define QX_PC_SQL_SQLSTRINGFUNCTIONS_H

#include "qx/pc/fc/ucString.h"
#include "qx/pc/sql/sqlFunction.h"

class sqlConcatFunction : public sqlFunction
{
 public:
  sqlConcatFunction(sqlQueryRep *rep, int token, sqlFunction *left, sqlFunction *right);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "CONCAT"; }

 private:
  sqlFunction *left;
  sqlFunction *right;
};

class sqlFoldFunction : public sqlFunction
{
 public:
  sqlFoldFunction(sqlQueryRep *rep, int token, SQL::FoldOp op, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override { return op == SQL::FoldLower ? "LOWER" : "UPPER"; }

 private:
  SQL::FoldOp op;
  sqlFunction *operand;
};

class sqlSubstrFunction : public sqlFunction
{
 public:
  // A null length runs to the end.
  sqlSubstrFunction(sqlQueryRep *rep, int token, sqlFunction *source, sqlFunction *start,
                    sqlFunction *length);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "SUBSTR"; }

 private:
  sqlFunction *source;
  sqlFunction *start;
  sqlFunction *length;
};

class sqlTrimFunction : public sqlFunction
{
 public:
  // A null trim character trims blanks.
  sqlTrimFunction(sqlQueryRep *rep, int token, SQL::TrimOp side, sqlFunction *source,
                  sqlFunction *trimChar);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "TRIM"; }

 private:
  SQL::TrimOp side;
  sqlFunction *source;
  sqlFunction *trimChar;
};

class sqlHexFunction : public sqlFunction
{
 public:
  sqlHexFunction(sqlQueryRep *rep, int token, sqlFunction *operand);
  ~sqlHexFunction() override;

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override { return "HEX"; }

 private:
  sqlFunction *operand;
  char *work;
  int workSize;
};

class sqlJustifyFunction : public sqlFunction
{
 public:
  // LEFT keeps the first characters and pads after them, RIGHT the last
  // and pads before them.  A null pad pads with blanks.
  sqlJustifyFunction(sqlQueryRep *rep, int token, int right, sqlFunction *source,
                     sqlFunction *width, sqlFunction *pad);
  ~sqlJustifyFunction() override;

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return right ? "RIGHT" : "LEFT"; }

 private:
  int right;
  sqlFunction *source;
  sqlFunction *width;
  sqlFunction *pad;
  int capacity;
  int fixedWidth;  // the clamped constant width, -1 when computed, -2 null
  char *work;
};

class sqlCurrentUserFunction : public sqlFunction
{
 public:
  sqlCurrentUserFunction(sqlQueryRep *rep, int token);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int evaluate() override;
  void cleanup() override { isCached = 0; }
  const char *name() const override { return "CURRENT_USER"; }
};

#endif
