// fcTime: a time of day to the microsecond.  It never fails: out-of-range
// input is clamped and marked with the error flag (bit 15 of the hour).
// Copies start without the flag.
#ifndef QX_PC_FC_FCTIME_H
#define QX_PC_FC_FCTIME_H

class fcOutStream;

class fcTime
{
 public:
  enum Selector
  {
    Min = 0,       // 00:00:00.000000 (also any value not listed)
    Max = 1,       // 23:59:59.999999
    LocalNow = 2,  // now in local time, microsecond 0
    UtcNow = 3,    // now in UTC, microsecond 0
  };

  explicit fcTime(Selector s = Min);
  fcTime(int hour, int minute, int second, int microsecond = 0);
  fcTime(const fcTime &other);
  fcTime &operator=(const fcTime &other);

  fcTime &set(Selector s);
  // Each field clamped; the error flag tells whether anything was.
  fcTime &set(int hour, int minute, int second, int microsecond);

  int compare(const fcTime &other) const;
  // Adds seconds and microseconds (microseconds of more than 999999 in
  // magnitude, or of the other sign than the seconds, are dropped); the
  // whole days carried over, negative going back.
  int addSeconds(int seconds, int microseconds);
  // This time minus the other in whole seconds; with microP, the
  // microseconds of the difference (0 to 999999) go there and the seconds
  // are one less when they borrow.
  int intervalSeconds(const fcTime &other, int *microP) const;

  void setError() { hr |= ErrorFlag; }
  void resetError() { hr &= ~ErrorFlag; }
  bool isError() const { return (hr & ErrorFlag) != 0; }
  int hour() const { return hr & ~ErrorFlag; }
  int minute() const { return min; }
  int second() const { return sec; }
  int microsecond() const { return usec; }

 private:
  enum : unsigned short
  {
    ErrorFlag = 0x8000,
  };
  void assign(int hour, int minute, int second, int microsecond, bool error);
  int secondOfDay() const { return hour() * 3600 + min * 60 + sec; }

  unsigned short hr;
  unsigned char min;
  unsigned char sec;
  int usec;
};

fcOutStream &operator<<(fcOutStream &s, const fcTime &t);

#endif
