// HiResTime arithmetic, conversion and printing.
#include "qx/classes/basic/HiResTime.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/logAssert.h"

namespace {

const uint32_t NEVER_SEC = 0xFFFFFFFFu;
constexpr HiResTime neverTime(NEVER_SEC, 0);

// a + b with the nanoseconds of both below one second.  Seconds that would
// reach the never value's saturate to it.
HiResTime addTimes(const HiResTime &a, uint32_t bSec, uint32_t bNsec)
{
  uint64_t sec = uint64_t(a.tv_sec) + bSec;
  uint32_t nsec = a.tv_nsec + bNsec;
  if (nsec >= NSEC_PER_SEC)
  {
    nsec -= NSEC_PER_SEC;
    sec++;
  }
  if (sec >= NEVER_SEC)
    return neverTime;
  HiResTime r;
  r.tv_sec = static_cast<uint32_t>(sec);
  r.tv_nsec = nsec;
  return r;
}

// a - b for a at or after b.
HiResTime subtractTimes(const HiResTime &a, uint32_t bSec, uint32_t bNsec)
{
  HiResTime r;
  r.tv_sec = a.tv_sec - bSec;
  if (a.tv_nsec < bNsec)
  {
    r.tv_sec--;
    r.tv_nsec = a.tv_nsec + NSEC_PER_SEC - bNsec;
  }
  else
    r.tv_nsec = a.tv_nsec - bNsec;
  return r;
}

// The host's time of day, until the kernel calls put in the kernel's
// (qx/tasking/linux/kxcalls.C), which the transport answers the same way.
void hostTimeOfDay(HiResTime *timeP)
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  timeP->tv_sec = static_cast<uint32_t>(ts.tv_sec);
  timeP->tv_nsec = static_cast<uint32_t>(ts.tv_nsec);
}

}  // namespace

const HiResTime *const HiResTime::neverP = &neverTime;
void (*HiResTime::clockP)(HiResTime *timeP) = hostTimeOfDay;

HiResTime::HiResTime(int nanosec)
{
  LOGASSERT_RC(nanosec < 1000000000 && nanosec >= 0, nanosec, 0);
  tv_nsec = static_cast<uint32_t>(nanosec);
}

HiResTime::HiResTime(double seconds)
{
  if (!(seconds > 0))
    return;
  if (isinf(seconds))
  {
    *this = neverTime;
    return;
  }
  double whole = floor(seconds);
  uint64_t nsec = static_cast<uint64_t>((seconds - whole + 0.0000000005) * 1e9);
  // The whole seconds, kept as 32 bits.
  uint32_t sec = static_cast<uint32_t>(static_cast<uint64_t>(fmod(whole, 4294967296.0)));
  if (nsec >= NSEC_PER_SEC)
  {
    nsec -= NSEC_PER_SEC;
    sec++;
  }
  tv_sec = sec;
  tv_nsec = static_cast<uint32_t>(nsec);
}

HiResTime HiResTime::now()
{
  HiResTime t;
  clockP(&t);
  return t;
}

HiResTime HiResTime::operator+(const HiResTime &rhs) const
{
  return addTimes(*this, rhs.tv_sec, rhs.tv_nsec);
}

HiResTime &HiResTime::operator+=(const HiResTime &rhs)
{
  return *this = *this + rhs;
}

HiResTime HiResTime::operator+(uint32_t rhs) const
{
  LOGASSERT_RC(rhs < 1000000000, rhs, 0);
  return addTimes(*this, 0, rhs);
}

HiResTime &HiResTime::operator+=(uint32_t rhs)
{
  return *this = *this + rhs;
}

HiResTime HiResTime::operator-(const HiResTime &rhs) const
{
  if (*this < rhs)
    return HiResTime();
  return subtractTimes(*this, rhs.tv_sec, rhs.tv_nsec);
}

HiResTime &HiResTime::operator-=(const HiResTime &rhs)
{
  return *this = *this - rhs;
}

HiResTime HiResTime::operator-(uint32_t rhs) const
{
  LOGASSERT_RC(rhs < 1000000000, rhs, 0);
  LOGASSERT_RC((*this) >= rhs, tv_sec, rhs);
  return subtractTimes(*this, 0, rhs);
}

HiResTime &HiResTime::operator-=(uint32_t rhs)
{
  LOGASSERT_RC((*this) >= rhs, tv_sec, rhs);
  *this = subtractTimes(*this, 0, rhs);
  return *this;
}

bool HiResTime::operator==(uint32_t rhs) const
{
  LOGASSERT_RC(rhs < 1000000000, rhs, 0);
  return tv_sec == 0 && tv_nsec == rhs;
}

bool HiResTime::operator!=(uint32_t rhs) const
{
  return !(*this == rhs);
}

bool HiResTime::operator>(uint32_t rhs) const
{
  LOGASSERT_RC(rhs < 1000000000, rhs, 0);
  return tv_sec != 0 || tv_nsec > rhs;
}

bool HiResTime::operator>=(uint32_t rhs) const
{
  LOGASSERT_RC(rhs < 1000000000, rhs, 0);
  return tv_sec != 0 || tv_nsec >= rhs;
}

bool HiResTime::operator<(uint32_t rhs) const
{
  return !(*this >= rhs);
}

bool HiResTime::operator<=(uint32_t rhs) const
{
  return !(*this > rhs);
}

char *HiResTime::asString(char *buf, int bufSize) const
{
  LOGASSERT_RC(bufSize >= 22, bufSize, 0);
  if (*this == *neverP)
    snprintf(buf, bufSize, "**NEVER**");
  else
    snprintf(buf, bufSize, "%u.%09d", tv_sec, static_cast<int>(tv_nsec));
  return buf;
}

char *sPrintHiResTime(char *buf, uint32_t seconds)
{
  time_t t = seconds;
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr)
    memset(&tm, 0, sizeof tm);
  // Seconds of 32 bits end in the year 2106: the text always fits.
  char text[64];
  snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  size_t len = strnlen(text, HIRES_DATE_LEN - 1);
  memcpy(buf, text, len);
  buf[len] = '\0';
  return buf;
}

const char *sPrintHiResTime(char *buf, const HiResTime &t, const char *zeroText,
                            const char *neverText)
{
  if (t == HiResTime())
    return zeroText;
  if (t == *HiResTime::neverP)
    return neverText;
  return sPrintHiResTime(buf, t.tv_sec);
}

void cnvHiResTime(HiResTime *timeP)
{
  *timeP = HiResTime(__builtin_bswap32(timeP->tv_sec), __builtin_bswap32(timeP->tv_nsec));
}
