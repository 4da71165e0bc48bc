// The inode scans' read-ahead (see the header).
#include "qx/fs/InodeScanInstance.h"

#include <new>
#include <unordered_map>

#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Thread.h"

namespace {

const MutexName IscanMutexName = 167;    // "InodeScanInstanceMutex"
const CondvarName IscanCondName = 113;   // "InodeScanInstanceCond"
const ThreadName IscanWorkerName = 98;   // "InodeScanPrefetchWorker"
const int WaitIscanInstance = 14116;
const int WaitIscanPrefetch = 14117;
// The page pool's search for a block's buffer gives up after two rounds
// of its queues: a scan short of memory gets 12 for the block rather than
// a read-ahead thread that never ends, holding its slot.
const int IscanBufferPasses = 6;

// The owner every scan buffer carries: owned, but by no cache object, so
// that the page pool asks the steal routine before it takes one.
CacheObj *const iscanOwner = reinterpret_cast<CacheObj *>(uintptr_t{0xFFFFFFFFu});

// A read-ahead thread's work: the instance and the block it reads.
struct IscanWorkItem
{
  InodeScanInstance *isiP;
  int64_t blockNo;
};

// The buffers handed to the module and not given back, by the word the
// module holds: request 9 may free only one of these.  Under ibsMutex.
struct IscanHandedOut
{
  Buffer *bufP;
  int64_t scanId;
};
std::unordered_map<uint32_t, IscanHandedOut> &handedOut()
{
  static auto *m = new std::unordered_map<uint32_t, IscanHandedOut>;
  return *m;
}

bool iscanClassReady = false;

}  // namespace

const char *inodeBlockStatusName(int32_t status)
{
  switch (status)
  {
    case InodeBlock::ibsEmpty: return "ibsEmpty";
    case InodeBlock::ibsFetching: return "ibsFetching";
    case InodeBlock::ibsReady: return "ibsReady";
  }
  return "unknown";
}

InodeScanInstance *InodeScanInstance::isiListP = nullptr;
StaticThMutex InodeScanInstance::ibsMutex;
StaticThCond InodeScanInstance::ibsCond;
int InodeScanInstance::maxPrefetchDepth = 8;
int InodeScanInstance::maxPrefetchThreads = 16;
HiResTime InodeScanInstance::maxThinkTime;
HiResTime InodeScanInstance::maxIdleTime;
int InodeScanInstance::nPrefetchThreads = 0;
int InodeScanInstance::nStart = 0;
int InodeScanInstance::nReset = 0;
int InodeScanInstance::nFastFetch = 0;
int InodeScanInstance::nSlowFetch = 0;
int InodeScanInstance::nPrefetch = 0;
int InodeScanInstance::nFetchSync = 0;
int InodeScanInstance::nFetchWait = 0;
int InodeScanInstance::nFetchReady = 0;
int InodeScanInstance::nStealCalls = 0;
int InodeScanInstance::nStolen = 0;

namespace {
int iscanSteal(Buffer *bufP, CacheObj *ownerP, int stealFlags, int pass, unsigned short *seqOut)
{
  return InodeScanInstance::StealCallback(bufP, ownerP, stealFlags, pass, seqOut);
}
}  // namespace

void InodeScanInstance::ClassInit()
{
  if (!iscanClassReady)
  {
    ibsMutex.init(IscanMutexName);
    ibsCond.init(&ibsMutex, IscanCondName);
    iscanClassReady = true;
  }
  maxThinkTime = HiResTime(0, 10 * 1000 * 1000);
  maxIdleTime = HiResTime(300, 0);
  SetPrefetch(8, -1);
  nPrefetchThreads = 0;
  BufferStealingFunctionsArray[ISCAN_STEAL_FUNCTION] = iscanSteal;
}

void InodeScanInstance::SetPrefetch(int depth, int threads)
{
  maxPrefetchDepth = depth > N_SLOTS ? N_SLOTS : depth;
  maxPrefetchThreads = threads < 0 ? 2 * maxPrefetchDepth : threads;
}

void InodeScanInstance::ResetStats()
{
  nStart = nReset = nFastFetch = nSlowFetch = nPrefetch = 0;
  nFetchSync = nFetchWait = nFetchReady = nStealCalls = nStolen = 0;
}

Errno InodeScanInstance::getInstance(StripeGroup *sgP, int32_t snapId, int64_t scanId, InodeScanInstance **isiPP)
{
  *isiPP = nullptr;
  ibsMutex.acquire();
  for (;;)
  {
    InodeScanInstance *found = nullptr;
    for (InodeScanInstance *p = isiListP; p != nullptr; p = p->nextIsiP)
      if (p->sgP == sgP && p->snapId == snapId && p->scanId == scanId)
      {
        found = p;
        break;
      }
    if (found == nullptr)
      break;
    if (!found->busy)
    {
      found->busy = 1;
      *isiPP = found;
      return E_OK;
    }
    (void)ibsCond.wait(WaitIscanInstance, "waiting for inode scan instance");
  }

  // The inode file may have to be opened (a snapshot's): not under our
  // mutex, whose holders only ever wait for our own reads.
  ibsMutex.release();
  Errno err = E_OK;
  // The active file system's inode file is its own; a snapshot's is opened
  // when it is not yet.
  LLOpenFile *fileP = nullptr;
  if (snapId == 0)
    fileP = sgP->fsP.get() != nullptr ? sgP->fsP->inodeFileP : nullptr;
  else
    fileP = sgP->getSnapshotFileP(snapId, 1, &err);
  if (fileP == nullptr || fileP->dataBytesPerFileBlock <= 0)
    return err != E_OK ? err : E_NOENT;
  auto *isiP = new (std::nothrow) InodeScanInstance;
  if (isiP == nullptr)
    return E_NOMEM;
  isiP->scanId = scanId;
  isiP->sgP = sgP;
  isiP->snapId = snapId;
  isiP->inodeFileP = fileP;
  isiP->fileSizeInBlocks = fileP->nBlocks();
  isiP->blockSize = fileP->dataBytesPerFileBlock;
  isiP->busy = 1;

  ibsMutex.acquire();
  // Another request of the same scan may have made one meanwhile: the
  // scan keeps one instance, and this request waits for it like any other.
  for (InodeScanInstance *p = isiListP; p != nullptr; p = p->nextIsiP)
    if (p->sgP == sgP && p->snapId == snapId && p->scanId == scanId)
    {
      delete isiP;
      ibsMutex.release();
      return getInstance(sgP, snapId, scanId, isiPP);
    }
  isiP->nextIsiP = isiListP;
  isiListP = isiP;
  nStart++;
  *isiPP = isiP;
  return E_OK;
}

Errno InodeScanInstance::getNextBlock(int64_t blockNo, uint32_t *bufKernelP, int *lenP)
{
  LOGASSERT_TEXT(ibsMutex.isLockedByCaller(), "ibsMutex.isLockedByCaller()");
  *bufKernelP = 0;
  *lenP = 0;
  if (sgP->isPanicked())
    return E_PANIC;
  // The module's number: the block after the end is the scan's orderly
  // end, anything before 0 or further out names no block of this file.
  if (blockNo < 0 || blockNo > fileSizeInBlocks)
    return E_INVAL;
  HiResTime now = HiResTime::now();
  if (blockNo != nextBlockNo)
  {
    resetPrefetch(blockNo);
    nReset++;
  }
  fetchBlock();
  InodeBlock &ib = prefetchedBlocksP[slotNo(nextBlockNo)];
  LOGASSERT_TEXT(ib.ibStatus == InodeBlock::ibsReady, "prefetchedBlocksP[slot].ibStatus == InodeBlock::ibsReady");
  Errno result = ib.ibErr;
  if (result == E_OK)
  {
    uint32_t w = toKernelForm(ib.ibBufP);
    handedOut()[w] = IscanHandedOut{ib.ibBufP, scanId};
    *bufKernelP = w;
    *lenP = blockSize;
  }
  else if (result == E_HOLE)
    result = E_OK;
  if (result != E_OK)
    return result;

  ib.ibStatus = InodeBlock::ibsEmpty;
  ib.ibBufP = nullptr;
  ib.ibErr = E_OK;
  nextBlockNo++;

  if (now - lastFetch <= maxThinkTime)
  {
    nFastFetch++;
    if (prefetchDepth < maxPrefetchDepth)
      prefetchDepth++;
  }
  else
  {
    nSlowFetch++;
    prefetchDepth /= 2;
  }
  for (int i = 0; i < prefetchDepth && nPrefetchThreads < maxPrefetchThreads && nextBlockNo + i < fileSizeInBlocks;
       i++)
    startPrefetch(nextBlockNo + i);
  lastFetch = HiResTime::now();
  return E_OK;
}

void InodeScanInstance::fetchBlock()
{
  int slot = slotNo(nextBlockNo);
  InodeBlock &ib = prefetchedBlocksP[slot];
  switch (ib.ibStatus)
  {
    case InodeBlock::ibsEmpty:
      nFetchSync++;
      ib.ibStatus = InodeBlock::ibsFetching;
      readBlock(nextBlockNo, slot);
      break;
    case InodeBlock::ibsFetching:
      nFetchWait++;
      while (ib.ibStatus == InodeBlock::ibsFetching)
        (void)ibsCond.wait(WaitIscanPrefetch, "waiting for inode scan prefetch");
      break;
    default:
      nFetchReady++;
      break;
  }
}

Errno InodeScanInstance::readScannedBlock(int64_t blockNo, Buffer *bufP)
{
  LLOpenFile *fileP = inodeFileP;
  int32_t id = snapId;
  // One step per newer snapshot; the chain is short, the bound only keeps
  // a damaged one from holding the scan.
  for (int step = 0; step < 4096; step++)
  {
    if (id == 0 || fileP->wasBlockCopied(blockNo) != E_HOLE)
      return fileP->readBlock(blockNo, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
    int deleting = 0;
    id = sgP->getNextSnapshotId(id, &deleting);
    if (id < 0)
      return E_HOLE;
    Errno err = E_OK;
    fileP = sgP->getSnapshotFileP(id, 1, &err);
    if (fileP == nullptr)
      return err != E_OK ? err : E_LLFILE_NOT_OPEN;
    if (blockNo >= fileP->nBlocks())
      return E_HOLE;
  }
  return E_HOLE;
}

void InodeScanInstance::readBlock(int64_t blockNo, int slot)
{
  LOGASSERT_TEXT(slot == slotNo(blockNo), "slot == slotNo(blockNo)");
  LOGASSERT_TEXT(prefetchedBlocksP[slot].ibStatus == InodeBlock::ibsFetching,
                 "prefetchedBlocksP[slot].ibStatus == InodeBlock::ibsFetching");
  ibsMutex.release();
  Errno err = E_OK;
  Buffer *bufP = nullptr;
  if (blockNo >= inodeFileP->nBlocks())
    err = E_HOLE;  // nothing to read: no buffer taken
  else if ((bufP = newBuffer(blockSize, btIScan, ISCAN_STEAL_FUNCTION, iscanOwner, 0, IscanBufferPasses)) == nullptr)
    err = E_NOMEM;
  else if ((err = readScannedBlock(blockNo, bufP)) != E_OK)
  {
    delete bufP;
    bufP = nullptr;
  }
  ibsMutex.acquire();
  InodeBlock &ib = prefetchedBlocksP[slot];
  LOGASSERT_TEXT(ib.ibStatus == InodeBlock::ibsFetching, "prefetchedBlocksP[slot].ibStatus == InodeBlock::ibsFetching");
  ib.ibBufP = bufP;
  ib.ibErr = err;
  ib.ibStatus = InodeBlock::ibsReady;
}

void InodeScanInstance::startPrefetch(int64_t blockNo)
{
  int slot = slotNo(blockNo);
  InodeBlock &ib = prefetchedBlocksP[slot];
  if (ib.ibStatus != InodeBlock::ibsEmpty)
    return;
  auto *itemP = new (std::nothrow) IscanWorkItem{this, blockNo};
  if (itemP == nullptr)
    return;
  sgP->BeginUse();
  ib.ibStatus = InodeBlock::ibsFetching;
  if (newThread(IscanWorkerName, WorkerThreadBody, itemP) == nullptr)
  {
    delete itemP;
    ib.ibStatus = InodeBlock::ibsEmpty;
    sgP->EndUse();
    return;
  }
  nPrefetchThreads++;
  nPrefetch++;
}

void InodeScanInstance::WorkerThreadBody(void *parm)
{
  auto *itemP = static_cast<IscanWorkItem *>(parm);
  InodeScanInstance *isiP = itemP->isiP;
  StripeGroup *sgP = isiP->sgP;
  ibsMutex.acquire();
  isiP->readBlock(itemP->blockNo, slotNo(itemP->blockNo));
  ibsCond.broadcast(E_OK);
  nPrefetchThreads--;
  ibsMutex.release();
  sgP->EndUse();
  delete itemP;
}

void InodeScanInstance::resetPrefetch(int64_t blockNo)
{
  for (InodeBlock &ib : prefetchedBlocksP)
  {
    while (ib.ibStatus == InodeBlock::ibsFetching)
      (void)ibsCond.wait(WaitIscanPrefetch, "waiting for inode scan prefetch");
    if (ib.ibStatus == InodeBlock::ibsReady && ib.ibBufP != nullptr)
      delete ib.ibBufP;
    ib.ibStatus = InodeBlock::ibsEmpty;
    ib.ibBufP = nullptr;
    ib.ibErr = E_OK;
  }
  nextBlockNo = blockNo;
  prefetchDepth = 0;
  lastFetch = HiResTime();
}

InodeScanInstance *InodeScanInstance::removeInstance()
{
  for (InodeScanInstance **pp = &isiListP; *pp != nullptr; pp = &(*pp)->nextIsiP)
    if (*pp == this)
    {
      *pp = nextIsiP;
      nextIsiP = nullptr;
      break;
    }
  return this;
}

InodeScanInstance::~InodeScanInstance()
{
  // Only an instance made but never listed is deleted without the mutex,
  // and it has read nothing.
  if (ibsMutex.isLockedByCaller())
    resetPrefetch(nextBlockNo);
}

void InodeScanInstance::releaseInstance(unsigned final)
{
  LOGASSERT_TEXT(ibsMutex.isLockedByCaller(), "ibsMutex.isLockedByCaller()");
  LOGASSERT_TEXT(busy, "busy");
  if (final != 0)
  {
    resetPrefetch(nextBlockNo);
    delete removeInstance();
    return;
  }
  if (nextBlockNo > fileSizeInBlocks)
  {
    resetPrefetch(nextBlockNo);
    delete removeInstance();
  }
  else
    busy = 0;
  ibsCond.broadcast(E_OK);
  ibsMutex.release();
}

void InodeScanInstance::RecycleStaleInstances()
{
  if (!iscanClassReady)
    return;
  HiResTime now = HiResTime::now();
  ibsMutex.acquire();
  InodeScanInstance *p = isiListP;
  while (p != nullptr)
  {
    InodeScanInstance *next = p->nextIsiP;
    bool reading = false;
    for (const InodeBlock &ib : p->prefetchedBlocksP)
      reading |= ib.ibStatus == InodeBlock::ibsFetching;
    if (!p->busy && !reading && now > p->lastFetch + maxIdleTime)
    {
      p->busy = 1;
      delete p->removeInstance();
    }
    p = next;
  }
  ibsCond.broadcast(E_OK);
  ibsMutex.release();
}

Errno InodeScanInstance::checkCleanupForSG(StripeGroup *sgP)
{
  if (!iscanClassReady)
    return E_OK;
  ibsMutex.acquire();
  Errno answer = E_OK;
  for (InodeScanInstance *p = isiListP; p != nullptr; p = p->nextIsiP)
    if (p->sgP == sgP)
      answer = E_BUSY;
  ibsMutex.release();
  return answer;
}

void InodeScanInstance::cleanupForSG(StripeGroup *sgP)
{
  if (!iscanClassReady)
    return;
  ibsMutex.acquire();
  for (;;)
  {
    InodeScanInstance *p = isiListP;
    while (p != nullptr && p->sgP != sgP)
      p = p->nextIsiP;
    if (p == nullptr)
      break;
    if (p->busy)
      (void)ibsCond.wait(WaitIscanInstance, "waiting for inode scan instance");
    else
    {
      p->busy = 1;
      p->releaseInstance(1);
    }
  }
  ibsCond.broadcast(E_OK);
  ibsMutex.release();
}

int InodeScanInstance::StealCallback(Buffer *bufP, CacheObj *, int stealFlags, int skipHistory,
                                     unsigned short *seqOut)
{
  (void)stealFlags;
  __atomic_add_fetch(&nStealCalls, 1, __ATOMIC_RELAXED);
  ibsMutex.acquire();
  int answer = 16;
  for (InodeScanInstance *p = isiListP; p != nullptr && answer == 16; p = p->nextIsiP)
  {
    for (int s = 0; s < N_SLOTS; s++)
    {
      InodeBlock &ib = p->prefetchedBlocksP[s];
      if (ib.ibStatus == InodeBlock::ibsEmpty || ib.ibBufP != bufP)
        continue;
      // The block the slot holds: the one from nextBlockNo whose slot it is.
      int64_t blockNo = p->nextBlockNo + ((s - slotNo(p->nextBlockNo) + N_SLOTS) % N_SLOTS);
      LLOpenFile *f = p->inodeFileP;
      GenNum gen = f->inodeP != nullptr ? f->inodeP->generation : GenNum(0);
      bufP->reaccessKey = ReaccessKey(static_cast<uint32_t>(p->sgP->localSGId) & 0xFFFFu, gen, f->inodeNum, blockNo);
      KeyHistory *histP = PagePoolP == nullptr ? nullptr : PagePoolP->history();
      if (skipHistory == 0 && histP != nullptr && histP->find(bufP->reaccessKey, 0, seqOut) == 1)
        break;
      if (ib.ibStatus == InodeBlock::ibsFetching || (p->busy && s == slotNo(p->nextBlockNo)))
        break;
      ib.ibStatus = InodeBlock::ibsEmpty;
      ib.ibBufP = nullptr;
      ib.ibErr = E_OK;
      nStolen++;
      answer = 0;
      break;
    }
    if (answer == 0)
      break;
  }
  ibsMutex.release();
  return answer;
}

bool InodeScanInstance::takeHandedOut(uint32_t kernelWord, Buffer **bufPP)
{
  *bufPP = nullptr;
  if (!iscanClassReady || kernelWord == 0)
    return false;
  ibsMutex.acquire();
  auto &m = handedOut();
  auto it = m.find(kernelWord);
  bool found = it != m.end();
  if (found)
  {
    *bufPP = it->second.bufP;
    m.erase(it);
  }
  ibsMutex.release();
  return found;
}

int InodeScanInstance::nHandedOut()
{
  if (!iscanClassReady)
    return 0;
  ibsMutex.acquire();
  int n = static_cast<int>(handedOut().size());
  ibsMutex.release();
  return n;
}

void InodeScanInstance::dump() const
{
  char when[HIRES_DATE_LEN];
  dprintf("StripeGroup %s snapId %d id %d:%d busy %d lastFetch %s\n", sgP->getFullName(), snapId,
          static_cast<int>(scanId >> 32), static_cast<int>(scanId & 0xFFFFFFFF), busy,
          sPrintHiResTime(when, lastFetch, "0", "never"));
  dprintf("  nextBlockNo %lld fileSizeInBlocks %lld prefetchDepth %d\n", static_cast<long long>(nextBlockNo),
          static_cast<long long>(fileSizeInBlocks), prefetchDepth);
  int64_t b = nextBlockNo < 0 ? 0 : nextBlockNo;
  for (int n = 0; n < N_SLOTS; n++, b++)
  {
    const InodeBlock &ib = prefetchedBlocksP[slotNo(b)];
    if (ib.ibStatus == InodeBlock::ibsEmpty)
      break;
    dprintf("  slot %2d  block %6lld status %d buf 0x%lX err %d\n", slotNo(b), static_cast<long long>(b),
            ib.ibStatus, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ib.ibBufP)), ib.ibErr);
  }
}

void InodeScanInstance::DumpAll()
{
  dprintf("\nInodeScanInstance dump\n");
  dprintf("config: maxPrefetchDepth %d maxPrefetchThreads %d maxThinkTime %5.3f\n", maxPrefetchDepth,
          maxPrefetchThreads, static_cast<double>(maxThinkTime));
  dprintf("state: isiListP 0x%lX nPrefetchThreads %d\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(isiListP)), nPrefetchThreads);
  dprintf("stats: nStart %d nReset %d nFastFetch %d nSlowFetch %d nPrefetch %d\n", nStart, nReset, nFastFetch,
          nSlowFetch, nPrefetch);
  dprintf("       nFetch Sync %d Wait %d Ready %d nStealCalls %d nStolen %d\n", nFetchSync, nFetchWait, nFetchReady,
          nStealCalls, nStolen);
  for (InodeScanInstance *p = isiListP; p != nullptr; p = p->nextIsiP)
    p->dump();
}
