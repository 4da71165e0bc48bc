#include "qx/pc/sql/sqlConditionalFunctions.h"

#include <initializer_list>

#include "qx/pc/sql/sqlBaseTableIterator.h"
#include "qx/pc/sql/sqlParseRecords.h"

// The value of a CASE or COALESCE branch into the result.  The result type
// holds the digits of every branch up to the largest precision; a value
// beyond that is an overflow, never the value of the row before.
namespace {

int takeBranch(sqlQueryRep *rep, int token, const char *name, sqlValueBase *result,
                      const sqlFunction *branch)
{
  const sqlValueBase *v = branch->getResultValue();
  if (v->isNull()) {
    result->nullify();
    return 0;
  }
  if (result->assign(v) != 0) {
    result->nullify();
    rep->logError(-402, token, name);
    return -1;
  }
  return 0;
}

}  // namespace

// CASE.

sqlCaseFunction::sqlCaseFunction(sqlQueryRep *r, int token, sqlFunction *op, sqlWhenClause *w,
                                 int eToken, sqlFunction *e)
  : sqlFunction(r, CaseType, token), operand(op), whens(w), elseToken(eToken), elseResult(e)
{
  bool constant = (op == nullptr || op->isConstant) && (e == nullptr || e->isConstant);
  bool aggregate = (op != nullptr && op->hasAggregate) || (e != nullptr && e->hasAggregate);
  for (sqlWhenClause *c = w; c != nullptr; c = c->next) {
    constant = constant && c->when->isConstant && (c->result == nullptr || c->result->isConstant);
    aggregate = aggregate || c->when->hasAggregate ||
                (c->result != nullptr && c->result->hasAggregate);
  }
  isConstant = constant;
  hasAggregate = aggregate;
}

int sqlCaseFunction::unionInto(sqlFunction *branch, int token, const char *opText)
{
  const sqlValueBase *v = branch->getResultValue();
  if (resultValue == nullptr) {
    resultValue = v->cloneType();
    return 0;
  }
  sqlValueBase *u = resultValue->unionType(v);
  if (u == nullptr) {
    rep->logIncompatError(token, resultValue, v, opText);
    return -1;
  }
  delete resultValue;
  resultValue = u;
  return 0;
}

int sqlCaseFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  cost = 2;
  if (operand != nullptr) {
    if (operand->prepare(scope, inAggregate, grouped) != 0)
      return -1;
    cost += operand->getCost();
  }
  for (sqlWhenClause *c = whens; c != nullptr; c = c->next) {
    if (c->when->prepare(scope, inAggregate, grouped) != 0)
      return -1;
    if (operand != nullptr && matchOperands(operand, c->when, c->whenToken, "WHEN") != 0)
      return -1;
    cost += c->when->getCost();
    if (c->result != nullptr) {
      if (c->result->prepare(scope, inAggregate, grouped) != 0)
        return -1;
      cost += c->result->getCost();
    }
  }
  if (elseResult != nullptr) {
    if (elseResult->prepare(scope, inAggregate, grouped) != 0)
      return -1;
    cost += elseResult->getCost();
  }
  for (sqlWhenClause *c = whens; c != nullptr; c = c->next) {
    if (c->result == nullptr)
      continue;
    for (sqlWhenClause *d = c->next; d != nullptr; d = d->next)
      if (d->result != nullptr &&
          (c->result->resolveEnum(d->result) != 0 || c->result->convertCharLiteral(d->result) != 0))
        return -1;
    if (elseResult != nullptr && (c->result->resolveEnum(elseResult) != 0 ||
                                  c->result->convertCharLiteral(elseResult) != 0))
      return -1;
  }
  for (sqlWhenClause *c = whens; c != nullptr; c = c->next)
    if (c->result != nullptr && unionInto(c->result, c->thenToken, "THEN") != 0)
      return -1;
  if (elseResult != nullptr && unionInto(elseResult, elseToken, "ELSE") != 0)
    return -1;
  if (resultValue == nullptr) {
    rep->logError(-338, tokenIndex, name());
    return -1;
  }
  return fold();
}

int sqlCaseFunction::subEval(int reset)
{
  if (subEvalOperand(operand, reset) != 0)
    return -1;
  for (sqlWhenClause *c = whens; c != nullptr; c = c->next)
    if (subEvalOperand(c->when, reset) != 0 || subEvalOperand(c->result, reset) != 0)
      return -1;
  return subEvalOperand(elseResult, reset);
}

int sqlCaseFunction::take(sqlFunction *branch)
{
  if (branch == nullptr) {
    resultValue->nullify();
    return 0;
  }
  if (evalOperand(branch) != 0)
    return -1;
  return takeBranch(rep, tokenIndex, name(), resultValue, branch);
}

int sqlCaseFunction::evaluate()
{
  if (operand != nullptr) {
    if (evalOperand(operand) != 0)
      return -1;
    if (isNullOperand(operand)) {
      resultValue->nullify();
      return 0;
    }
  }
  for (sqlWhenClause *c = whens; c != nullptr; c = c->next) {
    if (evalOperand(c->when) != 0)
      return -1;
    const sqlValueBase *w = c->when->getResultValue();
    bool match;
    if (operand != nullptr)
      match = !w->isNull() &&
              operand->getResultValue()->testCompare(w, SQL::Equal) == SQL::True;
    else
      match = !w->isNull() && w->getBoolean() == SQL::True;
    if (match)
      return take(c->result);
  }
  return take(elseResult);
}

void sqlCaseFunction::cleanup()
{
  cleanupOperand(operand);
  for (sqlWhenClause *c = whens; c != nullptr; c = c->next) {
    cleanupOperand(c->when);
    cleanupOperand(c->result);
  }
  cleanupOperand(elseResult);
}

// NULLIF.

sqlNullIfFunction::sqlNullIfFunction(sqlQueryRep *r, int token, sqlFunction *a, sqlFunction *b)
  : sqlFunction(r, NullIfType, token), first(a), second(b)
{
  hasAggregate = a->hasAggregate || b->hasAggregate;
  isConstant = a->isConstant && b->isConstant;
}

int sqlNullIfFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (first->prepare(scope, inAggregate, grouped) != 0 ||
      second->prepare(scope, inAggregate, grouped) != 0 ||
      matchOperands(first, second, tokenIndex, name()) != 0)
    return -1;
  resultValue = first->getResultValue()->cloneType();
  cost = first->getCost() + second->getCost() + 2;
  return fold();
}

int sqlNullIfFunction::subEval(int reset)
{
  return subEvalOperands({first, second}, reset);
}

int sqlNullIfFunction::evaluate()
{
  if (int rc = evalOperands({first}); rc != 0)
    return rc < 0 ? -1 : 0;
  if (evalOperand(second) != 0)
    return -1;
  if (isNullOperand(second) ||
      first->getResultValue()->compare(second->getResultValue()) == 0)
    resultValue->nullify();
  else
    resultValue->assign(first->getResultValue());
  return 0;
}

void sqlNullIfFunction::cleanup()
{
  cleanupOperands({first, second});
}

// COALESCE.

sqlCoalesceFunction::sqlCoalesceFunction(sqlQueryRep *r, int token, sqlFunction **a, int n)
  : sqlFunction(r, CoalesceType, token), args(n), count(n)
{
  args.setSize(n);
  isConstant = 1;
  for (int i = 0; i < n; i++) {
    args[i] = a[i];
    hasAggregate = hasAggregate || a[i]->hasAggregate;
    isConstant = isConstant && a[i]->isConstant;
  }
}

int sqlCoalesceFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  cost = 2;
  for (int i = 0; i < count; i++) {
    sqlFunction *f = arg(i);
    if (f->prepare(scope, inAggregate, grouped) != 0)
      return -1;
    cost += f->getCost();
    const sqlValueBase *v = f->getResultValue();
    if (resultValue == nullptr) {
      resultValue = v->cloneType();
      continue;
    }
    sqlValueBase *u = resultValue->unionType(v);
    if (u == nullptr) {
      rep->logIncompatError(tokenIndex, resultValue, v, name());
      return -1;
    }
    delete resultValue;
    resultValue = u;
  }
  return fold();
}

int sqlCoalesceFunction::subEval(int reset)
{
  for (int i = 0; i < count; i++)
    if (subEvalOperand(arg(i), reset) != 0)
      return -1;
  return 0;
}

int sqlCoalesceFunction::evaluate()
{
  for (int i = 0; i < count; i++) {
    sqlFunction *f = arg(i);
    if (evalOperand(f) != 0)
      return -1;
    if (!isNullOperand(f))
      return takeBranch(rep, tokenIndex, name(), resultValue, f);
  }
  resultValue->nullify();
  return 0;
}

void sqlCoalesceFunction::cleanup()
{
  for (int i = 0; i < count; i++)
    cleanupOperand(arg(i));
}

// Column references.

sqlColValFunction::sqlColValFunction(sqlQueryRep *r, int token, const char *s, const char *t,
                                     const char *c)
  : sqlFunction(r, ColValType, token),
    columnNumber(-1),
    schema(s, fcString::PrivateFresh),
    table(t, fcString::PrivateFresh),
    column(c, fcString::PrivateFresh),
    columnValue(nullptr)
{
  cost = 1;
}

sqlColValFunction::sqlColValFunction(sqlQueryRep *r, int token, int number)
  : sqlFunction(r, ColValType, token), columnNumber(number), columnValue(nullptr)
{
  cost = 1;
}

const char *sqlColValFunction::name() const
{
  return column.length() > 0 ? column.text() : "unknown column";
}

int sqlColValFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  sqlScopeInfo *info = nullptr;
  int level = 0;
  if (columnNumber >= 0) {
    if (scope->accessColumn(columnNumber, &info, &columnValue, &level) != 0) {
      rep->logIdError(-344, tokenIndex, name());
      return -1;
    }
    scopeColumn = columnNumber;
    if (info->columnName != nullptr)
      column = info->columnName;
  } else {
    fcString display;
    for (const fcString *part : {&schema, &table}) {
      if (part->length() > 0) {
        display += *part;
        display += '.';
      }
    }
    display += column;
    int rc = scope->findName(schema.text(), table.text(), column.text(), &info, &columnValue,
                             &scopeColumn, &level);
    int code = rc == sqlScope::NotFound    ? -344
               : rc == sqlScope::Ambiguous ? -345
               : rc == sqlScope::FoundBeyondBarrier ? -346
                                                    : 0;
    if (code != 0) {
      rep->logIdError(code, tokenIndex, display.text());
      return -1;
    }
  }
  scopeInfo = *info;
  // A column of an enclosing query is a constant of this level, not a key
  // of its scans: a condition on it must neither narrow the outer scan nor
  // be dropped from this level's condition.
  if (level != scope->getCurrentLevel())
    scopeInfo.keyPosition = -1;
  if (grouped && !inAggregate && scopeInfo.groupPosition < 0) {
    rep->logIdError(-342, tokenIndex, name());
    return -1;
  }
  if (columnValue == nullptr) {
    rep->logIdError(-344, tokenIndex, name());
    return -1;
  }
  if (scopeInfo.baseTable != nullptr)
    scopeInfo.baseTable->selectColumn(scopeInfo.baseColumn);
  resultValue = columnValue->cloneType();
  scope->reportCorrLevel(level);
  return 0;
}

int sqlColValFunction::evaluate()
{
  if (columnValue->isNull())
    resultValue->nullify();
  else
    resultValue->assign(columnValue);
  return 0;
}

// Literals.

sqlLitValFunction::sqlLitValFunction(sqlQueryRep *r, int token, sqlValueBase *value)
  : sqlFunction(r, LitValType, token)
{
  isConstant = 1;
  cost = 1;
  resultValue = value;
}
