// The pager pool (see kxPager.h).  Lock order: kprocLock, then pagerLock,
// then MmapLockWord (the purge flags and the nodes' memory-mapping locks).
#include "qx/kernext/kxPager.h"

#include <string.h>

#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxMmapService.h"
#include "qx/kernext/kxPageIO.h"
#include "qx/kernext/linux/swapd.h"

MmapCounts mcounts;

namespace {

const char kPagerSrc[] = "qx/kernext/kxPager.C";

// Module-wide state.
int32_t moduleInited = 0;
int32_t mmapInited = 0;
int32_t mmapAbort = 0;
int32_t kprocsRunning = 0;
int32_t kprocBasenum = 2;
int32_t kprocFactor = 50;
const int32_t kprocMaxDyn = 20;
int32_t kprocDynInterval = 200;
int32_t kprocDynQthresh = 75;
int32_t kprocPriority = 60;
// The queue (pagerLock): doubly linked through the buffers' links.
cxibuf_t *bufQueueHead = nullptr;
cxibuf_t *bufQueueTail = nullptr;
int32_t bufCount = 0;
cxiBlockingMutex_t pagerLock;

// The pagers' class state (kprocLock).
int32_t numKprocs = 0;
int32_t startedKprocs = 0;
int32_t desiredKprocs = 2;
int32_t numReaders = 0;
int32_t limReaders = 1;
int32_t dynKprocs = 0;
int32_t dynCount = 0;
uint64_t lastRequests = 0;
uint64_t lastWaitQlen = 0;
int32_t killRequested = 0;
int32_t nPurges = 0;
PagerKproc *kprocListP = nullptr;
PagerKproc *idleListP = nullptr;
cxiBlockingMutex_t kprocLock;
cxiWaitEvent_t kprocEventWord;

int32_t readersLimit(int32_t running)
{
  const int32_t lim = running - 1 - running / 10;
  return lim < 1 ? 1 : lim;
}

uint64_t countOf(const uint64_t &field)
{
  return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}

// ---- the queue (pagerLock held)

void queueAppend(cxibuf_t *bP)
{
  bP->av_forw = nullptr;
  bP->av_back = bufQueueTail;
  if (bufQueueTail != nullptr)
    bufQueueTail->av_forw = bP;
  else
    bufQueueHead = bP;
  bufQueueTail = bP;
  bufCount++;
}

void queueUnlink(cxibuf_t *bP)
{
  if (bP->av_back != nullptr)
    bP->av_back->av_forw = bP->av_forw;
  else
    bufQueueHead = bP->av_forw;
  if (bP->av_forw != nullptr)
    bP->av_forw->av_back = bP->av_back;
  else
    bufQueueTail = bP->av_back;
  bP->av_forw = bP->av_back = nullptr;
  bufCount--;
  if (bufCount < 0)
    kAssertFailed(kPagerSrc, __LINE__, "bufCount >= 0");
}


// ---- pagers

void wakeUpKproc()
{
  PagerKproc *pkP = idleListP;
  if (pkP == nullptr)
    return;
  idleListP = pkP->idleNextP;
  pkP->idleNextP = nullptr;
  cxiWaitEventSignal(&pkP->wakeUp);
}

void resetDyn()
{
  cxiBlockingMutexAcquire(&kprocLock);
  dynCount = 0;
  lastRequests = countOf(mcounts.requests);
  lastWaitQlen = countOf(mcounts.queueLenSum);
  cxiBlockingMutexRelease(&kprocLock);
}

void listLink(PagerKproc *pkP)
{
  pkP->prevP = nullptr;
  pkP->nextP = kprocListP;
  if (kprocListP != nullptr)
    kprocListP->prevP = pkP;
  kprocListP = pkP;
}

void listUnlink(PagerKproc *pkP)
{
  if (pkP->prevP != nullptr)
    pkP->prevP->nextP = pkP->nextP;
  else
    kprocListP = pkP->nextP;
  if (pkP->nextP != nullptr)
    pkP->nextP->prevP = pkP->prevP;
  pkP->nextP = pkP->prevP = nullptr;
}

// The load check of every kprocDynInterval requests (kprocLock held).
void checkLoad()
{
  if (++dynCount < kprocDynInterval)
    return;
  dynCount = 0;
  const uint64_t requests = countOf(mcounts.requests), qsum = countOf(mcounts.queueLenSum);
  const uint64_t avg = requests > lastRequests ? (qsum - lastWaitQlen) / (requests - lastRequests) : 0;
  lastRequests = requests;
  lastWaitQlen = qsum;
  if (avg > static_cast<uint64_t>(kprocDynQthresh) && dynKprocs < kprocMaxDyn)
    dynKprocs++;
  else if (avg < static_cast<uint64_t>(kprocDynQthresh) && dynKprocs > 0)
    dynKprocs--;
}

// Takes a clump from the queue (kprocLock and pagerLock held): true with
// kprocLock held and pagerLock released, the clump in *clumpPP; false
// with both held when nothing may be taken.
bool dequeueBuf(cxibuf_t **clumpPP, bool *pageInP)
{
  cxibuf_t *bP = bufQueueHead;
  if (bP == nullptr)
    return false;
  if (cxibufIsPageIn(bP) && numReaders >= limReaders && numKprocs > 1)
  {
    // Page-outs free memory: one of them goes first.
    while (bP != nullptr && cxibufIsPageIn(bP))
      bP = bP->av_forw;
    if (bP == nullptr)
    {
      pagerCount(&MmapCounts::readersBusy);
      return false;
    }
  }
  const bool pageIn = cxibufIsPageIn(bP);
  if (pageIn)
    numReaders++;
  queueUnlink(bP);
  cxibuf_t *tailP = bP;
  for (cxibuf_t *oP = bufQueueHead; oP != nullptr;)
  {
    cxibuf_t *nextP = oP->av_forw;
    if (oP->b_vp == bP->b_vp && oP->b_vinfoP == bP->b_vinfoP && cxibufIsPageIn(oP) == pageIn)
    {
      queueUnlink(oP);
      tailP->av_forw = oP;
      tailP = oP;
    }
    oP = nextP;
  }
  tailP->av_forw = nullptr;
  const int32_t left = bufCount;
  cxiBlockingMutexRelease(&pagerLock);
  pagerCount(&MmapCounts::requests);
  pagerCount(&MmapCounts::queueLenSum, static_cast<uint64_t>(left));
  uint32_t seen = __atomic_load_n(&mcounts.maxQueueLen, __ATOMIC_SEQ_CST);
  while (static_cast<uint32_t>(left) > seen &&
         !__atomic_compare_exchange_n(&mcounts.maxQueueLen, &seen, static_cast<uint32_t>(left), false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
  checkLoad();
  *clumpPP = bP;
  *pageInP = pageIn;
  return true;
}

void adjustKprocs();
void terminate(kovaNode_t *nodeP, BRIXVInfo *vinfoP, bool wait);

// `PagerKproc::pkmain`.
void pkmain(PagerKproc *pkP)
{
  cxiBlockingMutexAcquire(&kprocLock);
  numKprocs++;
  if (numKprocs > 1)
    kprocsRunning = 1;
  if (static_cast<uint32_t>(numKprocs) > mcounts.maxKprocs)
    mcounts.maxKprocs = static_cast<uint32_t>(numKprocs);
  limReaders = readersLimit(numKprocs);
  pkP->nodeP = nullptr;
  pkP->vinfoP = nullptr;
  pkP->purge = 0;
  listLink(pkP);
  for (;;)
  {
    cxiBlockingMutexAcquire(&pagerLock);
    cxibuf_t *clumpP = nullptr;
    bool pageIn = false;
    if (dequeueBuf(&clumpP, &pageIn))
    {
      cxiBlockingMutexAcquire(&MmapLockWord);
      pkP->nodeP = static_cast<kovaNode_t *>(clumpP->b_vp);
      pkP->vinfoP = static_cast<BRIXVInfo *>(clumpP->b_vinfoP);
      cxiBlockingMutexRelease(&MmapLockWord);
      cxiBlockingMutexRelease(&kprocLock);
      processClump(pkP, clumpP, pageIn);
      adjustKprocs();
      cxiBlockingMutexAcquire(&kprocLock);
      if (pageIn)
        numReaders--;
      continue;
    }
    if (killRequested != 0 || desiredKprocs < numKprocs)
    {
      cxiBlockingMutexRelease(&pagerLock);
      break;
    }
    cxiBlockingMutexRelease(&kprocLock);
    pkP->idleNextP = idleListP;
    idleListP = pkP;
    (void)cxiWaitEventWait(&pkP->wakeUp, &pagerLock, 0);
    // A wake without the list's hand (an interrupt) leaves it listed.
    for (PagerKproc **pP = &idleListP; *pP != nullptr; pP = &(*pP)->idleNextP)
      if (*pP == pkP)
      {
        *pP = pkP->idleNextP;
        break;
      }
    cxiBlockingMutexRelease(&pagerLock);
    cxiBlockingMutexAcquire(&kprocLock);
  }
  numKprocs--;
  startedKprocs--;
  limReaders = readersLimit(numKprocs);
  listUnlink(pkP);
  pkP->kproc.pid = -2;
  if (startedKprocs == 0)
    cxiWaitEventBroadcast(&kprocEventWord);
  cxiBlockingMutexRelease(&kprocLock);
}

void pagerKprocMain(void *argP)
{
  auto *pkP = static_cast<PagerKproc *>(argP);
  pkmain(pkP);
  cxiBlockingMutexTerm(&pkP->kproc.lock);
  cxiFreePinned(pkP);
}

// `PagerKproc::pkinit`: a new pager started; 12 or 11 when it cannot be.
Errno pkinit(int priority)
{
  auto *pkP = static_cast<PagerKproc *>(cxiMallocPinned(sizeof(PagerKproc)));
  if (pkP == nullptr)
    return E_NOMEM;
  memset(static_cast<void *>(pkP), 0, sizeof *pkP);
  kprocInit(&pkP->kproc, kLockMMAPKproc, pagerKprocMain, "mmkproc");
  cxiWaitEventInit(&pkP->wakeUp);
  pkP->priority = priority;
  pkP->kproc.priority = priority;
  cxiBlockingMutexAcquire(&kprocLock);
  startedKprocs++;
  cxiBlockingMutexRelease(&kprocLock);
  if (cxiStartKProc(&pkP->kproc) <= 0)
  {
    cxiBlockingMutexAcquire(&kprocLock);
    startedKprocs--;
    if (startedKprocs == 0)
      cxiWaitEventBroadcast(&kprocEventWord);
    cxiBlockingMutexRelease(&kprocLock);
    cxiBlockingMutexTerm(&pkP->kproc.lock);
    cxiFreePinned(pkP);
    return E_AGAIN;
  }
  return E_OK;
}

// `PagerKproc::adjustKprocs`.  The wanted count rounds the mapped files'
// share (factor/2 added); the count to run does not.
void adjustKprocs()
{
  const int32_t files = mmMappedFileCount();
  cxiBlockingMutexAcquire(&kprocLock);
  const int32_t wanted = kprocBasenum + (files + kprocFactor / 2) / kprocFactor + dynKprocs;
  int32_t more = 0;
  if (wanted > 1 && wanted != desiredKprocs && mmapInited != 0 && killRequested == 0)
  {
    desiredKprocs = wanted > 2 ? wanted : 2;
    more = kprocBasenum + files / kprocFactor + dynKprocs - startedKprocs;
  }
  const int priority = kprocPriority;
  cxiBlockingMutexRelease(&kprocLock);
  for (; more > 0; more--)
    if (pkinit(priority) != E_OK)
      break;
}

// `PagerKproc::killAll`.
void killAll()
{
  cxiBlockingMutexAcquire(&kprocLock);
  cxiBlockingMutexAcquire(&pagerLock);
  killRequested = 1;
  kprocsRunning = 0;
  while (idleListP != nullptr)
    wakeUpKproc();
  cxiBlockingMutexRelease(&pagerLock);
  // A pager waiting for a node's memory-mapping lock gives it up.
  cxiBlockingMutexRelease(&kprocLock);
  terminate(nullptr, nullptr, false);
  cxiBlockingMutexAcquire(&kprocLock);
  while (startedKprocs > 0)
    (void)cxiWaitEventWait(&kprocEventWord, &kprocLock, 0);
  desiredKprocs = 2;
  limReaders = 1;
  dynKprocs = 0;
  dynCount = 0;
  lastRequests = 0;
  lastWaitQlen = 0;
  killRequested = 0;
  nPurges = 0;
  if (numReaders != 0 || numKprocs != 0 || kprocListP != nullptr)
    kAssertFailed(kPagerSrc, __LINE__, "numReaders == 0 && numKprocs == 0 && kprocListP == NULL");
  cxiWaitEventBroadcast(&kprocEventWord);
  cxiBlockingMutexRelease(&kprocLock);
}

// `PagerKproc::terminate`: the pagers at the node (any for null) and open
// (any for null) purged; with wait, until they acknowledged.
void terminate(kovaNode_t *nodeP, BRIXVInfo *vinfoP, bool wait)
{
  cxiBlockingMutexAcquire(&kprocLock);
  cxiBlockingMutexAcquire(&MmapLockWord);
  for (PagerKproc *pkP = kprocListP; pkP != nullptr; pkP = pkP->nextP)
  {
    if (pkP->nodeP == nullptr || (nodeP != nullptr && pkP->nodeP != nodeP) ||
        (vinfoP != nullptr && pkP->vinfoP != vinfoP))
      continue;
    if (pkP->purge == 0)
      nPurges++;
    pkP->purge = 1;
    cxiWaitEventBroadcast(&pkP->nodeP->mmapEvent);
  }
  cxiBlockingMutexRelease(&MmapLockWord);
  while (wait && nPurges > 0)
    (void)cxiWaitEventWait(&kprocEventWord, &kprocLock, 0);
  cxiBlockingMutexRelease(&kprocLock);
}

// Command 2: the queue taken off and aborted, its buffers cancelled, every
// pager purged without waiting.
void abortQueue()
{
  cxiBlockingMutexAcquire(&pagerLock);
  cxibuf_t *chainP = bufQueueHead;
  bufQueueHead = bufQueueTail = nullptr;
  bufCount = 0;
  mmapAbort = 1;
  cxiBlockingMutexRelease(&pagerLock);
  cancelBufs(chainP);
  terminate(nullptr, nullptr, false);
}

Errno startPool(long priority)
{
  if (__atomic_load_n(&mmapInited, __ATOMIC_SEQ_CST) != 0)
    return E_BUSY;
  cxiBlockingMutexAcquire(&kprocLock);
  kprocPriority = static_cast<int32_t>(priority);
  cxiBlockingMutexRelease(&kprocLock);
  for (int i = 0; i < 2; i++)
  {
    Errno err = pkinit(static_cast<int>(priority));
    if (err != E_OK)
    {
      killAll();
      return err;
    }
  }
  mmapInited = 1;
  cxiBlockingMutexAcquire(&pagerLock);
  mmapAbort = 0;
  cxiBlockingMutexRelease(&pagerLock);
  mmSetSupported(true);
  adjustKprocs();
  return E_OK;
}

void stopPool()
{
  killAll();
  mmapInited = 0;
  mmSetSupported(false);
}

}  // namespace

void pagerCount(uint64_t MmapCounts::*field, uint64_t n)
{
  __atomic_add_fetch(&(mcounts.*field), n, __ATOMIC_SEQ_CST);
}

Errno mmInitModule()
{
  if (moduleInited != 0)
    kAssertFailed(kPagerSrc, __LINE__, "!moduleInited");
  memset(static_cast<void *>(&mcounts), 0, sizeof mcounts);
  bufQueueHead = bufQueueTail = nullptr;
  bufCount = 0;
  cxiBlockingMutexInit(&pagerLock, kLockPager);
  cxiBlockingMutexInit(&kprocLock, kLockMMAPKproc);
  cxiWaitEventInit(&kprocEventWord);
  Symbol_table.Add("bufQueue", &bufQueueHead);
  Symbol_table.Add("mcounts", &mcounts);
  Symbol_table.Add("pagerLock", &pagerLock);
  Symbol_table.Add("kprocLock", &kprocLock);
  Symbol_table.Add("kprocListP", &kprocListP);
  moduleInited = 1;
  return E_OK;
}

void mmTermModule()
{
  if (moduleInited == 0)
    return;
  // A daemon that never stopped the pool leaves no pager behind the
  // module's code.
  if (startedKprocs > 0)
    stopPool();
  cxiBlockingMutexTerm(&kprocLock);
  cxiBlockingMutexTerm(&pagerLock);
  moduleInited = 0;
}

bool mmPoolStarted()
{
  return __atomic_load_n(&mmapInited, __ATOMIC_SEQ_CST) != 0;
}

Errno pagerCancelAndPurge(kovaNode_t *nodeP, BRIXVInfo *vinfoP)
{
  for (;;)
  {
    cxiBlockingMutexAcquire(&pagerLock);
    cxibuf_t *bP = bufQueueHead;
    while (bP != nullptr && (bP->b_vp != nodeP || (vinfoP != nullptr && bP->b_vinfoP != vinfoP)))
      bP = bP->av_forw;
    if (bP == nullptr)
    {
      cxiBlockingMutexRelease(&pagerLock);
      break;
    }
    queueUnlink(bP);
    cxiBlockingMutexRelease(&pagerLock);
    cancelBufs(bP);
  }
  terminate(nodeP, vinfoP, true);
  return E_OK;
}

void pagerPoolEnd()
{
  if (!mmPoolStarted())
    return;
  abortQueue();
  stopPool();
}

bool pagerEnqueue(cxibuf_t *chainP)
{
  cxiBlockingMutexAcquire(&pagerLock);
  if (kprocsRunning == 0 || mmapAbort != 0)
  {
    cxiBlockingMutexRelease(&pagerLock);
    return false;
  }
  for (cxibuf_t *bP = chainP; bP != nullptr;)
  {
    cxibuf_t *nextP = bP->av_forw;
    // The open's close takes back what is still queued of it and waits
    // for the pager at it.
    if (bP->b_vinfoP != nullptr)
      static_cast<BRIXVInfo *>(bP->b_vinfoP)->rwPageDone = 1;
    queueAppend(bP);
    bP = nextP;
  }
  wakeUpKproc();
  cxiBlockingMutexRelease(&pagerLock);
  return true;
}

void pagerClumpDone(PagerKproc *pkP)
{
  cxiBlockingMutexAcquire(&kprocLock);
  cxiBlockingMutexAcquire(&MmapLockWord);
  pkP->nodeP = nullptr;
  pkP->vinfoP = nullptr;
  const bool purged = pkP->purge != 0;
  pkP->purge = 0;
  cxiBlockingMutexRelease(&MmapLockWord);
  // The temporary records of synchronous chains are never listed, so
  // never purged.
  if (purged && nPurges > 0)
  {
    nPurges--;
    if (nPurges == 0)
      cxiWaitEventBroadcast(&kprocEventWord);
  }
  cxiBlockingMutexRelease(&kprocLock);
}

PagerKproc *pagerTempRecord(kovaNode_t *nodeP)
{
  auto *pkP = static_cast<PagerKproc *>(cxiMallocPinned(sizeof(PagerKproc)));
  if (pkP == nullptr)
    return nullptr;
  memset(static_cast<void *>(pkP), 0, sizeof *pkP);
  pkP->kproc.pid = -2;
  pkP->nodeP = nodeP;
  return pkP;
}

void pagerFreeTempRecord(PagerKproc *pkP)
{
  cxiFreePinned(pkP);
}

int pagerControl(long op, long value)
{
  switch (op)
  {
    case 0:
      return startPool(value);
    case 1:
      stopPool();
      return E_OK;
    case 2:
      abortQueue();
      return E_OK;
    case 3:
      if (value < 2)
        return E_INVAL;
      kprocBasenum = static_cast<int32_t>(value);
      adjustKprocs();
      return E_OK;
    case 4:
      if (value < 1)
        return E_INVAL;
      kprocFactor = static_cast<int32_t>(value);
      adjustKprocs();
      return E_OK;
    case 5:
      if (value < 1)
        return E_INVAL;
      kprocDynInterval = static_cast<int32_t>(value);
      resetDyn();
      return E_OK;
    case 6:
      if (value < 1)
        return E_INVAL;
      kprocDynQthresh = static_cast<int32_t>(value);
      return E_OK;
    case 7:
      cxiBlockingMutexAcquire(&kprocLock);
      memset(static_cast<void *>(&mcounts), 0, sizeof mcounts);
      mcounts.maxKprocs = static_cast<uint32_t>(numKprocs);
      cxiBlockingMutexRelease(&kprocLock);
      resetDyn();
      return E_OK;
    default:
      return E_OK;
  }
}

void pagerFillInfo(MmapInfoRecord *rP)
{
  cxiBlockingMutexAcquire(&kprocLock);
  for (size_t i = 0; i < sizeof(MmapCounts) / sizeof(uint64_t) - 1; i++)
    reinterpret_cast<uint64_t *>(&rP->counts)[i] = countOf(reinterpret_cast<const uint64_t *>(&mcounts)[i]);
  rP->counts.maxQueueLen = __atomic_load_n(&mcounts.maxQueueLen, __ATOMIC_SEQ_CST);
  rP->counts.maxKprocs = mcounts.maxKprocs;
  rP->mappedFileCount = mmMappedFileCount();
  rP->numKprocs = numKprocs;
  rP->numReaders = numReaders;
  rP->limReaders = limReaders;
  rP->lastRequestsLow = static_cast<uint32_t>(lastRequests);
  rP->lastRequestsHigh = static_cast<uint32_t>(lastRequests >> 32);
  rP->lastWaitQlenLow = static_cast<uint32_t>(lastWaitQlen);
  rP->lastWaitQlenHigh = static_cast<uint32_t>(lastWaitQlen >> 32);
  rP->bufCount = bufCount;
  rP->kprocBasenum = kprocBasenum;
  rP->kprocFactor = kprocFactor;
  rP->kprocDynInterval = kprocDynInterval;
  rP->kprocDynQthresh = kprocDynQthresh;
  cxiBlockingMutexRelease(&kprocLock);
}

void pagerPoolState(PagerPoolState *sP)
{
  cxiBlockingMutexAcquire(&kprocLock);
  sP->started = startedKprocs;
  sP->desired = desiredKprocs;
  sP->purges = nPurges;
  sP->aborted = mmapAbort;
  cxiBlockingMutexRelease(&kprocLock);
}

void pagerResize()
{
  adjustKprocs();
}

int pagerInfo(long selector, uintptr_t nodeAddr, long length, void *userBufP)
{
  if (selector == 0)
  {
    if (length != static_cast<long>(sizeof(MmapInfoRecord)))
      return E_INVAL;
    MmapInfoRecord r = {};
    pagerFillInfo(&r);
    return cxiCopyOut(&r, userBufP, sizeof r);
  }
  if (selector != 1)
    return E_INVAL;
  if (!kxDaemonOrSuperUser())
    return 1;
  if (length != static_cast<long>(sizeof(MmapNodeRecord)) || nodeAddr == 0)
    return E_INVAL;
  MmapNodeRecord r = {};
  // Only an address of a node in the table is read.
  if (!kovaNode_t::mappingFigures(nodeAddr, &r))
    return E_INVAL;
  return cxiCopyOut(&r, userBufP, sizeof r);
}
