// Taking buffers back from their owners through the owners' steal routines.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/poolDebug.h"

BufferStealFunction BufferStealingFunctionsArray[10];

int PageAllocator::stealBuffer(Buffer *bufP, int stealFlags, int pass, unsigned *reaccessed)
{
  *reaccessed = 0;
  int i = bufP->getStealFuncIndex();
  if (bufP->getBeingStolen())
    return 16;
  POOL_ASSERT(bufP->getInUse() > 0, "bufP->getInUse() > 0");
  bufP->setBeingStolen(true);
  unsigned short seq = 0;
  int rc;
  if (i < FIRST_STEALABLE_FUNCTION)
    rc = 16;
  else if (bufP->ownerP == 0)
    rc = 0;
  else
  {
    BufferStealFunction funcP = BufferStealingFunctionsArray[i];
    POOL_ASSERT(funcP != nullptr, "funcP != __null");
    auto *ownerP = reinterpret_cast<CacheObj *>(static_cast<uintptr_t>(bufP->ownerP));
    // The routine takes the owner's locks: never under ours.
    mutex.release();
    rc = funcP(bufP, ownerP, stealFlags, pass, &seq);
    mutex.acquire();
  }
  // An owner that let its last hold go meanwhile has given the buffer up.
  if (rc != 0 && bufP->getInUse() == 0)
    rc = 0;
  if (rc == 0)
    bufP->ownerP = 0;
  bufP->setBeingStolen(false);
  if (rc == 0)
  {
    int s = bufP->getAllocIndex();
    dequeueLeastRecent(bufP);
    if (bufP->reaccessKey != 0 && history() != nullptr)
      history()->record(bufP->reaccessKey, reaccessSeq[s]++);
    uint32_t type = bufP->getBufferType();
    if (type == btData || type == btMetadata)
      numDataBuffers--;
    bufP->init(0);
    nStolen[i]++;
  }
  else
  {
    if (seq != 0)
    {
      updateReaccessStats(bufP->getAllocIndex(), seq);
      *reaccessed = 1;
    }
    nStealRefused[i]++;
  }
  return rc;
}

Buffer *PageAllocator::runSizeQueueSteal(DLink_t *headP, Buffer::BufferQueue_t queue, int stealFlags,
                                         int pass)
{
  POOL_ASSERT(!headP->isEmpty(), "headP->isEmpty() == 0");
  DLink_t *dlinkP = headP->getPrev();
  POOL_ASSERT(dlinkP != headP, "dlinkP != headP");
  (void)queue;
  while (dlinkP != headP)
  {
    // The more recent neighbour, before the buffer may move.
    DLink_t *newerP = dlinkP->getPrev();
    Buffer *bufP = dlinkOwner<Buffer>(dlinkP, offsetof(Buffer, LRUSizeQueue));
    unsigned reaccessed = 0;
    if (stealBuffer(bufP, stealFlags, pass, &reaccessed) == 0)
      return bufP;
    if (reaccessed)
    {
      dequeueLeastRecent(bufP);
      enqueueMostRecentMax(bufP, Buffer::onHotQueue);
    }
    dlinkP = newerP;
  }
  return nullptr;
}
