#include "qx/pc/sql/sqlDateFunctions.h"

#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/ucDate.h"
#include "qx/pc/sql/sqlCharValue.h"
#include "qx/pc/sql/sqlDateTimeValue.h"
#include "qx/pc/sql/sqlDecimalValue.h"
#include "qx/pc/sql/sqlIntervalValue.h"

// Current instant.

sqlCurrentDateFunction::sqlCurrentDateFunction(sqlQueryRep *r, int token, Type t)
  : sqlFunction(r, CurrentDateType, token), kind(t)
{
}

const char *sqlCurrentDateFunction::name() const
{
  static const char *const Names[4] = {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
                                       "CURRENT_TIMEZONE"};
  return kind >= 0 && kind < 4 ? Names[kind] : "unknown";
}

int sqlCurrentDateFunction::prepare(sqlScope *, int, int)
{
  switch (kind) {
    case CURRENT_DATE:
      resultValue = newValue(SQL::DATE);
      break;
    case CURRENT_TIME:
      resultValue = newValue(SQL::TIME);
      break;
    case CURRENT_TIMESTAMP:
      resultValue = newValue(SQL::TIMESTAMP);
      break;
    default:
      resultValue = new (__FILE__, __LINE__, 0)
        sqlIntervalValue(rep, SQL::IntervalHourToMinute, 2, 0);
      break;
  }
  cost = 1;
  return 0;
}

int sqlCurrentDateFunction::evaluate()
{
  switch (kind) {
    case CURRENT_DATE:
      resultValue->setDate(rep->getCurrentDate());
      break;
    case CURRENT_TIME:
      resultValue->setTime(rep->getCurrentTime());
      break;
    case CURRENT_TIMESTAMP:
      resultValue->setTimestamp(fcTimestamp(rep->getCurrentDate(), rep->getCurrentTime()));
      break;
    default:
      resultValue->setInterval(fcDecInt(rep->getTimeZone()), SQL::IntervalMinute, 0);
      break;
  }
  isCached = 1;
  return 0;
}

// Calendar functions.

const char *const sqlDateUtilFunction::DayName[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};
const char *const sqlDateUtilFunction::MonthName[13] = {
  "",     "January", "February",  "March",   "April",    "May",     "June",
  "July", "August",  "September", "October", "November", "December"};

sqlDateUtilFunction::sqlDateUtilFunction(sqlQueryRep *r, int token, Type t, sqlFunction *f)
  : sqlFunction(r, DateUtilType, token), kind(t), operand(f)
{
  hasAggregate = f->hasAggregate;
  isConstant = f->isConstant;
}

const char *sqlDateUtilFunction::name() const
{
  static const char *const Names[9] = {"DAYNAME()",     "DAYS()",       "DAYOFWEEK()",
                                       "DAYOFYEAR()",   "DAYSINMONTH()", "DAYSINYEAR()",
                                       "MONTHNAME()",   "QUARTER()",    "WEEK()"};
  return kind >= 0 && kind < 9 ? Names[kind] : "unknown";
}

int sqlDateUtilFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (operand->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  const sqlValueBase *v = operand->getResultValue();
  if (!v->isDate() && !v->isTimestamp() && !v->isChar()) {
    rep->logExpectedType(-330, operand->getTokenIndex(), v, operand->name());
    return -1;
  }
  if (kind == DAYNAME || kind == MONTHNAME)
    resultValue = new (__FILE__, __LINE__, 0) sqlCharValue(rep, 12, SQL::VaryingLength);
  else
    resultValue = newValue(SQL::INTEGER);
  cost = operand->getCost() + 2;
  return fold();
}

int sqlDateUtilFunction::evaluate()
{
  if (int rc = evalOperands({operand}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *v = operand->getResultValue();
  fcDate d = v->getDate();
  if (v->isTimestamp()) {
    d = v->getTimestamp().date();
  } else if (v->isChar()) {
    fcTimestamp ts;
    if (sqlReadWhole(sqlDateTimeText::readTimestamp, v->getCharPtr(), v->getCharLength(), &ts) !=
        0) {
      rep->logInvalidArg(-407, operand->getTokenIndex(), v, tokenIndex, name());
      return -1;
    }
    d = ts.date();
  }
  fcDate base(ucDate::BaseYear, ucDate::BaseMonth, ucDate::BaseDay);
  int w = d.intervalDays(base) % 7;
  if (w < 0)
    w += 7;
  const char *text = nullptr;
  int n = 0;
  switch (kind) {
    case DAYNAME:
      text = DayName[w];
      break;
    case DAYS:
      n = ucDate::dayOfEpoch(d);
      break;
    case DAYOFWEEK:
      // A date from the clock carries its weekday (1 Sunday .. 7 Saturday).
      n = d.dayOfWeek() != 0 ? d.dayOfWeek() : (w + 1) % 7 + 1;
      break;
    case DAYOFYEAR:
      n = ucDate::dayOfYear(d);
      break;
    case DAYSINMONTH:
      n = d.daysInMonth();
      break;
    case DAYSINYEAR:
      n = ucDate::daysInYear(d);
      break;
    case MONTHNAME:
      text = MonthName[d.month() >= 1 && d.month() <= 12 ? d.month() : 0];
      break;
    case QUARTER:
      n = (d.month() + 2) / 3;
      break;
    case WEEK:
      n = (ucDate::dayOfYear(d) + 6) / 7;
      break;
  }
  if (text != nullptr)
    resultValue->setChar(text, (int)__builtin_strlen(text));
  else
    resultValue->setInteger(n);
  return 0;
}

// Field extraction.

sqlExtractFunction::sqlExtractFunction(sqlQueryRep *r, int token, SQL::DateTimeField f,
                                       sqlFunction *op)
  : sqlFunction(r, ExtractType, token), field(f), operand(op)
{
  hasAggregate = op->hasAggregate;
  isConstant = op->isConstant;
}

int sqlExtractFunction::prepare(sqlScope *scope, int inAggregate, int grouped)
{
  if (operand->prepare(scope, inAggregate, grouped) != 0)
    return -1;
  const sqlValueBase *v = operand->getResultValue();
  if (v->isDateTime() || v->isInterval()) {
    if (field > v->getHighField() || field < v->getLowField()) {
      rep->logFieldNotPresent(operand->getTokenIndex(), v, field, operand->name());
      return -1;
    }
    if (v->isInterval()) {
      int scale = field == SQL::Second ? v->getScale() : 0;
      resultValue = new (__FILE__, __LINE__, 0)
        sqlDecimalValue(rep, v->getPrecision() + scale, scale, sqlDecimalValue::DECIMAL);
    } else if (field == SQL::Second && v->getScale() > 0) {
      resultValue = new (__FILE__, __LINE__, 0)
        sqlDecimalValue(rep, v->getScale() + 2, v->getScale(), sqlDecimalValue::DECIMAL);
    } else {
      resultValue = newValue(SQL::INTEGER);
    }
  } else if (v->isChar()) {
    resultValue = newValue(SQL::INTEGER);
  } else {
    rep->logExpectedType(field >= SQL::Day ? -325 : -326, operand->getTokenIndex(), v,
                         operand->name());
    return -1;
  }
  cost = operand->getCost() + 2;
  return fold();
}

int sqlExtractFunction::evaluate()
{
  if (int rc = evalOperands({operand}); rc != 0)
    return rc < 0 ? -1 : 0;
  const sqlValueBase *v = operand->getResultValue();
  if (!v->isChar()) {
    fcDecInt d = v->extractField(field);
    if (resultValue->isDecimal())
      resultValue->setDecimal(d);
    else
      resultValue->setInteger(d.toInt32());
    return 0;
  }
  const char *text = v->getCharPtr();
  int length = v->getCharLength();
  fcTimestamp ts;
  int n;
  if (field <= SQL::Hour) {
    fcTime t;
    if (sqlReadWhole(sqlDateTimeText::readTime, text, length, &t) == 0) {
      ts = fcTimestamp(fcDate(), t);
    } else if (sqlReadWhole(sqlDateTimeText::readTimestamp, text, length, &ts) != 0) {
      rep->logInvalidArg(-408, operand->getTokenIndex(), v, tokenIndex, name());
      return -1;
    }
    n = field == SQL::Hour ? ts.time().hour()
        : field == SQL::Minute ? ts.time().minute()
                               : ts.time().second();
  } else {
    fcDate d;
    if (sqlReadWhole(sqlDateTimeText::readDate, text, length, &d) == 0) {
      ts = fcTimestamp(d);
    } else if (sqlReadWhole(sqlDateTimeText::readTimestamp, text, length, &ts) != 0) {
      rep->logInvalidArg(-407, operand->getTokenIndex(), v, tokenIndex, name());
      return -1;
    }
    n = field == SQL::Day ? ts.date().day() : field == SQL::Month ? ts.date().month()
                                                                 : ts.date().year();
  }
  resultValue->setInteger(n);
  return 0;
}
