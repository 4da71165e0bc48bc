// sqlFloatValue: REAL, FLOAT and DOUBLE_PRECISION, each one IEEE double
// that is zero or normal (infinities, subnormal numbers and NaN are never
// stored).  The three differ only in name, data type code and which wins
// when two meet.  The text form is always 22 characters.
#ifndef QX_PC_SQL_SQLFLOATVALUE_H
#define QX_PC_SQL_SQLFLOATVALUE_H

#include "qx/pc/sql/sqlValueBase.h"

class sqlFloatValue : public sqlValueBase
{
 public:
  enum SQLType
  {
    REAL = 0,
    FLOAT = 1,
    DOUBLE_PRECISION = 2,
  };
  enum
  {
    TextWidth = 22,
  };

  sqlFloatValue(sqlQueryRep *query, SQLType type);

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override;
  void nullify() override;
  int getCharWidth() const override { return TextWidth; }
  int fromChar(const char *text, int length) override;
  // Sign, one digit, point, 14 decimals (the 15th cut), E, exponent sign
  // and at least three exponent digits: +1.23450000000000E+003.
  void toChar(fcOutStream &s) const override;
  // The double's bytes in memory order.
  void toHex(fcOutStream &s) const override;
  int setFloat(const double &d) override;
  int toInteger(int *out) const override;
  int toLargeInt(long long *out) const override;
  int toFloat(double *out) const override;
  double getFloat() const override { return value; }
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return (int)sizeof(double); }
  int toSmallInt(short *out) const override;
  int toDecimal(fcDecInt *out, int scale) const override;
  int math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b) override;
  int negate() override;
  int getSign() const override;

  SQLType getSQLType() const { return sqlType; }

 private:
  double value;
  SQLType sqlType;
};

#endif
