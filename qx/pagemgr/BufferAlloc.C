// Handing out buffers: newBuffer runs the search for memory in passes and
// waits between rounds of three.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/Thread.h"

namespace {
const int WAIT_STEAL_LOOP = 56321;
}

namespace {
// The queue kind a pass takes buffers from: cold, hot, prefetch in turn.
Buffer::BufferQueue_t passQueue(int pass)
{
  static const Buffer::BufferQueue_t kinds[3] = {Buffer::onColdQueue, Buffer::onHotQueue,
                                                 Buffer::onPrefetchQueue};
  return kinds[pass % 3];
}
}  // namespace

Buffer *PageAllocator::stealCandidate(int j, Buffer::BufferQueue_t kind, int stealFlags, int pass)
{
  if (!freeSizeQueue[j].isEmpty())
    return dequeueLeastRecent(j, Buffer::onFreeQueue);
  Buffer *bufP = nullptr;
  if (!doneSizeQueue[j].isEmpty())
    bufP = runSizeQueueSteal(&doneSizeQueue[j], Buffer::onDoneQueue, stealFlags, pass);
  if (bufP == nullptr && !sizeList(kind, j)->isEmpty())
    bufP = runSizeQueueSteal(sizeList(kind, j), kind, stealFlags, pass);
  return bufP;
}

Buffer *PageAllocator::stealEngine(int stealFlags, int dataBytes, unsigned noSteal, int pass)
{
  int allocBytes = dataBytes;
  int s = AllocSizeToIndex(&allocBytes);
  int wanted = s;
  bool fellBack = false;
  Buffer *bufP = nullptr;
  cxiMemoryDesc_t *descP = nullptr;

  if (noSteal)
  {
    descP = getInactiveDesc(s, 1);
    if (descP == nullptr)
    {
      // The reserve is refilled a whole primary block at a time.
      fellBack = true;
      s = PrimaryDescAllocIndex;
      allocBytes = PrimaryDescAllocBytes;
    }
  }
  if (descP == nullptr)
  {
    Buffer::BufferQueue_t kind = passQueue(pass);
    const ReaccessStats &st = reaccessStats[0];
    bool top = st.stealOrder[0] == s || st.importance[s] == st.importance[st.stealOrder[0]];
    bool search = false;
    if (!freeSizeQueue[s].isEmpty())
    {
      bufP = dequeueLeastRecent(s, Buffer::onFreeQueue);
      POOL_ASSERT(bufP != nullptr, "bufP != __null");
    }
    else if (top)
    {
      descP = getInactiveDesc(s, 0);
      search = descP == nullptr;
    }
    else
    {
      if (!doneSizeQueue[s].isEmpty())
        bufP = runSizeQueueSteal(&doneSizeQueue[s], Buffer::onDoneQueue, stealFlags, pass);
      if (bufP == nullptr && !sizeList(kind, s)->isEmpty())
        bufP = runSizeQueueSteal(sizeList(kind, s), kind, stealFlags, pass);
      search = bufP == nullptr;
    }
    if (search)
    {
      // Every size, least important first.
      for (int k = NUM_ALLOC_SIZES - 1; k >= 0 && bufP == nullptr && descP == nullptr; k--)
      {
        int j = st.stealOrder[k];
        Buffer *candP = stealCandidate(j, kind, stealFlags, pass);
        if (candP == nullptr)
          continue;
        if (candP->getMemoryLen() == allocBytes)
          bufP = candP;
        else if (candP->getMemoryLen() > allocBytes)
        {
          putInactiveDesc(unassignBufferHeader(candP), 0);
          descP = getInactiveDesc(s, 0);
          POOL_ASSERT(descP != nullptr, "descP != __null");
        }
        else
        {
          // Too small: free its neighbours too and join them.  Pass 0
          // tries once per size; later passes take every such buffer.
          while (candP != nullptr)
          {
            enqueueLeastRecent(candP, Buffer::onFreeQueue);
            cxiMemoryDesc_t *startP = candP->getMemoryDesc();
            POOL_ASSERT(startP != nullptr, "descP != __null");
            cxiMemoryDesc_t *gotP = stealAndJoin(startP, stealFlags, allocBytes, pass, 1);
            if (gotP != nullptr)
              putInactiveDesc(gotP, 0);
            descP = getInactiveDesc(s, 0);
            if (descP != nullptr || pass == 0)
              break;
            candP = stealCandidate(j, kind, stealFlags, pass);
            POOL_ASSERT(candP == nullptr || candP->getMemoryLen() < allocBytes,
                        "bufP == __null || bufP->getMemoryLen() < allocBytes");
          }
        }
      }
      if (bufP == nullptr && descP == nullptr)
        descP = getInactiveDesc(s, 0);
    }
  }

  if (fellBack && wanted < PrimaryDescAllocIndex && (bufP != nullptr || descP != nullptr))
  {
    if (bufP != nullptr)
    {
      descP = unassignBufferHeader(bufP);
      bufP = nullptr;
    }
    putInactiveDesc(descP, 1);
    descP = getInactiveDesc(wanted, 1);
    POOL_ASSERT(descP != nullptr, "descP != __null");
    s = wanted;
  }
  if (bufP == nullptr && descP != nullptr)
  {
    bufP = newBufferHeader(dataBytes, s, Buffer::memPinned, Buffer::areaPagePool, descP);
    // No header left: the piece goes back and the caller waits a round
    // and tries again, as for a pool with no memory.
    if (bufP == nullptr)
      putInactiveDesc(descP, noSteal && (!fellBack || wanted < PrimaryDescAllocIndex) ? 1 : 0);
  }
  else if (bufP != nullptr)
  {
    POOL_ASSERT(bufP->getMemoryLen() >= dataBytes, "bufP->getMemoryLen() >= dataBytes");
    bufP->iob.dataLen = dataBytes;
  }
  return bufP;
}

Buffer *PageAllocator::newBuffer(int dataBytes, uint32_t type, int stealIdx, CacheObj *ownerP,
                                 int stealFlags, int maxPasses)
{
  POOL_ASSERT(dataBytes <= ALLOC_SIZE_HIGH, "dataBytes <= (16384*1024)");
  POOL_ASSERT(stealIdx >= FIRST_STEALABLE_FUNCTION || dataBytes <= PrimaryDescAllocBytes,
              "dataBytes <= PrimaryDescAllocBytes");
  mutex.acquire();
  nBufferAllocs++;
  unsigned noSteal = stealIdx < FIRST_STEALABLE_FUNCTION;
  int pass = 0;
  Buffer *bufP = nullptr;
  bool waited = false;
  if (maxPasses >= 0)
  {
    for (;;)
    {
      for (int p = pass; p < pass + 3 && bufP == nullptr; p++)
        bufP = stealEngine(stealFlags, dataBytes, noSteal, p);
      if (bufP != nullptr)
        break;
      mutex.release();
      Thread::delayFor(HiResTime(0, 50 * 1000 * 1000), WAIT_STEAL_LOOP, "stealEngine loop wrapping");
      mutex.acquire();
      if (stealIdx == 1)
        noSteal = 0;
      if (!waited)
      {
        nWaitsAllQueuesExamined++;
        waited = true;
      }
      pass += 3;
      if (maxPasses != 0 && pass >= maxPasses)
        break;
    }
  }
  if (bufP != nullptr)
  {
    if (type == btData || type == btMetadata)
      numDataBuffers++;
    bufP->inUse++;
    bufP->setBufferType(type);
    bufP->setStealFuncIndex(stealIdx);
    bufP->ownerP = ownerP;
    POOL_ASSERT(bufP->getMemoryLen() >= dataBytes, "memoryBytes >= dataBytes");
    POOL_ASSERT(dataBytes == bufP->getDataLen(), "dataBytes == bufP->getDataLen()");
    if (stealIdx < FIRST_STEALABLE_FUNCTION)
      nBytesNonStealable += bufP->getMemoryLen();
    enqueueMostRecent(bufP, noSteal ? Buffer::onNoStealQueue : Buffer::onColdQueue);
  }
  if (helperThreadP.get() == nullptr)
  {
    Thread *thP = newHelperThread(1);
    helperThreadP = thP;
  }
  mutex.release();
  return bufP;
}
