// The exact integer values SMALLINT, INTEGER and LARGEINT: one family that
// differs only in width.  Text is read through a double (so LARGEINT text
// is exact only to 2^53 in magnitude), the range tested before truncation
// toward zero; arithmetic runs in 32 bits (64 for LARGEINT) with overflow
// detected, a SMALLINT result tested against its 16-bit range.
#ifndef QX_PC_SQL_SQLINTEGERVALUE_H
#define QX_PC_SQL_SQLINTEGERVALUE_H

#include "qx/pc/sql/sqlValueBase.h"

// The family, told once; T is short, int or long long.
template <typename T>
class sqlIntegerFamily : public sqlValueBase
{
 public:
  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override;
  int getPrecision() const override;
  void nullify() override;
  int getCharWidth() const override;
  int fromChar(const char *text, int length) override;
  void toChar(fcOutStream &s) const override;
  void toHex(fcOutStream &s) const override;
  int toInteger(int *out) const override;
  int toLargeInt(long long *out) const override;
  int toFloat(double *out) const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return (int)sizeof(T); }
  int toSmallInt(short *out) const override;
  int toDecimal(fcDecInt *out, int scale) const override;
  int math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b) override;
  int negate() override;
  int getSign() const override;

 protected:
  sqlIntegerFamily(sqlQueryRep *query, sqlValue::Type kind);
  // Stores v and clears the null flag: the family's own setter.
  int store(T v);

  T value;
};

class sqlSmallIntValue : public sqlIntegerFamily<short>
{
 public:
  explicit sqlSmallIntValue(sqlQueryRep *query);
  int setSmallInt(short v) override { return store(v); }
  short getSmallInt() const override { return value; }
  sqlValueBase *cloneType() const override;
};

class sqlIntegerValue : public sqlIntegerFamily<int>
{
 public:
  explicit sqlIntegerValue(sqlQueryRep *query);
  int setInteger(int v) override { return store(v); }
  int getInteger() const override { return value; }
  sqlValueBase *cloneType() const override;
};

class sqlLargeIntValue : public sqlIntegerFamily<long long>
{
 public:
  explicit sqlLargeIntValue(sqlQueryRep *query);
  int setLargeInt(long long v) override { return store(v); }
  long long getLargeInt() const override { return value; }
  sqlValueBase *cloneType() const override;
};

#endif
