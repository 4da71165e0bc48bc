#include "qx/pc/sql/sqlBaseTableIterator.h"

#include <string.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/sqlBaseTable.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlValueBase.h"

sqlBaseTableIterator::sqlBaseTableIterator(sqlQueryRep *q, int token, const char *s,
                                           const char *t, const char *e)
  : sqlIterator(q, BaseTableType, token),
    schema(s, fcString::PrivateFresh),
    table(t, fcString::PrivateFresh),
    exposed(e, fcString::PrivateFresh),
    tableP(nullptr),
    emptyRange(0),
    rangeSet(0),
    scanEnded(0),
    lowerPrefix(0),
    lowerInclusive(1),
    upperPrefix(0)
{
}

sqlBaseTableIterator::~sqlBaseTableIterator()
{
  delete tableP;
}

int sqlBaseTableIterator::reportTableError(int code)
{
  query->logIdError(code, tokenIndex, table.text());
  return -1;
}

int sqlBaseTableIterator::prepare(sqlScope *scope)
{
  sqlDatabase *db = query->getDatabase();
  if (db == nullptr)
    return reportTableError(-343);
  int rc;
  if (schema.length() > 0) {
    rc = db->accessBaseTable(schema.text(), table.text(), &tableP);
  } else {
    fcString tried = query->getDefaultSchema();
    rc = db->accessBaseTable(tried.text(), table.text(), &tableP);
    const char *catalog = db->getCatalogSchemaName();
    if (rc == -343 && catalog != nullptr) {
      tried = catalog;
      rc = db->accessBaseTable(tried.text(), table.text(), &tableP);
    }
    if (rc == 0)
      schema = tried;
  }
  if (rc != 0) {
    tableP = nullptr;
    return reportTableError(rc);
  }

  int n = tableP->getDegree();
  setDegree(n);
  selected.setSize(n);
  for (int i = 0; i < n; i++) {
    SQL::DataType type;
    int precision = 0, scale = 0, nullable = 0;
    sqlValueBase *v = nullptr;
    if (tableP->getColumnInfo(i, &type, &precision, &scale, &nullable) == 0)
      v = sqlValueBase::create(query, type, precision, scale);
    if (v == nullptr)
      return reportTableError(-411);
    selected[i] = nullptr;
    getColumnValues()[i] = v;
    sqlScopeInfo &info = getColumnInfo()[i];
    info.clear();
    info.schemaName = schema.text();
    info.tableName = exposed.text();
    info.columnName = tableP->getColumnName(i);
    info.baseTable = this;
    info.baseColumn = i;
  }

  int keys = tableP->getIndexDegree();
  if (keys > 0) {
    setIndexDegree(keys);
    lower.setSize(keys);
    upper.setSize(keys);
    lowerEntries.ensureCapacity(keys * (int)sizeof(BoundEntry), fcBuffer::Discard);
    upperEntries.ensureCapacity(keys * (int)sizeof(BoundEntry), fcBuffer::Discard);
    for (int k = 0; k < keys; k++) {
      SQL::IndexColumn ic{-1, 0};
      if (tableP->getIndexColumnInfo(k, &ic) != 0 || ic.column < 0 || ic.column >= n)
        return reportTableError(-411);
      getIndex()[k] = ic;
      sqlScopeInfo &info = getColumnInfo()[ic.column];
      info.indexPosition = k;
      info.indexOrder = ic.order == 0 ? SQL::Ascending : SQL::Descending;
      info.keyPosition = k;
      lower[k] = upper[k] = nullptr;
      bound(lowerEntries, k) = BoundEntry{nullptr, 0};
      bound(upperEntries, k) = BoundEntry{nullptr, 0};
    }
    uniqueFlag = tableP->isUniqueIndex() ? 1 : 0;
  }
  estimatedSize = tableP->getEstimatedSize();
  scopeLevel = minCorrLevel = scope->getCurrentLevel();
  return 0;
}

void sqlBaseTableIterator::selectColumn(int column)
{
  if (column >= 0 && column < degree)
    selected[column] = getColumnValues()[column];
}

void sqlBaseTableIterator::storeBound(ccVectorPV &bounds, fcBuffer &entries, int k,
                                      sqlValueBase *v, bool inclusive)
{
  bounds[k] = v;
  bound(entries, k) = BoundEntry{getColumnValues()[getIndex()[k].column], inclusive ? 1 : 0};
  rangeSet = 1;
}

bool sqlBaseTableIterator::isCharKey(int k) const
{
  return getColumnValues()[getIndex()[k].column]->isChar();
}

int sqlBaseTableIterator::keyCompare(int k, const sqlValueBase *a, const sqlValueBase *b) const
{
  if (!isCharKey(k))
    return a->compare(b);
  int an = a->getCharLength(), bn = b->getCharLength();
  int c = memcmp(a->getCharPtr(), b->getCharPtr(), (size_t)(an < bn ? an : bn));
  if (c == 0)
    c = an - bn;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

sqlValueBase *sqlBaseTableIterator::charBound(const char *bytes, int length)
{
  sqlValueBase *v = new (__FILE__, __LINE__, 0) sqlCharValue(query, length, SQL::FixedLength);
  v->setChar(bytes, length);
  return v;
}

// key > v (or >= v when inclusive).
void sqlBaseTableIterator::applyGreater(int k, sqlValueBase *v, bool inclusive)
{
  sqlValueBase *u = getUpperBound(k), *l = getLowerBound(k);
  if (u != nullptr) {
    int c = keyCompare(k, v, u);
    if (c > 0 || (c == 0 && (!inclusive || !isUpperInclusive(k)))) {
      emptyRange = 1;
      return;
    }
  }
  int c = l != nullptr ? keyCompare(k, v, l) : 1;
  if (c > 0 || (!inclusive && c == 0 && isLowerInclusive(k)))
    storeBound(lower, lowerEntries, k, v, inclusive);
}

// key < v (or <= v when inclusive).
void sqlBaseTableIterator::applyLess(int k, sqlValueBase *v, bool inclusive)
{
  sqlValueBase *l = getLowerBound(k), *u = getUpperBound(k);
  if (l != nullptr) {
    int c = keyCompare(k, v, l);
    if (c < 0 || (c == 0 && (!inclusive || !isLowerInclusive(k)))) {
      emptyRange = 1;
      return;
    }
  }
  int c = u != nullptr ? keyCompare(k, v, u) : -1;
  if (c < 0 || (!inclusive && c == 0 && isUpperInclusive(k)))
    storeBound(upper, upperEntries, k, v, inclusive);
}

int sqlBaseTableIterator::optApplyCompare(int k, SQL::CompareOp op, sqlValueBase *v, int *handled)
{
  *handled = 0;
  if (k < 0 || k >= indexDegree || getIndex()[k].order != 0)
    return 0;
  if (isCharKey(k))
    return applyCharCompare(k, op, v);
  *handled = 1;
  if (emptyRange)
    return 0;
  switch (op) {
    case SQL::Equal:
      applyGreater(k, v, true);
      if (!emptyRange)
        applyLess(k, v, true);
      break;
    case SQL::Less:
      applyLess(k, v, false);
      break;
    case SQL::LessEqual:
      applyLess(k, v, true);
      break;
    case SQL::Greater:
      applyGreater(k, v, false);
      break;
    case SQL::GreaterEqual:
      applyGreater(k, v, true);
      break;
    default:
      break;
  }
  return 0;
}

// The table keeps character keys in byte order, while the comparison pads
// the shorter text with blanks: 'ab\x01' is below 'ab' for the comparison
// and above it in the table.  The range is therefore only a byte range that
// holds every match, and the comparison stays in the condition.  Up to the
// first byte of v that is a blank or below, the comparison and the byte
// order agree: a key below those bytes in byte order is below v, and a key
// above every text that starts with them is above v.
int sqlBaseTableIterator::applyCharCompare(int k, SQL::CompareOp op, const sqlValueBase *v)
{
  if (emptyRange || !v->isChar() || v->isNull())
    return 0;
  const char *text = v->getCharPtr();
  int n = 0;
  while (n < v->getCharLength() && n < MaxPrefixLength && (unsigned char)text[n] > ' ')
    n++;
  bool from = op == SQL::Equal || op == SQL::Greater || op == SQL::GreaterEqual;
  bool below = op == SQL::Equal || op == SQL::Less || op == SQL::LessEqual;
  applyBytes(k, text, n, from, below);
  return 0;
}

void sqlBaseTableIterator::applyBytes(int k, const char *bytes, int length, bool from,
                                      bool below)
{
  if (emptyRange || length <= 0 || length > MaxPrefixLength)
    return;
  if (from)
    applyGreater(k, charBound(bytes, length), true);
  if (!below || emptyRange)
    return;
  // Every text that starts with the bytes lies below their successor.
  char next[MaxPrefixLength];
  memcpy(next, bytes, (size_t)length);
  int i = length - 1;
  while (i >= 0 && (unsigned char)next[i] == 255)
    next[i--] = 0;
  if (i < 0)
    return;
  next[i] = (char)((unsigned char)next[i] + 1);
  applyLess(k, charBound(next, i + 1), false);
}

int sqlBaseTableIterator::optApplyPrefix(int k, const char *prefix, int length)
{
  if (k < 0 || k >= indexDegree || getIndex()[k].order != 0 || !isCharKey(k))
    return 0;
  applyBytes(k, prefix, length, true, true);
  return 0;
}

int sqlBaseTableIterator::execute()
{
  if (emptyRange)
    return 0;
  lowerPrefix = 0;
  lowerInclusive = 0;
  bool allExclusive = true;
  for (int k = 0; k < indexDegree && getLowerBound(k) != nullptr; k++) {
    if (isLowerInclusive(k)) {
      // Positioning at (>5, >=2) can only use the exclusive leading part.
      if (k > 0 && allExclusive)
        break;
      lowerInclusive = 1;
      allExclusive = false;
    }
    lowerPrefix++;
  }
  upperPrefix = 0;
  for (int k = 0; k < indexDegree && getUpperBound(k) != nullptr; k++) {
    upperPrefix++;
    if (!isUpperInclusive(k))
      break;
  }
  int rc = tableP->open();
  return rc != 0 ? reportTableError(rc) : 0;
}

int sqlBaseTableIterator::reset()
{
  if (emptyRange)
    return 0;
  scanEnded = 0;
  sqlValue **keys = indexDegree > 0 ? (sqlValue **)&lower[0] : nullptr;
  int rc = tableP->reset(keys, lowerPrefix, lowerInclusive);
  return rc != 0 ? reportTableError(rc) : 0;
}

bool sqlBaseTableIterator::rowQualifies()
{
  bool allEqual = true;
  for (int k = 0; k < indexDegree; k++) {
    sqlValueBase *u = getUpperBound(k);
    if (u != nullptr) {
      const BoundEntry &e = bound(upperEntries, k);
      if (e.rowValue->isNull())
        return false;
      int c = keyCompare(k, e.rowValue, u);
      if (c > 0 || (c == 0 && !e.inclusive)) {
        if (allEqual && k < upperPrefix)
          scanEnded = 1;
        return false;
      }
      if (c < 0)
        allEqual = false;
    }
    sqlValueBase *l = getLowerBound(k);
    if (l != nullptr) {
      const BoundEntry &e = bound(lowerEntries, k);
      if (e.rowValue->isNull())
        return false;
      int c = keyCompare(k, e.rowValue, l);
      if (c < 0 || (c == 0 && !e.inclusive))
        return false;
    }
  }
  return true;
}

int sqlBaseTableIterator::fetch()
{
  if (emptyRange || scanEnded)
    return 1;
  sqlValue **row = degree > 0 ? (sqlValue **)&selected[0] : nullptr;
  for (;;) {
    int rc = tableP->fetch(row);
    if (rc == 100)
      return 1;
    if (rc != 0)
      return reportTableError(rc);
    if (!rangeSet)
      return 0;
    if (query->isCancelled()) {
      query->logRC(-421);
      return -1;
    }
    if (rowQualifies())
      return 0;
    if (scanEnded)
      return 1;
  }
}

void sqlBaseTableIterator::cleanup()
{
  if (tableP != nullptr && tableP->isOpen())
    tableP->close();
}
