// The host's monotonic clock, for time-outs and elapsed times that must not
// follow changes of the time of day.  Header only: the layer's programs use
// it as well as the daemon.
#ifndef QX_CLASSES_BASIC_MONOTONICCLOCK_H
#define QX_CLASSES_BASIC_MONOTONICCLOCK_H

#include <stdint.h>
#include <time.h>

inline struct timespec monotonicNow()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

inline int64_t monotonicNs()
{
  const struct timespec ts = monotonicNow();
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

#endif
