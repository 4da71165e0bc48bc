// The date-time values DATE, TIME and TIMESTAMP (microseconds, no time
// zone) over the foundation's dates and times, with the engine's text
// forms in the five layouts, arithmetic with intervals and field
// extraction.  No value ever holds a date or time that had to be clamped.
#ifndef QX_PC_SQL_SQLDATETIMEVALUE_H
#define QX_PC_SQL_SQLDATETIMEVALUE_H

#include "qx/pc/sql/sqlValueBase.h"

// The date-time texts: each reader returns the number of bytes it consumed
// (the caller requires all of them) or -1.
class sqlDateTimeText
{
 public:
  // Three digit groups with one separator twice: "-" year-month-day, "/"
  // month/day/year, "." day.month.year; years of 2 or 4 digits (yy is 20yy
  // up to 50, else 19yy).  At most 10 bytes are looked at.
  static int readDate(const char *text, int length, fcDate *out);
  // 12-hour text when any of the first 18 bytes is a letter, else hour,
  // minute and second with ":", "." or "," and a fraction after ".".
  static int readTime(const char *text, int length, fcTime *out);
  // A date, then nothing, or "-" or a blank and a time.
  static int readTimestamp(const char *text, int length, fcTimestamp *out);

  static void writeDate(fcOutStream &s, const fcDate &d, SQL::DateTimeFormat f);
  // With `fraction`, the six digits of the microseconds.
  static void writeTime(fcOutStream &s, const fcTime &t, SQL::DateTimeFormat f, bool fraction);
};

class sqlDateValue : public sqlValueBase
{
 public:
  explicit sqlDateValue(sqlQueryRep *query);

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override { return SQL::DATE; }
  void nullify() override;
  int getCharWidth() const override { return 10; }
  int fromChar(const char *text, int length) override;
  void toChar(fcOutStream &s) const override;
  void toHex(fcOutStream &s) const override;
  int setDate(const fcDate &d) override;
  fcDate getDate() const override { return date; }
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return 4; }
  int math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b) override;
  SQL::DateTimeField getHighField() const override { return SQL::Year; }
  SQL::DateTimeField getLowField() const override { return SQL::Day; }
  fcDecInt extractField(SQL::DateTimeField f) const override;
  int intervalBetween(const sqlValueBase *other, sqlValueBase *result) const override;
  void formatDateTime(fcOutStream &s, SQL::DateTimeFormat f) const override;

 private:
  fcDate date;
};

class sqlTimeValue : public sqlValueBase
{
 public:
  explicit sqlTimeValue(sqlQueryRep *query);

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override { return SQL::TIME; }
  void nullify() override;
  int getCharWidth() const override { return 18; }
  int fromChar(const char *text, int length) override;
  void toChar(fcOutStream &s) const override;
  void toHex(fcOutStream &s) const override;
  int setTime(const fcTime &t) override;
  fcTime getTime() const override { return time; }
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return 3; }
  int math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b) override;
  SQL::DateTimeField getHighField() const override { return SQL::Hour; }
  SQL::DateTimeField getLowField() const override { return SQL::Second; }
  fcDecInt extractField(SQL::DateTimeField f) const override;
  int intervalBetween(const sqlValueBase *other, sqlValueBase *result) const override;
  void formatDateTime(fcOutStream &s, SQL::DateTimeFormat f) const override;

 private:
  fcTime time;
};

class sqlTimestampValue : public sqlValueBase
{
 public:
  explicit sqlTimestampValue(sqlQueryRep *query);

  void describeType(fcOutStream &s) const override;
  SQL::DataType getDataType() const override { return SQL::TIMESTAMP; }
  int getScale() const override { return 6; }
  void nullify() override;
  int getCharWidth() const override { return 29; }
  int fromChar(const char *text, int length) override;
  void toChar(fcOutStream &s) const override;
  void toHex(fcOutStream &s) const override;
  int setTimestamp(const fcTimestamp &t) override;
  fcTimestamp getTimestamp() const override { return timestamp; }
  sqlValueBase *cloneType() const override;
  sqlValueBase *unionType(const sqlValueBase *other) const override;
  int isAssignableFrom(const sqlValueBase *other) const override;
  int assign(const sqlValueBase *other) override;
  int compare(const sqlValueBase *other) const override;
  int getBinaryLength() const override { return 10; }
  int math(SQL::MathOp op, const sqlValueBase *a, const sqlValueBase *b) override;
  SQL::DateTimeField getHighField() const override { return SQL::Year; }
  SQL::DateTimeField getLowField() const override { return SQL::Second; }
  fcDecInt extractField(SQL::DateTimeField f) const override;
  int intervalBetween(const sqlValueBase *other, sqlValueBase *result) const override;
  void formatDateTime(fcOutStream &s, SQL::DateTimeFormat f) const override;

 private:
  fcTimestamp timestamp;
};

#endif
