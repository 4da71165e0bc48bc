#include "qx/pc/sql/sqlSubqueryFunctions.h"

#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlTempTable.h"

namespace {

bool isCorrelated(const sqlIterator *it)
{
  return it->getMinCorrLevel() != it->getScopeLevel();
}

// A duplicate-removing subquery need not remove duplicates here.
void neutralizeUnique(sqlIterator *it)
{
  if (it->getType() == sqlIterator::UniqueType)
    it->neutralize();
}

// execute and reset; -1 on an error (recorded by the iterator).
int start(sqlIterator *it)
{
  return it->execute() != 0 || it->reset() != 0 ? -1 : 0;
}

}  // namespace

// Scalar subquery.

sqlSubqueryFunction::sqlSubqueryFunction(sqlQueryRep *r, int token, sqlIterator *it)
  : sqlFunction(r, SubqueryType, token), subquery(it)
{
}

int sqlSubqueryFunction::prepare(sqlScope *scope, int inAggregate, int)
{
  if (inAggregate) {
    rep->logError(-341, tokenIndex, name());
    return -1;
  }
  if (subquery->prepare(scope) != 0)
    return -1;
  if (subquery->getDegree() != 1) {
    rep->logError(-334, tokenIndex, "");
    return -1;
  }
  scope->reportCorrLevel(subquery->getMinCorrLevel());
  resultValue = subquery->getColumnValue(0)->cloneType();
  cost = isCorrelated(subquery) ? 1002 : 52;
  return 0;
}

int sqlSubqueryFunction::evaluate()
{
  if (start(subquery) != 0) {
    subquery->cleanup();
    return -1;
  }
  int rc = subquery->fetch();
  if (rc > 0) {
    resultValue->nullify();
  } else if (rc == 0) {
    const sqlValueBase *v = subquery->getColumnValue(0);
    if (v->isNull())
      resultValue->nullify();
    else
      resultValue->assign(v);
    rc = subquery->fetch();
    if (rc == 0) {
      rep->logError(-409, tokenIndex, name());
      rc = -1;
    }
  }
  subquery->cleanup();
  if (rc < 0)
    return -1;
  if (!isCorrelated(subquery))
    isCached = 1;
  return 0;
}

void sqlSubqueryFunction::cleanup()
{
  subquery->cleanup();
  isCached = 0;
}

// EXISTS.

sqlExistsFunction::sqlExistsFunction(sqlQueryRep *r, int token, sqlIterator *it)
  : sqlFunction(r, ExistsType, token), subquery(it)
{
}

int sqlExistsFunction::prepare(sqlScope *scope, int, int)
{
  neutralizeUnique(subquery);
  if (subquery->prepare(scope) != 0)
    return -1;
  scope->reportCorrLevel(subquery->getMinCorrLevel());
  cost = isCorrelated(subquery) ? 1002 : 52;
  return newBoolean();
}

int sqlExistsFunction::evaluate()
{
  int rc = start(subquery);
  if (rc == 0)
    rc = subquery->fetch();
  subquery->cleanup();
  if (rc < 0)
    return -1;
  setBoolean(rc == 0 ? SQL::True : SQL::False);
  if (!isCorrelated(subquery))
    isCached = 1;
  return 0;
}

void sqlExistsFunction::cleanup()
{
  subquery->cleanup();
  isCached = 0;
}

// SOME, ANY and ALL.

sqlQuantCompFunction::sqlQuantCompFunction(sqlQueryRep *r, int token, SQL::CompareOp o,
                                           sqlFunction *l, sqlIterator *it, int a)
  : sqlFunction(r, QuantCompType, token),
    op(o),
    left(l),
    subquery(it),
    all(a),
    set(nullptr),
    setRow(nullptr),
    compared(nullptr)
{
  hasAggregate = l->hasAggregate;
}

sqlQuantCompFunction::~sqlQuantCompFunction()
{
  if (set != nullptr && rep->getDatabase() != nullptr)
    rep->getDatabase()->destroyTempTable(set);
}

int sqlQuantCompFunction::reportSetError(int code)
{
  rep->logError(code, tokenIndex, name());
  return -1;
}

int sqlQuantCompFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  neutralizeUnique(subquery);
  if (left->prepare(scope, inAggregate, grouped) != 0 || subquery->prepare(scope) != 0)
    return -1;
  if (subquery->getDegree() != 1) {
    rep->logError(-334, tokenIndex, "");
    return -1;
  }
  sqlValueBase *column = subquery->getColumnValue(0);
  if (column->getCompClass() != left->getResultValue()->getCompClass()) {
    rep->logIncompatError(tokenIndex, left->getResultValue(), column, name());
    return -1;
  }
  scope->reportCorrLevel(subquery->getMinCorrLevel());
  if (newBoolean() != 0)
    return -1;
  cost = left->getCost() + 2;
  if (isCorrelated(subquery)) {
    compared = column;
    cost += 1000;
    return 0;
  }
  setRow = column->cloneType();
  compared = setRow;
  cost += 50;
  sqlDatabase *db = rep->getDatabase();
  sqlValue *columns[1] = {column};
  SQL::IndexColumn index{0, SQL::Ascending};
  int rc = db != nullptr ? db->createTempTable(1, columns, 1, &index, 1, &set) : -412;
  if (rc != 0) {
    set = nullptr;
    return reportSetError(rc);
  }
  return 0;
}

int sqlQuantCompFunction::loadSet()
{
  if (start(subquery) != 0) {
    subquery->cleanup();
    return -1;
  }
  int rc;
  while ((rc = subquery->fetch()) == 0) {
    if (rep->isCancelled()) {
      rep->logRC(-421);
      rc = -1;
      break;
    }
    const sqlValue *row[1] = {subquery->getColumnValue(0)};
    int duplicate = 0;
    int code = set->insert(row, &duplicate);
    if (code != 0) {
      reportSetError(code);
      rc = -1;
      break;
    }
  }
  subquery->cleanup();
  if (rc < 0)
    return -1;
  int code = set->finishLoad();
  return code != 0 ? reportSetError(code) : 0;
}

int sqlQuantCompFunction::nextValue()
{
  if (rep->isCancelled()) {
    rep->logRC(-421);
    return -1;
  }
  if (set == nullptr) {
    int rc = subquery->fetch();
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
  }
  sqlValue *row[1] = {setRow};
  int code = set->fetch(row);
  if (code == 100)
    return 1;
  return code != 0 ? reportSetError(code) : 0;
}

int sqlQuantCompFunction::evaluate()
{
  if (evalOperand(left) != 0)
    return -1;
  if (isNullOperand(left)) {
    setBoolean(SQL::Unknown);
    return 0;
  }
  if (set != nullptr) {
    if (!set->isLoaded() && loadSet() != 0)
      return -1;
    int code = set->rewind();
    if (code != 0)
      return reportSetError(code);
  } else if (start(subquery) != 0) {
    subquery->cleanup();
    return -1;
  }
  SQL::Boolean begin = all ? SQL::True : SQL::False, result = begin;
  int rc = 0;
  while (result == begin && (rc = nextValue()) == 0)
    result = compared->isNull() ? SQL::False
                                : left->getResultValue()->testCompare(compared, op);
  if (set == nullptr)
    subquery->cleanup();
  if (rc < 0)
    return -1;
  setBoolean(result);
  return 0;
}

void sqlQuantCompFunction::cleanup()
{
  cleanupOperand(left);
  subquery->cleanup();
  if (set != nullptr)
    set->clear();
}
