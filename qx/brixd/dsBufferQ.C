// The daemon's side of the data-shipping buffer queue (dsBufferQ.h): made
// in the segment at start-up, sized when the threads start.
#include "qx/tasking/dsBufferQ.h"

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

dsBufferQ::dsBufferQ()
  : mutex(DSBufferQMutexName), totalBytes(0), availBytes(0), nWaited(0), nAtOnce(0), nWaiters(0)
{
  headP = nullptr;
  tailP = nullptr;
  freeP = nullptr;
}

void *dsBufferQ::operator new(size_t size) noexcept
{
  Errno err = E_OK;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(size), mdPermanent, muGeneral, &err, "dsBufferQ");
  if (p == nullptr)
    TRACE_X(TRACE_fs, 1, 0x44534201, "dsBufferQ: no room in the segment: err %d", err);
  return p;
}

void dsBufferQ::operator delete(void *p)
{
  if (p != nullptr)
    shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}
