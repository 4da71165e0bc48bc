// STAND-IN: see allocMgrServiceStandIn.h.
#include "qx/fs/alloc/allocMgrServiceStandIn.h"

#include <errno.h>

#include "qx/fs/alloc/AllocMgrHandler.h"

AllocMgrGateStandInRecord allocMgrGateStandInRecord;

namespace {

Errno notSupported() { return KovaErrno(ENOSYS); }

}  // namespace

Errno AllocMgrService::opStart(StripeGroup *, int level)
{
  allocMgrGateStandInRecord.starts++;
  allocMgrGateStandInRecord.lastLevel = level;
  return E_OK;
}

void AllocMgrService::opEnd(StripeGroup *, int)
{
  allocMgrGateStandInRecord.ends++;
}

Errno AllocMgrService::checkMember(StripeGroup *, NodeIncarnation)
{
  return E_OK;
}

Errno AllocMgrService::accessManager(StripeGroup *, AllocManager **amPP)
{
  *amPP = nullptr;
  return notSupported();
}

void AllocMgrService::releaseManager(StripeGroup *, AllocManager *) {}

Errno AllocMgrService::requestRegion(AllocManager *, NodeAddr, AMTime, const AllocRegionRequest &, AMCursorId *,
                                     NodeAddr *, int *nRegionsP, AllocRegionInfo *, AMTime *)
{
  *nRegionsP = 0;
  return notSupported();
}

Errno AllocMgrService::queryRegions(AllocManager *, NodeAddr, AMTime, SGPoolId, int, const RegionId *,
                                    AllocRegionInfo *, AMTime *)
{
  return notSupported();
}

Errno AllocMgrService::updateRegion(AllocManager *, NodeAddr, AMTime, int, SGPoolId, const allocCStatus &, int, int,
                                    const AllocUpdateEntry *, Errno *, allocMStatus *, AMTime *)
{
  return notSupported();
}

Errno AllocMgrService::requestFreeInfo(AllocManager *, NodeAddr, AMTime, SGPoolId, bool, int, freeInfoPerDisk *,
                                       int *nDisksP, int32_t *, AMRealTime *, AMTime *)
{
  *nDisksP = 0;
  return notSupported();
}

Errno AllocMgrService::requestOwnership(AllocManager *, NodeAddr, AMTime, SGPoolId, RegionId, bool,
                                        AllocRegionInfo *, AMTime *)
{
  return notSupported();
}

Errno AllocMgrService::updateISegment(AllocManager *, NodeAddr, AMTime, int, const InodeSegmentInfo *, AMTime *)
{
  return notSupported();
}

Errno AllocMgrService::closeCursor(AllocManager *, NodeAddr, AMTime, AMCursorId, bool, AMTime *)
{
  return notSupported();
}
