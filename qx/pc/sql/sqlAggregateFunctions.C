#include "qx/pc/sql/sqlAggregateFunctions.h"

#include <limits.h>
#include <math.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlIntervalValue.h"
#include "qx/pc/sql/sqlTempTable.h"

namespace {

// The type a sum of such values has: SMALLINT adds up in INTEGER, a
// DECIMAL(p,s) in DECIMAL(31,s), an interval with leading precision 15.
sqlValueBase *sumType(sqlQueryRep *rep, const sqlValueBase *v)
{
  if (v->isSmallInt())
    return sqlValueBase::create(rep, SQL::INTEGER, 0, 0);
  if (v->isDecimal())
    return new (__FILE__, __LINE__, 0)
      sqlDecimalValue(rep, 31, v->getScale(), sqlDecimalValue::DECIMAL);
  if (v->isInterval())
    return new (__FILE__, __LINE__, 0)
      sqlIntervalValue(rep, v->getIntervalUnit(), 15, v->getScale());
  return v->cloneType();
}

}  // namespace

sqlAggregateBase::sqlAggregateBase(sqlQueryRep *r, Type t, int token, sqlFunction *arg, int d)
  : sqlFunction(r, t, token), argument(arg), distinct(d), set(nullptr)
{
  hasAggregate = 1;
}

sqlAggregateBase::~sqlAggregateBase()
{
  if (set != nullptr && rep->getDatabase() != nullptr)
    rep->getDatabase()->destroyTempTable(set);
}

int sqlAggregateBase::prepareArgument(sqlScope *scope, int inAggregate, bool constantAllowed)
{
  if (inAggregate && !(constantAllowed && argument != nullptr && argument->isConstant)) {
    rep->logError(-340, tokenIndex, name());
    return -1;
  }
  if (argument == nullptr)
    return 0;
  if (argument->prepare(scope, 1, 1) != 0)
    return -1;
  cost = argument->getCost() + 2;
  return 0;
}

int sqlAggregateBase::expectNumberOrInterval()
{
  const sqlValueBase *v = argument->getResultValue();
  if (v->isNumber() || v->isInterval())
    return 0;
  rep->logExpectedType(-323, argument->getTokenIndex(), v, argument->name());
  return -1;
}

int sqlAggregateBase::createDistinctSet()
{
  if (!distinct || argument == nullptr)
    return 0;
  sqlDatabase *db = rep->getDatabase();
  sqlValue *column = argument->getResultValue();
  SQL::IndexColumn index{0, SQL::Ascending};
  int rc = db != nullptr ? db->createTempTable(1, &column, 1, &index, 1, &set) : -412;
  if (rc != 0) {
    set = nullptr;
    rep->logError(rc, tokenIndex, name());
    return -1;
  }
  return 0;
}

int sqlAggregateBase::takeRow(bool *use)
{
  *use = false;
  if (evalOperand(argument) != 0)
    return -1;
  if (isNullOperand(argument))
    return 0;
  if (set != nullptr) {
    const sqlValue *row[1] = {argument->getResultValue()};
    int duplicate = 0;
    int rc = set->insert(row, &duplicate);
    if (rc != 0) {
      rep->logError(rc, tokenIndex, name());
      return -1;
    }
    if (duplicate)
      return 0;
  }
  *use = true;
  return 0;
}

void sqlAggregateBase::clearSet()
{
  if (set != nullptr)
    set->clear();
}

int sqlAggregateBase::countRow(int *count)
{
  if (*count == INT_MAX) {
    rep->logError(-402, tokenIndex, name());
    return -1;
  }
  (*count)++;
  return 0;
}

int sqlAggregateBase::takeCountedRow(bool *use, int *count)
{
  if (takeRow(use) != 0)
    return -1;
  return *use ? countRow(count) : 0;
}

void sqlAggregateBase::cleanup()
{
  cleanupOperand(argument);
  clearSet();
}

// COUNT.

sqlCountFunction::sqlCountFunction(sqlQueryRep *r, int token, sqlFunction *arg, int d)
  : sqlAggregateBase(r, CountType, token, arg, d), count(0)
{
}

int sqlCountFunction::prepare(sqlScope *scope, int inAggregate, int)
{
  cost = 2;
  if (prepareArgument(scope, inAggregate, false) != 0 || createDistinctSet() != 0)
    return -1;
  resultValue = newValue(SQL::INTEGER);
  return 0;
}

int sqlCountFunction::subEval(int reset)
{
  if (reset) {
    count = 0;
    clearSet();
    return 0;
  }
  bool use = true;
  if (argument != nullptr && takeRow(&use) != 0)
    return -1;
  return use ? countRow(&count) : 0;
}

int sqlCountFunction::evaluate()
{
  resultValue->setInteger(count);
  return 0;
}

// MIN and MAX.

sqlMinMaxFunction::sqlMinMaxFunction(sqlQueryRep *r, int token, Type k, sqlFunction *arg, int d)
  : sqlAggregateBase(r, sqlFunction::MinMaxType, token, arg, d),
    kind(k),
    replacing(k == MIN ? SQL::Greater : SQL::Less)
{
  isConstant = arg->isConstant;
}

int sqlMinMaxFunction::prepare(sqlScope *scope, int inAggregate, int)
{
  if (prepareArgument(scope, inAggregate, true) != 0)
    return -1;
  resultValue = argument->getResultValue()->cloneType();
  if (isConstant)
    takeValue(argument);
  return 0;
}

int sqlMinMaxFunction::subEval(int reset)
{
  // A constant aggregate already holds its value.
  if (isConstant)
    return 0;
  if (reset) {
    resultValue->nullify();
    return 0;
  }
  bool use;
  if (takeRow(&use) != 0)
    return -1;
  const sqlValueBase *v = argument->getResultValue();
  if (use && (resultValue->isNull() || resultValue->testCompare(v, replacing) == SQL::True))
    resultValue->assign(v);
  return 0;
}

// SUM.

sqlSumFunction::sqlSumFunction(sqlQueryRep *r, int token, sqlFunction *arg, int d)
  : sqlAggregateBase(r, SumType, token, arg, d)
{
}

int sqlSumFunction::prepare(sqlScope *scope, int inAggregate, int)
{
  if (prepareArgument(scope, inAggregate, false) != 0 || expectNumberOrInterval() != 0)
    return -1;
  resultValue = sumType(rep, argument->getResultValue());
  return createDistinctSet();
}

namespace {

// acc += v; the first value is assigned.
int accumulate(sqlValueBase *acc, const sqlValueBase *v)
{
  if (acc->isNull())
    return acc->assign(v);
  return acc->math(SQL::Add, acc, v);
}

}  // namespace

int sqlSumFunction::subEval(int reset)
{
  if (reset) {
    resultValue->nullify();
    clearSet();
    return 0;
  }
  bool use;
  if (takeRow(&use) != 0)
    return -1;
  if (use && accumulate(resultValue, argument->getResultValue()) != 0) {
    rep->logError(-402, tokenIndex, name());
    return -1;
  }
  return 0;
}

// MEAN.

sqlAvgFunction::sqlAvgFunction(sqlQueryRep *r, int token, sqlFunction *arg, int d)
  : sqlAggregateBase(r, AvgType, token, arg, d), sum(nullptr), divisor(nullptr), count(0)
{
  isConstant = arg->isConstant;
}

int sqlAvgFunction::prepare(sqlScope *scope, int inAggregate, int)
{
  if (prepareArgument(scope, inAggregate, true) != 0 || expectNumberOrInterval() != 0)
    return -1;
  const sqlValueBase *v = argument->getResultValue();
  if (v->isSmallInt())
    resultValue = newValue(SQL::INTEGER);
  else if (v->isDecimal())
    resultValue = new (__FILE__, __LINE__, 0) sqlDecimalValue(
      rep, 31, 31 - v->getPrecision() + v->getScale(), sqlDecimalValue::DECIMAL);
  else if (v->isInterval())
    resultValue = new (__FILE__, __LINE__, 0)
      sqlIntervalValue(rep, v->getIntervalUnit(), v->getPrecision(), 6);
  else
    resultValue = v->cloneType();
  if (isConstant) {
    takeValue(argument);
    return 0;
  }
  sum = sumType(rep, v);
  divisor = newValue(SQL::INTEGER);
  return createDistinctSet();
}

int sqlAvgFunction::subEval(int reset)
{
  // A constant aggregate already holds its value.
  if (isConstant)
    return 0;
  if (reset) {
    sum->nullify();
    count = 0;
    clearSet();
    return 0;
  }
  bool use;
  if (takeCountedRow(&use, &count) != 0)
    return -1;
  if (use && accumulate(sum, argument->getResultValue()) != 0) {
    rep->logError(-402, tokenIndex, name());
    return -1;
  }
  return 0;
}

int sqlAvgFunction::evaluate()
{
  if (count == 0) {
    resultValue->nullify();
    return 0;
  }
  int rc;
  if (count == 1) {
    rc = resultValue->assign(sum);
  } else {
    divisor->setInteger(count);
    rc = resultValue->math(SQL::Divide, sum, divisor);
  }
  if (rc != 0) {
    rep->logError(-402, tokenIndex, name());
    return -1;
  }
  return 0;
}

// VARIANCE and STDDEV.

sqlVarianceFunction::sqlVarianceFunction(sqlQueryRep *r, int token, sqlFunction *arg, int d,
                                         int sd)
  : sqlAggregateBase(r, VarianceType, token, arg, d), stddev(sd), sum(0), sumOfSquares(0),
    count(0)
{
  isConstant = arg->isConstant;
}

int sqlVarianceFunction::prepare(sqlScope *scope, int inAggregate, int)
{
  if (prepareArgument(scope, inAggregate, true) != 0)
    return -1;
  const sqlValueBase *v = argument->getResultValue();
  if (v->isInterval() && v->getHighField() != v->getLowField()) {
    rep->logExpectedType(-331, argument->getTokenIndex(), v, argument->name());
    return -1;
  }
  if (expectNumberOrInterval() != 0)
    return -1;
  resultValue = newValue(SQL::DOUBLE);
  if (isConstant) {
    if (v->isNull())
      resultValue->nullify();
    else
      resultValue->setFloat(0.0);
    return 0;
  }
  return createDistinctSet();
}

int sqlVarianceFunction::subEval(int reset)
{
  // A constant aggregate already holds its value.
  if (isConstant)
    return 0;
  if (reset) {
    count = 0;
    sum = sumOfSquares = 0;
    clearSet();
    return 0;
  }
  bool use;
  if (takeCountedRow(&use, &count) != 0)
    return -1;
  if (!use)
    return 0;
  double x = 0;
  argument->getResultValue()->toFloat(&x);
  sum += x;
  sumOfSquares += x * x;
  return 0;
}

int sqlVarianceFunction::evaluate()
{
  if (count == 0) {
    resultValue->nullify();
    return 0;
  }
  long double variance = 0;
  if (count > 1) {
    long double mean = (long double)sum / count;
    variance = (long double)sumOfSquares / count - mean * mean;
  }
  if (variance < 0 || resultValue->setFloat((double)(stddev ? sqrtl(variance) : variance)) != 0) {
    rep->logError(-402, tokenIndex, name());
    return -1;
  }
  return 0;
}
