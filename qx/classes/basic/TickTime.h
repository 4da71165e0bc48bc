// A coarse, monotonic clock: the host's clock-tick counter and the number of
// times it had wrapped before the reading.  For the order and rough distance
// of events where the wall clock must not be trusted (disk leases).
//
//   +0 u32 ticks   the tick counter when read
//   +4 u32 wraps   wraps of the counter before that reading
#ifndef QX_CLASSES_BASIC_TICKTIME_H
#define QX_CLASSES_BASIC_TICKTIME_H

#include <stdint.h>

#include <compare>
#include <mutex>

struct TickTime
{
  uint32_t ticks = 0;
  uint32_t wraps = 0;

  // Once at start, before any now().
  static void classInit();
  // Sets this object to the current tick time.  Every wrap of the counter is
  // counted once; a backward step that is not a wrap is a programming error.
  void now();

  // Ordered by wraps, then ticks.
  bool operator==(const TickTime &rhs) const
  {
    return wraps == rhs.wraps && ticks == rhs.ticks;
  }
  std::strong_ordering operator<=>(const TickTime &rhs) const
  {
    if (wraps != rhs.wraps)
      return wraps <=> rhs.wraps;
    return ticks <=> rhs.ticks;
  }

  // Class state.  classMutex is TickTimeClassMutex; a plain mutex stands in
  // for ThMutex until that exists.
  static std::mutex classMutex;
  static uint32_t lastClockTicks;
  static uint32_t nClockTickWraps;
  static uint32_t ticksPerSecond;
  // Where the counter is read; tests replace it.
  static uint32_t (*readTicksP)();
};

static_assert(sizeof(TickTime) == 8);

// The host's elapsed clock-tick counter (low 32 bits).
uint32_t cxiGetTicks();

#endif
