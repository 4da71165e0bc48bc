// The daemon side of the shared-exclusive lock: one mutex guards the
// counts, every waiter waits on the one condition variable and re-tests
// after each wake-up.  No fairness: shared requests pass a waiting
// exclusive one.
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/idToString.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/synch.h"

ThSXLock *ThSXLock::listHeadP = nullptr;

namespace {

// Kernel holders are stored as kernel thread ids, below this value.
const uint32_t kKernelHolderLimit = 0x8000;

// Holders are thread descriptors: only daemon threads take these locks.
uint32_t callerForm()
{
  Thread *thP = Thread::currentThP();
  LOGASSERT_TEXT(thP != nullptr, "Thread::currentThP() != NULL");
  return synchForm(thP);
}

ThSXLock *lockAt(uint32_t a)
{
  return static_cast<ThSXLock *>(synchPtr(a));
}

}  // namespace

ThSXLock::ThSXLock(MutexName mutexName, CondvarName condName)
  : mutex(mutexName), condition(&mutex, condName)
{
  nShared = 0;
  weakExclusiveHolderP = 0;
  exclusiveHolderP = 0;
  TH.stateMutex.acquire();
  prev = 0;
  next = listHeadP != nullptr ? synchForm(listHeadP) : 0;
  if (listHeadP != nullptr)
    listHeadP->prev = synchForm(this);
  listHeadP = this;
  TH.stateMutex.release();
  ThreadStats::count(TS_SX_CREATED);
}

ThSXLock::~ThSXLock()
{
  LOGASSERT_TEXT(nShared == 0 && weakExclusiveHolderP == 0 && exclusiveHolderP == 0,
                 "nShared == 0 && weakExclusiveHolderP == __null && exclusiveHolderP == __null");
  TH.stateMutex.acquire();
  if (prev != 0)
    lockAt(prev)->next = next;
  else
    listHeadP = next != 0 ? lockAt(next) : nullptr;
  if (next != 0)
    lockAt(next)->prev = prev;
  next = prev = 0;
  TH.stateMutex.release();
  ThreadStats::count(TS_SX_DESTROYED);
}

Errno ThSXLock::acquireShared()
{
  mutex.acquire();
  while (exclusiveHolderP != 0)
    condition.wait(WaitSXShared, "waiting for shared ThSXLock");
  nShared++;
  ThreadStats::count(TS_SX_SHARED_DAEMON);
  mutex.release();
  return E_OK;
}

bool ThSXLock::tryShared()
{
  mutex.acquire();
  bool ok = exclusiveHolderP == 0;
  if (ok)
  {
    nShared++;
    ThreadStats::count(TS_SX_SHARED_DAEMON);
  }
  mutex.release();
  return ok;
}

void ThSXLock::releaseShared()
{
  mutex.acquire();
  LOGASSERT_RC(nShared > 0, nShared, 0);
  if (--nShared == 0)
    condition.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::acquireWeakExcl()
{
  mutex.acquire();
  while (weakExclusiveHolderP != 0 || exclusiveHolderP != 0)
    condition.wait(WaitSXWeakExcl, "waiting for weak exclusive ThSXLock");
  weakExclusiveHolderP = callerForm();
  ThreadStats::count(TS_SX_WEAKEXCL);
  mutex.release();
}

void ThSXLock::releaseWeakExcl()
{
  mutex.acquire();
  LOGASSERT_TEXT(weakExclusiveHolderP == callerForm(), "weakExclusiveHolderP == Thread::currentThP()");
  weakExclusiveHolderP = 0;
  condition.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::acquireExclusive()
{
  mutex.acquire();
  while (nShared > 0 || weakExclusiveHolderP != 0 || exclusiveHolderP != 0)
    condition.wait(WaitSXExcl, "waiting for exclusive ThSXLock");
  exclusiveHolderP = callerForm();
  ThreadStats::count(TS_SX_EXCL);
  mutex.release();
}

bool ThSXLock::tryExclusive()
{
  mutex.acquire();
  bool ok = nShared == 0 && weakExclusiveHolderP == 0 && exclusiveHolderP == 0;
  if (ok)
    exclusiveHolderP = callerForm();
  ThreadStats::count(TS_SX_TRYEXCL_DAEMON);
  mutex.release();
  return ok;
}

void ThSXLock::releaseExclusive()
{
  mutex.acquire();
  LOGASSERT_TEXT(exclusiveHolderP == callerForm(), "exclusiveHolderP == Thread::currentThP()");
  exclusiveHolderP = 0;
  condition.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::upgradeToWeakExcl()
{
  mutex.acquire();
  LOGASSERT_RC(nShared > 0, nShared, 0);
  while (weakExclusiveHolderP != 0 || exclusiveHolderP != 0)
    condition.wait(WaitSXWeakExcl, "waiting for weak exclusive ThSXLock");
  nShared--;
  weakExclusiveHolderP = callerForm();
  ThreadStats::count(TS_SX_UPGRADES);
  mutex.release();
}

void ThSXLock::dumpState()
{
  dprintf("\nDump of all ThSXLock objects that are held:\n");
  char nameBuf[ThreadNameBufLen];
  for (ThSXLock *l = listHeadP; l != nullptr; l = l->next != 0 ? lockAt(l->next) : nullptr)
  {
    if (l->nShared <= 0 && l->weakExclusiveHolderP == 0 && l->exclusiveHolderP == 0)
      continue;
    dprintf("  ThSXLock at 0x%lX:\n    mutex '%s' at 0x%lX\n    condvar '%s' at 0x%lX\n",
            reinterpret_cast<unsigned long>(l), MutexToString(l->mutex.mutexName),
            reinterpret_cast<unsigned long>(&l->mutex), CondvarToString(l->condition.condvarName),
            reinterpret_cast<unsigned long>(&l->condition));
    dprintf("    held by %d threads in share mode\n", l->nShared);
    uint32_t w = l->weakExclusiveHolderP;
    if (w != 0)
    {
      if (w & 1)
        dprintf("    held by kernel thread %d in weak exclusive mode\n", static_cast<int>(w));
      else
      {
        auto *t = static_cast<Thread *>(synchPtr(w));
        dprintf("    held by '%s' at 0x%lX in weak exclusive mode\n", ThreadName2String(t->name, nameBuf),
                reinterpret_cast<unsigned long>(t));
      }
    }
    uint32_t x = l->exclusiveHolderP;
    if (x != 0)
    {
      if (x < kKernelHolderLimit)
        dprintf("  held by kernel thread %d in exclusive mode\n", static_cast<int>(x));
      else
      {
        auto *t = static_cast<Thread *>(synchPtr(x));
        dprintf("  held by '%s' at 0x%lX in exclusive mode\n", ThreadName2String(t->name, nameBuf),
                reinterpret_cast<unsigned long>(t));
      }
    }
  }
}
