// Helpers of the SQL engine's tests: a value's text, hex and type
// description as strings.
#ifndef QX_PC_SQL_TESTS_SQLTESTUTIL_H
#define QX_PC_SQL_TESTS_SQLTESTUTIL_H

#include <string.h>
#include <strings.h>

#include <string>

#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlValueBase.h"

// Turns values into strings and back for assertions, and supplies a database stub that serves no
// tables. The three rendering helpers write through a stream over a local buffer and copy out just
// the bytes it reports written, so no terminator is needed. The stub's enum lookups all rest on
// one name array, whose positions are the ordinals.
inline std::string textOf(const sqlValueBase &v)
{
  char buf[512];
  fcBufOutStream s(buf, sizeof(buf));
  v.toChar(s);
  return std::string(buf, (size_t)s.written());
}

inline std::string hexOf(const sqlValueBase &v)
{
  char buf[512];
  fcBufOutStream s(buf, sizeof(buf));
  v.toHex(s);
  return std::string(buf, (size_t)s.written());
}

inline std::string typeOf(const sqlValueBase &v)
{
  char buf[512];
  fcBufOutStream s(buf, sizeof(buf));
  v.describeType(s);
  return std::string(buf, (size_t)s.written());
}

inline int fromText(sqlValueBase &v, const std::string &text)
{
  // The status of fromChar goes back unchanged, so a test can check rejected text too.
  return v.fromChar(text.data(), (int)text.size());
}

// A database with an identifier limit of 250 and one enumerated type,
// LEVEL (code 7), of the names LOW, MID and HIGH.
class TestDatabase : public sqlDatabase
{
 public:
  static constexpr int LevelCode = 7;

  const char *getCatalogSchemaName() override { return "CATALOG"; }
  int getMaxIdentifierLength() override { return 250; }
  int getMaxCharLength(SQL::StringForm form) override { return form == SQL::FixedLength ? 250 : 1500; }
  int getMaxAuthIdLength() override { return 64; }
  int accessBaseTable(const char *, const char *, sqlBaseTable **) override { return -343; }
  void releaseBaseTable(sqlBaseTable *) override {}
  int createTempTable(int, sqlValue **, int, const SQL::IndexColumn *, int, sqlTempTable **) override
  {
    return -412;
  }
  void destroyTempTable(sqlTempTable *) override {}
  int resolveEnumValueName(const char *name, int length, int *type, int *count) override
  {
    // An unknown name returns 0 and leaves both outputs untouched; "high" with length 4 has
    // ordinal 2, so it yields type 7, count 3 and returns 1.
    if (getEnumOrdinal(LevelCode, name, length) < 0)
      return 0;
    if (type != nullptr)
      *type = LevelCode;
    if (count != nullptr)
      *count = 3;
    return 1;
  }
  int getEnumTypeCode(const char *name, int length, int *out) override
  {
    // A miss stores -1 in the output as well as returning it.
    int code = length == 5 && strncasecmp(name, "LEVEL", 5) == 0 ? LevelCode : -1;
    if (out != nullptr)
      *out = code;
    return code;
  }
  const char *getEnumTypeName(int type) override { return type == LevelCode ? "LEVEL" : nullptr; }
  int getEnumOrdinal(int type, const char *name, int length) override
  {
    // Equal length is required first, or "HI" would match HIGH as a prefix. Another type code ends
    // the loop at once, giving -1.
    for (int i = 0; type == LevelCode && i < 3; i++)
      if ((int)strlen(Names[i]) == length && strncasecmp(name, Names[i], length) == 0)
        return i;
    return -1;
  }
  const char *getEnumValueName(int type, int ordinal) override
  {
    return type == LevelCode && ordinal >= 0 && ordinal < 3 ? Names[ordinal] : nullptr;
  }
  int getMaxEnumValueLength() override { return 250; }

 private:
  // Order fixes the ordinals, and the count 3 is repeated in the lookups above, so a new name
  // means changing those too.
  static constexpr const char *Names[3] = {"LOW", "MID", "HIGH"};
};

#endif
