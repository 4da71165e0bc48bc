#include "qx/pc/sql/SQL.h"

namespace SQL
{

const char *const DataTypeName[DataTypeCount] = {
  "BOOLEAN",
  "SMALLINT",
  "INTEGER",
  "LARGEINT",
  "DECIMAL",
  "NUMERIC",
  "REAL",
  "FLOAT",
  "DOUBLE",
  "CHAR",
  "VARCHAR",
  "DATE",
  "TIME",
  "TIMESTAMP",
  "INTERVAL_YEAR",
  "INTERVAL_YEAR_TO_MONTH",
  "INTERVAL_MONTH",
  "INTERVAL_DAY",
  "INTERVAL_DAY_TO_HOUR",
  "INTERVAL_DAY_TO_MINUTE",
  "INTERVAL_DAY_TO_SECOND",
  "INTERVAL_HOUR",
  "INTERVAL_HOUR_TO_MINUTE",
  "INTERVAL_HOUR_TO_SECOND",
  "INTERVAL_MINUTE",
  "INTERVAL_MINUTE_TO_SECOND",
  "INTERVAL_SECOND",
  "ENUMERATED",
};

int unicodeBehavior = 0;

const char *const DateTimeFieldName[DateTimeFieldCount] = {
  "SECOND", "MINUTE", "HOUR", "DAY", "MONTH", "YEAR",
};

const char *dataTypeName(int type)
{
  return type >= 0 && type < DataTypeCount ? DataTypeName[type] : "";
}

const char *dateTimeFieldName(int field)
{
  return field >= 0 && field < DateTimeFieldCount ? DateTimeFieldName[field] : "";
}

}  // namespace SQL
