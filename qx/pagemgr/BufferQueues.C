// The queues of page-pool buffers: per-size lists for finding a victim of
// the right size at once, and overall age lists for the hot, prefetch and
// no-steal queues (the first two held to page budgets).  Front = most
// recently used.  All under the page allocator's mutex.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/pools/poolDebug.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kSegmentWindow.h"
#include "qx/tasking/SharedSeg.h"
#endif

namespace {

#ifndef KOVA_KERNEL
Buffer *fromLRU(DLink_t *l)
{
  return dlinkOwner<Buffer>(l, offsetof(Buffer, LRUQueue));
}
#endif
Buffer *fromLRUSize(DLink_t *l)
{
  return dlinkOwner<Buffer>(l, offsetof(Buffer, LRUSizeQueue));
}
int pagesOf(const Buffer *bufP)
{
  return bufP->getMemoryLen() / 4096;
}
void checkIndex(int index)
{
  POOL_ASSERT(index >= 0 && index < NUM_ALLOC_SIZES, "index >= 0 && index < 13");
}

}  // namespace

void PageAllocator::initQueues()
{
  hotQueue.init();
  prefetchQueue.init();
  noStealQueue.init();
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
  {
    hotSizeQueue[i].init();
    coldSizeQueue[i].init();
    prefetchSizeQueue[i].init();
    freeSizeQueue[i].init();
    doneSizeQueue[i].init();
  }
  curHotListPages = 0;
  curPrefetchPages = 0;
}

DLink_t *PageAllocator::overallList(Buffer::BufferQueue_t q)
{
  switch (q)
  {
    case Buffer::onHotQueue:
      return &hotQueue;
    case Buffer::onPrefetchQueue:
      return &prefetchQueue;
    case Buffer::onNoStealQueue:
      return &noStealQueue;
    default:
      return nullptr;
  }
}

DLink_t *PageAllocator::sizeList(Buffer::BufferQueue_t q, int i)
{
  switch (q)
  {
    case Buffer::onFreeQueue:
      return &freeSizeQueue[i];
    case Buffer::onColdQueue:
      return &coldSizeQueue[i];
    case Buffer::onHotQueue:
      return &hotSizeQueue[i];
    case Buffer::onPrefetchQueue:
      return &prefetchSizeQueue[i];
    case Buffer::onDoneQueue:
      return &doneSizeQueue[i];
    default:
      return nullptr;
  }
}

int32_t *PageAllocator::pageCount(Buffer::BufferQueue_t q)
{
  if (q == Buffer::onHotQueue)
    return &curHotListPages;
  if (q == Buffer::onPrefetchQueue)
    return &curPrefetchPages;
  return nullptr;
}

void PageAllocator::enqueue(Buffer *bufP, Buffer::BufferQueue_t queue, bool mostRecent)
{
  checkIndex(bufP->getAllocIndex());
  POOL_ASSERT(bufP->LRUQueue.isEmpty(), "bufP->LRUQueue.isEmpty() == 1");
  POOL_ASSERT(bufP->LRUSizeQueue.isEmpty(), "bufP->LRUSizeQueue.isEmpty() == 1");
  POOL_ASSERT(bufP->getOnQueue() == Buffer::onNoQueue, "bufP->getOnQueue() == Buffer::onNoQueue");
  POOL_ASSERT(!bufP->getBeingStolen(), "bufP->getBeingStolen() == 0");
  POOL_ASSERT(queue != Buffer::onNoQueue && queue <= Buffer::onDoneQueue, "0");
  bufP->setOnQueue(queue);
  DLink_t *all = overallList(queue);
  DLink_t *size = sizeList(queue, bufP->getAllocIndex());
  if (all != nullptr)
  {
    if (mostRecent)
      bufP->LRUQueue.insertAfter(all);
    else
      bufP->LRUQueue.insertBefore(all);
  }
  if (size != nullptr)
  {
    if (mostRecent)
      bufP->LRUSizeQueue.insertAfter(size);
    else
      bufP->LRUSizeQueue.insertBefore(size);
  }
  if (int32_t *pages = pageCount(queue))
    *pages += pagesOf(bufP);
}

void PageAllocator::enqueueMostRecent(Buffer *bufP, Buffer::BufferQueue_t queue)
{
  enqueue(bufP, queue, true);
}

void PageAllocator::enqueueLeastRecent(Buffer *bufP, Buffer::BufferQueue_t queue)
{
  enqueue(bufP, queue, false);
}

// The links a buffer on its queue must have in use.
void PageAllocator::checkLinks(Buffer *bufP)
{
  switch (bufP->getOnQueue())
  {
    case Buffer::onFreeQueue:
    case Buffer::onColdQueue:
    case Buffer::onDoneQueue:
      POOL_ASSERT(bufP->LRUQueue.isEmpty(), "bufP->LRUQueue.isEmpty() == 1");
      POOL_ASSERT(!bufP->LRUSizeQueue.isEmpty(), "bufP->LRUSizeQueue.isEmpty() == 0");
      break;
    case Buffer::onHotQueue:
    case Buffer::onPrefetchQueue:
      POOL_ASSERT(!bufP->LRUQueue.isEmpty(), "bufP->LRUQueue.isEmpty() == 0");
      POOL_ASSERT(!bufP->LRUSizeQueue.isEmpty(), "bufP->LRUSizeQueue.isEmpty() == 0");
      break;
    case Buffer::onNoStealQueue:
      POOL_ASSERT(!bufP->LRUQueue.isEmpty(), "bufP->LRUQueue.isEmpty() == 0");
      POOL_ASSERT(bufP->LRUSizeQueue.isEmpty(), "bufP->LRUSizeQueue.isEmpty() == 1");
      break;
    default:
      POOL_ASSERT(0, "queue != Buffer::onNoQueue");
  }
}

void PageAllocator::dequeueLeastRecent(Buffer *bufP)
{
  checkIndex(bufP->getAllocIndex());
  Buffer::BufferQueue_t queue = bufP->getOnQueue();
  POOL_ASSERT(queue != Buffer::onNoQueue, "queue != Buffer::onNoQueue");
  POOL_ASSERT(!bufP->getBeingStolen(), "bufP->getBeingStolen() == 0");
  checkLinks(bufP);
  if (!bufP->LRUQueue.isEmpty())
    bufP->LRUQueue.remove();
  if (!bufP->LRUSizeQueue.isEmpty())
    bufP->LRUSizeQueue.remove();
  if (int32_t *pages = pageCount(queue))
    *pages -= pagesOf(bufP);
  bufP->setOnQueue(Buffer::onNoQueue);
}

Buffer *PageAllocator::dequeueLeastRecent(int index, Buffer::BufferQueue_t queue)
{
  checkIndex(index);
  DLink_t *size = sizeList(queue, index);
  POOL_ASSERT(size != nullptr, "0");
  switch (queue)
  {
    case Buffer::onFreeQueue:
      POOL_ASSERT(!size->isEmpty(), "freeSizeQueue[index].isEmpty() == 0");
      break;
    case Buffer::onColdQueue:
      POOL_ASSERT(!size->isEmpty(), "coldSizeQueue[index].isEmpty() == 0");
      break;
    case Buffer::onHotQueue:
      POOL_ASSERT(!size->isEmpty(), "hotSizeQueue[index].isEmpty() == 0");
      break;
    case Buffer::onPrefetchQueue:
      POOL_ASSERT(!size->isEmpty(), "prefetchSizeQueue[index].isEmpty() == 0");
      break;
    default:
      POOL_ASSERT(!size->isEmpty(), "doneSizeQueue[index].isEmpty() == 0");
  }
  Buffer *bufP = fromLRUSize(size->getPrev());
  bufP->LRUSizeQueue.remove();
  if (overallList(queue) != nullptr)
  {
    POOL_ASSERT(!bufP->LRUQueue.isEmpty(), "bufP->LRUQueue.isEmpty() == 0");
    bufP->LRUQueue.remove();
    *pageCount(queue) -= pagesOf(bufP);
  }
  POOL_ASSERT(!bufP->getBeingStolen(), "bufP->getBeingStolen() == 0");
  POOL_ASSERT(bufP->getOnQueue() == queue, "bufP->getOnQueue() == queue");
  bufP->setOnQueue(Buffer::onNoQueue);
  return bufP;
}

void PageAllocator::requeueMostRecent(Buffer *bufP)
{
  checkIndex(bufP->getAllocIndex());
  Buffer::BufferQueue_t queue = bufP->getOnQueue();
  POOL_ASSERT(queue != Buffer::onNoQueue, "queue != Buffer::onNoQueue");
  checkLinks(bufP);
  // A buffer already at the front stays: unlinking it would only touch
  // its neighbours for nothing.
  DLink_t *all = overallList(queue);
  if (all != nullptr && bufP->LRUQueue.getPrev() != all)
  {
    bufP->LRUQueue.remove();
    bufP->LRUQueue.insertAfter(all);
  }
  DLink_t *size = sizeList(queue, bufP->getAllocIndex());
  if (size != nullptr && bufP->LRUSizeQueue.getPrev() != size)
  {
    bufP->LRUSizeQueue.remove();
    bufP->LRUSizeQueue.insertAfter(size);
  }
}

// The daemon's alone (the module only marks buffers recently used).
#ifndef KOVA_KERNEL
void PageAllocator::enqueueMostRecentMax(Buffer *bufP, Buffer::BufferQueue_t queue)
{
  bool hot = queue == Buffer::onHotQueue;
  POOL_ASSERT(hot || queue == Buffer::onPrefetchQueue, "0");
  enqueueMostRecent(bufP, queue);
  DLink_t *all = overallList(queue);
  int32_t *cur = pageCount(queue);
  int32_t max = hot ? maxHotListPages : maxPrefetchPages;
  if (*cur <= max)
    return;
  if (hot)
    POOL_ASSERT(!all->isEmpty(), "hotQueue.isEmpty() == 0");
  else
    POOL_ASSERT(!all->isEmpty(), "prefetchQueue.isEmpty() == 0");
  // Walk from the oldest; a buffer being stolen stays where it is.
  DLink_t *l = all->getPrev();
  while (*cur > max && l != all)
  {
    DLink_t *older = l->getPrev();
    Buffer *b = fromLRU(l);
    if (hot && b->reaccessKey != 0 && history() != nullptr)
      history()->find(b->reaccessKey, 1, nullptr);
    if (!b->getBeingStolen())
    {
      dequeueLeastRecent(b);
      if (hot)
        enqueueMostRecent(b, Buffer::onColdQueue);
      else
        enqueueLeastRecent(b, Buffer::onColdQueue);
    }
    l = older;
  }
}

PageAllocator *PagePoolP = nullptr;
#endif

void PageAllocator::setRecentlyUsed(Buffer *bufP, unsigned moreRecent, unsigned lockHeld)
{
#ifdef KOVA_KERNEL
  // The module's entry (Buffer::setRecentlyUsed) takes the mutex itself.
  POOL_ASSERT(lockHeld, "lockHeld");
#else
  if (!lockHeld)
    mutex.acquire();
#endif
  Buffer::BufferQueue_t queue = bufP->getOnQueue();
  POOL_ASSERT(queue != Buffer::onFreeQueue, "queue != Buffer::onFreeQueue");
  if (!bufP->getBeingStolen() && (queue == Buffer::onColdQueue || queue == Buffer::onHotQueue))
  {
    if (moreRecent)
      requeueMostRecent(bufP);
    else
    {
      dequeueLeastRecent(bufP);
      enqueueLeastRecent(bufP, queue);
    }
  }
#ifndef KOVA_KERNEL
  if (!lockHeld)
    mutex.release();
#endif
}

#ifndef KOVA_KERNEL
void PageAllocator::setQueue(Buffer *bufP, Buffer::BufferQueue_t toQueue, unsigned lockHeld)
{
  if (!lockHeld)
    mutex.acquire();
  Buffer::BufferQueue_t queue = bufP->getOnQueue();
  POOL_ASSERT(toQueue != Buffer::onNoQueue && toQueue != Buffer::onNoStealQueue,
              "toQueue != Buffer::onNoQueue && toQueue != Buffer::onNoStealQueue");
  POOL_ASSERT(queue != Buffer::onFreeQueue, "onQueue != Buffer::onFreeQueue");
  if (!bufP->getBeingStolen() && queue != Buffer::onNoQueue && queue != Buffer::onNoStealQueue &&
      queue != toQueue)
  {
    dequeueLeastRecent(bufP);
    if (toQueue == Buffer::onHotQueue || toQueue == Buffer::onPrefetchQueue)
      enqueueMostRecentMax(bufP, toQueue);
    else
      enqueueMostRecent(bufP, toQueue);
  }
  if (!lockHeld)
    mutex.release();
}
#endif

#ifdef KOVA_KERNEL
// The module's entry: the pool is the one the segment's root record
// names, its mutex is taken the kernel's way, and with the daemon gone
// nothing moves.  Only a buffer on the cold or hot queue moves; the
// module holds the buffer's lock, so the daemon cannot free it meanwhile.
void Buffer::setRecentlyUsed(unsigned moreRecent)
{
  SharedSeg *segP = kSharedSeg();
  PageAllocator *poolP = segP != nullptr ? segP->pagePoolP.get() : nullptr;
  if (poolP == nullptr || poolP->mutex.kAcquire() != E_OK)
    return;
  const BufferQueue_t q = getOnQueue();
  if (q == onColdQueue || q == onHotQueue)
    poolP->setRecentlyUsed(this, moreRecent, 1);
  poolP->mutex.release();
}
#else
// A link whose predecessor is a list head of the pool is the first of
// its list, whichever list that is.
bool PageAllocator::isMostRecent(Buffer *bufP)
{
  auto isHead = [this](const DLink_t *l) {
    return reinterpret_cast<const char *>(l) >= reinterpret_cast<const char *>(this) &&
           reinterpret_cast<const char *>(l) < reinterpret_cast<const char *>(this + 1);
  };
  return isHead(bufP->LRUSizeQueue.getPrev()) && (bufP->LRUQueue.isEmpty() || isHead(bufP->LRUQueue.getPrev()));
}

void Buffer::setRecentlyUsed(unsigned moreRecent)
{
  POOL_ASSERT(PagePoolP != nullptr, "PagePoolP != __null");
  BufferQueue_t q = getOnQueue();
  // A buffer used again and again stays the most recent of its lists:
  // it is left where it is without the pool's mutex.  Read unlocked, as
  // the queue above; a buffer moved meanwhile was just placed by another
  // thread, and the next use moves it.
  if (moreRecent && (q == onColdQueue || q == onHotQueue) && PagePoolP->isMostRecent(this))
    return;
  if (q == onColdQueue || q == onHotQueue || q == onFreeQueue)
    PagePoolP->setRecentlyUsed(this, moreRecent, 0);
}

#endif

#ifndef KOVA_KERNEL
// The buffer's queue when `target` is switched on or off: on moves it
// there, off moves it from there back to cold.
static void switchQueue(Buffer *bufP, Buffer::BufferQueue_t target, unsigned on)
{
  POOL_ASSERT(PagePoolP != nullptr, "PagePoolP != __null");
  Buffer::BufferQueue_t q = bufP->getOnQueue();
  if (on && q != target)
    PagePoolP->setQueue(bufP, target, 0);
  else if (!on && q == target)
    PagePoolP->setQueue(bufP, Buffer::onColdQueue, 0);
}

void Buffer::setPrefetch(unsigned on)
{
  switchQueue(this, onPrefetchQueue, on);
}

void Buffer::setDone(unsigned on)
{
  switchQueue(this, onDoneQueue, on);
}
#endif
