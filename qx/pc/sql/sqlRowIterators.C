#include "qx/pc/sql/sqlRowIterators.h"

#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlParseRecords.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlTree.h"
#include "qx/pc/sql/sqlTempTable.h"
#include "qx/pc/sql/sqlValueBase.h"

namespace {

void returnTable(sqlQueryRep *query, sqlTempTable *table)
{
  if (table != nullptr && query->getDatabase() != nullptr)
    query->getDatabase()->destroyTempTable(table);
}

int createTable(sqlQueryRep *query, sqlValueBase **columns, int count,
                const SQL::IndexColumn *index, int indexCount, int unique, sqlTempTable **out)
{
  sqlDatabase *db = query->getDatabase();
  int rc = db != nullptr
             ? db->createTempTable(count, (sqlValue **)columns, indexCount, index, unique, out)
             : -412;
  if (rc != 0)
    *out = nullptr;
  return rc;
}

bool cancelled(sqlQueryRep *query)
{
  if (!query->isCancelled())
    return false;
  query->logRC(-421);
  return true;
}

}  // namespace

// Duplicate removal.

sqlUniqueIterator::sqlUniqueIterator(sqlQueryRep *q, int token, sqlIterator *src)
  : sqlIterator(q, UniqueType, token), source(src), neutralized(0), seen(nullptr)
{
}

sqlUniqueIterator::~sqlUniqueIterator()
{
  returnTable(query, seen);
}

int sqlUniqueIterator::prepare(sqlScope *scope)
{
  if (source->prepare(scope) != 0)
    return -1;
  estimatedSize = source->getEstimatedSize();
  int n = source->getDegree();
  setDegree(n);
  for (int i = 0; i < n; i++) {
    getColumnInfo()[i] = source->getColumnInfo()[i];
    getColumnValues()[i] = source->getColumnValue(i);
  }
  scopeLevel = source->getScopeLevel();
  minCorrLevel = source->getMinCorrLevel();
  if (neutralized || (query->getOptimizationLevel() > 0 && source->isUnique())) {
    setIndexDegree(source->getIndexDegree());
    for (int k = 0; k < indexDegree; k++)
      getIndex()[k] = source->getIndex()[k];
    uniqueFlag = source->isUnique();
    return 0;
  }
  SQL::IndexColumn index[64];
  int keys = n < 64 ? n : 64;
  for (int i = 0; i < keys; i++)
    index[i] = SQL::IndexColumn{i, SQL::Ascending};
  int rc = createTable(query, source->getColumnValues(), n, index, keys, 1, &seen);
  if (rc != 0) {
    query->logError(rc, tokenIndex, "SELECT");
    return -1;
  }
  uniqueFlag = 1;
  return 0;
}

int sqlUniqueIterator::execute()
{
  return source->execute();
}

int sqlUniqueIterator::reset()
{
  if (seen != nullptr)
    seen->clear();
  return source->reset();
}

int sqlUniqueIterator::fetch()
{
  if (seen == nullptr)
    return source->fetch();
  for (;;) {
    int rc = source->fetch();
    if (rc != 0)
      return rc < 0 ? -1 : 1;
    if (cancelled(query))
      return -1;
    int duplicate = 0;
    int code = seen->insert((const sqlValue **)source->getColumnValues(), &duplicate);
    if (code != 0) {
      query->logError(code, tokenIndex, "SELECT");
      return -1;
    }
    if (!duplicate)
      return 0;
  }
}

void sqlUniqueIterator::cleanup()
{
  if (seen != nullptr)
    seen->clear();
  source->cleanup();
}

// Join.

sqlJoinIterator::sqlJoinIterator(sqlQueryRep *q, int token, sqlIterator *l, sqlIterator *r)
  : sqlIterator(q, JoinType, token),
    left(l),
    right(r),
    outer(nullptr),
    inner(nullptr),
    innerHadRow(0),
    done(0)
{
}

int sqlJoinIterator::prepare(sqlScope *scope)
{
  if (left->prepare(scope) != 0 || right->prepare(scope) != 0)
    return -1;
  int nl = left->getDegree(), nr = right->getDegree();
  setDegree(nl + nr);
  for (int i = 0; i < nl + nr; i++) {
    sqlIterator *from = i < nl ? left : right;
    int j = i < nl ? i : i - nl;
    getColumnInfo()[i] = from->getColumnInfo()[j];
    getColumnValues()[i] = from->getColumnValue(j);
  }
  int sl = left->getEstimatedSize(), sr = right->getEstimatedSize();
  estimatedSize = sl > sr ? sl : sr;
  // The smaller input is the one read again for every outer row.
  outer = sr > sl ? right : left;
  inner = outer == left ? right : left;
  // The pairs come in the outer input's order only: the inner input's
  // columns are no ordering keys of the join (a select over it would
  // otherwise take the inner table's order for its own and skip a sort).
  for (int i = 0; i < nl + nr; i++)
    if ((i < nl ? left : right) == inner) {
      getColumnInfo()[i].indexPosition = -1;
      getColumnInfo()[i].indexOrder = SQL::Ascending;
    }
  setIndexDegree(outer->getIndexDegree());
  for (int k = 0; k < indexDegree; k++) {
    SQL::IndexColumn ic = outer->getIndex()[k];
    if (outer == right)
      ic.column += nl;
    getIndex()[k] = ic;
  }
  uniqueFlag = 0;
  scopeLevel = scope->getCurrentLevel();
  minCorrLevel = left->getMinCorrLevel() < right->getMinCorrLevel() ? left->getMinCorrLevel()
                                                                    : right->getMinCorrLevel();
  return 0;
}

int sqlJoinIterator::execute()
{
  return outer->execute() != 0 || inner->execute() != 0 ? -1 : 0;
}

int sqlJoinIterator::reset()
{
  done = innerHadRow = 0;
  if (outer->reset() != 0 || inner->reset() != 0)
    return -1;
  int rc = outer->fetch();
  if (rc < 0)
    return -1;
  if (rc > 0)
    done = 1;
  return 0;
}

int sqlJoinIterator::fetch()
{
  if (done)
    return 1;
  int rc = inner->fetch();
  if (rc < 0)
    return -1;
  if (rc == 0) {
    innerHadRow = 1;
    return 0;
  }
  // The inner input is exhausted; an inner input without any row is empty.
  if (!innerHadRow) {
    done = 1;
    return 1;
  }
  innerHadRow = 0;
  rc = outer->fetch();
  if (rc == 0 && inner->reset() == 0)
    rc = inner->fetch();
  else if (rc == 0)
    rc = -1;
  if (rc < 0)
    return -1;
  if (rc > 0) {
    done = 1;
    return 1;
  }
  innerHadRow = 1;
  return 0;
}

void sqlJoinIterator::cleanup()
{
  outer->cleanup();
  inner->cleanup();
}

// Sorting.

sqlSortIterator::sqlSortIterator(sqlQueryRep *q, int token, sqlIterator *src,
                                 sqlOrderByColumn *list)
  : sqlIterator(q, SortType, token), source(src), orderBy(list), orderByCount(0), sorted(nullptr)
{
  for (sqlOrderByColumn *c = list; c != nullptr; c = c->next)
    orderByCount++;
}

sqlSortIterator::~sqlSortIterator()
{
  returnTable(query, sorted);
}

int sqlSortIterator::reportTableError(int code)
{
  query->logError(code, tokenIndex, "ORDER");
  return -1;
}

int sqlSortIterator::resolveOrderBy(sqlScope *scope)
{
  int n = source->getDegree();
  if (scope->pushLevel(source->getColumnInfo(), source->getColumnValues(), n) != 0) {
    query->logError(-336, tokenIndex, "ORDER");
    return -1;
  }
  scope->setSearchBarrier();
  int k = 0, rc = 0;
  for (sqlOrderByColumn *c = orderBy; c != nullptr; c = c->next, k++) {
    int column = -1, code = 0;
    const char *schema = query->lex_get_high_name(c->token);
    const char *table = query->lex_get_middle_name(c->token);
    const char *name = query->lex_get_low_name(c->token);
    if (query->lex_is_integer(c->token)) {
      int position = sqlTree::read_unsigned(query->getLexer(), c->token);
      column = position - 1;
      if (column < 0 || column >= n)
        code = -344;
    } else {
      int found;
      if (schema[0] != '\0' || table[0] != '\0') {
        sqlScopeInfo *info;
        sqlValueBase *value;
        int level;
        found = scope->findName(schema, table, name, &info, &value, &column, &level);
      } else {
        found = scope->fuzzySearch(name, &column);
      }
      code = found == sqlScope::NotFound             ? -351
             : found == sqlScope::Ambiguous          ? -345
             : found == sqlScope::FoundBeyondBarrier ? -346
                                                     : 0;
    }
    for (int j = 0; code == 0 && j < k; j++)
      if (getIndex()[j].column == column)
        code = -347;
    if (code != 0) {
      query->logIdError(code, c->token, query->lex_get_value(c->token, ""));
      rc = -1;
      break;
    }
    getIndex()[k] = SQL::IndexColumn{column, c->order};
  }
  scope->popLevel();
  return rc;
}

bool sqlSortIterator::is_already_ordered() const
{
  if (source->getIndexDegree() < orderByCount)
    return false;
  for (int k = 0; k < orderByCount; k++) {
    const SQL::IndexColumn &a = source->getIndex()[k], &b = getIndex()[k];
    if (a.column != b.column || (a.order != 0) != (b.order != 0))
      return false;
  }
  return true;
}

int sqlSortIterator::prepare(sqlScope *scope)
{
  bool absorbed = source->getType() == UniqueType;
  if (absorbed)
    source->neutralize();
  if (source->prepare(scope) != 0)
    return -1;
  estimatedSize = source->getEstimatedSize();
  setIndexDegree(orderByCount);
  if (resolveOrderBy(scope) != 0)
    return -1;
  int n = source->getDegree();
  setDegree(n);
  scopeLevel = source->getScopeLevel();
  minCorrLevel = source->getMinCorrLevel();
  if (query->getOptimizationLevel() > 0 && !absorbed && is_already_ordered()) {
    for (int i = 0; i < n; i++) {
      getColumnInfo()[i] = source->getColumnInfo()[i];
      getColumnValues()[i] = source->getColumnValue(i);
    }
    uniqueFlag = source->isUnique();
    return 0;
  }
  for (int i = 0; i < n; i++) {
    const sqlScopeInfo &s = source->getColumnInfo()[i];
    sqlScopeInfo &info = getColumnInfo()[i];
    info.clear();
    info.schemaName = s.schemaName;
    info.tableName = s.tableName;
    info.columnName = s.columnName;
    info.resultName = s.resultName;
    getColumnValues()[i] = source->getColumnValue(i)->cloneType();
  }
  int rc = createTable(query, source->getColumnValues(), n, getIndex(), orderByCount,
                       absorbed ? 1 : 0, &sorted);
  if (rc != 0)
    return reportTableError(rc);
  uniqueFlag = absorbed ? 1 : 0;
  return 0;
}

int sqlSortIterator::execute()
{
  if (source->execute() != 0)
    return -1;
  if (sorted == nullptr)
    return 0;
  if (source->reset() != 0)
    return -1;
  int rc;
  while ((rc = source->fetch()) == 0) {
    if (cancelled(query))
      return -1;
    int duplicate = 0;
    int code = sorted->insert((const sqlValue **)source->getColumnValues(), &duplicate);
    if (code != 0)
      return reportTableError(code);
  }
  if (rc < 0)
    return -1;
  int code = sorted->finishLoad();
  source->cleanup();
  return code != 0 ? reportTableError(code) : 0;
}

int sqlSortIterator::reset()
{
  if (sorted == nullptr)
    return source->reset();
  int code = sorted->rewind();
  return code != 0 ? reportTableError(code) : 0;
}

int sqlSortIterator::fetch()
{
  if (sorted == nullptr)
    return source->fetch();
  int code = sorted->fetch((sqlValue **)getColumnValues());
  if (code == 100)
    return 1;
  return code != 0 ? reportTableError(code) : 0;
}

void sqlSortIterator::cleanup()
{
  if (sorted != nullptr)
    sorted->clear();
  else
    source->cleanup();
}
