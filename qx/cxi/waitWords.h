// Wait words that host threads and daemon threads sleep on together: the
// blocking mutexes and wait events of the kernel's sleep state.  They lie in
// the wait area, memory the host maps at a fixed address and hands to the
// daemon, which maps it at the same address; both sides run this one
// protocol on it with futexes, so neither needs the other to sleep or wake.
// Host-private blocking mutexes and the daemon's private sleep state use it
// too, with private futexes.
#ifndef QX_CXI_WAITWORDS_H
#define QX_CXI_WAITWORDS_H

#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "qx/cxi/cxi.h"

namespace waitwords {

// The wait area: below the host's stacks, above its pinned arena; free in
// the daemon, whose fixed areas all lie lower.
constexpr uintptr_t kAreaBase = 0xEF000000u;
constexpr size_t kAreaSize = 0x01000000u;
// The root record at the start of the area (SynchWaitRoot); allocations
// follow it.
constexpr size_t kAreaRootSize = 64;

inline bool inArea(uint32_t a, uint32_t len)
{
  return a >= kAreaBase && len <= kAreaSize && a - kAreaBase <= kAreaSize - len;
}

inline long futex(uint32_t *w, int op, uint32_t val, const struct timespec *ts = nullptr)
{
  return syscall(SYS_futex, w, op, val, ts, nullptr, 0);
}

inline uint32_t load(const uint32_t *w)
{
  return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

inline bool cas(uint32_t *w, uint32_t expected, uint32_t desired)
{
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Blocking mutex lock word: 0 free; otherwise (holder << 2) | 1 when held
// and (holder << 2) | 2 when held with sleepers.  The holder is 0 for a
// thread of the host and the process id for a thread of another process,
// so that the host can free what a dead process held.  `priv`: 0 for words
// other processes share, else FUTEX_PRIVATE_FLAG.  Returns whether the lock
// was contended.
constexpr uint32_t kHeld = 1;
constexpr uint32_t kSleepers = 2;
constexpr uint32_t kStateMask = 3;
constexpr int kLockSpins = 100;

inline bool lock(uint32_t *w, uint32_t holder, int priv)
{
  uint32_t mine = holder << 2;
  if (cas(w, 0, mine | kHeld))
    return false;
  // Its holders keep it for a few hundred instructions and never sleep
  // with it: look again for a short while before sleeping.
  for (int i = 0; i < kLockSpins; i++)
  {
    __builtin_ia32_pause();
    if (load(w) == 0 && cas(w, 0, mine | kHeld))
      return true;
  }
  for (;;)
  {
    uint32_t c = load(w);
    if (c == 0)
    {
      // Taken as contended: another sleeper may still be waiting.
      if (cas(w, 0, mine | kSleepers))
        return true;
      continue;
    }
    if ((c & kStateMask) != kSleepers)
    {
      uint32_t marked = (c & ~kStateMask) | kSleepers;
      if (!cas(w, c, marked))
        continue;
      c = marked;
    }
    futex(w, FUTEX_WAIT | priv, c);
  }
}

inline void unlock(uint32_t *w, int priv)
{
  uint32_t old = __atomic_exchange_n(w, 0, __ATOMIC_SEQ_CST);
  if ((old & kStateMask) == kSleepers)
    futex(w, FUTEX_WAKE | priv, 1);
}

// Frees a lock held by a thread of the process `holder`, which is gone;
// wakes every thread waiting for it.  True when it was held so.
inline bool breakLock(uint32_t *w, uint32_t holder)
{
  for (;;)
  {
    uint32_t c = load(w);
    if (c == 0 || (c >> 2) != holder)
      return false;
    if (cas(w, c, 0))
    {
      futex(w, FUTEX_WAKE, INT_MAX);
      return true;
    }
  }
}

// Wait events: `seq` advances with every wake-up; a broadcast with a code
// stores it with the seq value that carries it.  A sleeper notes `seq`
// (eventBegin) before it gives up its blocking mutex, sleeps while `seq`
// holds that value, and after taking the mutex again ends its wait
// (eventEnd): 4 when it was interrupted and nothing woke it, the code a
// broadcast passed after it began, else 1.
constexpr int kWoken = 1;
constexpr int kInterrupted = 4;

inline uint32_t eventBegin(cxiWaitEvent_t *ev)
{
  uint32_t seen = load(&ev->seq);
  __atomic_add_fetch(&ev->waiters, 1, __ATOMIC_SEQ_CST);
  return seen;
}

inline int eventEnd(cxiWaitEvent_t *ev, uint32_t seen, bool interrupted)
{
  __atomic_sub_fetch(&ev->waiters, 1, __ATOMIC_SEQ_CST);
  if (interrupted && load(&ev->seq) == seen)
    return kInterrupted;
  uint32_t rcSeq = load(&ev->rcSeq);
  if (rcSeq != 0 && static_cast<int32_t>(rcSeq - seen) > 0)
    return ev->rc;
  return kWoken;
}

inline bool eventHasWaiters(cxiWaitEvent_t *ev)
{
  return __atomic_load_n(&ev->waiters, __ATOMIC_SEQ_CST) > 0;
}

inline void eventInit(cxiWaitEvent_t *ev)
{
  ev->seq = 0;
  ev->waiters = 0;
  ev->rcSeq = 0;
  ev->rc = 0;
}

// Moves the event on (with a code for its sleepers when rc is not 0); the
// sleepers still have to be woken.
inline void eventPost(cxiWaitEvent_t *ev, int rc)
{
  if (rc != 0)
  {
    ev->rc = rc;
    uint32_t next = load(&ev->seq) + 1;
    __atomic_store_n(&ev->rcSeq, next == 0 ? 1 : next, __ATOMIC_SEQ_CST);
  }
  __atomic_add_fetch(&ev->seq, 1, __ATOMIC_SEQ_CST);
}

inline void eventWake(cxiWaitEvent_t *ev, bool all, int priv)
{
  futex(&ev->seq, FUTEX_WAKE | priv, all ? INT_MAX : 1);
}

inline void eventSignal(cxiWaitEvent_t *ev, int priv)
{
  eventPost(ev, 0);
  eventWake(ev, false, priv);
}

// rc 0: a plain broadcast.
inline void eventBroadcast(cxiWaitEvent_t *ev, int rc, int priv)
{
  eventPost(ev, rc);
  eventWake(ev, true, priv);
}

}  // namespace waitwords

#endif
