// The tick schedule of the "DM Timeout Watchdog": one thread and one
// sleep drive every countdown of the event boxes (response time-outs,
// session-failure countdowns, orphans) and the session clean-up clock.
// Each kind ticks at its own period, fixed at start-up; a kind is due
// when its next time equals the wake time, and a late tick fires once at
// the current time (ticks are not made up).  A due kind whose counters
// say no box needs it does nothing, so that a quiet tick takes no lock.
// The clock, the sleep, the counters and the work come through
// dmWatchdogOps, so that the schedule runs against an injected clock.
#ifndef QX_DMAPI_DMWATCHDOGSCHEDULE_H
#define QX_DMAPI_DMWATCHDOGSCHEDULE_H

#include <stdint.h>

#include "qx/classes/basic/HiResTime.h"

// What the schedule needs of the world.
struct dmWatchdogOps
{
  HiResTime (*nowP)(void *ctxP) = nullptr;
  // Counters, read atomically: boxes sent with a response time-out,
  // threads with one waiting for a free box, running session-failure
  // countdowns, running orphan countdowns.
  void (*countsP)(void *ctxP, int32_t *timeoutEventsP, int32_t *timeoutWaitersP, int32_t *recoveryP,
                  int32_t *orphanP) = nullptr;
  // One pass over the boxes for the kinds whose flag is set.
  void (*eventPassP)(void *ctxP, bool isTimeout, bool isRecovery, bool isOrphan) = nullptr;
  // One tick of the session clean-up clock.
  void (*cleanupTickP)(void *ctxP) = nullptr;
  void *ctxP = nullptr;
};

class dmWatchdogSchedule
{
 public:
  enum Kind
  {
    TimeoutTicks = 0,  // response time-outs
    RecoveryTicks = 1,
    CleanupTicks = 2,
    OrphanTicks = 3,
    NumKinds = 4,
  };

  // A zero period leaves the kind off.
  void setPeriod(Kind k, const HiResTime &period);
  bool isOn(Kind k) const { return kinds[k].on; }
  bool anyOn() const;
  // Every kind that is on first ticks at `now`.
  void start(const HiResTime &now);
  // The loop's one pass at the wake time: the due kinds handled, the
  // clock read again, the next wake time returned (the caller sleeps
  // until it).
  HiResTime runOnce(const dmWatchdogOps &ops);
  HiResTime wake() const { return wakeAt; }

 private:
  struct KindState
  {
    bool on = false;
    HiResTime period;
    HiResTime next;
  };
  bool due(Kind k);

  KindState kinds[NumKinds];
  HiResTime wakeAt;
};

#endif
