#include "qx/pc/sql/sqlMathFunctions.h"

#include <initializer_list>

#include <errno.h>
#include <math.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlFloatValue.h"
#include "qx/pc/sql/sqlIntervalValue.h"

namespace {

int maxOf(int a, int b)
{
  return a > b ? a : b;
}

int minOf(int a, int b)
{
  return a < b ? a : b;
}

}  // namespace

sqlValueBase *sqlWidenedResult(sqlQueryRep *rep, const sqlValueBase *operand)
{
  if (operand->isSmallInt())
    return sqlValueBase::create(rep, SQL::INTEGER, 0, 0);
  return operand->cloneType();
}

int sqlStoreDouble(sqlFunction *f, sqlValueBase *result, double d)
{
  if (result->setFloat(d) != 0) {
    f->getQuery()->logError(-402, f->getTokenIndex(), f->name());
    return -1;
  }
  return 0;
}

// + - * / %.

sqlMathFunction::sqlMathFunction(sqlQueryRep *r, int token, SQL::MathOp o, sqlFunction *l,
                                 sqlFunction *rt)
  : sqlFunction(r, MathType, token),
    op(o),
    spineParent(nullptr),
    left(l),
    right(rt),
    qualifier(nullptr),
    naturalResult(nullptr),
    differenceMode(0),
    negateResult(0),
    subtrahend(nullptr),
    conversion(nullptr)
{
  hasAggregate = l->hasAggregate || rt->hasAggregate;
  isConstant = l->isConstant && rt->isConstant;
  if (sqlMathFunction *below = spineBelow(l))
    below->spineParent = this;
}

const char *sqlMathFunction::name() const
{
  static const char *const Names[5] = {"+", "-", "*", "/", "%"};
  return op >= 0 && op < 5 ? Names[op] : "unknown";
}

void sqlMathFunction::applyInterval(sqlValueBase *q)
{
  qualifier = q;
  intervalQualified = 1;
}

int sqlMathFunction::checkFields(sqlFunction *dt, const sqlValueBase *interval)
{
  const sqlValueBase *v = dt->getResultValue();
  SQL::DateTimeField bad = interval->getHighField() > v->getHighField() ? interval->getHighField()
                           : interval->getLowField() < v->getLowField() ? interval->getLowField()
                                                                        : (SQL::DateTimeField)-1;
  if (bad == (SQL::DateTimeField)-1)
    return 0;
  rep->logFieldNotPresent(dt->getTokenIndex(), v, bad, dt->name());
  return -1;
}

int sqlMathFunction::expectWholeNumber(sqlFunction *f)
{
  const sqlValueBase *v = f->getResultValue();
  if (v->isExactNumber() && v->getScale() == 0)
    return 0;
  rep->logExpectedType(-317, f->getTokenIndex(), v, f->name());
  return -1;
}

int sqlMathFunction::deriveNumeric()
{
  const sqlValueBase *l = left->getResultValue(), *r = right->getResultValue();
  const sqlValueBase *wider = r->getKind() > l->getKind() ? r : l;
  if (!wider->isDecimal()) {
    resultValue = wider->cloneType();
    return 0;
  }
  if (op == SQL::Remainder) {
    resultValue = newValue(SQL::DOUBLE);
    return 0;
  }
  int p1 = l->getPrecision(), s1 = l->getScale(), p2 = r->getPrecision(), s2 = r->getScale();
  int p, s;
  if (op == SQL::Add || op == SQL::Subtract) {
    s = maxOf(s1, s2);
    p = minOf(31, s + maxOf(p1 - s1, p2 - s2) + 1);
  } else if (op == SQL::Multiply) {
    p = minOf(31, p1 + p2);
    s = minOf(31, s1 + s2);
  } else {
    p = 31;
    s = maxOf(0, 31 - p1 + s1 - s2);
  }
  resultValue = new (__FILE__, __LINE__, 0)
    sqlDecimalValue(rep, p, s, sqlDecimalValue::DECIMAL);
  return 0;
}

int sqlMathFunction::deriveDifference(bool characterOperand)
{
  differenceMode = 1;
  const sqlValueBase *l = left->getResultValue(), *r = right->getResultValue();
  int scale = characterOperand ? l->getScale() : maxOf(l->getScale(), r->getScale());
  if (characterOperand) {
    conversion = l->cloneType();
    subtrahend = conversion;
  } else {
    subtrahend = right->getResultValue();
  }
  if (qualifier != nullptr) {
    if (!characterOperand && checkFields(left, qualifier) != 0)
      return -1;
    resultValue = qualifier;
    return 0;
  }
  if (l->isDate())
    resultValue = new (__FILE__, __LINE__, 0) sqlIntervalValue(rep, SQL::IntervalDay, 7, 0);
  else if (l->isTime())
    resultValue = new (__FILE__, __LINE__, 0)
      sqlIntervalValue(rep, SQL::IntervalHourToSecond, 2, scale);
  else
    resultValue = new (__FILE__, __LINE__, 0)
      sqlIntervalValue(rep, SQL::IntervalDayToSecond, 7, scale);
  return 0;
}

int sqlMathFunction::deriveResult()
{
  const sqlValueBase *l = left->getResultValue(), *r = right->getResultValue();
  bool additive = op == SQL::Add || op == SQL::Subtract;
  if (l->isNumber() && r->isNumber())
    return deriveNumeric();
  if (l->isDateTime() && r->isInterval() && additive) {
    if (checkFields(left, r) != 0)
      return -1;
    resultValue = l->cloneType();
    return 0;
  }
  if (l->isInterval() && r->isDateTime() && op == SQL::Add) {
    if (checkFields(right, l) != 0)
      return -1;
    resultValue = r->cloneType();
    sqlFunction *t = left;
    left = right;
    right = t;
    return 0;
  }
  if (l->isInterval() && r->isInterval() && additive && l->getCompClass() == r->getCompClass()) {
    SQL::DateTimeField high = l->getHighField() > r->getHighField() ? l->getHighField()
                                                                     : r->getHighField();
    SQL::DateTimeField low = l->getLowField() < r->getLowField() ? l->getLowField()
                                                                 : r->getLowField();
    resultValue = new (__FILE__, __LINE__, 0)
      sqlIntervalValue(rep, sqlIntervalValue::formIntervalUnit(high, low),
                       maxOf(l->getPrecision(), r->getPrecision()) + 1,
                       maxOf(l->getScale(), r->getScale()));
    return 0;
  }
  if (l->isInterval() && r->isNumber() && (op == SQL::Multiply || op == SQL::Divide)) {
    if (expectWholeNumber(right) != 0)
      return -1;
    resultValue = new (__FILE__, __LINE__, 0)
      sqlIntervalValue(rep, l->getIntervalUnit(), 15, l->getScale());
    return 0;
  }
  if (l->isNumber() && r->isInterval() && op == SQL::Multiply) {
    if (expectWholeNumber(left) != 0)
      return -1;
    resultValue = new (__FILE__, __LINE__, 0)
      sqlIntervalValue(rep, r->getIntervalUnit(), 15, r->getScale());
    sqlFunction *t = left;
    left = right;
    right = t;
    return 0;
  }
  if (op == SQL::Subtract && l->isDateTime() && r->getKind() == l->getKind())
    return deriveDifference(false);
  if (op == SQL::Subtract && l->isDateTime() && r->isChar())
    return deriveDifference(true);
  if (op == SQL::Subtract && l->isChar() && r->isDateTime()) {
    sqlFunction *t = left;
    left = right;
    right = t;
    negateResult = 1;
    return deriveDifference(true);
  }
  rep->logIncompatError(tokenIndex, l, r, name());
  return -1;
}

int sqlMathFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  sqlMathFunction *bottom = this;
  while (sqlMathFunction *below = spineBelow(bottom->left))
    bottom = below;
  if (bottom->left->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  for (sqlMathFunction *n = bottom;; n = n->spineParent) {
    if (n->prepareStep(scope, inAggregate, grouped) != 0)
      return -1;
    if (n == this)
      return 0;
  }
}

int sqlMathFunction::prepareStep(sqlScope *scope, int inAggregate, int grouped)
{
  if (right->prepare(scope, inAggregate, grouped) != 0 || deriveResult() != 0)
    return -1;
  if (!differenceMode && qualifier != nullptr) {
    naturalResult = resultValue;
    resultValue = qualifier;
  }
  cost = left->getCost() + right->getCost() + 2;
  return fold();
}

int sqlMathFunction::subEval(int reset)
{
  // Down the spine while the left operand takes the forwarded call.
  sqlMathFunction *n = this;
  for (;;) {
    if (subEvalOperand(n->right, reset) != 0)
      return -1;
    sqlMathFunction *below = spineBelow(n->left);
    if (below == nullptr || !below->hasAggregate || below->isConstant)
      return subEvalOperand(n->left, reset);
    n = below;
  }
}

int sqlMathFunction::evaluate()
{
  // The lowest node of the spine whose left operand is evaluated as it
  // stands; the nodes above it take their left operand's value as it is.
  sqlMathFunction *bottom = this;
  for (;;) {
    sqlMathFunction *below = spineBelow(bottom->left);
    if (below == nullptr || below->isConstant || below->isCached)
      break;
    bottom = below;
  }
  if (evalOperand(bottom->left) != 0)
    return -1;
  for (sqlMathFunction *n = bottom;; n = n->spineParent) {
    if (n->evaluateStep() != 0)
      return -1;
    if (n == this)
      return 0;
  }
}

int sqlMathFunction::evaluateStep()
{
  if (isNullOperand(left)) {
    resultValue->nullify();
    return 0;
  }
  if (int rc = evalOperands({right}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *l = left->getResultValue(), *r = right->getResultValue();
  if (differenceMode) {
    if (conversion != nullptr && conversion->assign(r) != 0) {
      rep->logAssignError(-1, right->getTokenIndex(), r, conversion);
      return -1;
    }
    if (l->intervalBetween(subtrahend, resultValue) != 0) {
      rep->logBinaryMathOverflow(tokenIndex, l, subtrahend, name());
      return -1;
    }
    if (negateResult && resultValue->negate() != 0) {
      rep->logError(-402, tokenIndex, name());
      return -1;
    }
    return 0;
  }
  sqlValueBase *target = naturalResult != nullptr ? naturalResult : resultValue;
  int rc = target->math(op, l, r);
  if (rc != 0) {
    if (op == SQL::Divide && rc > 0)
      rep->logError(-400, tokenIndex, name());
    else
      rep->logBinaryMathOverflow(tokenIndex, l, r, name());
    return -1;
  }
  if (naturalResult != nullptr && resultValue->assign(naturalResult) != 0) {
    rep->logAssignError(-1, tokenIndex, naturalResult, resultValue);
    return -1;
  }
  return 0;
}

void sqlMathFunction::cleanup()
{
  sqlMathFunction *n = this;
  for (;;) {
    cleanupOperand(n->right);
    sqlMathFunction *below = spineBelow(n->left);
    if (below == nullptr) {
      cleanupOperand(n->left);
      return;
    }
    n = below;
  }
}

// ** and POWER.

sqlPowerFunction::sqlPowerFunction(sqlQueryRep *r, int token, sqlFunction *l, sqlFunction *rt)
  : sqlFunction(r, PowerType, token), left(l), right(rt)
{
  hasAggregate = l->hasAggregate || rt->hasAggregate;
  isConstant = l->isConstant && rt->isConstant;
}

int sqlPowerFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (left->prepare(scope, inAggregate, grouped) != 0 ||
      right->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  for (sqlFunction *f : {left, right})
    if (!f->getResultValue()->isNumber()) {
      rep->logExpectedType(-322, f->getTokenIndex(), f->getResultValue(), f->name());
      return -1;
    }
  resultValue = newValue(SQL::DOUBLE);
  cost = left->getCost() + right->getCost() + 2;
  return fold();
}

int sqlPowerFunction::subEval(int reset)
{
  return subEvalOperands({left, right}, reset);
}

int sqlPowerFunction::evaluate()
{
  if (int rc = evalOperands({left, right}); rc != 0)
    return rc < 0 ? -1 : 0;
  double x = 0, y = 0;
  left->getResultValue()->toFloat(&x);
  right->getResultValue()->toFloat(&y);
  errno = 0;
  double z = pow(x, y);
  if (errno == EDOM || (errno == 0 && isnan(z))) {
    rep->logInvalidArg(-404, left->getTokenIndex(), left->getResultValue(), tokenIndex, name());
    return -1;
  }
  if (errno == ERANGE) {
    rep->logError(-402, tokenIndex, name());
    return -1;
  }
  return sqlStoreDouble(this, resultValue, z);
}

void sqlPowerFunction::cleanup()
{
  cleanupOperands({left, right});
}

// Unary minus.

sqlNegateFunction::sqlNegateFunction(sqlQueryRep *r, int token, sqlFunction *f)
  : sqlFunction(r, NegateType, token), operand(f)
{
  hasAggregate = f->hasAggregate;
  isConstant = f->isConstant;
}

int sqlNegateFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (operand->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  const sqlValueBase *v = operand->getResultValue();
  if (!v->isNumber() && !v->isInterval()) {
    rep->logExpectedType(-323, operand->getTokenIndex(), v, operand->name());
    return -1;
  }
  resultValue = sqlWidenedResult(rep, v);
  cost = operand->getCost() + 2;
  return fold();
}

int sqlNegateFunction::evaluate()
{
  if (int rc = evalOperands({operand}); rc != 0)
    return rc < 0 ? -1 : 0;
  if (resultValue->assign(operand->getResultValue()) != 0 || resultValue->negate() != 0) {
    rep->logError(-402, tokenIndex, name());
    return -1;
  }
  return 0;
}
