// How regions come back to the allocation manager: their owners' reports
// (keeping a region with new figures or giving it up), the fencing of
// regions whose owner is down until its recovery, and revoking a region
// from its owner with at most one revoke of a region in flight.
#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMgrAssign.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"

namespace {

AllocMgrRemote defaultRemote;
AllocMgrRemote *remoteP = &defaultRemote;

// The owner takes this node for neither the manager nor the file system
// manager.
const Errno E_NOT_FS_MANAGER = 248;

const int EntryFixedLength = 48;  // AllocRegionInfo, disk count, pad
const int DiskRecordLength = static_cast<int>(sizeof(freeInfoPerDisk));

}  // namespace

bool AllocMgrRemote::isNodeUp(StripeGroup *, NodeAddr addr)
{
  ClusterConfiguration *cfgP = myClusterCfg();
  return cfgP != nullptr && cfgP->getNodeStatus(addr) == NodeInfo::nodeUp;
}

AllocMgrRemote *allocMgrRemote()
{
  return remoteP;
}

void setAllocMgrRemote(AllocMgrRemote *p)
{
  remoteP = p != nullptr ? p : &defaultRemote;
}

// ---- Owner reports

Errno AllocManagerPool::updateRegion(NodeAddr node, AllocRegionInfo *eP, int nDisks, const freeInfoPerDisk *disksP,
                                     AllocMask *dataFGsP, AllocMask *metaFGsP)
{
  assertAllocManagerMutexHeld(sgP);
  const RegionId regNo = eP->regionId;
  if (regNo >= static_cast<RegionId>(nRegionsTotal))
    return E_INVAL;
  // A node reports only for itself: it keeps a region or gives it up.
  if (eP->owner != node && eP->owner != NodeAddr())
    return E_INVAL;
  AllocManagerRegion *regP = region(regNo);
  if (regP->owner != node)
  {
    // While nodes declare what they own, a recovering node may claim an
    // unowned region.
    const AllocManagerNode *nodeP = amP->nodeList.findNode(node);
    if (!(amP->recoveryState == RecoveryPhaseOne && regP->owner == NodeAddr() && nodeP != nullptr &&
          nodeP->status == NodeRecovering))
      return E_ALLOC_NOT_OWNER;
  }

  const bool pending = regP->status.test(AllocFlags::RevokePending);
  const bool statusOnly = eP->status.test(AllocFlags::StatusOnly);
  eP->status.clearBits(AllocFlags::Revoked | AllocFlags::StatusOnly);
  if (pending)
    eP->status.setBits(AllocFlags::RevokePending);
  // The revoke in flight decides who owns it next.
  if (eP->owner == NodeAddr() && pending)
    eP->owner = regP->owner;

  AllocMask cursorAccess = regP->cursorAccess;
  if (statusOnly)
  {
    // The figures sent are not to be trusted: keep the manager's.
    eP->freeData = regP->freeData;
    eP->freeMeta = regP->freeMeta;
    eP->dataFGAvail = regP->dataFGAvail;
    eP->metaFGAvail = regP->metaFGAvail;
  }
  if (eP->owner == NodeAddr())
  {
    eP->status.clearBits(AllocFlags::Failed | AllocFlags::Assigned | AllocFlags::RevokePending |
                         AllocFlags::AlreadyOwned | AllocFlags::Revoked | AllocFlags::StatusOnly);
    if (statusOnly)
    {
      eP->status.setBits(AllocFlags::Assigned);
      cursorAccess.mask = 0;
    }
    else
    {
      const AllocManagerNode *nodeP = amP->nodeList.findNode(node);
      cursorAccess = nodeP != nullptr ? nodeP->cAcc : AllocMask();
    }
    nReleases++;
    hist.current()[HistRegionsReleased]++;
  }
  else if (statusOnly)
  {
    if (regP->owner != node)
      LOGASSERT_TEXT(regP->owner == NodeAddr(), "regP->owner == NodeAddr(-1U, 0, NodeAddr::naNormal)");
    AllocFlags s = regP->status;
    s.clearBits(AllocFlags::Failed);
    eP->status = s;
  }
  else
  {
    eP->status.clearBits(AllocFlags::Broken | AllocFlags::AlreadyOwned);
  }

  // A change not yet in the summary stays marked until it is written.
  if (regP->status.test(AllocFlags::SummaryDirty))
    eP->status.setBits(AllocFlags::SummaryDirty);

  const bool broken = eP->status.test(AllocFlags::Broken);
  if (freeInfoRunning && ((!statusOnly && nDisks > 0) || broken))
    updateFreeInfo(regNo, eP->status, eP->owner == NodeAddr() ? 1 : 0, nDisks, disksP);
  if (statusOnly)
    nStatusReports++;
  if (broken)
  {
    nBrokenReports++;
    eP->freeData = eP->freeMeta = 0;
    eP->dataFGAvail.mask = eP->metaFGAvail.mask = 0;
    eP->status.set(AllocFlags::Broken);
  }

  Errno err = updateRegionStatusViaInfo(regP, eP, cursorAccess);
  if (!statusOnly)
  {
    if (regP->owner == node)
    {
      dataFGsP->mask |= regP->dataFGAvail.mask;
      metaFGsP->mask |= regP->metaFGAvail.mask;
    }
    if (regP->cursorAccess.mask != 0 && (regP->dataFGAvail.mask | regP->metaFGAvail.mask) != 0)
      amP->cursors.checkRegionCursorAccess(poolId, regNo, &regP->cursorAccess, regP->dataFGAvail,
                                           regP->metaFGAvail);
  }
  return err;
}

bool AllocManager::declaresAPoolGoingOrComing(int msgType, int32_t poolId) const
{
  if (msgType != allocMsgTypeDeclareRegion && msgType != allocMsgTypeOldDeclareRegion)
    return false;
  // A node declares the regions of every pool its own copy of the
  // descriptor holds valid; the copy telling it that the pool is being
  // added or deleted may not have reached it yet.  Its regions stay its
  // own until its map of the pool goes: refusing them would panic it.
  // Read without the descriptor mutex, as the manager reads the pool
  // table when it opens and drops its pools.
  const int32_t status = SGAllocSet::poolStatusOf(sgP->sgDesc, poolId);
  return status == PoolBeingAdded || status == PoolBeingDeleted || status == PoolNotInUse;
}

Errno AllocManager::updateRegion(NodeAddr node, AMTime reqTime, int msgType, int32_t poolId,
                                 const allocCStatus *csP, int nEntries, int peerSwapped, char *entriesP,
                                 int totalLen, Errno *entryErrsP, allocMStatus *statusP, AMTime *replyTimeP)
{
  *replyTimeP = reqTime;
  if (nEntries < 0 || nEntries > AllocMaxRegionsPerMsg || totalLen < 0 || (totalLen > 0 && entriesP == nullptr))
    return E_INVAL;
  for (int i = 0; i < nEntries; i++)
    entryErrsP[i] = E_OK;
  LOGASSERT_TEXT(reinterpret_cast<uintptr_t>(entriesP) % alignof(freeInfoPerDisk) == 0,
                 "entries are 8-byte aligned");

  sgP->allocMgrMutex.acquire();
  Errno result = E_OK;
  AllocManagerPool *poolP = nullptr;
  if (recoveryState != RecoveryRequired)
  {
    poolP = accessPoolById(poolId);
    if (poolP == nullptr)
    {
      if (msgType != allocMsgTypeRelinquishRegion && !declaresAPoolGoingOrComing(msgType, poolId))
      {
        for (int i = 0; i < nEntries; i++)
          entryErrsP[i] = E_INVAL;
        result = nEntries > 0 ? E_INVAL : E_OK;
      }
    }
    else
    {
      AllocMask dataFGs, metaFGs;
      int offset = 0;
      for (int i = 0; i < nEntries; i++)
      {
        Errno err = E_OK;
        const int left = totalLen - offset;
        AllocRegionInfo e;
        int32_t nDisks = 0;
        if (left < EntryFixedLength)
        {
          err = E_INVAL;
        }
        else
        {
          char *entryP = entriesP + offset;
          memcpy(&e, entryP, sizeof e);
          memcpy(&nDisks, entryP + sizeof e, sizeof nDisks);
          if (peerSwapped)
          {
            cnvAllocRegionInfo(&e);
            nDisks = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(nDisks)));
          }
          if (nDisks < 0 || nDisks > (left - EntryFixedLength) / DiskRecordLength)
            err = E_INVAL;
        }
        if (err != E_OK)
        {
          // The rest cannot be walked.
          for (int j = i; j < nEntries; j++)
            entryErrsP[j] = E_INVAL;
          if (result == E_OK)
            result = E_INVAL;
          break;
        }
        auto *disksP = reinterpret_cast<freeInfoPerDisk *>(entriesP + offset + EntryFixedLength);
        if (peerSwapped)
          for (int d = 0; d < nDisks; d++)
            cnvfreeInfoPerDisk(&disksP[d]);
        offset += EntryFixedLength + nDisks * DiskRecordLength;
        err = poolP->updateRegion(node, &e, nDisks, disksP, &dataFGs, &metaFGs);
        entryErrsP[i] = err;
        if (err != E_OK && result == E_OK)
          result = err;
      }
      const AllocManagerNode *nodeP = nodeList.findNode(node);
      if (nodeP != nullptr && nodeP->cAcc.mask != 0 && (dataFGs.mask | metaFGs.mask) != 0)
        cursors.checkNodeCursorAccess(node, dataFGs, metaFGs);
    }
    Errno e2 = updateNode(node, NodeNoChange, nEntries > 1, 0, 0, csP, reqTime);
    if (e2 != E_OK && result == E_OK)
      result = e2;
  }
  if (poolP != nullptr)
  {
    *statusP = poolP->getAllocMStatus();
    releasePool(poolP);
  }
  else
  {
    *statusP = allocMStatus{};
    statusP->maxClients = 1;
  }
  *replyTimeP = nextTime();
  sgP->allocMgrMutex.release();
  return result;
}

// ---- Failed owners

void AllocManager::markNodeFailed(NodeAddr addr)
{
  assertAllocManagerMutexHeld(sgP);
  AllocManagerNode *nodeP = nodeList.findNode(addr);
  if (nodeP == nullptr)
    return;
  Errno e = updateNode(addr, NodeUnavailable, 0, 0, 0, nullptr, 0);
  LOGASSERT_TEXT((e == E_OK) || (e == E_NOMEM), "(e == E_OK) || (e == E_NOMEM)");
  removeWorkingNode(addr);
  const uint32_t used = nodeP->cAct.mask | nodeP->cAcc.mask;
  for (int slot = 0; slot < 32; slot++)
  {
    if ((used & (1u << slot)) == 0)
      continue;
    AMCursorId id = cursorIdOfSlot(slot);
    if (id != NoAMCursor)
      cursors.doCloseCursor(addr, nodeP, id, false);
  }
  nNodeFailures++;
}

Errno AllocManagerPool::checkForFailedNode(AllocManagerRegion *regP, int ownerDown, int wait)
{
  assertAllocManagerMutexHeld(sgP);
  const NodeAddr owner = regP->owner;
  if (owner != NodeAddr() && !regP->status.test(AllocFlags::Failed) &&
      (ownerDown || !allocMgrRemote()->isNodeUp(sgP, owner)))
  {
    const AllocManagerNode *nodeP = amP->nodeList.findNode(owner);
    if (nodeP == nullptr || nodeP->status != NodeUnavailable)
      amP->markNodeFailed(owner);
    AllocFlags s = regP->status;
    s.setBits(AllocFlags::Failed);
    s.clearBits(AllocFlags::RevokePending);
    (void)updateRegionStatus(regP, s, owner);
    nRegionsFenced++;
  }
  while (regP->status.test(AllocFlags::Failed))
  {
    if (!wait)
      return E_AGAIN;
    if (sgP->isPanicked())
      return E_PANIC;
    if (amP->isTerminating())
      return E_NOT_MANAGER;
    (void)sgP->allocMgrCond.wait(0, "Waiting for node recovoery to complete");
  }
  return E_OK;
}

// ---- Revokes

void AllocManagerPool::waitForPendingRevoke(AllocManagerRegion *regP, int mark)
{
  assertAllocManagerMutexHeld(sgP);
  while (regP->status.test(AllocFlags::RevokePending) && !amP->isTerminating() && !sgP->isPanicked())
    (void)sgP->allocMgrCond.wait(0, "AllocMgr waiting for pending revoke");
  // A wait cut short marks nothing: the caller gives up.  The bit moves
  // the region to no other list.
  if (mark && !regP->status.test(AllocFlags::RevokePending) && !amP->isTerminating() && !sgP->isPanicked())
    regP->status.setBits(AllocFlags::RevokePending);
}

void AllocManagerPool::completePendingRevoke(AllocManagerRegion *regP)
{
  assertAllocManagerMutexHeld(sgP);
  regP->status.clearBits(AllocFlags::RevokePending);
  sgP->allocMgrCond.broadcast(E_OK);
}

Errno AllocManagerPool::sendRevokeOwnership(RegionId regNo)
{
  assertAllocManagerMutexHeld(sgP);
  LOGASSERT_TEXT(regNo < static_cast<RegionId>(nRegionsTotal), "regNo < nRegionsTotal");
  AllocManagerRegion *regP = region(regNo);
  while (regP->owner != NodeAddr())
  {
    const NodeAddr owner = regP->owner;
    waitForPendingRevoke(regP, 1);
    if (sgP->isPanicked())
      return E_PANIC;
    if (amP->isTerminating())
      return E_NOT_MANAGER;
    if (regP->owner != owner)
    {
      completePendingRevoke(regP);
      continue;
    }
    const AMTime t = amP->nextTime();
    nRevokesSent++;
    hist.current()[HistRevokes]++;
    const int oldForm = sgP->sgDesc.curFmtVersion < 901 ? 1 : 0;
    sgP->allocMgrMutex.release();
    Errno err = allocMgrRemote()->revokeOwnership(sgP, owner, regNo, poolId, oldForm, t);
    sgP->allocMgrMutex.acquire();
    completePendingRevoke(regP);
    if (regP->owner != owner)
      continue;

    switch (err)
    {
      case E_OK:
      {
        // Its figures are stale until the next owner reports it.
        AllocFlags s = regP->status;
        s.setBits(AllocFlags::Assigned);
        return updateRegionStatus(regP, s, NodeAddr());
      }
      case E_INVAL:
      case E_NOTREADY:
      {
        char who[40];
        consprintf(stderr, CatGets(8, 138, "Allocation manager for %s failed to revoke ownership from node %s.\n"),
                   sgP->getName(), owner.tostring(who));
        sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
        return E_PANIC;
      }
      case E_NOT_MANAGER:
      case E_NOT_FS_MANAGER:
        if (sgServices.getMgrAddr(sgP) != sgP->myAddr)
          return E_NOT_MANAGER;
        if (sgP->isPanicked())
          return E_PANIC;
        if (amP->isTerminating())
          return E_NOT_MANAGER;
        continue;
      case E_POLL_ERROR:
      case E_PANIC:
        return E_POLL_ERROR;
      default:
        return err;
    }
  }
  return E_OK;
}

// ---- Taking regions back when too many are assigned

Errno AllocManagerPool::sendReduceRegions()
{
  assertAllocManagerMutexHeld(sgP);
  const allocMStatus status = getAllocMStatus();
  nReduceSent++;
  const AMTime t = amP->nextTime();
  const int oldForm = sgP->sgDesc.curFmtVersion < 901 ? 1 : 0;
  sgP->allocMgrMutex.release();

  auto *destsP = new (std::nothrow) NodeAddr[AllocMaxMountDests];
  auto *errsP = new (std::nothrow) Errno[AllocMaxMountDests];
  auto *statusesP = new (std::nothrow) allocCStatus[AllocMaxMountDests];
  auto *timesP = new (std::nothrow) AMTime[AllocMaxMountDests];
  int n = 0;
  Errno err = E_OK;
  if (destsP == nullptr || errsP == nullptr || statusesP == nullptr || timesP == nullptr)
  {
    err = E_NOMEM;
  }
  else
  {
    if (getAllMountDests(sgP, destsP, AllocMaxMountDests, &n) != E_OK || n < 0)
      n = 0;
    if (n > AllocMaxMountDests)
      n = AllocMaxMountDests;
    for (int i = 0; i < n; i++)
      errsP[i] = E_POLL_ERROR;
    if (n > 0)
      allocMgrRemote()->reduceRegions(sgP, destsP, n, &status, poolId, oldForm, t, errsP, statusesP, timesP);
  }

  sgP->allocMgrMutex.acquire();
  if (err == E_OK)
  {
    int answered = 0;
    for (int i = 0; i < n; i++)
    {
      if (errsP[i] != E_OK)
        continue;
      answered++;
      (void)amP->updateNode(destsP[i], NodeNoChange, 0, 0, 0, &statusesP[i], timesP[i]);
    }
    if (answered == 0)
      err = E_ALLOC_NO_ANSWER;
  }
  delete[] destsP;
  delete[] errsP;
  delete[] statusesP;
  delete[] timesP;
  return err;
}

void AllocManagerPool::doRegionControl(int nAlloc, int maxActive)
{
  assertAllocManagerMutexHeld(sgP);
  if (nRegionsAssigned > 2 * nAlloc && nRegionsAvailable < maxActive)
  {
    Errno err = sendReduceRegions();
    if (err != E_OK)
      TRACE_X(TRACE_allocmgr, 1, 0x416D5302, "AllocManagerPool::doRegionControl: pool %d reduce err %d", poolId, err);
  }
}

void AllocManager::doRegionControl()
{
  assertAllocManagerMutexHeld(sgP);
  if (regionControlRunning || regionControlPeriod == syncPeriod)
    return;
  if ((recoveryState != RecoveryPhaseTwo && recoveryState != RecoveryComplete) ||
      configNumber != allocDataVersion(sgP))
    return;
  regionControlRunning = 1;
  regionControlPeriod = syncPeriod;
  const int nAlloc = nNodesAlloc + nNodesShip + nNodesRecov;
  const int maxActive = nNodesActPrior < nAlloc ? nNodesActPrior : nAlloc;
  for (int i = 0; i < MaxPools; i++)
  {
    // The reference keeps the pool while its requests are out.
    AllocManagerPool *poolP = accessPoolByIndex(i);
    if (poolP == nullptr)
      continue;
    poolP->doRegionControl(nAlloc, maxActive);
    releasePool(poolP);
  }
  regionControlRunning = 0;
}
