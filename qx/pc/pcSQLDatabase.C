#include "qx/pc/pcSQLDatabase.h"

#include <string.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcTimestamp.h"
#include "qx/pc/sql/sqlValue.h"

#define PC_NEW new (__FILE__, __LINE__, 0)

namespace {

void putChar(sqlValue *v, const char *text)
{
  if (v == nullptr)
    return;
  if (text == nullptr)
    v->nullify();
  else
    v->setChar(text, (int)strlen(text));
}

void putTime(sqlValue *v, int32_t seconds)
{
  if (v != nullptr)
    v->setTimestamp(fcTimestamp((long)seconds));
}

}  // namespace

// ---- The file tables

const pcSQL::ColumnDecl pcFileIterator::Columns[ColumnCount] = {
  {"NAME", SQL::VARCHAR, 256, 0, 0},
  {"USER_ID", SQL::INTEGER, 0, 0, 0},
  {"GROUP_ID", SQL::INTEGER, 0, 0, 0},
  {"CREATION_TIME", SQL::TIMESTAMP, 0, 0, 1},
  {"FILESET_NAME", SQL::VARCHAR, 256, 0, 1},
  {"MODIFICATION_TIME", SQL::TIMESTAMP, 0, 0, 1},
  {"ACCESS_TIME", SQL::TIMESTAMP, 0, 0, 1},
  {"FILE_SIZE", SQL::LARGEINT, 0, 0, 0},
  {"POOL_NAME", SQL::VARCHAR, 256, 0, 1},
  {"PATH_NAME", SQL::VARCHAR, 1024, 0, 1},
  {"KB_ALLOCATED", SQL::LARGEINT, 0, 0, 0},
};
const SQL::IndexColumn pcFileIterator::IndexColumns[f_indexDegree] = {{0, 0}};
const pcSQL::TableDecl pcFileIterator::tableDeclForPlacement = {
  "FILE_PLACEMENT", PlacementColumns, Columns, f_indexDegree, IndexColumns, 1, 0};
const pcSQL::TableDecl pcFileIterator::tableDeclAll = {
  "FILE_ALL", ColumnCount, Columns, f_indexDegree, IndexColumns, 1, 0};

const pcSQL::TableDecl pcEmptyTable::tableDecl = {"EMPTY", 0, nullptr, 0, nullptr, 0, 0};

sqlBaseTable *pcSQLFileTableFactory::create()
{
  return PC_NEW pcFileIterator(attr, decl);
}

pcEmptyTableFactory pcEmptyTableFactory::instance;

sqlBaseTable *pcEmptyTableFactory::create()
{
  return PC_NEW pcEmptyTable();
}

const char *pcDeclaredTable::getColumnName(int column)
{
  return column >= 0 && column < decl.degree ? decl.columns[column].name : "";
}

int pcDeclaredTable::getColumnInfo(int column, SQL::DataType *type, int *precision, int *scale,
                                   int *nullable)
{
  if (column < 0 || column >= decl.degree)
    return -1;
  const pcSQL::ColumnDecl &c = decl.columns[column];
  *type = c.type;
  *precision = c.precision;
  *scale = c.scale;
  *nullable = c.nullable;
  return 0;
}

int pcDeclaredTable::getIndexColumnInfo(int position, SQL::IndexColumn *out)
{
  if (position < 0 || position >= decl.indexDegree)
    return -1;
  *out = decl.indexColumns[position];
  return 0;
}

int pcDeclaredTable::open()
{
  if (opened)
    return -411;
  opened = 1;
  nextRow = 0;
  return 0;
}

int pcDeclaredTable::reset(sqlValue **, int, int)
{
  if (!opened)
    return -411;
  nextRow = 0;
  return 0;
}

int pcDeclaredTable::close()
{
  opened = 0;
  return 0;
}

int pcFileIterator::fetch(sqlValue **row)
{
  if (!opened)
    return -411;
  if (nextRow > 0)
    return 100;
  nextRow = 1;
  for (int c = 0; c < decl.degree && c < ColumnCount; c++) {
    sqlValue *v = row[c];
    if (v == nullptr)
      continue;
    switch (c) {
      case 0: putChar(v, attr.name); break;
      case 1: v->setInteger((int)attr.userId); break;
      case 2: v->setInteger((int)attr.groupId); break;
      case 3: putTime(v, attr.creationTime); break;
      case 4: putChar(v, attr.filesetName); break;
      case 5: putTime(v, attr.modificationTime); break;
      case 6: putTime(v, attr.accessTime); break;
      case 7: v->setLargeInt((long long)attr.fileSize); break;
      case 8: putChar(v, attr.poolName); break;
      case 9: putChar(v, attr.pathName); break;
      default: v->setLargeInt((long long)attr.kbAllocated); break;
    }
  }
  return 0;
}

int pcEmptyTable::open()
{
  opened = 1;
  nextRow = 0;
  return 0;
}

int pcEmptyTable::fetch(sqlValue **)
{
  if (!opened || nextRow > 0)
    return 100;
  nextRow = 1;
  return 0;
}

// ---- The catalogue

namespace {

const pcSQL::ColumnDecl CatTablesColumns[] = {
  {"TABSCHEMA", SQL::VARCHAR, 18, 0, 0},      {"TABNAME", SQL::VARCHAR, 18, 0, 0},
  {"COLCOUNT", SQL::SMALLINT, 0, 0, 0},       {"INDEX_COLCOUNT", SQL::SMALLINT, 0, 0, 0},
  {"UNIQUE_INDEX", SQL::BOOLEAN, 0, 0, 0},
};
const SQL::IndexColumn CatTablesIndex[] = {{0, 0}, {1, 0}};

const pcSQL::ColumnDecl CatColumnsColumns[] = {
  {"TABSCHEMA", SQL::VARCHAR, 18, 0, 0},   {"TABNAME", SQL::VARCHAR, 18, 0, 0},
  {"COLNAME", SQL::VARCHAR, 18, 0, 0},     {"COLNO", SQL::INTEGER, 0, 0, 0},
  {"INDEX_KEYSEQ", SQL::INTEGER, 0, 0, 1}, {"INDEX_ORDER", SQL::CHAR, 1, 0, 1},
  {"TYPENAME", SQL::VARCHAR, 40, 0, 0},    {"PRECISION", SQL::INTEGER, 0, 0, 0},
  {"SCALE", SQL::INTEGER, 0, 0, 0},        {"NULLS", SQL::BOOLEAN, 0, 0, 0},
};
const SQL::IndexColumn CatColumnsIndex[] = {{0, 0}, {1, 0}, {3, 0}};

const pcSQL::ColumnDecl CatEnumTypesColumns[] = {
  {"TYPEINDEX", SQL::INTEGER, 0, 0, 0},
  {"TYPENAME", SQL::VARCHAR, 18, 0, 0},
  {"VALUECOUNT", SQL::INTEGER, 0, 0, 0},
  {"VALUES", SQL::VARCHAR, 250, 0, 0},
};
const SQL::IndexColumn CatEnumTypesIndex[] = {{0, 0}};

const char StandardSchema[] = "VESK";

pcSQLSimpleTableFactory catEnumTypesFactory(&pcCatEnumTypesTable::create);

}  // namespace

const pcSQL::TableDecl pcCatTablesTable::TableDecl = {"TABLES", 5, CatTablesColumns, 2,
                                                      CatTablesIndex, 1, 0};
const pcSQL::TableDecl pcCatColumnsTable::TableDecl = {"COLUMNS", 10, CatColumnsColumns, 3,
                                                       CatColumnsIndex, 1, 0};
const pcSQL::TableDecl pcCatEnumTypesTable::TableDecl = {"ENUMTYPES", 4, CatEnumTypesColumns, 1,
                                                         CatEnumTypesIndex, 1, 0};

sqlBaseTable *pcCatTablesTable::create(pcSQLDatabase &db)
{
  return PC_NEW pcCatTablesTable(db);
}

sqlBaseTable *pcCatColumnsTable::create(pcSQLDatabase &db)
{
  return PC_NEW pcCatColumnsTable(db);
}

sqlBaseTable *pcCatEnumTypesTable::create()
{
  return PC_NEW pcCatEnumTypesTable();
}

int pcCatTablesTable::fetch(sqlValue **row)
{
  if (!opened)
    return -411;
  if (nextRow >= pcSQLDatabase::StandardTables)
    return 100;
  const pcSQL::TableDecl &t = *db.standardTable(nextRow++).decl;
  putChar(row[0], StandardSchema);
  putChar(row[1], t.name);
  if (row[2] != nullptr)
    row[2]->setSmallInt((short)t.degree);
  if (row[3] != nullptr)
    row[3]->setSmallInt((short)t.indexDegree);
  if (row[4] != nullptr)
    row[4]->setBoolean(t.uniqueIndex ? SQL::True : SQL::False);
  return 0;
}

int pcCatColumnsTable::fetch(sqlValue **row)
{
  if (!opened)
    return -411;
  // The row number counts columns across the standard tables in order.
  int n = nextRow;
  const pcSQL::TableDecl *t = nullptr;
  for (int i = 0; i < pcSQLDatabase::StandardTables; i++) {
    const pcSQL::TableDecl *d = db.standardTable(i).decl;
    if (n < d->degree) {
      t = d;
      break;
    }
    n -= d->degree;
  }
  if (t == nullptr)
    return 100;
  nextRow++;
  const pcSQL::ColumnDecl &c = t->columns[n];
  int keySeq = 0, order = 0;
  for (int k = 0; k < t->indexDegree; k++)
    if (t->indexColumns[k].column == n) {
      keySeq = k + 1;
      order = t->indexColumns[k].order;
      break;
    }
  putChar(row[0], StandardSchema);
  putChar(row[1], t->name);
  putChar(row[2], c.name);
  if (row[3] != nullptr)
    row[3]->setInteger(n + 1);
  if (row[4] != nullptr)
    keySeq > 0 ? (void)row[4]->setInteger(keySeq) : row[4]->nullify();
  if (row[5] != nullptr)
    keySeq > 0 ? (void)row[5]->setChar(order == 0 ? "A" : "D", 1) : row[5]->nullify();
  putChar(row[6], c.type >= 0 && c.type < SQL::DataTypeCount ? SQL::DataTypeName[c.type] : "");
  if (row[7] != nullptr)
    row[7]->setInteger(c.precision);
  if (row[8] != nullptr)
    row[8]->setInteger(c.scale);
  if (row[9] != nullptr)
    row[9]->setBoolean(c.nullable ? SQL::True : SQL::False);
  return 0;
}

int pcCatEnumTypesTable::fetch(sqlValue **)
{
  return opened ? 100 : -411;
}

// ---- The database

pcSQLDatabase::pcSQLDatabase(pcSQLTableFactory &placement, pcSQLTableFactory &all)
  : standard{{&pcFileIterator::tableDeclForPlacement, &placement},
             {&pcFileIterator::tableDeclAll, &all},
             {&pcEmptyTable::tableDecl, &pcEmptyTableFactory::instance}},
    catalog{{&pcCatTablesTable::TableDecl,
             PC_NEW pcSQLDBRefTableFactory(&pcCatTablesTable::create, *this)},
            {&pcCatColumnsTable::TableDecl,
             PC_NEW pcSQLDBRefTableFactory(&pcCatColumnsTable::create, *this)},
            {&pcCatEnumTypesTable::TableDecl, &catEnumTypesFactory}}
{
}

pcSQLDatabase::~pcSQLDatabase()
{
  delete catalog[0].factory;
  delete catalog[1].factory;
}

int pcSQLDatabase::accessBaseTable(const char *schema, const char *table, sqlBaseTable **out)
{
  if (out == nullptr)
    return -343;
  *out = nullptr;
  if (schema == nullptr || table == nullptr)
    return -343;
  const TableEntry *list;
  int n;
  if (strcmp(schema, StandardSchema) == 0) {
    list = standard;
    n = StandardTables;
  } else if (strcmp(schema, "CATALOG") == 0) {
    list = catalog;
    n = CatalogTables;
  } else {
    return -343;
  }
  for (int i = 0; i < n; i++)
    if (strcmp(list[i].decl->name, table) == 0) {
      *out = list[i].factory->create();
      return 0;
    }
  return -343;
}

void pcSQLDatabase::releaseBaseTable(sqlBaseTable *table)
{
  delete table;
}

int pcSQLDatabase::createTempTable(int, sqlValue **, int, const SQL::IndexColumn *, int,
                                   sqlTempTable **out)
{
  if (out != nullptr)
    *out = nullptr;
  return -412;
}

int pcSQLDatabase::resolveEnumValueName(const char *, int, int *typeCode, int *valueCount)
{
  if (typeCode != nullptr)
    *typeCode = -1;
  if (valueCount != nullptr)
    *valueCount = 0;
  return 0;
}
