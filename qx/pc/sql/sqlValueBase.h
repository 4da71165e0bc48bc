// sqlValueBase: one SQL value of one data type, bound to its query for its
// whole life, with a null flag.  It gives the defaults of every operation
// that is not specific to a type, the comparison classes that decide which
// values meet, and the factory by data type.  Value operations only return
// their status: the node that calls them records the error with its own
// token.  They read the stored values of their operands and never their
// null flags (the nodes test those first).
#ifndef QX_PC_SQL_SQLVALUEBASE_H
#define QX_PC_SQL_SQLVALUEBASE_H

#include <stdint.h>

#include "qx/pc/sql/sqlValue.h"

class sqlQueryRep;

class sqlValueBase : public sqlValue
{
 public:
  // Values of one class can be compared and meet in one expression.
  enum CompClass
  {
    BooleanClass = 0,
    NumberClass = 1,
    CharClass = 2,
    DateClass = 3,
    TimeClass = 4,
    TimestampClass = 5,
    YearMonthClass = 6,  // intervals of units 0 to 2
    DayTimeClass = 7,    // intervals of units 3 to 12
    EnumClass = 8,
  };

  sqlValueBase(sqlQueryRep *query, sqlValue::Type kind, CompClass cls);
  ~sqlValueBase() override;
  sqlValueBase(const sqlValueBase &) = delete;
  sqlValueBase &operator=(const sqlValueBase &) = delete;

  // A new null value of the data type's class bound to the query; null for
  // a code outside 0 to 27.
  static sqlValueBase *create(sqlQueryRep *query, SQL::DataType type, int precision, int scale);

  // The two values' comparison under op: Unknown when their classes differ
  // or op is not a comparison, else True or False by compare.
  SQL::Boolean testCompare(const sqlValueBase *other, SQL::CompareOp op) const;

  bool isNull() const { return nullFlag != 0; }
  sqlValue::Type getKind() const { return (sqlValue::Type)kind; }
  CompClass getCompClass() const { return compClass; }
  sqlQueryRep *getQuery() const { return query; }
  int getBindIndex() const { return bindIndex; }

  int isBoolean() const { return kind == BooleanType; }
  int isSmallInt() const { return kind == SmallIntType; }
  int isInteger() const { return kind == IntegerType; }
  int isLargeInt() const { return kind == LargeIntType; }
  int isDecimal() const { return kind == DecimalType; }
  int isFloat() const { return kind == FloatType; }
  int isChar() const { return kind == CharType; }
  int isDate() const { return kind == DateType; }
  int isTime() const { return kind == TimeType; }
  int isTimestamp() const { return kind == TimestampType; }
  int isInterval() const { return kind == IntervalType; }
  int isEnum() const { return kind == EnumType; }
  int isExactNumber() const { return kind >= SmallIntType && kind <= DecimalType; }
  int isDateTime() const { return kind >= DateType && kind <= TimestampType; }
  int isNumber() const { return compClass == NumberClass; }
  int isYearMonthInterval() const { return compClass == YearMonthClass; }
  int isDayTimeInterval() const { return compClass == DayTimeClass; }

  // Slots 2 to 38: defaults where the interface has them.
  int getPrecision() const override { return 0; }
  int getScale() const override { return 0; }
  int setBoolean(SQL::Boolean) override { return -1; }
  int setSmallInt(short) override { return -1; }
  int setInteger(int) override { return -1; }
  int setLargeInt(long long) override { return -1; }
  int setDecimal(const fcDecInt &) override { return -1; }
  int setFloat(const double &) override { return -1; }
  int setChar(const char *, int) override { return -1; }
  int setDate(const fcDate &) override { return -1; }
  int setTime(const fcTime &) override { return -1; }
  int setTimestamp(const fcTimestamp &) override { return -1; }
  int setInterval(const fcDecInt &, SQL::IntervalUnit, int) override { return -1; }
  int setEnum(int) override { return -1; }
  int toInteger(int *) const override { return -1; }
  int toLargeInt(long long *) const override { return -1; }
  int toFloat(double *) const override { return -1; }
  SQL::Boolean getBoolean() const override { return SQL::Unknown; }
  short getSmallInt() const override { return 0; }
  int getInteger() const override { return 0; }
  long long getLargeInt() const override { return 0; }
  fcDecInt getDecimal() const override { return fcDecInt(); }
  double getFloat() const override { return 0.0; }
  const char *getCharPtr() const override { return ""; }
  int getCharLength() const override { return 0; }
  fcDate getDate() const override { return fcDate(fcDate::Min); }
  fcTime getTime() const override { return fcTime(fcTime::Min); }
  fcTimestamp getTimestamp() const override { return fcTimestamp(fcTimestamp::Min); }
  fcDecInt getInterval(SQL::IntervalUnit, int) const override { return fcDecInt(); }
  int getEnum() const override { return -1; }

  // Slots 39 to 60.
  virtual sqlValueBase *cloneType() const = 0;
  virtual sqlValueBase *unionType(const sqlValueBase *other) const = 0;
  virtual int isAssignableFrom(const sqlValueBase *other) const = 0;
  virtual int assign(const sqlValueBase *other) = 0;
  virtual int compare(const sqlValueBase *other) const = 0;
  virtual int getBinaryLength() const = 0;
  virtual int toSmallInt(short *) const { return -1; }
  virtual int toDecimal(fcDecInt *, int) const { return -1; }
  virtual int math(SQL::MathOp, const sqlValueBase *, const sqlValueBase *) { return -1; }
  virtual int negate() { return -1; }
  virtual int getSign() const { return -1; }
  virtual SQL::DateTimeField getHighField() const { return SQL::Year; }
  virtual SQL::DateTimeField getLowField() const { return SQL::Second; }
  virtual fcDecInt extractField(SQL::DateTimeField) const { return fcDecInt(); }
  virtual int intervalBetween(const sqlValueBase *, sqlValueBase *) const { return -1; }
  virtual void formatDateTime(fcOutStream &s, SQL::DateTimeFormat) const { toChar(s); }
  virtual int fromConcat(const char *, int, const char *, int) { return -1; }
  virtual int fromFold(const char *, int, SQL::FoldOp) { return -1; }
  virtual int fromHex(const char *, int) { return -1; }
  virtual SQL::StringForm getForm() const { return SQL::VaryingLength; }
  virtual int getEnumType() const { return -1; }
  virtual SQL::IntervalUnit getIntervalUnit() const { return SQL::IntervalYear; }

 protected:
  void setNull() { nullFlag = 1; }
  void clearNull() { nullFlag = 0; }
  // The query rounds dropped digits (math mode 1) rather than cutting them.
  bool rounding() const;
  // The text without the blanks at both ends; its length (0 for no text).
  static int trimBlanks(const char **text, int length);
  // Blank-trimmed number text as a double; 0 or -1.
  static int readDouble(const char *text, int length, double *out);
  // Whether `other` is wider than this value by the kind order: the
  // wider side answers comparisons and promotions.
  bool isWider(const sqlValueBase *other) const { return other->kind > kind; }

 private:
  uint8_t kind;
  uint8_t nullFlag;
  sqlQueryRep *query;
  int32_t bindIndex;
  CompClass compClass;
};

#endif
