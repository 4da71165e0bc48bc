#include "qx/kernext/nfs.h"

#include <string.h>

#include "qx/kernext/brix.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/linux/swapd.h"

cxiKProcData_t NFSKProc = {-2, {}, {}, {}, 0, 0, nullptr, nullptr, nullptr, 0};
int32_t NumNFSDataObjects = 0;
KNFSOpenStats kNFSOpenStats;
int32_t MaxOpenNFSFiles = 1000;
int32_t MinOpenNFSFiles = 100;
int32_t NFSWatchInterval = 1000;
#ifdef KOVA_TEST_HOOKS
int32_t NFSWatchPaused = 0;
#endif
// Empty from the start, so that a walk before the watch process starts
// finds nothing.
NFSData NFSLRUHead = {&NFSLRUHead, &NFSLRUHead, {0, 0}, nullptr, 0, -1, {}, 0, 0, {}, 0};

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

// Inserts an unlinked entry at the least recently used end (after the
// head).
void nfsMakeLRU(NFSData *nfsP)
{
  nfsP->nextP = NFSLRUHead.nextP;
  nfsP->prevP = &NFSLRUHead;
  NFSLRUHead.nextP->prevP = nfsP;
  NFSLRUHead.nextP = nfsP;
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
  // The open of a mount that went is closed on that mount's record, while
  // the catalog has it: the layer may count the node as another mount's
  // by now, whose versions may repeat the earlier mount's.
  const bool layerCloses = nfsP->vinfo.oiP != 0 && nfsP->mountGone == 0;
  const int rc = cxiCloseNFS(nfsP->osNodeP, layerCloses ? &nfsP->vinfo : nullptr);
  // A node the layer's mounts no longer hold (forgotten by the kernel,
  // or found by inode and never shown to it): the open is still in use
  // and would keep its file open in the daemon for good.
  if ((rc != 0 || !layerCloses) && nfsP->vinfo.oiP != 0 && nfsP->vinfo.viInUse != 0 && nfsP->openMountId != 0)
    closeNFSOnMount(nfsP->openMountId, nfsP->osNodeP, &nfsP->vinfo);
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
  const auto *vfsP = static_cast<const kovaVfsData_t *>(cxiGetPvP(nfsP->osNodeP));
  return vfsP != nullptr && vfsP->mountVersion[index] != nfsP->vinfo.openMountVersion;
}

// Whether an entry was released at or before the cutoff.
bool releasedBy(const NFSData *nfsP, const cxiTimeStruc_t &cutoff)
{
  return nfsP->releaseTime.tv_sec < cutoff.tv_sec ||
         (nfsP->releaseTime.tv_sec == cutoff.tv_sec && nfsP->releaseTime.tv_nsec <= cutoff.tv_nsec);
}

// One pass from the least recently used end over at most the n entries
// counted at its start: busy and kept entries move to the other end, idle
// ones close while the cache is over its limit or once released by the
// cutoff; the first idle entry released later ends the pass (every later
// one was released more recently).  *countedP the entries counted; the
// number closed because the cache was over its limit.
int watchPass(const cxiTimeStruc_t &cutoff, int32_t *countedP)
{
  int overLimitCloses = 0;
  brix_nfs_lock();
  const int32_t n = NumNFSDataObjects;
  *countedP = n;
  for (int32_t i = 0; i < n && !listEmpty(); i++)
  {
    NFSData *nfsP = NFSLRUHead.nextP;
    nfsUnlink(nfsP);
    if (nfsP->refCount > 0 || (nfsP->vcmRights & NFS_VCM_KEEP) != 0)
      nfsMakeMRU(nfsP);
    else if (NumNFSDataObjects > MaxOpenNFSFiles || releasedBy(nfsP, cutoff))
    {
      overLimitCloses += NumNFSDataObjects > MaxOpenNFSFiles ? 1 : 0;
      NumNFSDataObjects--;
      CloseNFS(nfsP);
    }
    else
    {
      nfsMakeLRU(nfsP);
      break;
    }
  }
  brix_nfs_unlock();
  return overLimitCloses;
}

// The cutoff of a pass: entries released by then are old enough to close,
// sooner when the cache is crowded.
cxiTimeStruc_t passCutoff()
{
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  const uint32_t age = NumNFSDataObjects > MaxOpenNFSFiles - MinOpenNFSFiles ? 1 : 3;
  now.tv_sec = now.tv_sec > age ? now.tv_sec - age : 0;
  return now;
}

// The sleep before the next pass: short while the cache was over its
// limit, longer once passes keep finding it empty.
int nextInterval(int32_t n, int overLimitCloses, int *idlePassesP)
{
  if (n > 0)
  {
    *idlePassesP = 0;
    return overLimitCloses > 0 ? 10 : 1000;
  }
  ++*idlePassesP;
  return *idlePassesP < 11 ? 1000 : 3000;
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
    int32_t n = 0;
    int overLimitCloses = 0;
#ifdef KOVA_TEST_HOOKS
    if (__atomic_load_n(&NFSWatchPaused, __ATOMIC_ACQUIRE) == 0)
#endif
      overLimitCloses = NFSWatchPass(&n);
    cxiBlockingMutexAcquire(&kp->lock);
    cxiWaitEventSignal(&kp->kprocEvent);
    cxiBlockingMutexRelease(&kp->lock);
    interval = nextInterval(n, overLimitCloses, &idlePasses);
    __atomic_store_n(&NFSWatchInterval, interval, __ATOMIC_RELAXED);
  }
  cxiBlockingMutexAcquire(&kp->lock);
  cxiWaitEventSignal(&kp->kprocEvent);
  kp->pid = -2;
  cxiWaitEventSignal(&kp->startStopEvent);
  cxiBlockingMutexRelease(&kp->lock);
}

}  // namespace

int NFSWatchPass(int32_t *countedP)
{
  return watchPass(passCutoff(), countedP);
}

int NFSNextInterval(int32_t n, int overLimitCloses, int idlePasses)
{
  return nextInterval(n, overLimitCloses, &idlePasses);
}

Errno GetNFS(void *osNodeP, BRIXVInfo **vinfoPP, int32_t *flagsP)
{
  if (NFSKProc.pid <= 0)
    kAssertFailed(kNfsSrc, __LINE__, "((&NFSKProc)->pid > 0)");
  if (osNodeP == nullptr)
    kAssertFailed(kNfsSrc, __LINE__, "vP != __null");
  *vinfoPP = nullptr;
  brix_nfs_lock();
  auto *nfsP = static_cast<NFSData *>(cxiGetNfsP(osNodeP));
  if (nfsP != nullptr)
  {
    nfsP->refCount++;
    nfsP->modeFlags |= *flagsP & 0x3;
  }
  else
  {
    nfsP = static_cast<NFSData *>(cxiMallocPinned(sizeof(NFSData)));
    if (nfsP == nullptr)
    {
      brix_nfs_unlock();
      return 12;
    }
    VinfoInit(&nfsP->vinfo);
    nfsP->vinfo.viInUse = 1;
    nfsP->vinfo.viIsNFS = 1;
    nfsP->vinfo.oiP = 0;
    nfsP->releaseTime = cxiTimeStruc_t{0, 0};
    nfsP->refCount = 1;
    nfsP->osNodeP = osNodeP;
    nfsP->modeFlags = *flagsP;
    nfsMakeMRU(nfsP);
    NumNFSDataObjects++;
    cxiOpenNFS(osNodeP);
    cxiSetNfsP(osNodeP, nfsP);
    nfsP->vcmRights = 0;
    nfsP->mountGone = 0;
    memset(nfsP->reserved, 0, sizeof(nfsP->reserved));
    nfsP->openMountId = 0;
  }
  *vinfoPP = &nfsP->vinfo;
  *flagsP = nfsP->modeFlags;
  brix_nfs_unlock();
  return 0;
}

Errno ReleaseNFS(void *osNodeP)
{
  if (osNodeP == nullptr)
    return 22;
  brix_nfs_lock();
  auto *nfsP = static_cast<NFSData *>(cxiGetNfsP(osNodeP));
  if (nfsP == nullptr)
  {
    brix_nfs_unlock();
    return 2;
  }
  if (--nfsP->refCount < 0)
    kAssertFailed(kNfsSrc, __LINE__, "nfsP->refCount >= 0");
  if (nfsP->refCount == 0)
  {
    nfsUnlink(nfsP);
    if (nfsP->mountGone != 0)
    {
      // Its mount went while it was borrowed: nothing may find it again.
      nfsP->vcmRights = 0;
      NumNFSDataObjects--;
      CloseNFS(nfsP);
    }
    else if (NumNFSDataObjects <= MaxOpenNFSFiles - MinOpenNFSFiles || (nfsP->vcmRights & NFS_VCM_KEEP) != 0)
    {
      cxiGetTOD(&nfsP->releaseTime);
      nfsMakeMRU(nfsP);
    }
    else
    {
      NumNFSDataObjects--;
      CloseNFS(nfsP);
    }
  }
  brix_nfs_unlock();
  return 0;
}

void CloseNFSnow(void *osNodeP)
{
  brix_nfs_lock();
  auto *nfsP = static_cast<NFSData *>(cxiGetNfsP(osNodeP));
  if (nfsP != nullptr)
  {
    if (nfsP->refCount != 0)
      kAssertFailed(kNfsSrc, __LINE__, "nfsP->refCount == 0");
    nfsUnlink(nfsP);
    NumNFSDataObjects--;
    CloseNFS(nfsP);
  }
  brix_nfs_unlock();
}

int kovaGetNFS(void *osNodeP, BRIXVInfo **vinfoPP, int32_t *flagsP)
{
  return PelixToVorixErrno(GetNFS(osNodeP, vinfoPP, flagsP));
}

int kovaReleaseNFS(void *osNodeP)
{
  return PelixToVorixErrno(ReleaseNFS(osNodeP));
}

int kxGetNFSWatchPid()
{
  return NFSKProc.pid;
}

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

void closeMountNFS(const kovaVfsData_t *vfsP)
{
  if (vfsP == nullptr)
    return;
  brix_nfs_lock();
  // As in cleanupStaleNFS: at most the entries counted at the start.
  int32_t n = NumNFSDataObjects;
  for (int32_t i = 0; i < n && !listEmpty(); i++)
  {
    NFSData *nfsP = NFSLRUHead.nextP;
    nfsUnlink(nfsP);
    const bool mine = nfsP->vinfo.oiP != 0 && nfsP->openMountId != 0 ? nfsP->openMountId == vfsP->mountId
                                                                      : cxiGetPvP(nfsP->osNodeP) == vfsP;
    if (mine)
      nfsP->mountGone = 1;
    if (mine && nfsP->refCount == 0)
    {
      // The mount's rights on the file end with the mount.
      nfsP->vcmRights = 0;
      NumNFSDataObjects--;
      CloseNFS(nfsP);
      continue;
    }
    nfsMakeMRU(nfsP);
  }
  brix_nfs_unlock();
}
