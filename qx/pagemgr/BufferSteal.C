// Taking buffers back from their owners through the owners' steal routines.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/BufferOwnerCalls.h"
#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/daemonGlobals.h"

BufferStealFunction BufferStealingFunctionsArray[10];
BufferOwnerCalls bufferOwnerCalls = {nullptr, nullptr};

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
  // Without an owner nobody can be asked to give the buffer up: its hold
  // belongs to a caller that still uses it (and may have a transfer
  // running into it), so it stays until that caller releases it.
  if (i < FIRST_STEALABLE_FUNCTION || bufP->ownerP.isNull())
    rc = 16;
  else
  {
    BufferStealFunction funcP = BufferStealingFunctionsArray[i];
    POOL_ASSERT(funcP != nullptr, "funcP != __null");
    CacheObj *ownerP = bufP->ownerP.get();
    // A hold keeps the owner alive while our mutex is down (the inode-scan
    // owner is called without one).  The owner's mutex is taken under ours,
    // never the other way round; the routine runs with neither.  While the
    // daemon goes down no mutex can be taken, and no hold is added.
    bool held = i != ISCAN_STEAL_FUNCTION && !daemonShuttingDown();
    if (held && (bufferOwnerCalls.hold == nullptr || bufferOwnerCalls.release == nullptr))
      rc = 16;
    else
    {
      if (held)
        bufferOwnerCalls.hold(ownerP);
      mutex.release();
      rc = funcP(bufP, ownerP, stealFlags, pass, &seq);
      if (held)
        bufferOwnerCalls.release(ownerP);
      mutex.acquire();
    }
  }
  // An owner that let its last hold go meanwhile has given the buffer up.
  if (rc != 0 && bufP->getInUse() == 0)
    rc = 0;
  if (rc == 0)
    bufP->ownerP = nullptr;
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
  while (dlinkP != headP)
  {
    // The more recent neighbour, before the buffer may move.
    DLink_t *newerP = dlinkP->getPrev();
    Buffer *bufP = dlinkOwner<Buffer>(dlinkP, offsetof(Buffer, LRUSizeQueue));
    unsigned reaccessed = 0;
    if (stealBuffer(bufP, stealFlags, pass, &reaccessed) == 0)
      return bufP;
    if (reaccessed && bufP->getOnQueue() != Buffer::onNoQueue && !bufP->getBeingStolen())
    {
      dequeueLeastRecent(bufP);
      enqueueMostRecentMax(bufP, Buffer::onHotQueue);
    }
    // Our mutex was down while the owner was asked: the neighbour may have
    // left this list meanwhile (freed, stolen, moved).  Then the walk ends
    // here rather than go on along some other list.
    if (newerP != headP)
    {
      Buffer *newerBufP = dlinkOwner<Buffer>(newerP, offsetof(Buffer, LRUSizeQueue));
      if (newerBufP->getOnQueue() != queue ||
          sizeList(queue, newerBufP->getAllocIndex()) != headP)
        return nullptr;
    }
    dlinkP = newerP;
  }
  return nullptr;
}

bool PageAllocator::freeJoinCandidate(cxiMemoryDesc_t *descP, int stealFlags, int pass)
{
  auto *bufP = static_cast<Buffer *>(descP->bufP.get());
  if (bufP == nullptr)
  {
    // Free memory is on a list; a piece on none is someone's and stays so.
    if (descP->inactive.isEmpty())
      return false;
    descP->inactive.remove();
    return true;
  }
  POOL_ASSERT(descP->inactive.isEmpty(), "descP->inactive.isEmpty() == 1");
  Buffer::BufferQueue_t queue = bufP->getOnQueue();
  // On no queue: being handed out or finished with by another thread.
  if (queue == Buffer::onNoQueue)
    return false;
  if (queue == Buffer::onFreeQueue)
    dequeueLeastRecent(bufP);
  else
  {
    unsigned reaccessed = 0;
    if (stealBuffer(bufP, stealFlags, pass, &reaccessed) != 0)
    {
      if (reaccessed && bufP->getOnQueue() != Buffer::onNoQueue && !bufP->getBeingStolen())
      {
        dequeueLeastRecent(bufP);
        enqueueMostRecentMax(bufP, Buffer::onHotQueue);
      }
      return false;
    }
  }
  cxiMemoryDesc_t *tempP = unassignBufferHeader(bufP);
  POOL_ASSERT(tempP == descP, "tempP == descP");
  return true;
}

namespace {

// The neighbours of a block in the descriptor ring (null at its ends).
cxiMemoryDesc_t *nextInRing(cxiMemoryDesc_t *descP)
{
  cxiMemoryDesc_t *n = cxiMemoryDesc_t::fromSibling(descP->sibling.getNext());
  return n == descP ? nullptr : n;
}
cxiMemoryDesc_t *prevInRing(cxiMemoryDesc_t *descP)
{
  cxiMemoryDesc_t *p = cxiMemoryDesc_t::fromSibling(descP->sibling.getPrev());
  return p == descP ? nullptr : p;
}

// A smaller piece of the same primary block directly beside the block,
// which may be assembled into its buddy.
bool joinableNeighbour(const cxiMemoryDesc_t *nbP, const cxiMemoryDesc_t *blockP)
{
  if (nbP == nullptr || nbP->vindex != blockP->vindex ||
      (nbP->buddyNum - 1) / 26 != (blockP->buddyNum - 1) / 26 || nbP->klength >= blockP->klength)
    return false;
  return nbP->offset + nbP->bytes() == blockP->offset ||
         blockP->offset + blockP->bytes() == nbP->offset;
}

}  // namespace

cxiMemoryDesc_t *PageAllocator::stealAndJoin(cxiMemoryDesc_t *descP, int stealFlags, int wantBytes,
                                             int pass, unsigned recurse)
{
  cxiMemoryDesc_t *candP = descP;
  cxiMemoryDesc_t *assembledP = nullptr;
  bool freed = false;  // the candidate was freed by a nested join
  for (;;)
  {
    if (!freed && !freeJoinCandidate(candP, stealFlags, pass))
      return assembledP;
    freed = false;
    if (assembledP != nullptr)
    {
      assembledP = joinDesc(assembledP, candP);
      POOL_ASSERT(assembledP != nullptr, "descP != __null");
    }
    else
      assembledP = candP;
    if (assembledP->bytes() >= wantBytes)
      return assembledP;

    // The block's buddy, freed in turn.  The ring is read afresh: it may
    // have changed while an owner was asked.
    cxiMemoryDesc_t *nextP = nextInRing(assembledP);
    if (nextP != nullptr && areBuddies(assembledP, nextP))
    {
      candP = nextP;
      continue;
    }
    cxiMemoryDesc_t *prevP = prevInRing(assembledP);
    if (prevP != nullptr && areBuddies(assembledP, prevP))
    {
      candP = prevP;
      continue;
    }
    if (!recurse)
      return assembledP;

    // The buddy is split: assemble it from its pieces first.
    candP = nullptr;
    for (int side = 0; side < 2 && candP == nullptr; side++)
    {
      cxiMemoryDesc_t *nbP = side == 0 ? prevInRing(assembledP) : nextInRing(assembledP);
      if (!joinableNeighbour(nbP, assembledP))
        continue;
      cxiMemoryDesc_t *gotP =
          stealAndJoin(nbP, stealFlags, static_cast<int>(assembledP->bytes()), pass, 0);
      if (gotP == nullptr)
        return assembledP;
      if (areBuddies(gotP, assembledP))
        candP = gotP;
      else
        putInactiveDesc(gotP, 0);
    }
    if (candP == nullptr)
      return assembledP;
    freed = true;
  }
}
