// sqlValue: the abstract root of every SQL value: the operations through
// which the table classes of the policy layer fill their row values (slots
// 2 to 38 of the value interface).  sqlValueBase adds the rest and the
// defaults.
#ifndef QX_PC_SQL_SQLVALUE_H
#define QX_PC_SQL_SQLVALUE_H

#include "qx/pc/fc/fcDate.h"
#include "qx/pc/fc/fcDecInt.h"
#include "qx/pc/fc/fcTime.h"
#include "qx/pc/fc/fcTimestamp.h"
#include "qx/pc/sql/SQL.h"

class fcOutStream;

class sqlValue
{
 public:
  // Which class a value is; the order is also the order of numeric
  // widening (a larger code is the wider number).
  enum Type
  {
    BooleanType = 0,
    SmallIntType = 1,
    IntegerType = 2,
    LargeIntType = 3,
    DecimalType = 4,
    FloatType = 5,
    CharType = 6,
    DateType = 7,
    TimeType = 8,
    TimestampType = 9,
    IntervalType = 10,
    EnumType = 11,
  };

  virtual ~sqlValue() {}

  // Status operations return 0 for success and -1 for failure; fromChar
  // may also return a positive warning.
  virtual void describeType(fcOutStream &s) const = 0;
  virtual SQL::DataType getDataType() const = 0;
  virtual int getPrecision() const = 0;
  virtual int getScale() const = 0;
  virtual void nullify() = 0;
  virtual int getCharWidth() const = 0;
  virtual int fromChar(const char *text, int length) = 0;
  virtual void toChar(fcOutStream &s) const = 0;
  virtual void toHex(fcOutStream &s) const = 0;
  virtual int setBoolean(SQL::Boolean v) = 0;
  virtual int setSmallInt(short v) = 0;
  virtual int setInteger(int v) = 0;
  virtual int setLargeInt(long long v) = 0;
  virtual int setDecimal(const fcDecInt &v) = 0;
  virtual int setFloat(const double &v) = 0;
  virtual int setChar(const char *text, int length) = 0;
  virtual int setDate(const fcDate &v) = 0;
  virtual int setTime(const fcTime &v) = 0;
  virtual int setTimestamp(const fcTimestamp &v) = 0;
  virtual int setInterval(const fcDecInt &v, SQL::IntervalUnit unit, int fraction) = 0;
  virtual int setEnum(int v) = 0;
  virtual int toInteger(int *out) const = 0;
  virtual int toLargeInt(long long *out) const = 0;
  virtual int toFloat(double *out) const = 0;
  virtual SQL::Boolean getBoolean() const = 0;
  virtual short getSmallInt() const = 0;
  virtual int getInteger() const = 0;
  virtual long long getLargeInt() const = 0;
  virtual fcDecInt getDecimal() const = 0;
  virtual double getFloat() const = 0;
  virtual const char *getCharPtr() const = 0;
  virtual int getCharLength() const = 0;
  virtual fcDate getDate() const = 0;
  virtual fcTime getTime() const = 0;
  virtual fcTimestamp getTimestamp() const = 0;
  virtual fcDecInt getInterval(SQL::IntervalUnit unit, int fraction) const = 0;
  virtual int getEnum() const = 0;
};

#endif
