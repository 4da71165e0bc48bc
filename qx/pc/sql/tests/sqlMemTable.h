// An in-memory base table for the SQL tests and the database that hands it
// out.
#ifndef QX_PC_SQL_TESTS_SQLMEMTABLE_H
#define QX_PC_SQL_TESTS_SQLMEMTABLE_H

#include <string.h>

#include <string>
#include <vector>

#include "qx/pc/sql/sqlBaseTable.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"

// Table T: K INTEGER (the key, unless the key column is set), NAME
// VARCHAR(10), V INTEGER; rows in key order.  It counts its opens and the
// rows it hands out, and ignores positioning (the scan filters).
class MemTable : public sqlBaseTable
{
 public:
  struct Row
  {
    int k;
    std::string name;
    int v;
  };

  MemTable(std::vector<Row> r, int order, int key)
    : rows(std::move(r)), keyOrder(order), keyColumn(key)
  {
  }
  const char *getTableName() override { return "T"; }
  int getDegree() override { return 3; }
  const char *getColumnName(int c) override
  {
    static const char *const Names[3] = {"K", "NAME", "V"};
    return Names[c];
  }
  int getColumnInfo(int c, SQL::DataType *type, int *precision, int *scale, int *nullable) override
  {
    *type = c == 1 ? SQL::VARCHAR : SQL::INTEGER;
    *precision = c == 1 ? 10 : 0;
    *scale = 0;
    *nullable = 1;
    return 0;
  }
  int getIndexDegree() override { return 1; }
  int getIndexColumnInfo(int, SQL::IndexColumn *out) override
  {
    *out = SQL::IndexColumn{keyColumn, keyOrder};
    return 0;
  }
  int isUniqueIndex() override { return 0; }
  int getEstimatedSize() override { return (int)rows.size(); }
  int isOpen() override { return open_; }
  int open() override
  {
    if (open_)
      return -411;
    open_ = 1;
    opens++;
    return 0;
  }
  int reset(sqlValue **, int, int) override
  {
    next = 0;
    return 0;
  }
  int fetch(sqlValue **row) override
  {
    if (next >= rows.size())
      return 100;
    const Row &r = rows[next++];
    handedOut++;
    if (row[0] != nullptr)
      r.k == RowsIterator::Null ? row[0]->nullify() : (void)row[0]->setInteger(r.k);
    if (row[1] != nullptr)
      row[1]->setChar(r.name.data(), (int)r.name.size());
    if (row[2] != nullptr)
      row[2]->setInteger(r.v);
    fetchedColumns = (row[0] != nullptr) + (row[1] != nullptr) + (row[2] != nullptr);
    return 0;
  }
  int close() override
  {
    open_ = 0;
    return 0;
  }

  std::vector<Row> rows;
  int keyOrder;
  int keyColumn;
  size_t next = 0;
  int open_ = 0;
  int opens = 0;
  int handedOut = 0;
  int fetchedColumns = 0;
};

// A database whose schema VESK holds the table T (and whose temporary
// tables sort integer rows); it keeps the last table
// it handed out for the test to inspect (the scan owns it).
class MemDatabase : public SortingDatabase
{
 public:
  int accessBaseTable(const char *schema, const char *name, sqlBaseTable **out) override
  {
    if (strcmp(schema, "VESK") != 0 || strcmp(name, "T") != 0)
      return -343;
    last = new MemTable(rows, order, keyColumn);
    *out = last;
    return 0;
  }

  std::vector<MemTable::Row> rows;
  int order = 0;
  int keyColumn = 0;
  MemTable *last = nullptr;
};

#endif
