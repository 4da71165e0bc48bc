#include "qx/kernext/linuxIO.h"

#include "qx/classes/basic/SectorSize.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/mbKernel.h"
#include "qx/disk/DiskIOParms.h"

cxiBlockingMutex_t DiskSched::linuxIOLock;
int32_t DiskSched::ioEnabled = 0;
#ifdef KOVA_TEST_HOOKS
void (*DiskSched::transferHoldP)() = nullptr;
#endif

void DiskSched::initModule()
{
  cxiBlockingMutexInit(&linuxIOLock, kLockIO);
  ioEnabled = 0;
  Symbol_table.Add("DiskIOLock", &linuxIOLock);
  Symbol_table.Add("DiskIOEnable", &ioEnabled);
}

void DiskSched::termModule()
{
  cxiBlockingMutexTerm(&linuxIOLock);
}

int32_t DiskSched::isIOEnabled()
{
  BlockingLock l(&linuxIOLock);
  return ioEnabled;
}

int kxEnableIO(kxWord value)
{
  if (!cxiIsSuperUser())
    return 1;
  BlockingLock l(&DiskSched::linuxIOLock);
  DiskSched::ioEnabled = static_cast<int32_t>(value);
  return 0;
}

// ---- Kernel disk I/O: commands 12, 25, 26 and 27 ----

namespace {

// In-flight counter of a slot, changed by compare-and-swap: the dead-man
// timer's hook reads it without the I/O lock.
void addInFlight(int32_t *counterP, int32_t delta)
{
  int32_t old = __atomic_load_n(counterP, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(counterP, &old, old + delta, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED))
  {
  }
}

int32_t *inFlightCounter(const MBDoDiskIOParms *doioP)
{
  if (static_cast<unsigned>(doioP->dmsIndex) >= DMS_COMMON_INDEX + 1)
    kAssertFailed("qx/kernext/linuxIO", __LINE__, "(unsigned)doioP->dmsIndex < 32 + 1");
  MailboxState *stateP = mailboxState();
  return stateP == nullptr ? nullptr : &stateP->nIOsInProgress[doioP->dmsIndex];
}

// Appends a completed request to its parent's queue and wakes a waiter;
// the caller holds linuxIOLock.
void queueCompletionL(MBDoDiskIOParms *doioP, MBIOParms *parentP)
{
  completionAppend(parentP, doioP, kPtr<MBDoDiskIOParms>, kAddr);
  if (parentP->completionWaiting != 0)
  {
    parentP->completionWaiting = 0;
    if (parentP->completionEvent != 0)
      cxiWaitEventBroadcast(kPtr<cxiWaitEvent_t>(parentP->completionEvent));
  }
}

// A record the daemon names must lie in the segment window.
bool inSegment(kxWord a, unsigned long len)
{
  return SharedSegmentKernelBase != 0 && a >= SharedSegmentKernelBase && a + len > a &&
         a + len - 1 <= SharedSegmentKernelMax;
}

// Statistics point 46: the time of kxStartIO.
struct VfsStatTimer
{
  cxiTimeStruc_t start = {0, 0};
  bool on = vfsStats.enabled != 0;
  VfsStatTimer()
  {
    if (on)
      cxiGetTOD(&start);
  }
  ~VfsStatTimer()
  {
    if (!on)
      return;
    cxiTimeStruc_t end;
    cxiGetTOD(&end);
    int64_t ns = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000000 +
                 (static_cast<int64_t>(end.tv_nsec) - start.tv_nsec);
    if (ns < 0)
      ns = 0;
    VFSStatItem &it = vfsStats.items[46];
    it.count++;
    uint64_t nsec = it.nsec + static_cast<uint64_t>(ns % 1000000000);
    it.sec += static_cast<uint32_t>(ns / 1000000000 + nsec / 1000000000);
    it.nsec = static_cast<uint32_t>(nsec % 1000000000);
  }
};

}  // namespace

// The transfer runs on the calling proxy thread: the command returns once
// it is done and its completion is on the parent's queue.  The daemon
// relies on that and takes a completion it finds queued without command 26.
int kxStartIO(kxWord request, unsigned long long sector)
{
  if (!cxiIsSuperUser())
    return 1;
  VfsStatTimer timer;
  DaemonSegHold hold;
  if (hold.err != 0)
    return hold.err;
  if (!inSegment(request, sizeof(MBDoDiskIOParms)))
    return 22;
  auto *doioP = kPtr<MBDoDiskIOParms>(static_cast<uint32_t>(request));
  if (!inSegment(doioP->parentP, sizeof(MBIOParms)))
    return 22;
  auto *parentP = kPtr<MBIOParms>(doioP->parentP);
  if (doioP->op == DiskWrite && sector == 0)
    return 210;

  int32_t *counterP;
  {
    BlockingLock l(&DiskSched::linuxIOLock);
    if (DiskSched::ioEnabled == 0)
      return 307;
    counterP = inFlightCounter(doioP);
    if (counterP != nullptr)
      addInFlight(counterP, 1);
  }

  __atomic_store_n(&doioP->inKernelIO, 1, __ATOMIC_SEQ_CST);
#ifdef KOVA_TEST_HOOKS
  if (void (*hold)() = __atomic_load_n(&DiskSched::transferHoldP, __ATOMIC_ACQUIRE))
    hold();
#endif
  int sectorSize = sectorSizeOrDefault(doioP->sectorSize);
  int rc = cxiKDoIO(parentP->dataP, doioP->op == DiskWrite, doioP->getDevId(),
                    static_cast<int64_t>(sector), sectorSize, parentP->nSectors,
                    doioP->ioBufOffset);
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  doioP->endTime.tv_sec = now.tv_sec;
  doioP->endTime.tv_nsec = now.tv_nsec;
  __atomic_store_n(&doioP->inKernelIO, 0, __ATOMIC_SEQ_CST);

  Errno err = rc == 0 ? E_OK : KovaErrno(-rc);
  if (err != E_OK)
    doioP->resid = parentP->nSectors * sectorSize;
  if (doioP->resid != 0 && err == E_OK)
    err = E_IO;
  doioP->err = err;

  BlockingLock l(&DiskSched::linuxIOLock);
  queueCompletionL(doioP, parentP);
  if (counterP != nullptr)
    addInFlight(counterP, -1);
  return 0;
}

int kxQueueCompletedIO(kxWord request, kxWord queue)
{
  if (!cxiIsSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != 0)
    return hold.err;
  if (!inSegment(request, sizeof(MBDoDiskIOParms)) || !inSegment(queue, sizeof(MBIOParms)))
    return 22;
  BlockingLock l(&DiskSched::linuxIOLock);
  queueCompletionL(kPtr<MBDoDiskIOParms>(static_cast<uint32_t>(request)),
                   kPtr<MBIOParms>(static_cast<uint32_t>(queue)));
  return 0;
}

int kxAwaitIOCompletion(kxWord queue, kxWord resultP)
{
  if (!cxiIsSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != 0)
    return hold.err;
  if (!inSegment(queue, sizeof(MBIOParms)))
    return 22;
  auto *parentP = kPtr<MBIOParms>(static_cast<uint32_t>(queue));
  if (DiskSched::isIOEnabled() == 0)
    return 307;
  uint32_t done = 0;
  {
    BlockingLock l(&DiskSched::linuxIOLock);
    for (;;)
    {
      if (MBDoDiskIOParms *doioP = completionTakeHead(parentP, kPtr<MBDoDiskIOParms>))
      {
        done = kAddr(doioP);
        break;
      }
      if (parentP->completionEvent == 0)
        return 22;
      parentP->completionWaiting = 1;
      int rc = cxiWaitEventWait(kPtr<cxiWaitEvent_t>(parentP->completionEvent),
                                &DiskSched::linuxIOLock, CXI_WAIT_INTERRUPTIBLE);
      if (DiskSched::ioEnabled == 0)
        return 307;
      if (rc == 4)
        return 4;
    }
  }
  return KovaErrno(cxiCopyOut(&done, reinterpret_cast<void *>(resultP), sizeof(done)));
}

int kxGetDiskInfo(kxWord devP, kxWord replyP)
{
  if (!cxiIsSuperUser())
    return 1;
  uint32_t dev[2];
  int rc = cxiCopyIn(reinterpret_cast<const void *>(devP), dev, sizeof(dev));
  if (rc != 0)
    return KovaErrno(rc);
  DiskInfoReply info = {};
  rc = GetDiskInfoX(dev[0], dev[1], &info);
  if (rc != 0)
    return KovaErrno(rc);
  rc = cxiCopyOut(&info, reinterpret_cast<void *>(replyP), sizeof(info));
  return KovaErrno(rc);
}
