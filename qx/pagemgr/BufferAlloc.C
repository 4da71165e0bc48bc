// Handing out buffers: newBuffer runs the search for memory in passes and
// waits between rounds of three.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/poolDebug.h"
#include "qx/tasking/Thread.h"

namespace {
const int WAIT_STEAL_LOOP = 56321;
}

Buffer *PageAllocator::stealEngine(int stealFlags, int dataBytes, unsigned noSteal, int pass)
{
  (void)stealFlags;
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
      fellBack = true;
      s = PrimaryDescAllocIndex;
      allocBytes = PrimaryDescAllocBytes;
    }
  }
  if (descP == nullptr)
  {
    const ReaccessStats &st = reaccessStats[0];
    bool top = st.stealOrder[0] == s || st.importance[s] == st.importance[st.stealOrder[0]];
    if (!freeSizeQueue[s].isEmpty())
    {
      bufP = dequeueLeastRecent(s, Buffer::onFreeQueue);
      POOL_ASSERT(bufP != nullptr, "bufP != __null");
    }
    else if (top)
      descP = getInactiveDesc(s, 0);
    if (bufP == nullptr && descP == nullptr)
    {
      // Every size, least important first: a free buffer of exactly the
      // size serves; a larger one gives its memory up to be split.
      for (int k = NUM_ALLOC_SIZES - 1; k >= 0 && bufP == nullptr && descP == nullptr; k--)
      {
        int j = st.stealOrder[k];
        if (j < s || freeSizeQueue[j].isEmpty())
          continue;
        Buffer *candP = dequeueLeastRecent(j, Buffer::onFreeQueue);
        if (j == s)
          bufP = candP;
        else
        {
          putInactiveDesc(unassignBufferHeader(candP), 0);
          descP = getInactiveDesc(s, 0);
          POOL_ASSERT(descP != nullptr, "descP != __null");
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
    POOL_ASSERT(bufP != nullptr, "bufP");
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
    bufP->ownerP = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ownerP));
    POOL_ASSERT(bufP->getMemoryLen() >= dataBytes, "memoryBytes >= dataBytes");
    POOL_ASSERT(dataBytes == bufP->getDataLen(), "dataBytes == bufP->getDataLen()");
    if (stealIdx < FIRST_STEALABLE_FUNCTION)
      nBytesNonStealable += bufP->getMemoryLen();
    enqueueMostRecent(bufP, noSteal ? Buffer::onNoStealQueue : Buffer::onColdQueue);
  }
  mutex.release();
  return bufP;
}
