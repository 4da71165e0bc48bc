#include "qx/pc/sql/sqlCastFunctions.h"

#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlDateTimeValue.h"
#include "qx/pc/sql/sqlDecimalValue.h"

namespace {

// Numbers take an interval only when it has a single field: -331 on the
// argument otherwise.
int checkSingleField(sqlQueryRep *rep, const sqlValueBase *target, sqlFunction *arg)
{
  const sqlValueBase *v = arg->getResultValue();
  if (!target->isNumber() || !v->isInterval() || v->getHighField() == v->getLowField())
    return 0;
  rep->logExpectedType(-331, arg->getTokenIndex(), v, arg->name());
  return -1;
}

// Assigns the argument into the result: -401 for a failure, the
// truncation warning 1 (evaluation goes on) for a cut.
int assignReporting(sqlQueryRep *rep, sqlValueBase *result, sqlFunction *arg, bool anyFailure)
{
  int rc = result->assign(arg->getResultValue());
  if (rc < 0 || (rc > 0 && anyFailure)) {
    rep->logAssignError(-1, arg->getTokenIndex(), arg->getResultValue(), result);
    return -1;
  }
  if (rc > 0)
    rep->logAssignError(1, arg->getTokenIndex(), arg->getResultValue(), result);
  return 0;
}

}  // namespace

int sqlIntegerConstant(sqlQueryRep *rep, sqlFunction *arg, int *out)
{
  const sqlValueBase *v = arg->getResultValue();
  if (!arg->isConstant || !v->isInteger() || v->isNull()) {
    rep->logError(-333, arg->getTokenIndex(), arg->name());
    return -1;
  }
  *out = v->getInteger();
  return 0;
}

// CAST.

sqlCastFunction::sqlCastFunction(sqlQueryRep *r, int token, sqlFunction *arg, sqlValueBase *target)
  : sqlFunction(r, CastType, token), argument(arg)
{
  resultValue = target;
  hasAggregate = arg != nullptr && arg->hasAggregate;
  isConstant = arg == nullptr || arg->isConstant;
}

int sqlCastFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  cost = 2;
  if (argument == nullptr) {
    resultValue->nullify();
    return 0;
  }
  if (argument->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  if (!resultValue->isAssignableFrom(argument->getResultValue())) {
    rep->logIncompatError(tokenIndex, argument->getResultValue(), resultValue, name());
    return -1;
  }
  if (checkSingleField(rep, resultValue, argument) != 0)
    return -1;
  cost += argument->getCost();
  return fold();
}

int sqlCastFunction::evaluate()
{
  if (argument == nullptr)
    return 0;
  if (int rc = evalOperands({argument}); rc != 0)
    return rc < 0 ? -1 : 0;
  return assignReporting(rep, resultValue, argument, false);
}

// TIMESTAMP(date, time).

sqlTimestampFunction::sqlTimestampFunction(sqlQueryRep *r, int token, sqlFunction *d,
                                           sqlFunction *t)
  : sqlFunction(r, TimestampType, token), date(d), time(t)
{
  hasAggregate = d->hasAggregate || t->hasAggregate;
  isConstant = d->isConstant && t->isConstant;
}

int sqlTimestampFunction::morphArgument(sqlFunction *arg, sqlValueBase *target)
{
  const sqlValueBase *old = arg->getResultValue();
  if (!arg->isConstant || !old->isChar()) {
    delete target;
    return 0;
  }
  if (arg->morphLiteral(target) != 0) {
    rep->logAssignError(-1, arg->getTokenIndex(), old, target);
    delete target;
    return -1;
  }
  return 0;
}

int sqlTimestampFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (date->prepare(scope, inAggregate, grouped) != 0 ||
      time->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  if (morphArgument(date, new (__FILE__, __LINE__, 0) sqlDateValue(rep)) != 0 ||
      morphArgument(time, new (__FILE__, __LINE__, 0) sqlTimeValue(rep)) != 0)
    return -1;
  const sqlValueBase *d = date->getResultValue(), *t = time->getResultValue();
  if (!d->isDate() && !d->isChar()) {
    rep->logExpectedType(-327, date->getTokenIndex(), d, date->name());
    return -1;
  }
  if (!t->isTime() && !t->isChar()) {
    rep->logExpectedType(-328, time->getTokenIndex(), t, time->name());
    return -1;
  }
  resultValue = newValue(SQL::TIMESTAMP);
  cost = date->getCost() + time->getCost() + 2;
  return fold();
}

int sqlTimestampFunction::subEval(int reset)
{
  return subEvalOperands({date, time}, reset);
}

int sqlTimestampFunction::evaluate()
{
  if (int rc = evalOperands({date, time}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *d = date->getResultValue(), *t = time->getResultValue();
  fcDate day = d->getDate();
  if (d->isChar() &&
      sqlReadWhole(sqlDateTimeText::readDate, d->getCharPtr(), d->getCharLength(), &day) != 0) {
    rep->logInvalidArg(-405, date->getTokenIndex(), d, tokenIndex, name());
    return -1;
  }
  fcTime clock = t->getTime();
  if (t->isChar() &&
      sqlReadWhole(sqlDateTimeText::readTime, t->getCharPtr(), t->getCharLength(), &clock) != 0) {
    rep->logInvalidArg(-406, time->getTokenIndex(), t, tokenIndex, name());
    return -1;
  }
  resultValue->setTimestamp(fcTimestamp(day, clock));
  return 0;
}

void sqlTimestampFunction::cleanup()
{
  cleanupOperands({date, time});
}

// DECIMAL, DEC and NUMERIC.

sqlDecimalFunction::sqlDecimalFunction(sqlQueryRep *r, int token, sqlFunction *arg,
                                       sqlFunction *p, sqlFunction *s, int num)
  : sqlFunction(r, DecimalType, token), argument(arg), precision(p), scale(s), numeric(num)
{
  hasAggregate = arg->hasAggregate || (p != nullptr && p->hasAggregate) ||
                 (s != nullptr && s->hasAggregate);
  isConstant = arg->isConstant && (p == nullptr || p->isConstant) &&
               (s == nullptr || s->isConstant);
}

int sqlDecimalFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (argument->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  const sqlValueBase *x = argument->getResultValue();
  int p, s;
  if (precision != nullptr) {
    if (precision->prepare(scope, inAggregate, grouped) != 0 ||
        sqlIntegerConstant(rep, precision, &p) != 0)
      return -1;
  } else if (x->isNumber()) {
    p = x->isFloat() ? 31 : x->getPrecision();
  } else if (x->isInterval()) {
    p = x->getPrecision() + x->getScale();
  } else {
    p = 31;
  }
  if (scale != nullptr) {
    if (scale->prepare(scope, inAggregate, grouped) != 0 || sqlIntegerConstant(rep, scale, &s) != 0)
      return -1;
  } else if (x->isNumber()) {
    s = x->isFloat() ? sqlDecimalValue::InexactScale : x->getScale();
  } else if (x->isInterval()) {
    s = x->getScale();
  } else {
    s = 0;
  }
  resultValue = new (__FILE__, __LINE__, 0)
    sqlDecimalValue(rep, p, s, numeric ? sqlDecimalValue::NUMERIC : sqlDecimalValue::DECIMAL);
  if (!resultValue->isAssignableFrom(x)) {
    rep->logIncompatError(tokenIndex, x, resultValue, name());
    return -1;
  }
  if (checkSingleField(rep, resultValue, argument) != 0)
    return -1;
  cost = argument->getCost() + 2;
  return fold();
}

int sqlDecimalFunction::evaluate()
{
  if (int rc = evalOperands({argument}); rc != 0)
    return rc < 0 ? -1 : 0;
  return assignReporting(rep, resultValue, argument, true);
}

// CHAR and VARCHAR.

sqlCharFunction::sqlCharFunction(sqlQueryRep *r, int token, sqlFunction *arg, sqlFunction *n,
                                 SQL::StringForm f)
  : sqlFunction(r, CharType, token), argument(arg), length(n), form(f)
{
  hasAggregate = arg->hasAggregate || (n != nullptr && n->hasAggregate);
  isConstant = arg->isConstant && (n == nullptr || n->isConstant);
}

int sqlCharFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (argument->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  int n;
  if (length != nullptr) {
    if (length->prepare(scope, inAggregate, grouped) != 0 ||
        sqlIntegerConstant(rep, length, &n) != 0)
      return -1;
  } else {
    n = argument->getResultValue()->getCharWidth();
  }
  resultValue = new (__FILE__, __LINE__, 0) sqlCharValue(rep, n, form);
  cost = argument->getCost() + 2;
  return fold();
}

int sqlCharFunction::evaluate()
{
  if (int rc = evalOperands({argument}); rc != 0)
    return rc < 0 ? -1 : 0;
  return assignReporting(rep, resultValue, argument, false);
}

// FORMATDATETIME.

sqlFormatDateTimeFunction::sqlFormatDateTimeFunction(sqlQueryRep *r, int token, sqlFunction *v,
                                                     sqlFunction *f)
  : sqlFunction(r, FormatDateTimeType, token), value(v), format(f)
{
  hasAggregate = v->hasAggregate || f->hasAggregate;
  isConstant = v->isConstant && f->isConstant;
}

int sqlFormatDateTimeFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (value->prepare(scope, inAggregate, grouped) != 0 ||
      format->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  const sqlValueBase *v = value->getResultValue();
  if (!v->isDateTime()) {
    rep->logInvalidArg(-329, value->getTokenIndex(), v, tokenIndex, name());
    return -1;
  }
  if (!format->getResultValue()->isChar()) {
    rep->logExpectedType(-324, format->getTokenIndex(), format->getResultValue(), format->name());
    return -1;
  }
  int n = v->isDate() ? 10 : v->isTime() ? 18 : 29;
  resultValue = new (__FILE__, __LINE__, 0) sqlCharValue(rep, n, SQL::FixedLength);
  cost = value->getCost() + 2;
  return fold();
}

int sqlFormatDateTimeFunction::subEval(int reset)
{
  return subEvalOperands({value, format}, reset);
}

int sqlFormatDateTimeFunction::evaluate()
{
  if (int rc = evalOperands({value, format}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *f = format->getResultValue();
  int layout = -1;
  if (f->getCharLength() > 0) {
    static const char Letters[] = "IUEJL";
    char c = f->getCharPtr()[0];
    if (c >= 'a' && c <= 'z')
      c = (char)(c - 'a' + 'A');
    for (int i = 0; Letters[i] != '\0'; i++)
      if (Letters[i] == c)
        layout = i;
  }
  if (layout < 0) {
    rep->logInvalidArg(-404, format->getTokenIndex(), f, tokenIndex, name());
    return -1;
  }
  char text[30];
  fcBufOutStream s(text, sizeof(text));
  value->getResultValue()->formatDateTime(s, (SQL::DateTimeFormat)layout);
  resultValue->setChar(text, s.written());
  return 0;
}

void sqlFormatDateTimeFunction::cleanup()
{
  cleanupOperands({value, format});
}
