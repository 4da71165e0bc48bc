#include "qx/kernext/kernOp.h"

#include "qx/kernext/catalog.h"

#include "qx/cxi/cxi.h"
#include "qx/kernext/base/kTrace.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxSGHold.h"
#include "qx/kernext/linux/swapd.h"

int32_t CanMapSharedSeg = 0;
int32_t NeedToUnmapSharedSeg = 0;
int32_t SegmentHoldCount = 0;

// Page-pool pages that kernel operations may declare, and the waiters for
// them in arrival order.  The waiter records live on the waiting threads'
// stacks.
const uint32_t kMinPagesAvailable = 544;
uint32_t nPagesAvailable = kMinPagesAvailable;
uint32_t nPagesDeclared = 0;

namespace {

struct PudWaiter
{
  cxiWaitEvent_t event;
  PudWaiter *nextP;
  uint32_t nPages;
  int32_t admitted;
};

PudWaiter *firstPudWaiterP = nullptr;
PudWaiter *lastPudWaiterP = nullptr;

}  // namespace

[[nodiscard]] Errno HoldDaemonSeg(SegMapStatus *statusP, int32_t *)
{
  cxiBlockingMutexAcquire(&SegmentLock);
  Errno err = E_OK;
  if (CanMapSharedSeg && NeedToUnmapSharedSeg != 1)
  {
    SegmentHoldCount++;
    *statusP = SegMapped;
  }
  else
  {
    *statusP = SegNotMapped;
    err = E_DAEMON_DEATH;
  }
  cxiBlockingMutexRelease(&SegmentLock);
  return err;
}

void ReleaseDaemonSeg(SegMapStatus status, int32_t)
{
  if (status != SegMapped)
    return;
  cxiBlockingMutexAcquire(&SegmentLock);
  SegmentHoldCount--;
  // The daemon unregistered its segment while this hold was out: the last
  // holder lets it go.
  if (SegmentHoldCount == 0 && NeedToUnmapSharedSeg == 1)
  {
    NeedToUnmapSharedSeg = 0;
    CanMapSharedSeg = 0;
  }
  cxiBlockingMutexRelease(&SegmentLock);
}

void MapDaemonSeg(SegMapStatus *statusP, int32_t *)
{
  if (!CanMapSharedSeg)
    kAssertFailed("qx/kernext/kernOp", __LINE__, "CanMapSharedSeg");
  *statusP = SegMapped;
}

void UnMapDaemonSeg(SegMapStatus, int32_t) {}

// `n` more pages stay within the pages available (compared without a sum
// that could wrap once oversized requests have been admitted).
static bool pagesFit(uint32_t n)
{
  return n <= nPagesAvailable && nPagesDeclared <= nPagesAvailable - n;
}

void admitPages(uint32_t n)
{
  if (pagesFit(n) && firstPudWaiterP == nullptr)
    nPagesDeclared += n;
  else
    waitForSimplePageDecl(n);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
void waitForSimplePageDecl(uint32_t n)
{
  // A request that could never fit is admitted at once rather than block
  // everyone behind it for good.
  if (n > nPagesAvailable)
  {
    nPagesDeclared += n;
    return;
  }
  // The record lives on this stack; the waker unlinks it before it sets
  // `admitted`, so it never outlives the wait.
  PudWaiter w;
  cxiWaitEventInit(&w.event);
  w.nextP = nullptr;
  w.nPages = n;
  w.admitted = 0;
  if (lastPudWaiterP != nullptr)
    lastPudWaiterP->nextP = &w;
  else
    firstPudWaiterP = &w;
  lastPudWaiterP = &w;
  // The waker has added our pages when it sets `admitted`.
  while (!w.admitted)
    cxiWaitEventWait(&w.event, &SegmentLock, 0);
}
#pragma GCC diagnostic pop

void wakeupSimplePageDeclWaiters()
{
  while (firstPudWaiterP != nullptr && pagesFit(firstPudWaiterP->nPages))
  {
    PudWaiter *w = firstPudWaiterP;
    firstPudWaiterP = w->nextP;
    if (firstPudWaiterP == nullptr)
      lastPudWaiterP = nullptr;
    nPagesDeclared += w->nPages;
    w->admitted = 1;
    cxiWaitEventSignal(&w->event);
  }
}

int kxGetMapCount(kxWord)
{
  if (!kxDaemonOrSuperUser())
  {
    cxiSetErrno(1);
    return -1;
  }
  // Kernel operations that hold the segment, and the processes (the
  // tools) that still map it.
  return SegmentHoldCount + cxiSegmentUsers();
}

int kxSetNPagesAvailable(kxWord arg)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  uint32_t n = static_cast<uint32_t>(arg);
  cxiBlockingMutexAcquire(&SegmentLock);
  nPagesAvailable = n < kMinPagesAvailable ? kMinPagesAvailable : n;
  wakeupSimplePageDeclWaiters();
  cxiBlockingMutexRelease(&SegmentLock);
  return 0;
}

KernelOperation::~KernelOperation()
{
  if (segStatus != SegNotMapped)
  {
    if (segHeld && sgP != nullptr)
      ReleaseDaemonSegAndSG(segStatus, savedSeg, sgP, newVfsUseIncremented, nPages);
    else if (segHeld)
    {
      if (nPages > 0)
        resetPageUsage();
      ReleaseDaemonSeg(segStatus, savedSeg);
    }
    else
      UnMapDaemonSeg(segStatus, savedSeg);
  }
  if (auxNBytesAllocated != 0)
    kAssertFailed("qx/kernext/kernOp", __LINE__, "auxNBytesAllocated == 0");
  if (auxStackBaseP != nullptr)
    cxiFreePinned(auxStackBaseP);
}

Errno KernelOperation::holdDaemonSeg(kovaVfsData_t *vfsP, int blocking)
{
  Errno err = E_OK;
  if (segStatus == SegNotMapped)
  {
    if (vfsP == nullptr)
      err = HoldDaemonSeg(&segStatus, &savedSeg);
    else if (blocking)
      err = HoldDaemonSegAndSG(&segStatus, &savedSeg, vfsP, &sgP, &newVfsUseIncremented, nullptr);
    else
      err = HoldDaemonSegAndSGNonBlock(&segStatus, &savedSeg, vfsP, &sgP, &newVfsUseIncremented);
    segHeld = 1;
  }
  return err;
}

Errno KernelOperation::kBegin(kovaVfsData_t *vfsP, int checks, PudDeclType decl, cxiContext_t context)
{
  opContext = context;
  if (vfsP != nullptr)
  {
    if ((checks & KOP_CHECK_ACTIVE) &&
        (vfsP->flags & (VFS_FORCED_UNMOUNT | VFS_ACTIVE | VFS_UNMOUNTING | VFS_MOUNTING)) != VFS_ACTIVE)
      return E_STALE;
    if ((checks & KOP_CHECK_WRITE) && (vfsP->flags & VFS_READONLY))
      return 30;
  }
  else if (checks != 0)
    return E_STALE;
  if (segStatus != SegNotMapped)
    return E_OK;
  Errno err;
  if (vfsP == nullptr)
    err = HoldDaemonSeg(&segStatus, &savedSeg);
  else
    err = HoldDaemonSegAndSG(&segStatus, &savedSeg, vfsP, &sgP, &newVfsUseIncremented,
                             decl == PudDeclMount ? &nPages : nullptr);
  if (err != E_OK)
    return err;
  segHeld = 1;
  return E_OK;
}

Errno KernelOperation::kBeginFromDaemon(kovaVfsData_t *vfsP)
{
  if (segStatus == SegNotMapped)
  {
    Errno err = HoldDaemonSegAndSGNonBlock(&segStatus, &savedSeg, vfsP, &sgP, &newVfsUseIncremented);
    if (err != E_OK)
      return err;
    segHeld = 1;
  }
  opContext = 3;
  return E_OK;
}

void KernelOperation::mapDaemonSeg()
{
  if (segStatus == SegNotMapped)
  {
    MapDaemonSeg(&segStatus, &savedSeg);
    segHeld = 0;
  }
}

Errno KernelOperation::reDeclarePageUsage(int32_t n)
{
  if (segStatus == SegNotMapped)
    kAssertFailed("qx/kernext/kernOp", __LINE__, "segStatus != SegNotMapped");
  if (nPages != 0)
    kAssertFailed("qx/kernext/kernOp", __LINE__, "nPages == 0");
  if (n > 0)
  {
    cxiBlockingMutexAcquire(&SegmentLock);
    nPages = n;
    admitPages(static_cast<uint32_t>(n));
    cxiBlockingMutexRelease(&SegmentLock);
  }
  return E_OK;
}

int32_t KernelOperation::resetPageUsage()
{
  int32_t prev = nPages;
  if (prev > 0)
  {
    cxiBlockingMutexAcquire(&SegmentLock);
    nPagesDeclared -= static_cast<uint32_t>(prev);
    if (firstPudWaiterP != nullptr)
      wakeupSimplePageDeclWaiters();
    nPages = 0;
    cxiBlockingMutexRelease(&SegmentLock);
  }
  return prev;
}

void *KernelOperation::auxStackAlloc(int32_t nBytes)
{
  if ((nBytes % 8) != 0)
    kAssertFailed("qx/kernext/kernOp", __LINE__, "(nBytes%8) == 0");
  if (auxStackBaseP == nullptr)
  {
    auxStackBaseP = static_cast<char *>(cxiMallocPinned(1UL << 12));
    // Callers use the address unchecked: stop rather than hand out null.
    if (auxStackBaseP == nullptr)
      kAssertFailed("qx/kernext/kernOp", __LINE__, "auxStackBaseP != NULL");
  }
  void *p = auxStackBaseP + auxNBytesAllocated;
  auxNBytesAllocated += nBytes;
  if (auxNBytesAllocated > (1 << 12))
    kAssertFailed("qx/kernext/kernOp", __LINE__, "auxNBytesAllocated <= (1UL << 12)");
  return p;
}

void KernelOperation::auxStackFree(int32_t nBytes)
{
  if ((nBytes % 8) != 0)
    kAssertFailed("qx/kernext/kernOp", __LINE__, "(nBytes%8) == 0");
  auxNBytesAllocated -= nBytes;
  if (auxNBytesAllocated < 0)
    kAssertFailed("qx/kernext/kernOp", __LINE__, "auxNBytesAllocated >= 0");
}

void ReclaimIfNeeded(int level, int client)
{
  uint32_t w[2] = {static_cast<uint32_t>(level), static_cast<uint32_t>(client)};
  kTraceWords(kTrcMalloc, 1, kTraceReclaim, 2, w);
}

int32_t loc_atoi(const char *text)
{
  int32_t v = 0;
  for (; *text >= '0' && *text <= '9'; text++)
    v = v * 10 + (*text - '0');
  return v;
}
