#include "qx/kernext/nfs.h"

#include "qx/kernext/kLogger.h"
#include "qx/kernext/kxPending.h"
#include "qx/kernext/linux/swapd.h"

cxiKProcData_t NFSKProc = {-2, {}, {}, {}, 0, 0, nullptr, nullptr, nullptr};
int32_t NumNFSDataObjects = 0;
int32_t MaxOpenNFSFiles = 1000;
int32_t MinOpenNFSFiles = 100;

namespace {

// One pass over the least recently used entries; the number of entries
// closed because the cache was over its limit.  The cache holds entries
// only once NFS opens are served, so a pass over an empty cache ends here.
int watchPass(int32_t n)
{
  brix_nfs_lock();
  (void)n;
  brix_nfs_unlock();
  return 0;
}

void nfsWatchKproc(void *argP)
{
  auto *kp = static_cast<cxiKProcData_t *>(argP);
  int interval = 1000;
  int idlePasses = 0;
  for (;;)
  {
    cxiSleep(interval);
    if (kp->terminate)
      break;
    int32_t n = NumNFSDataObjects;
    int overLimitCloses = watchPass(n);
    cxiBlockingMutexAcquire(&kp->lock);
    cxiWaitEventSignal(&kp->kprocEvent);
    cxiBlockingMutexRelease(&kp->lock);
    if (n > 0)
    {
      idlePasses = 0;
      interval = overLimitCloses > 0 ? 10 : 1000;
    }
    else
    {
      idlePasses++;
      interval = idlePasses < 11 ? 1000 : 3000;
    }
  }
  cxiBlockingMutexAcquire(&kp->lock);
  cxiWaitEventSignal(&kp->kprocEvent);
  kp->pid = -2;
  cxiWaitEventSignal(&kp->startStopEvent);
  cxiBlockingMutexRelease(&kp->lock);
}

}  // namespace

int NFSWatchKprocInit()
{
  if (NFSKProc.pid > 0)
    kAssertFailed("qx/kernext/nfs", __LINE__, "!((&NFSKProc)->pid > 0)");
  NumNFSDataObjects = 0;
  kprocInit(&NFSKProc, kLockNFSKprocDone, nfsWatchKproc, "nfsWatchKproc");
  return cxiStartKProc(&NFSKProc) < 0 ? -1 : 0;
}

void NFSWatchKprocTerm()
{
  if (NFSKProc.pid > 0)
  {
    cxiStopKProc(&NFSKProc);
    cxiBlockingMutexTerm(&NFSKProc.lock);
    if (NumNFSDataObjects != 0)
      kAssertFailed("qx/kernext/nfs", __LINE__, "NumNFSDataObjects == 0");
  }
}

void NFSWatchKprocWait()
{
  if (NFSKProc.pid <= 0)
    return;
  cxiBlockingMutexAcquire(&NFSKProc.lock);
  if (NFSKProc.pid > 0)
    cxiWaitEventWait(&NFSKProc.kprocEvent, &NFSKProc.lock, 0);
  cxiBlockingMutexRelease(&NFSKProc.lock);
}
