// The nodes that convert a value to another type: CAST (and the scalar
// functions that are casts in disguise), TIMESTAMP of a date and a time,
// DECIMAL with optional precision and scale, CHAR and VARCHAR with an
// optional length, and FORMATDATETIME.  The conversions themselves are
// the value types' isAssignableFrom and assign.
#ifndef QX_PC_SQL_SQLCASTFUNCTIONS_H
#define QX_PC_SQL_SQLCASTFUNCTIONS_H

#include "qx/pc/sql/sqlFunction.h"

class sqlCastFunction : public sqlFunction
{
 public:
  // A null argument is CAST(NULL AS type); the target value becomes the
  // node's result.
  sqlCastFunction(sqlQueryRep *rep, int token, sqlFunction *argument, sqlValueBase *target);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(argument, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(argument); }
  const char *name() const override { return "CAST"; }

 private:
  sqlFunction *argument;
};

class sqlTimestampFunction : public sqlFunction
{
 public:
  sqlTimestampFunction(sqlQueryRep *rep, int token, sqlFunction *date, sqlFunction *time);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "TIMESTAMP"; }

 private:
  // A constant character argument becomes a value of the target's type.
  int morphArgument(sqlFunction *arg, sqlValueBase *target);

  sqlFunction *date;
  sqlFunction *time;
};

class sqlDecimalFunction : public sqlFunction
{
 public:
  sqlDecimalFunction(sqlQueryRep *rep, int token, sqlFunction *argument, sqlFunction *precision,
                     sqlFunction *scale, int numeric);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(argument, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(argument); }
  const char *name() const override { return "DECIMAL"; }

 private:
  sqlFunction *argument;
  sqlFunction *precision;
  sqlFunction *scale;
  int numeric;
};

class sqlCharFunction : public sqlFunction
{
 public:
  sqlCharFunction(sqlQueryRep *rep, int token, sqlFunction *argument, sqlFunction *length,
                  SQL::StringForm form);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(argument, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(argument); }
  const char *name() const override { return "CHAR"; }

 private:
  sqlFunction *argument;
  sqlFunction *length;
  SQL::StringForm form;
};

class sqlFormatDateTimeFunction : public sqlFunction
{
 public:
  sqlFormatDateTimeFunction(sqlQueryRep *rep, int token, sqlFunction *value, sqlFunction *format);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override;
  int evaluate() override;
  void cleanup() override;
  const char *name() const override { return "FORMATDATETIME"; }

 private:
  sqlFunction *value;
  sqlFunction *format;
};

// The value of a constant, non-null INTEGER argument; -1 with -333 on it
// otherwise.
int sqlIntegerConstant(sqlQueryRep *rep, sqlFunction *arg, int *out);

#endif
