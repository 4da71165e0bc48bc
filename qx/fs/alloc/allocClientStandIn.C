// STAND-IN: see allocClientStandIn.h.
#include "qx/fs/alloc/allocClientStandIn.h"

#include <errno.h>

#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/fsDiskAddr.h"

AllocClientStandInRecord allocClientStandInRecord;

namespace {

Errno notSupported() { return KovaErrno(ENOSYS); }

}  // namespace

Errno SGAllocMap::sendAllocRequest(NodeAddr target, AMCursorId, int, AllocMask, int32_t, int, int, unsigned,
                                   DiskAddr96 *, unsigned, const fsDiskAddr *)
{
  allocClientStandInRecord.shipCalls++;
  allocClientStandInRecord.shipTarget = target;
#ifdef KOVA_TEST_HOOKS
  if (allocClientStandInRecord.shipAnswer != E_OK)
  {
    Errno answer = allocClientStandInRecord.shipAnswer;
    allocClientStandInRecord.shipAnswer = E_OK;
    return answer;
  }
  if (allocClientStandInRecord.shipAgain > 0)
  {
    allocClientStandInRecord.shipAgain--;
    return E_AGAIN;
  }
#endif
  return notSupported();
}

Errno SGAllocMap::sendDeallocRequest(RegionId regNo, NodeAddr owner, DeallocQueue *batchP)
{
  allocClientStandInRecord.relayCalls++;
  allocClientStandInRecord.relayRegion = regNo;
  allocClientStandInRecord.relayOwner = owner;
  allocClientStandInRecord.relaySubblocks = batchP->totSubblocksQueued;
#ifdef KOVA_TEST_HOOKS
  if (allocClientStandInRecord.relayAnswer != 1)
    return allocClientStandInRecord.relayAnswer;
#endif
  // Not taken: the frees stay queued, nothing is lost.
  return 1;
}
