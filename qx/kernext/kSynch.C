// The kernel half of the shared mutexes, condition variables and
// shared-exclusive locks: the slow paths of kernel threads, the control
// commands that daemon threads use to sleep and wake, and the per-bucket
// sleep state with its pool of wait events.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/cxi/DbgSyms.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/tasking/SynchWaitState.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/synch.h"

namespace {

const char kSynchSrc[] = "qx/tasking/kSynch";
const int kEntriesPerBlock = kSynchEntriesPerBlock;
const int kBuckets = kSynchBuckets;
const int kWakeDaemonDeath = kSynchWakeDaemonDeath;

// The sleep state lies in the layer's wait area, where daemon threads
// sleep and wake on its words themselves; in module memory only when the
// layer has no such area (the daemon's threads then sleep through the
// control commands alone).
KernelSynchState localSynchState[kBuckets];
KernelSynchState *kernelSynchState = localSynchState;
bool stateShared = false;
// Event words are stored in 4-byte fields, so even the overflow entry lives
// in pinned memory below 4 GB.
SynchEventEntry *overflowEventP = nullptr;
#define overflowEvent (*overflowEventP)
uint64_t DummyThreadStats[TS_SIZE / 8];
uint64_t *ThreadStatsP = DummyThreadStats;
uint32_t kernelStackSize = 0;

void count(int offset)
{
  ThreadStatsP[offset / 8]++;
}

void countMutexName(MutexName name, int which)
{
  if (name >= 0 && TS_MUTEX_BY_NAME + 24 * name + 8 * which < TS_COND_BY_NAME)
    count(TS_MUTEX_BY_NAME + 24 * name + 8 * which);
}

void countCondName(CondvarName name)
{
  if (name >= 0 && TS_COND_BY_NAME + 8 * name < TS_SIZE)
    count(TS_COND_BY_NAME + 8 * name);
}

KernelSynchState *bucketOf(const void *mutexP)
{
  return &kernelSynchState[(kAddr(mutexP) >> 5) & (kBuckets - 1)];
}

bool cas(uint32_t *w, uint32_t expected, uint32_t desired)
{
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

uint32_t load(const uint32_t *w)
{
  return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

// The owner value of the calling kernel thread: an address on its stack,
// low bits cleared, kernel bit set.
uint32_t kernelOwner()
{
  volatile int local = 0;
  uintptr_t a = reinterpret_cast<uintptr_t>(&local);
  if (a > 0xFFFFFFFFu)
    kAssertFailed(kSynchSrc, __LINE__, "kernel stack below 4 GB");
  return (static_cast<uint32_t>(a) & LOCK_OWNER_MASK) | LOCK_KERNEL_OWNER;
}

bool ownedByCaller(uint32_t lockWord)
{
  uint32_t me = kernelOwner();
  uint32_t m = kernelStackSize - 1;
  return (lockWord & LOCK_KERNEL_OWNER) != 0 && ((lockWord | m) == ((me & LOCK_OWNER_MASK) | m));
}

void checkMutexMagic(const BaseMutexClass *m)
{
  if (m->mutexMagic == MUTEX_MAGIC_DEAD)
    kAssertFailed(kSynchSrc, __LINE__, "(this)->mutexMagic != 0x59C0DEAD");
  if (m->mutexMagic != MUTEX_MAGIC)
    kAssertFailed(kSynchSrc, __LINE__, "(this)->mutexMagic == 0x59C042B8");
}

void checkCondMagic(const ThCond *c)
{
  if (c->condvarMagic == CONDVAR_MAGIC_DEAD)
    kAssertFailed(kSynchSrc, __LINE__, "(this)->condvarMagic != 0x77D2DEAD");
  if (c->condvarMagic != CONDVAR_MAGIC)
    kAssertFailed(kSynchSrc, __LINE__, "(this)->condvarMagic == 0x77D242B8");
}

// While set, no event word is handed out (kSynchFailEventAllocs).
bool failEventAllocs = false;

// Event words: called with the bucket's blocking mutex held.
uint32_t allocEvent(KernelSynchState *kss, uint32_t data)
{
  SynchEventEntry *e = failEventAllocs ? nullptr : kPtr<SynchEventEntry>(kss->freeList);
  if (e != nullptr)
    kss->freeList = e->data;
  else
  {
    auto *b = failEventAllocs ? nullptr
              : static_cast<SynchEventWordBlock *>(stateShared ? cxiMallocWaitWords(sizeof(SynchEventWordBlock))
                                                               : cxiMallocPinned(sizeof(SynchEventWordBlock)));
    if (b == nullptr)
    {
      overflowEvent.data = data;
      return kAddr(&overflowEvent.event);
    }
    b->magic = kSynchBlockMagic;
    b->next = kss->blocks;
    kss->blocks = kAddr(b);
    for (int i = 1; i < kEntriesPerBlock; i++)
    {
      cxiWaitEventInit(&b->entries[i].event);
      b->entries[i].data = i + 1 < kEntriesPerBlock ? kAddr(&b->entries[i + 1]) : 0;
    }
    kss->freeList = kAddr(&b->entries[1]);
    e = &b->entries[0];
  }
  e->data = data;
  cxiWaitEventInit(&e->event);
  count(TS_EVENTS_ALLOCATED);
  return kAddr(&e->event);
}

void freeEvent(KernelSynchState *kss, uint32_t eventWord)
{
  if (eventWord == kAddr(&overflowEvent.event))
    return;
  auto *e = reinterpret_cast<SynchEventEntry *>(kPtr<char>(eventWord) - offsetof(SynchEventEntry, event));
  e->data = kss->freeList;
  kss->freeList = kAddr(e);
  count(TS_EVENTS_FREED);
}

void wakeAllWaiters(int i)
{
  KernelSynchState *kss = &kernelSynchState[i];
  for (auto *b = kPtr<SynchEventWordBlock>(kss->blocks); b != nullptr; b = kPtr<SynchEventWordBlock>(b->next))
    for (auto &e : b->entries)
      if (cxiWaitEventHasWaiters(&e.event))
        cxiWaitEventBroadcastRC(&e.event, kWakeDaemonDeath);
  if (i == 0)
    cxiWaitEventBroadcastRC(&overflowEvent.event, kWakeDaemonDeath);
}

void reInitialize(int i)
{
  KernelSynchState *kss = &kernelSynchState[i];
  while (kss->blocks != 0)
  {
    auto *b = kPtr<SynchEventWordBlock>(kss->blocks);
    kss->blocks = b->next;
    b->magic = kSynchBlockMagicDead;
    if (stateShared)
      cxiFreeWaitWords(b);
    else
      cxiFreePinned(b);
  }
  kss->freeList = 0;
}

// Replaces the lock word by its waiters bit and wakes one sleeper; the
// caller holds the bucket's blocking mutex.  False when the word had no
// owner.
bool releaseLockHeld(KernelSynchState *kss, BaseMutexClass *m)
{
  uint32_t old;
  do
    old = load(&m->lockWord);
  while (!cas(&m->lockWord, old, old & LOCK_WAITERS));
  if ((old & (LOCK_OWNER_MASK | LOCK_KERNEL_OWNER)) == 0)
    return false;
  if ((old & LOCK_WAITERS) && !kss->kssDisabled)
  {
    if (m->mutexEventWordP == 0)
      kAssertFailed(kSynchSrc, __LINE__, "mutexEventWordP != NULL");
    auto *ev = kPtr<cxiWaitEvent_t>(m->mutexEventWordP);
    if (m->mutexEventWordP == kAddr(&overflowEvent.event))
      cxiWaitEventBroadcast(ev);
    else
      cxiWaitEventSignal(ev);
  }
  return true;
}

// Wakes the sleepers of c; the caller holds the bucket's lock.  With
// `mutexHeld` false the caller does not hold c's mutex: a sleeper woken by
// something else may then be leaving with the mutex and its count already
// down, and there is nobody left to check the count against.
void signalLockedCond(KernelSynchState *kss, ThCond *c, int bcast, Errno err, bool mutexHeld = true)
{
  if (kss->kssDisabled || c->condvarEventWordP == 0 ||
      !cxiWaitEventHasWaiters(kPtr<cxiWaitEvent_t>(c->condvarEventWordP)))
    return;
  if (mutexHeld && c->waitCount <= 0)
    kAssertFailed(kSynchSrc, __LINE__, "waitCount > 0");
  auto *ev = kPtr<cxiWaitEvent_t>(c->condvarEventWordP);
  // A kernel caller that holds the bound mutex, which every woken thread
  // takes next, wakes them once it gives the mutex up.
  if (ownedByCaller(load(&kPtr<BaseMutexClass>(c->ctlMutexP)->lockWord)))
    cxiWaitEventKeepWakes();
  if (bcast || err != E_OK || c->condvarEventWordP == kAddr(&overflowEvent.event))
    cxiWaitEventBroadcastRC(ev, 4096 + err);
  else
    cxiWaitEventSignal(ev);
}

// An object address from the daemon: inside the segment window, aligned.
bool validSegmentObject(kxWord addr, uint32_t size)
{
  // Lengths compared, not sums: an address near the top of the word must
  // not wrap back into the window.
  return addr != 0 && (addr & 3) == 0 && SharedSegmentKernelBase != 0 && size != 0 &&
         addr >= SharedSegmentKernelBase && addr <= SharedSegmentKernelMax &&
         size - 1 <= SharedSegmentKernelMax - addr;
}

// The list mutex the daemon laid out in the segment; none before the
// daemon has initialised it.
BaseMutexClass *kernelMutexList()
{
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr)
    return nullptr;
  BaseMutexClass *list = &segP->segMutexList;
  if (list->mutexMagic != MUTEX_MAGIC || list->next == 0 || list->prev == 0)
    return nullptr;
  return list;
}

}  // namespace

void kSynchFailEventAllocs(bool fail)
{
  __atomic_store_n(&failEventAllocs, fail, __ATOMIC_SEQ_CST);
}

// Module load and unload.
void Thread::initModule()
{
  auto *root = static_cast<SynchWaitRoot *>(cxiWaitWordsRoot());
  auto *shared = static_cast<KernelSynchState *>(
      root != nullptr ? cxiMallocWaitWords(sizeof(KernelSynchState) * kBuckets) : nullptr);
  auto *sharedOverflow = static_cast<SynchEventEntry *>(
      shared != nullptr ? cxiMallocWaitWords(sizeof(SynchEventEntry)) : nullptr);
  stateShared = sharedOverflow != nullptr;
  if (stateShared)
  {
    kernelSynchState = shared;
    overflowEventP = sharedOverflow;
  }
  else
  {
    if (shared != nullptr)
      cxiFreeWaitWords(shared);
    kernelSynchState = localSynchState;
    overflowEventP = static_cast<SynchEventEntry *>(cxiMallocPinned(sizeof(SynchEventEntry)));
  }
  if (overflowEventP == nullptr)
    kAssertFailed(kSynchSrc, __LINE__, "overflowEvent != NULL");
  cxiWaitEventInit(&overflowEvent.event);
  overflowEvent.data = 0;
  for (int i = 0; i < kBuckets; i++)
  {
    KernelSynchState &kss = kernelSynchState[i];
    cxiBlockingMutexInit(&kss.lock, kLockKernelSynchState);
    kss.kssDisabled = 1;
    kss.blocks = 0;
    kss.freeList = 0;
  }
  kernelStackSize = static_cast<uint32_t>(cxiGetKernelStackSize());
  ThreadStatsP = DummyThreadStats;
  if (stateShared)
  {
    root->buckets = kAddr(kernelSynchState);
    root->overflow = kAddr(overflowEventP);
    __atomic_store_n(&root->magic, kSynchWaitRootMagic, __ATOMIC_RELEASE);
  }
  Symbol_table.Add("kSynchState ", kernelSynchState);
  Symbol_table.Add("overflowEvnt", overflowEventP);
  Symbol_table.Add("kStackSize ", &kernelStackSize);
}

void Thread::termModule()
{
  if (stateShared)
    __atomic_store_n(&static_cast<SynchWaitRoot *>(cxiWaitWordsRoot())->magic, 0, __ATOMIC_RELEASE);
  for (int i = 0; i < kBuckets; i++)
  {
    reInitialize(i);
    cxiBlockingMutexTerm(&kernelSynchState[i].lock);
  }
  if (stateShared)
  {
    cxiFreeWaitWords(overflowEventP);
    cxiFreeWaitWords(kernelSynchState);
  }
  else
    cxiFreePinned(overflowEventP);
  overflowEventP = nullptr;
  kernelSynchState = localSynchState;
  stateShared = false;
}

void BaseMutexClass::disableMutexWaits()
{
  for (int i = 0; i < kBuckets; i++)
  {
    cxiBlockingMutexAcquire(&kernelSynchState[i].lock);
    kernelSynchState[i].kssDisabled = 1;
    wakeAllWaiters(i);
    cxiBlockingMutexRelease(&kernelSynchState[i].lock);
  }
}

void BaseMutexClass::init(MutexName name)
{
  mutexName = name;
  mutexMagic = MUTEX_MAGIC;
  lockWord = 0;
  mutexEventWordP = 0;
  next = prev = kAddr(this);
}

bool BaseMutexClass::isLockedByCaller() const
{
  return ownedByCaller(load(&lockWord));
}

Errno BaseMutexClass::kAcquire()
{
  if (cas(&lockWord, 0, kernelOwner()))
    return E_OK;
  return kAcquireSlow();
}

Errno BaseMutexClass::kAcquireSlow()
{
  if (kernelSynchState[0].kssDisabled)
    return E_DAEMON_DEATH;
  checkMutexMagic(this);
  if (ownedByCaller(load(&lockWord)))
    kAssertFailed(kSynchSrc, __LINE__, "mutex not already held by this kernel thread");
  uint32_t owner = kernelOwner();
  int took = synchTakeSoon(&lockWord, owner);
  if (took == 2)
    count(TS_ACQ_KERNEL_FAST_WAITERS);
  if (took != 0)
  {
    count(TS_ACQ_KERNEL_FAST);
    countMutexName(mutexName, 0);
    return E_OK;
  }
  countMutexName(mutexName, 1);
  count(TS_ACQ_KERNEL_GENERAL);
  Errno err = internalAcquire(owner);
  if (err == E_INTR)
    kAssertFailed(kSynchSrc, __LINE__, "err != E_INTR");
  return err;
}

Errno BaseMutexClass::internalAcquire(uint32_t newOwner)
{
  if (newOwner == 0)
    kAssertFailed(kSynchSrc, __LINE__, "newOwner != 0");
  if (newOwner & LOCK_WAITERS)
    kAssertFailed(kSynchSrc, __LINE__, "(newOwner&0x00000001) == 0");
  KernelSynchState *kss = bucketOf(this);
  cxiBlockingMutexAcquire(&kss->lock);
  Errno result = E_OK;
  for (;;)
  {
    if (kss->kssDisabled)
    {
      result = E_DAEMON_DEATH;
      break;
    }
    uint32_t prev;
    do
      prev = load(&lockWord);
    while (!cas(&lockWord, prev, prev | LOCK_WAITERS));
    if (cas(&lockWord, 1, newOwner | LOCK_WAITERS))
    {
      if (!(prev & LOCK_WAITERS))
      {
        // No other sleeper: take the waiters bit away again.
        if (mutexEventWordP != 0)
          kAssertFailed(kSynchSrc, __LINE__, "mutexEventWordP == NULL");
        uint32_t w;
        do
          w = load(&lockWord);
        while (!cas(&lockWord, w, w & ~LOCK_WAITERS));
      }
      countMutexName(mutexName, 0);
      break;
    }
    if (!(prev & LOCK_WAITERS))
    {
      if (mutexEventWordP != 0)
        kAssertFailed(kSynchSrc, __LINE__, "mutexEventWordP == NULL");
      mutexEventWordP = allocEvent(kss, 0);
    }
    else if (mutexEventWordP == 0)
      kAssertFailed(kSynchSrc, __LINE__, "mutexEventWordP != NULL");
    countMutexName(mutexName, 2);
    bool onOverflow = mutexEventWordP == kAddr(&overflowEvent.event);
    int rc = cxiWaitEventWait(kPtr<cxiWaitEvent_t>(mutexEventWordP), &kss->lock,
                              (newOwner & LOCK_KERNEL_OWNER) ? 0 : CXI_WAIT_INTERRUPTIBLE);
    if (mutexEventWordP == 0)
    {
      uint32_t w;
      do
        w = load(&lockWord);
      while (!cas(&lockWord, w, w & ~LOCK_WAITERS));
    }
    else if (!kss->kssDisabled && !cxiWaitEventHasWaiters(kPtr<cxiWaitEvent_t>(mutexEventWordP)))
    {
      uint32_t w;
      do
        w = load(&lockWord);
      while (!cas(&lockWord, w, w & ~LOCK_WAITERS));
      freeEvent(kss, mutexEventWordP);
      mutexEventWordP = 0;
    }
    if (rc == E_INTR)
    {
      result = E_INTR;
      break;
    }
    if (rc == kWakeDaemonDeath)
    {
      result = E_DAEMON_DEATH;
      break;
    }
    // On the shared overflow entry a condition variable's broadcast with a
    // code reaches mutex sleepers too: for them it is a plain wake-up.
    bool overflowWake = rc >= 4096 && onOverflow;
    if (rc != 1 && rc != 0 && !overflowWake)
      kAssertFailed(kSynchSrc, __LINE__, "rc == (1) || rc == 0");
  }
  cxiBlockingMutexRelease(&kss->lock);
  return result;
}

void BaseMutexClass::release()
{
  uint32_t w = load(&lockWord);
  if ((w & LOCK_WAITERS) || !cas(&lockWord, w, 0))
    releaseSlow();
  // The wake-ups of the holder's signals and broadcasts, which waited for
  // the mutex to be free.
  cxiWaitEventWakeKept();
}

void BaseMutexClass::releaseSlow()
{
  checkMutexMagic(this);
  uint32_t w = load(&lockWord);
  if (!ownedByCaller(w))
    kAssertFailed(kSynchSrc, __LINE__, "mutex held by this kernel thread");
  if (cas(&lockWord, w & ~LOCK_WAITERS, 0))
  {
    count(TS_REL_KERNEL_FAST);
    return;
  }
  count(TS_REL_KERNEL_GENERAL);
  KernelSynchState *kss = bucketOf(this);
  cxiBlockingMutexAcquire(&kss->lock);
  releaseLockHeld(kss, this);
  cxiBlockingMutexRelease(&kss->lock);
}

bool BaseMutexClass::tryAcquire()
{
  uint32_t owner = kernelOwner();
  bool ok = cas(&lockWord, 0, owner) || cas(&lockWord, 1, owner | LOCK_WAITERS);
  count(ok ? TS_TRY_KERNEL_OK : TS_TRY_KERNEL_FAILED);
  return ok;
}

void ThMutex::construct(MutexName name)
{
  mutexName = name;
  count(TS_MUTEX_CREATED_KERNEL);
  mutexMagic = MUTEX_MAGIC;
  lockWord = 0;
  mutexEventWordP = 0;
  BaseMutexClass *list = kernelMutexList();
  if (list != nullptr && list->kAcquire() == E_OK)
  {
    next = list->next;
    prev = kAddr(list);
    kPtr<BaseMutexClass>(list->next)->prev = kAddr(this);
    list->next = kAddr(this);
    list->release();
  }
  else
    next = prev = kAddr(this);
}

void ThMutex::destruct()
{
  count(TS_MUTEX_DESTROYED_KERNEL);
  if (load(&lockWord) != 0)
    kAssertFailed(kSynchSrc, __LINE__, "lockWordCopy==0x00000000");
  if (mutexEventWordP != 0 && !bucketOf(this)->kssDisabled)
    kAssertFailed(kSynchSrc, __LINE__, "mutexEventWordP == __null || kssP->kssDisabled");
  BaseMutexClass *list = kernelMutexList();
  bool locked = list != nullptr && list->kAcquire() == E_OK;
  kPtr<BaseMutexClass>(prev)->next = next;
  kPtr<BaseMutexClass>(next)->prev = prev;
  next = prev = kAddr(this);
  if (locked)
    list->release();
  mutexMagic = MUTEX_MAGIC_DEAD;
}

void ThCond::construct(BaseMutexClass *mutexP, CondvarName name)
{
  condvarName = name;
  count(TS_COND_CREATED_KERNEL);
  condvarMagic = CONDVAR_MAGIC;
  condvarEventWordP = 0;
  waitCount = 0;
  ctlMutexP = kAddr(mutexP);
}

void ThCond::destruct()
{
  if (ctlMutexP != 0 && kernelSynchState[0].kssDisabled)
    return;
  count(TS_COND_DESTROYED_KERNEL);
  if (waitCount != 0)
    kAssertFailed(kSynchSrc, __LINE__, "waitCount == 0");
  if (condvarEventWordP != 0)
    kAssertFailed(kSynchSrc, __LINE__, "condvarEventWordP == NULL");
  condvarMagic = CONDVAR_MAGIC_DEAD;
}

Errno ThCond::internalWait(int interruptible)
{
  // Called with the bucket of the bound mutex held; releases it.
  KernelSynchState *kss = bucketOf(kPtr<void>(ctlMutexP));
  Errno result;
  if (kss->kssDisabled)
    result = E_DAEMON_DEATH;
  else
  {
    if (condvarEventWordP == 0)
      condvarEventWordP = allocEvent(kss, kAddr(this));
    int rc = cxiWaitEventWait(kPtr<cxiWaitEvent_t>(condvarEventWordP), &kss->lock,
                              interruptible ? CXI_WAIT_INTERRUPTIBLE : 0);
    if (kss->kssDisabled)
      result = E_DAEMON_DEATH;
    else
    {
      if (condvarEventWordP != 0 && !cxiWaitEventHasWaiters(kPtr<cxiWaitEvent_t>(condvarEventWordP)))
      {
        freeEvent(kss, condvarEventWordP);
        condvarEventWordP = 0;
      }
      if (rc == E_INTR)
        result = E_INTR;
      else if (rc == kWakeDaemonDeath)
        result = E_DAEMON_DEATH;
      else if (rc >= 4096)
        result = rc - 4096;
      else if (rc == 0 || rc == 1)
        result = E_OK;
      else
      {
        kAssertFailed(kSynchSrc, __LINE__, "unexpected wake code");
        result = E_OK;
      }
    }
  }
  cxiBlockingMutexRelease(&kss->lock);
  return result;
}

Errno ThCond::wait(int interruptible)
{
  checkCondMagic(this);
  if (waitCount < 0)
    kAssertFailed(kSynchSrc, __LINE__, "waitCount >= 0");
  auto *m = kPtr<BaseMutexClass>(ctlMutexP);
  if (!ownedByCaller(load(&m->lockWord)))
    kAssertFailed(kSynchSrc, __LINE__, "bound mutex held by this kernel thread");
  count(TS_WAITS_KERNEL);
  countCondName(condvarName);
  waitCount++;
  KernelSynchState *kss = bucketOf(m);
  cxiBlockingMutexAcquire(&kss->lock);
  releaseLockHeld(kss, m);
  Errno err = internalWait(interruptible);
  if (err == E_DAEMON_DEATH)
    return err;
  if (!interruptible && err == E_INTR)
    kAssertFailed(kSynchSrc, __LINE__, "err != E_INTR");
  Errno aerr = m->kAcquire();
  if (aerr != E_OK)
    return aerr;
  waitCount--;
  if (waitCount < 0)
    kAssertFailed(kSynchSrc, __LINE__, "waitCount >= 0");
  return err;
}

Errno ThCond::kWait(int, const char *)
{
  return wait(0);
}

Errno ThCond::kInterruptibleWait(int, const char *)
{
  return wait(1);
}

Errno ThCond::kWaitUntilClear(const int32_t *flagP, ThCond *wakeP, int, const char *)
{
  checkCondMagic(this);
  if (waitCount < 0)
    kAssertFailed(kSynchSrc, __LINE__, "waitCount >= 0");
  auto *m = kPtr<BaseMutexClass>(ctlMutexP);
  if (!ownedByCaller(load(&m->lockWord)))
    kAssertFailed(kSynchSrc, __LINE__, "bound mutex held by this kernel thread");
  count(TS_WAITS_KERNEL);
  countCondName(condvarName);
  KernelSynchState *kss = bucketOf(m);
  cxiBlockingMutexAcquire(&kss->lock);
  // Counted under the sleep state's lock: a signaller, which looks at the
  // count and then at the sleepers under this lock, sees both or neither.
  __atomic_add_fetch(&waitCount, 1, __ATOMIC_SEQ_CST);
  releaseLockHeld(kss, m);
  // The thread the caller chose under the mutex is woken with the mutex
  // already free, and under the lock the caller holds anyway.
  if (wakeP != nullptr)
  {
    checkCondMagic(wakeP);
    if (wakeP->ctlMutexP != ctlMutexP)
      kAssertFailed(kSynchSrc, __LINE__, "wakeP->ctlMutexP == ctlMutexP");
    // The chosen worker may have woken for another's wake-up on a shared
    // overflow word and left already: it has seen its flag clear.
    signalLockedCond(kss, wakeP, 1, E_OK, false);
  }
  Errno result = E_OK;
  for (;;)
  {
    if (kss->kssDisabled)
    {
      result = E_DAEMON_DEATH;
      break;
    }
    // Looked at under the lock the signaller posts under: cleared before
    // the post, or the post comes after this sleeper began to wait.
    if (__atomic_load_n(flagP, __ATOMIC_ACQUIRE) == 0)
      break;
    if (condvarEventWordP == 0)
      condvarEventWordP = allocEvent(kss, kAddr(this));
    int rc = cxiWaitEventWait(kPtr<cxiWaitEvent_t>(condvarEventWordP), &kss->lock, 0);
    if (kss->kssDisabled || rc == kWakeDaemonDeath)
    {
      result = E_DAEMON_DEATH;
      break;
    }
    // A broadcast with a code (a refusal) ends the wait; a plain wake-up
    // sends the sender back to its word.
    if (rc > 4096)
    {
      result = rc - 4096;
      break;
    }
    if (rc != 0 && rc != 1 && rc != 4096)
      kAssertFailed(kSynchSrc, __LINE__, "unexpected wake code");
  }
  int16_t left = __atomic_sub_fetch(&waitCount, 1, __ATOMIC_SEQ_CST);
  if (left < 0)
    kAssertFailed(kSynchSrc, __LINE__, "waitCount >= 0");
  // The last waiter gives the event word up even when it is the shared
  // overflow word, which others still sleep on: a signaller that comes
  // after the flag was seen clear must find nobody to wake and no count
  // to check.
  if (left == 0 && result != E_DAEMON_DEATH && condvarEventWordP != 0 &&
      (condvarEventWordP == kAddr(&overflowEvent.event) ||
       !cxiWaitEventHasWaiters(kPtr<cxiWaitEvent_t>(condvarEventWordP))))
  {
    freeEvent(kss, condvarEventWordP);
    condvarEventWordP = 0;
  }
  cxiBlockingMutexRelease(&kss->lock);
  // The wake-ups the caller's signals kept for the mutex's release.
  cxiWaitEventWakeKept();
  return result;
}

void ThCond::internalSignal(int bcast, Errno err)
{
  KernelSynchState *kss = bucketOf(kPtr<void>(ctlMutexP));
  cxiBlockingMutexAcquire(&kss->lock);
  signalLockedCond(kss, this, bcast, err);
  cxiBlockingMutexRelease(&kss->lock);
}

void ThCond::signal()
{
  checkCondMagic(this);
  count(TS_SIGNALS_KERNEL);
  if (waitCount != 0)
    internalSignal(0, E_OK);
}

void ThCond::broadcast(Errno err)
{
  checkCondMagic(this);
  if (err == E_DAEMON_DEATH)
    kAssertFailed(kSynchSrc, __LINE__, "waitErr != E_DAEMON_DEATH");
  count(TS_BROADCASTS_KERNEL);
  if (waitCount != 0)
    internalSignal(1, err);
}

Errno ThSXLock::acquireShared()
{
  Errno err = mutex.kAcquire();
  if (err != E_OK)
    return err;
  while (exclusiveHolderP != 0)
  {
    err = condition.kWait(18 * 1024 + 8, "waiting for shared ThSXLock");
    if (err != E_OK)
      return err;
  }
  nShared++;
  count(TS_SX_SHARED_KERNEL);
  mutex.release();
  return E_OK;
}

bool ThSXLock::tryExclusive()
{
  if (mutex.kAcquire() != E_OK)
    return false;
  bool ok = nShared == 0 && weakExclusiveHolderP == 0 && exclusiveHolderP == 0;
  if (ok)
    exclusiveHolderP = static_cast<uint32_t>(cxiGetThreadId());
  count(TS_SX_TRYEXCL_KERNEL);
  mutex.release();
  return ok;
}

void ThSXLock::releaseShared()
{
  if (mutex.kAcquire() != E_OK)
    return;
  if (nShared <= 0)
    kAssertFailed(kSynchSrc, __LINE__, "nShared > 0");
  if (--nShared == 0)
    condition.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::releaseExclusive()
{
  if (mutex.kAcquire() != E_OK)
    return;
  if (exclusiveHolderP != static_cast<uint32_t>(cxiGetThreadId()))
    kAssertFailed(kSynchSrc, __LINE__, "exclusiveHolderP == cxiGetThreadId()");
  exclusiveHolderP = 0;
  condition.broadcast(E_OK);
  mutex.release();
}

// Control commands of the daemon's slow paths.
int kxAcquireMutex(kxWord mutexA, kxWord owner)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (!validSegmentObject(mutexA, sizeof(BaseMutexClass)) || owner == 0 || (owner & LOCK_WAITERS) ||
      owner > 0xFFFFFFFFu)
    return 22;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  return kPtr<BaseMutexClass>(static_cast<uint32_t>(mutexA))->internalAcquire(static_cast<uint32_t>(owner));
}

int kxReleaseMutex(kxWord mutexA)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (!validSegmentObject(mutexA, sizeof(BaseMutexClass)))
    return 22;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  auto *m = kPtr<BaseMutexClass>(static_cast<uint32_t>(mutexA));
  KernelSynchState *kss = bucketOf(m);
  cxiBlockingMutexAcquire(&kss->lock);
  bool owned = releaseLockHeld(kss, m);
  int rc = kss->kssDisabled ? E_DAEMON_DEATH : (owned ? 0 : 22);
  cxiBlockingMutexRelease(&kss->lock);
  return rc;
}

// A condition variable named by the daemon: 1 for a caller without the
// right, 22 for an address outside the segment.
int daemonCondvar(kxWord condA, ThCond **cP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (!validSegmentObject(condA, sizeof(ThCond)))
    return 22;
  *cP = kPtr<ThCond>(static_cast<uint32_t>(condA));
  return validSegmentObject((*cP)->ctlMutexP, sizeof(BaseMutexClass)) ? 0 : 22;
}

int kxWaitCondvar(kxWord condA)
{
  ThCond *c;
  int rc = daemonCondvar(condA, &c);
  if (rc != 0)
    return rc;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  auto *m = kPtr<BaseMutexClass>(c->ctlMutexP);
  KernelSynchState *kss = bucketOf(m);
  cxiBlockingMutexAcquire(&kss->lock);
  releaseLockHeld(kss, m);
  return c->internalWait(1);
}

int kxSignalOrBroadcastCondvar(kxWord condA, kxWord bcast, kxWord err)
{
  ThCond *c;
  int rc = daemonCondvar(condA, &c);
  if (rc != 0)
    return rc;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  c->internalSignal(static_cast<int>(bcast), static_cast<Errno>(err));
  return 0;
}

int kxGetCondWaiters(kxWord blockNo, kxWord bufP)
{
  if (!kxDaemonOrSuperUser())
    return -1;
  long n = static_cast<long>(blockNo);
  for (int i = 0; i < kBuckets; i++)
  {
    KernelSynchState &kss = kernelSynchState[i];
    cxiBlockingMutexAcquire(&kss.lock);
    for (auto *b = kPtr<SynchEventWordBlock>(kss.blocks); b != nullptr; b = kPtr<SynchEventWordBlock>(b->next))
    {
      if (n-- > 0)
        continue;
      uint32_t conds[kEntriesPerBlock];
      int found = 0;
      for (auto &e : b->entries)
        if (e.data != 0 && cxiWaitEventHasWaiters(&e.event))
          conds[found++] = e.data;
      cxiBlockingMutexRelease(&kss.lock);
      if (found > 0 && cxiCopyOut(conds, reinterpret_cast<void *>(bufP), found * sizeof(uint32_t)) != 0)
        return -1;
      return found;
    }
    cxiBlockingMutexRelease(&kss.lock);
  }
  return -1;
}

int kxThreadInitOrTerm(kxWord arg)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (arg == 0)
  {
    if (SharedSeg *segP = kSharedSeg())
      ThreadStatsP = reinterpret_cast<uint64_t *>(segP->threadStats);
    for (int i = 0; i < kBuckets; i++)
      kernelSynchState[i].kssDisabled = 0;
  }
  else if (arg == 1)
  {
    for (int i = 0; i < kBuckets; i++)
    {
      cxiBlockingMutexAcquire(&kernelSynchState[i].lock);
      kernelSynchState[i].kssDisabled = 1;
      wakeAllWaiters(i);
      cxiBlockingMutexRelease(&kernelSynchState[i].lock);
    }
    ThreadStatsP = DummyThreadStats;
  }
  else
  {
    for (int i = 0; i < kBuckets; i++)
    {
      cxiBlockingMutexAcquire(&kernelSynchState[i].lock);
      reInitialize(i);
      cxiBlockingMutexRelease(&kernelSynchState[i].lock);
    }
  }
  return 0;
}

int kxStackAddrToThreadID(kxWord stackAddr, kxWord resultP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  int tid = 0;
  int rc = cxiStackAddrToThreadId(stackAddr, &tid);
  if (rc != 0)
    return KovaErrno(rc);
  return cxiCopyOut(&tid, reinterpret_cast<void *>(resultP), sizeof(tid));
}

int kxThreadPtrToThreadID(kxWord, kxWord)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return 0;
}

uint64_t _asm_swap64(uint64_t v)
{
  return __builtin_bswap64(v);
}
