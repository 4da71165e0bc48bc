// ucDate: the calendar arithmetic of the date functions, on an fcDate.
// Week days count from Monday (0) to Sunday (6), from the base date
// 1996-01-01, a Monday.
#ifndef QX_PC_FC_UCDATE_H
#define QX_PC_FC_UCDATE_H

#include "qx/pc/fc/fcDate.h"

class ucDate
{
 public:
  static constexpr int BaseYear = 1996;
  static constexpr int BaseMonth = 1;
  static constexpr int BaseDay = 1;
  static constexpr int BaseDayOfWeek = 0;

  // 1 to 366.
  static int dayOfYear(const fcDate &d);
  // 0001-01-01 is day 1, 9999-12-31 day 3652059.
  static int dayOfEpoch(const fcDate &d);
  static int dayOfWeek(const fcDate &d);
  // (day of year + 6) / 7: days 1 to 7 are week 1.
  static int weekOfYear(const fcDate &d);
  static int quarterOfYear(const fcDate &d);
  static int daysInYear(const fcDate &d);
  // The week number of December 31: 53 in every year.
  static int weeksInYear(const fcDate &d);
};

#endif
