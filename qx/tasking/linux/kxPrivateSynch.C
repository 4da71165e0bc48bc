#include "qx/tasking/linux/kxPrivateSynch.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/synch.h"

namespace {

const int kBuckets = 64;
const int kEntriesPerBlock = 63;
// Wake codes of a wait: 1 woken, 4 interrupted, 4096 + Errno from a
// broadcast that passed one.
const int kWoken = 1;
const int kWakeCode = 4096;

struct PrivateWaitEvent
{
  uint32_t seq;  // futex word, advanced by every wake-up
  int32_t waiters;
  uint32_t rcSeq;  // seq value that carried rc
  int32_t rc;
};
static_assert(sizeof(PrivateWaitEvent) == 16);

struct PrivateEventEntry
{
  uint32_t data;  // the condition variable using the entry
  PrivateWaitEvent event;
  PrivateEventEntry *nextFree;
};

struct PrivateEventBlock
{
  PrivateEventBlock *next;
  PrivateEventEntry entries[kEntriesPerBlock];
};

struct PrivateBucket
{
  uint32_t lock;  // 0 free, 1 held, 2 held with sleepers
  PrivateEventEntry *freeList;
  PrivateEventBlock *blocks;
};

PrivateBucket buckets[kBuckets];
PrivateEventEntry overflowEntry;
bool failAllocs = false;

long futex(uint32_t *w, int op, uint32_t val)
{
  return syscall(SYS_futex, w, op, val, nullptr, nullptr, 0);
}

uint32_t load(const uint32_t *w)
{
  return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

bool cas(uint32_t *w, uint32_t expected, uint32_t desired)
{
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

void clearBits(uint32_t *w, uint32_t bits)
{
  __atomic_fetch_and(w, ~bits, __ATOMIC_SEQ_CST);
}

void lockBucket(PrivateBucket *b)
{
  uint32_t c = 0;
  if (__atomic_compare_exchange_n(&b->lock, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return;
  if (c != 2)
    c = __atomic_exchange_n(&b->lock, 2, __ATOMIC_ACQUIRE);
  while (c != 0)
  {
    futex(&b->lock, FUTEX_WAIT_PRIVATE, 2);
    c = __atomic_exchange_n(&b->lock, 2, __ATOMIC_ACQUIRE);
  }
}

void unlockBucket(PrivateBucket *b)
{
  if (__atomic_fetch_sub(&b->lock, 1, __ATOMIC_RELEASE) != 1)
  {
    __atomic_store_n(&b->lock, 0, __ATOMIC_RELEASE);
    futex(&b->lock, FUTEX_WAKE_PRIVATE, 1);
  }
}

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

PrivateBucket *bucketOf(uint32_t objA)
{
  return &buckets[(objA >> 5) & (kBuckets - 1)];
}

bool validObject(uint32_t a)
{
  return a != 0 && (a & 3) == 0 && a < kxSegmentKernelOrigin;
}

void initEvent(PrivateWaitEvent *ev)
{
  ev->seq = 0;
  ev->waiters = 0;
  ev->rcSeq = 0;
  ev->rc = 0;
}

bool hasWaiters(PrivateWaitEvent *ev)
{
  return __atomic_load_n(&ev->waiters, __ATOMIC_SEQ_CST) > 0;
}

// Sleeps on ev, releasing the bucket lock meanwhile; the lock is held
// again on return.
int waitEvent(PrivateWaitEvent *ev, PrivateBucket *b)
{
  uint32_t seen = load(&ev->seq);
  __atomic_add_fetch(&ev->waiters, 1, __ATOMIC_SEQ_CST);
  unlockBucket(b);
  int savedErrno = errno;
  bool interrupted = false;
  while (load(&ev->seq) == seen)
  {
    if (futex(&ev->seq, FUTEX_WAIT_PRIVATE, seen) == -1 && errno == EINTR)
    {
      interrupted = true;
      break;
    }
  }
  errno = savedErrno;
  lockBucket(b);
  __atomic_sub_fetch(&ev->waiters, 1, __ATOMIC_SEQ_CST);
  if (interrupted && load(&ev->seq) == seen)
    return E_INTR;
  uint32_t rcSeq = load(&ev->rcSeq);
  if (rcSeq != 0 && static_cast<int32_t>(rcSeq - seen) > 0)
    return ev->rc;
  return kWoken;
}

void signalEvent(PrivateWaitEvent *ev)
{
  __atomic_add_fetch(&ev->seq, 1, __ATOMIC_SEQ_CST);
  futex(&ev->seq, FUTEX_WAKE_PRIVATE, 1);
}

void broadcastEvent(PrivateWaitEvent *ev, int rc)
{
  if (rc != 0)
  {
    ev->rc = rc;
    uint32_t next = load(&ev->seq) + 1;
    __atomic_store_n(&ev->rcSeq, next == 0 ? 1 : next, __ATOMIC_SEQ_CST);
  }
  __atomic_add_fetch(&ev->seq, 1, __ATOMIC_SEQ_CST);
  futex(&ev->seq, FUTEX_WAKE_PRIVATE, INT_MAX);
}

bool isOverflow(uint32_t eventA)
{
  return eventA == addr(&overflowEntry.event);
}

// Event words: called with the bucket's lock held.
uint32_t allocEvent(PrivateBucket *b, uint32_t data)
{
  PrivateEventEntry *e = failAllocs ? nullptr : b->freeList;
  if (e != nullptr)
    b->freeList = e->nextFree;
  else
  {
    auto *blk = failAllocs ? nullptr : static_cast<PrivateEventBlock *>(malloc(sizeof(PrivateEventBlock)));
    if (blk != nullptr && reinterpret_cast<uintptr_t>(blk) + sizeof(*blk) > 0xFFFFFFFFu)
    {
      free(blk);
      blk = nullptr;
    }
    if (blk == nullptr)
    {
      overflowEntry.data = data;
      return addr(&overflowEntry.event);
    }
    blk->next = b->blocks;
    b->blocks = blk;
    for (int i = 1; i < kEntriesPerBlock; i++)
      blk->entries[i].nextFree = i + 1 < kEntriesPerBlock ? &blk->entries[i + 1] : nullptr;
    b->freeList = &blk->entries[1];
    e = &blk->entries[0];
  }
  e->data = data;
  initEvent(&e->event);
  ThreadStats::count(TS_EVENTS_ALLOCATED);
  return addr(&e->event);
}

void freeEvent(PrivateBucket *b, uint32_t eventA)
{
  if (isOverflow(eventA))
    return;
  auto *e = reinterpret_cast<PrivateEventEntry *>(ptr<char>(eventA) - offsetof(PrivateEventEntry, event));
  e->data = 0;
  e->nextFree = b->freeList;
  b->freeList = e;
  ThreadStats::count(TS_EVENTS_FREED);
}

// Leaves only the waiters bit in the lock word and wakes one sleeper (all
// of them on the overflow event); the caller holds the bucket's lock.
// False when the word had no owner.
bool releaseLockHeld(BaseMutexClass *m)
{
  uint32_t old;
  do
    old = load(&m->lockWord);
  while (!cas(&m->lockWord, old, old & LOCK_WAITERS));
  if ((old & (LOCK_OWNER_MASK | LOCK_KERNEL_OWNER)) == 0)
    return false;
  if (old & LOCK_WAITERS)
  {
    LOGASSERT_RC(m->mutexEventWordP != 0, old, 0);
    auto *ev = ptr<PrivateWaitEvent>(m->mutexEventWordP);
    if (isOverflow(m->mutexEventWordP))
      broadcastEvent(ev, 0);
    else
      signalEvent(ev);
  }
  return true;
}

// The caller holds the bucket's lock of the bound mutex; released on
// return.
int condWait(ThCond *c, PrivateBucket *b)
{
  if (c->condvarEventWordP == 0)
    c->condvarEventWordP = allocEvent(b, addr(c));
  int rc = waitEvent(ptr<PrivateWaitEvent>(c->condvarEventWordP), b);
  if (c->condvarEventWordP != 0 && !hasWaiters(ptr<PrivateWaitEvent>(c->condvarEventWordP)))
  {
    freeEvent(b, c->condvarEventWordP);
    c->condvarEventWordP = 0;
  }
  int result;
  if (rc == E_INTR)
    result = E_INTR;
  else if (rc >= kWakeCode)
    result = rc - kWakeCode;
  else
  {
    LOGASSERT_RC(rc == kWoken, rc, 0);
    result = E_OK;
  }
  unlockBucket(b);
  return result;
}

// A condition variable and its bound mutex, both in daemon memory.
ThCond *privateCond(uint32_t condA)
{
  if (!validObject(condA))
    return nullptr;
  ThCond *c = ptr<ThCond>(condA);
  return validObject(c->ctlMutexP) ? c : nullptr;
}

}  // namespace

int kxPrivateAcquireMutex(uint32_t mutexA, unsigned long owner)
{
  if (!validObject(mutexA) || owner == 0 || (owner & LOCK_WAITERS) || owner > 0xFFFFFFFFu)
    return E_INVAL;
  uint32_t newOwner = static_cast<uint32_t>(owner);
  auto *m = ptr<BaseMutexClass>(mutexA);
  PrivateBucket *b = bucketOf(mutexA);
  lockBucket(b);
  int result = E_OK;
  for (;;)
  {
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
      m->mutexEventWordP = allocEvent(b, 0);
    }
    else
      LOGASSERT_RC(m->mutexEventWordP != 0, prev, 0);
    ThreadStats::countMutexName(m->mutexName, 2);
    int rc = waitEvent(ptr<PrivateWaitEvent>(m->mutexEventWordP), b);
    if (m->mutexEventWordP == 0)
      clearBits(&m->lockWord, LOCK_WAITERS);
    else if (!hasWaiters(ptr<PrivateWaitEvent>(m->mutexEventWordP)))
    {
      clearBits(&m->lockWord, LOCK_WAITERS);
      freeEvent(b, m->mutexEventWordP);
      m->mutexEventWordP = 0;
    }
    if (rc == E_INTR)
    {
      result = E_INTR;
      break;
    }
    // On the overflow event a condition variable's broadcast may wake a
    // mutex sleeper with its code: that is a wake-up like any other.
    LOGASSERT_RC(rc == kWoken || rc >= kWakeCode, rc, 0);
  }
  unlockBucket(b);
  return result;
}

int kxPrivateReleaseMutex(uint32_t mutexA)
{
  if (!validObject(mutexA))
    return E_INVAL;
  auto *m = ptr<BaseMutexClass>(mutexA);
  PrivateBucket *b = bucketOf(mutexA);
  lockBucket(b);
  bool owned = releaseLockHeld(m);
  unlockBucket(b);
  return owned ? E_OK : E_INVAL;
}

int kxPrivateWaitCondvar(uint32_t condA)
{
  ThCond *c = privateCond(condA);
  if (c == nullptr)
    return E_INVAL;
  auto *m = ptr<BaseMutexClass>(c->ctlMutexP);
  PrivateBucket *b = bucketOf(c->ctlMutexP);
  lockBucket(b);
  releaseLockHeld(m);
  return condWait(c, b);
}

int kxPrivateSignalOrBroadcastCondvar(uint32_t condA, int all, Errno err)
{
  ThCond *c = privateCond(condA);
  if (c == nullptr)
    return E_INVAL;
  PrivateBucket *b = bucketOf(c->ctlMutexP);
  lockBucket(b);
  if (c->condvarEventWordP != 0 && hasWaiters(ptr<PrivateWaitEvent>(c->condvarEventWordP)))
  {
    LOGASSERT_RC(c->waitCount > 0, c->waitCount, 0);
    auto *ev = ptr<PrivateWaitEvent>(c->condvarEventWordP);
    if (all || err != E_OK || isOverflow(c->condvarEventWordP))
      broadcastEvent(ev, kWakeCode + err);
    else
      signalEvent(ev);
  }
  unlockBucket(b);
  return E_OK;
}

void kxPrivateSynchFailAllocs(bool fail)
{
  failAllocs = fail;
}
