#include "qx/kernext/linux/swapd.h"

#include "qx/kernext/brixnode.h"

#include "qx/kernext/base/kLogger.h"

cxiBlockingMutex_t pelix_nfs_lock;
cxiBlockingMutex_t pelix_mounts_lock;
cxiBlockingMutex_t SegmentLock;
cxiBlockingMutex_t MmapLockWord;
cxiBlockingMutex_t VinfoListLock;
cxiBlockingMutex_t SharedMemoryLock;

void brix_lock_init()
{
  cxiBlockingMutexInit(&pelix_nfs_lock, kLockNFS);
  cxiBlockingMutexInit(&pelix_mounts_lock, kLockMountList);
  cxiBlockingMutexInit(&SegmentLock, kLockSharedSegment);
  cxiBlockingMutexInit(&MmapLockWord, kLockMMAP);
  cxiBlockingMutexInit(&VinfoListLock, kLockVinfoList);
  cxiBlockingMutexInit(&SharedMemoryLock, kLockSharedMemoryAlloc);
}

void brix_lock_term()
{
  cxiBlockingMutexTerm(&pelix_nfs_lock);
  cxiBlockingMutexTerm(&pelix_mounts_lock);
  cxiBlockingMutexTerm(&SegmentLock);
  cxiBlockingMutexTerm(&MmapLockWord);
  cxiBlockingMutexTerm(&VinfoListLock);
  cxiBlockingMutexTerm(&SharedMemoryLock);
}

void brix_nfs_lock()
{
  cxiBlockingMutexAcquire(&pelix_nfs_lock);
}

void brix_nfs_unlock()
{
  cxiBlockingMutexRelease(&pelix_nfs_lock);
}

void brix_mounts_lock()
{
  cxiBlockingMutexAcquire(&pelix_mounts_lock);
}

void brix_mounts_unlock()
{
  cxiBlockingMutexRelease(&pelix_mounts_lock);
}

// The swapper.  Its chain of nodes waiting for pruning is circular, headed
// by a dummy node; a node whose links point to itself is not queued.
cxiKProcData_t SwapdKProc = {-2, {}, {}, {}, 0, 0, nullptr, nullptr, nullptr, 0};

namespace {

constexpr uint32_t kNodeQueuedFlag = 0x100;  // bit 8 of the node's flags

kovaNode_t pruneDCacheChain;
int sgLocalIdInProgress = -1;
uint32_t uncacheWaits = 0;

bool chainEmpty()
{
  return pruneDCacheChain.pruneNextP == &pruneDCacheChain;
}

void chainUnlink(kovaNode_t *n)
{
  n->prunePrevP->pruneNextP = n->pruneNextP;
  n->pruneNextP->prunePrevP = n->prunePrevP;
  n->pruneNextP = n;
  n->prunePrevP = n;
}

void chainInsertHead(kovaNode_t *n)
{
  n->pruneNextP = pruneDCacheChain.pruneNextP;
  n->prunePrevP = &pruneDCacheChain;
  pruneDCacheChain.pruneNextP->prunePrevP = n;
  pruneDCacheChain.pruneNextP = n;
}

// Called and returns with the swapper mutex held.  With a stripe-group id,
// only that file system's nodes are processed; nodes of other file systems
// stay queued for the swapper.
void pruneDCacheEntries(int sgLocalId, bool invalidate, bool progress)
{
  kovaNode_t *skipped = nullptr;  // first node left queued in this pass
  while (!chainEmpty())
  {
    kovaNode_t *n = pruneDCacheChain.pruneNextP;
    if (n == skipped)
      break;
    chainUnlink(n);
    if (sgLocalId != -1 && n->sgLocalId != sgLocalId)
    {
      // Keep it for later, at the tail, and stop once we are round.
      n->prunePrevP = pruneDCacheChain.prunePrevP;
      n->pruneNextP = &pruneDCacheChain;
      pruneDCacheChain.prunePrevP->pruneNextP = n;
      pruneDCacheChain.prunePrevP = n;
      if (skipped == nullptr)
        skipped = n;
      continue;
    }
    if (progress)
      sgLocalIdInProgress = n->sgLocalId;
    cxiBlockingMutexRelease(&SwapdKProc.lock);
#ifdef KOVA_TEST_HOOKS
    if (progress && swapdPruneHoldP != nullptr)
      swapdPruneHoldP();
#endif
    if (invalidate)
      n->invalidateOSNode(0x40000);
    else
      n->flags &= ~kNodeQueuedFlag;
    cxiPutOSNode(n->osNodeP);
    cxiBlockingMutexAcquire(&SwapdKProc.lock);
    if (progress)
      sgLocalIdInProgress = -1;
  }
}

void Swapd(void *argP)
{
  auto *kp = static_cast<cxiKProcData_t *>(argP);
  cxiBlockingMutexAcquire(&kp->lock);
  while (!kp->terminate)
  {
    cxiWaitEventWait(&kp->kprocEvent, &kp->lock, CXI_WAIT_INTERRUPTIBLE);
    if (!kp->terminate)
      pruneDCacheEntries(-1, true, true);
  }
  pruneDCacheEntries(-1, false, true);
  kp->pid = -2;
  cxiWaitEventSignal(&kp->startStopEvent);
  cxiBlockingMutexRelease(&kp->lock);
}

}  // namespace

#ifdef KOVA_TEST_HOOKS
void (*swapdPruneHoldP)() = nullptr;
#endif

SwapdStats swapdStats()
{
  cxiBlockingMutexAcquire(&SwapdKProc.lock);
  const SwapdStats s = {sgLocalIdInProgress, uncacheWaits};
  cxiBlockingMutexRelease(&SwapdKProc.lock);
  return s;
}

void kprocInit(cxiKProcData_t *kp, int lockId, void (*fn)(void *), const char *name)
{
  cxiBlockingMutexInit(&kp->lock, lockId);
  cxiWaitEventInit(&kp->kprocEvent);
  cxiWaitEventInit(&kp->startStopEvent);
  kp->startWord = 0;
  kp->terminate = 0;
  kp->pid = -2;
  kp->fnP = fn;
  kp->fnArgP = kp;
  kp->nameP = name;
  kp->priority = 0;
}

int kovaSwapdInit()
{
  if (SwapdKProc.pid > 0)
    kAssertFailed("qx/kernext/linux/swapd", __LINE__, "!((&SwapdKProc)->pid > 0)");
  pruneDCacheChain.pruneNextP = &pruneDCacheChain;
  pruneDCacheChain.prunePrevP = &pruneDCacheChain;
  sgLocalIdInProgress = -1;
  kprocInit(&SwapdKProc, kLockSwapd, Swapd, "kovaSwapdKproc");
  return cxiStartKProc(&SwapdKProc) < 0 ? -1 : 0;
}

void kovaSwapdTerm()
{
  if (SwapdKProc.pid > 0)
  {
    cxiStopKProc(&SwapdKProc);
    cxiBlockingMutexTerm(&SwapdKProc.lock);
  }
}

int kovaSwapdEnqueue(kovaNode_t *nodeP)
{
  if (SwapdKProc.pid < 1)
    return 0;
  if (nodeP == nullptr)
    kAssertFailed("qx/kernext/linux/swapd", __LINE__, "nodeP != NULL");
  cxiBlockingMutexAcquire(&SwapdKProc.lock);
  if (nodeP->pruneNextP == nodeP)
  {
    int refCount = cxiRefOSNode(nodeP->osNodeP);
    if (refCount <= 1)
      kAssertFailed("qx/kernext/linux/swapd", __LINE__, "refCount > 1");
    chainInsertHead(nodeP);
  }
  cxiWaitEventSignal(&SwapdKProc.kprocEvent);
  cxiBlockingMutexRelease(&SwapdKProc.lock);
  return 0;
}

void kovaSwapdDequeue(kovaNode_t *nodeP)
{
  cxiBlockingMutexAcquire(&SwapdKProc.lock);
  bool queued = nodeP->pruneNextP != nodeP;
  if (queued)
    chainUnlink(nodeP);
  nodeP->flags &= ~kNodeQueuedFlag;
  cxiBlockingMutexRelease(&SwapdKProc.lock);
  // Only a node that was queued holds the reference taken at enqueue.
  if (queued)
    cxiPutOSNode(nodeP->osNodeP);
}

void finishDCachePruning(int sgLocalId)
{
  cxiBlockingMutexAcquire(&SwapdKProc.lock);
  if (!chainEmpty())
  {
    if (SwapdKProc.pid < 1)
      pruneDCacheEntries(sgLocalId, false, false);
    else
    {
      cxiWaitEventSignal(&SwapdKProc.kprocEvent);
      cxiBlockingMutexRelease(&SwapdKProc.lock);
      cxiSleep(1000);
      cxiBlockingMutexAcquire(&SwapdKProc.lock);
      if (!chainEmpty())
        pruneDCacheEntries(sgLocalId, false, false);
    }
  }
  if (sgLocalIdInProgress == sgLocalId)
    uncacheWaits++;
  while (sgLocalIdInProgress == sgLocalId)
  {
    cxiBlockingMutexRelease(&SwapdKProc.lock);
    cxiSleep(1000);
    cxiBlockingMutexAcquire(&SwapdKProc.lock);
  }
  cxiBlockingMutexRelease(&SwapdKProc.lock);
}
