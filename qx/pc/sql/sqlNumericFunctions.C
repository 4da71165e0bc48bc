#include "qx/pc/sql/sqlNumericFunctions.h"

#include <initializer_list>

#include <errno.h>
#include <math.h>
#include <string.h>

#include "qx/pc/fc/UTF8.h"
#include "qx/pc/sql/sqlCastFunctions.h"
#include "qx/pc/sql/sqlMathFunctions.h"

namespace {

int expectType(sqlQueryRep *rep, sqlFunction *f, bool ok, int code)
{
  if (ok)
    return 0;
  rep->logExpectedType(code, f->getTokenIndex(), f->getResultValue(), f->name());
  return -1;
}

}  // namespace

// Length family.

sqlLengthFunction::sqlLengthFunction(sqlQueryRep *r, int token, Type t, sqlFunction *f)
  : sqlFunction(r, LengthType, token), kind(t), operand(f)
{
  hasAggregate = f->hasAggregate;
  isConstant = f->isConstant;
}

const char *sqlLengthFunction::name() const
{
  static const char *const Names[4] = {"LENGTH", "CHAR_LENGTH", "OCTET_LENGTH", "BIT_LENGTH"};
  return kind >= 0 && kind < 4 ? Names[kind] : "unknown";
}

int sqlLengthFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (operand->prepare(scope, inAggregate, grouped) != 0 ||
      (kind == CHAR_LENGTH &&
       expectType(rep, operand, operand->getResultValue()->isChar(), -324) != 0))
    return -1;
  resultValue = newValue(SQL::INTEGER);
  cost = operand->getCost() + 2;
  return fold();
}

int sqlLengthFunction::evaluate()
{
  if (int rc = evalOperands({operand}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *v = operand->getResultValue();
  int n;
  if (kind == OCTET_LENGTH || kind == BIT_LENGTH) {
    n = v->getBinaryLength() * (kind == BIT_LENGTH ? 8 : 1);
  } else {
    n = v->getCharLength();
    if (SQL::unicodeBehavior >= 2)
      n = UTF8::length(v->getCharPtr(), n);
  }
  resultValue->setInteger(n);
  return 0;
}

// POSITION and POSSTR.

sqlPositionFunction::sqlPositionFunction(sqlQueryRep *r, int token, sqlFunction *s,
                                         sqlFunction *t)
  : sqlFunction(r, PositionType, token), search(s), source(t)
{
  hasAggregate = s->hasAggregate || t->hasAggregate;
  isConstant = s->isConstant && t->isConstant;
}

int sqlPositionFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (search->prepare(scope, inAggregate, grouped) != 0 ||
      source->prepare(scope, inAggregate, grouped) != 0 ||
      expectType(rep, search, search->getResultValue()->isChar(), -324) != 0 ||
      expectType(rep, source, source->getResultValue()->isChar(), -324) != 0)
    return -1;
  resultValue = newValue(SQL::INTEGER);
  cost = search->getCost() + source->getCost() + 2;
  return fold();
}

int sqlPositionFunction::subEval(int reset)
{
  return subEvalOperands({search, source}, reset);
}

int sqlPositionFunction::evaluate()
{
  if (int rc = evalOperands({search, source}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *s = search->getResultValue(), *t = source->getResultValue();
  int m = s->getCharLength(), n = t->getCharLength();
  int at = m == 0 ? 1 : 0;
  for (int i = 0; at == 0 && i <= n - m; i++)
    if (memcmp(t->getCharPtr() + i, s->getCharPtr(), (size_t)m) == 0)
      at = SQL::unicodeBehavior >= 2 ? UTF8::length(t->getCharPtr(), i) + 1 : i + 1;
  resultValue->setInteger(at);
  return 0;
}

void sqlPositionFunction::cleanup()
{
  cleanupOperands({search, source});
}

// SIGN.

sqlSignFunction::sqlSignFunction(sqlQueryRep *r, int token, sqlFunction *f)
  : sqlFunction(r, SignType, token), operand(f)
{
  hasAggregate = f->hasAggregate;
  isConstant = f->isConstant;
}

int sqlSignFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (operand->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  const sqlValueBase *v = operand->getResultValue();
  if (expectType(rep, operand, v->isNumber() || v->isInterval(), -323) != 0)
    return -1;
  resultValue = newValue(SQL::INTEGER);
  cost = operand->getCost() + 2;
  return fold();
}

int sqlSignFunction::evaluate()
{
  if (evalOperand(operand) != 0)
    return -1;
  if (isNullOperand(operand))
    resultValue->nullify();
  else
    resultValue->setInteger(operand->getResultValue()->getSign());
  return 0;
}

// ABS.

sqlAbsFunction::sqlAbsFunction(sqlQueryRep *r, int token, sqlFunction *f)
  : sqlFunction(r, AbsType, token), operand(f)
{
  hasAggregate = f->hasAggregate;
  isConstant = f->isConstant;
}

int sqlAbsFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (operand->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  const sqlValueBase *v = operand->getResultValue();
  if (expectType(rep, operand, v->isNumber() || v->isInterval(), -323) != 0)
    return -1;
  resultValue = sqlWidenedResult(rep, v);
  cost = operand->getCost() + 2;
  return fold();
}

int sqlAbsFunction::evaluate()
{
  if (int rc = evalOperands({operand}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *v = operand->getResultValue();
  if (resultValue->assign(v) != 0 || (v->getSign() < 0 && resultValue->negate() != 0)) {
    rep->logError(-402, tokenIndex, name());
    return -1;
  }
  return 0;
}

// SQRT, EXP, LOG, LOG10 and RAND.

sqlMathUtil1Function::sqlMathUtil1Function(sqlQueryRep *r, int token, Type t, sqlFunction *f)
  : sqlFunction(r, MathUtil1Type, token), kind(t), operand(f)
{
  hasAggregate = f != nullptr && f->hasAggregate;
  // RAND gives a new number each time.
  isConstant = t != RAND && f != nullptr && f->isConstant;
}

const char *sqlMathUtil1Function::name() const
{
  static const char *const Names[5] = {"SQRT", "EXP", "LOG", "LOG10", "RAND"};
  return kind >= 0 && kind < 5 ? Names[kind] : "unknown";
}

int sqlMathUtil1Function::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  cost = 2;
  if (operand != nullptr) {
    if (operand->prepare(scope, inAggregate, grouped) != 0 ||
        expectType(rep, operand, operand->getResultValue()->isNumber(), -322) != 0)
      return -1;
    cost += operand->getCost();
  }
  resultValue = newValue(SQL::DOUBLE);
  return fold();
}

int sqlMathUtil1Function::evaluate()
{
  double x = 0;
  if (operand != nullptr) {
    if (evalOperand(operand) != 0)
      return -1;
    if (isNullOperand(operand)) {
      resultValue->nullify();
      return 0;
    }
    operand->getResultValue()->toFloat(&x);
  }
  double r;
  switch (kind) {
    case SQRT:
    case LOG:
    case LOG10:
      if (kind == SQRT ? x < 0 : x <= 0) {
        rep->logInvalidArg(-404, operand->getTokenIndex(), operand->getResultValue(), tokenIndex,
                           name());
        return -1;
      }
      r = kind == SQRT ? sqrt(x) : kind == LOG ? log(x) : log10(x);
      break;
    case EXP:
      r = exp(x);
      break;
    default:
      // A seed restarts the sequence on every evaluation, so a given seed
      // gives the same number on every row.
      if (operand != nullptr)
        rep->seedRandom((unsigned int)(long long)trunc(x));
      r = rep->nextRandom() / 2147483647.0;
      break;
  }
  return sqlStoreDouble(this, resultValue, r);
}

// COUNTER.

sqlCounterFunction::sqlCounterFunction(sqlQueryRep *r, int token, sqlFunction *s, int descending)
  : sqlFunction(r, CounterType, token), startArg(s), start(0), current(0),
    step(descending ? -1 : 1)
{
}

int sqlCounterFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (startArg != nullptr && (startArg->prepare(scope, inAggregate, grouped) != 0 ||
                              sqlIntegerConstant(rep, startArg, &start) != 0))
    return -1;
  current = start;
  resultValue = newValue(SQL::INTEGER);
  cost = 2;
  return 0;
}

int sqlCounterFunction::evaluate()
{
  resultValue->setInteger(current);
  current = (int)((unsigned int)current + (unsigned int)step);
  return 0;
}
