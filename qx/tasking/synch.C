// The daemon half of the shared mutexes and condition variables: the slow
// paths of acquire and release, condition waits, the mutex lists and the
// dumps.  The uncontended paths are inline in synch.h.
#include <stdio.h>
#include <unistd.h>

#include <initializer_list>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/idToString.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/synch.h"
#include "qx/tasking/linux/kxcalls.h"

SynchKernelCalls synchKernelCalls = {kxAcquireMutex, kxReleaseMutex, kxWaitCondvar,
                                     kxSignalOrBroadcastCondvar};

namespace {

// Trace hooks of the lock slow paths (area 0x804).
const unsigned kHookWaitForShutdown = 0x30804101;
const unsigned kHookMutexSleep = 0x30804102;
const unsigned kHookCondWait = 0x30804103;

const uint32_t kStackMask = BaseMutexClass::kOwnerStackMask;

// Names of the kernel's blocking mutexes by lock number; the first empty
// name ends the table.
const char *const kernelLockNames[] = {
  "Page usage decl", "Rec lock", "Rec lock sleeper", "Pin table", "Vinfo access", "kovaNode",
  "qxBufLock", "NFS", "Mount list", "Shared segment", "Kernel synch state", "pagerLock",
  "Shared Memory Alloc/Delete", "kovaNode hash", "MMAP", "Direct I/O", "I/O", "MMAP kproc",
  "MemPool", "Rec lock sleep", "Vinfo list", "MMAP flush", "NFS kproc done", "Swapd",
  "MMAP free queue", "",
};
const int kKernelLockTableWords = 384 / 4;

bool cas(uint32_t *w, uint32_t expected, uint32_t desired)
{
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}

uint32_t load(const uint32_t *w)
{
  return __atomic_load_n(w, __ATOMIC_ACQUIRE);
}

// The holder tests run for callers with a descriptor while the daemon
// runs.
bool holderChecks()
{
  return !daemonShuttingDown() && Thread::currentThP() != nullptr;
}

void checkMutexMagic(const BaseMutexClass *m)
{
  if (m->mutexMagic == MUTEX_MAGIC_DEAD)
    logAssertFailed(2, __FILE__, __LINE__, static_cast<int>(m->mutexMagic), m->mutexName, 0, nullptr,
                    "this->mutexMagic != 0x59C0DEAD");
  if (m->mutexMagic != MUTEX_MAGIC)
    logAssertFailed(2, __FILE__, __LINE__, static_cast<int>(m->mutexMagic), m->mutexName, 0, nullptr,
                    "this->mutexMagic == 0x59C042B8");
}

void checkCondMagic(const ThCond *c)
{
  LOGASSERT_TEXT(c->condvarMagic != CONDVAR_MAGIC_DEAD, "(this)->condvarMagic != 0x77D2DEAD");
  LOGASSERT_TEXT(c->condvarMagic == CONDVAR_MAGIC, "(this)->condvarMagic == 0x77D242B8");
}

uint32_t ownerOfCaller()
{
  uint32_t owner = daemonLockOwner();
  LOGASSERT_TEXT(owner != 0, "daemon thread stack below 4 GB");
  return owner;
}

ThMutex *listHead(char *root, int offset)
{
  return reinterpret_cast<ThMutex *>(root + offset);
}

bool listReady(const BaseMutexClass *head)
{
  return head->mutexMagic == MUTEX_MAGIC && head->next != 0 && head->prev != 0;
}

BaseMutexClass *linkTarget(uint32_t w)
{
  return static_cast<BaseMutexClass *>(synchPtr(w));
}

// Links m right after head; the caller holds head or is alone.
void linkAfter(BaseMutexClass *head, BaseMutexClass *m)
{
  m->next = head->next;
  m->prev = synchForm(head);
  linkTarget(head->next)->prev = synchForm(m);
  head->next = synchForm(m);
}

void unlink(BaseMutexClass *m)
{
  linkTarget(m->prev)->next = m->next;
  linkTarget(m->next)->prev = m->prev;
  m->next = m->prev = synchForm(m);
}

void walkList(BaseMutexClass *head, int level)
{
  BaseMutexClass *m = head;
  do
  {
    m->dump(level);
    m = m->next != 0 ? linkTarget(m->next) : head;
  } while (m != head);
}

}  // namespace

char *ownSharedSegRoot()
{
  if (!SharedSegmentValid || SharedSegmentBase == nullptr || shSeg()->daemonPid != getpid())
    return nullptr;
  return SharedSegmentBase;
}

uint32_t synchFormHigh(const void *objP)
{
  uintptr_t a = reinterpret_cast<uintptr_t>(objP);
  LOGASSERT_TEXT(a <= 0xFFFFFFFFu, "daemon address below 4 GB");
  return static_cast<uint32_t>(a);
}

// ---- Mutexes

void BaseMutexClass::init(MutexName name)
{
  mutexMagic = MUTEX_MAGIC;
  lockWord = 0;
  mutexName = name;
  mutexEventWordP = 0;
  next = prev = synchForm(this);
}

void NotGlobalMutexClass::acquireSlow()
{
  if (daemonShuttingDown())
    return;
  checkMutexMagic(this);
  uint32_t owner = ownerOfCaller();
  Thread *thP = Thread::currentThP();
  if (thP != nullptr)
    LOGASSERT_RC(!isLockedByCaller(), lockWord, mutexName);
  int took = synchTakeSoon(&lockWord, owner);
  if (took == 2)
    ThreadStats::count(TS_ACQ_DAEMON_FAST_WAITERS);
  if (took != 0)
  {
    ThreadStats::count(TS_ACQ_DAEMON_FAST);
    ThreadStats::countMutexName(mutexName, 0);
    return;
  }
  ThreadStats::countMutexName(mutexName, 1);
  ThreadStats::count(TS_ACQ_DAEMON_GENERAL);
  if (thP != nullptr)
  {
    thP->waitStart = HiResTime::now();
    thP->waitMutex = this;
  }
  TRACE_S(TRACE_mutex, 3, kHookMutexSleep, 3, 250, synchForm(this), mutexName, owner);
  int rc;
  while ((rc = synchKernelCalls.acquireMutex(synchForm(this), owner)) == E_INTR)
    ;
  if (rc != E_OK)
    waitForShutdown(this, rc);
  if (thP != nullptr)
    thP->waitMutex = nullptr;
}

void BaseMutexClass::releaseSlow()
{
  if (daemonShuttingDown())
    return;
  checkMutexMagic(this);
  uint32_t lockWordCopy = load(&lockWord);
  if (holderChecks())
    LOGASSERT_TEXT(((lockWordCopy) | kStackMask) ==
                       ((addrLowWord(&lockWordCopy) & LOCK_OWNER_MASK) |
                        kStackMask) &&
                     (lockWordCopy & LOCK_KERNEL_OWNER) == 0 &&
                     reinterpret_cast<uintptr_t>(&lockWordCopy) <= 0xFFFFFFFFu,
                   "(((lockWordCopy) | ((256*1024UL)-1)) == ((((long)(&lockWordCopy)) & 0xFFFFFFFC) | "
                   "((256*1024UL)-1)) && ((lockWordCopy)&0x00000002) == 0x0)");
  if (cas(&lockWord, lockWordCopy & LOCK_OWNER_MASK, 0))
  {
    ThreadStats::count(TS_REL_DAEMON_FAST);
    return;
  }
  ThreadStats::count(TS_REL_DAEMON_GENERAL);
  int rc = synchKernelCalls.releaseMutex(synchForm(this));
  if (rc != E_OK)
    waitForShutdown(this, rc);
}

bool BaseMutexClass::tryAcquire()
{
  if (daemonShuttingDown())
    return false;
  checkMutexMagic(this);
  uint32_t owner = ownerOfCaller();
  bool ok = cas(&lockWord, 0, owner) || cas(&lockWord, LOCK_WAITERS, owner | LOCK_WAITERS);
  ThreadStats::count(ok ? TS_TRY_DAEMON_OK : TS_TRY_DAEMON_FAILED);
  ThreadStats::countMutexName(mutexName, ok ? 0 : 1);
  return ok;
}

void BaseMutexClass::waitForShutdown(const void *objP, Errno err)
{
  Thread *thP = Thread::currentThP();
  TRACE_S(TRACE_mutex, 1, kHookWaitForShutdown, 3, 250, thP != nullptr ? thP->handle : 0,
          synchForm(objP), err);
  if (err != E_DAEMON_DEATH && err != E_INTR)
  {
    char detail[128];
    snprintf(detail, sizeof(detail), "WaitForShutdown called by thread 0x%X 0x%lX object 0x%lX err %d",
             thP != nullptr ? thP->handle : 0, reinterpret_cast<unsigned long>(thP),
             reinterpret_cast<unsigned long>(objP), err);
    logAssertFailed(2, __FILE__, __LINE__, err, 0, 0, detail, "(err == E_DAEMON_DEATH || err == E_INTR)");
  }
  for (;;)
    sleep(5);
}

ThMutex *ThMutex::getListMutex(const void *mutexP)
{
  char *root = ownSharedSegRoot();
  if (root == nullptr)
    return nullptr;
  uintptr_t a = reinterpret_cast<uintptr_t>(mutexP);
  LOGASSERT_TEXT(a < kxSegmentKernelOrigin, "mutex below the kernel boundary");
  bool inSegment = synchForm(mutexP) >= kxSegmentKernelOrigin;
  return listHead(root, inSegment ? offsetof(SharedSeg, segMutexList) : offsetof(SharedSeg, daemonMutexList));
}

void BaseMutexClass::construct(MutexName name)
{
  next = prev = 0;
  mutexName = name;
  ThreadStats::count(TS_MUTEX_CREATED_DAEMON);
  mutexMagic = MUTEX_MAGIC;
  lockWord = 0;
  mutexEventWordP = 0;
  ThMutex *head = ThMutex::getListMutex(this);
  if (head != nullptr && listReady(head))
  {
    head->acquire();
    linkAfter(head, this);
    head->release();
  }
  else
    next = prev = synchForm(this);
}

void BaseMutexClass::destruct()
{
  // A static mutex never set up is still marked destroyed.
  if (daemonShuttingDown() || mutexMagic == MUTEX_MAGIC_DEAD)
    return;
  ThreadStats::count(TS_MUTEX_DESTROYED_DAEMON);
  uint32_t lockWordCopy = load(&lockWord);
  LOGASSERT_TEXT(lockWordCopy == 0, "lockWordCopy==0x00000000");
  LOGASSERT_TEXT(mutexEventWordP == 0, "mutexEventWordP == __null");
  if (next != 0 && next != synchForm(this))
  {
    ThMutex *head = ThMutex::getListMutex(this);
    bool locked = head != nullptr && listReady(head);
    if (locked)
      head->acquire();
    unlink(this);
    if (locked)
      head->release();
  }
  mutexMagic = MUTEX_MAGIC_DEAD;
}

void BaseMutexClass::initMutexLists()
{
  char *root = ownSharedSegRoot();
  LOGASSERT_TEXT(root != nullptr, "SharedSegmentBase != __null");
  ThMutex *daemonList = listHead(root, offsetof(SharedSeg, daemonMutexList));
  ThMutex *kernelList = listHead(root, offsetof(SharedSeg, segMutexList));
  daemonList->init(10);
  kernelList->init(10);
  // The two mutexes of the thread state exist before the segment does.
  linkAfter(daemonList, &TH.suspendMutex);
  linkAfter(daemonList, &TH.stateMutex);
}

void BaseMutexClass::dump(int level) const
{
  uint32_t w = load(&lockWord);
  if (w == 0 && mutexEventWordP == 0 && level <= 1)
    return;
  dprintf("  '%s' at 0x%lX (0x%lX) :\n", MutexToString(mutexName),
          reinterpret_cast<unsigned long>(this), static_cast<unsigned long>(synchForm(this)));
  if (w > 3)
  {
    uint32_t owner = w & LOCK_OWNER_MASK;
    if (w & LOCK_KERNEL_OWNER)
    {
      uint32_t tid = 0;
      if (kxStackAddrToThreadID(owner, &tid) != 0)
        tid = 0;
      dprintf("    held by kernel thread %d with stack at 0x%lX\n", static_cast<int>(tid),
              static_cast<unsigned long>(owner));
    }
    else
    {
      int distance = 0;
      Thread *thP = Thread::stack2ThP(reinterpret_cast<char *>(static_cast<uintptr_t>(owner)), &distance);
      if (thP != nullptr)
      {
        char buf[ThreadNameBufLen];
        dprintf("    held by thread %d, '%s' at 0x%lX, stack offset %d\n", thP->kThread,
                ThreadName2String(thP->name, buf), reinterpret_cast<unsigned long>(thP), -distance);
      }
      else
        dprintf("    held by unknown daemon thread with stack at 0x%lX\n", static_cast<unsigned long>(owner));
    }
  }
  dprintf("    lockWord 0x%08lX mutexEventWordP 0x%lX\n", static_cast<unsigned long>(w),
          static_cast<unsigned long>(mutexEventWordP));
}

void BaseMutexClass::dumpState(int level)
{
  dprintf(level < 2 ? "\nDump of mutexes that are held or awaited:\n" : "\nDump of all mutexes:\n");
  char *root = ownSharedSegRoot();
  if (root == nullptr)
  {
    dprintf("  Shared segment invalid, mutexes not dumped\n");
    return;
  }
  for (int offset : {offsetof(SharedSeg, daemonMutexList), offsetof(SharedSeg, segMutexList)})
  {
    ThMutex *head = listHead(root, offset);
    if (listReady(head))
      walkList(head, level);
  }
}

void BaseMutexClass::dumpLockStat()
{
  dprintf("\nDump of mutex statistics:\n");
  dprintf("  Mutex name                       acquires     misses     sleeps \n");
  dprintf("  ------------------------------   --------     ------     ------ \n");
  for (int n = 1; n < TS_MUTEX_NAMES; n++)
  {
    int base = TS_MUTEX_BY_NAME + 24 * n;
    uint64_t acq = ThreadStats::get(base), miss = ThreadStats::get(base + 8), sleeps = ThreadStats::get(base + 16);
    if (acq != 0 || miss != 0 || sleeps != 0)
      dprintf("  %-30s %10lld %10lld %10lld\n", MutexToString(n), static_cast<long long>(acq),
              static_cast<long long>(miss), static_cast<long long>(sleeps));
  }
  dprintf("\nDump of condition variable statistics:\n");
  dprintf("  Condition variable name                                  sleeps\n");
  dprintf("  ----------------------------------------                 ------\n");
  for (int n = 1; n < TS_COND_NAMES; n++)
  {
    uint64_t sleeps = ThreadStats::get(TS_COND_BY_NAME + 8 * n);
    if (sleeps != 0)
      dprintf("  %-52s %10d\n", CondvarToString(n), static_cast<int>(static_cast<uint32_t>(sleeps)));
  }
  dprintf("\nDump of kernel blocking mutex statistics:\n");
  dprintf("  Blocking mutex name              acquires             conflicts\n");
  dprintf("  ------------------------------   --------             ---------\n");
  uint32_t table[kKernelLockTableWords] = {};
  int rc = kxBlockingMutexStatsCtl(1, table, sizeof(table));
  if (rc != 0)
  {
    dprintf("  Error %d reading table\n", rc);
    return;
  }
  for (int i = 1; i < kKernelLockTableWords / 2 && kernelLockNames[i][0] != '\0'; i++)
    if (table[2 * i] != 0 || table[2 * i + 1] != 0)
      dprintf("  %-30s %10d            %10d\n", kernelLockNames[i], static_cast<int>(table[2 * i]),
              static_cast<int>(table[2 * i + 1]));
}

void BaseMutexClass::resetLockStat()
{
  for (int n = 1; n < TS_MUTEX_NAMES; n++)
    for (int k = 0; k < 3; k++)
      ThreadStats::statsP[(TS_MUTEX_BY_NAME + 24 * n) / 8 + k] = 0;
  for (int n = 1; n < TS_COND_NAMES; n++)
    ThreadStats::statsP[(TS_COND_BY_NAME + 8 * n) / 8] = 0;
  (void)kxBlockingMutexStatsCtl(0, nullptr, 0);  // the module's counters: nothing else to reset
}

// ---- Condition variables

void ThCond::init(BaseMutexClass *mutexP, CondvarName name)
{
  condvarName = name;
  waitCount = 0;
  ctlMutexP = synchForm(mutexP);
  condvarEventWordP = 0;
  condvarMagic = CONDVAR_MAGIC;
  ThreadStats::count(TS_COND_CREATED_DAEMON);
}

ThCond::~ThCond()
{
  if (daemonShuttingDown() || condvarMagic == CONDVAR_MAGIC_DEAD)
    return;
  ThreadStats::count(TS_COND_DESTROYED_DAEMON);
  LOGASSERT_TEXT(waitCount == 0, "waitCount == 0");
  LOGASSERT_TEXT(condvarEventWordP == 0, "condvarEventWordP == __null");
  condvarMagic = CONDVAR_MAGIC_DEAD;
}

BaseMutexClass *ThCond::boundMutex() const
{
  LOGASSERT_TEXT(ctlMutexP != 0, "p != 0");
  return static_cast<BaseMutexClass *>(synchPtr(ctlMutexP));
}

void ThCond::checkWaitable(const char *what) const
{
  checkCondMagic(this);
  LOGASSERT_TEXT(int16_t(waitCount) >= 0, "Int16((this)->waitCount) >= 0");
  BaseMutexClass *m = boundMutex();
  if (holderChecks() && !m->isLockedByCaller())
    logAssertFailed(2, __FILE__, __LINE__, static_cast<int>(m->lockWord), condvarName, 0, what,
                    "ctlMutexP->isLockedByCaller()");
}

Errno ThCond::wait(int reason, const char *text)
{
  if (daemonShuttingDown())
    BaseMutexClass::waitForShutdown(this, E_DAEMON_DEATH);
  checkWaitable("wait");
  BaseMutexClass *m = boundMutex();
  ThreadStats::count(TS_WAITS_DAEMON);
  ThreadStats::countCondName(condvarName);
  waitCount++;
  Thread *thP = Thread::currentThP();
  if (thP != nullptr)
  {
    thP->waitStart = HiResTime::now();
    thP->waitCond = this;
    thP->reason = text;
  }
  TRACE_S(TRACE_mutex, 3, kHookCondWait, 3, 250, synchForm(this), condvarName, reason);
  int rc = synchKernelCalls.waitCondvar(synchForm(this));
  if (rc == E_INTR)
    rc = E_OK;  // a spurious wake-up
  else if (rc == E_DAEMON_DEATH || rc < 0)
    BaseMutexClass::waitForShutdown(this, rc);
  if (thP != nullptr)
    thP->waitCond = nullptr;
  // A wait the kernel refused (not the daemon's, a bad object: 1, 22)
  // never gave the mutex up; the caller gets it back held once either way.
  if (!m->isLockedByCaller())
    static_cast<NotGlobalMutexClass *>(m)->acquire();
  waitCount--;
  LOGASSERT_TEXT(int16_t(waitCount) >= 0, "Int16(waitCount) >= 0");
  return rc;
}

void ThCond::signal()
{
  if (daemonShuttingDown())
    return;
  checkWaitable("signal");
  ThreadStats::count(TS_SIGNALS_DAEMON);
  if (waitCount != 0)
  {
    // The caller holds the bound mutex: the wake-up waits for its release.
    synchDeferWakes = true;
    int rc = synchKernelCalls.signalCondvar(synchForm(this), 0, E_OK);
    synchDeferWakes = false;
    if (rc != E_OK)
      BaseMutexClass::waitForShutdown(this, rc);
  }
}

void ThCond::broadcast(Errno err)
{
  if (daemonShuttingDown())
    return;
  LOGASSERT_TEXT(err != E_DAEMON_DEATH, "waitErr != E_DAEMON_DEATH");
  checkWaitable("broadcast");
  ThreadStats::count(TS_BROADCASTS_DAEMON);
  if (waitCount != 0)
  {
    synchDeferWakes = true;
    int rc = synchKernelCalls.signalCondvar(synchForm(this), 1, err);
    synchDeferWakes = false;
    if (rc != E_OK)
      BaseMutexClass::waitForShutdown(this, rc);
  }
}

void ThCond::dumpState()
{
  dprintf("\nDump of all condition variables that are waited upon:\n");
  // The kernel ends the walk with a negative count; the bound only guards
  // a library that answers 0 without a device.
  for (int block = 0; block < 65536; block++)
  {
    uint32_t conds[63] = {};
    int n = kxGetCondWaiters(block, conds);
    if (n < 0)
      break;
    if (n == 0)
      continue;
    dprintf("event block %d (%d waiters)\n", block, n);
    for (int i = 0; i < n && i < 63; i++)
    {
      auto *c = static_cast<const ThCond *>(synchPtr(conds[i]));
      const BaseMutexClass *m = static_cast<const BaseMutexClass *>(synchPtr(c->ctlMutexP));
      dprintf("  '%s' at 0x%lX (0x%lX)\n    (mutex '%s' at 0x%lX (0x%lX))\n",
              CondvarToString(c->condvarName), reinterpret_cast<unsigned long>(c),
              static_cast<unsigned long>(conds[i]), MutexToString(m->mutexName),
              reinterpret_cast<unsigned long>(m), static_cast<unsigned long>(c->ctlMutexP));
      dprintf("    waitCount %d condvarEventWordP 0x%08lX\n", c->waitCount,
              static_cast<unsigned long>(c->condvarEventWordP));
    }
  }
}
