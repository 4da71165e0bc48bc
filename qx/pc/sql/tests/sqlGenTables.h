// Generated tables for the differential test: a seeded generator of 3 to 5
// tables of 0 to 200 rows over the engine's column types with NULLs, the
// base tables that serve them to the engine, and the same tables as a
// script for the oracle.
#ifndef QX_PC_SQL_TESTS_SQLGENTABLES_H
#define QX_PC_SQL_TESTS_SQLGENTABLES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qx/pc/sql/sqlBaseTable.h"
#include "qx/pc/sql/tests/sqlCells.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"

namespace sqlgen {

// A small generator of its own, so that a seed gives the same tables and
// statements with every standard library.
class Rng
{
 public:
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next()
  {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  long long range(long long lo, long long hi) { return lo + (long long)(next() % (uint64_t)(hi - lo + 1)); }
  bool chance(int percent) { return range(0, 99) < percent; }
  template <typename T>
  const T &pick(const std::vector<T> &v) { return v[(size_t)range(0, (long long)v.size() - 1)]; }

 private:
  uint64_t state;
};

enum ColType
{
  Int,
  Small,
  Large,
  Dec,
  Dbl,
  Chr,
  Vchr,
  Date,
  Ts,
};

inline bool isNumeric(ColType t) { return t <= Dbl; }
inline bool isString(ColType t) { return t == Chr || t == Vchr; }

struct Column
{
  std::string name;
  ColType type;
  int precision;  // CHAR and VARCHAR length, DECIMAL precision
  int scale;
};

struct Table
{
  std::string name;
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
  int indexColumn = -1;  // -1: no index
  int indexOrder = 0;    // 0 ascending, 1 descending
};

// Generated strings have no trailing blanks: CHAR comparison pads with
// blanks, the oracle's does not.
inline std::string genString(Rng &r, int maxLength, int minLength = 0)
{
  static const char Alphabet[] = "abcABC_%xyz019";
  int n = (int)r.range(minLength, maxLength);
  std::string s;
  for (int i = 0; i < n; i++)
    s += Alphabet[r.range(0, (long long)sizeof(Alphabet) - 2)];
  return s;
}

inline std::string twoDigits(long long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

inline std::string genDate(Rng &r)
{
  return std::to_string(r.range(1995, 2030)) + "-" + twoDigits(r.range(1, 12)) + "-" +
         twoDigits(r.range(1, 28));
}

inline std::string genTimestamp(Rng &r)
{
  return genDate(r) + " " + twoDigits(r.range(0, 23)) + ":" + twoDigits(r.range(0, 59)) + ":" +
         twoDigits(r.range(0, 59)) + "." + std::to_string(r.range(100000, 999999));
}

// A decimal of the column's precision and scale, as text.
inline std::string genDecimal(Rng &r, int precision, int scale)
{
  long long limit = 1;
  for (int i = 0; i < precision && i < 12; i++)
    limit *= 10;
  long long v = r.range(-(limit - 1), limit - 1);
  std::string digits = std::to_string(v < 0 ? -v : v);
  while ((int)digits.size() <= scale)
    digits = "0" + digits;
  std::string s = (v < 0 ? "-" : "") + digits.substr(0, digits.size() - (size_t)scale);
  return scale > 0 ? s + "." + digits.substr(digits.size() - (size_t)scale) : s;
}

// Values of a column: small ranges so that sums and products of a few of
// them stay inside INTEGER, doubles as exact eighths so that sums are
// exact on both sides, values repeated often so that joins and groups
// meet.
inline Cell genCell(Rng &r, const Column &c)
{
  Cell cell;
  if (r.chance(12))
    return cell;
  cell.null = false;
  cell.number = isNumeric(c.type);
  switch (c.type) {
    case Int: cell.text = std::to_string(r.range(-300, 300)); break;
    case Small: cell.text = std::to_string(r.range(-20, 20)); break;
    case Large: cell.text = std::to_string(r.range(-3, 3) * 1000000000LL + r.range(-50, 50)); break;
    case Dec: cell.text = genDecimal(r, c.precision, c.scale); break;
    case Dbl: {
      char buf[64];
      snprintf(buf, sizeof(buf), "%.3f", (double)r.range(-4000, 4000) / 8.0);
      cell.text = buf;
      break;
    }
    case Chr:  // a CHAR column holds its full length (the engine pads)
      cell.text = genString(r, c.precision, c.precision);
      break;
    case Vchr: cell.text = genString(r, c.precision); break;
    case Date: cell.text = genDate(r); break;
    case Ts: cell.text = genTimestamp(r); break;
  }
  if (cell.number)
    cell.value = strtold(cell.text.c_str(), nullptr);
  return cell;
}

inline Column genColumn(Rng &r, int i)
{
  Column c{"C" + std::to_string(i), (ColType)r.range(Int, Ts), 0, 0};
  if (c.type == Chr || c.type == Vchr)
    c.precision = (int)r.range(1, 6);
  if (c.type == Dec) {
    c.precision = (int)r.range(1, 9);
    c.scale = (int)r.range(0, c.precision < 3 ? c.precision : 3);
  }
  return c;
}

// Rows of a small pool of values per column (repeats make joins meet),
// sorted by the index the generator chose.
inline Table genTable(Rng &r, int number)
{
  Table t;
  t.name = "T" + std::to_string(number);
  int degree = (int)r.range(3, 6);
  for (int i = 0; i < degree; i++)
    t.columns.push_back(genColumn(r, i));
  int rows = r.chance(8) ? (int)r.range(0, 2) : (int)r.range(3, 200);
  std::vector<std::vector<Cell>> pools(t.columns.size());
  for (size_t c = 0; c < t.columns.size(); c++)
    for (int i = 0; i < 12; i++)
      pools[c].push_back(genCell(r, t.columns[c]));
  for (int i = 0; i < rows; i++) {
    std::vector<Cell> row;
    for (size_t c = 0; c < t.columns.size(); c++)
      row.push_back(r.chance(70) ? r.pick(pools[c]) : genCell(r, t.columns[c]));
    t.rows.push_back(row);
  }
  if (r.chance(60)) {
    t.indexColumn = (int)r.range(0, degree - 1);
    t.indexOrder = r.chance(25) ? 1 : 0;
    int k = t.indexColumn, desc = t.indexOrder;
    std::stable_sort(t.rows.begin(), t.rows.end(), [k, desc](const auto &a, const auto &b) {
      int c = compareCells(a[(size_t)k], b[(size_t)k]);
      return desc ? c > 0 : c < 0;
    });
  }
  return t;
}

inline std::vector<Table> genTables(Rng &r)
{
  std::vector<Table> tables;
  int n = (int)r.range(3, 5);
  for (int i = 1; i <= n; i++)
    tables.push_back(genTable(r, i));
  return tables;
}

inline SQL::DataType engineType(ColType t)
{
  static const SQL::DataType Types[] = {SQL::INTEGER, SQL::SMALLINT, SQL::LARGEINT,
                                        SQL::DECIMAL, SQL::DOUBLE,   SQL::CHAR,
                                        SQL::VARCHAR, SQL::DATE,     SQL::TIMESTAMP};
  return Types[t];
}

// A generated table as a base table; rows are in index order, and
// positioning is left to the scan, which filters.
class GenBaseTable : public sqlBaseTable
{
 public:
  explicit GenBaseTable(const Table &t) : table(t) {}
  const char *getTableName() override { return table.name.c_str(); }
  int getDegree() override { return (int)table.columns.size(); }
  const char *getColumnName(int c) override { return table.columns[(size_t)c].name.c_str(); }
  int getColumnInfo(int c, SQL::DataType *type, int *precision, int *scale, int *nullable) override
  {
    const Column &col = table.columns[(size_t)c];
    *type = engineType(col.type);
    *precision = col.precision;
    *scale = col.scale;
    *nullable = 1;
    return 0;
  }
  int getIndexDegree() override { return table.indexColumn >= 0 ? 1 : 0; }
  int getIndexColumnInfo(int, SQL::IndexColumn *out) override
  {
    *out = SQL::IndexColumn{table.indexColumn, table.indexOrder};
    return 0;
  }
  int isUniqueIndex() override { return 0; }
  int getEstimatedSize() override { return (int)table.rows.size(); }
  int isOpen() override { return opened; }
  int open() override
  {
    if (opened)
      return -411;
    opened = 1;
    return 0;
  }
  int reset(sqlValue **, int, int) override
  {
    next = 0;
    return 0;
  }
  int fetch(sqlValue **row) override
  {
    if (next >= table.rows.size())
      return 100;
    const std::vector<Cell> &r = table.rows[next++];
    for (size_t c = 0; c < r.size(); c++)
      if (row[c] != nullptr && storeCell(r[c], row[c]) != 0)
        return -401;
    return 0;
  }
  int close() override
  {
    opened = 0;
    return 0;
  }

 private:
  const Table &table;
  size_t next = 0;
  int opened = 0;
};

// Schema VESK holds the generated tables; temporary tables sort cells.
class GenDatabase : public SortingDatabase
{
 public:
  explicit GenDatabase(const std::vector<Table> &t) : tables(t) {}
  int accessBaseTable(const char *schema, const char *name, sqlBaseTable **out) override
  {
    if (strcmp(schema, "VESK") != 0)
      return -343;
    for (const Table &t : tables)
      if (t.name == name) {
        *out = new GenBaseTable(t);
        return 0;
      }
    return -343;
  }
  void releaseBaseTable(sqlBaseTable *t) override { delete t; }

 private:
  const std::vector<Table> &tables;
};

inline std::string sqlQuoted(const std::string &s)
{
  std::string out = "'";
  for (char ch : s)
    out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// The oracle's declaration of a column: dates and timestamps are ISO text.
inline const char *oracleType(ColType t)
{
  static const char *const Names[] = {"INTEGER", "INTEGER", "INTEGER", "NUMERIC", "REAL",
                                      "TEXT",    "TEXT",    "TEXT",    "TEXT"};
  return Names[t];
}

// The tables as statements of the oracle's dialect.
inline std::string oracleScript(const std::vector<Table> &tables)
{
  std::string s;
  for (const Table &t : tables) {
    s += "CREATE TABLE " + t.name + "(";
    for (size_t c = 0; c < t.columns.size(); c++)
      s += (c ? ", " : "") + t.columns[c].name + " " + oracleType(t.columns[c].type);
    s += ");\n";
    for (const auto &row : t.rows) {
      s += "INSERT INTO " + t.name + " VALUES(";
      for (size_t c = 0; c < row.size(); c++)
        s += (c ? "," : "") +
             (row[c].null ? std::string("NULL") : row[c].number ? row[c].text : sqlQuoted(row[c].text));
      s += ");\n";
    }
  }
  return s;
}

}  // namespace sqlgen

#endif
