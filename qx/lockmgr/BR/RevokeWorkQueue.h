// The queue of revoke requests a node carries out in worker threads, in
// arrival order, as byte-range and fcntl token revokes do: a request is
// ready on the queue, processing while a worker runs it and done when its
// handler returns, then deleted.  A new request starts a worker while
// fewer run than requests wait (up to the queue's limit) and otherwise
// wakes an idle one; without any worker the daemon shuts down, since the
// request would never be answered.  Daemon only; the caller's mutex and
// condition guard the queue.
#ifndef QX_LOCKMGR_BR_REVOKEWORKQUEUE_H
#define QX_LOCKMGR_BR_REVOKEWORKQUEUE_H

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/synch.h"

enum RevokeWorkState : int
{
  revokeWorkReady = 0,
  revokeWorkProcessing = 1,
  revokeWorkDone = 2,
};

inline const char *revokeWorkStateName(int s)
{
  static const char *const names[3] = {"ready", "processing", "done"};
  return s >= 0 && s < 3 ? names[s] : "unknown";
}

// R has `int state`, `R *next` and a `void run()` that leaves it done.
template <class R>
struct RevokeWorkQueue
{
  const char *src;
  ThreadName workerName;
  int pool;
  int maxWorkers;
  int waitReason;
  const char *waitText;

  R *listP = nullptr;
  int nReady = 0;
  int nProcessing = 0;
  int nTotal = 0;
  int highReady = 0;
  int nWorkers = 0;
  int highWorkers = 0;

  // Queues the request (mutex not held) and makes sure a worker runs it.
  void add(R *r, ThMutex &mutex, ThCond &cond, void (*worker)(void *))
  {
    mutex.acquire();
    r->next = nullptr;
    R **pp = &listP;
    while (*pp != nullptr)
      pp = &(*pp)->next;
    *pp = r;
    nReady++;
    if (nReady > highReady)
      highReady = nReady;
    nTotal++;
    bool started = false;
    if (nWorkers < nReady + nProcessing && nWorkers < maxWorkers)
    {
      // Counted before the thread runs, so that it finds itself there.
      nWorkers++;
      if (newThread(workerName, worker, nullptr, pool) == nullptr)
      {
        nWorkers--;
        if (nWorkers == 0)
          logShutdownCalled(ELOG_FLAG_FATAL, src, __LINE__, E_NOMEM, workerName, 0);
      }
      else
      {
        started = true;
        if (nWorkers > highWorkers)
          highWorkers = nWorkers;
      }
    }
    if (!started)
      cond.signal();
    mutex.release();
  }

  // A worker's life: runs ready requests while it is needed.
  void work(ThMutex &mutex, ThCond &cond)
  {
    mutex.acquire();
    while (nWorkers <= 1 || nTotal >= nWorkers)
    {
      R *r = listP;
      while (r != nullptr && r->state != revokeWorkReady)
        r = r->next;
      if (r == nullptr)
      {
        (void)cond.wait(waitReason, waitText);
        continue;
      }
      r->state = revokeWorkProcessing;
      nReady--;
      nProcessing++;
      mutex.release();
      r->run();
      mutex.acquire();
      LOGASSERT_TEXT(r->state == revokeWorkDone, "r->state == done");
      nProcessing--;
      nTotal--;
      LOGASSERT_TEXT(nProcessing >= 0, "nRevokeProcessing >= 0");
      LOGASSERT_TEXT(nTotal == nReady + nProcessing, "nRevokeTotal == nRevokeReady + nRevokeProcessing");
      R **pp = &listP;
      while (*pp != nullptr && *pp != r)
        pp = &(*pp)->next;
      LOGASSERT_TEXT(*pp != nullptr, "*rPP != NULL");
      *pp = r->next;
      delete r;
    }
    // Leaving while another worker stays: the count drops while the mutex
    // is still held, so that a starter never counts a worker that is gone.
    nWorkers--;
    LOGASSERT_TEXT(nWorkers >= 0, "nWorkers >= 0");
    mutex.release();
  }

  // The two summary lines of a dump (mutex held).
  void dumpCounts() const
  {
    dprintf("\nrevoke requests: ready %d (highest %d) processing %d\n", nReady, highReady, nProcessing);
    dprintf("revoke workers: %d (highest %d, max %d)\n", nWorkers, highWorkers, maxWorkers);
  }
};

#endif
