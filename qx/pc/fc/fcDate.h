// fcDate: a proleptic Gregorian date from 0001-01-01 to 9999-12-31.  It
// never fails: out-of-range input and arithmetic beyond the calendar are
// clamped to the nearest valid date and marked with the error flag (bit 15
// of the year), which the caller tests.  Copies start without the flag.
#ifndef QX_PC_FC_FCDATE_H
#define QX_PC_FC_FCDATE_H

class fcOutStream;

class fcDate
{
 public:
  enum Selector
  {
    Min = 0,       // 0001-01-01 (also any value not listed)
    Max = 1,       // 9999-12-31
    LocalNow = 2,  // today in local time
    UtcNow = 3,    // today in UTC
  };
  // Month lengths by month, index 0 holding 0; February of a leap year has
  // one day more.
  static const unsigned char DaysPerMonth[13];

  // An optional cache of day numbers of first days of months; null unless
  // someone installs one.
  class DayOfEpochCache
  {
   public:
    virtual ~DayOfEpochCache() {}
    virtual bool lookup(const fcDate &firstOfMonth, int *dayP) = 0;
    virtual void insert(const fcDate &firstOfMonth, int day) = 0;
  };
  static DayOfEpochCache *dayOfEpochCacheP;

  explicit fcDate(Selector s = Min);
  fcDate(int year, int month, int day, int dayOfWeek = 0);
  fcDate(const fcDate &other);
  fcDate &operator=(const fcDate &other);

  fcDate &set(Selector s);
  // Year 1..9999, month 1..12, day 1..month length, each clamped; the
  // error flag tells whether anything was clamped.  The day of the week is
  // stored as given.
  fcDate &set(int year, int month, int day, int dayOfWeek = 0);

  int daysInMonth() const;
  bool isLeapYear() const { return isLeap(year()); }
  static bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
  static int daysInMonth(int year, int month);

  int compare(const fcDate &other) const;
  // Shifts by months; a day beyond the new month becomes its last day and
  // sets *clamped (when given) to 1, else 0.  Beyond the calendar: the
  // minimum or maximum with the error flag, *clamped untouched.
  fcDate &addMonths(int n, int *clamped = nullptr);
  fcDate &addDays(int n);
  int intervalMonths(const fcDate &other) const;
  int intervalDays(const fcDate &other) const;
  // The same difference counted month by month.
  int intervalDays_the_hard_way(const fcDate &other) const;

  void setError() { yr |= ErrorFlag; }
  bool isError() const { return (yr & ErrorFlag) != 0; }
  int year() const { return yr & ~ErrorFlag; }
  int month() const { return mon; }
  int day() const { return dy; }
  int dayOfWeek() const { return dow; }

 private:
  enum : unsigned short
  {
    ErrorFlag = 0x8000,
  };
  void assign(int year, int month, int day, int dayOfWeek, bool error);

  unsigned short yr;
  unsigned char mon;
  unsigned char dy;
  unsigned char dow;
};

fcOutStream &operator<<(fcOutStream &s, const fcDate &d);

#endif
