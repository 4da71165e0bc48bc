// STAND-IN: see allocRecoveryStandIn.h.
#include "qx/fs/alloc/allocRecoveryStandIn.h"

#include <errno.h>

#include "qx/fs/alloc/AllocClientHandler.h"
#include "qx/fs/alloc/SGAllocSet.h"

AllocRecoveryStandInRecord allocRecoveryStandInRecord;

namespace {

Errno notSupported() { return KovaErrno(ENOSYS); }

AllocRecoveryStandInRecord &rec = allocRecoveryStandInRecord;

}  // namespace

void resetAllocRecoveryStandIn()
{
  rec.flushCalls = rec.allocRemoteCalls = 0;
  rec.flushOptions = 0;
  rec.flushNPools = 0;
#ifdef KOVA_TEST_HOOKS
  rec.scripted = false;
  rec.flushAnswer = E_OK;
#endif
}

#ifdef KOVA_TEST_HOOKS
namespace {

// Records every flush of listed pools; a scripted one answers in place of
// the maps.
bool recordedFlush(SGAllocSet *, const SGPoolIdList &pools, int options, Errno *errP)
{
  rec.flushCalls++;
  rec.flushOptions = options;
  rec.flushNPools = pools.nPools;
  for (int i = 0; i < pools.nPools && i < SGPoolIdList::MaxPools; i++)
    rec.flushPools[i] = pools.poolIdsP[i];
  if (!rec.scripted)
    return false;
  *errP = rec.flushAnswer;
  return true;
}

}  // namespace

FlushDeallocQueueHook flushDeallocQueueTestHookP = recordedFlush;
#endif

Errno SGAllocSet_allocRemote(SGAllocSet *, const allocMsgAllocBlock &, const AMTime &, DiskAddr96 *)
{
  rec.allocRemoteCalls++;
  return notSupported();
}
