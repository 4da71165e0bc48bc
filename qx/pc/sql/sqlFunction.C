#include "qx/pc/sql/sqlFunction.h"

#include "qx/pc/fc/fcNew.h"

namespace SQL
{
const Boolean NotTable[3] = {Unknown, True, False};
const CompareOp InverseCompareOp[6] = {Equal, NotEqual, Greater, Less, GreaterEqual, LessEqual};
}  // namespace SQL

sqlFunction::sqlFunction(sqlQueryRep *r, Type t, int token)
  : hasAggregate(0),
    isConstant(0),
    isCached(0),
    intervalQualified(0),
    rep(r),
    bindIndex(r->bindFunction(this)),
    type(t),
    tokenIndex(token),
    cost(0),
    scopeColumn(-1),
    resultValue(nullptr)
{
  scopeInfo.clear();
}

sqlFunction::~sqlFunction()
{
  rep->unbindFunction(bindIndex);
}

int sqlFunction::prepare(sqlScope *, int, int)
{
  return 0;
}

int sqlFunction::optimizeScan(int *handled)
{
  *handled = 0;
  return 0;
}

int sqlFunction::subEval(int)
{
  return 0;
}

int sqlFunction::evaluate()
{
  return 0;
}

void sqlFunction::cleanup()
{
}

sqlValueBase *sqlFunction::newValue(SQL::DataType t, int precision, int scale)
{
  return sqlValueBase::create(rep, t, precision, scale);
}

int sqlFunction::newBoolean()
{
  resultValue = newValue(SQL::BOOLEAN);
  return resultValue != nullptr ? 0 : -1;
}

int sqlFunction::evalOperands(std::initializer_list<sqlFunction *> operands)
{
  for (sqlFunction *f : operands) {
    if (f == nullptr)
      continue;
    if (evalOperand(f) != 0)
      return -1;
    if (isNullOperand(f)) {
      resultValue->nullify();
      return 1;
    }
  }
  return 0;
}

int sqlFunction::subEvalOperands(std::initializer_list<sqlFunction *> operands, int reset)
{
  for (sqlFunction *f : operands)
    if (subEvalOperand(f, reset) != 0)
      return -1;
  return 0;
}

void sqlFunction::cleanupOperands(std::initializer_list<sqlFunction *> operands)
{
  for (sqlFunction *f : operands)
    cleanupOperand(f);
}

void sqlFunction::takeValue(const sqlFunction *f)
{
  if (f->resultValue->isNull())
    resultValue->nullify();
  else
    resultValue->assign(f->resultValue);
}

int sqlFunction::morphLiteral(sqlValueBase *value)
{
  if (resultValue == nullptr || !isConstant)
    return -1;
  // A NULL literal stays NULL in any type.
  if (resultValue->isNull())
    value->nullify();
  else if (value->assign(resultValue) != 0)
    return -1;
  delete resultValue;
  resultValue = value;
  return 0;
}

int sqlFunction::resolveEnum(sqlFunction *other)
{
  sqlValueBase *a = resultValue, *b = other->resultValue;
  if (a == nullptr || b == nullptr || !a->isEnum() || !b->isEnum())
    return 0;
  int ta = a->getEnumType(), tb = b->getEnumType();
  if (ta == -1 && tb == -1) {
    rep->logError(-316, tokenIndex, name());
    return -1;
  }
  if (ta != -1 && tb != -1)
    return 0;
  sqlFunction *unknown = ta == -1 ? this : other;
  sqlValueBase *known = ta == -1 ? b : a;
  sqlValueBase *clone = known->cloneType();
  sqlValueBase *old = unknown->resultValue;
  if (unknown->morphLiteral(clone) != 0) {
    rep->logAssignError(-1, unknown->tokenIndex, old, clone);
    delete clone;
    return -1;
  }
  return 0;
}

namespace {

bool takesCharLiteral(const sqlValueBase *v)
{
  return v->isDateTime() || v->isInterval() || v->isEnum();
}

}  // namespace

int sqlFunction::convertCharLiteral(sqlFunction *other)
{
  if (resultValue == nullptr || other->resultValue == nullptr)
    return 0;
  sqlFunction *literal = nullptr, *target = nullptr;
  if (isConstantCharLiteral()) {
    if (takesCharLiteral(other->resultValue)) {
      literal = this;
      target = other;
    }
  } else if (other->isConstantCharLiteral() && takesCharLiteral(resultValue)) {
    literal = other;
    target = this;
  }
  if (literal == nullptr)
    return 0;
  sqlValueBase *clone = target->resultValue->cloneType();
  sqlValueBase *old = literal->resultValue;
  if (literal->morphLiteral(clone) != 0) {
    rep->logAssignError(-1, literal->tokenIndex, old, clone);
    delete clone;
    return -1;
  }
  return 0;
}

int sqlFunction::matchOperands(sqlFunction *a, sqlFunction *b, int token, const char *opText)
{
  if (a->resolveEnum(b) != 0 || a->convertCharLiteral(b) != 0)
    return -1;
  if (a->resultValue->getCompClass() != b->resultValue->getCompClass()) {
    rep->logIncompatError(token, a->resultValue, b->resultValue, opText);
    return -1;
  }
  return 0;
}

void sqlFunction::complexitySort(sqlFunction **array, int count)
{
  int end = count - 1;
  while (end > 0) {
    int last = 0;
    for (int i = 0; i < end; i++)
      if (array[i]->cost > array[i + 1]->cost) {
        sqlFunction *t = array[i];
        array[i] = array[i + 1];
        array[i + 1] = t;
        last = i;
      }
    end = last;
  }
}
