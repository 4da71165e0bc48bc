// The daemon's clock for on-disk times (the module has its own, kx.C).
#include "qx/classes/basic/InodeTimeValue.h"

#include <time.h>

void InodeTimeValue::now()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  seconds.set(static_cast<uint32_t>(ts.tv_sec));
  nanoseconds.set(static_cast<uint32_t>(ts.tv_nsec));
}
