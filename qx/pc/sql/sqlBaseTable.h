// sqlBaseTable: the abstract base table through which a plan reads rows:
// open, any number of reset and fetch cycles, close.
#ifndef QX_PC_SQL_SQLBASETABLE_H
#define QX_PC_SQL_SQLBASETABLE_H

#include "qx/pc/sql/SQL.h"

class sqlValue;

class sqlBaseTable
{
 public:
  virtual ~sqlBaseTable() {}

  virtual const char *getTableName() = 0;
  virtual int getDegree() = 0;
  // Column numbers count from 0.
  virtual const char *getColumnName(int column) = 0;
  virtual int getColumnInfo(int column, SQL::DataType *type, int *precision, int *scale,
                            int *nullable) = 0;
  virtual int getIndexDegree() = 0;
  virtual int getIndexColumnInfo(int position, SQL::IndexColumn *out) = 0;
  virtual int isUniqueIndex() = 0;
  virtual int getEstimatedSize() = 0;
  virtual int isOpen() = 0;
  virtual int open() = 0;
  virtual int reset(sqlValue **keyValues, int count, int flag) = 0;
  // 0 with a row delivered into every non-null entry of `row` (one per
  // column), 100 when there are no more rows.
  virtual int fetch(sqlValue **row) = 0;
  virtual int close() = 0;
};

#endif
