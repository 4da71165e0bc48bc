// STAND-IN: see allocMgrPeerStandIn.h.
#include "qx/fs/alloc/allocMgrPeerStandIn.h"

#include <errno.h>

#include "qx/fs/alloc/AllocMgrAssign.h"

AllocMgrPeerStandInRecord allocMgrPeerStandInRecord;

namespace {
AllocMgrPeerStandInRecord &rec = allocMgrPeerStandInRecord;
}

namespace allocMgrPeer {

AMCursorId findCursorId(AllocManager *, int, int, int, AllocMask, int32_t)
{
#ifdef KOVA_TEST_HOOKS
  return rec.liveId;
#else
  return 0;
#endif
}

Errno doOpenCursor(AllocManager *, NodeAddr, int, int, int, AllocMask, int32_t, AMCursorId *cursorIdP)
{
  rec.openCalls++;
  *cursorIdP = 0;
#ifdef KOVA_TEST_HOOKS
  if (rec.openId != 0)
  {
    *cursorIdP = rec.liveId = rec.lastOpened = rec.openId;
    return E_OK;
  }
#endif
  return KovaErrno(ENOSYS);
}

void doCloseCursor(AllocManager *, AllocManagerNode *, AMCursorId cursorId, int)
{
  rec.closeCalls++;
  rec.lastClosed = cursorId;
}

bool isLiveCursor(AllocManager *, AMCursorId cursorId)
{
#ifdef KOVA_TEST_HOOKS
  return cursorId != 0 && cursorId == rec.liveId;
#else
  (void)cursorId;
  return false;
#endif
}

AMCursorId cursorIdOfSlot(AllocManager *, int slot)
{
#ifdef KOVA_TEST_HOOKS
  return rec.liveId != 0 && amCursorSlot(rec.liveId) == slot ? rec.liveId : 0;
#else
  (void)slot;
  return 0;
#endif
}

void updateNodeCursorAccess(AllocManager *, NodeAddr, AllocMask)
{
  rec.nodeAccessCalls++;
}

void checkRegionCursorAccess(AllocManager *, int32_t, RegionId, AllocManagerRegion *)
{
  rec.regionAccessCalls++;
}

void checkNodeCursorAccess(AllocManager *, NodeAddr, AllocMask, AllocMask)
{
  rec.nodeCheckCalls++;
}

void addWorkingNode(AllocManager *, NodeAddr)
{
  rec.addWorking++;
}

void removeWorkingNode(AllocManager *, NodeAddr)
{
  rec.removeWorking++;
}

Errno startRecovery(AllocManager *, NodeAddr)
{
  rec.recoveryCalls++;
#ifdef KOVA_TEST_HOOKS
  if (rec.recoveryAnswer != -1)
    return rec.recoveryAnswer;
#endif
  return KovaErrno(ENOSYS);
}

void updateTotalFreeSpace(AllocManager *, AllocManagerPool *, int64_t deltaData, int64_t deltaMeta)
{
  rec.totalCalls++;
  rec.totalData += deltaData;
  rec.totalMeta += deltaMeta;
}

AllocManagerRegion *findRegionForFreeInfo(AllocManagerPool *, NodeAddr, int)
{
  return nullptr;
}

bool freeInfoRunning(AllocManagerPool *)
{
  return false;
}

void updateFreeInfo(AllocManagerPool *, NodeAddr, RegionId, int, const freeInfoPerDisk *, int)
{
  rec.freeInfoCalls++;
}

}  // namespace allocMgrPeer

Errno AllocMgrRemote::revokeOwnership(StripeGroup *, NodeAddr, RegionId, int32_t, int, AMTime)
{
  rec.revokeCalls++;
  return KovaErrno(ENOSYS);
}

void AllocMgrRemote::reduceRegions(StripeGroup *, const NodeAddr *, int n, const allocMStatus *, int32_t, int, AMTime,
                                   Errno *errsP, allocCStatus *, AMTime *)
{
  rec.reduceCalls++;
  for (int i = 0; i < n; i++)
    errsP[i] = KovaErrno(ENOSYS);
}
