#include "qx/tasking/ThreadStats.h"

#include <string.h>

#include "qx/tasking/DebugOutput.h"

uint64_t DummyThreadStats[TS_SIZE / 8];
uint64_t *ThreadStats::statsP = DummyThreadStats;

namespace {

struct Counter
{
  int offset;
  const char *label;
};

// The dump's order: the thread and mutex counters in record order, then
// the condition variable, event word and shared-exclusive lock counters.
const Counter threadAndMutexCounters[] = {
  {TS_CEDES, "Thread::cede calls"},
  {TS_SUSPENDS, "Thread::suspend calls"},
  {TS_RESUMES, "Thread::resume calls"},
  {TS_DELAYS, "Thread::delay calls"},
  {TS_SELECTS, "Thread::select calls"},
  {TS_MSGS_RECEIVED, "Messages received"},
  {TS_RENAMES, "Thread name changes"},
  {TS_THREADS_REUSED, "Threads reused"},
  {TS_MUTEX_CREATED_DAEMON, "Mutexes created from daemon"},
  {TS_MUTEX_DESTROYED_DAEMON, "Mutexes destroyed from daemon"},
  {TS_MUTEX_CREATED_KERNEL, "Mutexes created from kernel"},
  {TS_MUTEX_DESTROYED_KERNEL, "Mutexes destroyed from kernel"},
  {TS_ACQ_DAEMON_FAST_WAITERS, "Mutex acquisitions in daemon via fast path while threads waiting"},
  {TS_ACQ_DAEMON_FAST, "Mutex acquisitions in daemon via fast path"},
  {TS_ACQ_DAEMON_GENERAL, "Mutex acquisitions in daemon via general path"},
  {TS_ACQ_KERNEL_FAST_WAITERS, "Mutex acquisitions in kernel via fast path while threads waiting"},
  {TS_ACQ_KERNEL_FAST, "Mutex acquisitions in kernel via fast path"},
  {TS_ACQ_KERNEL_GENERAL, "Mutex acquisitions in kernel via general path"},
  {TS_TRY_DAEMON_OK, "Mutex tryAcquire in daemon succeeded"},
  {TS_TRY_DAEMON_FAILED, "Mutex tryAcquire in daemon failed"},
  {TS_TRY_KERNEL_OK, "Mutex tryAcquire in kernel succeeded"},
  {TS_TRY_KERNEL_FAILED, "Mutex tryAcquire in kernel failed"},
  {TS_REL_DAEMON_FAST, "Mutex releases in daemon via fast path"},
  {TS_REL_DAEMON_GENERAL, "Mutex releases in daemon via general path"},
  {TS_REL_KERNEL_FAST, "Mutex releases in kernel via fast path"},
  {TS_REL_KERNEL_GENERAL, "Mutex releases in kernel via general path"},
};

const Counter condAndSXCounters[] = {
  {TS_COND_CREATED_DAEMON, "ThConds created from daemon"},
  {TS_COND_CREATED_KERNEL, "ThConds created from kernel"},
  {TS_COND_DESTROYED_DAEMON, "ThConds destroyed from daemon"},
  {TS_COND_DESTROYED_KERNEL, "ThConds destroyed from kernel"},
  {TS_WAITS_DAEMON, "waits on ThConds from daemon"},
  {TS_WAITS_KERNEL, "waits on ThConds from kernel"},
  {TS_SIGNALS_DAEMON, "signals of ThConds from daemon"},
  {TS_SIGNALS_KERNEL, "signals of ThConds from kernel"},
  {TS_BROADCASTS_DAEMON, "broadcasts on ThConds from daemon"},
  {TS_BROADCASTS_KERNEL, "broadcasts on ThConds from kernel"},
  {TS_EVENTS_ALLOCATED, "synch event words allocated"},
  {TS_EVENTS_FREED, "synch event words deallocated"},
  {TS_SX_CREATED, "ThSXLocks created"},
  {TS_SX_DESTROYED, "ThSXLocks destroyed"},
  {TS_SX_SHARED_DAEMON, "ThSXLocks acquired in share mode in daemon"},
  {TS_SX_SHARED_KERNEL, "ThSXLocks acquired in share mode in kernel"},
  {TS_SX_WEAKEXCL, "ThSXLocks acquired in weak exclusive mode"},
  {TS_SX_EXCL, "ThSXLocks acquired in exclusive mode"},
  {TS_SX_TRYEXCL_DAEMON, "ThSXLocks try-acquired in exclusive mode in daemon"},
  {TS_SX_TRYEXCL_KERNEL, "ThSXLocks try-acquired in exclusive mode in kernel"},
  {TS_SX_UPGRADES, "ThSXLocks upgraded from share to weak exclusive mode"},
};

// The architecture record's fixed values on this platform.
const char *const processorType = "x86_64";
const int maxspin = 100;

void print(const Counter &c)
{
  dprintf("%14lld : %s\n", static_cast<long long>(ThreadStats::get(c.offset)), c.label);
}

}  // namespace

void ThreadStats::dumpStats()
{
  dprintf("Thread statistics:\n");
  dprintf("  Processor type %s LINUX maxspin %d\n", processorType, maxspin);
  for (const Counter &c : threadAndMutexCounters)
    print(c);
  // No atomic-variable area on this platform.
  dprintf("%14lld : Atomvar accesses\n", 0LL);
  for (const Counter &c : condAndSXCounters)
    print(c);
}

void ThreadStats::resetStats()
{
  memset(statsP, 0, TS_MUTEX_BY_NAME);
}
