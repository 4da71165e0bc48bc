#include "qx/pc/sql/sqlEnumValue.h"

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/sql/sqlDatabase.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlQueryRep.h"

sqlEnumValue::sqlEnumValue(sqlQueryRep *query, int typeCode, int count)
  : sqlValueBase(query, EnumType, EnumClass),
    database(query != nullptr ? query->getDatabase() : nullptr),
    enumType(typeCode < 0 ? -1 : typeCode),
    valueCount(typeCode < 0 ? 0 : count),
    name(),
    ordinal(-1)
{
}

void sqlEnumValue::describeType(fcOutStream &s) const
{
  const char *typeName = nullptr;
  if (isResolved() && database != nullptr)
    typeName = database->getEnumTypeName(enumType);
  if (!isResolved())
    s << "ENUMERATED(Unresolved)";
  else
    s << "ENUMERATED(" << (typeName != nullptr ? typeName : "") << ")";
}

void sqlEnumValue::nullify()
{
  name = "";
  ordinal = -1;
  setNull();
}

int sqlEnumValue::getCharWidth() const
{
  return database != nullptr ? database->getMaxEnumValueLength() : 0;
}

int sqlEnumValue::fromChar(const char *text, int length)
{
  if (text == nullptr || database == nullptr)
    return -1;
  int n = trimBlanks(&text, length);
  if (!isResolved()) {
    int type = -1, count = 0;
    if (database->resolveEnumValueName(text, n, &type, &count) == 0 || type < 0)
      return -1;
    enumType = type;
    valueCount = count;
  }
  int i = database->getEnumOrdinal(enumType, text, n);
  if (i < 0)
    return -1;
  name.set(text, n);
  ordinal = i;
  clearNull();
  return 0;
}

void sqlEnumValue::toChar(fcOutStream &s) const
{
  s << name;
}

void sqlEnumValue::toHex(fcOutStream &s) const
{
  s << fcHexFmtModifier() << ordinal;
}

int sqlEnumValue::setEnum(int i)
{
  if (i < 0 || i >= valueCount || database == nullptr)
    return -1;
  const char *n = database->getEnumValueName(enumType, i);
  name = n != nullptr ? n : "";
  ordinal = i;
  clearNull();
  return 0;
}

int sqlEnumValue::toInteger(int *out) const
{
  *out = ordinal;
  return 0;
}

int sqlEnumValue::toLargeInt(long long *out) const
{
  *out = ordinal;
  return 0;
}

int sqlEnumValue::toFloat(double *out) const
{
  *out = ordinal;
  return 0;
}

int sqlEnumValue::toSmallInt(short *out) const
{
  if (ordinal < -32768 || ordinal > 32767)
    return -1;
  *out = (short)ordinal;
  return 0;
}

int sqlEnumValue::toDecimal(fcDecInt *out, int scale) const
{
  return sqlDecimalValue::rescale(fcDecInt(ordinal), 0, scale, rounding(), out);
}

sqlValueBase *sqlEnumValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlEnumValue(getQuery(), enumType, valueCount);
}

sqlValueBase *sqlEnumValue::unionType(const sqlValueBase *other) const
{
  if (other == nullptr || !other->isEnum() || other->getEnumType() != enumType)
    return nullptr;
  return cloneType();
}

int sqlEnumValue::isAssignableFrom(const sqlValueBase *other) const
{
  return other->isEnum() || other->isNumber() || other->isInterval() || other->isChar();
}

int sqlEnumValue::assign(const sqlValueBase *other)
{
  if (other->isEnum()) {
    const sqlEnumValue *o = static_cast<const sqlEnumValue *>(other);
    if (isResolved() && o->isResolved()) {
      if (o->enumType != enumType)
        return -1;
      name = o->name;
      ordinal = o->ordinal;
      clearNull();
      return 0;
    }
    return fromChar(o->name.text(), o->name.length());
  }
  if (other->isNumber() || other->isInterval()) {
    int i;
    if (other->toInteger(&i) != 0)
      return -1;
    return setEnum(i);
  }
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  return -1;
}

int sqlEnumValue::compare(const sqlValueBase *other) const
{
  if (!other->isEnum() || !isResolved() || other->getEnumType() != enumType)
    return -1;
  int o = other->getEnum();
  return ordinal < o ? -1 : (ordinal > o ? 1 : 0);
}
