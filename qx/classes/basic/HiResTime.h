// A point in time or a duration, in seconds and nanoseconds.  Stamps
// inodes, messages, trace and lease records; measures waits and time-outs.
//
//   +0 u32 tv_sec    whole seconds (since the epoch for points in time)
//   +4 u32 tv_nsec   0..999,999,999 once normalised
//
// The never value (seconds 0xFFFFFFFF, 0 ns) stands for an infinite time-out
// or a time that has not happened; compare against *HiResTime::neverP.
// Words are in the host's byte order; cnvHiResTime converts a value that
// came from the other byte order.
#ifndef QX_CLASSES_BASIC_HIRESTIME_H
#define QX_CLASSES_BASIC_HIRESTIME_H

#include <stddef.h>
#include <stdint.h>

#include <compare>
#include <type_traits>

const uint32_t NSEC_PER_SEC = 1000000000u;

struct HiResTime
{
  uint32_t tv_sec = 0;
  uint32_t tv_nsec = 0;

  constexpr HiResTime() = default;
  // A duration of `nanosec` nanoseconds (0..999,999,999).
  explicit HiResTime(int nanosec);
  // Normalised: nanoseconds beyond a second are carried into the seconds.
  constexpr HiResTime(uint32_t sec, uint32_t nsec) : tv_sec(sec), tv_nsec(nsec)
  {
    while (tv_nsec >= NSEC_PER_SEC)
    {
      tv_nsec -= NSEC_PER_SEC;
      tv_sec++;
    }
  }
  // Seconds, rounded to the nearest nanosecond.  A fraction that rounds up to
  // a whole second is carried; the whole seconds are kept modulo 2^32.  A
  // negative or NaN value is the zero time, infinity the never value.
  explicit HiResTime(double seconds);

  explicit operator double() const { return tv_sec + tv_nsec / 1e9; }

  // The current time of day (the daemon's clock).
  static HiResTime now();
  // Where now() reads the clock; tests replace it.
  static void (*clockP)(HiResTime *timeP);

  static const HiResTime *const neverP;

  // Sums carry the nanoseconds; a sum that reaches the never value's
  // seconds is the never value (a deadline beyond never does not wrap).
  HiResTime operator+(const HiResTime &rhs) const;
  HiResTime &operator+=(const HiResTime &rhs);
  HiResTime operator+(uint32_t rhs) const;
  HiResTime &operator+=(uint32_t rhs);

  // The difference, or the zero time when rhs is later.
  HiResTime operator-(const HiResTime &rhs) const;
  HiResTime &operator-=(const HiResTime &rhs);
  // Subtracting nanoseconds below zero is a programming error.
  HiResTime operator-(uint32_t rhs) const;
  HiResTime &operator-=(uint32_t rhs);

  bool operator==(const HiResTime &rhs) const = default;
  std::strong_ordering operator<=>(const HiResTime &rhs) const = default;

  // Comparisons with a duration of `rhs` nanoseconds (below one second).
  bool operator==(uint32_t rhs) const;
  bool operator!=(uint32_t rhs) const;
  bool operator>(uint32_t rhs) const;
  bool operator>=(uint32_t rhs) const;
  bool operator<(uint32_t rhs) const;
  bool operator<=(uint32_t rhs) const;

  // "**NEVER**" or "%u.%09d"; bufSize must be at least 22.
  char *asString(char *buf, int bufSize) const;
};

static_assert(sizeof(HiResTime) == 8);
static_assert(std::is_standard_layout_v<HiResTime>);
static_assert(std::is_trivially_copyable_v<HiResTime>);
static_assert(offsetof(HiResTime, tv_sec) == 0 && offsetof(HiResTime, tv_nsec) == 4);

// Room for sPrintHiResTime's "YYYY-MM-DD hh:mm:ss" and its NUL.
const int HIRES_DATE_LEN = 20;

// The local time of `seconds` as "YYYY-MM-DD hh:mm:ss" in buf
// (HIRES_DATE_LEN bytes at least); returns buf.
char *sPrintHiResTime(char *buf, uint32_t seconds);
// zeroText for the zero time, neverText for the never value (buf untouched),
// otherwise buf filled as above from the seconds.
const char *sPrintHiResTime(char *buf, const HiResTime &t, const char *zeroText,
                            const char *neverText);

// Swaps both words of a value from the other byte order, then normalises.
void cnvHiResTime(HiResTime *timeP);

#endif
