// Cells of engine values for the SQL tests (numbers by value, the rest by
// text) and a sorted temporary table of them.
#ifndef QX_PC_SQL_TESTS_SQLCELLS_H
#define QX_PC_SQL_TESTS_SQLCELLS_H

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/pc/sql/sqlTempTable.h"
#include "qx/pc/sql/sqlValueBase.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

namespace sqlgen {

// One cell: its text (the engine's input form and, quoted, the oracle's),
// and for numbers its value, by which cells sort.
struct Cell
{
  bool null = true;
  bool number = false;
  long double value = 0;
  std::string text;
};

inline int compareCells(const Cell &a, const Cell &b)
{
  if (a.null || b.null)
    return a.null == b.null ? 0 : (a.null ? -1 : 1);
  if (a.number && b.number)
    return a.value < b.value ? -1 : (a.value > b.value ? 1 : 0);
  int c = a.text.compare(b.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The cell of an engine value: numbers by value, the rest by text.
inline Cell cellOf(const sqlValueBase *v)
{
  Cell c;
  if (v->isNull())
    return c;
  c.null = false;
  if (v->isChar()) {
    c.text.assign(v->getCharPtr(), (size_t)v->getCharLength());
    return c;
  }
  c.text = textOf(*v);
  if (v->isNumber()) {
    c.number = true;
    c.value = v->isFloat() ? (long double)v->getFloat() : strtold(c.text.c_str(), nullptr);
  }
  return c;
}

// Writes a cell into an engine value (which has the column's type).
inline int storeCell(const Cell &c, sqlValue *target)
{
  sqlValueBase *v = static_cast<sqlValueBase *>(target);
  if (c.null) {
    v->nullify();
    return 0;
  }
  if (v->isChar())
    return v->setChar(c.text.data(), (int)c.text.size()) < 0 ? -1 : 0;
  if (v->isFloat())
    return v->setFloat((double)c.value);
  return v->fromChar(c.text.data(), (int)c.text.size());
}

// A temporary table of any column types, sorted by its index at the end
// of the load (NULL first ascending); a unique table refuses a row equal
// to one it holds.
class SortedCells : public sqlTempTable
{
 public:
  SortedCells(int n, std::vector<SQL::IndexColumn> keys, int isUnique)
    : columns(n), index(std::move(keys)), unique(isUnique)
  {
  }
  int clear() override
  {
    rows.clear();
    loaded = 0;
    return 0;
  }
  int insert(const sqlValue **row, int *duplicate) override
  {
    std::vector<Cell> r;
    for (int i = 0; i < columns; i++)
      r.push_back(cellOf(static_cast<const sqlValueBase *>(row[i])));
    *duplicate = 0;
    for (size_t i = 0; unique && i < rows.size() && !*duplicate; i++)
      *duplicate = equalRows(rows[i], r) ? 1 : 0;
    if (!*duplicate)
      rows.push_back(std::move(r));
    return 0;
  }
  int finishLoad() override
  {
    std::stable_sort(rows.begin(), rows.end(), [this](const auto &a, const auto &b) {
      for (const SQL::IndexColumn &k : index) {
        int c = compareCells(a[(size_t)k.column], b[(size_t)k.column]);
        if (c != 0)
          return k.order == 0 ? c < 0 : c > 0;
      }
      return false;
    });
    loaded = 1;
    return 0;
  }
  int isLoaded() override { return loaded; }
  int rewind() override
  {
    next = 0;
    return 0;
  }
  int fetch(sqlValue **row) override
  {
    if (next >= rows.size())
      return 100;
    for (int i = 0; i < columns; i++)
      if (storeCell(rows[next][(size_t)i], row[i]) != 0)
        return -401;
    next++;
    return 0;
  }

 private:
  static bool equalRows(const std::vector<Cell> &a, const std::vector<Cell> &b)
  {
    for (size_t i = 0; i < a.size(); i++)
      if (compareCells(a[i], b[i]) != 0)
        return false;
    return true;
  }

  int columns;
  std::vector<SQL::IndexColumn> index;
  int unique;
  std::vector<std::vector<Cell>> rows;
  size_t next = 0;
  int loaded = 0;
};

}  // namespace sqlgen

#endif
