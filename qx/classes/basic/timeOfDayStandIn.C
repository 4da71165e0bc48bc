// STAND-IN until the kernel-call library exists (see timeOfDayStandIn.h).
#include "qx/classes/basic/timeOfDayStandIn.h"

#include <time.h>

#include "qx/classes/basic/HiResTime.h"

void getTimeOfDayKernel(HiResTime *timeP)
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *timeP = HiResTime(static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec));
}
