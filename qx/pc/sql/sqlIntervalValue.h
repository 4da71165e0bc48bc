// sqlIntervalValue: a signed span of time in one of 13 qualifiers from YEAR
// to SECOND.  The whole interval is one decimal integer whose digits are
// its fields side by side: the leading field's count, two digits for each
// subordinate field and the fraction of the seconds.  Year-month and
// day-time intervals are separate comparison classes that never meet.
// Conversions between qualifiers normalise to a count of the finest field
// wanted and redistribute it into the fields.
#ifndef QX_PC_SQL_SQLINTERVALVALUE_H
#define QX_PC_SQL_SQLINTERVALVALUE_H

#include "qx/pc/sql/sqlValueBase.h"

class sqlIntervalValue : public sqlValueBase
{
 public:
  enum
  {
    MinLeading = 2,
    MaxLeading = 15,
    MaxFraction = 6,
  };
  // By unit: the most and least significant field and the comparison class.
  static const SQL::DateTimeField MSF[SQL::IntervalUnitCount];
  static const SQL::DateTimeField LSF[SQL::IntervalUnitCount];
  static const CompClass CompClassOf[SQL::IntervalUnitCount];

  // Leading precision clamped to 2..15; the fractional precision to 0..6
  // when the unit ends in SECOND, else 0.
  sqlIntervalValue(sqlQueryRep *query, SQL::IntervalUnit unit, int leading, int fraction);

  // The unit with these most and least significant fields.
  static SQL::IntervalUnit formIntervalUnit(SQL::DateTimeField high, SQL::DateTimeField low);

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override
  {
    return (SQL::DataType)((int)SQL::INTERVAL_YEAR + (int)unit);
  }
  int getPrecision() const override { return leading; }
  int getScale() const override { return fraction; }
  void nullify() override;
  int getCharWidth() const override;
  int fromChar(const char *text, int length) override;
  void toChar(fcOutStream &s) const override;
  // The packed decimal image of the digits.
  void toHex(fcOutStream &s) const override;
  int setInterval(const fcDecInt &d, SQL::IntervalUnit u, int frac) override;
  int toInteger(int *out) const override;
  int toLargeInt(long long *out) const override;
  int toFloat(double *out) const override;
  fcDecInt getInterval(SQL::IntervalUnit u, int frac) const override;
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return (totalDigits + 2) / 2; }
  int toSmallInt(short *out) const override;
  int toDecimal(fcDecInt *out, int scale) const override;
  int math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b) override;
  int negate() override;
  int getSign() const override { return digits.getSign(); }
  SQL::DateTimeField getHighField() const override { return MSF[unit]; }
  SQL::DateTimeField getLowField() const override { return LSF[unit]; }
  fcDecInt extractField(SQL::DateTimeField f) const override;
  SQL::IntervalUnit getIntervalUnit() const override { return unit; }

 private:
  // d in unit u with frac fraction digits as a count of field f with
  // toFrac fraction digits (finer fields cut, the seconds' fraction
  // rescaled, rounded with `round`); -1 on overflow.
  static int normalize(fcDecInt *d, SQL::IntervalUnit u, int frac, SQL::DateTimeField f,
                       int toFrac, int round);
  // A count of unit u's least significant field (with frac fraction digits
  // when that is the second) laid out in u's fields.
  static void unitize(fcDecInt *d, SQL::IntervalUnit u, int frac);
  // d in unit u converted to unit `to` with toFrac fraction digits.
  static int convert(fcDecInt *d, SQL::IntervalUnit u, int frac, SQL::IntervalUnit to, int toFrac,
                     int round);
  // Parses the fields from `msf` down; the digits, the last field present
  // and the number of fraction digits.
  static int parse(const char *text, int length, SQL::DateTimeField msf, fcDecInt *out,
                   SQL::DateTimeField *lsf, int *fracDigits);

  SQL::IntervalUnit unit;
  int leading;
  int fraction;
  int totalDigits;
  fcDecInt digits;
};

#endif
