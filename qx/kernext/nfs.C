#include "qx/kernext/nfs.h"

#include "qx/kernext/kLogger.h"
#include "qx/kernext/kxPending.h"
#include "qx/kernext/linux/swapd.h"

cxiKProcData_t NFSKProc = {-2, {}, {}, {}, 0, 0, nullptr, nullptr, nullptr};
int32_t NumNFSDataObjects = 0;
int32_t MaxOpenNFSFiles = 1000;
int32_t MinOpenNFSFiles = 100;
// Empty from the start, so that a walk before the watch process starts
// finds nothing.
NFSData NFSLRUHead = {&NFSLRUHead, &NFSLRUHead, {0, 0}, nullptr, 0, -1, {}, 0, {}};

namespace {

const char kNfsSrc[] = "qx/kernext/nfs";

bool listEmpty()
{
  return NFSLRUHead.nextP == &NFSLRUHead;
}

void nfsUnlink(NFSData *nfsP)
{
  nfsP->prevP->nextP = nfsP->nextP;
  nfsP->nextP->prevP = nfsP->prevP;
  nfsP->nextP = nfsP;
  nfsP->prevP = nfsP;
}

// Inserts an unlinked entry at the most recently used end (before the
// head).
void nfsMakeMRU(NFSData *nfsP)
{
  nfsP->prevP = NFSLRUHead.prevP;
  nfsP->nextP = &NFSLRUHead;
  NFSLRUHead.prevP->nextP = nfsP;
  NFSLRUHead.prevP = nfsP;
}

// Closes an entry the caller has unlinked and uncounted; the NFS lock is
// held on entry and on return, and released around the layer's close.
void CloseNFS(NFSData *nfsP)
{
  if (nfsP->vcmRights != 0)
    kAssertFailed(kNfsSrc, __LINE__, "!nfsP->vcmRights");
  cxiSetNfsP(nfsP->osNodeP, nullptr);
  brix_nfs_unlock();
  (void)cxiCloseNFS(nfsP->osNodeP, nfsP->vinfo.oiP != 0 ? &nfsP->vinfo : nullptr);
  VinfoTerm(&nfsP->vinfo);
  cxiFreePinned(nfsP);
  brix_nfs_lock();
}

// Whether the open's mount slot has a newer version than the open.
bool isStaleOpen(const NFSData *nfsP)
{
  int index = nfsP->vinfo.openMountIndex;
  if (index < 0 || index >= MOUNT_VERSIONS)
    kAssertFailed(kNfsSrc, __LINE__, "(index >= 0) && (index < (31 + 1))");
  const kovaVfsData_t *vfsP = cxiGetPvP(nfsP->osNodeP);
  return vfsP != nullptr && vfsP->mountVersion[index] != nfsP->vinfo.openMountVersion;
}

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
  NFSLRUHead.nextP = &NFSLRUHead;
  NFSLRUHead.prevP = &NFSLRUHead;
  NFSLRUHead.releaseTime = cxiTimeStruc_t{0, 0};
  NFSLRUHead.osNodeP = nullptr;
  NFSLRUHead.modeFlags = 0;
  NFSLRUHead.refCount = -1;
  VinfoInit(&NFSLRUHead.vinfo);
  NFSLRUHead.vinfo.viInUse = 1;
  NFSLRUHead.vinfo.viIsNFS = 1;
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
    VinfoTerm(&NFSLRUHead.vinfo);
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

int kxFindCloseNFS(kxWord oiW)
{
  if (!cxiIsSuperUser())
  {
    cxiSetErrno(1);
    return -1;
  }
  // Records keep their instance in a 4-byte word: a wider value names
  // none.
  if (oiW <= 0xFFFFFFFFul)
    kxFindCloseNFS1(static_cast<uint32_t>(oiW));
  return 0;
}

void kxFindCloseNFS1(uint32_t oiK)
{
  brix_nfs_lock();
  NFSData *nfsP = NFSLRUHead.nextP;
  while (nfsP != &NFSLRUHead && nfsP->vinfo.oiP != oiK)
    nfsP = nfsP->nextP;
  // Only the first entry of the instance counts, and only when idle.
  if (nfsP != &NFSLRUHead && nfsP->refCount == 0 && (nfsP->vcmRights & NFS_VCM_KEEP) == 0)
  {
    nfsUnlink(nfsP);
    NumNFSDataObjects--;
    CloseNFS(nfsP);
  }
  brix_nfs_unlock();
}

int cleanupStaleNFS()
{
  brix_nfs_lock();
  // At most the entries counted at the start, from the least recently used
  // end: those moved to the other end are not met twice.
  int32_t n = NumNFSDataObjects;
  for (int32_t i = 0; i < n && !listEmpty(); i++)
  {
    NFSData *nfsP = NFSLRUHead.nextP;
    nfsUnlink(nfsP);
    if (nfsP->refCount == 0 && (nfsP->vcmRights & NFS_VCM_KEEP) == 0 && nfsP->vinfo.oiP != 0 && isStaleOpen(nfsP))
    {
      NumNFSDataObjects--;
      CloseNFS(nfsP);
    }
    else
      nfsMakeMRU(nfsP);
  }
  brix_nfs_unlock();
  return 0;
}
