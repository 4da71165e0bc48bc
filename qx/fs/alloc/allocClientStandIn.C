// STAND-IN: see allocClientStandIn.h.
#include "qx/fs/alloc/allocClientStandIn.h"

#include <errno.h>

#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/fsDiskAddr.h"

AllocClientStandInRecord allocClientStandInRecord;

namespace {

Errno notSupported() { return KovaErrno(ENOSYS); }

Errno localAnswer()
{
#ifdef KOVA_TEST_HOOKS
  if (allocClientStandInRecord.localShips)
    return E_ALLOC_SHIPPING;
#endif
  return notSupported();
}

}  // namespace

Errno SGAllocMap::allocLocalReplica(int32_t, unsigned, int32_t, const fsDiskAddr &, int diskIndex, int, unsigned isData,
                                    DiskAddr96 *, int64_t *, AllocCursor **)
{
  allocClientStandInRecord.localReplicaCalls++;
  allocClientStandInRecord.localDisk = diskIndex;
  allocClientStandInRecord.localIsData = isData;
  return localAnswer();
}

Errno SGAllocMap::allocLocalRestricted(int32_t, unsigned, int diskIndex, int, unsigned isData, DiskAddr96 *, int64_t *,
                                       AllocCursor **)
{
  allocClientStandInRecord.localRestrictedCalls++;
  allocClientStandInRecord.localDisk = diskIndex;
  allocClientStandInRecord.localIsData = isData;
  return localAnswer();
}

Errno SGAllocMap::allocShip(AllocCursor *, int32_t, int, int, unsigned, DiskAddr96 *, unsigned, const fsDiskAddr *)
{
  allocClientStandInRecord.shipCalls++;
#ifdef KOVA_TEST_HOOKS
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
