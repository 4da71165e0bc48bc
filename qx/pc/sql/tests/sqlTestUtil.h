// Helpers of the SQL engine's tests: a value's text, hex and type
// description as strings.
#ifndef QX_PC_SQL_TESTS_SQLTESTUTIL_H
#define QX_PC_SQL_TESTS_SQLTESTUTIL_H

#include <string>

#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/sql/sqlValueBase.h"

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
  return v.fromChar(text.data(), (int)text.size());
}

#endif
