// sqlDatabase: the abstract database through which the SQL engine reaches
// its data: limits, enumerated types, base tables by schema and name, and
// temporary tables.  Results are 0 for success and an SQL status code
// otherwise.
#ifndef QX_PC_SQL_SQLDATABASE_H
#define QX_PC_SQL_SQLDATABASE_H

#include "qx/pc/sql/SQL.h"

class sqlBaseTable;
class sqlTempTable;
class sqlValue;

class sqlDatabase
{
 public:
  virtual ~sqlDatabase() {}

  // The schema of the catalogue tables, or null when there is none.
  virtual const char *getCatalogSchemaName() = 0;
  virtual int getMaxIdentifierLength() = 0;
  virtual int getMaxCharLength(SQL::StringForm form) = 0;
  virtual int getMaxAuthIdLength() = 0;
  // The table belongs to the caller until releaseBaseTable.
  virtual int accessBaseTable(const char *schema, const char *table, sqlBaseTable **out) = 0;
  virtual void releaseBaseTable(sqlBaseTable *table) = 0;
  // A temporary table of `columns` columns typed like `columnValues`, with
  // `indexDegree` index positions and a unique flag.
  virtual int createTempTable(int columns, sqlValue **columnValues, int indexDegree,
                              const SQL::IndexColumn *index, int unique, sqlTempTable **out) = 0;
  virtual void destroyTempTable(sqlTempTable *table) = 0;
  // Non-zero when the name is a value of an enumerated type; the outs, when
  // given, receive the type's code and its number of names.
  virtual int resolveEnumValueName(const char *name, int length, int *typeCode,
                                   int *valueCount) = 0;
  // The type code of an enumerated type name, or -1.
  virtual int getEnumTypeCode(const char *name, int length, int *out) = 0;
  // The type's name, or null.
  virtual const char *getEnumTypeName(int typeCode) = 0;
  // The value's ordinal in its type, or -1.
  virtual int getEnumOrdinal(int typeCode, const char *name, int length) = 0;
  // The value's name, or null.
  virtual const char *getEnumValueName(int typeCode, int ordinal) = 0;
  virtual int getMaxEnumValueLength() = 0;
};

#endif
