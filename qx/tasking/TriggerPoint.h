// Trigger points: named places in the daemon where a test makes something
// go wrong on purpose (stop the daemon between two steps, fail, delay,
// disable a mechanism).  A point is declared once, usually as a static
// object of the file that checks it, and stays disabled until it is armed
// by name with a count of passes (debug command "trigger", configuration
// key "trigger").  The code at the point checks it on every pass in one of
// three forms:
//
//   if (fooTrigger.goesOff()) ...          one-shot: on the n-th pass, once
//   if (fooTrigger.goesOffStanding()) ...  from the n-th pass on
//   if (fooTrigger.goesOffPeriodic()) ...  on every n-th pass
//
// The checks take no lock: two threads passing an armed point together may
// both see the same count, so a count is a number of passes only
// approximately under contention.
#ifndef QX_TASKING_TRIGGERPOINT_H
#define QX_TASKING_TRIGGERPOINT_H

#include <stddef.h>

#include "qx/tasking/daemonExitCodes.h"

class TriggerPoint
{
 public:
  // Declares a disabled point and puts it at the head of the list.  A name
  // already in the list prints "Duplicate trigger name: %s" and leaves this
  // object out of the list, so it can never be armed.
  TriggerPoint(const char *name, const char *description);
  // Takes the point out of the list, unless the daemon is shutting down.
  ~TriggerPoint();
  TriggerPoint(const TriggerPoint &) = delete;
  TriggerPoint &operator=(const TriggerPoint &) = delete;

  // Points made at run time live in the unpinned shared heap, where the
  // kernel module can check them too; null when there is no memory (the
  // new-expression then yields null).  Deleting gives the memory back
  // unless the daemon is shutting down.
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p);
  // In storage of the caller's.
  static void *operator new(size_t, void *where) noexcept { return where; }

  // The address of the list head (newest point first).
  static TriggerPoint **getTrigHeadPP();

  // Arms the point named `name`: a negative count disables it, 0 or 1
  // makes it go off on the next pass, n on the n-th pass from now.  Reports
  // on the debug output.
  static void arm(const char *name, int count);
#ifdef KOVA_TEST_HOOKS
  // Test builds: called by the constructor between reading the list head
  // and linking the new point in (under the list's mutex once TriggerInit
  // has run), so that a test can hold a point there.
  static void (*linkHook)(TriggerPoint *p);
#endif

#ifdef KOVA_TEST_HOOKS
  // Test builds: holds the calling daemon thread on a condition variable
  // for as long as the point is armed (any arming or disarming wakes it to
  // look again), so that a test sees a thread stuck there.
  void holdWhileArmed(int waitReason, const char *text);
#endif

  // "Trigger points:" and one line per point on the debug output.
  static void dump();

  // Stops the daemon here: a message naming the point and the place, the
  // kernel module told that the daemon is gone, exit 114 without the
  // orderly shut-down.
  [[noreturn]] void abort(const char *file, int line);

  // Passes counted by threads at the same time each take one off the
  // count: none is lost, and exactly the pass that was due goes off.
  bool goesOff()
  {
    int c = loadCount();
    for (;;)
    {
      if (c < 0)
        return false;
      int next = c > 1 ? c - 1 : -1;  // 0 or 1: this pass goes off
      if (swapCount(&c, next))
        return next < 0;
    }
  }

  bool goesOffStanding()
  {
    int c = loadCount();
    for (;;)
    {
      if (c <= 0)
        return c == 0;
      if (swapCount(&c, c - 1))
        return c == 1;
    }
  }

  bool goesOffPeriodic()
  {
    int c = loadCount();
    for (;;)
    {
      if (c <= 0)
        return false;
      int next = c != 1 ? c - 1 : __atomic_load_n(&armedCount, __ATOMIC_RELAXED);
      if (swapCount(&c, next))
        return c == 1;
    }
  }

  const char *getName() const { return name; }
  bool isEnabled() const { return loadCount() >= 0; }

 private:
  int loadCount() const { return __atomic_load_n(&count, __ATOMIC_RELAXED); }
  void storeCount(int c) { __atomic_store_n(&count, c, __ATOMIC_RELAXED); }
  // Replaces the count with `next` if it still is *seenP; else false, with
  // the count now seen in *seenP.
  bool swapCount(int *seenP, int next)
  {
    return __atomic_compare_exchange_n(&count, seenP, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  }

  const char *name;
  const char *description;
  // The next point of the list.  A point in the shared segment is linked by
  // its kernel-side address there; points live in daemon memory for now.
  TriggerPoint *next = nullptr;
  int count = -1;       // remaining passes; negative: disabled
  int armedCount = -1;  // the count of the last arming
};

// Once at daemon start, before the configuration is read: from here on the
// list is changed under its mutex.
void TriggerInit();

#endif
