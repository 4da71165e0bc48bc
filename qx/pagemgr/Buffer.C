// Buffer headers: the fresh state of a header, buffers whose data lies
// outside the pool, and giving a buffer back with delete.
#include "qx/pagemgr/Buffer.h"


#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {
const int RESERVED_STEAL_FUNCTION = 2;
}

void Buffer::init(unsigned full)
{
  LRUQueue.init();
  LRUSizeQueue.init();
  setBufferType(btFree);
  setOnQueue(onNoQueue);
  if (full)
  {
    iob.dataLen = -1;
    iob.pinCount = 0;
    iob.dataAddr = 0;
    iob.kernelIOBufferDescP = 0;
    iob.memoryDescP = nullptr;
    setMemArea(areaPagePool);
    setMemState(memNone);
    setAllocIndex(NO_ALLOC_INDEX);
  }
  else
    iob.dataLen = 0;
  setStealFuncIndex(0);
  reaccessKey = 0;
  __atomic_store_n(&ioUseCount, 0u, __ATOMIC_SEQ_CST);
  inUse = 0;
  memStateWaiters = 0;
  setBeingStolen(false);
  ownerP = nullptr;
}

Buffer *newUMALLOCBuffer(int dataBytes, uint32_t type)
{
  POOL_ASSERT(dataBytes > 0, "dataBytes > 0");
  SharedSeg *segP = shSeg();
  MemorySubpool *headersP = &segP->subpools[spBuffer];
  POOL_ASSERT(static_cast<int>(sizeof(Buffer)) <= headersP->spGetObjSize(),
              "s <= (*(SharedSeg*)(UIntPtr(SharedSegmentBase))).bufferSubpool.spGetObjSize()");
  auto *bufP = static_cast<Buffer *>(headersP->spAlloc());
  if (bufP == nullptr)
    return nullptr;
  bufP->flags = 0;
  bufP->init(1);
  MemorySubpool *dataSubpoolP = &segP->subpools[spPseudoIndBlock];
  void *dataP;
  if (dataBytes == dataSubpoolP->spGetObjSize())
  {
    bufP->setMemArea(Buffer::areaDataSubpool);
    dataP = dataSubpoolP->spAlloc();
  }
  else
  {
    bufP->setMemArea(Buffer::areaUnpinnedHeap);
    dataP = segP->unpinnedMallocPool.shAlloc(dataBytes, mdShort, muFsBuffer, nullptr,
                                             "Buffer data");
  }
  if (dataP == nullptr)
  {
    bufP->init(1);
    headersP->spFree(bufP);
    return nullptr;
  }
  if (PagePoolP != nullptr && (type == btData || type == btMetadata))
  {
    PagePoolP->mutex.acquire();
    PagePoolP->numDataBuffers++;
    PagePoolP->mutex.release();
  }
  bufP->inUse = 1;
  bufP->iob.dataLen = dataBytes;
  bufP->iob.dataAddr = addr32(dataP);
  bufP->setBufferType(type);
  bufP->setMemState(Buffer::memAssigned);
  return bufP;
}

Buffer::~Buffer()
{
  MemArea_t area = getMemArea();
  if (iob.dataAddr == 0 || (area != areaDataSubpool && area != areaUnpinnedHeap))
    return;
  // Data that an I/O locked is unlocked before it goes back to the heap.
  if (getMemState() != memAssigned && PagePoolP != nullptr)
    PagePoolP->unpinOutsideBuffer(this);
  void *dataP = reinterpret_cast<void *>(static_cast<uintptr_t>(iob.dataAddr));
  SharedSeg *segP = shSeg();
  if (area == areaDataSubpool)
    segP->subpools[spPseudoIndBlock].spFree(dataP);
  else
    segP->unpinnedMallocPool.shFree(dataP, muFsBuffer);
  iob.dataLen = 0;
  setMemState(memNone);
  iob.dataAddr = 0;
  // delete reads these once the destructor is done: keep the stores.
  __asm__ __volatile__("" ::: "memory");
}

void Buffer::operator delete(void *p)
{
  auto *bufP = static_cast<Buffer *>(p);
  if (bufP->getStealFuncIndex() == RESERVED_STEAL_FUNCTION)
  {
    PagePoolP->putReservedBuffer(bufP);
    return;
  }
  uint16_t count = PagePoolP->release(bufP, 0);
  POOL_ASSERT(count == 0, "count == 0");
}

void PageAllocator::putReservedBuffer(Buffer *bufP)
{
  // No reserved buffers are ever made.
  poolTrace(0, TRC_PUT_RESERVED, trcAddr(bufP), static_cast<uint32_t>(bufP->getStealFuncIndex()));
  POOL_ASSERT(0, "0");
}

void PageAllocator::unpinOutsideBuffer(Buffer *bufP)
{
  // Its memory was never locked (pinBuffer): only its state goes back.
  mutex.acquire();
  waitForMemState(bufP);
  if (bufP->getMemState() == Buffer::memPinned)
  {
    POOL_ASSERT(bufP->getIOUseCount() == 0, "bufP->getIOUseCount() == 0");
    settleMemState(bufP, Buffer::memAssigned);
  }
  mutex.release();
}

Buffer *newBuffer(int dataBytes, uint32_t type, int stealIdx, CacheObj *ownerP, int stealFlags,
                  int maxPasses)
{
  return PagePoolP->newBuffer(dataBytes, type, stealIdx, ownerP, stealFlags, maxPasses);
}
