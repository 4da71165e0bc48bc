// The record of the set's flushes of listed pools (allocSetFlushRecord.h).
#include "qx/fs/alloc/tests/allocSetFlushRecord.h"

#include "qx/fs/alloc/SGAllocSet.h"

AllocSetFlushRecord allocSetFlushRecord;

namespace {

AllocSetFlushRecord &flushRec = allocSetFlushRecord;

}  // namespace

void resetAllocSetFlushRecord()
{
  flushRec.flushCalls = 0;
  flushRec.flushOptions = 0;
  flushRec.flushNPools = 0;
#ifdef KOVA_TEST_HOOKS
  flushRec.scripted = false;
  flushRec.flushAnswer = E_OK;
#endif
}

#ifdef KOVA_TEST_HOOKS
namespace {

// Records every flush of listed pools; a scripted one answers in place of
// the maps.
bool recordedFlush(SGAllocSet *, const SGPoolIdList &pools, int options, Errno *errP)
{
  flushRec.flushCalls++;
  flushRec.flushOptions = options;
  flushRec.flushNPools = pools.nPools;
  for (int i = 0; i < pools.nPools && i < SGPoolIdList::MaxPools; i++)
    flushRec.flushPools[i] = pools.poolIdsP[i];
  if (!flushRec.scripted)
    return false;
  *errP = flushRec.flushAnswer;
  return true;
}

}  // namespace

FlushDeallocQueueHook flushDeallocQueueTestHookP = recordedFlush;
#endif
