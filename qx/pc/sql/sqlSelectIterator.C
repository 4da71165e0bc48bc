#include "qx/pc/sql/sqlSelectIterator.h"

#include "qx/pc/sql/sqlFunction.h"
#include "qx/pc/sql/sqlParseRecords.h"
#include "qx/pc/sql/sqlQueryRep.h"

sqlSelectIterator::sqlSelectIterator(sqlQueryRep *q, int token, sqlIterator *c,
                                     sqlFunction *cond, sqlProjectColumn *list)
  : sqlIterator(q, SelectType, token),
    child(c),
    condition(cond),
    selectList(list),
    resultColumns(0),
    emptyFlag(0)
{
}

int sqlSelectIterator::prepare(sqlScope *scope)
{
  // The child's names see no outer level.
  if (scope->pushLevel(nullptr, nullptr, 0) != 0) {
    query->logError(-336, tokenIndex, "SELECT");
    return -1;
  }
  scope->setSearchBarrier();
  int rc = child->prepare(scope);
  scope->popLevel();
  if (rc != 0)
    return -1;
  estimatedSize = child->getEstimatedSize();

  // The search form (no select list) has no result columns.
  if (expandProjectionList(child->getColumnInfo(), child->getDegree(), selectList,
                           &resultColumns) != 0)
    return -1;
  setDegree(resultColumns);

  if (scope->pushLevel(child->getColumnInfo(), child->getColumnValues(), child->getDegree()) !=
      0) {
    query->logError(-336, tokenIndex, "SELECT");
    return -1;
  }
  rc = 0;
  if (condition != nullptr) {
    if (condition->hasAggregate) {
      query->logError(-337, condition->getTokenIndex(), condition->name());
      rc = -1;
    } else if (condition->prepare(scope, 0, 0) != 0) {
      rc = -1;
    } else if (condition->isConstant) {
      if (condition->getResultValue()->getBoolean() != SQL::True)
        emptyFlag = 1;
    } else if (query->getOptimizationLevel() > 1) {
      int handled = 0;
      if (condition->optimizeScan(&handled) != 0)
        rc = -1;
      else if (handled)
        condition = nullptr;
    }
  }
  if (rc == 0 && selectList != nullptr)
    rc = prepareSelectList(scope);
  if (rc == 0) {
    establish_index();
    scopeLevel = scope->getCurrentLevel();
    minCorrLevel = scope->getMinReportedCorrLevel();
  }
  scope->popLevel();
  return rc;
}

int sqlSelectIterator::prepareSelectList(sqlScope *scope)
{
  // Select items cannot refer to columns of outer queries.
  scope->setSearchBarrier();
  int i = 0;
  for (sqlProjectColumn *item = selectList; item != nullptr; item = item->next, i++) {
    sqlFunction *f = item->function;
    if (f->prepare(scope, 0, 0) != 0)
      return -1;
    sqlScopeInfo &info = getColumnInfo()[i];
    info.clear();
    if (item->aliasToken >= 0)
      info.resultName = query->lex_get_value(item->aliasToken, nullptr);
    const sqlScopeInfo &own = f->getScopeInfo();
    if (own.columnName != nullptr) {
      info.schemaName = own.schemaName;
      info.tableName = own.tableName;
      info.columnName = own.columnName;
    }
    getColumnValues()[i] = f->getResultValue();
  }
  scope->resetSearchBarrier();
  return 0;
}

void sqlSelectIterator::establish_index()
{
  int keys = child->getIndexDegree();
  if (keys == 0)
    return;
  SQL::IndexColumn pairs[64];
  if (keys > 64)
    keys = 64;
  for (int k = 0; k < keys; k++)
    pairs[k] = SQL::IndexColumn{-1, 0};
  int column = 0;
  for (sqlProjectColumn *item = selectList; item != nullptr; item = item->next, column++) {
    const sqlScopeInfo &own = item->function->getScopeInfo();
    int k = own.indexPosition;
    if (k >= 0 && k < keys && pairs[k].column < 0)
      pairs[k] = SQL::IndexColumn{column, own.indexOrder};
  }
  int n = 0;
  while (n < keys && pairs[n].column >= 0)
    n++;
  if (n == 0)
    return;
  setIndexDegree(n);
  for (int k = 0; k < n; k++)
    getIndex()[k] = pairs[k];
  uniqueFlag = n == child->getIndexDegree() && child->isUnique() ? 1 : 0;
}

int sqlSelectIterator::execute()
{
  return emptyFlag ? 0 : child->execute();
}

int sqlSelectIterator::reset()
{
  return emptyFlag ? 0 : child->reset();
}

namespace {

int evaluateNode(sqlFunction *f)
{
  return f->isConstant || f->isCached ? 0 : f->evaluate();
}

}  // namespace

int sqlSelectIterator::fetch()
{
  if (emptyFlag)
    return 1;
  for (;;) {
    int rc = child->fetch();
    if (rc < 0)
      return -1;
    if (rc > 0)
      return 1;
    if (query->isCancelled()) {
      query->logRC(-421);
      return -1;
    }
    if (condition != nullptr) {
      if (evaluateNode(condition) != 0)
        return -1;
      if (condition->getResultValue()->getBoolean() != SQL::True)
        continue;
    }
    for (sqlProjectColumn *item = selectList; item != nullptr; item = item->next)
      if (evaluateNode(item->function) != 0)
        return -1;
    return 0;
  }
}

void sqlSelectIterator::cleanup()
{
  if (!emptyFlag)
    child->cleanup();
  if (condition != nullptr)
    condition->cleanup();
  for (sqlProjectColumn *item = selectList; item != nullptr; item = item->next)
    item->function->cleanup();
}
