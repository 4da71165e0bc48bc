// The engine checked against another SQL engine: generated tables and
// statements run through the engine (prepare, open, fetch) and through one
// `sqlite3` process fed the same tables as a script; the rows must agree.
// The oracle only finds where to look: where the two differ by definition
// the engine's rule holds, and the table of differences below names it.
//
// Usage: KOVA_SQLDIFF_SEED=N KOVA_SQLDIFF_COUNT=M make test-one T=SqlDifferential
// (the seed defaults to today's date as YYYYMMDD, the count to 2000).
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/sqlStatusArea.h"
#include "qx/pc/sql/tests/sqlExprTestUtil.h"
#include "qx/pc/sql/tests/sqlGenStatements.h"

namespace sqldiff {

using sqlgen::Cell;

// Where the dialects differ by definition, with the engine's rule; the
// generator keeps out of each (or maps it) as the last column says.
struct Difference
{
  const char *what;
  const char *engineRule;
  const char *howKeptOut;
};

const Difference Differences[] = {
  {"LIKE and case", "LIKE compares characters exactly, case included",
   "the oracle runs with PRAGMA case_sensitive_like = ON"},
  {"dates and timestamps", "DATE and TIMESTAMP are types of their own with typed literals",
   "the oracle holds ISO text; DATE '...' and TIMESTAMP '...' are written as plain strings"},
  {"trailing blanks", "a comparison with CHAR pads the shorter side with blanks",
   "generated strings end in no blank; a string that may (SUBSTR) is not compared"},
  {"empty substrings", "SUBSTR is NULL, not empty, where its start is past the end",
   "the oracle's SUBSTR is wrapped in NULLIF(..., '')"},
  {"unions of fixed-length strings", "CASE and COALESCE of CHAR(m) and CHAR(n) are CHAR of the longer, padded",
   "the engine's string operands of a union are cast to VARCHAR"},
  {"NULL", "NULL alone is no value expression; a typed NULL is CAST(NULL AS type)",
   "NULL in an IN list is written as a cast"},
  {"repeated sort keys", "a sort key named twice is -347", "sort keys are distinct"},
  {"NULLIF with a null second argument", "NULLIF(a, b) is null when b is null",
   "the oracle's NULLIF is written CASE WHEN b IS NULL THEN NULL ELSE NULLIF(a, b) END"},
  {"NULL rows of IN and NOT IN subqueries",
   "a NULL row compares FALSE, never UNKNOWN: x NOT IN (1, NULL) is FALSE, NOT (x IN (1, NULL)) TRUE",
   "the oracle's IN subquery is written as a CASE over EXISTS with that rule"},
  {"mean of exact numbers", "MEAN of an exact type keeps that type (MEAN(1, 2) = 1)",
   "MEAN (AVG in the oracle) only over DOUBLE columns"},
  {"zero divisor", "a zero divisor is -400 \"Division by zero was detected for operator '/'.\"",
   "divisors are NULLIF(d, 0), which the oracle gives NULL too"},
  {"quantified comparisons", "ALL, ANY and SOME compare with every row of a subquery",
   "not generated: the oracle lacks them"},
  {"scalar subquery of several rows", "-409: a scalar subquery gives at most one row",
   "the oracle counts the subquery's rows; with several the engine must refuse"},
  {"exact overflow", "-402: an exact result outside its type is refused",
   "values stay small; where both refuse, both refusals agree"},
  {"integer width", "INTEGER arithmetic stays 32-bit (-402 beyond)",
   "products are generated only while their bound fits"},
};

constexpr int ScalarSubqueryRows = -409;

std::string differencesText()
{
  std::string s = "differences by definition (the engine's rule holds):\n";
  for (const Difference &d : Differences)
    s += std::string("  ") + d.what + ": " + d.engineRule + "; " + d.howKeptOut + "\n";
  return s;
}

// One side's answer to a statement: its rows, or an error.
struct Answer
{
  bool refused = false;
  int code = 0;
  std::string message;
  std::vector<std::vector<Cell>> rows;
};

Answer runEngine(sqlgen::GenDatabase &db, const std::string &text)
{
  Answer a;
  sqlStatusArea sa;
  sqlQueryRep q(&db, &sa);
  int rc = q.prepare("VESK", text.data(), (int)text.size(), SQL::MathTruncate);
  if (rc == 0 || sa.getSQLRC() > 0)
    rc = q.open(fcDate(2020, 1, 1), fcTime(0, 0, 0), 0, "root");
  while (rc == 0 && (rc = q.fetch()) == 0) {
    std::vector<Cell> row;
    for (int c = 0; c < q.getDegree(); c++)
      row.push_back(sqlgen::cellOf(q.getColumnValue(c)));
    a.rows.push_back(row);
  }
  if (sa.getSQLRC() < 0) {
    a.refused = true;
    a.code = sa.getSQLRC();
    a.message = sa.getParm1();
  }
  q.close();
  q.unprepare();
  return a;
}

// One row of `.mode quote`: NULL, numbers, 'text' with doubled quotes.
std::vector<Cell> parseQuoteRow(const std::string &line)
{
  std::vector<Cell> row;
  size_t i = 0;
  while (i <= line.size()) {
    Cell c;
    if (i < line.size() && line[i] == '\'') {
      c.null = false;
      for (i++; i < line.size(); i++) {
        if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'')
          c.text += line[i++];
        else if (line[i] == '\'')
          break;
        else
          c.text += line[i];
      }
      i++;
    } else {
      size_t end = line.find(',', i);
      std::string word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i += word.size();
      if (word != "NULL") {
        c.null = false;
        c.number = true;
        c.text = word;
        c.value = strtold(word.c_str(), nullptr);
      }
    }
    row.push_back(c);
    if (i >= line.size() || line[i] != ',')
      break;
    i++;
  }
  return row;
}

// The oracle's answers, by marker: "#N" for statement N, "#N.P" for its
// probe P; refusals are read from the error lines, by script line.
class Oracle
{
 public:
  std::string run(const std::string &dir, const std::string &script,
                  const std::map<int, std::string> &markerOfLine)
  {
    std::string in = dir + "/script.sql", out = dir + "/out.txt", err = dir + "/err.txt";
    std::ofstream(in) << script;
    std::string command = "sqlite3 < " + in + " > " + out + " 2> " + err;
    int rc = system(command.c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) == 127)
      return "cannot run sqlite3 (tools/install-deps installs it): " + command;
    readRows(out);
    readErrors(err, markerOfLine);
    return "";
  }
  Answer &answer(const std::string &marker) { return answers[marker]; }

 private:
  void readRows(const std::string &path)
  {
    std::ifstream f(path);
    std::string line, marker;
    while (std::getline(f, line)) {
      if (!line.empty() && line[0] == '#')
        marker = line.substr(1);
      else if (!marker.empty())
        answers[marker].rows.push_back(parseQuoteRow(line));
    }
  }
  void readErrors(const std::string &path, const std::map<int, std::string> &markerOfLine)
  {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      size_t at = line.find("near line ");
      if (at == std::string::npos)
        continue;
      auto it = markerOfLine.find(atoi(line.c_str() + at + 10));
      if (it == markerOfLine.end())
        continue;
      Answer &a = answers[it->second];
      a.refused = true;
      a.message = line;
    }
  }

  std::map<std::string, Answer> answers;
};

// Integers compare exactly; other numbers within a relative 1e-9
// (of at least 1: a difference of the oracle's binary fractions near 0).
bool integerText(const std::string &t)
{
  size_t i = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
  return i < t.size() && t.find_first_not_of("0123456789", i) == std::string::npos;
}

bool integral(long double v) { return v == floorl(v) && fabsl(v) < 9e15L; }

bool sameCell(const Cell &a, const Cell &b)
{
  if (a.null || b.null)
    return a.null == b.null;
  if (a.number != b.number)
    return false;
  if (!a.number)
    return a.text == b.text;
  if ((integerText(a.text) && integerText(b.text)) || (integral(a.value) && integral(b.value)))
    return a.value == b.value;
  long double scale = std::max((long double)1, std::max(fabsl(a.value), fabsl(b.value)));
  return fabsl(a.value - b.value) <= 1e-9L * scale;
}

bool sameRow(const std::vector<Cell> &a, const std::vector<Cell> &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!sameCell(a[i], b[i]))
      return false;
  return true;
}

// Numbers within the tolerance sort as equal, so that both sides' rows
// pair up whatever their last digits.
bool rowLess(const std::vector<Cell> &a, const std::vector<Cell> &b)
{
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    int c = sameCell(a[i], b[i]) ? 0 : sqlgen::compareCells(a[i], b[i]);
    if (c != 0)
      return c < 0;
  }
  return a.size() < b.size();
}

std::string rowText(const std::vector<Cell> &row)
{
  std::string s;
  for (size_t i = 0; i < row.size(); i++)
    s += (i ? "," : "") + (row[i].null ? std::string("NULL") : row[i].number ? row[i].text : sqlgen::sqlQuoted(row[i].text));
  return s;
}

std::string rowsText(const std::vector<std::vector<Cell>> &rows)
{
  std::string s;
  for (size_t i = 0; i < rows.size() && i < 20; i++)
    s += "  " + rowText(rows[i]) + "\n";
  return rows.size() > 20 ? s + "  ... (" + std::to_string(rows.size()) + " rows)\n" : s;
}

// The ORDER BY keys of each row, when none of them is NULL.
bool keysOf(const std::vector<std::vector<Cell>> &rows, const std::vector<int> &keys,
            std::vector<std::vector<Cell>> *out)
{
  for (const auto &row : rows) {
    std::vector<Cell> k;
    for (int i : keys) {
      if ((size_t)i >= row.size() || row[(size_t)i].null)
        return false;
      k.push_back(row[(size_t)i]);
    }
    out->push_back(k);
  }
  return true;
}

// Empty when the answers agree, else what differs.
std::string compareAnswers(const sqlgen::Statement &s, const Answer &engine, const Answer &oracle)
{
  if (engine.refused || oracle.refused) {
    if (engine.refused && oracle.refused)
      return "";
    return engine.refused ? "the engine refuses (" + std::to_string(engine.code) + " " + engine.message + ")"
                          : "the oracle refuses: " + oracle.message;
  }
  if (engine.rows.size() != oracle.rows.size())
    return "row counts differ";
  std::vector<std::vector<Cell>> e = engine.rows, o = oracle.rows;
  std::sort(e.begin(), e.end(), rowLess);
  std::sort(o.begin(), o.end(), rowLess);
  for (size_t i = 0; i < e.size(); i++)
    if (!sameRow(e[i], o[i]))
      return "rows differ: " + rowText(e[i]) + " against " + rowText(o[i]);
  std::vector<std::vector<Cell>> ek, ok;
  if (!s.sortKeys.empty() && keysOf(engine.rows, s.sortKeys, &ek) && keysOf(oracle.rows, s.sortKeys, &ok))
    for (size_t i = 0; i < ek.size(); i++)
      if (!sameRow(ek[i], ok[i]))
        return "the order differs at row " + std::to_string(i);
  return "";
}

uint64_t envNumber(const char *name, uint64_t fallback)
{
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 10) : fallback;
}

uint64_t todaysSeed()
{
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  return (uint64_t)(tm.tm_year + 1900) * 10000 + (uint64_t)(tm.tm_mon + 1) * 100 + (uint64_t)tm.tm_mday;
}

struct DiffRun
{
  std::vector<sqlgen::Table> tables;
  std::vector<sqlgen::Statement> statements;
  std::string script;
  std::map<int, std::string> markerOfLine;
};

// The oracle's script: the tables, then each statement (and its probes)
// after its marker, one statement a line.
void buildScript(DiffRun &run)
{
  std::string s = "PRAGMA case_sensitive_like = ON;\n" + sqlgen::oracleScript(run.tables) + ".mode quote\n";
  int line = (int)std::count(s.begin(), s.end(), '\n');
  auto add = [&](const std::string &marker, const std::string &statement) {
    s += ".print #" + marker + "\n" + statement + "\n";
    line += 2;
    run.markerOfLine[line] = marker;
  };
  for (size_t i = 0; i < run.statements.size(); i++) {
    const sqlgen::Statement &st = run.statements[i];
    add(std::to_string(i), st.ora + ";");
    for (size_t p = 0; p < st.scalarProbes.size(); p++)
      add(std::to_string(i) + "." + std::to_string(p), st.scalarProbes[p]);
  }
  run.script = s;
}

// Whether the engine's refusal is the scalar-subquery difference: some
// probed subquery has several rows.
bool severalRows(const sqlgen::Statement &s, size_t i, Oracle &oracle)
{
  for (size_t p = 0; p < s.scalarProbes.size(); p++) {
    Answer &a = oracle.answer(std::to_string(i) + "." + std::to_string(p));
    if (!a.refused && !a.rows.empty() && !a.rows[0].empty() && a.rows[0][0].value > 1)
      return true;
  }
  return false;
}

// A table of INTEGER columns from rows of numbers (Null for NULL),
// indexed on `key` in `order` (the rows are given in that order).
sqlgen::Table intTable(const char *name, int degree, std::vector<std::vector<int>> rows, int key, int order)
{
  sqlgen::Table t;
  t.name = name;
  for (int c = 0; c < degree; c++)
    t.columns.push_back(sqlgen::Column{"C" + std::to_string(c), sqlgen::Int, 0, 0});
  for (const auto &r : rows) {
    std::vector<Cell> row;
    for (int v : r) {
      Cell c;
      c.null = v == Null;
      c.number = !c.null;
      c.value = v;
      c.text = std::to_string(v);
      row.push_back(c);
    }
    t.rows.push_back(row);
  }
  t.indexColumn = key;
  t.indexOrder = order;
  return t;
}

std::string engineRows(const std::vector<sqlgen::Table> &tables, const std::string &text)
{
  sqlgen::GenDatabase db(tables);
  Answer a = runEngine(db, text);
  if (a.refused)
    return "error " + std::to_string(a.code);
  std::string out;
  for (const auto &row : a.rows)
    out += rowText(row) + ";";
  return out;
}

// Cases the differential run found, reduced: a join is ordered by its
// outer input only; a subquery's condition on an outer column neither
// narrows the outer scan nor is dropped; groups over a descending key
// come out descending, so ORDER BY still sorts them.
TEST(SqlDifferential, ReducedCases)
{
  // A is larger, so it is the outer input; both are indexed on C0.
  std::vector<sqlgen::Table> tables = {
    intTable("A", 1, {{1}, {2}, {3}}, 0, 0),
    intTable("B", 1, {{10}, {20}}, 0, 0),
    intTable("D", 2, {{3, 1}, {2, 1}, {2, 2}, {1, 1}}, 0, 1),
  };
  struct Case
  {
    const char *text;
    const char *rows;
  };
  const Case cases[] = {
    {"SELECT Y.C0, X.C0 FROM A X, B Y ORDER BY 1", "10,1;10,2;10,3;20,1;20,2;20,3;"},
    {"SELECT COUNT(*) FROM B X WHERE NOT EXISTS (SELECT * FROM A Y WHERE 15 < X.C0)", "1;"},
    {"SELECT X.C0 FROM B X WHERE EXISTS (SELECT * FROM A Y WHERE X.C0 = 20)", "20;"},
    {"SELECT X.C0, COUNT(*) FROM D X GROUP BY X.C0 ORDER BY 1", "1,1;2,2;3,1;"},
    {"SELECT X.C0, COUNT(*) FROM D X GROUP BY X.C0 ORDER BY 1 DESC", "3,1;2,2;1,1;"},
    {"SELECT X.C0, COUNT(*) FROM D X WHERE X.C1 > 0 GROUP BY X.C0 HAVING MIN(X.C1) < 5 ORDER BY 1",
     "1,1;2,2;3,1;"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(engineRows(tables, c.text), c.rows) << c.text;
}

TEST(SqlDifferential, EngineAgreesWithTheOracle)
{
  uint64_t seed = envNumber("KOVA_SQLDIFF_SEED", todaysSeed());
  int count = (int)envNumber("KOVA_SQLDIFF_COUNT", 2000);
  printf("SqlDifferential: seed %llu, %d statements (rerun: KOVA_SQLDIFF_SEED=%llu KOVA_SQLDIFF_COUNT=%d)\n",
         (unsigned long long)seed, count, (unsigned long long)seed, count);
  sqlgen::Rng rng(seed);
  DiffRun run;
  run.tables = sqlgen::genTables(rng);
  sqlgen::StatementGen gen(rng, run.tables);
  for (int i = 0; i < count; i++)
    run.statements.push_back(gen.generate());
  buildScript(run);

  char dirTemplate[] = "sqldiff.XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  Oracle oracle;
  time_t oracleStart = time(nullptr);
  std::string problem = oracle.run(dir, run.script, run.markerOfLine);
  ASSERT_EQ(problem, "");
  printf("SqlDifferential: the oracle took %ld s\n", (long)(time(nullptr) - oracleStart));

  sqlgen::GenDatabase db(run.tables);
  int compared = 0, refusedByBoth = 0, severalRowRefusals = 0, failures = 0;
  double slowest = 0;
  size_t slowestIndex = 0;
  for (size_t i = 0; i < run.statements.size() && failures < 10; i++) {
    const sqlgen::Statement &s = run.statements[i];
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    Answer engine = runEngine(db, s.eng);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (seconds > slowest) {
      slowest = seconds;
      slowestIndex = i;
    }
    Answer &o = oracle.answer(std::to_string(i));
    bool several = severalRows(s, i, oracle);
    if (engine.refused && engine.code == ScalarSubqueryRows && several) {
      severalRowRefusals++;
      continue;
    }
    std::string diff = compareAnswers(s, engine, o);
    compared++;
    refusedByBoth += engine.refused && o.refused;
    if (diff.empty())
      continue;
    failures++;
    ADD_FAILURE() << "seed " << seed << ", statement " << i << ": " << diff << "\n  engine: " << s.eng
                  << "\n  oracle: " << s.ora << "\nengine rows:\n" << rowsText(engine.rows)
                  << "oracle rows:\n" << rowsText(o.rows) << "tables: " << dir << "/script.sql\n"
                  << differencesText();
  }
  printf("SqlDifferential: %d statements compared (%d refused by both), %d refused as scalar "
         "subqueries of several rows\n",
         compared, refusedByBoth, severalRowRefusals);
  if (!run.statements.empty())
    printf("SqlDifferential: the slowest statement (%.3f s) was %zu: %s\n", slowest, slowestIndex,
           run.statements[slowestIndex].eng.c_str());
  if (failures == 0) {
    for (const char *f : {"script.sql", "out.txt", "err.txt"})
      unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
  }
}

}  // namespace sqldiff
