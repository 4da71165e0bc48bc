// sqlEnumValue: a value of an enumerated type that the database declares:
// one of the type's names and its ordinal.  A value whose type is not
// known yet (an enumerated literal) resolves it from the name it is given.
#ifndef QX_PC_SQL_SQLENUMVALUE_H
#define QX_PC_SQL_SQLENUMVALUE_H

#include "qx/pc/fc/fcString.h"
#include "qx/pc/sql/sqlValueBase.h"

class sqlDatabase;

class sqlEnumValue : public sqlValueBase
{
 public:
  // Type code -1: unresolved.
  sqlEnumValue(sqlQueryRep *query, int typeCode, int valueCount);

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override { return SQL::ENUMERATED; }
  int getPrecision() const override { return enumType; }
  int getScale() const override { return valueCount; }
  void nullify() override;
  int getCharWidth() const override;
  int fromChar(const char *text, int length) override;
  void toChar(fcOutStream &s) const override;
  void toHex(fcOutStream &s) const override;
  int setEnum(int i) override;
  int toInteger(int *out) const override;
  int toLargeInt(long long *out) const override;
  int toFloat(double *out) const override;
  int getEnum() const override { return ordinal; }
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return 4; }
  int toSmallInt(short *out) const override;
  int toDecimal(fcDecInt *out, int scale) const override;
  int getEnumType() const override { return enumType; }

  bool isResolved() const { return enumType != -1; }

 private:
  sqlDatabase *database;
  int enumType;
  int valueCount;
  fcString name;
  int ordinal;
};

#endif
