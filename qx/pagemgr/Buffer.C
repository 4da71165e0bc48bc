// Buffer headers: the fresh state of a header.
#include "qx/pagemgr/Buffer.h"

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
  ownerP = 0;
}
