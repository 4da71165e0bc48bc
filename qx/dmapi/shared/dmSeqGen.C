// No library calls beyond the layer's: the module links this too.
#include "qx/dmapi/shared/dmSeqGen.h"

#include "qx/dmapi/shared/dmKxSessionList.h"
#include "qx/tasking/SharedSeg.h"
#ifdef KOVA_KERNEL
#include "qx/cxi/cxi.h"
#else
#include <new>

#include "qx/classes/basic/HiResTime.h"
#endif

namespace {

// Holds the counters' mutex for one step; ok() false when it was not had.
class SeqCounterHold
{
 public:
  explicit SeqCounterHold(SharedSeg *segP) : segP_(segP)
  {
    if (segP_ == nullptr || __atomic_load_n(&segP_->dmSeqNumMutex.mutexMagic, __ATOMIC_ACQUIRE) != MUTEX_MAGIC)
      err_ = E_NOTREADY;
    else
      err_ = segP_->dmSeqNumMutex.kAcquire();
  }
  ~SeqCounterHold()
  {
    if (err_ == E_OK)
      segP_->dmSeqNumMutex.release();
  }
  SeqCounterHold(const SeqCounterHold &) = delete;
  SeqCounterHold &operator=(const SeqCounterHold &) = delete;
  Errno err() const { return err_; }

 private:
  SharedSeg *segP_;
  Errno err_;
};

}  // namespace

uint32_t dmNowSeconds()
{
#ifdef KOVA_KERNEL
  cxiTimeStruc_t t;
  cxiGetTOD(&t);
  return t.tv_sec;
#else
  return HiResTime::now().tv_sec;
#endif
}

#ifndef KOVA_KERNEL
void dmInitSeqCounters(SharedSeg *segP, int32_t nodeNumber)
{
  new (&segP->dmSeqNumMutex) ThMutex(DmSeqNumMutexName);
  segP->dmLastSeqNum64[0] = segP->dmLastSeqNum64[1] = 0;
  segP->dmLastSeqNum32 = 0;
  segP->dmNodeNumber = nodeNumber;
}
#endif

Errno dmGenUniqueSeqNum64(SharedSeg *segP, parity_t parity, uint64_t &seq, dmSecondsClock clock)
{
  SeqCounterHold hold(segP);
  if (hold.err() != E_OK)
    return hold.err();
  uint32_t *last = segP->dmLastSeqNum64;
  uint64_t v = dmNextSeqNum64((uint64_t)last[1] << 32 | last[0], clock(), parity);
  last[0] = (uint32_t)v;
  last[1] = (uint32_t)(v >> 32);
  seq = v;
  return E_OK;
}

Errno dmGenUniqueSeqNum32(SharedSeg *segP, parity_t parity, uint32_t &seq, dmSecondsClock clock)
{
  SeqCounterHold hold(segP);
  if (hold.err() != E_OK)
    return hold.err();
  seq = segP->dmLastSeqNum32 = dmNextSeqNum32(segP->dmLastSeqNum32, clock(), parity);
  return E_OK;
}

Errno dmGenTokenId(SharedSeg *segP, uint32_t nodeAddr, parity_t parity, dmToken &token,
                   dmSecondsClock clock)
{
  uint64_t seq = 0;
  Errno err = dmGenUniqueSeqNum64(segP, parity, seq, clock);
  token = err == E_OK ? dmTokenOf(nodeAddr, seq) : dmInvalidToken;
  return err;
}

Errno dmKxNewEventToken(SharedSeg *segP, uint32_t nodeAddr, dmToken &token)
{
  return dmGenTokenId(segP, nodeAddr, parityAny, token);
}

Errno dmKxNewUserEventToken(SharedSeg *segP, uint32_t nodeAddr, bool async, dmToken &token)
{
  return dmGenTokenId(segP, nodeAddr, async ? parityOdd : parityEven, token);
}

Errno dmKxNewChangeCounter(SharedSeg *segP, uint32_t &counter)
{
  return dmGenUniqueSeqNum32(segP, parityAny, counter);
}
