// Generated statements for the differential test: queries over the
// generated tables from the part of the dialect that the engine and the
// oracle share, each written twice (the engine's text and the oracle's).
// The generator keeps out of the places where the dialects differ by
// definition; the test's table of differences names them.
#ifndef QX_PC_SQL_TESTS_SQLGENSTATEMENTS_H
#define QX_PC_SQL_TESTS_SQLGENSTATEMENTS_H

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/pc/sql/tests/sqlGenTables.h"

namespace sqlgen {

enum Kind
{
  NumKind,
  StrKind,
  DateKind,
  TsKind,
};

// An expression in both dialects with what the generator knows of it.
struct Expr
{
  std::string eng, ora;
  Kind kind = NumKind;
  bool exactInt = false;    // an exact number of scale 0
  bool approx = false;      // DOUBLE somewhere in it
  long double bound = 0;    // a bound of its magnitude (numbers)
  bool blankEnd = false;    // a string that may end in a blank
  bool valid = true;
};

inline Expr same(const std::string &text, Kind k)
{
  Expr e;
  e.eng = e.ora = text;
  e.kind = k;
  return e;
}

inline Kind kindOf(ColType t)
{
  return isNumeric(t) ? NumKind : isString(t) ? StrKind : t == Date ? DateKind : TsKind;
}

struct Ref
{
  std::string alias;
  Column column;
};

// One generated statement; sortKeys are the select-list positions (from
// 0) of its ORDER BY; each scalar probe is an oracle statement counting
// the rows of a scalar subquery that may have several.
struct Statement
{
  std::string eng, ora;
  std::vector<int> sortKeys;
  std::vector<std::string> scalarProbes;
};

class StatementGen
{
 public:
  StatementGen(Rng &rng, const std::vector<Table> &t) : r(rng), tables(t) {}

  Statement generate()
  {
    probes.clear();
    aliasCount = 0;
    Statement s = r.chance(30) ? grouped() : r.chance(25) ? aggregated() : plain();
    s.scalarProbes = probes;
    return s;
  }

 private:
  // A FROM list of one to three tables with fresh correlation names, its
  // columns made visible. The work of a statement is bounded: the rows of
  // a FROM list multiply to at most 2000, and a subquery, run once per
  // outer row, reads at most 20000 rows in all (else the smallest table).
  std::string fromList(std::vector<Ref> &scope, int maxTables)
  {
    int n = (int)r.range(1, maxTables);
    std::string text;
    size_t product = 1;
    size_t limit = nesting > 0 ? 20000 / outerRows : 2000;
    for (int i = 0; i < n; i++) {
      const Table *pick = &tables[(size_t)r.range(0, (long long)tables.size() - 1)];
      if (i == 0 && pick->rows.size() + 1 > limit)
        for (const Table &t : tables)
          pick = t.rows.size() < pick->rows.size() ? &t : pick;
      const Table &t = *pick;
      if (i > 0 && product * (t.rows.size() + 1) > limit)
        break;
      product *= t.rows.size() + 1;
      std::string alias = "R" + std::to_string(++aliasCount);
      text += (i ? ", " : "") + t.name + " " + alias;
      for (const Column &c : t.columns)
        scope.push_back(Ref{alias, c});
    }
    if (nesting == 0)
      outerRows = product;
    return text;
  }

  const Ref *pickRef(const std::vector<Ref> &scope, Kind k)
  {
    std::vector<const Ref *> fit;
    for (const Ref &ref : scope)
      if (kindOf(ref.column.type) == k)
        fit.push_back(&ref);
    return fit.empty() ? nullptr : fit[(size_t)r.range(0, (long long)fit.size() - 1)];
  }

  Expr column(const Ref &ref)
  {
    Expr e = same(ref.alias + "." + ref.column.name, kindOf(ref.column.type));
    ColType t = ref.column.type;
    e.exactInt = t == Int || t == Small || t == Large;
    e.approx = t == Dbl;
    e.bound = t == Large ? 3.1e9L : t == Dec ? powl(10, ref.column.precision - ref.column.scale) : 1000;
    return e;
  }

  Expr literal(Kind k)
  {
    Rng &g = r;
    switch (k) {
      case NumKind: {
        int form = (int)g.range(0, 2);
        long long v = g.range(-50, 50);
        Expr e = same(form == 0   ? std::to_string(v)
                      : form == 1 ? std::to_string(v) + "." + std::to_string(g.range(0, 99))
                                  : std::to_string(v * 2) + ".5E0",
                      NumKind);
        e.exactInt = form == 0;
        e.approx = form == 2;
        e.bound = 200;
        return e;
      }
      case StrKind: return same(sqlQuoted(genString(g, 4)), StrKind);
      case DateKind: {
        std::string d = genDate(g);
        Expr e = same(sqlQuoted(d), DateKind);
        e.eng = "DATE " + sqlQuoted(d);
        return e;
      }
      case TsKind: {
        std::string ts = genTimestamp(g);
        Expr e = same(sqlQuoted(ts), TsKind);
        e.eng = "TIMESTAMP " + sqlQuoted(ts);
        return e;
      }
    }
    return same("NULL", k);
  }

  // NULL is no literal of the engine's: a typed NULL is a cast.
  static Expr nullOf(Kind k)
  {
    static const char *const Types[] = {"INTEGER", "VARCHAR(4)", "DATE", "TIMESTAMP"};
    Expr e = same("NULL", k);
    e.eng = std::string("CAST(NULL AS ") + Types[k] + ")";
    return e;
  }

  Expr leaf(const std::vector<Ref> &scope, Kind k)
  {
    const Ref *ref = r.chance(70) ? pickRef(scope, k) : nullptr;
    return ref != nullptr ? column(*ref) : literal(k);
  }

  static Expr combine(const std::string &op, const Expr &a, const Expr &b, Kind k)
  {
    Expr e;
    e.eng = "(" + a.eng + " " + op + " " + b.eng + ")";
    e.ora = "(" + a.ora + " " + op + " " + b.ora + ")";
    e.kind = k;
    e.exactInt = a.exactInt && b.exactInt;
    e.approx = a.approx || b.approx;
    e.blankEnd = b.blankEnd || (b.eng == "''" && a.blankEnd);
    return e;
  }

  static Expr call(const std::string &name, const std::vector<Expr> &args, Kind k)
  {
    Expr e;
    e.eng = name + "(";
    e.ora = name + "(";
    for (size_t i = 0; i < args.size(); i++) {
      e.eng += (i ? ", " : "") + args[i].eng;
      e.ora += (i ? ", " : "") + args[i].ora;
      e.approx = e.approx || args[i].approx;
      e.blankEnd = e.blankEnd || args[i].blankEnd;
    }
    e.eng += ")";
    e.ora += ")";
    e.kind = k;
    return e;
  }

  // Divisors go through NULLIF(d, 0): a zero divisor is an error in the
  // engine and NULL in the oracle.
  // The oracle computes a fraction in binary floating point: where its
  // operands are large it loses more than the comparison allows, so
  // inexact operands meet only while they are small.
  Expr arithmetic(const std::vector<Ref> &scope, int depth)
  {
    Expr a = number(scope, depth - 1), b = number(scope, depth - 1);
    bool inexact = !(a.exactInt && b.exactInt);
    if (inexact && (a.bound > 1e5L || b.bound > 1e5L))
      return a.bound <= b.bound ? a : b;
    int op = (int)r.range(0, 4);
    if (op == 2 && a.bound * b.bound < 1e9L) {
      Expr e = combine("*", a, b, NumKind);
      e.bound = a.bound * b.bound;
      return e;
    }
    if (op >= 3 && a.exactInt && b.exactInt) {
      Expr d = call("NULLIF", {b, same("0", NumKind)}, NumKind);
      Expr e = combine(op == 3 ? "/" : "%", a, d, NumKind);
      e.exactInt = true;
      e.bound = a.bound;
      return e;
    }
    Expr e = combine(op == 1 ? "-" : "+", a, b, NumKind);
    e.bound = a.bound + b.bound;
    return e;
  }

  Expr number(const std::vector<Ref> &scope, int depth)
  {
    int choice = depth <= 0 ? 0 : (int)r.range(0, 9);
    switch (choice) {
      case 1:
      case 2: return arithmetic(scope, depth);
      case 3: {
        Expr x = number(scope, depth - 1);
        Expr e = call("ABS", {x}, NumKind);
        e.exactInt = x.exactInt, e.bound = x.bound;
        return e;
      }
      case 4: {
        Expr x = number(scope, depth - 1);
        Expr e = x;
        e.eng = "-(" + x.eng + ")", e.ora = "-(" + x.ora + ")";
        return e;
      }
      case 5: {
        Expr a = number(scope, depth - 1), b = number(scope, depth - 1);
        Expr e = coalesceOrNullIf(r.chance(50), a, b, NumKind);
        e.exactInt = a.exactInt && b.exactInt;
        e.bound = a.bound > b.bound ? a.bound : b.bound;
        return e;
      }
      case 6: {
        Expr e = call("LENGTH", {string(scope, depth - 1)}, NumKind);
        e.exactInt = true, e.bound = 20, e.approx = false, e.blankEnd = false;
        return e;
      }
      case 7: return caseOf(scope, depth, NumKind);
      case 8:
        if (nesting == 0 && r.chance(40))
          return scalarSubquery(scope);
        [[fallthrough]];
      default: return leaf(scope, NumKind);
    }
  }

  Expr string(const std::vector<Ref> &scope, int depth)
  {
    int choice = depth <= 0 ? 0 : (int)r.range(0, 8);
    switch (choice) {
      case 1: {
        Expr a = string(scope, depth - 1), b = string(scope, depth - 1);
        return combine("||", a, b, StrKind);
      }
      case 2: {
        // The engine's SUBSTR is NULL where it would be empty.
        Expr e = call("SUBSTR", {string(scope, depth - 1), same(std::to_string(r.range(1, 3)), NumKind),
                                 same(std::to_string(r.range(1, 3)), NumKind)},
                      StrKind);
        e.ora = "NULLIF(" + e.ora + ", '')";
        e.blankEnd = true;
        return e;
      }
      case 3: return call(r.chance(50) ? "UPPER" : "LOWER", {string(scope, depth - 1)}, StrKind);
      case 4: {
        static const std::vector<std::string> Trims = {"TRIM", "LTRIM", "RTRIM"};
        return call(r.pick(Trims), {string(scope, depth - 1)}, StrKind);
      }
      case 5: return coalesceOrNullIf(r.chance(50), varying(string(scope, depth - 1)),
                                      varying(string(scope, depth - 1)), StrKind);
      case 6: return caseOf(scope, depth, StrKind);
      default: return leaf(scope, StrKind);
    }
  }

  Expr value(const std::vector<Ref> &scope, Kind k, int depth)
  {
    if (k == NumKind)
      return number(scope, depth);
    if (k == StrKind)
      return string(scope, depth);
    if (depth > 0 && r.chance(20))
      return call("COALESCE", {leaf(scope, k), leaf(scope, k)}, k);
    return leaf(scope, k);
  }

  // COALESCE, or NULLIF, which in the engine is null when its second
  // argument is null: the oracle's is written out as a CASE.
  static Expr coalesceOrNullIf(bool coalesce, const Expr &a, const Expr &b, Kind k)
  {
    Expr e = call(coalesce ? "COALESCE" : "NULLIF", {a, b}, k);
    if (!coalesce)
      e.ora = "CASE WHEN " + b.ora + " IS NULL THEN NULL ELSE " + e.ora + " END";
    return e;
  }

  // The union of two fixed-length strings is fixed at the longer length
  // (the shorter is padded), the oracle's is not: the engine's operands of
  // a union are cast to VARCHAR.
  static Expr varying(Expr e)
  {
    if (e.kind == StrKind)
      e.eng = "VARCHAR(" + e.eng + ")";
    return e;
  }

  Expr caseOf(const std::vector<Ref> &scope, int depth, Kind k)
  {
    Expr a = varying(value(scope, k, depth - 1)), b = varying(value(scope, k, depth - 1));
    Expr c = condition(scope, depth - 1);
    Expr e = a;
    bool withElse = r.chance(70);
    e.eng = "CASE WHEN " + c.eng + " THEN " + a.eng + (withElse ? " ELSE " + b.eng : "") + " END";
    e.ora = "CASE WHEN " + c.ora + " THEN " + a.ora + (withElse ? " ELSE " + b.ora : "") + " END";
    e.exactInt = a.exactInt && b.exactInt;
    e.approx = a.approx || b.approx;
    e.bound = a.bound > b.bound ? a.bound : b.bound;
    e.blankEnd = a.blankEnd || b.blankEnd;
    return e;
  }

  // A kind that the scope has a column of, else a number.
  Kind someKind(const std::vector<Ref> &scope)
  {
    const Ref &ref = scope[(size_t)r.range(0, (long long)scope.size() - 1)];
    return kindOf(ref.column.type);
  }

  // A value that comparisons may use: strings that may end in a blank
  // compare differently (CHAR pads), so those are replaced by a column.
  Expr comparable(const std::vector<Ref> &scope, Kind k, int depth)
  {
    Expr e = value(scope, k, depth);
    return e.blankEnd ? leaf(scope, k) : e;
  }

  Expr predicate(const std::vector<Ref> &scope, int depth)
  {
    Kind k = someKind(scope);
    Expr x = comparable(scope, k, depth);
    int choice = (int)r.range(0, 9);
    static const std::vector<std::string> Ops = {"=", "<>", "<", ">", "<=", ">="};
    switch (choice) {
      case 0:
      case 1:
      case 2: {
        Expr y = comparable(scope, k, depth);
        return combine(r.pick(Ops), x, y, NumKind);
      }
      case 3: {
        Expr lo = comparable(scope, k, 0), hi = comparable(scope, k, 0);
        std::string nt = r.chance(30) ? " NOT" : "";
        Expr e = x;
        e.eng = x.eng + nt + " BETWEEN " + lo.eng + " AND " + hi.eng;
        e.ora = x.ora + nt + " BETWEEN " + lo.ora + " AND " + hi.ora;
        return e;
      }
      case 4: {
        Expr e = x;
        std::string nt = r.chance(30) ? " NOT" : "";
        e.eng = x.eng + nt + " IN (";
        e.ora = x.ora + nt + " IN (";
        int n = (int)r.range(1, 4);
        for (int i = 0; i < n; i++) {
          Expr v = r.chance(15) ? nullOf(k) : literal(k);
          e.eng += (i ? ", " : "") + v.eng;
          e.ora += (i ? ", " : "") + v.ora;
        }
        e.eng += ")";
        e.ora += ")";
        return e;
      }
      case 5: return inSubquery(scope, x, k);
      case 6: return exists(scope);
      case 7: {
        Expr e = x;
        std::string nt = r.chance(20) ? " NOT" : "";
        e.eng = x.eng + " IS" + nt + " NULL";
        e.ora = x.ora + " IS" + nt + " NULL";
        return e;
      }
      default: return like(scope, depth);
    }
  }

  Expr like(const std::vector<Ref> &scope, int depth)
  {
    Expr x = string(scope, depth);
    static const std::vector<std::string> Patterns = {"a%", "%b", "_%", "%a_c%", "A%",
                                                      "x!%%", "%!_", "", "%"};
    std::string p = r.pick(Patterns);
    bool escape = p.find('!') != std::string::npos || r.chance(20);
    std::string nt = r.chance(25) ? " NOT" : "";
    std::string tail = nt + " LIKE " + sqlQuoted(p) + (escape ? " ESCAPE '!'" : "");
    Expr e = x;
    e.eng = x.eng + tail;
    e.ora = x.ora + tail;
    return e;
  }

  // A subquery's FROM and WHERE over a fresh scope that also sees the
  // outer one (correlated when the condition uses it).
  std::string subqueryBody(const std::vector<Ref> &outer, std::vector<Ref> &inner, bool sameLevelOnly,
                           std::string *oraWhere, std::string *engWhere)
  {
    nesting++;
    std::string from = fromList(inner, 1);
    nesting--;
    std::vector<Ref> both = inner;
    if (!sameLevelOnly)
      both.insert(both.end(), outer.begin(), outer.end());
    if (r.chance(70)) {
      nesting++;
      Expr c = condition(both, 1);
      nesting--;
      *engWhere = " WHERE " + c.eng;
      *oraWhere = " WHERE (" + c.ora + ")";
    }
    return from;
  }

  Expr inSubquery(const std::vector<Ref> &scope, const Expr &x, Kind k)
  {
    if (nesting > 0)
      return like(scope, 0);
    std::vector<Ref> inner;
    std::string ow, ew;
    std::string from = subqueryBody(scope, inner, false, &ow, &ew);
    const Ref *ref = pickRef(inner, k);
    if (ref == nullptr)
      return exists(scope);
    Expr e = x;
    bool negated = r.chance(35);
    std::string col = ref->alias + "." + ref->column.name;
    e.eng = x.eng + (negated ? " NOT" : "") + " IN (SELECT " + col + " FROM " + from + ew + ")";
    // In the engine a NULL row of the subquery compares FALSE, never
    // UNKNOWN: IN is TRUE when a row equals x, else FALSE; NOT IN is FALSE
    // when a row equals x or is NULL, else TRUE; both UNKNOWN for a NULL x.
    std::string hit = negated ? "(" + col + " IS NULL OR " + col + " = " + x.ora + ")" : col + " = " + x.ora;
    std::string cond = ow.empty() ? " WHERE " + hit : ow + " AND " + hit;
    e.ora = "(CASE WHEN " + x.ora + " IS NULL THEN NULL WHEN EXISTS (SELECT 1 FROM " + from + cond +
            ") THEN " + (negated ? "0" : "1") + " ELSE " + (negated ? "1" : "0") + " END)";
    return e;
  }

  Expr exists(const std::vector<Ref> &scope)
  {
    if (nesting > 0)
      return like(scope, 0);
    std::vector<Ref> inner;
    std::string ow, ew;
    std::string from = subqueryBody(scope, inner, false, &ow, &ew);
    std::string nt = r.chance(30) ? "NOT " : "";
    Expr e;
    e.eng = nt + "EXISTS (SELECT * FROM " + from + ew + ")";
    e.ora = nt + "EXISTS (SELECT * FROM " + from + ow + ")";
    return e;
  }

  // An aggregate subquery (one row, correlated or not), or an uncorrelated
  // column subquery whose row count the oracle is asked for: with several
  // rows the engine refuses it.
  Expr scalarSubquery(const std::vector<Ref> &scope)
  {
    std::vector<Ref> inner;
    std::string ow, ew;
    bool single = r.chance(70);
    std::string from = subqueryBody(scope, inner, !single, &ow, &ew);
    const Ref *ref = pickRef(inner, NumKind);
    if (ref == nullptr)
      return leaf(scope, NumKind);
    Expr c = column(*ref);
    std::string item = c.eng;
    if (single) {
      static const std::vector<std::string> Aggs = {"MAX", "MIN", "COUNT", "SUM"};
      std::string a = r.pick(Aggs);
      item = a + "(" + item + ")";
      c.exactInt = a == "COUNT" || c.exactInt;
      c.bound = a == "SUM" ? c.bound * 200 : a == "COUNT" ? 200 : c.bound;
      c.approx = c.approx && a != "COUNT";
    }
    c.eng = "(SELECT " + item + " FROM " + from + ew + ")";
    c.ora = "(SELECT " + item + " FROM " + from + ow + ")";
    if (!single)
      probes.push_back("SELECT COUNT(*) FROM " + from + ow + ";");
    return c;
  }

  Expr condition(const std::vector<Ref> &scope, int depth)
  {
    int choice = depth <= 0 ? 0 : (int)r.range(0, 5);
    if (choice == 1 || choice == 2) {
      Expr a = condition(scope, depth - 1), b = condition(scope, depth - 1);
      return combine(choice == 1 ? "AND" : "OR", a, b, NumKind);
    }
    if (choice == 3) {
      Expr a = condition(scope, depth - 1);
      a.eng = "NOT (" + a.eng + ")";
      a.ora = "NOT (" + a.ora + ")";
      return a;
    }
    return predicate(scope, depth > 0 ? 1 : 0);
  }

  // The select list of a plain query; aliases on some items.
  std::string selectList(const std::vector<Ref> &scope, int n, int depth, std::string *ora)
  {
    std::string eng;
    for (int i = 0; i < n; i++) {
      Expr e = value(scope, someKind(scope), (int)r.range(0, depth));
      std::string alias = r.chance(25) ? " AS X" + std::to_string(i) : "";
      eng += (i ? ", " : "") + e.eng + alias;
      *ora += (i ? ", " : "") + e.ora + alias;
    }
    return eng;
  }

  void orderBy(Statement &s, int items)
  {
    if (!r.chance(40))
      return;
    int n = (int)r.range(1, items < 2 ? items : 2);
    std::string text = " ORDER BY ";
    for (int i = 0; i < n; i++) {
      int k = (int)r.range(1, items);
      if (std::find(s.sortKeys.begin(), s.sortKeys.end(), k - 1) != s.sortKeys.end())
        break;  // a repeated sort key is refused (-347)
      s.sortKeys.push_back(k - 1);
      text += (i ? ", " : "") + std::to_string(k) + (r.chance(30) ? " DESC" : "");
    }
    s.eng += text;
    s.ora += text;
  }

  void where(const std::vector<Ref> &scope, Statement &s)
  {
    if (!r.chance(75))
      return;
    Expr c = condition(scope, (int)r.range(0, 2));
    s.eng += " WHERE " + c.eng;
    s.ora += " WHERE " + c.ora;
  }

  Statement plain()
  {
    std::vector<Ref> scope;
    std::string from = fromList(scope, 3);
    int items = (int)r.range(1, 4);
    bool distinct = r.chance(20);
    Statement s;
    std::string ora;
    // DISTINCT over computed fractions would count the oracle's rounding:
    // its items are columns and literals.
    std::string eng = selectList(scope, items, distinct ? 0 : 2, &ora);
    s.eng = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + eng + " FROM " + from;
    s.ora = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + ora + " FROM " + from;
    where(scope, s);
    orderBy(s, items);
    return s;
  }

  // An aggregate over a column of the scope: MEAN only over DOUBLE (the
  // engine keeps an exact type's type), SUM over numbers.
  Expr aggregate(const std::vector<Ref> &scope)
  {
    const Ref &ref = scope[(size_t)r.range(0, (long long)scope.size() - 1)];
    Expr c = column(ref);
    int choice = (int)r.range(0, 5);
    std::string distinct = r.chance(15) ? "DISTINCT " : "";
    if (choice == 0)
      return same("COUNT(*)", NumKind);
    if (choice <= 2 && c.kind == NumKind) {
      bool mean = ref.column.type == Dbl && choice == 2;
      Expr e = c;
      e.eng = std::string(mean ? "MEAN(" : "SUM(") + distinct + c.eng + ")";
      e.ora = std::string(mean ? "AVG(" : "SUM(") + distinct + c.ora + ")";
      return e;
    }
    if (choice == 3) {
      Expr e = same("COUNT(" + distinct + c.eng + ")", NumKind);
      return e;
    }
    Expr e = c;
    std::string f = choice == 4 ? "MIN" : "MAX";
    e.eng = f + "(" + c.eng + ")";
    e.ora = f + "(" + c.ora + ")";
    return e;
  }

  Statement aggregated()
  {
    std::vector<Ref> scope;
    std::string from = fromList(scope, 2);
    int items = (int)r.range(1, 3);
    Statement s;
    std::string eng, ora;
    for (int i = 0; i < items; i++) {
      Expr a = aggregate(scope);
      eng += (i ? ", " : "") + a.eng;
      ora += (i ? ", " : "") + a.ora;
    }
    s.eng = "SELECT " + eng + " FROM " + from;
    s.ora = "SELECT " + ora + " FROM " + from;
    where(scope, s);
    return s;
  }

  Statement grouped()
  {
    std::vector<Ref> scope;
    std::string from = fromList(scope, 2);
    int keys = (int)r.range(1, 2);
    Statement s;
    std::string list, groupBy;
    for (int i = 0; i < keys; i++) {
      const Ref &ref = scope[(size_t)r.range(0, (long long)scope.size() - 1)];
      std::string col = ref.alias + "." + ref.column.name;
      if (groupBy.find(col) != std::string::npos)
        continue;
      groupBy += (groupBy.empty() ? "" : ", ") + col;
    }
    list = groupBy;
    int items = (int)std::count(groupBy.begin(), groupBy.end(), ',') + 1;
    std::string oraList = list;
    for (int i = (int)r.range(0, 2); i > 0; i--, items++) {
      Expr a = aggregate(scope);
      list += ", " + a.eng;
      oraList += ", " + a.ora;
    }
    std::string distinct = r.chance(15) ? "DISTINCT " : "";
    s.eng = "SELECT " + distinct + list + " FROM " + from;
    s.ora = "SELECT " + distinct + oraList + " FROM " + from;
    where(scope, s);
    s.eng += " GROUP BY " + groupBy;
    s.ora += " GROUP BY " + groupBy;
    if (r.chance(35)) {
      Expr a = aggregate(scope);
      Expr lit = a.kind == NumKind ? literal(NumKind) : literal(a.kind);
      static const std::vector<std::string> Ops = {"=", "<>", "<", ">", "<=", ">="};
      std::string op = r.pick(Ops);
      s.eng += " HAVING " + a.eng + " " + op + " " + lit.eng;
      s.ora += " HAVING " + a.ora + " " + op + " " + lit.ora;
    }
    orderBy(s, items);
    return s;
  }

  Rng &r;
  const std::vector<Table> &tables;
  std::vector<std::string> probes;
  int aliasCount = 0;
  int nesting = 0;  // subqueries hold no subquery, which bounds the work
  size_t outerRows = 1;
};

}  // namespace sqlgen

#endif
