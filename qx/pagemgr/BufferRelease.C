// Giving buffers back: the last hold makes a pool buffer free (it keeps its
// memory), gives a non-stealable buffer's memory to the no-steal reserve,
// and frees the header of a buffer outside the pool.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/PoolMapping.h"
#include "qx/pagemgr/pools/poolDebug.h"

MemorySubpool *PageAllocator::BufferSubpoolP = nullptr;

namespace {
bool isDataType(const Buffer *bufP)
{
  uint32_t t = bufP->getBufferType();
  return t == btData || t == btMetadata;
}
}  // namespace

Buffer *PageAllocator::newBufferHeader(int dataBytes, int allocIndex, Buffer::MemState_t memState,
                                       Buffer::MemArea_t memArea, cxiMemoryDesc_t *descP)
{
  POOL_ASSERT(static_cast<int>(sizeof(Buffer)) <= BufferSubpoolP->spGetObjSize(),
              "s <= (*(SharedSeg*)(UIntPtr(SharedSegmentBase))).bufferSubpool.spGetObjSize()");
  auto *bufP = static_cast<Buffer *>(BufferSubpoolP->spAlloc());
  if (bufP == nullptr)
    return nullptr;
  bufP->flags = 0;
  bufP->init(1);
  bufP->iob.dataAddr = addr32(cxiMapMemoryDesc(descP));
  bufP->iob.memoryDescP = descP;
  bufP->iob.dataLen = dataBytes;
  bufP->setAllocIndex(allocIndex);
  bufP->setMemState(memState);
  bufP->setMemArea(memArea);
  POOL_ASSERT(descP->inactive.isEmpty(), "descP->inactive.isEmpty() == 1");
  POOL_ASSERT(dataBytes <= descP->klength * 1024, "dataBytes <= (descP->klength * 1024)");
  POOL_ASSERT(descP->bufP.get() == nullptr, "descP->bufP == __null");
  descP->bufP = bufP;
  cxiAllocKernelIOBuffer(&bufP->iob);
  return bufP;
}

cxiMemoryDesc_t *PageAllocator::unassignBufferHeader(Buffer *bufP)
{
  cxiMemoryDesc_t *descP = bufP->getMemoryDesc();
  POOL_ASSERT(bufP->LRUQueue.isEmpty(), "bufP->LRUQueue.isEmpty() == 1");
  POOL_ASSERT(bufP->LRUSizeQueue.isEmpty(), "bufP->LRUSizeQueue.isEmpty() == 1");
  POOL_ASSERT(bufP->getIOUseCount() == 0, "bufP->getIOUseCount() == 0");
  POOL_ASSERT(bufP->getInUse() == 0, "bufP->getInUse() == 0");
  POOL_ASSERT(descP != nullptr, "descP != __null");
  cxiFreeKernelIOBuffer(&bufP->iob);
  bufP->iob.memoryDescP = nullptr;
  descP->bufP = nullptr;
  bufP->init(1);
  BufferSubpoolP->spFree(bufP);
  return descP;
}

void PageAllocator::freeBufferHeader(Buffer *bufP)
{
  POOL_ASSERT(bufP->getMemoryDesc() == nullptr, "bufP->getMemoryDesc() == __null");
  if (isDataType(bufP))
    numDataBuffers--;
  bufP->init(1);
  BufferSubpoolP->spFree(bufP);
}

uint16_t PageAllocator::release(Buffer *bufP, unsigned haveLock)
{
  if (!haveLock)
    mutex.acquire();
  bufP->inUse--;
  uint16_t remaining = static_cast<uint16_t>(bufP->inUse);
  if (bufP->inUse != 0)
  {
    if (!haveLock)
      mutex.release();
    return remaining;
  }
  POOL_ASSERT(bufP->getIOUseCount() == 0, "bufP->ioUseCount == 0");
  int64_t nonStealBytes = bufP->getStealFuncIndex() <= 2 ? bufP->getMemoryLen() : 0;
  Buffer::BufferQueue_t queue = bufP->getOnQueue();
  if (bufP->getBeingStolen())
  {
    // The stealing thread finishes with it.
    POOL_ASSERT(queue != Buffer::onNoQueue && queue != Buffer::onNoStealQueue &&
                    bufP->getMemoryDesc() != nullptr,
                "queue != Buffer::onNoQueue && queue != Buffer::onNoStealQueue && "
                "bufP->getMemoryDesc() != __null");
  }
  else
  {
    if (queue != Buffer::onNoQueue)
      dequeueLeastRecent(bufP);
    if (bufP->reaccessKey != 0 && history() != nullptr)
    {
      uint16_t seq;
      history()->find(bufP->reaccessKey, 1, &seq);
    }
    if (queue == Buffer::onNoStealQueue)
    {
      if (isDataType(bufP))
        numDataBuffers--;
      cxiMemoryDesc_t *descP = unassignBufferHeader(bufP);
      putInactiveDesc(descP, 1);
      cxiMemoryDesc_t *blockP = getInactiveDesc(PrimaryDescAllocIndex, 1);
      if (blockP != nullptr)
        putInactiveDesc(blockP, 0);
    }
    else if (bufP->getMemoryDesc() != nullptr)
    {
      if (isDataType(bufP))
        numDataBuffers--;
      bufP->init(0);
      enqueueMostRecent(bufP, Buffer::onFreeQueue);
    }
    else
    {
      POOL_ASSERT(bufP->getDataAddr() == 0, "bufP->getDataAddr() == __null");
      freeBufferHeader(bufP);
    }
  }
  nBytesNonStealable -= nonStealBytes;
  if (!haveLock)
    mutex.release();
  return remaining;
}
