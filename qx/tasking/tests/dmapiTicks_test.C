// The DMAPI timers' ticks from their time-outs.
#include "qx/tasking/dmapiTicks.h"

#include <gtest/gtest.h>

#include <string>

TEST(DmapiTicks, EachTimerSpansItsTimeOutInBoundedTicks)
{
  struct Case
  {
    DmapiTimer which;
    int32_t t;
    bool enabled;
    int32_t ticks, period;
  } cases[] = {
    {DmEventTimer, 1000, true, 6, 200},
    {DmEventTimer, 100000, true, 11, 10000},
    {DmEventTimer, 1, true, 2, 1},
    {DmEventTimer, 0, true, 0, -1},
    {DmEventTimer, -1, true, -1, -1},
    {DmSessFailureTimer, 1000, true, 18, 60},
    {DmSessFailureTimer, 0, true, 0, -1},
    {DmMountTimer, 1000, true, 100, 10},
    {DmMountTimer, 60, true, 10, 6},  // the default
    {DmMountTimer, 25, true, 13, 2},
    {DmMountTimer, 0, true, 0, -1},
    {DmMountTimer, -1, true, -1, 5},  // waits without end, ticking
    {DmOrphanTimer, 10, true, 3, 5},  // the default
    {DmSessCleanupTimer, 86400, true, 25, 3600},  // the default
    {DmSessCleanupTimer, 7, true, 8, 1},
    // Disabled: no timer runs; the mount pair still ticks.
    {DmEventTimer, 1000, false, -1, -1},
    {DmSessFailureTimer, 1000, false, -1, -1},
    {DmMountTimer, 1000, false, -1, 5},
    {DmOrphanTimer, 10, false, -1, -1},
    {DmSessCleanupTimer, 86400, false, -1, -1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE("timer " + std::to_string(c.which) + " t " + std::to_string(c.t) +
                 (c.enabled ? " enabled" : " disabled"));
    DmapiTicks v = dmapiTimerTicks(c.which, c.t, c.enabled);
    EXPECT_EQ(v.ticks, c.ticks);
    EXPECT_EQ(v.period, c.period);
  }
}

// Near the largest time-out the tick count does not overflow.
TEST(DmapiTicks, TheLargestTimeOutDoesNotOverflow)
{
  DmapiTicks v = dmapiTimerTicks(DmEventTimer, 2147483647, true);
  EXPECT_EQ(v.period, 10000);
  EXPECT_EQ(v.ticks, 214750);
}
