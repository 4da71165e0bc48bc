// The five DMAPI timers: how many ticks of what period each waits, derived
// from its configured time-out.  Start-up sets all five in the shared
// segment, and a run-time change of a time-out recomputes its own pair
// through the same function, so both always agree.
#ifndef QX_TASKING_DMAPITICKS_H
#define QX_TASKING_DMAPITICKS_H

#include <stdint.h>

struct SharedSeg;

// The index of a timer's {ticks, period} pair in SharedSeg::dmapiWaitTicks.
enum DmapiTimer : int
{
  DmEventTimer = 0,           // event responses; milliseconds
  DmSessFailureTimer = 1,     // session failure; seconds
  DmMountTimer = 2,           // wait for a mount disposition; seconds
  DmOrphanTimer = 3,          // orphaned event boxes; seconds
  DmSessCleanupTimer = 4,     // sessions of failed nodes; seconds
  DmNumTimers = 5,
};

// A tick count of -1 disables the timer (the mount timer then waits without
// end), 0 allows no time at all; a period of -1 needs no tick.
struct DmapiTicks
{
  int32_t ticks;
  int32_t period;
};

// The ticks of timer `which` for a time-out of `t` (the timer's unit);
// `enabled` is whether DMAPI is on at this node.  The orphan and clean-up
// time-outs are fixed and positive.
DmapiTicks dmapiTimerTicks(DmapiTimer which, int32_t t, bool enabled);

// Stores the pair of timer `which` for time-out `t` in the segment.
void dmapiSetTimer(SharedSeg *segP, DmapiTimer which, int32_t t);

// Stores all five from the configured time-outs.
void dmapiSetAllTimers(SharedSeg *segP);

#endif
