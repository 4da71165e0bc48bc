#include "qx/pc/sql/sqlStringFunctions.h"

#include <initializer_list>

#include <string.h>

#include "qx/pc/fc/UTF8.h"
#include "qx/pc/fc/fcAlloc.h"
#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlDatabase.h"

namespace {

int maxCharLength(sqlQueryRep *rep, SQL::StringForm form)
{
  sqlDatabase *db = rep->getDatabase();
  if (db != nullptr)
    return db->getMaxCharLength(form);
  return form == SQL::FixedLength ? 250 : 1500;
}

int expectChar(sqlQueryRep *rep, sqlFunction *f)
{
  if (f == nullptr || f->getResultValue()->isChar())
    return 0;
  rep->logExpectedType(-324, f->getTokenIndex(), f->getResultValue(), f->name());
  return -1;
}

int expectWholeNumber(sqlQueryRep *rep, sqlFunction *f)
{
  if (f == nullptr ||
      (f->getResultValue()->isExactNumber() && f->getResultValue()->getScale() == 0))
    return 0;
  rep->logExpectedType(-317, f->getTokenIndex(), f->getResultValue(), f->name());
  return -1;
}

int prepareAll(std::initializer_list<sqlFunction *> operands, sqlScope *scope, int inAggregate,
               int grouped, int *cost)
{
  *cost = 2;
  for (sqlFunction *f : operands)
    if (f != nullptr) {
      if (f->prepare(scope, inAggregate, grouped) != 0)
        return -1;
      *cost += f->getCost();
    }
  return 0;
}

// The operands' aggregate and constant flags into the node.
void deriveFlags(std::initializer_list<sqlFunction *> operands, int *hasAggregate,
                 int *isConstant)
{
  *isConstant = 1;
  for (sqlFunction *f : operands)
    if (f != nullptr) {
      *hasAggregate = *hasAggregate || f->hasAggregate;
      *isConstant = *isConstant && f->isConstant;
    }
}

// The single character of a trim or pad argument (trailing blanks dropped
// first); -410 on it otherwise.
int singleChar(sqlQueryRep *rep, sqlFunction *f, char *out)
{
  const sqlValueBase *v = f->getResultValue();
  const char *p = v->getCharPtr();
  int n = v->getCharLength();
  if (n > 1)
    n = ucString::trim(&p, n, ucString::Trailing, ' ');
  if (n != 1) {
    rep->logError(-410, f->getTokenIndex(), f->name());
    return -1;
  }
  *out = p[0];
  return 0;
}

// An integer argument's value, -404 when it does not fit.
int integerArg(sqlQueryRep *rep, sqlFunction *f, int opToken, const char *opName, int *out)
{
  if (f->getResultValue()->toInteger(out) == 0)
    return 0;
  rep->logInvalidArg(-404, f->getTokenIndex(), f->getResultValue(), opToken, opName);
  return -1;
}

}  // namespace

// CONCAT and ||.

sqlConcatFunction::sqlConcatFunction(sqlQueryRep *r, int token, sqlFunction *a, sqlFunction *b)
  : sqlFunction(r, ConcatType, token), left(a), right(b)
{
  deriveFlags({a, b}, &hasAggregate, &isConstant);
}

int sqlConcatFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (prepareAll({left, right}, scope, inAggregate, grouped, &cost) != 0 ||
      expectChar(rep, left) != 0 || expectChar(rep, right) != 0)
    return -1;
  const sqlValueBase *a = left->getResultValue(), *b = right->getResultValue();
  SQL::StringForm form = a->getForm() == SQL::VaryingLength || b->getForm() == SQL::VaryingLength
                           ? SQL::VaryingLength
                           : SQL::FixedLength;
  int n = a->getPrecision() + b->getPrecision();
  int limit = maxCharLength(rep, form);
  resultValue = new (__FILE__, __LINE__, 0) sqlCharValue(rep, n < limit ? n : limit, form);
  return fold();
}

int sqlConcatFunction::subEval(int reset)
{
  return subEvalOperands({left, right}, reset);
}

int sqlConcatFunction::evaluate()
{
  if (int rc = evalOperands({left, right}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *a = left->getResultValue(), *b = right->getResultValue();
  if (resultValue->fromConcat(a->getCharPtr(), a->getCharLength(), b->getCharPtr(),
                              b->getCharLength()) > 0)
    rep->logError(2, tokenIndex, name());
  return 0;
}

void sqlConcatFunction::cleanup()
{
  cleanupOperands({left, right});
}

// LOWER and UPPER.

sqlFoldFunction::sqlFoldFunction(sqlQueryRep *r, int token, SQL::FoldOp o, sqlFunction *f)
  : sqlFunction(r, FoldType, token), op(o), operand(f)
{
  deriveFlags({f}, &hasAggregate, &isConstant);
}

int sqlFoldFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (prepareAll({operand}, scope, inAggregate, grouped, &cost) != 0 ||
      expectChar(rep, operand) != 0)
    return -1;
  resultValue = operand->getResultValue()->cloneType();
  return fold();
}

int sqlFoldFunction::evaluate()
{
  if (evalOperand(operand) != 0)
    return -1;
  const sqlValueBase *v = operand->getResultValue();
  if (v->isNull())
    resultValue->nullify();
  else
    resultValue->fromFold(v->getCharPtr(), v->getCharLength(), op);
  return 0;
}

// SUBSTR.

sqlSubstrFunction::sqlSubstrFunction(sqlQueryRep *r, int token, sqlFunction *s, sqlFunction *st,
                                     sqlFunction *n)
  : sqlFunction(r, SubstrType, token), source(s), start(st), length(n)
{
  deriveFlags({s, st, n}, &hasAggregate, &isConstant);
}

int sqlSubstrFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (prepareAll({source, start, length}, scope, inAggregate, grouped, &cost) != 0 ||
      expectChar(rep, source) != 0 || expectWholeNumber(rep, start) != 0 ||
      (length != nullptr && expectWholeNumber(rep, length) != 0))
    return -1;
  resultValue = new (__FILE__, __LINE__, 0)
    sqlCharValue(rep, source->getResultValue()->getPrecision(), SQL::VaryingLength);
  return fold();
}

int sqlSubstrFunction::subEval(int reset)
{
  return subEvalOperands({source, start, length}, reset);
}

int sqlSubstrFunction::evaluate()
{
  if (int rc = evalOperands({source, start, length}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *s = source->getResultValue();
  long long total = s->getCharLength();
  int from, n;
  if (integerArg(rep, start, tokenIndex, name(), &from) != 0)
    return -1;
  if (length == nullptr)
    n = (int)total;
  else if (integerArg(rep, length, tokenIndex, name(), &n) != 0)
    return -1;
  long long first = from, count = n;
  if (first <= 0) {
    count = count + first - 1;
    first = 1;
  }
  if (count <= 0 || first > total) {
    resultValue->nullify();
    return 0;
  }
  if (first + count > total)
    count = total - first + 1;
  resultValue->setChar(s->getCharPtr() + first - 1, (int)count);
  return 0;
}

void sqlSubstrFunction::cleanup()
{
  cleanupOperands({source, start, length});
}

// TRIM, LTRIM and RTRIM.

static_assert((int)SQL::TrimLeading == ucString::Leading && (int)SQL::TrimTrailing == ucString::Trailing &&
              (int)SQL::TrimBoth == ucString::Both);

sqlTrimFunction::sqlTrimFunction(sqlQueryRep *r, int token, SQL::TrimOp s,
                                 sqlFunction *src, sqlFunction *t)
  : sqlFunction(r, TrimType, token), side(s), source(src), trimChar(t)
{
  deriveFlags({src, t}, &hasAggregate, &isConstant);
}

int sqlTrimFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (prepareAll({source, trimChar}, scope, inAggregate, grouped, &cost) != 0 ||
      expectChar(rep, source) != 0 || expectChar(rep, trimChar) != 0)
    return -1;
  resultValue = new (__FILE__, __LINE__, 0)
    sqlCharValue(rep, source->getResultValue()->getPrecision(), SQL::VaryingLength);
  return fold();
}

int sqlTrimFunction::subEval(int reset)
{
  return subEvalOperands({source, trimChar}, reset);
}

int sqlTrimFunction::evaluate()
{
  if (int rc = evalOperands({source, trimChar}); rc != 0)
    return rc < 0 ? -1 : 0;
  char c = ' ';
  if (trimChar != nullptr && singleChar(rep, trimChar, &c) != 0)
    return -1;
  const sqlValueBase *s = source->getResultValue();
  const char *p = s->getCharPtr();
  int n = s->getCharLength();
  // The foundation's trim keeps one character of an all-trimmed text.
  if (n > 0) {
    n = ucString::trim(&p, n, (ucString::TrimType)side, c);
    if (n == 1 && p[0] == c)
      n = 0;
  }
  resultValue->setChar(p, n);
  return 0;
}

void sqlTrimFunction::cleanup()
{
  cleanupOperands({source, trimChar});
}

// HEX.

sqlHexFunction::sqlHexFunction(sqlQueryRep *r, int token, sqlFunction *f)
  : sqlFunction(r, HexType, token), operand(f), work(nullptr), workSize(0)
{
  deriveFlags({f}, &hasAggregate, &isConstant);
}

sqlHexFunction::~sqlHexFunction()
{
  fcFree(work);
}

int sqlHexFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (prepareAll({operand}, scope, inAggregate, grouped, &cost) != 0)
    return -1;
  const sqlValueBase *x = operand->getResultValue();
  SQL::StringForm form =
    x->isChar() && x->getForm() == SQL::VaryingLength ? SQL::VaryingLength : SQL::FixedLength;
  int w = x->isChar() ? x->getPrecision() : x->getBinaryLength();
  int limit = maxCharLength(rep, form);
  int n = 2 * w < limit ? 2 * w : limit;
  resultValue = new (__FILE__, __LINE__, 0) sqlCharValue(rep, n, form);
  // Room for every digit of the image and the stream's terminator.
  workSize = 2 * x->getBinaryLength() + 1;
  if (x->isChar() && 2 * w + 1 > workSize)
    workSize = 2 * w + 1;
  work = (char *)fcAlloc(__FILE__, __LINE__, (size_t)workSize, fcAllocFail_Stop);
  return fold();
}

int sqlHexFunction::evaluate()
{
  if (int rc = evalOperands({operand}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *x = operand->getResultValue();
  fcBufOutStream s(work, workSize);
  x->toHex(s);
  resultValue->setChar(work, s.written());
  return 0;
}

// LEFT and RIGHT.

sqlJustifyFunction::sqlJustifyFunction(sqlQueryRep *r, int token, int rt, sqlFunction *s,
                                       sqlFunction *w, sqlFunction *p)
  : sqlFunction(r, JustifyType, token), right(rt), source(s), width(w), pad(p), capacity(0),
    fixedWidth(-1), work(nullptr)
{
  deriveFlags({s, w, p}, &hasAggregate, &isConstant);
}

sqlJustifyFunction::~sqlJustifyFunction()
{
  fcFree(work);
}

int sqlJustifyFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (prepareAll({source, width, pad}, scope, inAggregate, grouped, &cost) != 0 ||
      expectChar(rep, source) != 0 || expectWholeNumber(rep, width) != 0 ||
      expectChar(rep, pad) != 0)
    return -1;
  SQL::StringForm form = source->getResultValue()->getForm();
  int limit = maxCharLength(rep, form);
  capacity = limit;
  const sqlValueBase *w = width->getResultValue();
  if (width->isConstant && w->isInteger()) {
    if (w->isNull()) {
      fixedWidth = -2;
    } else {
      int n = w->getInteger();
      fixedWidth = n < 0 ? 0 : n > limit ? limit : n;
      capacity = fixedWidth;
    }
  }
  resultValue = new (__FILE__, __LINE__, 0) sqlCharValue(rep, capacity, form);
  work = (char *)fcAlloc(__FILE__, __LINE__, (size_t)(capacity > 0 ? capacity : 1),
                         fcAllocFail_Stop);
  return fold();
}

int sqlJustifyFunction::subEval(int reset)
{
  return subEvalOperands({source, width, pad}, reset);
}

int sqlJustifyFunction::evaluate()
{
  if (evalOperand(source) != 0)
    return -1;
  if (isNullOperand(source) || fixedWidth == -2) {
    resultValue->nullify();
    return 0;
  }
  int w = fixedWidth;
  if (w == -1) {
    if (evalOperand(width) != 0)
      return -1;
    if (isNullOperand(width)) {
      resultValue->nullify();
      return 0;
    }
    if (integerArg(rep, width, tokenIndex, name(), &w) != 0)
      return -1;
    if (w < 0)
      w = 0;
  }
  char padChar = ' ';
  if (pad != nullptr) {
    if (evalOperand(pad) != 0)
      return -1;
    if (isNullOperand(pad)) {
      resultValue->nullify();
      return 0;
    }
    if (singleChar(rep, pad, &padChar) != 0)
      return -1;
  }
  const sqlValueBase *s = source->getResultValue();
  int n = s->getCharLength();
  int k = n < w ? n : w;
  if (k > capacity)
    k = capacity;
  int pads = w - k;
  if (k + pads > capacity)
    pads = capacity - k;
  const char *taken = right ? s->getCharPtr() + n - k : s->getCharPtr();
  if (right) {
    memset(work, padChar, (size_t)pads);
    memcpy(work + pads, taken, (size_t)k);
  } else {
    memcpy(work, taken, (size_t)k);
    memset(work + k, padChar, (size_t)pads);
  }
  resultValue->setChar(work, k + pads);
  return 0;
}

void sqlJustifyFunction::cleanup()
{
  cleanupOperands({source, width, pad});
}

// CURRENT_USER.

sqlCurrentUserFunction::sqlCurrentUserFunction(sqlQueryRep *r, int token)
  : sqlFunction(r, CurrentUserType, token)
{
}

int sqlCurrentUserFunction::prepare(sqlScope *, int, int)
{
  sqlDatabase *db = rep->getDatabase();
  int n = db != nullptr ? db->getMaxAuthIdLength() : 64;
  resultValue = new (__FILE__, __LINE__, 0) sqlCharValue(rep, n, SQL::VaryingLength);
  cost = 1;
  return 0;
}

int sqlCurrentUserFunction::evaluate()
{
  const char *user = rep->getUser();
  resultValue->setChar(user, (int)strlen(user));
  isCached = 1;
  return 0;
}
