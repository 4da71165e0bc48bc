// The tick clock and its wrap count.
#include "qx/classes/basic/TickTime.h"

#include <sys/times.h>
#include <unistd.h>

#include "qx/classes/basic/logAssert.h"

std::mutex TickTime::classMutex;
uint32_t TickTime::lastClockTicks = 0;
uint32_t TickTime::nClockTickWraps = 0;
uint32_t TickTime::ticksPerSecond = 0;
uint32_t (*TickTime::readTicksP)() = cxiGetTicks;

uint32_t cxiGetTicks()
{
  return static_cast<uint32_t>(times(nullptr));
}

void TickTime::classInit()
{
  std::lock_guard<std::mutex> lock(classMutex);
  nClockTickWraps = 0;
  lastClockTicks = readTicksP();
  long rate = sysconf(_SC_CLK_TCK);
  ticksPerSecond = rate > 0 ? static_cast<uint32_t>(rate) : 100;
}

void TickTime::now()
{
  std::lock_guard<std::mutex> lock(classMutex);
  uint32_t t = readTicksP();
  if (t < lastClockTicks)
  {
    // Only a wrap may step back, and only from near the top of the range.
    LOGASSERT_RC(lastClockTicks >= 0xF0000000, lastClockTicks, t);
    nClockTickWraps++;
  }
  lastClockTicks = t;
  ticks = t;
  wraps = nClockTickWraps;
}
