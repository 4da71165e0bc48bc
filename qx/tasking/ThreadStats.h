// The thread and lock statistics record: 6,624 bytes of 64-bit counters,
// at byte 480 of the shared segment once Thread::classInit has run and in
// a private record of the same layout before.  Daemon and kernel module
// both count into it without locking, so the counts are approximate under
// contention.  Offsets are those of ThreadStatsOffset (synch.h).
#ifndef QX_TASKING_THREADSTATS_H
#define QX_TASKING_THREADSTATS_H

#include <stdint.h>

#include "qx/tasking/synch.h"

extern uint64_t DummyThreadStats[TS_SIZE / 8];

class ThreadStats
{
 public:
  // The record counters go to.
  static uint64_t *statsP;

  static void count(int offset)
  {
    uint64_t *p = &statsP[offset / 8];
    __atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  }
  static uint64_t get(int offset) { return __atomic_load_n(&statsP[offset / 8], __ATOMIC_RELAXED); }
  // Per-name counters: which 0 acquires, 1 misses, 2 sleeps.  A name out
  // of range (a corrupt object) counts nowhere.
  static void countMutexName(MutexName name, int which)
  {
    if (name >= 0 && name < TS_MUTEX_NAMES)
      count(TS_MUTEX_BY_NAME + 24 * name + 8 * which);
  }
  static void countCondName(CondvarName name)
  {
    if (name >= 0 && name < TS_COND_NAMES)
      count(TS_COND_BY_NAME + 8 * name);
  }

  static void dumpStats();
  // Zeroes bytes 0 to 375.
  static void resetStats();
};

#endif
