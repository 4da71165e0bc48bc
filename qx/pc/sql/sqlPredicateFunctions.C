#include "qx/pc/sql/sqlPredicateFunctions.h"

#include <initializer_list>

#include "qx/pc/fc/UTF8.h"
#include "qx/pc/fc/fcAlloc.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/ucString.h"
#include "qx/pc/sql/sqlBaseTableIterator.h"
#include "qx/pc/sql/sqlParseRecords.h"

namespace {

SQL::Boolean booleanOf(const sqlFunction *f)
{
  const sqlValueBase *v = f->getResultValue();
  return v->isNull() ? SQL::Unknown : v->getBoolean();
}

// A BOOLEAN operand, else -321 on it.
int expectBoolean(sqlQueryRep *rep, sqlFunction *f)
{
  if (f->getResultValue()->isBoolean())
    return 0;
  rep->logExpectedType(-321, f->getTokenIndex(), f->getResultValue(), f->name());
  return -1;
}

// A column reference to a key column of a table scan.
bool isKeyColumn(sqlFunction *f)
{
  return f->isColVal() != nullptr && f->getScopeInfo().baseTable != nullptr &&
         f->getScopeInfo().keyPosition != -1;
}

// A constant that is not NULL: a usable bound.
bool isBound(const sqlFunction *f)
{
  return f->isConstant && !f->getResultValue()->isNull();
}

int applyCompare(sqlFunction *key, SQL::CompareOp op, sqlFunction *bound, int *handled)
{
  const sqlScopeInfo &info = key->getScopeInfo();
  return info.baseTable->optApplyCompare(info.keyPosition, op, bound->getResultValue(), handled);
}

}  // namespace

// AND and OR.

sqlAndOrFunction::sqlAndOrFunction(sqlQueryRep *r, int token, AndOrType k, sqlFunction *left,
                                   sqlFunction *right)
  : sqlFunction(r, sqlFunction::AndOrType, token),
    kind(k),
    operands(inlineOperands),
    count(2),
    capacity(2),
    inlineOperands{left, right},
    decisive(k == Or ? SQL::True : SQL::False),
    defaultValue(k == Or ? SQL::False : SQL::True)
{
  hasAggregate = left->hasAggregate || right->hasAggregate;
  isConstant = left->isConstant && right->isConstant;
}

sqlAndOrFunction::~sqlAndOrFunction()
{
  if (operands != inlineOperands)
    fcFree(operands);
}

void sqlAndOrFunction::append(sqlFunction *f)
{
  if (count == capacity) {
    int room = count < 8 ? count + 8 : count * 2;
    sqlFunction **bigger = (sqlFunction **)fcAlloc(
      __FILE__, __LINE__, (size_t)room * sizeof(sqlFunction *), fcAllocFail_Stop);
    for (int i = 0; i < count; i++)
      bigger[i] = operands[i];
    if (operands != inlineOperands)
      fcFree(operands);
    operands = bigger;
    capacity = room;
  }
  operands[count++] = f;
}

void sqlAndOrFunction::merge(sqlFunction *f)
{
  // A nested node of the same kind gives its operands and goes; it has not
  // been prepared, so it holds exactly its two.  The second operands wait
  // on a list of their own while the first ones are taken, so that a chain
  // of any length costs no stack.
  sqlFunction **waiting = nullptr;
  int waitingCount = 0, waitingRoom = 0;
  for (;;) {
    while (f->isAndOr() != nullptr && static_cast<sqlAndOrFunction *>(f)->kind == kind) {
      sqlAndOrFunction *nested = static_cast<sqlAndOrFunction *>(f);
      if (waitingCount == waitingRoom) {
        int room = waitingRoom < 8 ? 8 : waitingRoom * 2;
        sqlFunction **bigger = (sqlFunction **)fcAlloc(
          __FILE__, __LINE__, (size_t)room * sizeof(sqlFunction *), fcAllocFail_Stop);
        for (int i = 0; i < waitingCount; i++)
          bigger[i] = waiting[i];
        fcFree(waiting);
        waiting = bigger;
        waitingRoom = room;
      }
      waiting[waitingCount++] = nested->operands[1];
      f = nested->operands[0];
      delete nested;
    }
    append(f);
    if (waitingCount == 0)
      break;
    f = waiting[--waitingCount];
  }
  fcFree(waiting);
}

int sqlAndOrFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (count < 3) {
    sqlFunction *held[2] = {operands[0], operands[1]};
    int n = count;
    count = 0;
    for (int i = 0; i < n; i++)
      merge(held[i]);
  }
  cost = 2;
  for (int i = 0; i < count; i++) {
    if (operands[i]->prepare(scope, inAggregate, grouped) != 0 ||
        expectBoolean(rep, operands[i]) != 0)
      return -1;
    cost += operands[i]->getCost();
  }
  if (newBoolean() != 0)
    return -1;
  if (isConstant)
    return evaluate();
  if (rep->getOptimizationLevel() > 0)
    complexitySort(operands, count);
  return 0;
}

int sqlAndOrFunction::optimizeScan(int *handled)
{
  *handled = 0;
  if (kind == Or)
    return 0;
  int removed = 0;
  for (int i = 0; i < count; i++) {
    if (operands[i] == nullptr) {
      removed++;
      continue;
    }
    int h = 0;
    if (operands[i]->optimizeScan(&h) != 0)
      return -1;
    if (h) {
      operands[i] = nullptr;
      removed++;
    }
  }
  *handled = removed == count ? 1 : 0;
  return 0;
}

int sqlAndOrFunction::subEval(int reset)
{
  for (int i = 0; i < count; i++)
    if (subEvalOperand(operands[i], reset) != 0)
      return -1;
  return 0;
}

int sqlAndOrFunction::evaluate()
{
  bool unknown = false;
  for (int i = 0; i < count; i++) {
    sqlFunction *f = operands[i];
    if (f == nullptr)
      continue;
    if (evalOperand(f) != 0)
      return -1;
    SQL::Boolean b = booleanOf(f);
    if (b == decisive) {
      setBoolean(decisive);
      return 0;
    }
    if (b == SQL::Unknown)
      unknown = true;
  }
  setBoolean(unknown ? SQL::Unknown : defaultValue);
  return 0;
}

void sqlAndOrFunction::cleanup()
{
  for (int i = 0; i < count; i++)
    cleanupOperand(operands[i]);
}

// NOT.

sqlNotFunction::sqlNotFunction(sqlQueryRep *r, int token, sqlFunction *f)
  : sqlFunction(r, NotType, token), operand(f)
{
  hasAggregate = f->hasAggregate;
  isConstant = f->isConstant;
}

int sqlNotFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (operand->prepare(scope, inAggregate, grouped) != 0 || expectBoolean(rep, operand) != 0)
    return -1;
  cost = operand->getCost() + 2;
  if (newBoolean() != 0)
    return -1;
  return fold();
}

int sqlNotFunction::evaluate()
{
  if (evalOperand(operand) != 0)
    return -1;
  setBoolean(SQL::NotTable[booleanOf(operand)]);
  return 0;
}

// Comparisons.

sqlCompareFunction::sqlCompareFunction(sqlQueryRep *r, int token, SQL::CompareOp o,
                                       sqlFunction *l, sqlFunction *rt)
  : sqlFunction(r, CompareType, token), op(o), left(l), right(rt)
{
  hasAggregate = l->hasAggregate || rt->hasAggregate;
  isConstant = l->isConstant && rt->isConstant;
}

const char *sqlCompareFunction::name() const
{
  static const char *const Names[6] = {"==", "!=", "<", ">", "<=", ">="};
  return op >= 0 && op < 6 ? Names[op] : "unknown";
}

int sqlCompareFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (left->prepare(scope, inAggregate, grouped) != 0 ||
      right->prepare(scope, inAggregate, grouped) != 0 ||
      matchOperands(left, right, tokenIndex, name()) != 0 || newBoolean() != 0)
    return -1;
  cost = left->getCost() + right->getCost() + 2;
  return fold();
}

int sqlCompareFunction::optimizeScan(int *handled)
{
  *handled = 0;
  if (op == SQL::NotEqual)
    return 0;
  if (isKeyColumn(left) && isBound(right))
    return applyCompare(left, op, right, handled);
  if (isKeyColumn(right) && isBound(left))
    return applyCompare(right, SQL::InverseCompareOp[op], left, handled);
  return 0;
}

int sqlCompareFunction::subEval(int reset)
{
  return subEvalOperands({left, right}, reset);
}

int sqlCompareFunction::evaluate()
{
  if (evalOperand(left) != 0)
    return -1;
  if (isNullOperand(left)) {
    setBoolean(SQL::Unknown);
    return 0;
  }
  if (evalOperand(right) != 0)
    return -1;
  if (isNullOperand(right)) {
    setBoolean(SQL::Unknown);
    return 0;
  }
  setBoolean(left->getResultValue()->testCompare(right->getResultValue(), op));
  return 0;
}

void sqlCompareFunction::cleanup()
{
  cleanupOperands({left, right});
}

// BETWEEN.

const SQL::Boolean sqlBetweenFunction::AndTable[9] = {
  SQL::Unknown, SQL::False, SQL::Unknown, SQL::False, SQL::False,
  SQL::False,   SQL::Unknown, SQL::False, SQL::True};

sqlBetweenFunction::sqlBetweenFunction(sqlQueryRep *r, int token, sqlFunction *t,
                                       sqlFunction *lo, sqlFunction *hi, int neg)
  : sqlFunction(r, BetweenType, token), tested(t), low(lo), high(hi), negated(neg)
{
  hasAggregate = t->hasAggregate || lo->hasAggregate || hi->hasAggregate;
  isConstant = t->isConstant && lo->isConstant && hi->isConstant;
}

int sqlBetweenFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (tested->prepare(scope, inAggregate, grouped) != 0 ||
      low->prepare(scope, inAggregate, grouped) != 0 ||
      high->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  if (tested->resolveEnum(low) != 0 || tested->resolveEnum(high) != 0 ||
      tested->convertCharLiteral(low) != 0 || tested->convertCharLiteral(high) != 0)
    return -1;
  for (sqlFunction *bound : {low, high})
    if (tested->getResultValue()->getCompClass() != bound->getResultValue()->getCompClass()) {
      rep->logIncompatError(tokenIndex, tested->getResultValue(), bound->getResultValue(),
                            name());
      return -1;
    }
  if (newBoolean() != 0)
    return -1;
  cost = tested->getCost() + low->getCost() + high->getCost() + 2;
  return fold();
}

int sqlBetweenFunction::optimizeScan(int *handled)
{
  *handled = 0;
  if (negated || !isKeyColumn(tested) || !isBound(low) || !isBound(high))
    return 0;
  int lowHandled = 0, highHandled = 0;
  if (applyCompare(tested, SQL::GreaterEqual, low, &lowHandled) != 0 ||
      applyCompare(tested, SQL::LessEqual, high, &highHandled) != 0)
    return -1;
  *handled = lowHandled && highHandled ? 1 : 0;
  return 0;
}

int sqlBetweenFunction::subEval(int reset)
{
  return subEvalOperands({tested, low, high}, reset);
}

int sqlBetweenFunction::evaluate()
{
  if (evalOperand(tested) != 0)
    return -1;
  SQL::Boolean lower = SQL::Unknown, upper = SQL::Unknown;
  if (!isNullOperand(tested)) {
    const sqlValueBase *v = tested->getResultValue();
    // Both bounds are evaluated whatever the lower half gave.
    if (evalOperand(low) != 0)
      return -1;
    if (!isNullOperand(low))
      lower = v->testCompare(low->getResultValue(), SQL::GreaterEqual);
    if (evalOperand(high) != 0)
      return -1;
    if (!isNullOperand(high))
      upper = v->testCompare(high->getResultValue(), SQL::LessEqual);
  }
  SQL::Boolean b = AndTable[lower * 3 + upper];
  setBoolean(negated ? SQL::NotTable[b] : b);
  return 0;
}

void sqlBetweenFunction::cleanup()
{
  cleanupOperands({tested, low, high});
}

// LIKE.

sqlLikeFunction::sqlLikeFunction(sqlQueryRep *r, int token, sqlFunction *t, sqlFunction *p,
                                 sqlFunction *e, int neg)
  : sqlFunction(r, LikeType, token), tested(t), pattern(p), escape(e), negated(neg)
{
  hasAggregate = t->hasAggregate || p->hasAggregate || (e != nullptr && e->hasAggregate);
  isConstant = t->isConstant && p->isConstant && (e == nullptr || e->isConstant);
}

int sqlLikeFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  for (sqlFunction *f : {tested, pattern, escape})
    if (f != nullptr && f->prepare(scope, inAggregate, grouped) != 0)
      return -1;
  for (sqlFunction *f : {tested, pattern, escape})
    if (f != nullptr && !f->getResultValue()->isChar()) {
      rep->logExpectedType(-324, f->getTokenIndex(), f->getResultValue(), f->name());
      return -1;
    }
  if (newBoolean() != 0)
    return -1;
  cost = tested->getCost() + pattern->getCost() + 2 + (escape != nullptr ? escape->getCost() : 0);
  return fold();
}

int sqlLikeFunction::optimizeScan(int *handled)
{
  // The LIKE stays in the condition: the prefix only narrows the scan.
  *handled = 0;
  if (negated || escape != nullptr || !isKeyColumn(tested) || !isBound(pattern))
    return 0;
  const sqlValueBase *p = pattern->getResultValue();
  const char *text = p->getCharPtr();
  int n = 0;
  while (n < p->getCharLength() && text[n] != SQL::Any_Match_Char &&
         text[n] != SQL::One_Match_Char)
    n++;
  if (n == 0)
    return 0;
  const sqlScopeInfo &info = tested->getScopeInfo();
  return info.baseTable->optApplyPrefix(info.keyPosition, text, n) != 0 ? -1 : 0;
}

int sqlLikeFunction::subEval(int reset)
{
  return subEvalOperands({tested, pattern, escape}, reset);
}

int sqlLikeFunction::evaluate()
{
  for (sqlFunction *f : {tested, pattern, escape}) {
    if (f == nullptr)
      continue;
    if (evalOperand(f) != 0)
      return -1;
    if (isNullOperand(f)) {
      setBoolean(SQL::Unknown);
      return 0;
    }
  }
  const char *esc = nullptr;
  if (escape != nullptr) {
    const sqlValueBase *e = escape->getResultValue();
    esc = e->getCharPtr();
    int n = e->getCharLength();
    if (n > 1)
      n = ucString::trim(&esc, n, ucString::Trailing, ' ');
    bool single = n > 0 && n == UTF8::charSpan(esc) && (n == 1 || SQL::unicodeBehavior > 1);
    if (!single) {
      rep->logError(-410, escape->getTokenIndex(), escape->name());
      return -1;
    }
  }
  const sqlValueBase *t = tested->getResultValue();
  const sqlValueBase *p = pattern->getResultValue();
  int match = ucString::wcMatchL(t->getCharPtr(), t->getCharLength(), p->getCharPtr(),
                                 p->getCharLength(), SQL::Any_Match_Char, SQL::One_Match_Char,
                                 esc);
  SQL::Boolean b = match ? SQL::True : SQL::False;
  setBoolean(negated ? SQL::NotTable[b] : b);
  return 0;
}

void sqlLikeFunction::cleanup()
{
  cleanupOperands({tested, pattern, escape});
}

// IN with a list.

sqlInListFunction::sqlInListFunction(sqlQueryRep *r, int token, sqlFunction *t,
                                     sqlFunctionArg *l, int neg)
  : sqlFunction(r, InListType, token), tested(t), list(l), items(nullptr), itemCount(0),
    negated(neg)
{
  for (sqlFunctionArg *a = l; a != nullptr; a = a->next)
    itemCount++;
  items = (sqlFunction **)fcAlloc(__FILE__, __LINE__,
                                  (size_t)(itemCount > 0 ? itemCount : 1) * sizeof(sqlFunction *),
                                  fcAllocFail_Stop);
  hasAggregate = t->hasAggregate;
  isConstant = t->isConstant;
  int i = 0;
  for (sqlFunctionArg *a = l; a != nullptr; a = a->next) {
    items[i++] = a->function;
    hasAggregate = hasAggregate || a->function->hasAggregate;
    isConstant = isConstant && a->function->isConstant;
  }
}

sqlInListFunction::~sqlInListFunction()
{
  fcFree(items);
}

int sqlInListFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (tested->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  cost = tested->getCost() + 2;
  for (int i = 0; i < itemCount; i++) {
    sqlFunction *f = items[i];
    if (f->prepare(scope, inAggregate, grouped) != 0 ||
        matchOperands(tested, f, tokenIndex, name()) != 0)
      return -1;
    cost += f->getCost();
  }
  if (newBoolean() != 0)
    return -1;
  if (isConstant)
    return evaluate();
  complexitySort(items, itemCount);
  return 0;
}

int sqlInListFunction::subEval(int reset)
{
  if (subEvalOperand(tested, reset) != 0)
    return -1;
  for (int i = 0; i < itemCount; i++)
    if (subEvalOperand(items[i], reset) != 0)
      return -1;
  return 0;
}

int sqlInListFunction::evaluate()
{
  if (evalOperand(tested) != 0)
    return -1;
  if (isNullOperand(tested)) {
    setBoolean(SQL::Unknown);
    return 0;
  }
  bool unknown = false;
  SQL::Boolean b = SQL::False;
  for (int i = 0; i < itemCount; i++) {
    if (evalOperand(items[i]) != 0)
      return -1;
    if (isNullOperand(items[i])) {
      unknown = true;
      continue;
    }
    if (tested->getResultValue()->testCompare(items[i]->getResultValue(), SQL::Equal) ==
        SQL::True) {
      b = SQL::True;
      break;
    }
  }
  if (b != SQL::True && unknown)
    b = SQL::Unknown;
  setBoolean(negated ? SQL::NotTable[b] : b);
  return 0;
}

void sqlInListFunction::cleanup()
{
  cleanupOperand(tested);
  for (int i = 0; i < itemCount; i++)
    cleanupOperand(items[i]);
}

// IS NULL.

sqlIsNullFunction::sqlIsNullFunction(sqlQueryRep *r, int token, sqlFunction *f, int neg)
  : sqlFunction(r, IsNullType, token), operand(f), negated(neg)
{
  hasAggregate = f->hasAggregate;
  isConstant = f->isConstant;
}

int sqlIsNullFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (operand->prepare(scope, inAggregate, grouped) != 0 || newBoolean() != 0)
    return -1;
  cost = operand->getCost() + 2;
  return fold();
}

int sqlIsNullFunction::evaluate()
{
  if (evalOperand(operand) != 0)
    return -1;
  SQL::Boolean b = isNullOperand(operand) ? SQL::True : SQL::False;
  setBoolean(negated ? SQL::NotTable[b] : b);
  return 0;
}
