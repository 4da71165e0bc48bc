// sqlIterator: one step of a query plan (a table scan, join, grouping,
// duplicate removal, sort or select) with its result row: a descriptor and
// a value pointer per column, the values holding the current row.  The
// query owns every iterator; an iterator never deletes its children.
#ifndef QX_PC_SQL_SQLITERATOR_H
#define QX_PC_SQL_SQLITERATOR_H

#include <stdint.h>

#include "qx/pc/fc/ccVectorPV.h"
#include "qx/pc/fc/fcBuffer.h"
#include "qx/pc/sql/SQL.h"

class sqlBaseTableIterator;
class sqlFunction;
class sqlProjectColumn;
class sqlQueryRep;
class sqlScope;
class sqlValueBase;

// What a name resolves to: the names of one visible column and where it
// comes from.
struct sqlScopeInfo
{
  const char *schemaName;
  const char *tableName;
  const char *columnName;
  const char *resultName;
  int32_t indexPosition;  // among the iterator's ordering keys, -1 none
  SQL::SortOrder indexOrder;
  sqlBaseTableIterator *baseTable;
  int32_t baseColumn;
  int32_t keyPosition;    // among the base table's narrowing keys, -1 none
  int32_t groupPosition;  // among the grouping columns, -1 none

  // A fresh record: no names, no key, no base table, not grouped.
  void clear();
};

class sqlIterator
{
 public:
  enum Type
  {
    BaseTableType = 0,
    JoinType = 1,
    SelectType = 2,
    GroupType = 3,
    UniqueType = 4,
    SortType = 5,
  };

  sqlIterator(sqlQueryRep *query, Type type, int tokenIndex);
  virtual ~sqlIterator();
  sqlIterator(const sqlIterator &) = delete;
  sqlIterator &operator=(const sqlIterator &) = delete;

  // A unique iterator gives up its duplicate removal when its consumer
  // does not need it.
  virtual void neutralize() {}
  virtual int prepare(sqlScope *scope) = 0;
  virtual int execute() { return 0; }
  virtual int reset() = 0;
  // 0 a row, positive no more rows, -1 an error (recorded).
  virtual int fetch() = 0;
  virtual void cleanup() = 0;

  void setDegree(int n);
  void setIndexDegree(int n);

  // Replaces every star item of the select list by column references to
  // the source columns it names; -1 with -344 when a star names none.
  int expandProjectionList(sqlScopeInfo *source, int sourceCount, sqlProjectColumn *&list,
                           int *countOut);
  // The column references of one star item, chained first to last.
  int build_expanded_columns(int starToken, const char *schema, const char *table,
                             sqlScopeInfo *source, int sourceCount, sqlProjectColumn **first,
                             sqlProjectColumn **last, int *countOut);

  Type getType() const { return type; }
  int getTokenIndex() const { return tokenIndex; }
  int getDegree() const { return degree; }
  sqlScopeInfo *getColumnInfo() const { return (sqlScopeInfo *)columnInfo.data(); }
  sqlValueBase **getColumnValues() const { return (sqlValueBase **)columnValueArray(); }
  sqlValueBase *getColumnValue(int i) const { return (sqlValueBase *)columnValues.at(i); }
  int getIndexDegree() const { return indexDegree; }
  SQL::IndexColumn *getIndex() const { return (SQL::IndexColumn *)index.data(); }
  int isUnique() const { return uniqueFlag; }
  int getEstimatedSize() const { return estimatedSize; }
  int getScopeLevel() const { return scopeLevel; }
  int getMinCorrLevel() const { return minCorrLevel; }
  sqlQueryRep *getQuery() const { return query; }

 protected:
  void **columnValueArray() const;

  sqlQueryRep *query;
  int bindIndex;
  Type type;
  int tokenIndex;
  int degree;
  fcBuffer columnInfo;
  ccVectorPV columnValues;
  int indexDegree;
  fcBuffer index;
  int uniqueFlag;
  int estimatedSize;
  int scopeLevel;
  int minCorrLevel;
};

// Name resolution over the nested query levels being prepared.  A scope
// lives on the stack of one prepare and borrows its arrays from the
// iterators.
class sqlScope
{
 public:
  enum
  {
    MaxLevels = 8,
    NotFound = 9007,
    Found = 9008,
    Ambiguous = 9009,
    FoundBeyondBarrier = 9010,
  };

  sqlScope();

  // -1 when all levels are in use.
  int pushLevel(sqlScopeInfo *info, sqlValueBase **values, int count);
  void popLevel();
  int getCurrentLevel() const { return current; }
  void setSearchBarrier();
  void resetSearchBarrier();
  void reportCorrLevel(int level);
  int getMinReportedCorrLevel() const;
  int findName(const char *schema, const char *table, const char *column, sqlScopeInfo **infoOut,
               sqlValueBase **valueOut, int *columnOut, int *levelOut) const;
  int fuzzySearch(const char *name, int *positionOut) const;
  // 0, or -1 for a column the current level does not have.
  int accessColumn(int column, sqlScopeInfo **infoOut, sqlValueBase **valueOut,
                   int *levelOut) const;

 private:
  struct Level
  {
    sqlScopeInfo *info;
    sqlValueBase **values;
    int count;
    int barrier;
    int minCorrLevel;
  };

  Level levels[MaxLevels];
  int current;
};

#endif
