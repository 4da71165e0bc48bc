// sqlBaseTableIterator: the leaf of a plan, reading the rows of one base
// table.  It hands the table only the columns some expression refers to,
// and narrows the scan to a key range that the WHERE condition's constant
// bounds on index columns give: positioned at the lower bound, rows outside
// skipped, and the scan ended at the first row past the upper bound of the
// leading key columns.
#ifndef QX_PC_SQL_SQLBASETABLEITERATOR_H
#define QX_PC_SQL_SQLBASETABLEITERATOR_H

#include "qx/pc/fc/ccVectorPV.h"
#include "qx/pc/fc/fcBuffer.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/sql/sqlIterator.h"

class sqlBaseTable;

class sqlBaseTableIterator : public sqlIterator
{
 public:
  enum
  {
    MaxPrefixLength = 250,
  };

  // The exposed name is the correlation name, or the table name.
  sqlBaseTableIterator(sqlQueryRep *query, int tokenIndex, const char *schema, const char *table,
                       const char *exposed);
  ~sqlBaseTableIterator() override;

  int prepare(sqlScope *scope) override;
  int execute() override;
  int reset() override;
  int fetch() override;
  void cleanup() override;

  // A column some expression needs; out of range is ignored.
  void selectColumn(int column);
  // key op v on the index column at position k: *handled 1 when the range
  // alone now guarantees it.
  int optApplyCompare(int k, SQL::CompareOp op, sqlValueBase *v, int *handled);
  // The range of a LIKE prefix: from the prefix to its successor.
  int optApplyPrefix(int k, const char *prefix, int length);

  const char *getSchemaName() const { return schema.text(); }
  bool isEmptyRange() const { return emptyRange != 0; }
  sqlValueBase *getLowerBound(int k) const { return (sqlValueBase *)lower.at(k); }
  sqlValueBase *getUpperBound(int k) const { return (sqlValueBase *)upper.at(k); }
  bool isLowerInclusive(int k) const { return bound(lowerEntries, k).inclusive != 0; }
  bool isUpperInclusive(int k) const { return bound(upperEntries, k).inclusive != 0; }

 private:
  // The row's value object of a bounded column and the bound's kind.
  struct BoundEntry
  {
    sqlValueBase *rowValue;
    int inclusive;
  };

  static BoundEntry &bound(const fcBuffer &b, int k) { return ((BoundEntry *)b.data())[k]; }
  // Whether the index column at k holds characters: its bounds are bytes,
  // compared in the byte order the table keeps its keys in.
  bool isCharKey(int k) const;
  // a against b in the order of the key at k.
  int keyCompare(int k, const sqlValueBase *a, const sqlValueBase *b) const;
  // A character bound of these bytes.
  sqlValueBase *charBound(const char *bytes, int length);
  // key op v on a character key: the byte range that holds every match.
  int applyCharCompare(int k, SQL::CompareOp op, const sqlValueBase *v);
  // key >= bytes when `from`, key below every text starting with the bytes
  // when `below`.
  void applyBytes(int k, const char *bytes, int length, bool from, bool below);
  void applyGreater(int k, sqlValueBase *v, bool inclusive);
  void applyLess(int k, sqlValueBase *v, bool inclusive);
  void storeBound(ccVectorPV &bounds, fcBuffer &entries, int k, sqlValueBase *v, bool inclusive);
  int reportTableError(int code);
  // Whether the current row lies in the range; a row past the upper bound
  // of the leading key columns ends the scan.
  bool rowQualifies();

  fcString schema;
  fcString table;
  fcString exposed;
  sqlBaseTable *tableP;
  ccVectorPV selected;
  int emptyRange;
  int rangeSet;
  int scanEnded;
  ccVectorPV lower;
  int lowerPrefix;
  int lowerInclusive;
  ccVectorPV upper;
  int upperPrefix;
  fcBuffer lowerEntries;
  fcBuffer upperEntries;
};

#endif
