// The plan iterators that keep or reorder rows: duplicate removal for
// SELECT DISTINCT (sqlUniqueIterator), the cross product of two FROM
// inputs (sqlJoinIterator) and ORDER BY (sqlSortIterator).  Where the
// source already gives unique or ordered rows they pass rows through;
// otherwise they need a temporary table of the database.
#ifndef QX_PC_SQL_SQLROWITERATORS_H
#define QX_PC_SQL_SQLROWITERATORS_H

#include "qx/pc/sql/sqlIterator.h"

struct sqlOrderByColumn;
class sqlTempTable;

class sqlUniqueIterator : public sqlIterator
{
 public:
  sqlUniqueIterator(sqlQueryRep *query, int tokenIndex, sqlIterator *source);
  ~sqlUniqueIterator() override;

  // The consumer does not need duplicates removed: pass rows through.
  void neutralize() override { neutralized = 1; }
  int prepare(sqlScope *scope) override;
  int execute() override;
  int reset() override;
  int fetch() override;
  void cleanup() override;

  bool usesSet() const { return seen != nullptr; }

 private:
  sqlIterator *source;
  int neutralized;
  sqlTempTable *seen;
};

class sqlJoinIterator : public sqlIterator
{
 public:
  sqlJoinIterator(sqlQueryRep *query, int tokenIndex, sqlIterator *left, sqlIterator *right);
  sqlIterator *getLeft() const { return left; }
  sqlIterator *getRight() const { return right; }

  int prepare(sqlScope *scope) override;
  int execute() override;
  int reset() override;
  int fetch() override;
  void cleanup() override;

 private:
  sqlIterator *left;
  sqlIterator *right;
  sqlIterator *outer;
  sqlIterator *inner;
  int innerHadRow;
  int done;
};

class sqlSortIterator : public sqlIterator
{
 public:
  sqlSortIterator(sqlQueryRep *query, int tokenIndex, sqlIterator *source,
                  sqlOrderByColumn *orderBy);
  ~sqlSortIterator() override;

  int prepare(sqlScope *scope) override;
  int execute() override;
  int reset() override;
  int fetch() override;
  void cleanup() override;

  bool usesTable() const { return sorted != nullptr; }

 private:
  int resolveOrderBy(sqlScope *scope);
  bool is_already_ordered() const;
  int reportTableError(int code);

  sqlIterator *source;
  sqlOrderByColumn *orderBy;
  int orderByCount;
  sqlTempTable *sorted;
};

#endif
