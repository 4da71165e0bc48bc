// sqlDecimalValue: the exact decimal DECIMAL(p,s) and NUMERIC(p,s), an
// unscaled 36-digit decimal integer with a precision of 1 to 31 and a scale
// of 0 to 31.  Digits dropped on the right are cut, or rounded half away
// from zero when the query runs in rounding math mode.  Its static
// operations rescale, read and convert decimal integers for the other
// numeric values.
#ifndef QX_PC_SQL_SQLDECIMALVALUE_H
#define QX_PC_SQL_SQLDECIMALVALUE_H

#include "qx/pc/sql/sqlValueBase.h"

class sqlDecimalValue : public sqlValueBase
{
 public:
  enum SQLType
  {
    NUMERIC = 0,
    DECIMAL = 1,
  };
  enum
  {
    MaxPrecision = 31,
    MaxScale = 31,
    // Operands of decimal arithmetic that are not exact numbers are taken
    // with this many digits after the point.
    InexactScale = 6,
  };

  // Precision clamped to 1..31, scale to 0..31 (not to the precision).
  sqlDecimalValue(sqlQueryRep *query, int precision, int scale, SQLType type);

  // d at scale `from` brought to scale `to` within `precision` digits
  // (from clamped to 0..36, precision to 1..31, to to 0..precision); the
  // dropped digits are cut, or rounded half away from zero with `round`.
  // -1 on overflow, d then undefined.
  static int adjust(fcDecInt &d, int from, int precision, int to, int round);
  // Decimal text without surrounding blanks: sign, digits with at most one
  // point, an optional exponent of 1 to 4 digits.  The number and the
  // count of its digits after the point; -1 when the text is not a number.
  static int char2Decimal(const char *text, int length, fcDecInt *out, int *scale);
  // d at scale `from` brought to scale `to` (0 to 31, else -1) within 31
  // digits, into *out; -1 when it does not fit.
  static int rescale(const fcDecInt &d, int from, int to, int round, fcDecInt *out);
  // The first 15 significant digits (the rest cut) as a double.
  static double decimal2Float(const fcDecInt &d, int scale);

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override;
  int getPrecision() const override { return precision; }
  int getScale() const override { return scale; }
  void nullify() override;
  int getCharWidth() const override { return precision + 2; }
  int fromChar(const char *text, int length) override;
  void toChar(fcOutStream &s) const override;
  // The 19-byte packed decimal image.
  void toHex(fcOutStream &s) const override;
  int setDecimal(const fcDecInt &d) override;
  int toInteger(int *out) const override;
  int toLargeInt(long long *out) const override;
  int toFloat(double *out) const override;
  fcDecInt getDecimal() const override { return value; }
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return fcDecInt::PackedBytes; }
  int toSmallInt(short *out) const override;
  int toDecimal(fcDecInt *out, int scale) const override;
  int math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b) override;
  int negate() override;
  int getSign() const override { return value.getSign(); }

  SQLType getSQLType() const { return sqlType; }

 private:
  // The value at scale 0, rounded or cut by the math mode.
  int toWhole(fcDecInt *out) const;
  // d at this value's scale, adjusted to (precision, scale) and stored.
  int store(const fcDecInt &d, int from);

  fcDecInt value;
  int precision;
  int scale;
  SQLType sqlType;
};

#endif
