// Helpers of the expression and iterator tests: expression trees built in
// code over a hand-made scope of named columns, a node that counts its
// evaluations, an iterator over rows held in memory, and a database with
// sorted temporary tables.
#ifndef QX_PC_SQL_TESTS_SQLEXPRTESTUTIL_H
#define QX_PC_SQL_TESTS_SQLEXPRTESTUTIL_H

#include <algorithm>
#include <string>
#include <vector>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/sql/sqlBooleanValue.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlConditionalFunctions.h"
#include "qx/pc/sql/sqlDateTimeValue.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlFunction.h"
#include "qx/pc/sql/sqlIntegerValue.h"
#include "qx/pc/sql/sqlIntervalValue.h"
#include "qx/pc/sql/sqlIterator.h"
#include "qx/pc/sql/sqlLex.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/sqlTempTable.h"
#include "qx/pc/sql/tests/sqlCells.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

// A node over a value of its own that counts its evaluations; never
// constant.
class CountingNode : public sqlFunction
{
 public:
  CountingNode(sqlQueryRep *rep, sqlValueBase *v) : sqlFunction(rep, LitValType, -1), value(v) {}
  int prepare(sqlScope *, int, int) override
  {
    resultValue = value->cloneType();
    cost = 1;
    return 0;
  }
  int evaluate() override
  {
    evaluations++;
    if (value->isNull())
      resultValue->nullify();
    else
      resultValue->assign(value);
    return 0;
  }
  const char *name() const override { return "counting"; }

  sqlValueBase *value;
  int evaluations = 0;
};

// An iterator over rows of INTEGER columns K, X, ... of table T (a NULL
// entry is INT_MIN); it counts the rows it hands out.
class RowsIterator : public sqlIterator
{
 public:
  static constexpr int Null = -2147483647 - 1;

  RowsIterator(sqlQueryRep *q, std::vector<std::string> names, std::vector<std::vector<int>> r)
    : sqlIterator(q, BaseTableType, -1), columns(std::move(names)), rows(std::move(r))
  {
  }
  int prepare(sqlScope *) override
  {
    if (keyColumn >= 0) {
      setIndexDegree(1);
      getIndex()[0] = SQL::IndexColumn{keyColumn, 0};
    }
    setDegree((int)columns.size());
    for (int i = 0; i < degree; i++) {
      getColumnInfo()[i].clear();
      getColumnInfo()[i].tableName = "T";
      getColumnInfo()[i].columnName = columns[i].c_str();
      getColumnValues()[i] = new (__FILE__, __LINE__, 0) sqlIntegerValue(query);
    }
    return 0;
  }
  int reset() override
  {
    next = 0;
    return 0;
  }
  int fetch() override
  {
    if (next >= rows.size())
      return 1;
    fetched++;
    for (int i = 0; i < degree; i++) {
      int v = rows[next][i];
      if (v == Null)
        getColumnValues()[i]->nullify();
      else
        getColumnValues()[i]->setInteger(v);
    }
    next++;
    return 0;
  }
  void cleanup() override { cleanups++; }

  std::vector<std::string> columns;
  std::vector<std::vector<int>> rows;
  int keyColumn = -1;  // the column the rows are ordered by, if any
  size_t next = 0;
  int fetched = 0;
  int cleanups = 0;
};

// A null cell of a RowsIterator row, for the tests' tables.
inline constexpr int Null = RowsIterator::Null;

class SortingDatabase : public TestDatabase
{
 public:
  int createTempTable(int columns, sqlValue **, int keys, const SQL::IndexColumn *index,
                      int unique, sqlTempTable **out) override
  {
    *out = new sqlgen::SortedCells(columns, std::vector<SQL::IndexColumn>(index, index + keys), unique);
    return 0;
  }
  void destroyTempTable(sqlTempTable *t) override { delete t; }
};

// A query over the test database with one scope level of named columns.
// In column mode the leaf builders give column references to values of
// that level instead of literals, so that nothing folds.
struct ExprEnv
{
  static constexpr int MaxColumns = 32;

  TestDatabase db;
  SortingDatabase sortingDb;
  sqlStatusArea sa;
  sqlQueryRep q;
  sqlScope scope;
  sqlScopeInfo info[MaxColumns];
  sqlValueBase *values[MaxColumns];
  std::string names[MaxColumns];
  int columns = 0;
  bool columnMode = false;

  // Over the test database, which has no temporary tables, or over one
  // with sorted ones.
  explicit ExprEnv(bool sortingTables = false)
    : q(sortingTables ? (sqlDatabase *)&sortingDb : &db, &sa)
  {
  }

  template <typename T, typename... A>
  T *make(A... args)
  {
    return new (__FILE__, __LINE__, 0) T(&q, args...);
  }

  // A column of the scope holding v.
  sqlFunction *column(sqlValueBase *v)
  {
    int i = columns++;
    names[i] = "C" + std::to_string(i);
    info[i].clear();
    info[i].tableName = "T";
    info[i].columnName = names[i].c_str();
    values[i] = v;
    return make<sqlColValFunction>(-1, "", "", names[i].c_str());
  }
  sqlFunction *leaf(sqlValueBase *v)
  {
    return columnMode ? column(v) : make<sqlLitValFunction>(-1, v);
  }
  sqlFunction *I(int v)
  {
    sqlValueBase *x = sqlValueBase::create(&q, SQL::INTEGER, 0, 0);
    x->setInteger(v);
    return leaf(x);
  }
  sqlFunction *Small(int v)
  {
    sqlValueBase *x = sqlValueBase::create(&q, SQL::SMALLINT, 0, 0);
    x->setSmallInt((short)v);
    return leaf(x);
  }
  sqlFunction *NullOf(SQL::DataType t)
  {
    return leaf(sqlValueBase::create(&q, t, 10, 0));
  }
  sqlFunction *N() { return NullOf(SQL::INTEGER); }
  sqlFunction *B(SQL::Boolean b)
  {
    sqlValueBase *x = sqlValueBase::create(&q, SQL::BOOLEAN, 0, 0);
    if (b != SQL::Unknown)
      x->setBoolean(b);
    return leaf(x);
  }
  sqlFunction *S(const char *text, int length = -1, SQL::StringForm form = SQL::VaryingLength)
  {
    int n = (int)strlen(text);
    sqlValueBase *x = new (__FILE__, __LINE__, 0)
      sqlCharValue(&q, length >= 0 ? length : (n > 0 ? n : 1), form);
    x->fromChar(text, n);
    return leaf(x);
  }
  sqlFunction *Dec(const char *text, int p, int s)
  {
    sqlValueBase *x = new (__FILE__, __LINE__, 0)
      sqlDecimalValue(&q, p, s, sqlDecimalValue::DECIMAL);
    x->fromChar(text, (int)strlen(text));
    return leaf(x);
  }
  sqlFunction *Dbl(double d)
  {
    sqlValueBase *x = sqlValueBase::create(&q, SQL::DOUBLE, 0, 0);
    x->setFloat(d);
    return leaf(x);
  }
  sqlFunction *Typed(SQL::DataType t, const char *text, int p = 0, int s = 0)
  {
    sqlValueBase *x = sqlValueBase::create(&q, t, p, s);
    x->fromChar(text, (int)strlen(text));
    return leaf(x);
  }
  sqlFunction *Date(const char *text) { return Typed(SQL::DATE, text); }
  sqlFunction *Interval(SQL::IntervalUnit u, const char *text, int leading = 2, int frac = 0)
  {
    sqlValueBase *x = new (__FILE__, __LINE__, 0) sqlIntervalValue(&q, u, leading, frac);
    x->fromChar(text, (int)strlen(text));
    return leaf(x);
  }
  sqlFunctionArg *args(std::initializer_list<sqlFunction *> list)
  {
    sqlFunctionArg *head = nullptr;
    std::vector<sqlFunction *> v(list);
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      head = q.buildFunctionArg(*it, head);
    return head;
  }

  int prepare(sqlFunction *f)
  {
    scope.pushLevel(info, values, columns);
    int rc = f->prepare(&scope, 0, 0);
    scope.popLevel();
    return rc;
  }
  // Prepare, then evaluate unless folded: 0 or -1.
  int run(sqlFunction *f)
  {
    if (prepare(f) != 0)
      return -1;
    return f->isConstant ? 0 : f->evaluate();
  }
  int code() const { return sa.getSQLRC(); }
};

// Select items of the given expressions, in order.
inline sqlProjectColumn *selectItems(sqlQueryRep &q, std::initializer_list<sqlFunction *> list)
{
  sqlProjectColumn *head = nullptr, *last = nullptr;
  for (sqlFunction *f : list) {
    sqlProjectColumn *p = q.buildProjectColumn(f, -1);
    (last != nullptr ? last->next : head) = p;
    last = p;
  }
  return head;
}

// One execution of a prepared plan: each row's columns joined by ",",
// NULL as "NULL", each row ended by ";"; "error CODE" when a step fails.
inline std::string drainRows(sqlIterator *it, const sqlStatusArea &sa)
{
  std::string out;
  if (it->execute() != 0 || it->reset() != 0)
    return "error " + std::to_string(sa.getSQLRC());
  int rc;
  while ((rc = it->fetch()) == 0) {
    for (int i = 0; i < it->getDegree(); i++) {
      const sqlValueBase *v = it->getColumnValue(i);
      out += (i > 0 ? "," : "") + (v->isNull() ? std::string("NULL") : textOf(*v));
    }
    out += ";";
  }
  it->cleanup();
  return rc < 0 ? "error " + std::to_string(sa.getSQLRC()) : out;
}

// Prepares the plan, then drainRows.
inline std::string runPlan(sqlIterator *it, const sqlStatusArea &sa)
{
  sqlScope scope;
  if (it->prepare(&scope) != 0)
    return "error " + std::to_string(sa.getSQLRC());
  return drainRows(it, sa);
}

// A result as text: "UNKNOWN" for a Boolean unknown, "NULL", else the
// value's text form.
inline std::string resultText(const sqlFunction *f)
{
  const sqlValueBase *v = f->getResultValue();
  if (v == nullptr)
    return "(none)";
  // A Boolean unknown is a null value.
  if (v->isBoolean() && (v->isNull() || v->getBoolean() == SQL::Unknown))
    return "UNKNOWN";
  if (v->isNull())
    return "NULL";
  return textOf(*v);
}

// Words made tokens of the query's lexer, for the records that name
// columns by token: each word is added to one text, so earlier tokens keep
// their indexes.
class QueryTokens
{
 public:
  explicit QueryTokens(sqlQueryRep &query) : q(query) {}
  int add(const std::string &word)
  {
    if (q.getLexer() == nullptr)
      q.setLexer(new (__FILE__, __LINE__, 0) sqlLex(q.getDatabase()));
    text += (text.empty() ? "" : " ") + word;
    q.getLexer()->tokenize(text.data(), (int)text.size());
    return q.getLexer()->getCount() - 1;
  }

 private:
  sqlQueryRep &q;
  std::string text;
};

#endif
