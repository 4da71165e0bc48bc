// The policy database: its tables by schema and name, the one-row file
// tables, the catalogue, and the refusal of temporary tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/pc/pcRulesPkg.h"
#include "qx/pc/sql/pcSQLError.h"
#include "qx/pc/sql/sqlQueryRep.h"
#include "qx/pc/sql/tests/sqlTestUtil.h"

namespace {

class PolicyDatabaseTest : public ::testing::Test
{
 protected:
  // The rows of a query over the package's database, each column's text
  // ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(const std::string &sql, int *rc = nullptr)
  {
    std::vector<std::vector<std::string>> out;
    sqlStatusArea status;
    sqlQueryRep q(&pkg.getDatabase(), &status);
    int r = q.prepare("VESK", sql.data(), (int)sql.size(), SQL::MathRound);
    if (r == 0)
      r = q.open(fcDate(), fcTime(), 0, "");
    while (r == 0 && q.fetch() == 0) {
      std::vector<std::string> row;
      for (int i = 0; i < q.getDegree(); i++)
        row.push_back(q.getColumnValue(i)->isNull() ? "NULL" : textOf(*q.getColumnValue(i)));
      out.push_back(row);
    }
    if (rc != nullptr)
      *rc = status.getSQLRC();
    if (r != 0) {
      fcString m;
      pcSQLError::formatMessage(status, m);
      message = m.text();
    }
    return out;
  }

  pcRulesPkg pkg;
  std::string message;
};

TEST_F(PolicyDatabaseTest, TablesAreFoundByExactSchemaAndName)
{
  sqlDatabase &db = pkg.getDatabase();
  struct Case
  {
    const char *schema;
    const char *table;
    int rc;
    int degree;
  } cases[] = {
    {"VESK", "FILE_ALL", 0, 11},     {"VESK", "FILE_PLACEMENT", 0, 5}, {"VESK", "EMPTY", 0, 0},
    {"CATALOG", "TABLES", 0, 5},     {"CATALOG", "COLUMNS", 0, 10},    {"CATALOG", "ENUMTYPES", 0, 4},
    {"vesk", "FILE_ALL", -343, 0},   {"VESK", "file_all", -343, 0},    {"CATALOG", "FILE_ALL", -343, 0},
    {"OTHER", "TABLES", -343, 0},    {"VESK", "FILE", -343, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.schema) + "." + c.table);
    sqlBaseTable *t = reinterpret_cast<sqlBaseTable *>(1);
    EXPECT_EQ(db.accessBaseTable(c.schema, c.table, &t), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getDegree(), c.degree);
    EXPECT_STREQ(t->getTableName(), c.table);
    EXPECT_STREQ(t->getColumnName(c.degree), "");
    db.releaseBaseTable(t);
  }
  db.releaseBaseTable(nullptr);
  EXPECT_EQ(db.getMaxIdentifierLength(), 250);
  EXPECT_EQ(db.getMaxCharLength(SQL::VaryingLength), 1500);
  EXPECT_EQ(db.getMaxCharLength(SQL::FixedLength), 250);
  EXPECT_STREQ(db.getCatalogSchemaName(), "CATALOG");
}

TEST_F(PolicyDatabaseTest, AFileTableHasOneRowPerOpenOrReset)
{
  sqlBaseTable *t = nullptr;
  ASSERT_EQ(pkg.getDatabase().accessBaseTable("VESK", "FILE_ALL", &t), 0);
  sqlValue *none[11] = {};
  EXPECT_EQ(t->fetch(none), -411);
  EXPECT_EQ(t->reset(nullptr, 0, 0), -411);
  EXPECT_EQ(t->open(), 0);
  EXPECT_EQ(t->open(), -411);
  EXPECT_EQ(t->fetch(none), 0);
  EXPECT_EQ(t->fetch(none), 100);
  EXPECT_EQ(t->reset(nullptr, 0, 0), 0);
  EXPECT_EQ(t->fetch(none), 0);
  EXPECT_EQ(t->fetch(none), 100);
  EXPECT_EQ(t->close(), 0);
  EXPECT_EQ(t->isOpen(), 0);
  SQL::DataType type;
  int precision, scale, nullable;
  EXPECT_EQ(t->getColumnInfo(9, &type, &precision, &scale, &nullable), 0);
  EXPECT_EQ(type, SQL::VARCHAR);
  EXPECT_EQ(precision, 1024);
  EXPECT_EQ(nullable, 1);
  EXPECT_EQ(t->getColumnInfo(11, &type, &precision, &scale, &nullable), -1);
  SQL::IndexColumn ic;
  EXPECT_EQ(t->getIndexColumnInfo(0, &ic), 0);
  EXPECT_EQ(ic.column, 0);
  EXPECT_EQ(t->getIndexColumnInfo(1, &ic), -1);
  pkg.getDatabase().releaseBaseTable(t);
}

TEST_F(PolicyDatabaseTest, AFileTableDeliversTheAttributeRow)
{
  pkg.getFileAttr().set("f.c", 7, 8, "/a/f.c", 1000000000, 1000000001, 1000000002, 4096, nullptr,
                        nullptr, 4);
  auto r = rows("SELECT NAME, USER_ID, GROUP_ID, CREATION_TIME, FILESET_NAME, MODIFICATION_TIME, "
                "ACCESS_TIME, FILE_SIZE, POOL_NAME, PATH_NAME, KB_ALLOCATED FROM FILE_ALL");
  ASSERT_EQ(r.size(), 1u) << message;
  EXPECT_EQ(r[0], (std::vector<std::string>{"f.c", "7", "8", "2001-09-09 01:46:40.000000", "NULL",
                                            "2001-09-09 01:46:41.000000",
                                            "2001-09-09 01:46:42.000000", "4096", "NULL",
                                            "/a/f.c", "4"}));
  // Only the first five columns are placement's.
  int rc = 0;
  rows("SELECT FILE_SIZE FROM FILE_PLACEMENT", &rc);
  EXPECT_LT(rc, 0);
  // EMPTY has one row without columns.
  EXPECT_EQ(rows("SELECT 1 FROM EMPTY").size(), 1u) << message;
}

TEST_F(PolicyDatabaseTest, TheCatalogueDescribesTheStandardSchema)
{
  auto tables = rows("SELECT TABSCHEMA, TABNAME, COLCOUNT, INDEX_COLCOUNT, UNIQUE_INDEX FROM "
                     "CATALOG.TABLES");
  ASSERT_EQ(tables.size(), 3u) << message;
  EXPECT_EQ(tables[0], (std::vector<std::string>{"VESK", "FILE_PLACEMENT", "5", "1", "TRUE"}));
  EXPECT_EQ(tables[1], (std::vector<std::string>{"VESK", "FILE_ALL", "11", "1", "TRUE"}));
  EXPECT_EQ(tables[2], (std::vector<std::string>{"VESK", "EMPTY", "0", "0", "FALSE"}));

  // PRECISION is an SQL keyword: the star names it.
  auto all = rows("SELECT * FROM CATALOG.COLUMNS");
  std::vector<std::vector<std::string>> columns;
  for (auto &c : all)
    columns.push_back(std::vector<std::string>(c.begin() + 1, c.end()));
  ASSERT_EQ(columns.size(), 16u) << message;
  int indexed = 0;
  for (const auto &c : columns) {
    if (c[1] == "NAME") {
      indexed++;
      EXPECT_EQ(c[3], "1");
      EXPECT_EQ(c[4], "A");
    } else {
      EXPECT_EQ(c[3], "NULL");
      EXPECT_EQ(c[4], "NULL");
    }
  }
  EXPECT_EQ(indexed, 2);
  EXPECT_EQ(columns[4], (std::vector<std::string>{"FILE_PLACEMENT", "FILESET_NAME", "5", "NULL",
                                                  "NULL", "VARCHAR", "256", "0", "TRUE"}));
  EXPECT_EQ(columns[15], (std::vector<std::string>{"FILE_ALL", "KB_ALLOCATED", "11", "NULL",
                                                   "NULL", "LARGEINT", "0", "0", "FALSE"}));
  EXPECT_TRUE(rows("SELECT TYPENAME FROM CATALOG.ENUMTYPES").empty()) << message;
}

TEST_F(PolicyDatabaseTest, TemporaryTablesAreNotSupported)
{
  sqlTempTable *t = reinterpret_cast<sqlTempTable *>(1);
  EXPECT_EQ(pkg.getDatabase().createTempTable(1, nullptr, 0, nullptr, 0, &t), -412);
  EXPECT_EQ(t, nullptr);
  int rc = 0;
  rows("SELECT DISTINCT USER_ID FROM FILE_ALL ORDER BY USER_ID DESC", &rc);
  EXPECT_EQ(rc, -412);
  EXPECT_EQ(message, "Query requires Temporary Tables, which are not supported.");
}

}  // namespace
