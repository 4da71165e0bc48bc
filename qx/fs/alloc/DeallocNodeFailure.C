// A failed node no longer owns the regions this node holds frees for as far
// as this node knows: their owner is looked up again before the frees go
// anywhere (SGAllocMap.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/tasking/Trace.h"

void SGAllocMap::deallocNodeFailure(NodeAddr failed)
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(deallocMutex.isLockedByCaller(), "assertDeallocMutexHeld()");
  int busy = 0, reset = 0, locked = 0;
  AllocRegion *nextP = nullptr;
  for (AllocRegion *regP = remoteRegions.headP; regP != nullptr; regP = nextP)
  {
    // Forgetting the owner takes the region off the list.
    nextP = regP->nextAllocP.get();
    LOGASSERT_TEXT(regP->isOnRemoteList(), "regP->isOnRemoteList()");
    if (regP->owner != failed)
      continue;
    // Its frees are on their way: the flush sorts the owner out itself.
    if (regP->isBeingFlushed())
    {
      busy++;
      continue;
    }
    // Only tried: both map mutexes are held.
    if (!regP->tryLock())
    {
      locked++;
      continue;
    }
    regP->resetOwner();
    regP->unlock();
    reset++;
  }
  TRACE_X(TRACE_alloc, 3, 0x4A1C0401, "deallocNodeFailure node 0x%X: reset %d busy %d locked %d",
          failed.value(), reset, busy, locked);
}
