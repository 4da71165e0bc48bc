// The pager pool of memory-mapped files: the queue of page buffers the
// layer hands over asynchronously, the pagers (kernel processes
// "mmkproc") that serve it in clumps, the pool's size from the number of
// mapped files and the queue's load, the purge that takes a file from
// the pagers at its close, and the control and statistics commands of
// the control device (62, 63).  The I/O of a clump is kxPageIO.C's.
#ifndef QX_KERNEXT_KXPAGER_H
#define QX_KERNEXT_KXPAGER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/tasking/MmapStats.h"

class kovaNode_t;
struct BRIXVInfo;

// The bits of a node's memory-mapping lock: a page-in runs, a page-out
// runs (or a mapping ends), a flush runs.
enum : uint8_t
{
  MMAP_LOCK_PAGE_IN = 0x1,
  MMAP_LOCK_PAGE_OUT = 0x2,
  MMAP_LOCK_FLUSH = 0x4,
};

inline bool cxibufIsPageIn(const cxibuf_t *bP)
{
  return (bP->b_flags & CXIBUF_READ) != 0;
}

// One pager, or the record a synchronous chain runs under: pinned kernel
// memory, the node and open of its clump (under kprocLock and
// MmapLockWord), and its purge flag.
struct PagerKproc
{
  cxiKProcData_t kproc;      // its process ("mmkproc"), lock and events
  cxiWaitEvent_t wakeUp;     // work for an idle pager
  PagerKproc *idleNextP;     // idleListP
  PagerKproc *nextP;         // kprocListP
  PagerKproc *prevP;
  kovaNode_t *nodeP;         // the clump's node, null when idle
  BRIXVInfo *vinfoP;         // the clump's open
  volatile int purge;        // asked to give its node up
  int priority;
};

// `mmInitModule` / `mmTermModule`: the pool's locks and state at the
// module's start and end (an end with pagers still running stops them).
Errno mmInitModule();
void mmTermModule();
// The pool was started (command 0) and not stopped.
bool mmPoolStarted();
// Cancels the queued buffers of the node (of the open only, when one is
// given) and purges the pagers working on it, waiting until they gave it
// up.  0.
Errno pagerCancelAndPurge(kovaNode_t *nodeP, BRIXVInfo *vinfoP);
// The daemon went without stopping the pool: queued work is cancelled and
// the pagers stopped, so that the next daemon can start them.
void pagerPoolEnd();

// The control device's commands (Errno results).
int pagerControl(long op, long value);
int pagerInfo(long selector, uintptr_t nodeAddr, long length, void *userBufP);

// kovaQueueBufs's side of the pool: an asynchronous chain queued (false:
// no pager runs or the queue was aborted, the chain is the caller's to
// cancel).
bool pagerEnqueue(cxibuf_t *chainP);
// The current node and open of a pager cleared after its clump, and a
// purge asked of it acknowledged.
void pagerClumpDone(PagerKproc *pkP);
// Counted under the pool's lock.
extern MmapCounts mcounts;
void pagerCount(uint64_t MmapCounts::*field, uint64_t n = 1);
// The statistics of ioctl 63's selector 0, and the counts behind the
// pool's size (tests).
void pagerFillInfo(MmapInfoRecord *rP);
struct PagerPoolState
{
  int32_t started;  // pagers started and not ended
  int32_t desired;
  int32_t purges;   // purges not yet acknowledged
  int32_t aborted;
};
void pagerPoolState(PagerPoolState *sP);
// The pool sized again for the mapped files (`adjustKprocs`).
void pagerResize();
// The pool's own records for synchronous chains.
PagerKproc *pagerTempRecord(kovaNode_t *nodeP);
void pagerFreeTempRecord(PagerKproc *pkP);

#endif
