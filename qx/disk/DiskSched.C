#include "qx/disk/DiskSched.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/TickTime.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cxi/cxi.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskFlush.h"
#include "qx/disk/NsdAccess.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/disk/fserrlog.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const MutexName DiskSchedMutexName = 40;  // "Disk scheduling"
const CondvarName DiskQuiesceCondName = 19;  // "Disk quiesce"
const int WaitDiskQuiesce = 7 * 1024 + 2;
const int WaitDiskErrRecovery = 7 * 1024 + 3;
const int WaitDiskOverlap = 7 * 1024 + 5;
const int WaitDiskFileSlot = 7 * 1024 + 6;

TriggerPoint ignoreIO("ignoreIO", "Stop starting I/O");

const char *const bufferTypeNames[PBT_MAX] = {
  "??", "free", "metadata", "temp", "diskDesc", "sgDesc", "data", "indBlock", "inode", "LLData",
  "LLIndBlock", "LLInode", "allocSeg", "iallocSeg", "logData", "logDesc", "logRecov", "logWrap",
  "iscan", "fileset", "NSDserver"};

int kStartIO(MBDoDiskIOParms *doioP, uint64_t sector)
{
  return kxStartIO(ioWord(doioP), static_cast<uint32_t>(sector), static_cast<uint32_t>(sector >> 32));
}
// A request that ends on the thread that started it (a file or NSD
// transfer, or one refused before any transfer) is queued by that thread
// itself.  A parent is filled and collected by one thread, one request at
// a time (below), and the host's start command returns only once its
// request is queued: while this thread queues, nothing else touches the
// queue and nobody waits on it, so the append needs neither the host's
// lock nor its wake-up, and a file transfer costs no exchange with the
// host.  A waiter, which that rule rules out, is left to the host, which
// wakes it.
int kQueueCompletedIO(MBDoDiskIOParms *doioP, MBIOParms *parentP)
{
  if (__atomic_load_n(&parentP->completionWaiting, __ATOMIC_ACQUIRE) != 0)
    return kxQueueCompletedIO(ioWord(doioP), ioWord(parentP));
  completionAppend(parentP, doioP, ioPtr<MBDoDiskIOParms>, [](const MBDoDiskIOParms *p) { return ioWord(p); });
  return 0;
}

// A request's parent is filled and collected by one daemon thread, one
// request at a time, and the host's start and queue commands (27, 25)
// return only once the request's completion is on the parent's queue.  So
// when this thread comes to collect and finds a completion queued, no host
// call touches the queue any more and the thread takes the head itself: a
// transfer on the host costs one exchange with it, not two.  Only an empty
// queue (a request the host has not finished) needs the host's wait.
int kAwaitIOCompletion(MBIOParms *parentP, MBDoDiskIOParms **doioPP)
{
  if (__atomic_load_n(&parentP->nCompleted, __ATOMIC_ACQUIRE) > 0)
  {
    *doioPP = completionTakeHead(parentP, ioPtr<MBDoDiskIOParms>);
    if (*doioPP != nullptr)
      return 0;
  }
  uint32_t w = 0;
  int rc = kxAwaitIOCompletion(ioWord(parentP), &w);
  *doioPP = rc == 0 ? ioPtr<MBDoDiskIOParms>(w) : nullptr;
  return rc;
}
int kGetDiskInfo(uint64_t devId, DiskInfoReply *replyP)
{
  return kxGetDiskInfo(&devId, replyP);
}

// The daemon is going down: the issuing thread ends here.
[[noreturn]] void endThreadAtShutdown()
{
  pthread_exit(nullptr);
}

// A disk that is a regular file now shorter than the disk's size: cut
// under the daemon, it no longer holds what the file system put past the
// cut, however well its first sectors still read.
bool fileCutShort(const Disk *d)
{
  if (d->devType != 'Z' || d->lanAttached || d->fileHandle < 0 || d->diskSize == DiskSizeUnknown)
    return false;
  struct stat st;
  const int64_t ss = d->getSectorSize();
  return fstat(d->fileHandle, &st) == 0 && S_ISREG(st.st_mode) && (st.st_size + ss - 1) / ss < d->diskSize;
}

// The recovery's test of a disk: one read of its descriptor sector from
// the error-path pools; 0 when the disk answers and holds its whole size.
[[nodiscard]] Errno readDiskDescForEio(Disk *d)
{
  Buffer *bufP = newBuffer(d->getSectorSize(), btDiskDesc, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  Errno err = d->doIO(DiskRead, d->diskIndex + 1, 1, 1, bufP, btDiskDesc, nullptr, nullptr, 0, IOF_ERROR_PATH,
                      0, 1, -1, 0);
  delete bufP;
  if (err == E_OK && fileCutShort(d))
    err = E_IO;
  return err;
}

// Reads or writes len bytes at offset through fd; the bytes moved in
// *doneP, the host's error (0 for none) as the result.  A read stops at the
// end of the file.
int transferAll(int op, int fd, char *p, int64_t len, int64_t offset, int64_t *doneP)
{
  while (*doneP < len)
  {
    const int64_t done = *doneP;
    ssize_t n = op == DiskWrite ? pwrite(fd, p + done, static_cast<size_t>(len - done), offset + done)
                                : pread(fd, p + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      break;
    *doneP += n;
  }
  return 0;
}

// Writes the pieces of iov, one after the other, at offset through fd;
// the bytes written in *doneP, the host's error (0 for none) as the
// result.  A short write is continued from where it stopped.
int writeAllV(int fd, struct iovec *iov, int n, int64_t offset, int64_t *doneP)
{
  int at = 0;
  while (at < n)
  {
    ssize_t w = pwritev(fd, iov + at, n - at, offset + *doneP);
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0)
      return errno;
    if (w == 0)
      break;
    *doneP += w;
    for (; at < n && static_cast<size_t>(w) >= iov[at].iov_len; at++)
      w -= static_cast<ssize_t>(iov[at].iov_len);
    if (at < n)
    {
      iov[at].iov_base = static_cast<char *>(iov[at].iov_base) + w;
      iov[at].iov_len -= static_cast<size_t>(w);
    }
  }
  return 0;
}

int64_t nanos(const HiResTime &t)
{
  return static_cast<int64_t>(t.tv_sec) * NSEC_PER_SEC + t.tv_nsec;
}

}  // namespace

DiskKernelCalls DiskSched::kernelCalls = {kStartIO, kQueueCompletedIO, kAwaitIOCompletion, kGetDiskInfo};
MBDoDiskIOParms *DiskSched::LastIOStartedP = nullptr;
uint64_t DiskSched::nCarriedWrites = 0;
int (*DiskSched::directTransferGateP)(const MBDoDiskIOParms *doioP) = nullptr;
int DiskSched::retryLclAccessInterval = 300;
bool (*DiskSched::sgLclAccessRetryDueHookP)(StripeGroup *sgP) = nullptr;
void (*DiskSched::sgReDiscoverLocalAccessHookP)(StripeGroup *sgP) = nullptr;
int32_t DiskSched::IOCountDetail[IOCountRows][PBT_MAX][2];
int32_t DiskSched::IOSizeDetail[IOSizeRows][PBT_MAX][2];

const char *BufferTypeName(int bufType)
{
  return bufferTypeCounted(bufType) ? bufferTypeNames[bufType] : "??";
}

const char *ioState2String(int32_t s)
{
  switch (s)
  {
    case ioAll: return "all I/O";
    case ioErrRecoveryOnly: return "error recovery";
    case ioQuiescing: return "quiescing";
    default: return "??";
  }
}

// ---- The in-progress list

void DiskReqQueue::enqueue(MBDoDiskIOParms *doioP)
{
  doioP->qNextP = 0;
  doioP->qPrevP = tailP;
  if (tailP != 0)
    ioPtr<MBDoDiskIOParms>(tailP)->qNextP = ioWord(doioP);
  else
    headP = ioWord(doioP);
  tailP = ioWord(doioP);
  nQueued++;
}

void DiskReqQueue::remove(MBDoDiskIOParms *doioP)
{
  if (doioP->qPrevP != 0)
    ioPtr<MBDoDiskIOParms>(doioP->qPrevP)->qNextP = doioP->qNextP;
  else
    headP = doioP->qNextP;
  if (doioP->qNextP != 0)
    ioPtr<MBDoDiskIOParms>(doioP->qNextP)->qPrevP = doioP->qPrevP;
  else
    tailP = doioP->qPrevP;
  doioP->qNextP = doioP->qPrevP = 0;
  nQueued--;
}

bool DiskReqQueue::contains(const MBDoDiskIOParms *doioP) const
{
  for (uint32_t w = headP; w != 0; w = ioPtr<MBDoDiskIOParms>(w)->qNextP)
    if (ioPtr<MBDoDiskIOParms>(w) == doioP)
      return true;
  return false;
}

// ---- Construction

DiskSched::DiskSched(Disk *diskP, Errno *errP)
  : mutex(DiskSchedMutexName), quiesceCond(&mutex, DiskQuiesceCondName)
{
  dP = ioWord(diskP);
  devId[0] = devId[1] = 0;
  nDirectIOs = 0;
  kernelDirectIOs = 0;
  kernelDirectBytes = 0;
  inProgress.init();
  ioState = ioAll;
  queueDepth[0] = 0;
  lastUtilUpdate[0] = HiResTime();
  memset(fileSlots, 0, sizeof fileSlots);
  lastFileSeq = 0;
  writesDone = writesFlushed = 0;
  dataWritesDone = dataWritesFlushed = 0;
  otherWritesDone = otherWritesFlushed = 0;
  flushFailed = 0;
  flushFailures = 0;
  memset(lostSpans, 0, sizeof lostSpans);
  nLostSpans = 0;
  lostSpansVersion = 0;
  memset(freshWrites, 0, sizeof freshWrites);
  freshOverflowUpTo = 0;
  resetStats();
  enrollForFlush(this);
  *errP = E_OK;
}

DiskSched::~DiskSched()
{
  withdrawFromFlush(this);
  LOGASSERT_TEXT(inProgress.getNQueued() == 0, "inProgress.getNQueued() == 0");
}

Disk *DiskSched::getDisk() const { return ioPtr<Disk>(dP); }

bool DiskSched::leftOutOfFlushes() const
{
  if (__atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) == 0)
    return false;
  const Disk *d = getDisk();
  return d != nullptr && d->sgP != nullptr && sgDiskUnavailableHookP(d->sgP, d->diskIndex);
}

void DiskSched::setDiskInfo()
{
  mutex.acquire();
  devId[0] = getDisk()->devId[0];
  devId[1] = getDisk()->devId[1];
  ioState = ioAll;
  mutex.release();
}

// ---- Starting

void DiskSched::countStart(const MBDoDiskIOParms *doioP, const MBIOParms *parentP)
{
  int j = parentP->bufType;
  LOGASSERT_TEXT(bufferTypeCounted(j), "j >= 0 && j < PBT_MAX");
  LOGASSERT_TEXT(doioP->op >= 0 && doioP->op <= 1, "doioP->op >= 0 && doioP->op <= 1");
  Thread *thP = Thread::currentThP();
  int row = thP == nullptr ? 0 : thP->name;
  if (row > IOCountRows - 1 || row < 0)
    row = IOCountRows - 1;
  int size = parentP->nSectors < IOSizeRows - 1 ? parentP->nSectors : IOSizeRows - 1;
  __atomic_add_fetch(&IOCountDetail[row][j][doioP->op], 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&IOSizeDetail[size][j][doioP->op], 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&ioCountByType[0][j][doioP->op], 1, __ATOMIC_RELAXED);
}

void DiskSched::schedule(MBDoDiskIOParms *doioP, WriteKind kind)
{
  MBIOParms *parentP = ioPtr<MBIOParms>(doioP->parentP);
  const RepDiskAddr *repP = ioPtr<RepDiskAddr>(parentP->repDAsP);
  doioP->diskAddr = repP[doioP->daIndex].extract(doioP->replicaIndex);
  doioP->startTime = HiResTime::now();
  countStart(doioP, parentP);
  if (parentP->bufP != 0 && PagePoolP != nullptr)
    PagePoolP->startIO(ioPtr<Buffer>(parentP->bufP));
  // A flush point: whatever was written before it is durable first; a
  // write made behind: the data written before it; data and a fresh
  // write: nothing.
  Errno flushErr = E_OK;
  FailedFlushes failed;
  if (doioP->op == DiskWrite)
    switch (writeDurability(parentP->bufType, kind))
    {
      case WriteDurability::onCompletion:
        flushErr = flushWrittenDisks(false, AnyFileFresh, &failed);
        break;
      case WriteDurability::behind:
        flushErr = flushWrittenDisks(true, parentP->tag64, &failed);
        break;
      case WriteDurability::logBehind:
        flushErr = flushWrittenDisksButLogBuffers(&failed);
        break;
      case WriteDurability::atNextFlush:
        break;
    }
  // A request that may not fail a disk (the descriptor's writes, made
  // under the manager's locks; a write served to an NSD client) takes none
  // down: a failure of its own file system's disks fails it as it is.
  if (flushErr != E_OK && !failed.list.empty())
    flushErr = settleFailedFlushes(failed, doioP->failDiskOnError != 0);

  mutex.acquire();
  LOGASSERT_TEXT(ioPtr<Disk>(doioP->dP) == getDisk(), "doioP->dP == dP");
  Disk *d = getDisk();
  doioP->schedP = ioWord(this);
  updateUtilization(doioP->startTime, 1, 0);
  doioP->maxRequestSectors = d->maxRequestSectors;
  doioP->trackBoundarySectors = d->trackBoundarySectors;
  doioP->sectorSize = d->getSectorSize();
  if (flushErr == E_OK)
    startIO(doioP);
  else
  {
    inProgress.enqueue(doioP);
    completeL(doioP, flushErr);
  }
  mutex.release();
}

// Completes the request with a code; mutex held.
void DiskSched::completeL(MBDoDiskIOParms *doioP, Errno err)
{
  doioP->err = err;
  doioP->endTime = HiResTime::now();
  kernelCalls.queueCompletedIO(doioP, ioPtr<MBIOParms>(doioP->parentP));
}

// The lease that lets this node write the disk: its file system's home
// cluster's, or for a disk outside a file system that this node serves to
// NSD clients the local cluster's. A node whose lease has run out may have
// been declared failed, with its log recovered by others: its transfers
// must wait for a new lease, or fail once the cluster is lost.
Errno DiskSched::haveDiskLease(int wait)
{
  Disk *d = getDisk();
  ClusterConfiguration *ccP = nullptr;
  if (d->sgP != nullptr)
    ccP = sgHomeClusterHookP != nullptr ? sgHomeClusterHookP(d->sgP) : nullptr;
  else if (d->servedByNsdServer)
    ccP = myClusterCfg();
  if (ccP == nullptr || !ccP->leaseState.useDiskLease)
    return E_OK;
  return ccP->checkLeaseForIO(wait != 0);
}

// The in-flight slot of a lease-fenced write: its home cluster's index,
// which is also the number of that cluster's dead-man switch, so the
// switch going off sees the writes made under that cluster's lease.
// A cluster past the last switch counts in the common slot.
int DiskSched::leaseSlot(StripeGroup *sgP)
{
  const ClusterConfiguration *ccP =
      sgP != nullptr && sgHomeClusterHookP != nullptr ? sgHomeClusterHookP(sgP) : nullptr;
  if (ccP == nullptr)
    return 0;
  return ccP->clusterIdx >= 0 && ccP->clusterIdx < DMS_COMMON_INDEX ? ccP->clusterIdx : DMS_COMMON_INDEX;
}

Errno DiskSched::nsdTransfer(MBDoDiskIOParms *doioP)
{
  Disk *d = getDisk();
  MBIOParms *parentP = ioPtr<MBIOParms>(doioP->parentP);
  int diskNum = doioP->diskAddr.getDiskNum();
  return nsdClientOps.nsdDoIO(d->nsdClientP, doioP->op, diskNum,
                              static_cast<int64_t>(doioP->diskAddr.getSector()),
                              parentP->nSectors * doioP->sectorSize, ioPtr<Buffer>(parentP->bufP),
                              ioPtr<char>(parentP->dataP), parentP->xmem, doioP->ioBufOffset,
                              parentP->tag32, parentP->tag64, &doioP->nsdServer);
}

void DiskSched::startIO(MBDoDiskIOParms *doioP)
{
  Disk *d = getDisk();
  StripeGroup *sgP = d->sgP;
  MBIOParms *parentP = ioPtr<MBIOParms>(doioP->parentP);
  inProgress.enqueue(doioP);

  Errno err = haveDiskLease(1);
  if (err != E_OK)
    return completeL(doioP, err);

  if (!d->isOnline())
  {
    if (sgP == nullptr)
      return completeL(doioP, E_IO);
    if (sgIsPanickedHookP(sgP))
      return completeL(doioP, E_PANIC);
    if (sgDiskUnavailableHookP(sgP, d->diskIndex))
      return completeL(doioP, E_DISK_UNAVAIL);
    if (!doioP->failDiskOnError)
      return completeL(doioP, E_IO);
    mutex.release();
    int diskIndex = d->diskIndex;
    Errno notOpen = E_DISK_NOT_OPEN;
    Errno answer = sgDiskFailedHookP(sgP, 1, &diskIndex, &notOpen);
    if (answer != E_OK)
      sgPanicHookP(sgP, __FILE__, __LINE__, answer, 0, 0);
    mutex.acquire();
    return completeL(doioP, answer == E_OK ? E_DISK_UNAVAIL : E_PANIC);
  }

  int64_t sector = static_cast<int64_t>(doioP->diskAddr.getSector());
  if (sector < 0 || sector + parentP->nSectors - 1 >= d->diskSize)
  {
    if (doioP->failDiskOnError && sgP != nullptr)
    {
      LogFSError(FSErrIORange, sgErrLogName(sgP), "d2 2", &doioP->diskAddr, parentP->nSectors,
                 parentP->bufType);
      return completeL(doioP, E_VALIDATE);
    }
    return completeL(doioP, 6);
  }

  if (ioState == ioQuiescing)
    return completeL(doioP, sgP != nullptr && sgIsPanickedHookP(sgP) ? E_PANIC : E_DISK_QUIESCING);

  LastIOStartedP = doioP;
  LOGASSERT_TEXT(doioP->sectorSize >= 512, "doioP->sectorSize >= 512");
  LOGASSERT_TEXT(parentP->nSectors > 0, "doioP->parentP->nSectors > 0");

  // A lost I/O for testing: the request never completes.
  if (ignoreIO.goesOffStanding())
    return;

  // A direct transfer of a pinned buffer (xmem names the pin) has its data
  // in the caller's buffer in the host, which this process cannot reach:
  // the host moves it on a file disk too.
  const bool directFile = d->devType == 'Z' && !d->lanAttached && parentP->hdr.msgType == MB_DISK_DIRECT_IO &&
                          parentP->xmem != 0;
  // Through a server the data would pass this process: the module moves
  // such a transfer through the cache instead.
  if (parentP->hdr.msgType == MB_DISK_DIRECT_IO && parentP->xmem != 0 && d->lanAttached)
    return completeL(doioP, E_DIRECT_NOT_HERE);
  if (d->devType != 'Z' || directFile)
  {
    mutex.release();
    doioP->ioPath = ioPathKernel;
    if (directFile)
      doioP->devId[1] |= static_cast<uint32_t>(CXI_FILE_DISK_DEV >> 32);
    if (doioP->dmsExempt)
      doioP->dmsIndex = DMS_COMMON_INDEX;
    else
    {
      LOGASSERT_TEXT(doioP->op == DiskWrite, "doioP->op == DiskWrite");
      int ft = d->getNsdDiskType();
      doioP->dmsIndex = ft == ftDLEASE ? leaseSlot(sgP) : DMS_COMMON_INDEX;
    }
    int rc = kernelCalls.startIO(doioP, static_cast<uint64_t>(sector));
    mutex.acquire();
    if (rc == 0)
      return;
    if (rc == E_DAEMON_DEATH)
    {
      mutex.release();
      endThreadAtShutdown();
    }
    return completeL(doioP, rc);
  }

  if (!d->lanAttached)
  {
    doioP->ioPath = ioPathFile;
    if (doioP->op == DiskWrite && sector == 0)
      return completeL(doioP, E_SECTOR_ZERO);
    return completeL(doioP, queuedFileTransfer(doioP, sector));
  }

  // Through an NSD server.
  if (sgP != nullptr && d->lclAccessLost && sgUseNsdServerHookP(sgP) == NsdAccessAsNeeded && !d->discoveryInProgress &&
      !sgRediscoveryRunningHookP(sgP) && sgLclAccessRetryDueHookP != nullptr && sgLclAccessRetryDueHookP(sgP))
  {
    mutex.release();
    sgReDiscoverLocalAccessHookP(sgP);
    mutex.acquire();
  }
  doioP->ioPath = ioPathNsd;
  LOGASSERT_TEXT(d->nsdClientP != nullptr, "dP->nsdClientP != NULL");
  if (doioP->op == DiskWrite && sector == 0)
    return completeL(doioP, E_SECTOR_ZERO);
  mutex.release();
  err = nsdTransfer(doioP);
  doioP->endTime = HiResTime::now();
  mutex.acquire();
  if (doioP->resid != 0 && err == E_OK)
    err = E_IO;
  doioP->err = err;
  kernelCalls.queueCompletedIO(doioP, parentP);
}

// A file disk's transfer, entered and left with the mutex held, which is
// released across the pread or pwrite so that several transfers of the
// disk are in flight at once (a small random transfer otherwise waits for
// every other one of the disk, a metadata read behind a data write).
// Transfers that touch the same sectors, one of them a write, still run
// one after the other in their order of arrival: a reader never sees half
// a write, and the last of two writes of the same sectors is what stays.
// The descriptors are safe to use unlocked: they close only once the disk
// has quiesced, which waits for this request in the in-progress list.
// A write whose turn comes takes the waiting writes that continue it on
// either side into its transfer (see collectCarried): every transfer is
// a system call of its own, and inode records written by several threads
// at once lie side by side.
Errno DiskSched::queuedFileTransfer(MBDoDiskIOParms *doioP, int64_t sector)
{
  Disk *d = getDisk();
  FileTransferSlot *mine = takeFileSlot(doioP, sector);
  while (mine->carried == fileCarriedRunning || (mine->carried == fileOwnTransfer && fileTransferMustWait(mine)))
    quiesceCond.wait(WaitDiskOverlap, "wait for an overlapping disk transfer");
  if (mine->carried == fileCarriedDone)
  {
    const Errno err = mine->carriedErr;
    mine->seq = 0;
    quiesceCond.broadcast(E_OK);
    return err;
  }
  const int64_t fullBytes =
      d->diskSize == DiskSizeUnknown ? 0 : d->diskSize * static_cast<int64_t>(d->getSectorSize());
  const FileDiskFds fds{d->fileHandle, d->directFileHandle, d->directFileAlign, fullBytes};
  FileTransferSlot *run[FileQueueDepth];
  const int n = collectCarried(mine, run);
  mutex.release();
  Errno errs[FileQueueDepth];
  Errno err = n == 1 ? fileTransfer(doioP, fds, sector * doioP->sectorSize) : runTransfer(run, n, fds, errs);
  mutex.acquire();
  for (int i = 0; i < n; i++)
    if (run[i] != mine)
    {
      run[i]->carriedErr = errs[i];
      run[i]->carried = fileCarriedDone;
    }
  mine->seq = 0;
  quiesceCond.broadcast(E_OK);
  return n == 1 ? err : errs[std::find(run, run + n, mine) - run];
}

// The run of a write whose turn came, in sector order in runP: the write
// itself and the waiting writes that continue it, each marked carried;
// the count as the result.  A write joins only where it may go before
// everything that arrived ahead of it (mayGoEarly), of the same sector
// size, while the run stays within FileRunMaxBytes.  Mutex held.
int DiskSched::collectCarried(FileTransferSlot *mine, FileTransferSlot **runP)
{
  runP[0] = mine;
  int n = 1;
  if (mine->op != DiskWrite)
    return n;
  const int32_t ss = ioPtr<MBDoDiskIOParms>(mine->doioW)->sectorSize;
  int64_t bytes = (mine->end - mine->first) * ss;
  for (bool grew = true; grew && n < FileQueueDepth;)
  {
    grew = false;
    for (FileTransferSlot &s : fileSlots)
    {
      if (s.seq == 0 || &s == mine || s.op != DiskWrite || s.carried != fileOwnTransfer ||
          (s.first != runP[n - 1]->end && s.end != runP[0]->first) ||
          ioPtr<MBDoDiskIOParms>(s.doioW)->sectorSize != ss || bytes + (s.end - s.first) * ss > FileRunMaxBytes ||
          !mayGoEarly(&s, runP, n))
        continue;
      if (s.first == runP[n - 1]->end)
        runP[n] = &s;
      else
      {
        std::copy_backward(runP, runP + n, runP + n + 1);
        runP[0] = &s;
      }
      n++;
      bytes += (s.end - s.first) * ss;
      s.carried = fileCarriedRunning;
      grew = true;
      break;
    }
  }
  __atomic_add_fetch(&nCarriedWrites, static_cast<uint64_t>(n - 1), __ATOMIC_RELAXED);
  return n;
}

// Whether the waiting write s may be made now, in the run: no transfer
// that arrived before it and is not in the run shares a sector with it
// (an earlier reader must not see it, an earlier write of its sectors
// must not land after it).  Writes of other sectors that came before it
// wait on; none of them waited for s, so their order is nobody's.
// Mutex held.
bool DiskSched::mayGoEarly(const FileTransferSlot *s, FileTransferSlot *const *runP, int n) const
{
  for (const FileTransferSlot &t : fileSlots)
    if (t.seq != 0 && t.seq < s->seq && t.first < s->end && s->first < t.end &&
        std::find(runP, runP + n, &t) == runP + n)
      return false;
  return true;
}

// Waits for a free slot and fills it with the request's sectors and the
// next arrival number; mutex held.
FileTransferSlot *DiskSched::takeFileSlot(MBDoDiskIOParms *doioP, int64_t sector)
{
  for (;;)
  {
    for (FileTransferSlot &s : fileSlots)
      if (s.seq == 0)
      {
        const MBIOParms *parentP = ioPtr<MBIOParms>(doioP->parentP);
        s = FileTransferSlot{++lastFileSeq, sector, sector + parentP->nSectors, doioP->op, ioWord(doioP),
                             fileOwnTransfer, E_OK};
        return &s;
      }
    quiesceCond.wait(WaitDiskFileSlot, "wait for a disk transfer slot");
  }
}

// Whether a transfer that arrived earlier and is not done shares a sector
// with this one while one of the two writes, or this one and it both
// write; mutex held.  Writes of a disk go one at a time: each checks the
// disk file's size before it is made, and a write in flight while the
// file is cut under the daemon would grow it again with holes where the
// cut data was, which a later read would take for data.
bool DiskSched::fileTransferMustWait(const FileTransferSlot *mine) const
{
  for (const FileTransferSlot &s : fileSlots)
    if (s.seq != 0 && s.seq < mine->seq &&
        ((s.op == DiskWrite && mine->op == DiskWrite) ||
         (s.first < mine->end && mine->first < s.end && (s.op == DiskWrite || mine->op == DiskWrite))))
      return true;
  return false;
}

// Whether the regular file behind fd is shorter than a whole disk file
// (fullBytes, 0 for not known) or than the end of a transfer at END:
// cut under the daemon.
bool fileDiskCut(int fd, int64_t fullBytes, int64_t end)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return true;
  return S_ISREG(st.st_mode) && (st.st_size < end || st.st_size < fullBytes);
}

// One transfer of a disk that is a file.  One whose address, length and
// offset are multiples of align goes through the direct descriptor when
// the disk has one, the rest of it through the cached descriptor when direct I/O
// refuses it (22: the file system wants a larger alignment); every other
// transfer goes through the cached descriptor.  A failure gives the
// host's errno with resid the whole length, a short transfer E_IO with
// resid the missing bytes.  A file ends where the disk's data ends: a read
// that finds the end of the file before the end of its area read no data
// there, and a write to a regular file shorter than the disk, or that
// would go past its end, is not made (it would grow a disk file that was
// cut shorter under the daemon again, as if what was cut away had never
// been written, or land in one a write in flight at the cut grew back
// with holes).  A file cut
// while the transfer was made fails it too, looked at once it is done: a
// write made just after the cut grew the file again with holes before it,
// and a read beside it may have taken those holes for data.
Errno DiskSched::fileTransfer(MBDoDiskIOParms *doioP, const FileDiskFds &fds, int64_t offset)
{
  MBIOParms *parentP = ioPtr<MBIOParms>(doioP->parentP);
  const int64_t len = static_cast<int64_t>(doioP->sectorSize) * parentP->nSectors;
  char *p = ioPtr<char>(parentP->dataP) + doioP->ioBufOffset;
  doioP->resid = static_cast<int32_t>(len);
  if (doioP->op == DiskWrite && fileDiskCut(fds.cachedFd, fds.fullBytes, offset + len))
    return E_IO;
  const bool aligned = fds.align > 0 && (reinterpret_cast<uintptr_t>(p) | static_cast<uint64_t>(len) |
                                         static_cast<uint64_t>(offset)) % static_cast<uint64_t>(fds.align) == 0;
  int64_t done = 0;
  int rc = EINVAL;  // a transfer not sent direct goes as one direct I/O refused
  if (fds.directFd >= 0 && aligned)
  {
    rc = directTransferGateP != nullptr ? directTransferGateP(doioP) : 0;
    if (rc == 0)
      rc = transferAll(doioP->op, fds.directFd, p, len, offset, &done);
  }
  if (rc == EINVAL)
    rc = transferAll(doioP->op, fds.cachedFd, p, len, offset, &done);
  if (rc != 0)
    return KovaErrno(rc);
  if (done < len)
  {
    doioP->resid = static_cast<int32_t>(len - done);
    return E_IO;
  }
  if (fileDiskCut(fds.cachedFd, fds.fullBytes, 0))
    return E_IO;
  doioP->resid = 0;
  return E_OK;
}

// The run's writes as one transfer: one pwritev through the direct
// descriptor when every piece suits it, else through the cached one.
// When that fails or falls short, each write is made on its own, so that
// every one has its own result (and a failed disk is found as for a
// single write).  The results in errsP, in the run's order; E_OK or the
// first error as the result.
Errno DiskSched::runTransfer(FileTransferSlot *const *runP, int n, const FileDiskFds &fds, Errno *errsP)
{
  struct iovec iov[FileQueueDepth];
  MBDoDiskIOParms *doioPs[FileQueueDepth];
  const int64_t offset = runP[0]->first * ioPtr<MBDoDiskIOParms>(runP[0]->doioW)->sectorSize;
  int64_t len = 0;
  bool aligned = fds.align > 0 && static_cast<uint64_t>(offset) % static_cast<uint64_t>(fds.align) == 0;
  for (int i = 0; i < n; i++)
  {
    doioPs[i] = ioPtr<MBDoDiskIOParms>(runP[i]->doioW);
    MBIOParms *parentP = ioPtr<MBIOParms>(doioPs[i]->parentP);
    iov[i].iov_base = ioPtr<char>(parentP->dataP) + doioPs[i]->ioBufOffset;
    iov[i].iov_len = static_cast<size_t>(doioPs[i]->sectorSize) * static_cast<size_t>(parentP->nSectors);
    len += static_cast<int64_t>(iov[i].iov_len);
    aligned = aligned &&
              (reinterpret_cast<uintptr_t>(iov[i].iov_base) | iov[i].iov_len) % static_cast<uint64_t>(fds.align) == 0;
    doioPs[i]->resid = static_cast<int32_t>(iov[i].iov_len);
  }
  int64_t done = 0;
  int rc = fileDiskCut(fds.cachedFd, fds.fullBytes, offset + len) ? EIO : EINVAL;
  if (rc == EINVAL && fds.directFd >= 0 && aligned)
  {
    rc = 0;
    for (int i = 0; i < n && rc == 0 && directTransferGateP != nullptr; i++)
      rc = directTransferGateP(doioPs[i]);
    if (rc == 0)
      rc = writeAllV(fds.directFd, iov, n, offset, &done);
  }
  if (rc == EINVAL && done == 0)
    rc = writeAllV(fds.cachedFd, iov, n, offset, &done);
  Errno first = E_OK;
  const bool whole = rc == 0 && done == len && !fileDiskCut(fds.cachedFd, fds.fullBytes, 0);
  for (int i = 0; i < n; i++)
  {
    if (whole)
      doioPs[i]->resid = 0;
    errsP[i] = whole ? E_OK : fileTransfer(doioPs[i], fds, runP[i]->first * doioPs[i]->sectorSize);
    if (first == E_OK)
      first = errsP[i];
  }
  return first;
}

// ---- Collecting

Errno DiskSched::awaitIOCompletion(MBIOParms *parentP, MBDoDiskIOParms **doneP, WriteKind kind)
{
  MBDoDiskIOParms *doioP = nullptr;
  for (;;)
  {
    int rc = kernelCalls.awaitIOCompletion(parentP, &doioP);
    if (rc == 0)
      break;
    if (rc == E_INTR)
      continue;
    // The daemon is going down.
    endThreadAtShutdown();
  }
  Disk *d = ioPtr<Disk>(doioP->dP);
  if (d->diskSlowdownTP != nullptr && d->diskSlowdownTP->goesOffStanding())
    sleep(60);
  DiskSched *s = ioPtr<DiskSched>(doioP->schedP);
  // A local write of data, a fresh one or one made behind is counted for
  // the next flush; a flush point is durable before it is done, so no
  // later flush needs to cover it.
  if (doioP->op == DiskWrite && doioP->ioPath != ioPathNsd)
  {
    const WriteDurability how = writeDurability(parentP->bufType, kind);
    if ((doioP->err == E_OK || doioP->err == 111) && how == WriteDurability::onCompletion)
    {
      const Errno flushErr = s->flushWrites(true);
      if (flushErr != E_OK)
        doioP->err = flushErr;
    }
    else
      s->countWriteDone(how, kind, parentP->tag32);  // a failed flush point's as data: flushed before any
  }
  if (parentP->bufP != 0 && PagePoolP != nullptr)
    PagePoolP->endIO(ioPtr<Buffer>(parentP->bufP));

  StripeGroup *sgP = d->sgP;
  s->mutex.acquire();
  if (doioP->err == 111)
    doioP->err = E_OK;

  d->updateStats(doioP->op, doioP->err != E_OK ? 0 : parentP->nBytes);
  s->updateUtilization(doioP->endTime, -1, 0);
  doioP->elapsed = doioP->endTime - doioP->startTime;
  if (sgP != nullptr && parentP->nSectors == sgFullBlockSectorsHookP(sgP) && doioP->err == E_OK &&
      doioP->elapsed <= HiResTime(1u, 0u))
  {
    if (doioP->op == DiskRead)
    {
      s->nFullBlockReads++;
      s->fullBlockReadTime += nanos(doioP->elapsed);
    }
    else
    {
      s->nFullBlockWrites++;
      s->fullBlockWriteTime += nanos(doioP->elapsed);
    }
  }
  d->calcPerMonStats(doioP->startTime, doioP->endTime, &doioP->elapsed,
                     static_cast<uint64_t>(parentP->nBytes), doioP->op);

  if (sgP != nullptr)
  {
    HiResTime warn = sgLongIOWarnLenHookP(sgP);
    if (warn > HiResTime() && doioP->elapsed > warn)
    {
      char t[32];
      doioP->elapsed.asString(t, sizeof t);
      LOGSPECIFIC(1, 451335580, logGetTag(), "Unusually long disk I/O warning. command %8s. time %24s. device %64s.",
                  doioP->op == DiskWrite ? "write" : "read", t, d->getName());
    }
  }

  if (d->diskErrorTP != nullptr && d->diskErrorTP->goesOffStanding())
    doioP->err = E_IO;
  if (d->diskSpecErrorTP != nullptr && d->diskSpecErrorTP->goesOff())
    doioP->err = E_IO;

  bool skipDescTest = false;
  if (doioP->err == E_NODEV && doioP->ioPath == ioPathKernel && d->dtype == dtNsd &&
      d->nsdClientP != nullptr && d->nsdClientP->nServers > 0 &&
      strcmp(d->nsdClientP->getLocalDevType(), "wexd") == 0)
  {
    doioP->err = E_IO;
    skipDescTest = true;
  }
  if (doioP->err == E_IO && doioP->failDiskOnError)
    s->errorRecovery(doioP, skipDescTest);

  // Finish.
  doioP->schedP = 0;
  s->inProgress.remove(doioP);
  if (doioP->err == E_DISK_QUIESCING || s->ioState == ioQuiescing)
  {
    Errno was = doioP->err;
    s->mutex.release();
    (void)d->devClose(1, E_DISK_QUIESCING);  // quiescing already: the request's error stands
    s->mutex.acquire();
    if (sgP == nullptr)
      doioP->err = E_IO;
    else if (sgIsPanickedHookP(sgP))
      doioP->err = E_PANIC;
    else if (sgDiskUnavailableHookP(sgP, d->diskIndex) || was == E_DISK_QUIESCING)
      doioP->err = E_DISK_UNAVAIL;
    else if (!doioP->failDiskOnError)
      doioP->err = E_IO;
    else
      LOGASSERT_TEXT(false, "I/O completion: Unexpected disk availability after quiesce");
  }
  s->quiesceCond.broadcast(E_OK);
  *doneP = doioP;
  s->mutex.release();
  return E_OK;
}

// Fails the disk in its stripe group; mutex not held.
void DiskSched::failDisk(MBDoDiskIOParms *doioP)
{
  Disk *d = getDisk();
  int diskIndex = d->diskIndex;
  Errno failed = doioP->err;
  Errno answer = sgDiskFailedHookP(d->sgP, 1, &diskIndex, &failed);
  if (__atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0 && flushLossFoundP != nullptr)
    flushLossFoundP(d->sgP);
  // One whose flush failed and that the manager leaves up (a restricted
  // file system's) still fails the request: nothing it holds is known
  // durable.
  if (answer == E_OK && __atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0 &&
      !sgDiskUnavailableHookP(d->sgP, diskIndex))
    doioP->err = E_IO;
  else if (answer == E_OK)
    doioP->err = E_DISK_UNAVAIL;
  else
  {
    sgPanicHookP(d->sgP, __FILE__, __LINE__, answer, 0, 0);
    doioP->err = E_PANIC;
  }
}

// Takes down the disks of sgP in failed whose flush failed on their device
// and that are still up, as a failed write's disk is (mutex not held):
// E_OK, the first of their errors when the change would wait for this
// caller (it holds descMutex), or E_PANIC when the file system cannot
// lose them (it is panicked, so that nothing durable names a lost block).
static Errno takeDownFailedFlushes(StripeGroup *sgP, const FailedFlushes &failed)
{
  std::vector<int> down;
  std::vector<Errno> errs;
  for (const FailedFlush &f : failed.list)
    if (f.sgP == sgP && f.onDevice && !sgDiskUnavailableHookP(sgP, f.diskIndex))
    {
      down.push_back(f.diskIndex);
      errs.push_back(f.err);
    }
  if (down.empty())
    return E_OK;
  if (sgIsPanickedHookP(sgP))
    return E_PANIC;
  if (sgDescMutexHeldHookP(sgP))
    return errs.front();
  Errno answer = sgDiskFailedHookP(sgP, static_cast<int>(down.size()), down.data(), errs.data());
  if (DiskSched::flushLossFoundP != nullptr)
    DiskSched::flushLossFoundP(sgP);
  if (answer != E_OK)
  {
    sgPanicHookP(sgP, __FILE__, __LINE__, answer, 0, 0);
    return E_PANIC;
  }
  return E_OK;
}

// The flushes that failed before a write of this disk that had to wait
// for them (mutex not held).  A failure of this disk's own flush fails
// the write.  A disk of another file system, or one no file system here
// holds (served to NSD clients, whose writes are flushed before they are
// answered), holds nothing the write names: its failure is its own
// writers' to meet.  A disk of this one whose flush failed on its device
// is taken down, as when a write of it fails: once it is down the write
// goes on, whatever it names there counting for nothing (its other copies
// are read; without them the file system cannot lose the disk and is
// panicked).  One whose flush could not start, or met by a write that may
// not take disks down (mayTakeDown false), fails the write.
Errno DiskSched::settleFailedFlushes(const FailedFlushes &failed, bool mayTakeDown)
{
  for (const FailedFlush &f : failed.list)
    if (f.schedP == this)
      return f.err;
  return settleFlushesOf(getDisk()->sgP, failed, mayTakeDown);
}

Errno DiskSched::settleFlushesOf(StripeGroup *sgP, const FailedFlushes &failed, bool mayTakeDown)
{
  bool ours = false;
  for (const FailedFlush &f : failed.list)
  {
    if (sgP == nullptr || f.sgP != sgP)
      continue;
    if (!f.onDevice || !mayTakeDown)
      return f.err;
    ours = true;
  }
  if (!ours)
    return E_OK;
  const Errno err = takeDownFailedFlushes(sgP, failed);
  if (err != E_OK)
    return err;
  // Down in this node's descriptor before the write goes on (the change
  // that takes a disk down is committed on every mounting node before the
  // manager answers): one the manager leaves up, as a restricted file
  // system's, still fails the write.
  for (const FailedFlush &f : failed.list)
    if (f.sgP == sgP && !sgDiskUnavailableHookP(sgP, f.diskIndex))
      return f.err;
  return E_OK;
}

Errno DiskSched::flushForSync(StripeGroup *sgP)
{
  FailedFlushes failed;
  const Errno err = flushWrittenDisks(false, AnyFileFresh, &failed);
  if (err == E_OK || sgP == nullptr)
    return err;
  Errno ours = E_OK;
  for (const FailedFlush &f : failed.list)
    if (f.sgP == sgP && ours == E_OK)
      ours = f.err;
  if (ours == E_OK)
    return E_OK;
  return takeDownFailedFlushes(sgP, failed) == E_PANIC ? E_PANIC : ours;
}

Errno DiskSched::syncFlushes(StripeGroup *sgP, uint64_t failuresBefore)
{
  const Errno err = flushForSync(sgP);
  if (err == E_OK && sgP != nullptr && flushFailuresOf(sgP) != failuresBefore)
    return E_IO;
  return err;
}

void DiskSched::errorRecovery(MBDoDiskIOParms *doioP, bool skipDescTest)
{
  Disk *d = getDisk();
  StripeGroup *sgP = d->sgP;
  while (ioState == ioErrRecoveryOnly)
    quiesceCond.wait(WaitDiskErrRecovery, "wait for error recovery disk I/O");
  if (sgP == nullptr)
    return;
  if (sgIsPanickedHookP(sgP))
  {
    doioP->err = E_PANIC;
    return;
  }
  if (sgDiskUnavailableHookP(sgP, d->diskIndex))
  {
    doioP->err = E_DISK_UNAVAIL;
    return;
  }
  // A disk whose flush failed answers a read of its descriptor all the
  // same, yet the writes the host could not make durable may be lost: it
  // goes down as a disk that fails a write does, without the test and
  // without a switch to a server (what it lost is not this request's).
  // Not while the caller holds descMutex: the change would wait for it,
  // and the request fails as it is.
  const bool flushLost = __atomic_load_n(&flushFailed, __ATOMIC_SEQ_CST) != 0;
  if (flushLost && sgDescMutexHeldHookP(sgP))
    return;
  int32_t saved = ioState;
  ioState = ioErrRecoveryOnly;
  mutex.release();

  Errno test;
  if (skipDescTest || flushLost || (doioP->ioPath == ioPathKernel && d->dtype == dtNsd && d->devType == 'Z'))
    test = E_IO;
  else
  {
    test = readDiskDescForEio(d);
    if (d->diskErrorTP != nullptr && d->diskErrorTP->goesOffStanding())
      test = E_IO;
  }

  bool canSwitch = !flushLost && doioP->ioPath == ioPathKernel && d->dtype == dtNsd &&
                   d->nsdClientP != nullptr && d->nsdClientP->nServers > 0 &&
                   (sgUseNsdServerHookP(sgP) == NsdAccessAlways || sgUseNsdServerHookP(sgP) == NsdAccessAsNeeded);
  if (test == E_OK)
    ;  // the disk answers: this request fails, the disk stays in use
  else if (test == E_PANIC || test == E_LEASE_LOST)
    doioP->err = E_PANIC;
  else if (test == E_IO && canSwitch)
  {
    if (d->fileHandle != -1 && d->fileHandle != 0)
      close(d->fileHandle);
    d->fileHandle = 0;
    doioP->ioPath = ioPathNsd;
    mutex.acquire();
    if (!d->lanAttached)
    {
      d->lanAttached = 1;
      d->devType = 'Z';
      d->lclAccessLost = 1;
      if (shSeg() == nullptr || shSeg()->readReplicaPolicy != 2)
        d->relAcctime = d->nsdClientP->sameSubnet ? 1 : 2;
      sgNoteLclAccessLostHookP(sgP);
      mutex.release();
      consprintf(stdout,
                 CatGets(7, 29, "Local access to %s failed with EIO, switching to access the disk remotely.\n"),
                 d->getName());
    }
    else
      mutex.release();
    MBIOParms *parentP = ioPtr<MBIOParms>(doioP->parentP);
    if (parentP->bufP != 0 && PagePoolP != nullptr)
      PagePoolP->startIO(ioPtr<Buffer>(parentP->bufP));
    doioP->resid = 0;
    doioP->err = nsdTransfer(doioP);
    if (parentP->bufP != 0 && PagePoolP != nullptr)
      PagePoolP->endIO(ioPtr<Buffer>(parentP->bufP));
    if (doioP->err != E_OK)
      failDisk(doioP);
  }
  else
    failDisk(doioP);

  mutex.acquire();
  if (ioState != ioQuiescing)
  {
    LOGASSERT_TEXT(ioState == ioErrRecoveryOnly, "schedP->ioState == ioErrRecoveryOnly");
    ioState = saved;
    quiesceCond.broadcast(E_OK);
  }
}

// ---- Quiesce and discovery

int DiskSched::quiesce(int noWait)
{
  mutex.acquire();
  ioState = ioQuiescing;
  bool busy;
  for (;;)
  {
    busy = inProgress.getNQueued() != 0 || nDirectIOs != 0 || getDisk()->discoveryInProgress != 0;
    if (!busy || noWait)
      break;
    quiesceCond.wait(WaitDiskQuiesce, "wait for disk I/O to quiesce");
  }
  mutex.release();
  return busy ? 1 : 0;
}

void DiskSched::resetIOifQuiescing()
{
  mutex.acquire();
  if (ioState == ioQuiescing)
    ioState = ioAll;
  mutex.release();
}

Errno DiskSched::setDiscoveryInProgress(int on)
{
  mutex.acquire();
  Errno err = E_OK;
  Disk *d = getDisk();
  if (on)
  {
    if (d->isOnline() && ioState != ioQuiescing)
      d->discoveryInProgress = 1;
    else
      err = E_DISK_QUIESCING;
  }
  else
  {
    d->discoveryInProgress = 0;
    quiesceCond.broadcast(E_OK);
  }
  mutex.release();
  return err;
}

// ---- Statistics

void DiskSched::updateUtilization(HiResTime t, int delta, int subDisk)
{
  if (t > lastUtilUpdate[subDisk])
  {
    int k = queueDepth[subDisk] < TimeAtQueueLengths - 1 ? queueDepth[subDisk] : TimeAtQueueLengths - 1;
    timeAtQueueLength[subDisk][k] += t - lastUtilUpdate[subDisk];
    lastUtilUpdate[subDisk] = t;
  }
  queueDepth[subDisk] += delta;
  LOGASSERT_TEXT(queueDepth[subDisk] >= 0, "queueDepth[subDisk] >= 0");
}

void DiskSched::resetStats()
{
  nReadsDone = nWritesDone = 0;
  bytesTransferred = 0;
  nFullBlockReads = nFullBlockWrites = 0;
  fullBlockReadTime = fullBlockWriteTime = 0;
  utilStart = HiResTime::now();
  lastUtilUpdate[0] = utilStart;
  for (HiResTime &t : timeAtQueueLength[0])
    t = HiResTime();
  memset(ioCountByType, 0, sizeof ioCountByType);
}

void DiskSched::IOStats(uint64_t *bytesP, uint64_t *readsP, uint64_t *writesP)
{
  mutex.acquire();
  *bytesP += static_cast<uint64_t>(bytesTransferred);
  *readsP += static_cast<uint64_t>(nReadsDone);
  *writesP += static_cast<uint64_t>(nWritesDone);
  mutex.release();
}

void DiskSched::updateIOTimeEstimatesAndClearStats(double *readSecP, double *writeSecP)
{
  mutex.acquire();
  *readSecP = nFullBlockReads >= 1 ? fullBlockReadTime / (nFullBlockReads * 1e9) : 0;
  *writeSecP = nFullBlockWrites >= 1 ? fullBlockWriteTime / (nFullBlockWrites * 1e9) : 0;
  nFullBlockReads = nFullBlockWrites = 0;
  fullBlockReadTime = fullBlockWriteTime = 0;
  mutex.release();
}

void DiskSched::dump()
{
  mutex.acquire();
  dprintf("  Scheduling state:\n");
  dprintf("    devId %08lX state '%s'\n", static_cast<unsigned long>(devId[0]), ioState2String(ioState));
  dprintf("    direct I/Os in progress: %d\n", nDirectIOs);
  for (uint32_t w = inProgress.headP; w != 0; w = ioPtr<MBDoDiskIOParms>(w)->qNextP)
  {
    auto *doioP = ioPtr<MBDoDiskIOParms>(w);
    auto *parentP = ioPtr<MBIOParms>(doioP->parentP);
    DiskAddr96 da = ioPtr<RepDiskAddr>(parentP->repDAsP)[doioP->daIndex].extract(doioP->replicaIndex);
    unsigned long long sector = da.getSector();
    bool rd = doioP->op == DiskRead;
    dprintf("    In progress: %s sector %lld (0x%llX) for %d sectors %s 0x%X\n", rd ? "read" : "write",
            static_cast<long long>(sector), sector, parentP->nSectors, rd ? "into" : "from",
            parentP->dataP);
  }
  dprintf("    read operations completed: %d\n", nReadsDone);
  dprintf("    write operations completed: %d\n", nWritesDone);
  dprintf("    full-block read operations <= 1 sec: %d\n", nFullBlockReads);
  if (nFullBlockReads > 0)
    dprintf("      avg time: %.3f ms\n", fullBlockReadTime / (nFullBlockReads * 1e6));
  dprintf("    full-block write operations <= 1 sec: %d\n", nFullBlockWrites);
  if (nFullBlockWrites > 0)
    dprintf("      avg time: %.3f ms\n", fullBlockWriteTime / (nFullBlockWrites * 1e6));
  dprintf("    total bytes transferred: %lld\n", static_cast<long long>(bytesTransferred));
  dprintf("    direct transfers made by the module: %llu, bytes %llu\n",
          static_cast<unsigned long long>(__atomic_load_n(&kernelDirectIOs, __ATOMIC_SEQ_CST)),
          static_cast<unsigned long long>(__atomic_load_n(&kernelDirectBytes, __ATOMIC_SEQ_CST)));
  const uint64_t flushed = __atomic_load_n(&writesFlushed, __ATOMIC_SEQ_CST);
  dprintf("    writes done %llu, flushed %llu; fresh directory blocks not yet flushed:",
          static_cast<unsigned long long>(__atomic_load_n(&writesDone, __ATOMIC_SEQ_CST)),
          static_cast<unsigned long long>(flushed));
  for (const FreshWrite &f : freshWrites)
    if (f.upTo > flushed)
      dprintf(" inode %lld", static_cast<long long>(f.inodeNum));
  dprintf(freshOverflowUpTo > flushed ? " and more\n" : "\n");

  HiResTime now = HiResTime::now();
  updateUtilization(now, 0, 0);
  double P = static_cast<double>(now - utilStart);
  dprintf("    Utilization statistics over last %.2f seconds:\n", P);
  double t0 = static_cast<double>(timeAtQueueLength[0][0]);
  double sum = 0;
  for (int k = 0; k < TimeAtQueueLengths; k++)
    sum += k * static_cast<double>(timeAtQueueLength[0][k]);
  double util = P > 0 ? (P - t0) / P : 0;
  double avgQ = P > 0 ? sum / P : 0;
  dprintf("        utilization %.4f avg queue length %.4f current queue length %d\n", util, avgQ,
          queueDepth[0]);
  for (int k = 0; k < TimeAtQueueLengths; k++)
    if (timeAtQueueLength[0][k] > HiResTime())
      dprintf("          Qlen %s%d: %.2f%%\n", k == TimeAtQueueLengths - 1 ? ">=" : "", k,
              P > 0 ? static_cast<double>(timeAtQueueLength[0][k]) * 100 / P : 0.0);
  int reads = 0, writes = 0;
  for (int j = 0; j < PBT_MAX; j++)
  {
    reads += ioCountByType[0][j][0];
    writes += ioCountByType[0][j][1];
  }
  if (reads + writes > 0)
  {
    dprintf("        total reads %d total writes %d\n", reads, writes);
    for (int j = 0; j < PBT_MAX; j++)
    {
      if (ioCountByType[0][j][0] > 0)
        dprintf("      %9d read %s\n", ioCountByType[0][j][0], BufferTypeName(j));
      if (ioCountByType[0][j][1] > 0)
        dprintf("      %9d write %s\n", ioCountByType[0][j][1], BufferTypeName(j));
    }
  }
  mutex.release();
}

void DiskSched::displayIOCountDetail()
{
  dprintf("\nI/O counts by thread name and buffer type:\n");
  dprintf("------------------------------------------\n");
  for (int r = 0; r < IOCountRows; r++)
  {
    int reads = 0, writes = 0;
    for (int j = 0; j < PBT_MAX; j++)
    {
      reads += IOCountDetail[r][j][0];
      writes += IOCountDetail[r][j][1];
    }
    if (reads == 0 && writes == 0)
      continue;
    char buf[ThreadNameBufLen];
    dprintf("  %s:", r == IOCountRows - 1 ? "MsgHandlers" : ThreadName2String(r, buf));
    if (reads > 0)
      dprintf(" %d reads", reads);
    if (writes > 0)
      dprintf(" %d writes", writes);
    dprintf("\n");
    for (int j = 0; j < PBT_MAX; j++)
    {
      if (IOCountDetail[r][j][0] > 0)
        dprintf("  %9d read %s\n", IOCountDetail[r][j][0], BufferTypeName(j));
      if (IOCountDetail[r][j][1] > 0)
        dprintf("  %9d write %s\n", IOCountDetail[r][j][1], BufferTypeName(j));
    }
  }
  dprintf("\nI/O sizes by buffer type:\n");
  dprintf("-------------------------\n");
  for (int j = 0; j < PBT_MAX; j++)
  {
    int reads = 0, writes = 0;
    double readSum = 0, writeSum = 0;
    for (int n = 1; n < IOSizeRows; n++)
    {
      reads += IOSizeDetail[n][j][0];
      writes += IOSizeDetail[n][j][1];
      readSum += static_cast<double>(n) * IOSizeDetail[n][j][0];
      writeSum += static_cast<double>(n) * IOSizeDetail[n][j][1];
    }
    if (reads == 0 && writes == 0)
      continue;
    dprintf("  %s:", BufferTypeName(j));
    if (reads > 0)
      dprintf(" %d reads", reads);
    if (writes > 0)
      dprintf(" %d writes", writes);
    dprintf("\n");
    if (reads > 0)
      dprintf("    Average read size %.2f sectors\n", readSum / reads);
    if (writes > 0)
      dprintf("    Average write size %.2f sectors\n", writeSum / writes);
    for (int n = 1; n < IOSizeRows; n++)
      if (IOSizeDetail[n][j][0] > 0 || IOSizeDetail[n][j][1] > 0)
        dprintf("  %5d %ssectors: %6d reads %6d writes\n", n, n == IOSizeRows - 1 ? "or more " : "",
                IOSizeDetail[n][j][0], IOSizeDetail[n][j][1]);
  }
}

Errno DiskSched::resetIOCountDetail()
{
  memset(IOCountDetail, 0, sizeof IOCountDetail);
  memset(IOSizeDetail, 0, sizeof IOSizeDetail);
  return E_OK;
}
