// Pool memory: chunks the layer maps at the same address in the daemon and
// the host (a memory file each), locked here and cut into descriptors.
#include <errno.h>
#include <stdio.h>

#include <algorithm>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/PoolMapping.h"
#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/ShutdownNoRestart.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {
const int64_t MAX_MAP_CHUNK = 67108864;  // 64 MB
}

[[noreturn]] void pinFailed(int64_t bytes)
{
  char msg[200];
  snprintf(msg, sizeof(msg),
           CatGets(55, 1,
                   "Cannot pin a page pool of size %lld bytes.\nReduce page pool memory size with "
                   "the bxchconfig command.\n"),
           static_cast<long long>(bytes));
  consprintf(stderr, "%s", msg);
  LOGSPECIFIC(1, 0xE699CB8Au, 0, " Reason code %d Failure Reason = %200s", 12, msg);
  ShutdownNoRestart();
}

int PageAllocator::allocatePoolMemory(int wantKB, int descBytes, int sizeIndex)
{
  int64_t needBytes = std::min<int64_t>(static_cast<int64_t>(wantKB) * 1024,
                                        static_cast<int64_t>(upperMapBoundary) - currentMapBoundary);
  POOL_ASSERT(needBytes <= static_cast<int64_t>(wantKB) * 1024,
              "needBytes <= ((long long)needKBytes * 1024)");
  cxiMemoryMapping_t *mapP = nullptr;
  int64_t total = 0;
  int64_t offset = 0;
  bool stopped = false;
  while (needBytes >= descBytes)
  {
    if (mapP == nullptr)
    {
      if (AllocSharedMemoryStruct(&mapP) != E_OK)
      {
        stopped = true;
        break;
      }
      mapP->vaddr = currentMapBoundary;
    }
    int64_t gotBytes = std::min(needBytes, MAX_MAP_CHUNK);
    POOL_ASSERT(gotBytes % 1024 == 0, "gotBytes % 1024 == 0");
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(currentMapBoundary));
    uint32_t got = 0;
    int rc = kxMapPrivate(want, static_cast<unsigned long>(gotBytes), 3, &got);
    if (rc != 0 || got != currentMapBoundary)
    {
      consprintf(stderr, "%s",
                 CatGets(56, 1, "Not enough memory to allocate internal data structure.\n"));
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, rc != 0 ? rc : E_NOMEM, 0, 0);
    }
    if (cxiLockMemory(want, static_cast<size_t>(gotBytes)) != E_OK)
      pinFailed(gotBytes);
    nBytesPinned += gotBytes;
    currentMapBoundary += static_cast<uint32_t>(gotBytes);
    mapP->kBytes += static_cast<uint32_t>(gotBytes / 1024);
    int64_t described = gotBytes;
    if (assignDescMemory(descBytes, sizeIndex, mapP->vindex, offset, &described) != E_OK)
    {
      total += described;
      stopped = true;
      break;
    }
    total += described;
    needBytes -= described;
    offset += described;
    // A tail below descBytes stays mapped and locked but undescribed.
    if (described < gotBytes)
      break;
  }
  if (!stopped)
    POOL_ASSERT(currentMapBoundary <= upperMapBoundary, "currentMapBoundary <= upperMapBoundary");
  POOL_ASSERT(total % 1024 == 0, "total % 1024 == 0");
  return static_cast<int>(total / 1024);
}

void PageAllocator::cxiPutUnuseableDesc(cxiMemoryDesc_t *descP)
{
  descP->inactive.insertAfter(&unusableList);
}

int PageAllocator::repinDesc(cxiMemoryDesc_t *descP)
{
  mutex.release();
  Errno rc = cxiLockMemory(cxiMapMemoryDesc(descP), static_cast<size_t>(descP->bytes()));
  mutex.acquire();
  if (rc != E_OK)
    return 12;
  nBytesPinned += descP->bytes();
  return 0;
}

void PageAllocator::unpinBuffer(Buffer *bufP, unsigned discard)
{
  POOL_ASSERT(bufP->getMemStateWaiters() == 0, "bufP->getMemStateWaiters() == 0");
  bool wasPinned = bufP->getMemState() == Buffer::memPinned;
  if (wasPinned)
    bufP->setMemState(Buffer::memBeingUnpinned);
  else
  {
    POOL_ASSERT(bufP->getMemState() == Buffer::memAssigned,
                "bufP->getMemState() == Buffer::memAssigned");
    if (!discard)
      return;
  }
  POOL_ASSERT(!bufP->getBeingStolen(), "bufP->getBeingStolen() == 0");
  POOL_ASSERT(bufP->getIOUseCount() == 0, "bufP->getIOUseCount() == 0");
  void *dataP = reinterpret_cast<void *>(static_cast<uintptr_t>(bufP->getDataAddr()));
  size_t len = static_cast<size_t>(bufP->getMemoryLen());
  if (wasPinned)
  {
    nBytesPinned -= static_cast<int64_t>(len);
    mutex.release();
    cxiUnlockMemory(dataP, len);
    mutex.acquire();
  }
  if (discard)
  {
    int rc = kxMadvise(dataP, len, 4);
    POOL_ASSERT(rc == 0, "rc == 0");
  }
  settleMemState(bufP, Buffer::memAssigned);
}

Errno PageAllocator::changePoolSize(int *sizeKBP)
{
  int sizeKB = *sizeKBP;
  int newPages = sizeKB / 4;
  int primaryKB = PrimaryDescAllocBytes / 1024;
  POOL_ASSERT(primaryKB * 1024 == PrimaryDescAllocBytes, "memoryBytes == PrimaryDescAllocBytes");
  mutex.acquire();
  int64_t curKB = static_cast<int64_t>(totalPages) * 4;
  if (newPages > totalPages)
  {
    int64_t missing = sizeKB - curKB;
    while (missing > 0 && !unusableList.isEmpty())
    {
      // The block parked longest comes back first.
      DLink_t *l = unusableList.getPrev();
      l->remove();
      cxiMemoryDesc_t *descP = cxiMemoryDesc_t::fromInactive(l);
      if (repinDesc(descP) != 0)
      {
        cxiPutUnuseableDesc(descP);
        break;
      }
      curKB += descP->klength;
      missing -= descP->klength;
      putInactiveDesc(descP, 0);
    }
    if (missing > 0)
      curKB += allocatePoolMemory(static_cast<int>(missing), PrimaryDescAllocBytes,
                                  PrimaryDescAllocIndex);
  }
  else
  {
    if (newPages < minPages)
    {
      mutex.release();
      return static_cast<Errno>(215);
    }
    while (sizeKB <= curKB - primaryKB)
    {
      Buffer *bufP = nullptr;
      int pass = 0;
      for (;;)
      {
        for (int p = pass; p < pass + 3 && bufP == nullptr; p++)
          bufP = stealEngine(0, PrimaryDescAllocBytes, 0, p);
        pass += 3;
        if (bufP != nullptr || pass > 1199)
          break;
        mutex.release();
        Thread::delayFor(HiResTime(0, 50 * 1000 * 1000), 56321, "stealEngine loop wrapping");
        mutex.acquire();
      }
      // Giving up keeps the blocks already given back counted out below.
      if (bufP == nullptr)
        break;
      unpinBuffer(bufP, 1);
      cxiPutUnuseableDesc(unassignBufferHeader(bufP));
      curKB -= primaryKB;
    }
  }
  totalPages = static_cast<int32_t>(curKB / 4);
  *sizeKBP = static_cast<int>(curKB);
  maxPrefetchPages = totalPages * curPrefetchPct / 100;
  maxHotListPages = totalPages * curHotListPct / 100;
  (void)kxSetNPagesAvailable(totalPages / 2);  // refused, the module keeps its count
  mutex.release();
  return E_OK;
}

Errno PageAllocator::pinBuffer(Buffer *bufP, unsigned retry)
{
  POOL_ASSERT(mutex.isLockedByCaller(), "mutex held");
  if (bufP->getMemState() == Buffer::memPinned)
    return E_OK;
  POOL_ASSERT(bufP->getMemState() == Buffer::memAssigned,
              "bufP->getMemState() == Buffer::memAssigned");
  // Data outside the pool (a heap or subpool block, no descriptor) is
  // only marked: the transfers into and out of it are system calls that
  // hold its pages themselves while they run, and locking it for each
  // short-lived inode or indirect buffer cost a lock and an unlock of the
  // process's address space per I/O.  The pool's own memory stays locked
  // from its mapping on.
  if (bufP->getMemoryDesc() == nullptr)
  {
    settleMemState(bufP, Buffer::memPinned);
    return E_OK;
  }
  bufP->setMemState(Buffer::memBeingPinned);
  void *dataP = reinterpret_cast<void *>(static_cast<uintptr_t>(bufP->getDataAddr()));
  int64_t len = bufP->getMemoryLen();
  Errno err = E_OK;
  for (int attempt = 0; attempt < 10; attempt++)
  {
    nBytesPinned += len;
    mutex.release();
    Errno rc = cxiLockMemory(dataP, static_cast<size_t>(len));
    mutex.acquire();
    if (rc == E_OK)
    {
      err = E_OK;
      break;
    }
    err = rc;
    nBytesPinned -= len;
    if (!retry)
      break;
    mutex.release();
    Thread::delayFor(HiResTime(0, 100 * 1000 * 1000), 57345, "wait to retry pin");
    mutex.acquire();
  }
  settleMemState(bufP, err == E_OK ? Buffer::memPinned : Buffer::memAssigned);
  return err;
}

void PageAllocator::settleMemState(Buffer *bufP, Buffer::MemState_t state)
{
  bufP->setMemState(state);
  if (bufP->getMemStateWaiters() != 0)
    memStateCond[(reinterpret_cast<uintptr_t>(bufP) >> 6) & 7].broadcast(E_OK);
}

void PageAllocator::waitForMemState(Buffer *bufP)
{
  while (bufP->getMemState() == Buffer::memBeingPinned)
  {
    bufP->memStateWaiters++;
    memStateCond[(reinterpret_cast<uintptr_t>(bufP) >> 6) & 7].wait(
        56322, "wait for buffer memState change");
    bufP->memStateWaiters--;
  }
}

void PageAllocator::startIO(Buffer *bufP)
{
  __atomic_add_fetch(&bufP->ioUseCount, 1u, __ATOMIC_SEQ_CST);
  if (bufP->getMemState() == Buffer::memPinned)
    return;
  mutex.acquire();
  POOL_ASSERT(bufP->getMemState() != Buffer::memBeingUnpinned,
              "bufP->memState != Buffer::memBeingUnpinned");
  if (bufP->getMemState() == Buffer::memBeingPinned)
    waitForMemState(bufP);
  Errno err = E_OK;
  if (bufP->getMemState() != Buffer::memPinned)
    err = pinBuffer(bufP, 1);
  mutex.release();
  POOL_ASSERT(err == E_OK, "err == E_OK");
}

void PageAllocator::endIO(Buffer *bufP)
{
  POOL_ASSERT(bufP->getMemState() == Buffer::memPinned, "bufP->memState == Buffer::memPinned");
  __atomic_sub_fetch(&bufP->ioUseCount, 1u, __ATOMIC_SEQ_CST);
}

// The host maps the pool at the daemon's addresses and moves a buffer's
// data in place, so it keeps no descriptor of the buffer: the buffer's
// own address stands for one, and making or undoing a header over pool
// memory asks the host nothing (it was a round trip each time, two on
// every rename for its spare directory buffer).
void cxiAllocKernelIOBuffer(cxiIOBuffer_t *iobP)
{
  POOL_ASSERT(iobP->pinCount == 0, "iobP->pinCount == 0");
  POOL_ASSERT(iobP->kernelIOBufferDescP == 0, "iobP->kernelIOBufferDescP == __null");
  POOL_ASSERT(iobP->dataAddr != 0 && !iobP->memoryDescP.isNull(), "iobP->dataAddr != 0 && iobP->memoryDescP");
  iobP->pinCount = 1;
  iobP->kernelIOBufferDescP = iobP->dataAddr;
}

void cxiFreeKernelIOBuffer(cxiIOBuffer_t *iobP)
{
  POOL_ASSERT(iobP->pinCount == 1, "iobP->pinCount == 1");
  POOL_ASSERT(iobP->kernelIOBufferDescP != 0, "iobP->kernelIOBufferDescP != __null");
  iobP->pinCount = 0;
  iobP->kernelIOBufferDescP = 0;
}

void PageAllocator::releasePoolMemory(cxiMemoryDesc_t *firstP)
{
  int64_t memMappingSize[8] = {};
  cxiMemoryDesc_t *endP = headDescP.get();  // the ring ends before it
  cxiMemoryDesc_t *descP = firstP;
  bool last = false;
  while (!last)
  {
    cxiMemoryDesc_t *nextP = cxiMemoryDesc_t::fromSibling(descP->sibling.getNext());
    last = nextP == endP || nextP == descP;
    POOL_ASSERT(descP->bytes() == PrimaryDescAllocBytes,
                "(descP->klength * 1024) == PrimaryDescAllocBytes");
    POOL_ASSERT(!descP->inactive.isEmpty(), "descP->inactive.isEmpty() == 0");
    memMappingSize[descP->vindex] += descP->bytes();
    freeDesc(descP);
    descP = nextP;
  }
  SharedSeg *segP = shSeg();
  for (int i = 0; i < 8; i++)
    if (memMappingSize[i] != 0)
    {
      POOL_ASSERT(memMappingSize[i] == static_cast<int64_t>(segP->memMapping[i].kBytes) * 1024,
                  "memMappingSize[i] == (Shared.memMapping[i].kBytes * 1024)");
      (void)FreeSharedMemoryStruct(&segP->memMapping[i]);  // always 0
    }
}
