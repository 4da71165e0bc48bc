#include "qx/tasking/linux/kxPrivateSynch.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "qx/classes/basic/logAssert.h"
#include "qx/cxi/waitWords.h"
#include "qx/tasking/SynchWaitState.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/synch.h"

namespace {

// Wake codes of a wait: 1 woken, 4 interrupted, 4096 + Errno from a
// broadcast that passed one.
const int kWoken = waitwords::kWoken;
const int kWakeCode = 4096;

// A thread asleep on an object of the daemon's own table, on its stack and
// linked into its bucket's list while it sleeps.  The overflow event does
// not tell whose sleepers it holds: without these, a mutex whose last
// sleeper leaves while another object's sleeper still waits on the
// overflow event would keep its sleepers' bit and event word for good.
struct Sleeper
{
  uint32_t objA;
  Sleeper *next;
};

// One sleep state: the daemon's own, or the module's in the wait area.
struct SynchTable
{
  KernelSynchState *buckets;
  SynchEventEntry *overflow;
  bool shared;
  int priv;            // futex flag: FUTEX_PRIVATE_FLAG for the daemon's own
  uint32_t holder;     // blocking mutex holder value (waitWords.h)
  Sleeper **sleepers;  // by bucket, under its lock; null for the shared table
};

KernelSynchState privateBuckets[kSynchBuckets];
SynchEventEntry privateOverflow;
Sleeper *privateSleepers[kSynchBuckets];
SynchTable privateTable = {privateBuckets, &privateOverflow, false, FUTEX_PRIVATE_FLAG, 0, privateSleepers};
SynchTable sharedTable = {nullptr, nullptr, true, 0, 0, nullptr};
bool failAllocs = false;

template <class T>
T *ptr(uint32_t a)
{
  return reinterpret_cast<T *>(static_cast<uintptr_t>(a));
}

uint32_t addr(const void *p)
{
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  LOGASSERT_TEXT(a <= 0xFFFFFFFFu, "daemon address below 4 GB");
  return static_cast<uint32_t>(a);
}

uint32_t load(const uint32_t *w)
{
  return waitwords::load(w);
}

bool cas(uint32_t *w, uint32_t expected, uint32_t desired)
{
  return waitwords::cas(w, expected, desired);
}

void clearBits(uint32_t *w, uint32_t bits)
{
  __atomic_fetch_and(w, ~bits, __ATOMIC_SEQ_CST);
}

// A bucket lock is the kernel's lock: its holder must not be parked or
// turned to ending the daemon by a signal while it holds it, or the
// clean-up (whose unregistering takes every bucket lock in the host)
// waits for it for good.  Likewise a thread in a call to the device is in
// the kernel as far as the daemon knows, but here it runs the C library
// (a new connection allocates): parked there, it would keep the library's
// locks from the thread that ends the daemon.  Such a signal is kept until
// the thread leaves the last of these sections and is then sent again.
// A depth counts from before the lock is taken (the call starts) until
// after it is given up, so that no instant inside is outside the count.
thread_local volatile sig_atomic_t bucketDepth = 0;
thread_local volatile sig_atomic_t deviceCallDepth = 0;
thread_local uint64_t deferredSignals = 0;  // by bit 1 << signal number

void sendDeferredSignals()
{
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (bucketDepth != 0 || deviceCallDepth != 0 || __atomic_load_n(&deferredSignals, __ATOMIC_RELAXED) == 0)
    return;
  // All are made pending before any is taken: a handler that parks the
  // thread never returns to send the next.
  uint64_t kept = __atomic_exchange_n(&deferredSignals, 0, __ATOMIC_RELAXED);
  int savedErrno = errno;
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig = 1; sig < 64; sig++)
    if ((kept & (uint64_t{1} << sig)) != 0)
      sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (int sig = 1; sig < 64; sig++)
    if ((kept & (uint64_t{1} << sig)) != 0)
      pthread_kill(pthread_self(), sig);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = savedErrno;
}

void lockBucket(SynchTable &t, KernelSynchState *b)
{
  bucketDepth = bucketDepth + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  waitwords::lock(&b->lock.lockWord, t.holder, t.priv);
  if (bucketLockTakenP != nullptr)
    bucketLockTakenP(&b->lock.lockWord);
}

void unlockBucket(SynchTable &t, KernelSynchState *b)
{
  waitwords::unlock(&b->lock.lockWord, t.priv);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bucketDepth = bucketDepth - 1;
  sendDeferredSignals();
}

// Objects hash to buckets by their address in kernel form (for private
// objects the daemon address), as the module's do.
KernelSynchState *bucketOf(SynchTable &t, uint32_t objA)
{
  return &t.buckets[(objA >> 5) & (kSynchBuckets - 1)];
}

bool disabled(SynchTable &t, KernelSynchState *b)
{
  return t.shared && __atomic_load_n(&b->kssDisabled, __ATOMIC_SEQ_CST) != 0;
}

// An event word of the table: in the wait area for the shared one, whose
// words a daemon thread must not take from anywhere else.
bool usableEvent(SynchTable &t, uint32_t eventA)
{
  return !t.shared || eventA == 0 || waitwords::inArea(eventA, sizeof(cxiWaitEvent_t));
}

// Whether the host must serve a call that may need a new event word: only
// it allocates the shared table's.
bool hostMustAllocate(SynchTable &t, KernelSynchState *b)
{
  return t.shared && (b->freeList == 0 || !waitwords::inArea(b->freeList, sizeof(SynchEventEntry)));
}

cxiWaitEvent_t *eventAt(uint32_t eventA)
{
  return ptr<cxiWaitEvent_t>(eventA);
}

// A wake-up decided under a bucket's lock and made once the lock is
// given up, so that the woken thread does not find it still held.  The
// event's seq has already moved: a sleeper that has not gone to sleep yet
// does not.
struct PendingWake
{
  cxiWaitEvent_t *ev = nullptr;
  bool all = false;

  void wake(SynchTable &t)
  {
    if (ev != nullptr)
      waitwords::eventWake(ev, all, t.priv);
    ev = nullptr;
  }
};

// The calling thread's wake-ups to make once it gives up a mutex or
// sleeps (synch.h).
const int kMaxPendingWakes = 8;
thread_local struct
{
  cxiWaitEvent_t *ev[kMaxPendingWakes];
  bool all[kMaxPendingWakes];
  int priv[kMaxPendingWakes];
} threadWakes;

void deferWake(SynchTable &t, PendingWake &p)
{
  if (p.ev == nullptr)
    return;
  if (synchPendingWakes == kMaxPendingWakes)
  {
    p.wake(t);
    return;
  }
  int i = synchPendingWakes++;
  threadWakes.ev[i] = p.ev;
  threadWakes.all[i] = p.all;
  threadWakes.priv[i] = t.priv;
  p.ev = nullptr;
}

// rc: the code a broadcast passes (0 for none).
void signalEvent(cxiWaitEvent_t *ev, bool all, int rc, PendingWake &p)
{
  waitwords::eventPost(ev, all ? rc : 0);
  p.ev = ev;
  p.all = all;
}

Sleeper **sleepersOf(SynchTable &t, KernelSynchState *b)
{
  return t.sleepers != nullptr ? &t.sleepers[b - t.buckets] : nullptr;
}

// Sleeps on ev for the object objA, releasing the bucket lock meanwhile (and
// then making the pending wake-up); the lock is held again on return.
int waitEvent(SynchTable &t, cxiWaitEvent_t *ev, KernelSynchState *b, uint32_t objA, PendingWake *p = nullptr)
{
  Sleeper me = {objA, nullptr};
  Sleeper **list = sleepersOf(t, b);
  if (list != nullptr)
  {
    me.next = *list;
    *list = &me;
  }
  uint32_t seen = waitwords::eventBegin(ev);
  unlockBucket(t, b);
  if (p != nullptr)
    p->wake(t);
  // Never asleep with wake-ups still to make.
  synchWakePending();
  int savedErrno = errno;
  bool interrupted = false;
  while (load(&ev->seq) == seen)
  {
    if (waitwords::futex(&ev->seq, FUTEX_WAIT | t.priv, seen) == -1 && errno == EINTR)
    {
      interrupted = true;
      break;
    }
  }
  errno = savedErrno;
  lockBucket(t, b);
  if (list != nullptr)
  {
    Sleeper **pp = list;
    while (*pp != &me)
      pp = &(*pp)->next;
    *pp = me.next;
  }
  return waitwords::eventEnd(ev, seen, interrupted);
}

bool isOverflow(SynchTable &t, uint32_t eventA)
{
  return eventA == addr(&t.overflow->event);
}

// Whether a thread still sleeps on the object objA, whose event word is
// eventA (not 0); the caller holds the bucket's lock.  An event word of its
// own has only the object's sleepers; on the overflow event the daemon's
// own table asks its list.  The shared table has no such list (host
// threads sleep there too): on its overflow event every sleeper counts.
bool hasSleepers(SynchTable &t, KernelSynchState *b, uint32_t objA, uint32_t eventA)
{
  Sleeper **list = sleepersOf(t, b);
  if (list == nullptr || !isOverflow(t, eventA))
    return waitwords::eventHasWaiters(eventAt(eventA));
  for (Sleeper *s = *list; s != nullptr; s = s->next)
    if (s->objA == objA)
      return true;
  return false;
}

// Event words: called with the bucket's lock held; for the shared table
// only when hostMustAllocate said no.
uint32_t allocEvent(SynchTable &t, KernelSynchState *b, uint32_t data)
{
  SynchEventEntry *e = failAllocs && !t.shared ? nullptr : ptr<SynchEventEntry>(b->freeList);
  if (e != nullptr)
    b->freeList = e->data;
  else
  {
    LOGASSERT_TEXT(!t.shared, "free event word in the wait area");
    auto *blk = failAllocs ? nullptr : static_cast<SynchEventWordBlock *>(malloc(sizeof(SynchEventWordBlock)));
    if (blk != nullptr && reinterpret_cast<uintptr_t>(blk) + sizeof(*blk) > 0xFFFFFFFFu)
    {
      free(blk);
      blk = nullptr;
    }
    if (blk == nullptr)
    {
      t.overflow->data = data;
      return addr(&t.overflow->event);
    }
    blk->magic = kSynchBlockMagic;
    blk->next = b->blocks;
    b->blocks = addr(blk);
    for (int i = 1; i < kSynchEntriesPerBlock; i++)
      blk->entries[i].data = i + 1 < kSynchEntriesPerBlock ? addr(&blk->entries[i + 1]) : 0;
    b->freeList = addr(&blk->entries[1]);
    e = &blk->entries[0];
  }
  e->data = data;
  waitwords::eventInit(&e->event);
  ThreadStats::count(TS_EVENTS_ALLOCATED);
  return addr(&e->event);
}

void freeEvent(SynchTable &t, KernelSynchState *b, uint32_t eventA)
{
  if (isOverflow(t, eventA))
    return;
  auto *e = reinterpret_cast<SynchEventEntry *>(ptr<char>(eventA) - offsetof(SynchEventEntry, event));
  e->data = b->freeList;
  b->freeList = addr(e);
  ThreadStats::count(TS_EVENTS_FREED);
}

// Leaves only the waiters bit in the lock word and wakes one sleeper (all
// of them on the overflow event) once the caller, who holds the bucket's
// lock, gives it up.  False when the word had no owner.
bool releaseLockHeld(SynchTable &t, KernelSynchState *b, BaseMutexClass *m, PendingWake &p)
{
  uint32_t old;
  do
    old = load(&m->lockWord);
  while (!cas(&m->lockWord, old, old & LOCK_WAITERS));
  if ((old & (LOCK_OWNER_MASK | LOCK_KERNEL_OWNER)) == 0)
    return false;
  if ((old & LOCK_WAITERS) && !disabled(t, b))
  {
    LOGASSERT_RC(m->mutexEventWordP != 0, old, 0);
    signalEvent(eventAt(m->mutexEventWordP), isOverflow(t, m->mutexEventWordP), 0, p);
  }
  return true;
}

int acquireMutex(SynchTable &t, uint32_t mutexA, BaseMutexClass *m, uint32_t newOwner)
{
  KernelSynchState *b = bucketOf(t, mutexA);
  lockBucket(t, b);
  int result = E_OK;
  for (;;)
  {
    if (disabled(t, b))
    {
      result = E_DAEMON_DEATH;
      break;
    }
    // Under the bucket's lock the waiters bit stands still: without it
    // this thread may become the first sleeper and need an event word.
    bool sleepersFlagged = (load(&m->lockWord) & LOCK_WAITERS) != 0;
    if ((!sleepersFlagged && hostMustAllocate(t, b)) || !usableEvent(t, m->mutexEventWordP))
    {
      result = kSynchNeedHost;
      break;
    }
    uint32_t prev = __atomic_fetch_or(&m->lockWord, LOCK_WAITERS, __ATOMIC_SEQ_CST);
    if (cas(&m->lockWord, LOCK_WAITERS, newOwner | LOCK_WAITERS))
    {
      if (!(prev & LOCK_WAITERS))
      {
        // No other sleeper: take the waiters bit away again.
        LOGASSERT_RC(m->mutexEventWordP == 0, m->mutexEventWordP, 0);
        clearBits(&m->lockWord, LOCK_WAITERS);
      }
      ThreadStats::countMutexName(m->mutexName, 0);
      break;
    }
    if (!(prev & LOCK_WAITERS))
    {
      LOGASSERT_RC(m->mutexEventWordP == 0, m->mutexEventWordP, 0);
      m->mutexEventWordP = allocEvent(t, b, 0);
    }
    else
      LOGASSERT_RC(m->mutexEventWordP != 0, prev, 0);
    ThreadStats::countMutexName(m->mutexName, 2);
    int rc = waitEvent(t, eventAt(m->mutexEventWordP), b, mutexA);
    if (m->mutexEventWordP == 0)
      clearBits(&m->lockWord, LOCK_WAITERS);
    else if (!disabled(t, b) && !hasSleepers(t, b, mutexA, m->mutexEventWordP))
    {
      clearBits(&m->lockWord, LOCK_WAITERS);
      freeEvent(t, b, m->mutexEventWordP);
      m->mutexEventWordP = 0;
    }
    if (rc == E_INTR)
    {
      result = E_INTR;
      break;
    }
    if (rc == kSynchWakeDaemonDeath)
    {
      result = E_DAEMON_DEATH;
      break;
    }
    // On the overflow event a condition variable's broadcast may wake a
    // mutex sleeper with its code: that is a wake-up like any other.
    LOGASSERT_RC(rc == kWoken || rc >= kWakeCode, rc, 0);
  }
  unlockBucket(t, b);
  return result;
}

int releaseMutex(SynchTable &t, uint32_t mutexA, BaseMutexClass *m)
{
  KernelSynchState *b = bucketOf(t, mutexA);
  lockBucket(t, b);
  if (!usableEvent(t, m->mutexEventWordP))
  {
    unlockBucket(t, b);
    return kSynchNeedHost;
  }
  PendingWake p;
  bool owned = releaseLockHeld(t, b, m, p);
  int rc = disabled(t, b) ? E_DAEMON_DEATH : owned ? E_OK : E_INVAL;
  unlockBucket(t, b);
  p.wake(t);
  return rc;
}

// `condA` and `mutexA`: the forms the buckets and the event's data word
// take (kernel form for segment objects).
int waitCondvar(SynchTable &t, uint32_t condA, ThCond *c, uint32_t mutexA, BaseMutexClass *m)
{
  KernelSynchState *b = bucketOf(t, mutexA);
  lockBucket(t, b);
  if ((c->condvarEventWordP == 0 && !disabled(t, b) && hostMustAllocate(t, b)) ||
      !usableEvent(t, c->condvarEventWordP) || !usableEvent(t, m->mutexEventWordP))
  {
    unlockBucket(t, b);
    return kSynchNeedHost;
  }
  PendingWake p;
  releaseLockHeld(t, b, m, p);
  int result;
  if (disabled(t, b))
    result = E_DAEMON_DEATH;
  else
  {
    if (c->condvarEventWordP == 0)
      c->condvarEventWordP = allocEvent(t, b, condA);
    int rc = waitEvent(t, eventAt(c->condvarEventWordP), b, condA, &p);
    if (disabled(t, b))
      result = E_DAEMON_DEATH;
    else
    {
      if (c->condvarEventWordP != 0 && !hasSleepers(t, b, condA, c->condvarEventWordP))
      {
        freeEvent(t, b, c->condvarEventWordP);
        c->condvarEventWordP = 0;
      }
      if (rc == E_INTR)
        result = E_INTR;
      else if (rc == kSynchWakeDaemonDeath)
        result = E_DAEMON_DEATH;
      else if (rc >= kWakeCode)
        result = rc - kWakeCode;
      else
      {
        LOGASSERT_RC(rc == kWoken || rc == 0, rc, 0);
        result = E_OK;
      }
    }
  }
  unlockBucket(t, b);
  p.wake(t);
  return result;
}

int signalCondvar(SynchTable &t, uint32_t condA, ThCond *c, uint32_t mutexA, int all, Errno err)
{
  KernelSynchState *b = bucketOf(t, mutexA);
  lockBucket(t, b);
  if (!usableEvent(t, c->condvarEventWordP))
  {
    unlockBucket(t, b);
    return kSynchNeedHost;
  }
  PendingWake p;
  if (!disabled(t, b) && c->condvarEventWordP != 0 && hasSleepers(t, b, condA, c->condvarEventWordP))
  {
    LOGASSERT_RC(c->waitCount > 0, c->waitCount, 0);
    bool bcast = all || err != E_OK || isOverflow(t, c->condvarEventWordP);
    signalEvent(eventAt(c->condvarEventWordP), bcast, kWakeCode + err, p);
  }
  unlockBucket(t, b);
  // A caller that holds the bound mutex, which every woken thread takes
  // next, may leave the wake-up to its release.
  if (synchDeferWakes)
    deferWake(t, p);
  else
    p.wake(t);
  return E_OK;
}

bool validPrivate(uint32_t a)
{
  return a != 0 && (a & 3) == 0 && a < kxSegmentKernelOrigin;
}

// A condition variable and its bound mutex, both in daemon memory.
ThCond *privateCond(uint32_t condA)
{
  if (!validPrivate(condA))
    return nullptr;
  ThCond *c = ptr<ThCond>(condA);
  return validPrivate(c->ctlMutexP) ? c : nullptr;
}

// A segment object named in kernel form, as the daemon sees it; null when
// the wait area is not mapped or the address is not one of the segment's
// (the host then answers).
template <class T>
T *sharedObject(uint32_t a)
{
  if (sharedTable.buckets == nullptr || a == 0 || (a & 3) != 0 || SharedSegmentKernelBase == 0 ||
      a < SharedSegmentKernelBase || a > SharedSegmentKernelMax ||
      sizeof(T) - 1 > SharedSegmentKernelMax - a)
    return nullptr;
  return static_cast<T *>(synchPtr(a));
}

}  // namespace

thread_local bool synchDeferWakes = false;
thread_local int synchPendingWakes = 0;

void synchWakePending()
{
  for (int i = 0; i < synchPendingWakes; i++)
    waitwords::eventWake(threadWakes.ev[i], threadWakes.all[i], threadWakes.priv[i]);
  synchPendingWakes = 0;
}

int kxPrivateAcquireMutex(uint32_t mutexA, unsigned long owner)
{
  if (!validPrivate(mutexA) || owner == 0 || (owner & LOCK_WAITERS) || owner > 0xFFFFFFFFu)
    return E_INVAL;
  return acquireMutex(privateTable, mutexA, ptr<BaseMutexClass>(mutexA), static_cast<uint32_t>(owner));
}

int kxPrivateReleaseMutex(uint32_t mutexA)
{
  if (!validPrivate(mutexA))
    return E_INVAL;
  return releaseMutex(privateTable, mutexA, ptr<BaseMutexClass>(mutexA));
}

int kxPrivateWaitCondvar(uint32_t condA)
{
  ThCond *c = privateCond(condA);
  if (c == nullptr)
    return E_INVAL;
  return waitCondvar(privateTable, condA, c, c->ctlMutexP, ptr<BaseMutexClass>(c->ctlMutexP));
}

int kxPrivateSignalOrBroadcastCondvar(uint32_t condA, int all, Errno err)
{
  ThCond *c = privateCond(condA);
  if (c == nullptr)
    return E_INVAL;
  return signalCondvar(privateTable, condA, c, c->ctlMutexP, all, err);
}

bool kxSynchDeferSignal(int sig, bool parks)
{
  if ((bucketDepth == 0 && (!parks || deviceCallDepth == 0)) || sig <= 0 || sig >= 64)
    return false;
  __atomic_fetch_or(&deferredSignals, uint64_t{1} << sig, __ATOMIC_RELAXED);
  return true;
}

void kxDeviceCallBegin()
{
  deviceCallDepth = deviceCallDepth + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void kxDeviceCallEnd()
{
  std::atomic_signal_fence(std::memory_order_seq_cst);
  deviceCallDepth = deviceCallDepth - 1;
  sendDeferredSignals();
}

void (*bucketLockTakenP)(const uint32_t *lockWordP) = nullptr;

void kxPrivateSynchFailAllocs(bool fail)
{
  failAllocs = fail;
}

bool kxMapWaitArea(int fd)
{
  if (sharedTable.buckets != nullptr)
    return true;
  void *p = mmap(reinterpret_cast<void *>(waitwords::kAreaBase), waitwords::kAreaSize, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (p == MAP_FAILED)
    return false;
  if (reinterpret_cast<uintptr_t>(p) != waitwords::kAreaBase)
  {
    munmap(p, waitwords::kAreaSize);
    return false;
  }
  // Only this process's threads sleep on it: children do not inherit it.
  madvise(p, waitwords::kAreaSize, MADV_DONTFORK);
  auto *root = static_cast<SynchWaitRoot *>(p);
  if (__atomic_load_n(&root->magic, __ATOMIC_ACQUIRE) != kSynchWaitRootMagic ||
      !waitwords::inArea(root->buckets, sizeof(KernelSynchState) * kSynchBuckets) ||
      !waitwords::inArea(root->overflow, sizeof(SynchEventEntry)))
  {
    munmap(p, waitwords::kAreaSize);
    return false;
  }
  sharedTable.overflow = ptr<SynchEventEntry>(root->overflow);
  sharedTable.holder = static_cast<uint32_t>(getpid());
  __atomic_store_n(&sharedTable.buckets, ptr<KernelSynchState>(root->buckets), __ATOMIC_RELEASE);
  return true;
}

bool kxWaitAreaMapped()
{
  return __atomic_load_n(&sharedTable.buckets, __ATOMIC_ACQUIRE) != nullptr;
}

int kxSharedAcquireMutex(uint32_t mutexK, unsigned long owner)
{
  auto *m = sharedObject<BaseMutexClass>(mutexK);
  if (m == nullptr || owner == 0 || (owner & LOCK_WAITERS) || owner > 0xFFFFFFFFu)
    return kSynchNeedHost;
  return acquireMutex(sharedTable, mutexK, m, static_cast<uint32_t>(owner));
}

int kxSharedReleaseMutex(uint32_t mutexK)
{
  auto *m = sharedObject<BaseMutexClass>(mutexK);
  if (m == nullptr)
    return kSynchNeedHost;
  return releaseMutex(sharedTable, mutexK, m);
}

int kxSharedWaitCondvar(uint32_t condK)
{
  auto *c = sharedObject<ThCond>(condK);
  // A segment condition bound to a daemon mutex (a class mutex of the
  // daemon): only the daemon's threads use it, and the host cannot
  // release that mutex, so it is served with the daemon's mutexes.
  if (c != nullptr && validPrivate(c->ctlMutexP))
    return waitCondvar(privateTable, condK, c, c->ctlMutexP, ptr<BaseMutexClass>(c->ctlMutexP));
  BaseMutexClass *m = c != nullptr ? sharedObject<BaseMutexClass>(c->ctlMutexP) : nullptr;
  if (m == nullptr)
    return kSynchNeedHost;
  return waitCondvar(sharedTable, condK, c, c->ctlMutexP, m);
}

int kxSharedSignalOrBroadcastCondvar(uint32_t condK, int all, Errno err)
{
  auto *c = sharedObject<ThCond>(condK);
  if (c != nullptr && validPrivate(c->ctlMutexP))
    return signalCondvar(privateTable, condK, c, c->ctlMutexP, all, err);
  if (c == nullptr || sharedObject<BaseMutexClass>(c->ctlMutexP) == nullptr)
    return kSynchNeedHost;
  return signalCondvar(sharedTable, condK, c, c->ctlMutexP, all, err);
}
