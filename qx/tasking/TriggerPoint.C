// The list of trigger points, arming, the dump and the stop at a point.
#include "qx/tasking/TriggerPoint.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/synch.h"

namespace {

// Mutex name number of the trigger list's mutex.
const int TRIGGER_MUTEX_NAME = 13;

// Hook id of the trace record written when a point stops the daemon.
const unsigned TRC_TRIGGER_ABORT = 0x30804E00;

// Taken only by daemon threads: TriggerInit runs in the daemon's start-up,
// and tools never call it.
StaticThMutex triggerMutex;
bool triggerMutexInited = false;
#ifdef KOVA_TEST_HOOKS
// Where held threads wait (holdWhileArmed); bound to the list's mutex.
StaticThCond triggerCond;
const CondvarName TRIGGER_COND_NAME = 64;  // "test condvar"
#endif

// Before TriggerInit only static construction runs, on one thread: the
// list is changed without the mutex.
void lockTriggers()
{
  if (triggerMutexInited)
    triggerMutex.acquire();
}

void unlockTriggers()
{
  if (triggerMutexInited)
    triggerMutex.release();
}

}  // namespace

void TriggerInit()
{
  triggerMutex.init(TRIGGER_MUTEX_NAME);
#ifdef KOVA_TEST_HOOKS
  triggerCond.init(&triggerMutex, TRIGGER_COND_NAME);
#endif
  triggerMutexInited = true;
}

#ifdef KOVA_TEST_HOOKS
void TriggerPoint::holdWhileArmed(int waitReason, const char *text)
{
  if (!triggerMutexInited)
    return;
  triggerMutex.acquire();
  while (isEnabled())
    (void)triggerCond.wait(waitReason, text);
  triggerMutex.release();
}
#endif

#ifdef KOVA_TEST_HOOKS
void (*TriggerPoint::linkHook)(TriggerPoint *p) = nullptr;
#endif

TriggerPoint **TriggerPoint::getTrigHeadPP()
{
  // Created on first use: points in other files are constructed before
  // main, in no particular order.
  static TriggerPoint *trigHeadP = nullptr;
  return &trigHeadP;
}

TriggerPoint::TriggerPoint(const char *name, const char *description)
  : name(name), description(description)
{
  lockTriggers();
  TriggerPoint **headPP = getTrigHeadPP();
  for (TriggerPoint *p = *headPP; p != nullptr; p = p->next)
    if (strcmp(p->name, name) == 0)
    {
      unlockTriggers();
      fprintf(stderr, "Duplicate trigger name: %s\n", name);
      return;
    }
  next = *headPP;
#ifdef KOVA_TEST_HOOKS
  if (linkHook != nullptr)
    linkHook(this);
#endif
  *headPP = this;
  unlockTriggers();
}

TriggerPoint::~TriggerPoint()
{
  // At shut-down the list is left as it is: a stopping daemon may still
  // pass points whose objects are being destroyed.
  if (DaemonShuttingDown)
    return;
  lockTriggers();
  for (TriggerPoint **pp = getTrigHeadPP(); *pp != nullptr; pp = &(*pp)->next)
    if (*pp == this)
    {
      *pp = next;
      break;
    }
  storeCount(-1);
  unlockTriggers();
}

void *TriggerPoint::operator new(size_t size) noexcept
{
  if (SharedSegmentBase == nullptr)
    return nullptr;
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(size), mdPermanent, muGeneral, nullptr,
                                             "TriggerPoint");
}

void TriggerPoint::operator delete(void *p)
{
  if (p == nullptr || DaemonShuttingDown || SharedSegmentBase == nullptr)
    return;
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

void TriggerPoint::arm(const char *name, int count)
{
  lockTriggers();
  TriggerPoint *p = *getTrigHeadPP();
  while (p != nullptr && strcmp(p->name, name) != 0)
    p = p->next;
  if (p != nullptr)
  {
    p->storeCount(count);
    __atomic_store_n(&p->armedCount, count, __ATOMIC_RELAXED);
#ifdef KOVA_TEST_HOOKS
    if (triggerMutexInited)
      triggerCond.broadcast(E_OK);
#endif
  }
  unlockTriggers();

  if (p == nullptr)
    dprintf("No trigger point named '%s' was found\n", name);
  else if (count < 0)
    dprintf("Disabling trigger point %s\n", name);
  else
    dprintf("Enabling trigger point %s to go off in %d passes\n", name, count);
}

void TriggerPoint::dump()
{
  dprintf("Trigger points:\n");
  for (TriggerPoint *p = *getTrigHeadPP(); p != nullptr; p = p->next)
  {
    int c = p->loadCount();
    if (c < 0)
      dprintf("  %s (%s): disabled\n", p->name, p->description);
    else
      dprintf("  %s (%s): enabled, remaining count %d\n", p->name, p->description, c);
  }
}

void TriggerPoint::abort(const char *file, int line)
{
  fprintf(stderr, "Trigger point %s reached at line %d of file %s; stopping Kova\n", name, line,
          file);
  fflush(stderr);
  TRACE_X(TRACE_errlog, 0, TRC_TRIGGER_ABORT,
          "Trigger point %s reached at line %d of file %s; stopping Kova", name, line, file);
  DaemonShuttingDown = 1;
  // The kernel module forgets this daemon and its record-lock hand-offs.
  (void)kxRegisterBRIXDaemon(-2);
  (void)kxSetCommState(0);
  // A trigger point stands for a crash: the other threads keep running, so the
  // process must not run its static destructors under them (a destroyed mutex
  // lets two log wrap helpers into the same buffer slot). Output is flushed by
  // hand instead.
  fflush(nullptr);
  _exit(EXIT_TRIGGER);
}
