// pcSQLDatabase: the database a policy's conditions are prepared against.
// Schema "VESK" holds the virtual file tables "FILE_PLACEMENT" and
// "FILE_ALL", which deliver one row, the attributes of the file being
// evaluated, and the column-less "EMPTY"; schema "CATALOG" holds "TABLES",
// "COLUMNS" and "ENUMTYPES", which describe "VESK".  Tables are made on
// demand by small factories and belong to the caller until released.
#ifndef QX_PC_PCSQLDATABASE_H
#define QX_PC_PCSQLDATABASE_H

#include <stdint.h>

#include "qx/pc/sql/SQL.h"
#include "qx/pc/sql/sqlBaseTable.h"
#include "qx/pc/sql/sqlDatabase.h"

// The attribute row of the file being evaluated.  set keeps the pointers:
// the strings must stay valid until the evaluation ends.
class pcFileAttr
{
 public:
  // Until set is called, the four strings are null and the numbers 0, so a table made early refers
  // to a row that is not filled in yet.
  pcFileAttr() {}
  // Every one of the eleven fields is overwritten, so nothing of the previously evaluated file
  // survives into the next row.
  void set(const char *name, uint32_t userId, uint32_t groupId, const char *pathName,
           int32_t creationTime, int32_t modificationTime, int32_t accessTime, uint64_t fileSize,
           const char *poolName, const char *filesetName, uint64_t kbAllocated)
  {
    this->name = name;
    this->userId = userId;
    this->groupId = groupId;
    this->pathName = pathName;
    this->creationTime = creationTime;
    this->modificationTime = modificationTime;
    this->accessTime = accessTime;
    this->fileSize = fileSize;
    this->poolName = poolName;
    this->filesetName = filesetName;
    this->kbAllocated = kbAllocated;
  }

  const char *name = nullptr;
  uint32_t userId = 0;
  uint32_t groupId = 0;
  const char *pathName = nullptr;
  int32_t creationTime = 0;
  int32_t modificationTime = 0;
  int32_t accessTime = 0;
  uint64_t fileSize = 0;
  const char *poolName = nullptr;
  const char *filesetName = nullptr;
  uint64_t kbAllocated = 0;
};

namespace pcSQL {

// One column as a table declares it; getColumnInfo reports the type, precision, scale and
// nullability from here.
struct ColumnDecl
{
  const char *name;
  SQL::DataType type;
  int precision;
  int scale;
  int nullable;
};

// A table's shape. The struct holds only pointers to the column and index arrays, so a copy of it
// shares them and they must outlive every copy.
struct TableDecl
{
  const char *name;
  // May be smaller than the array behind columns, which lets two tables share one array: a degree
  // of 5 exposes the first 5 of 11 columns.
  int degree;
  const ColumnDecl *columns;
  int indexDegree;
  const SQL::IndexColumn *indexColumns;
  int uniqueIndex;
  int estimatedSize;
};

}  // namespace pcSQL

// Declared ahead because the factories and catalogue tables below refer to the database before its
// definition.
class pcSQLDatabase;

// Makes one kind of table; the caller owns what create returns.
class pcSQLTableFactory
{
 public:
  virtual ~pcSQLTableFactory() {}
  virtual sqlBaseTable *create() = 0;
};

// The declaration is copied but the attribute row is held by reference: the pcFileAttr must
// outlive the factory.
class pcSQLFileTableFactory : public pcSQLTableFactory
{
 public:
  pcSQLFileTableFactory(pcFileAttr &attr, const pcSQL::TableDecl &decl) : attr(attr), decl(decl) {}
  sqlBaseTable *create() override;

 private:
  pcFileAttr &attr;
  pcSQL::TableDecl decl;
};

// For tables whose rows depend on the database: create passes the stored reference on to fn, whose
// signature is that of pcCatTablesTable::create and pcCatColumnsTable::create.
class pcSQLDBRefTableFactory : public pcSQLTableFactory
{
 public:
  pcSQLDBRefTableFactory(sqlBaseTable *(*fn)(pcSQLDatabase &), pcSQLDatabase &db) : fn(fn), db(db)
  {
  }
  sqlBaseTable *create() override { return fn(db); }

 private:
  sqlBaseTable *(*fn)(pcSQLDatabase &);
  pcSQLDatabase &db;
};

// For tables that need no database, such as pcCatEnumTypesTable, whose static create has this
// signature.
class pcSQLSimpleTableFactory : public pcSQLTableFactory
{
 public:
  explicit pcSQLSimpleTableFactory(sqlBaseTable *(*fn)()) : fn(fn) {}
  sqlBaseTable *create() override { return fn(); }

 private:
  sqlBaseTable *(*fn)();
};

class pcEmptyTableFactory : public pcSQLTableFactory
{
 public:
  sqlBaseTable *create() override;
  // One shared object is enough, since the factory has no state of its own.
  static pcEmptyTableFactory instance;
};

// The rows every catalogue-like table keeps: the open flag and the shared
// open/reset/fetch/close conventions.
class pcDeclaredTable : public sqlBaseTable
{
 public:
  // Copies the declaration, so a table does not depend on the factory's copy, only on the arrays
  // it points to.
  explicit pcDeclaredTable(const pcSQL::TableDecl &decl) : decl(decl) {}
  const char *getTableName() override { return decl.name; }
  int getDegree() override { return decl.degree; }
  const char *getColumnName(int column) override;
  int getColumnInfo(int column, SQL::DataType *type, int *precision, int *scale,
                    int *nullable) override;
  int getIndexDegree() override { return decl.indexDegree; }
  int getIndexColumnInfo(int position, SQL::IndexColumn *out) override;
  int isUniqueIndex() override { return decl.uniqueIndex; }
  int getEstimatedSize() override { return decl.estimatedSize; }
  int isOpen() override { return opened; }
  int open() override;
  int reset(sqlValue **keyValues, int count, int flag) override;
  int close() override;

 protected:
  pcSQL::TableDecl decl;
  // The flag isOpen reports; a new table starts closed, at row 0.
  int opened = 0;
  int nextRow = 0;
};

// "FILE_PLACEMENT" (the first 5 columns) and "FILE_ALL" (all 11): one row.
class pcFileIterator : public pcDeclaredTable
{
 public:
  enum
  {
    // Sizes Columns; PlacementColumns must not exceed it, because the placement table is the
    // leading part of the same row.
    ColumnCount = 11,
    PlacementColumns = 5,
    f_indexDegree = 1,
  };
  static const pcSQL::ColumnDecl Columns[ColumnCount];
  static const SQL::IndexColumn IndexColumns[f_indexDegree];
  static const pcSQL::TableDecl tableDeclForPlacement;
  static const pcSQL::TableDecl tableDeclAll;

  pcFileIterator(pcFileAttr &attr, const pcSQL::TableDecl &decl) : pcDeclaredTable(decl), attr(attr)
  {
  }
  // Both file tables report one index column here, whatever indexDegree their declaration carries.
  int getIndexDegree() override { return f_indexDegree; }
  int fetch(sqlValue **row) override;

 private:
  // A reference, so a table made once sees the values of each later pcFileAttr::set without being
  // made again.
  pcFileAttr &attr;
};

// "EMPTY": no columns, one row per open or reset.
class pcEmptyTable : public pcDeclaredTable
{
 public:
  static const pcSQL::TableDecl tableDecl;
  pcEmptyTable() : pcDeclaredTable(tableDecl) {}
  int open() override;
  int fetch(sqlValue **row) override;
};

class pcCatTablesTable : public pcDeclaredTable
{
 public:
  static const pcSQL::TableDecl TableDecl;
  static sqlBaseTable *create(pcSQLDatabase &db);
  explicit pcCatTablesTable(pcSQLDatabase &db) : pcDeclaredTable(TableDecl), db(db) {}
  int fetch(sqlValue **row) override;

 private:
  // The table must not be used after the database it refers to is gone.
  pcSQLDatabase &db;
};

class pcCatColumnsTable : public pcDeclaredTable
{
 public:
  static const pcSQL::TableDecl TableDecl;
  static sqlBaseTable *create(pcSQLDatabase &db);
  explicit pcCatColumnsTable(pcSQLDatabase &db) : pcDeclaredTable(TableDecl), db(db) {}
  int fetch(sqlValue **row) override;

 private:
  pcSQLDatabase &db;
};

class pcCatEnumTypesTable : public pcDeclaredTable
{
 public:
  static const pcSQL::TableDecl TableDecl;
  static sqlBaseTable *create();
  pcCatEnumTypesTable() : pcDeclaredTable(TableDecl) {}
  int fetch(sqlValue **row) override;
};

class pcSQLDatabase : public sqlDatabase
{
 public:
  enum
  {
    StandardTables = 3,
    CatalogTables = 3,
  };
  // Pairs a table's declaration with the factory that makes it, so the catalogue can describe a
  // table without creating one.
  struct TableEntry
  {
    const pcSQL::TableDecl *decl;
    pcSQLTableFactory *factory;
  };

  // The factories are passed by reference and must outlive the database; pcRulesPkg ensures this
  // by declaring them before it, as members are destroyed in reverse order.
  pcSQLDatabase(pcSQLTableFactory &placement, pcSQLTableFactory &all);
  ~pcSQLDatabase() override;
  pcSQLDatabase(const pcSQLDatabase &) = delete;
  pcSQLDatabase &operator=(const pcSQLDatabase &) = delete;

  const char *getCatalogSchemaName() override { return "CATALOG"; }
  int getMaxIdentifierLength() override { return 250; }
  int getMaxCharLength(SQL::StringForm form) override
  {
    // Every form other than VaryingLength gets the limit of 250.
    return form == SQL::VaryingLength ? 1500 : 250;
  }
  int getMaxAuthIdLength() override { return 64; }
  int accessBaseTable(const char *schema, const char *table, sqlBaseTable **out) override;
  void releaseBaseTable(sqlBaseTable *table) override;
  int createTempTable(int, sqlValue **, int, const SQL::IndexColumn *, int, sqlTempTable **out) override;
  void destroyTempTable(sqlTempTable *) override {}
  int resolveEnumValueName(const char *name, int length, int *typeCode, int *valueCount) override;
  // This and the next three lookups give the same answer for any input, -1 or null, so callers
  // must be ready for a failed lookup.
  int getEnumTypeCode(const char *, int, int *) override { return -1; }
  const char *getEnumTypeName(int) override { return nullptr; }
  int getEnumOrdinal(int, const char *, int) override { return -1; }
  const char *getEnumValueName(int, int) override { return nullptr; }
  int getMaxEnumValueLength() override { return 250; }

  // The standard schema's tables in list order, for the catalogue.
  const TableEntry &standardTable(int i) const { return standard[i]; }

 private:
  TableEntry standard[StandardTables];
  TableEntry catalog[CatalogTables];
};

#endif
