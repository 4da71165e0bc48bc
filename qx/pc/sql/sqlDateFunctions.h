// The date functions: the current instant of the open statement, the
// calendar functions of a date, and field extraction from a date-time,
// interval or date-time text.
#ifndef QX_PC_SQL_SQLDATEFUNCTIONS_H
#define QX_PC_SQL_SQLDATEFUNCTIONS_H

#include "qx/pc/sql/sqlFunction.h"

class sqlCurrentDateFunction : public sqlFunction
{
 public:
  enum Type
  {
    CURRENT_DATE = 0,
    CURRENT_TIME = 1,
    CURRENT_TIMESTAMP = 2,
    CURRENT_TIMEZONE = 3,
  };

  sqlCurrentDateFunction(sqlQueryRep *rep, int token, Type type);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int evaluate() override;
  // The next execution computes the instant again.
  void cleanup() override { isCached = 0; }
  const char *name() const override;

 private:
  Type kind;
};

class sqlDateUtilFunction : public sqlFunction
{
 public:
  enum Type
  {
    DAYNAME = 0,
    DAYS = 1,
    DAYOFWEEK = 2,
    DAYOFYEAR = 3,
    DAYSINMONTH = 4,
    DAYSINYEAR = 5,
    MONTHNAME = 6,
    QUARTER = 7,
    WEEK = 8,
  };
  static const char *const DayName[7];     // index 0 Monday
  static const char *const MonthName[13];  // index 1 January

  sqlDateUtilFunction(sqlQueryRep *rep, int token, Type type, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override;

 private:
  Type kind;
  sqlFunction *operand;
};

class sqlExtractFunction : public sqlFunction
{
 public:
  sqlExtractFunction(sqlQueryRep *rep, int token, SQL::DateTimeField field, sqlFunction *operand);

  int prepare(sqlScope *scope, int inAggregate, int grouped) override;
  int subEval(int reset) override { return subEvalOperand(operand, reset); }
  int evaluate() override;
  void cleanup() override { cleanupOperand(operand); }
  const char *name() const override { return "EXTRACT"; }

 private:
  SQL::DateTimeField field;
  sqlFunction *operand;
};

#endif
