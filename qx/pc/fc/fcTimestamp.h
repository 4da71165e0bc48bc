// fcTimestamp: an fcDate and an fcTime.  Its error state is the flags of
// its two parts.
#ifndef QX_PC_FC_FCTIMESTAMP_H
#define QX_PC_FC_FCTIMESTAMP_H

#include <time.h>

#include "qx/pc/fc/fcDate.h"
#include "qx/pc/fc/fcTime.h"

class fcTimestamp
{
 public:
  enum Selector
  {
    Min = 0,
    Max = 1,
    LocalNow = 2,
    UtcNow = 3,
  };

  explicit fcTimestamp(Selector s = Min);
  // Seconds since the Unix epoch, in UTC, microsecond 0.
  explicit fcTimestamp(long secondsSinceEpoch);
  explicit fcTimestamp(const struct tm *tm);
  fcTimestamp(int year, int month, int day, int hour, int minute, int second,
              int microsecond = 0, int dayOfWeek = 0);
  explicit fcTimestamp(const fcDate &d);
  fcTimestamp(const fcDate &d, const fcTime &t);
  fcTimestamp(const fcTimestamp &other) = default;
  fcTimestamp &operator=(const fcTimestamp &other) = default;

  fcTimestamp &set(Selector s);
  fcTimestamp &set(long secondsSinceEpoch);
  // Date and time from the broken-down fields, both validated.
  fcTimestamp &set(const struct tm *tm);
  fcTimestamp &set(int year, int month, int day, int hour, int minute, int second,
                   int microsecond = 0, int dayOfWeek = 0);
  fcTimestamp &set(const fcDate &d);
  fcTimestamp &set(const fcDate &d, const fcTime &t);

  int compare(const fcTimestamp &other) const;
  fcTimestamp &addMonths(int n, int *clamped = nullptr);
  fcTimestamp &addDays(int n);
  // The time's day carry goes to the date.
  fcTimestamp &addSeconds(int seconds, int microseconds);
  int intervalMonths(const fcTimestamp &other) const;
  int intervalDays(const fcTimestamp &other) const;
  long long intervalSeconds(const fcTimestamp &other, int *microP) const;

  void resetError()
  {
    dt = fcDate(dt);
    tm.resetError();
  }
  bool isError() const { return dt.isError() || tm.isError(); }
  const fcDate &date() const { return dt; }
  const fcTime &time() const { return tm; }

 private:
  fcDate dt;
  fcTime tm;
};

fcOutStream &operator<<(fcOutStream &s, const fcTimestamp &ts);

#endif
