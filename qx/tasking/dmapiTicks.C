// The DMAPI timers' ticks (dmapiTicks.h).
#include "qx/tasking/dmapiTicks.h"

#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/classes/basic/logAssert.h"

namespace {

struct TimerRule
{
  int32_t divisor;    // the period is the time-out over this ...
  int32_t maxPeriod;  // ... kept within 1 and this
  int32_t extraTick;  // 1: one tick more than the time-out spans
};

const TimerRule rules[DmNumTimers] = {
  {5, 10000, 1},  // event responses
  {2, 60, 1},     // session failure
  {10, 10, 0},    // mount disposition
  {2, 10, 1},     // orphaned event boxes
  {5, 3600, 1},   // session clean-up
};

}  // namespace

DmapiTicks dmapiTimerTicks(DmapiTimer which, int32_t t, bool enabled)
{
  LOGASSERT(which >= 0 && which < DmNumTimers);
  if (!enabled || t < 0)
    return {-1, which == DmMountTimer ? 5 : -1};
  if (which == DmOrphanTimer || which == DmSessCleanupTimer)
    LOGASSERT(t > 0);  // fixed values, never configured
  if (t == 0)
    return {0, -1};
  const TimerRule &r = rules[which];
  int32_t period = t / r.divisor;
  period = period < 1 ? 1 : period > r.maxPeriod ? r.maxPeriod : period;
  const int32_t ticks =
    static_cast<int32_t>((static_cast<int64_t>(period) + t - 1) / period) + r.extraTick;
  LOGASSERT(period >= 1);
  LOGASSERT(ticks >= 1 + r.extraTick);
  return {ticks, period};
}

void dmapiSetTimer(SharedSeg *segP, DmapiTimer which, int32_t t)
{
  const DmapiTicks v = dmapiTimerTicks(which, t, segP->dmapiEnable != 0);
  segP->dmapiWaitTicks[which][0] = v.ticks;
  segP->dmapiWaitTicks[which][1] = v.period;
}

void dmapiSetAllTimers(SharedSeg *segP)
{
  const int32_t timeouts[DmNumTimers] = {MaxDmEventTimeout, MaxDmSessionFailureTimeout,
                                         MaxDmMountTimeout, MaxDmOrphanTimeout,
                                         MaxDmSessionCleanupTimeout};
  for (int i = 0; i < DmNumTimers; i++)
    dmapiSetTimer(segP, static_cast<DmapiTimer>(i), timeouts[i]);
}
