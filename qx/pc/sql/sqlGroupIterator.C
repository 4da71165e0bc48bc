#include "qx/pc/sql/sqlGroupIterator.h"

#include "qx/pc/sql/sqlBaseTableIterator.h"
#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlFunction.h"
#include "qx/pc/sql/sqlParseRecords.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlTempTable.h"

namespace {

int evaluateNode(sqlFunction *f)
{
  return f->isConstant || f->isCached ? 0 : f->evaluate();
}

int subEvalNode(sqlFunction *f, int reset)
{
  return f != nullptr && f->hasAggregate && !f->isConstant ? f->subEval(reset) : 0;
}

void copyValue(sqlValueBase *to, const sqlValueBase *from)
{
  if (from->isNull())
    to->nullify();
  else
    to->assign(from);
}

}  // namespace

sqlGroupIterator::sqlGroupIterator(sqlQueryRep *q, int token, sqlIterator *src, sqlFunction *w,
                                   sqlGroupByColumn *g, sqlFunction *h, sqlProjectColumn *list)
  : sqlIterator(q, GroupType, token),
    source(src),
    where(w),
    groupBy(g),
    groupCount(0),
    having(h),
    selectList(list),
    selectCount(0),
    orderedSource(nullptr),
    currentRow(nullptr),
    finished(0),
    inGroup(0)
{
  for (sqlGroupByColumn *c = g; c != nullptr; c = c->next)
    groupCount++;
  groupColumns.ensureCapacity((groupCount > 0 ? groupCount : 1) * (int)sizeof(int),
                              fcBuffer::Discard);
  groupValues.setSize(groupCount);
  for (int k = 0; k < groupCount; k++) {
    ((int *)groupColumns.data())[k] = -1;
    groupValues[k] = nullptr;
  }
}

sqlGroupIterator::~sqlGroupIterator()
{
  if (orderedSource != nullptr && query->getDatabase() != nullptr)
    query->getDatabase()->destroyTempTable(orderedSource);
}

int sqlGroupIterator::prepare(sqlScope *scope)
{
  if (scope->pushLevel(nullptr, nullptr, 0) != 0) {
    query->logError(-336, tokenIndex, "SELECT");
    return -1;
  }
  scope->setSearchBarrier();
  int rc = source->prepare(scope);
  scope->popLevel();
  if (rc != 0)
    return -1;
  estimatedSize = source->getEstimatedSize();
  int n = source->getDegree();

  int corr = -1;
  if (where != nullptr) {
    if (scope->pushLevel(source->getColumnInfo(), source->getColumnValues(), n) != 0) {
      query->logError(-336, tokenIndex, "SELECT");
      return -1;
    }
    if (where->hasAggregate) {
      query->logError(-337, where->getTokenIndex(), where->name());
      rc = -1;
    } else if (where->prepare(scope, 0, 0) != 0) {
      rc = -1;
    } else if (query->getOptimizationLevel() > 1) {
      int handled = 0;
      if (where->optimizeScan(&handled) != 0)
        rc = -1;
      else if (handled)
        where = nullptr;
    }
    corr = scope->getMinReportedCorrLevel();
    scope->popLevel();
    if (rc != 0)
      return -1;
  }

  if (expandProjectionList(source->getColumnInfo(), n, selectList, &selectCount) != 0)
    return -1;
  setDegree(selectCount);

  currentRow = source->getColumnValues();
  if (groupCount > 0) {
    if (prepare_group_list(scope) != 0)
      return -1;
    if (!(query->getOptimizationLevel() > 0 && is_ordered_by_group())) {
      if (create_ordered_source_table() != 0)
        return -1;
      currentRow = (sqlValueBase **)&orderedRow[0];
    }
  }

  // The grouped level: GROUP BY columns read the current group's values.
  groupedInfo.ensureCapacity((n > 0 ? n : 1) * (int)sizeof(sqlScopeInfo), fcBuffer::Discard);
  groupedValues.setSize(n);
  sqlScopeInfo *info = (sqlScopeInfo *)groupedInfo.data();
  for (int i = 0; i < n; i++) {
    const sqlScopeInfo &s = source->getColumnInfo()[i];
    info[i].clear();
    info[i].schemaName = s.schemaName;
    info[i].tableName = s.tableName;
    info[i].columnName = s.columnName;
    info[i].resultName = s.resultName;
    info[i].baseTable = s.baseTable;
    info[i].baseColumn = s.baseColumn;
    groupedValues[i] = currentRow[i];
  }
  for (int k = 0; k < groupCount; k++) {
    info[groupColumn(k)].groupPosition = k;
    groupedValues[groupColumn(k)] = groupValue(k);
  }
  if (scope->pushLevel(info, n > 0 ? (sqlValueBase **)&groupedValues[0] : nullptr, n) != 0) {
    query->logError(-336, tokenIndex, "SELECT");
    return -1;
  }
  scope->setSearchBarrier();
  rc = prepareOutput(scope);
  if (rc == 0) {
    scopeLevel = scope->getCurrentLevel();
    int here = scope->getMinReportedCorrLevel();
    minCorrLevel = corr >= 0 && corr < here ? corr : here;
  }
  scope->popLevel();
  if (rc == 0)
    establish_index();
  return rc;
}

int sqlGroupIterator::prepareOutput(sqlScope *scope)
{
  if (having != nullptr && having->prepare(scope, 0, 1) != 0)
    return -1;
  int i = 0;
  for (sqlProjectColumn *item = selectList; item != nullptr; item = item->next, i++) {
    sqlFunction *f = item->function;
    if (f->prepare(scope, 0, 1) != 0)
      return -1;
    sqlScopeInfo &out = getColumnInfo()[i];
    out.clear();
    if (item->aliasToken >= 0)
      out.resultName = query->lex_get_value(item->aliasToken, nullptr);
    const sqlScopeInfo &own = f->getScopeInfo();
    if (f->isColVal() != nullptr) {
      out.schemaName = own.schemaName;
      out.tableName = own.tableName;
      out.columnName = own.columnName;
      out.groupPosition = own.groupPosition;
    }
    getColumnValues()[i] = f->getResultValue()->cloneType();
  }
  return 0;
}

int sqlGroupIterator::prepare_group_list(sqlScope *scope)
{
  int n = source->getDegree();
  if (scope->pushLevel(source->getColumnInfo(), source->getColumnValues(), n) != 0) {
    query->logError(-336, tokenIndex, "SELECT");
    return -1;
  }
  scope->setSearchBarrier();
  int k = 0, rc = 0;
  for (sqlGroupByColumn *c = groupBy; c != nullptr && rc == 0; c = c->next, k++) {
    sqlScopeInfo *info;
    sqlValueBase *value;
    int column, level;
    int found = scope->findName(query->lex_get_high_name(c->token),
                                query->lex_get_middle_name(c->token),
                                query->lex_get_low_name(c->token), &info, &value, &column, &level);
    int code = found == sqlScope::NotFound             ? -344
               : found == sqlScope::Ambiguous          ? -345
               : found == sqlScope::FoundBeyondBarrier ? -346
                                                       : 0;
    for (int j = 0; code == 0 && j < k; j++)
      if (groupColumn(j) == column)
        code = -347;
    if (code != 0) {
      query->logIdError(code, c->token, query->lex_get_value(c->token, ""));
      rc = -1;
      break;
    }
    if (info->baseTable != nullptr)
      info->baseTable->selectColumn(info->baseColumn);
    ((int *)groupColumns.data())[k] = column;
    groupValues[k] = value->cloneType();
  }
  scope->popLevel();
  return rc;
}

bool sqlGroupIterator::is_ordered_by_group() const
{
  if (source->getIndexDegree() < groupCount)
    return false;
  for (int k = 0; k < groupCount; k++)
    if (source->getIndex()[k].column != groupColumn(k))
      return false;
  return true;
}

int sqlGroupIterator::create_ordered_source_table()
{
  int n = source->getDegree();
  orderedRow.setSize(n > 0 ? n : 1);
  for (int i = 0; i < n; i++)
    orderedRow[i] = source->getColumnValue(i)->cloneType();
  SQL::IndexColumn index[64];
  int keys = groupCount < 64 ? groupCount : 64;
  for (int k = 0; k < keys; k++)
    index[k] = SQL::IndexColumn{groupColumn(k), SQL::Ascending};
  sqlDatabase *db = query->getDatabase();
  int rc = db != nullptr ? db->createTempTable(n, (sqlValue **)source->getColumnValues(), keys,
                                               index, 0, &orderedSource)
                         : -412;
  if (rc != 0) {
    orderedSource = nullptr;
    return reportTempError(rc);
  }
  return 0;
}

// Groups come out in the order the rows came in: the ordered source's,
// ascending, or the source's own, which may be descending.
int sqlGroupIterator::groupOrder(int k) const
{
  if (orderedSource != nullptr || k >= source->getIndexDegree())
    return SQL::Ascending;
  return source->getIndex()[k].order != 0 ? SQL::Descending : SQL::Ascending;
}

void sqlGroupIterator::establish_index()
{
  int n = 0;
  for (; n < groupCount; n++) {
    int column = -1, i = 0;
    for (sqlProjectColumn *item = selectList; item != nullptr && column < 0;
         item = item->next, i++)
      if (getColumnInfo()[i].groupPosition == n)
        column = i;
    if (column < 0)
      break;
    setIndexDegree(n + 1);
    getIndex()[n] = SQL::IndexColumn{column, groupOrder(n)};
  }
  uniqueFlag = n > 0 && n == groupCount ? 1 : 0;
}

int sqlGroupIterator::reportTempError(int code)
{
  query->logError(code, tokenIndex, "SELECT");
  return -1;
}

bool sqlGroupIterator::cancelled()
{
  if (!query->isCancelled())
    return false;
  query->logRC(-421);
  return true;
}

int sqlGroupIterator::wherePasses()
{
  if (where == nullptr)
    return 1;
  if (evaluateNode(where) != 0)
    return -1;
  return where->getResultValue()->getBoolean() == SQL::True ? 1 : 0;
}

int sqlGroupIterator::execute()
{
  if (source->execute() != 0)
    return -1;
  if (orderedSource == nullptr)
    return 0;
  if (source->reset() != 0)
    return -1;
  int rc;
  while ((rc = source->fetch()) == 0) {
    if (cancelled())
      return -1;
    int pass = wherePasses();
    if (pass < 0)
      return -1;
    if (pass == 0)
      continue;
    int duplicate = 0;
    int code = orderedSource->insert((const sqlValue **)source->getColumnValues(), &duplicate);
    if (code != 0)
      return reportTempError(code);
  }
  if (rc < 0)
    return -1;
  int code = orderedSource->finishLoad();
  source->cleanup();
  return code != 0 ? reportTempError(code) : 0;
}

int sqlGroupIterator::reset()
{
  if (orderedSource != nullptr) {
    int code = orderedSource->rewind();
    if (code != 0)
      return reportTempError(code);
  } else if (source->reset() != 0) {
    return -1;
  }
  inGroup = finished = 0;
  return 0;
}

bool sqlGroupIterator::groupChanges() const
{
  for (int k = 0; k < groupCount; k++) {
    const sqlValueBase *v = currentRow[groupColumn(k)], *g = groupValue(k);
    if (v->isNull() != g->isNull() || (!v->isNull() && v->compare(g) != 0))
      return true;
  }
  return false;
}

void sqlGroupIterator::takeGroupValues()
{
  for (int k = 0; k < groupCount; k++)
    copyValue(groupValue(k), currentRow[groupColumn(k)]);
}

int sqlGroupIterator::subEvalAll(int reset)
{
  if (subEvalNode(having, reset) != 0)
    return -1;
  for (sqlProjectColumn *item = selectList; item != nullptr; item = item->next)
    if (subEvalNode(item->function, reset) != 0)
      return -1;
  return 0;
}

int sqlGroupIterator::finishGroup()
{
  if (having != nullptr) {
    if (evaluateNode(having) != 0)
      return -1;
    if (having->getResultValue()->getBoolean() != SQL::True)
      return 0;
  }
  int i = 0;
  for (sqlProjectColumn *item = selectList; item != nullptr; item = item->next, i++) {
    if (evaluateNode(item->function) != 0)
      return -1;
    copyValue(outputValue(i), item->function->getResultValue());
  }
  return 1;
}

int sqlGroupIterator::fetch()
{
  if (finished)
    return 1;
  for (;;) {
    if (cancelled())
      return -1;
    int rc;
    if (orderedSource != nullptr) {
      rc = orderedSource->fetch((sqlValue **)currentRow);
      if (rc != 0 && rc != 100)
        return reportTempError(rc);
      rc = rc == 100 ? 1 : 0;
    } else {
      rc = source->fetch();
      if (rc < 0)
        return -1;
      if (rc == 0) {
        int pass = wherePasses();
        if (pass < 0)
          return -1;
        if (pass == 0)
          continue;
      }
    }
    if (rc > 0)
      break;
    bool started = false, boundary = false;
    if (!inGroup) {
      takeGroupValues();
      inGroup = 1;
      started = true;
    } else if (groupCount > 0 && groupChanges()) {
      int done = finishGroup();
      if (done < 0)
        return -1;
      boundary = done > 0;
      takeGroupValues();
      started = true;
    }
    if (started && subEvalAll(1) != 0)
      return -1;
    if (subEvalAll(0) != 0)
      return -1;
    if (boundary)
      return 0;
  }
  // End of input.
  if (!inGroup) {
    if (groupCount > 0) {
      finished = 1;
      return 1;
    }
    if (subEvalAll(1) != 0)
      return -1;
  }
  finished = 1;
  int done = finishGroup();
  return done < 0 ? -1 : (done > 0 ? 0 : 1);
}

void sqlGroupIterator::cleanup()
{
  if (orderedSource != nullptr)
    orderedSource->clear();
  else
    source->cleanup();
  if (where != nullptr)
    where->cleanup();
  if (having != nullptr)
    having->cleanup();
  for (sqlProjectColumn *item = selectList; item != nullptr; item = item->next)
    item->function->cleanup();
  inGroup = finished = 0;
}
