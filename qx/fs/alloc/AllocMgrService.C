// The allocation manager behind its message handler: the handler's
// operations served by the manager of the stripe group, and what the
// manager's cursor table asks of the manager that holds it.
#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMgrHandler.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/stripe/StripeGroup.h"

// ---- The cursor table's host

bool AllocManager::isLiveCursor(AMCursorId cursorId) const
{
  if (cursorId == NoAMCursor || cursorId == AMCursorNotYet)
    return false;
  const int slot = amCursorSlot(cursorId);
  if (slot < 0 || slot >= AllocMgrCursors::NSlots)
    return false;
  return cursors.slot(slot).check != 0 && cursors.slotId(slot) == cursorId;
}

AMCursorId AllocManager::cursorIdOfSlot(int slot) const
{
  if (slot < 0 || slot >= AllocMgrCursors::NSlots || cursors.slot(slot).check == 0)
    return NoAMCursor;
  return cursors.slotId(slot);
}

AllocMgrNodeCursorState *AllocManager::cursorNode(NodeAddr node, bool create, Errno *errP)
{
  *errP = E_OK;
  if (create)
    return findOrCreateNode(node, errP);
  return nodeList.findNode(node);
}

void AllocManager::forEachCursorNode(AllocMgrNodeVisitor &v)
{
  for (int i = 0; i < nodeList.count; i++)
    if (nodeList.perNodePP[i] != nullptr)
      v.visit(nodeList.perNodePP[i]);
}

int AllocManager::cursorNodeCount()
{
  int n = 0;
  for (int i = 0; i < nodeList.count; i++)
    if (nodeList.perNodePP[i] != nullptr)
      n++;
  return n;
}

void AllocManager::forEachCursorRegion(int32_t poolId, AllocMgrRegionVisitor &v)
{
  for (auto *poolP : perPoolP)
  {
    if (poolP == nullptr || (poolId != AllocMgrCursorHost::AllPools && poolP->poolId != poolId))
      continue;
    for (int32_t r = 0; r < poolP->nRegionsTotal; r++)
    {
      AllocManagerRegion *regP = poolP->region(static_cast<RegionId>(r));
      v.visit(regP->owner, &regP->cursorAccess);
    }
  }
}

void AllocManager::cursorShippingEnds(NodeAddr node)
{
  const AllocManagerNode *nodeP = nodeList.findNode(node);
  if (nodeP != nullptr && nodeP->status == NodeAllocShipping)
    (void)updateNode(node, NodeAllocatable, 0, 0, 0, nullptr, 0);
}

bool AllocManager::cursorFsPanicked()
{
  return sgP->isPanicked();
}

bool AllocManager::cursorManagerTerminated()
{
  return isTerminating();
}

bool AllocManager::cursorFreeInfoRunning()
{
  if (freeInfoRunning)
    return true;
  for (auto *poolP : perPoolP)
    if (poolP != nullptr && poolP->freeInfoRunning)
      return true;
  return false;
}

AMRealTime AllocManager::cursorNow()
{
  return allocMgrRealTime();
}

AMTime AllocManager::cursorTick()
{
  return nextTime();
}

void AllocManager::cursorLock()
{
  sgP->allocMgrMutex.acquire();
}

void AllocManager::cursorUnlock()
{
  sgP->allocMgrMutex.release();
}

bool AllocManager::cursorLockHeld()
{
  return sgP->allocMgrMutex.isLockedByCaller();
}

void AllocManager::cursorWait(const char *why)
{
  (void)sgP->allocMgrCond.wait(0, why);
}

void AllocManager::cursorWakeAll()
{
  sgP->allocMgrCond.broadcast(E_OK);
}

// ---- The handler's operations

Errno AllocMgrService::opStart(StripeGroup *sgP, int level)
{
  return sgMgrOpStart(sgP, level);
}

void AllocMgrService::opEnd(StripeGroup *sgP, int level)
{
  sgMgrOpEnd(sgP, level);
}

Errno AllocMgrService::checkMember(StripeGroup *sgP, NodeIncarnation sender)
{
  return SGMgrData::of(sgP)->sgm_rpc_mh_check(sender, 0);
}

Errno AllocMgrService::accessManager(StripeGroup *sgP, AllocManager **amPP)
{
  Errno err = E_OK;
  // The handler has passed the operation gate already.
  *amPP = accessAllocManager(sgP, 0, &err);
  return *amPP == nullptr ? err : E_OK;
}

void AllocMgrService::releaseManager(StripeGroup *sgP, AllocManager *)
{
  releaseAllocManager(sgP, 0);
}

Errno AllocMgrService::requestRegion(AllocManager *amP, NodeAddr node, AMTime t, const AllocRegionRequest &req,
                                     AMCursorId *cursorIdP, NodeAddr *shipNodeP, int *nRegionsP,
                                     AllocRegionInfo *regions, AMTime *replyTimeP)
{
  return amP->requestRegion(node, t, req.cursorId, req.shipNode, req.type, req.size, req.fgAvail, req.disk,
                            req.poolId, req.max, replyTimeP, cursorIdP, shipNodeP, nRegionsP, regions);
}

Errno AllocMgrService::queryRegions(AllocManager *amP, NodeAddr node, AMTime t, SGPoolId poolId, int n,
                                    const RegionId *regionIds, AllocRegionInfo *out, AMTime *replyTimeP)
{
  return amP->queryRegions(node, t, poolId, n, regionIds, replyTimeP, out);
}

Errno AllocMgrService::updateRegion(AllocManager *amP, NodeAddr node, AMTime t, int msgType, SGPoolId poolId,
                                    const allocCStatus &cStatus, int n, int, const AllocUpdateEntry *entries,
                                    Errno *regErr, allocMStatus *mStatusP, AMTime *replyTimeP)
{
  *replyTimeP = t;
  if (n < 0 || n > AllocMsgMaxRegions)
    return E_INVAL;
  // The entries as the manager walks them: each record, then its disks,
  // already in this node's byte order and numbering.
  int64_t total = 0;
  for (int i = 0; i < n; i++)
  {
    if (entries[i].nDisksFreeInfo < 0)
      return E_INVAL;
    total += static_cast<int64_t>(sizeof(allocMsgUpdateRegionData)) +
             static_cast<int64_t>(entries[i].nDisksFreeInfo) * static_cast<int64_t>(sizeof(freeInfoPerDisk));
  }
  if (total > 0x3FFFFFFF)
    return E_INVAL;
  const size_t words = static_cast<size_t>(total) / sizeof(int64_t) + 1;
  auto *bufP = new (std::nothrow) int64_t[words];
  if (bufP == nullptr)
    return E_NOMEM;
  char *p = reinterpret_cast<char *>(bufP);
  int off = 0;
  for (int i = 0; i < n; i++)
  {
    allocMsgUpdateRegionData d = {};
    d.info = entries[i].info;
    d.nDisksFreeInfo = entries[i].nDisksFreeInfo;
    memcpy(p + off, &d, sizeof d);
    off += static_cast<int>(sizeof d);
    const int diskBytes = entries[i].nDisksFreeInfo * static_cast<int>(sizeof(freeInfoPerDisk));
    if (diskBytes > 0)
      memcpy(p + off, entries[i].freeInfo, static_cast<size_t>(diskBytes));
    off += diskBytes;
  }
  Errno err = amP->updateRegion(node, t, msgType, poolId, &cStatus, n, 0, p, off, regErr, mStatusP, replyTimeP);
  delete[] bufP;
  return err;
}

Errno AllocMgrService::requestFreeInfo(AllocManager *amP, NodeAddr node, AMTime t, SGPoolId poolId,
                                       bool acceptCached, int maxDisks, freeInfoPerDisk *out, int *nDisksP,
                                       int32_t *nBrokenP, AMRealTime *completedP, AMTime *replyTimeP)
{
  return amP->requestFreeInfo(node, t, poolId, acceptCached ? 1 : 0, completedP, nDisksP, out, maxDisks, nBrokenP,
                              replyTimeP);
}

Errno AllocMgrService::requestOwnership(AllocManager *amP, NodeAddr node, AMTime t, SGPoolId poolId,
                                        RegionId regionId, bool force, AllocRegionInfo *out, AMTime *replyTimeP)
{
  return amP->requestOwnership(node, t, poolId, regionId, force ? 1 : 0, replyTimeP, out);
}

Errno AllocMgrService::updateISegment(AllocManager *amP, NodeAddr node, AMTime t, int n,
                                      const InodeSegmentInfo *segs, AMTime *replyTimeP)
{
  return amP->updateISegment(node, t, n, segs, replyTimeP);
}

Errno AllocMgrService::closeCursor(AllocManager *amP, NodeAddr node, AMTime t, AMCursorId cursorId, bool keepAccess,
                                   AMTime *replyTimeP)
{
  return amP->cursors.closeCursor(node, t, cursorId, keepAccess, replyTimeP);
}
