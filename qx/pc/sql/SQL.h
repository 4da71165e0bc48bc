// SQL: the enumerations the SQL engine speaks in: data types, the truth
// value, comparison and arithmetic operators, date-time fields, interval
// qualifiers, text layouts, string forms and the math mode, with their name
// tables.
#ifndef QX_PC_SQL_SQL_H
#define QX_PC_SQL_SQL_H

namespace SQL
{

enum DataType
{
  BOOLEAN = 0,
  SMALLINT = 1,
  INTEGER = 2,
  LARGEINT = 3,
  DECIMAL = 4,
  NUMERIC = 5,
  REAL = 6,
  FLOAT = 7,
  DOUBLE = 8,
  CHAR = 9,
  VARCHAR = 10,
  DATE = 11,
  TIME = 12,
  TIMESTAMP = 13,
  INTERVAL_YEAR = 14,
  INTERVAL_YEAR_TO_MONTH = 15,
  INTERVAL_MONTH = 16,
  INTERVAL_DAY = 17,
  INTERVAL_DAY_TO_HOUR = 18,
  INTERVAL_DAY_TO_MINUTE = 19,
  INTERVAL_DAY_TO_SECOND = 20,
  INTERVAL_HOUR = 21,
  INTERVAL_HOUR_TO_MINUTE = 22,
  INTERVAL_HOUR_TO_SECOND = 23,
  INTERVAL_MINUTE = 24,
  INTERVAL_MINUTE_TO_SECOND = 25,
  INTERVAL_SECOND = 26,
  ENUMERATED = 27,
};
constexpr int DataTypeCount = 28;
// The names in code order ("BOOLEAN" ... "ENUMERATED").
extern const char *const DataTypeName[DataTypeCount];

// Three-valued truth: a condition accepts a row only when it is True.
enum Boolean
{
  Unknown = 0,
  False = 1,
  True = 2,
};

enum CompareOp
{
  Equal = 0,
  NotEqual = 1,
  Less = 2,
  Greater = 3,
  LessEqual = 4,
  GreaterEqual = 5,
};

enum MathOp
{
  Add = 0,
  Subtract = 1,
  Multiply = 2,
  Divide = 3,
  Remainder = 4,
};

enum DateTimeField
{
  Second = 0,
  Minute = 1,
  Hour = 2,
  Day = 3,
  Month = 4,
  Year = 5,
};
constexpr int DateTimeFieldCount = 6;
// "SECOND", "MINUTE", "HOUR", "DAY", "MONTH", "YEAR".
extern const char *const DateTimeFieldName[DateTimeFieldCount];

enum IntervalUnit
{
  IntervalYear = 0,
  IntervalYearToMonth = 1,
  IntervalMonth = 2,
  IntervalDay = 3,
  IntervalDayToHour = 4,
  IntervalDayToMinute = 5,
  IntervalDayToSecond = 6,
  IntervalHour = 7,
  IntervalHourToMinute = 8,
  IntervalHourToSecond = 9,
  IntervalMinute = 10,
  IntervalMinuteToSecond = 11,
  IntervalSecond = 12,
};
constexpr int IntervalUnitCount = 13;

// The five text layouts of dates and times (selected by the letters I, U,
// E, J and L).
enum DateTimeFormat
{
  ISO = 0,
  USA = 1,
  EUR = 2,
  JIS = 3,
  LOCAL = 4,
};

enum StringForm
{
  FixedLength = 1,
  VaryingLength = 2,
};

// The side TRIM removes blanks (or its character) from.
enum TrimOp
{
  TrimLeading = 0,
  TrimTrailing = 1,
  TrimBoth = 2,
};

// The case folding of fromFold.
enum FoldOp
{
  FoldLower = 0,
  FoldUpper = 1,
};

// Truncate (0) or round half away from zero (1) where digits are dropped.
enum MathMode
{
  MathTruncate = 0,
  MathRound = 1,
};

enum SortOrder
{
  Ascending = 0,
  Descending = 1,
};

// One position of a table's index: a column and its order (0 ascending,
// any other value descending).
struct IndexColumn
{
  int column;
  int order;
};

// Process-wide: 0 (the only setting this system uses) makes a character a
// byte; 1 or more folds case through the Unicode tables.
extern int unicodeBehavior;

// The name of a data type, or "" outside 0 to 27.
const char *dataTypeName(int type);
// The name of a date-time field, or "" outside 0 to 5.
const char *dateTimeFieldName(int field);

}  // namespace SQL

#endif
