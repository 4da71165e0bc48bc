// The module's side of the data-shipping buffer queue (dsBufferQ.h): the
// bytes of each shipped transfer record asked for before it is allocated
// and given back afterwards, waiters served in arrival order.
#include "qx/tasking/dsBufferQ.h"

#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/SharedSeg.h"

namespace {

const int kWaitDSBytes = (20 << 10) | 6;  // "waiting for ds buffer bytes to become available"

dsBufferQ *nodeQueue()
{
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || segP->dsBufferQueueP.isNull() ||
      !kInSegment(segP->dsBufferQueueP.kernelForm(), sizeof(dsBufferQ)))
    return nullptr;
  return static_cast<dsBufferQ *>(segP->dsBufferQueueP.get());
}

}  // namespace

Errno dsBufferQ::bqRequestBytes(int32_t n)
{
  Errno err = mutex.kAcquire();
  if (err != E_OK)
    return err;
  if (takeAtOnceM(n))
  {
    mutex.release();
    return E_OK;
  }
  err = bqWaitForBytes(n);
  // Without the mutex when the daemon went away in the wait.
  if (err != E_DAEMON_DEATH)
    mutex.release();
  return err;
}

Errno dsBufferQ::bqWaitForBytes(int32_t n)
{
  queWaiter *wP = freeP.get();
  if (wP != nullptr)
    freeP = wP->nextP.get();
  else
  {
    SharedSeg *segP = kSharedSeg();
    Errno err = E_NOMEM;
    wP = segP == nullptr ? nullptr
                         : static_cast<queWaiter *>(segP->unpinnedMallocPool.shAlloc(
                               static_cast<int>(sizeof(queWaiter)), mdPermanent, muGeneral, &err, "queWaiter"));
    if (wP == nullptr)
      return E_NOMEM;
    wP->cond.construct(&mutex, DSWaiterCondName);
  }
  enqueueM(wP, n);
  while (wP->granted != wP->requested)
  {
    // Only the giver's signal wakes it: the queue is gone with the daemon.
    Errno err = wP->cond.kWait(kWaitDSBytes, "waiting for ds buffer bytes to become available");
    if (err == E_DAEMON_DEATH)
      return err;
  }
  // The giver unlinked it; the record is kept for the next waiter.
  wP->nextP = freeP.get();
  freeP = wP;
  return E_OK;
}

void dsBufferQ::bqRelinquishBytes(int32_t n)
{
  if (n < 0)
    kAssertFailed("qx/kernext/kxDSBufferQ", __LINE__, "nBytesToRelinquish >= 0");
  if (mutex.kAcquire() != E_OK)
    return;
  if (nWaiters == 0)
    availBytes += n;
  else
    bqResetByteUsage(n);
  mutex.release();
}

void dsBufferQ::bqResetByteUsage(int32_t n)
{
  if (nWaiters <= 0)
    kAssertFailed("qx/kernext/kxDSBufferQ", __LINE__, "nWaiters > 0");
  giveBackM(n, [](queWaiter *wP) { wP->cond.signal(); });
}

Errno requestDSBytes(int32_t n)
{
  dsBufferQ *qP = nodeQueue();
  if (qP == nullptr)
    return E_DAEMON_DEATH;
  return qP->bqRequestBytes(n);
}

Errno relinquishDSBytes(int32_t n)
{
  dsBufferQ *qP = nodeQueue();
  if (qP == nullptr)
    return E_DAEMON_DEATH;
  qP->bqRelinquishBytes(n);
  return E_OK;
}

int32_t dsPoolSize()
{
  dsBufferQ *qP = nodeQueue();
  return qP != nullptr ? __atomic_load_n(&qP->totalBytes, __ATOMIC_RELAXED) : 0;
}
