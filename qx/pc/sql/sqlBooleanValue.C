#include "qx/pc/sql/sqlBooleanValue.h"

#include <string.h>
#include <strings.h>

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcOutStream.h"

sqlBooleanValue::sqlBooleanValue(sqlQueryRep *query)
  : sqlValueBase(query, BooleanType, BooleanClass), value(SQL::Unknown)
{
}

void sqlBooleanValue::describeType(fcOutStream &s) const
{
  s << "BOOLEAN";
}

void sqlBooleanValue::nullify()
{
  value = SQL::Unknown;
  setNull();
}

int sqlBooleanValue::setBoolean(SQL::Boolean v)
{
  if (v != SQL::Unknown && v != SQL::False && v != SQL::True)
    return -1;
  value = v;
  if (v == SQL::Unknown)
    setNull();
  else
    clearNull();
  return 0;
}

int sqlBooleanValue::fromChar(const char *text, int length)
{
  int n = trimBlanks(&text, length);
  if (n <= 0 || n > 5)
    return -1;
  auto is = [&](const char *word) { return (int)strlen(word) == n && strncasecmp(text, word, n) == 0; };
  if (is("TRUE") || is("1"))
    return setBoolean(SQL::True);
  if (is("FALSE") || is("0"))
    return setBoolean(SQL::False);
  return -1;
}

void sqlBooleanValue::toChar(fcOutStream &s) const
{
  if (value == SQL::True)
    s << "TRUE";
  else if (value == SQL::False)
    s << "FALSE";
}

void sqlBooleanValue::toHex(fcOutStream &s) const
{
  s << fcHexFmtModifier() << (int)value;
}

sqlValueBase *sqlBooleanValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlBooleanValue(getQuery());
}

sqlValueBase *sqlBooleanValue::unionType(const sqlValueBase *other) const
{
  return other != nullptr && other->isBoolean() ? cloneType() : nullptr;
}

int sqlBooleanValue::isAssignableFrom(const sqlValueBase *other) const
{
  return other->isBoolean() || other->isChar();
}

int sqlBooleanValue::assign(const sqlValueBase *other)
{
  if (other->isBoolean())
    return setBoolean(other->getBoolean());
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  return -1;
}

int sqlBooleanValue::compare(const sqlValueBase *other) const
{
  if (!other->isBoolean())
    return -1;
  int a = value, b = other->getBoolean();
  return a < b ? -1 : (a > b ? 1 : 0);
}
