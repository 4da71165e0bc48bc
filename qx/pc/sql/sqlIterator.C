#include "qx/pc/sql/sqlIterator.h"

#include <string.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcRC.h"
#include "qx/pc/sql/sqlConditionalFunctions.h"
#include "qx/pc/sql/sqlParseRecords.h"
#include "qx/pc/sql/sqlQueryRep.h"

void sqlScopeInfo::clear()
{
  schemaName = nullptr;
  tableName = nullptr;
  columnName = nullptr;
  resultName = nullptr;
  indexPosition = -1;
  indexOrder = SQL::Ascending;
  baseTable = nullptr;
  baseColumn = -1;
  keyPosition = -1;
  groupPosition = -1;
}

sqlIterator::sqlIterator(sqlQueryRep *q, Type t, int token)
  : query(q),
    bindIndex(q->bindIterator(this)),
    type(t),
    tokenIndex(token),
    degree(0),
    columnInfo(),
    columnValues(),
    indexDegree(0),
    index(),
    uniqueFlag(0),
    estimatedSize(1),
    scopeLevel(-1),
    minCorrLevel(-1)
{
}

sqlIterator::~sqlIterator()
{
  query->unbindIterator(bindIndex);
}

void sqlIterator::setDegree(int n)
{
  degree = n;
  columnInfo.ensureCapacity(n * (int)sizeof(sqlScopeInfo), fcBuffer::Keep);
  columnValues.setSize(n);
}

void sqlIterator::setIndexDegree(int n)
{
  indexDegree = n;
  index.ensureCapacity(n * (int)sizeof(SQL::IndexColumn), fcBuffer::Keep);
}

void **sqlIterator::columnValueArray() const
{
  ccVectorPV &v = const_cast<ccVectorPV &>(columnValues);
  return v.slots() > 0 ? &v[0] : nullptr;
}

namespace {

// A qualifier that is given and not empty must equal the column's name.
bool qualifierMatches(const char *wanted, const char *have)
{
  if (wanted == nullptr || wanted[0] == '\0')
    return true;
  return have != nullptr && strcmp(wanted, have) == 0;
}

bool presentAndEqual(const char *a, const char *b)
{
  return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

}  // namespace

int sqlIterator::build_expanded_columns(int starToken, const char *schema, const char *table,
                                        sqlScopeInfo *source, int sourceCount,
                                        sqlProjectColumn **first, sqlProjectColumn **last,
                                        int *countOut)
{
  *first = *last = nullptr;
  int n = 0;
  for (int i = 0; i < sourceCount; i++) {
    if (!qualifierMatches(schema, source[i].schemaName) ||
        !qualifierMatches(table, source[i].tableName))
      continue;
    sqlFunction *f = new (__FILE__, __LINE__, 0) sqlColValFunction(query, starToken, i);
    sqlProjectColumn *item = query->buildProjectColumn(f, -1);
    if (*last != nullptr)
      (*last)->next = item;
    else
      *first = item;
    *last = item;
    n++;
  }
  *countOut = n;
  if (n == 0) {
    query->logIdError(-344, starToken, query->lex_get_value(starToken, "*"));
    return -1;
  }
  return 0;
}

int sqlIterator::expandProjectionList(sqlScopeInfo *source, int sourceCount,
                                      sqlProjectColumn *&list, int *countOut)
{
  int total = 0;
  sqlProjectColumn **link = &list;
  while (*link != nullptr) {
    sqlProjectColumn *item = *link;
    if (item->function != nullptr) {
      total++;
      link = &item->next;
      continue;
    }
    sqlProjectColumn *first, *last;
    int n;
    if (build_expanded_columns(item->starToken, item->schema, item->table, source, sourceCount,
                               &first, &last, &n) != 0)
      return -1;
    last->next = item->next;
    *link = first;
    link = &last->next;
    total += n;
  }
  *countOut = total;
  return 0;
}

sqlScope::sqlScope() : current(-1)
{
}

int sqlScope::pushLevel(sqlScopeInfo *info, sqlValueBase **values, int count)
{
  if (current + 1 >= MaxLevels)
    return -1;
  current++;
  levels[current] = Level{info, values, count, 0, current};
  return 0;
}

void sqlScope::popLevel()
{
  if (current >= 0)
    current--;
}

void sqlScope::setSearchBarrier()
{
  if (current >= 0)
    levels[current].barrier = 1;
}

void sqlScope::resetSearchBarrier()
{
  if (current >= 0)
    levels[current].barrier = 0;
}

void sqlScope::reportCorrLevel(int level)
{
  if (current < 0)
    return;
  if (level < 0)
    level = 0;
  if (level < levels[current].minCorrLevel)
    levels[current].minCorrLevel = level;
}

int sqlScope::getMinReportedCorrLevel() const
{
  return current >= 0 ? levels[current].minCorrLevel : 0;
}

int sqlScope::findName(const char *schema, const char *table, const char *column,
                       sqlScopeInfo **infoOut, sqlValueBase **valueOut, int *columnOut,
                       int *levelOut) const
{
  int result = NotFound;
  bool barrierPassed = false;
  for (int l = current; l >= 0 && column != nullptr && column[0] != '\0'; l--) {
    const Level &lv = levels[l];
    int firstMatch = -1;
    for (int c = 0; c < lv.count; c++) {
      const sqlScopeInfo &ci = lv.info[c];
      if (!qualifierMatches(schema, ci.schemaName) || !qualifierMatches(table, ci.tableName) ||
          ci.columnName == nullptr || strcmp(column, ci.columnName) != 0)
        continue;
      if (firstMatch < 0) {
        firstMatch = c;
        result = barrierPassed ? FoundBeyondBarrier : Found;
        *infoOut = &lv.info[c];
        *valueOut = lv.values != nullptr ? lv.values[c] : nullptr;
        *columnOut = c;
        *levelOut = l;
        if (fcRC::rc_handleRCFcn != nullptr)
          fcRC::rc_handleRCFcn(result);
        if (result == FoundBeyondBarrier)
          return result;
        continue;
      }
      const sqlScopeInfo &fi = lv.info[firstMatch];
      if (!(presentAndEqual(fi.schemaName, ci.schemaName) &&
            presentAndEqual(fi.tableName, ci.tableName))) {
        result = Ambiguous;
        if (fcRC::rc_handleRCFcn != nullptr)
          fcRC::rc_handleRCFcn(result);
        return result;
      }
    }
    if (firstMatch >= 0)
      return result;
    if (lv.barrier)
      barrierPassed = true;
  }
  if (fcRC::rc_handleRCFcn != nullptr)
    fcRC::rc_handleRCFcn(result);
  return result;
}

int sqlScope::fuzzySearch(const char *name, int *positionOut) const
{
  if (current < 0)
    return NotFound;
  const Level &lv = levels[current];
  for (int pass = 0; pass < 2; pass++) {
    int first = -1;
    for (int c = 0; c < lv.count; c++) {
      const sqlScopeInfo &ci = lv.info[c];
      const char *have = pass == 0 ? ci.resultName : ci.columnName;
      if (have == nullptr || strcmp(have, name) != 0)
        continue;
      if (first < 0) {
        first = c;
        continue;
      }
      const sqlScopeInfo &fi = lv.info[first];
      bool same = presentAndEqual(fi.schemaName, ci.schemaName) &&
                  presentAndEqual(fi.tableName, ci.tableName) &&
                  (pass == 1 || presentAndEqual(fi.columnName, ci.columnName));
      if (!same)
        return Ambiguous;
    }
    if (first >= 0) {
      *positionOut = first;
      return Found;
    }
  }
  return NotFound;
}

int sqlScope::accessColumn(int column, sqlScopeInfo **infoOut, sqlValueBase **valueOut,
                           int *levelOut) const
{
  if (current < 0 || column < 0 || column >= levels[current].count)
    return -1;
  *infoOut = &levels[current].info[column];
  *valueOut = levels[current].values != nullptr ? levels[current].values[column] : nullptr;
  *levelOut = current;
  return 0;
}
