// The node's budget of shared memory for shipped transfers in flight: the
// data-shipping buffer queue.  The daemon creates it in the segment at
// start-up and sizes it (maxDataShipPoolSize); the module asks for the
// bytes of each transfer record before it allocates one and gives them
// back afterwards.  Requests are served strictly first come, first served:
// one that finds a waiter queues behind it even when enough is free.
// Built into the module as well: nothing here may need the C library.
#ifndef QX_TASKING_DSBUFFERQ_H
#define QX_TASKING_DSBUFFERQ_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/synch.h"
#ifndef KOVA_KERNEL
#include "qx/tasking/DebugOutput.h"
#endif

const MutexName DSBufferQMutexName = 128;   // "Data Shipping buffer queue mutex"
const CondvarName DSWaiterCondName = 75;    // "Data Shipping buffer space waiters"

// One waiting requester (the segment's heap pool, tag "queWaiter"),
// recycled through the queue's free list.
struct queWaiter
{
  int32_t requested;
  int32_t granted;  // set to requested by the giver that wakes it
  ThCond cond;      // bound to the queue's mutex
  KPtr<queWaiter> nextP;
};
static_assert(sizeof(queWaiter) == 28);
static_assert(offsetof(queWaiter, cond) == 8);
static_assert(offsetof(queWaiter, nextP) == 24);

class dsBufferQ
{
 public:
  ThMutex mutex;
  int32_t totalBytes;
  int32_t availBytes;
  int32_t nWaited;    // requests that had to wait
  int32_t nAtOnce;    // requests granted at once
  KPtr<queWaiter> headP;
  KPtr<queWaiter> tailP;
  int32_t nWaiters;
  KPtr<queWaiter> freeP;

  // ---- The bookkeeping both sides share (mutex held)

  // n bytes taken now: nobody waits and they are there.
  bool takeAtOnceM(int32_t n)
  {
    if (nWaiters != 0 || n > availBytes)
      return false;
    availBytes -= n;
    nAtOnce++;
    return true;
  }
  // The waiter at the tail of the queue.
  void enqueueM(queWaiter *wP, int32_t n)
  {
    wP->requested = n;
    wP->granted = 0;
    wP->nextP = nullptr;
    if (tailP.isNull())
      headP = wP;
    else
      tailP.get()->nextP = wP;
    tailP = wP;
    nWaiters++;
    nWaited++;
  }
  // n bytes back; from the head, every waiter whose request now fits is
  // granted and unlinked, up to the first that does not fit.  wake is
  // called for each granted waiter.
  template <class Wake>
  void giveBackM(int32_t n, Wake wake)
  {
    availBytes += n;
    while (!headP.isNull())
    {
      queWaiter *wP = headP.get();
      if (wP->requested > availBytes)
        break;
      availBytes -= wP->requested;
      wP->granted = wP->requested;
      headP = wP->nextP.get();
      if (headP.isNull())
        tailP = nullptr;
      nWaiters--;
      wake(wP);
    }
  }

#ifdef KOVA_KERNEL
  // The module's side: n bytes (at most the total), waiting in turn; 12
  // when no waiter record can be had.
  [[nodiscard]] Errno bqRequestBytes(int32_t n);
  [[nodiscard]] Errno bqWaitForBytes(int32_t n);
  void bqRelinquishBytes(int32_t n);
  void bqResetByteUsage(int32_t n);
#else
  // The daemon's side: made in the segment's heap pool (null when it has
  // no room), the mutex set up and the words zero.
  dsBufferQ();
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p);
  // The configured pool: the total and the bytes available.
  void setPoolSize(int32_t bytes)
  {
    totalBytes = bytes;
    availBytes = bytes;
  }
  void dump() const
  {
    dprintf("  dsBufferQ: total %d available %d waited %d at once %d waiters %d\n", totalBytes, availBytes, nWaited,
            nAtOnce, nWaiters);
  }
#endif
};
static_assert(sizeof(dsBufferQ) == 56);
static_assert(offsetof(dsBufferQ, totalBytes) == 24);
static_assert(offsetof(dsBufferQ, nWaiters) == 48);
static_assert(offsetof(dsBufferQ, freeP) == 52);

#ifdef KOVA_KERNEL
// The node's queue: 307 when the daemon has not made it (or is gone).
[[nodiscard]] Errno requestDSBytes(int32_t n);
[[nodiscard]] Errno relinquishDSBytes(int32_t n);
// The total budget, 0 without a queue.
int32_t dsPoolSize();
#endif

#endif
