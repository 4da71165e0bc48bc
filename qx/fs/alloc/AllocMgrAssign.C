// How the allocation manager hands regions out: a region's move between
// lists with its figures, region requests with the choice of lists and the
// fallback to a cursor and to shipping, the taking of a named region, and
// region queries.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMgrAssign.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const uint32_t DataClasses = AllocFlags::DataLevelMask;
const uint32_t MetaClasses = AllocFlags::MetaLevelMask;

bool validType(int type)
{
  return type == AllocRegionData || type == AllocRegionMetadata || type == AllocRegionDisk ||
         type == AllocRegionRecovery || type == AllocRegionForFreeSpace;
}

bool validSize(int size)
{
  return size == AllocSizeFullBlocks || size == AllocSizeSubblocks || size == AllocSizeUnbal;
}

// The slot bit a cursor id marks regions and nodes with; 0 for none.
unsigned cursorBitOf(AllocManager *amP, AMCursorId id)
{
  if (id == NoAMCursor || id == AMCursorNotYet || !amP->isLiveCursor(id))
    return 0;
  return static_cast<unsigned>(amCursorSlot(id));
}

// Whether the disk of a "disk" request holds data in use; a disk index the
// descriptor does not know compares metadata (and matches no group).
bool diskHoldsData(StripeGroup *sgP, int disk)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (disk < 0 || disk >= d.nDiskDataItems || d.diskDataPP[disk] == nullptr)
    return false;
  const SGDiskData *dP = d.diskDataPP[disk];
  return dP->holdsData && dP->status != NotInUse;
}

}  // namespace

// ---- Moving a region

Errno AllocManagerPool::updateAndEnqueueRegion(AllocManagerRegion *regP, AllocFlags status, NodeAddr owner,
                                               const AllocRegionInfo *figuresP, AllocMask cursorAccess)
{
  assertAllocManagerMutexHeld(sgP);
  if (figuresP != nullptr)
  {
    if (figuresP->freeData != regP->freeData || figuresP->freeMeta != regP->freeMeta)
    {
      sumWritePending = 1;
      status.setBits(AllocFlags::SummaryDirty);
      amP->updateTotalFreeSpace(this, figuresP->freeData - regP->freeData, figuresP->freeMeta - regP->freeMeta);
    }
    regP->freeData = figuresP->freeData;
    regP->freeMeta = figuresP->freeMeta;
    regP->dataFGAvail = figuresP->dataFGAvail;
    regP->metaFGAvail = figuresP->metaFGAvail;
    regP->cursorAccess = cursorAccess;
  }
  Errno err = E_OK;
  if (owner != regP->owner)
  {
    // The counts follow the region even when a record cannot be made.
    if (regP->owner != NodeAddr())
      err = amP->updateNode(regP->owner, NodeNoChange, 0, 0, -1, nullptr, 0);
    if (owner != NodeAddr())
    {
      Errno e2 = amP->updateNode(owner, NodeNoChange, 0, 0, 1, nullptr, 0);
      if (err == E_OK)
        err = e2;
    }
  }
  regP->status = status;
  regP->owner = owner;
  if (regP->act != amP->syncPeriod)
  {
    nRegionsActive++;
    regP->act = amP->syncPeriod;
  }
  determineList(regP->status, regP->owner)->enqueueTail(regionsP, regP);
  return err;
}

Errno AllocManagerPool::updateRegionStatusViaInfo(AllocManagerRegion *regP, const AllocRegionInfo *infoP,
                                                  AllocMask cursorAccess)
{
  assertAllocManagerMutexHeld(sgP);
  determineList(regP->status, regP->owner)->dequeueItem(regionsP, regP);
  return updateAndEnqueueRegion(regP, infoP->status, infoP->owner, infoP, cursorAccess);
}

AllocRegionInfo AllocManagerPool::describeRegion(AllocManagerRegion *regP)
{
  AllocRegionInfo e = {};
  e.regionId = regionIdOf(regP);
  e.owner = regP->owner;
  e.freeData = regP->freeData;
  e.freeMeta = regP->freeMeta;
  e.status = regP->status;
  e.dataFGAvail = regP->dataFGAvail;
  e.metaFGAvail = regP->metaFGAvail;
  e.pad = 0;
  return e;
}

// ---- Region requests

Errno AllocManagerPool::requestRegion(NodeAddr node, AMCursorId cursorId, int type, int size, AllocMask fgAvail,
                                      int disk, int max, int *countP, AllocRegionInfo *entriesP)
{
  assertAllocManagerMutexHeld(sgP);
  *countP = 0;
  AllocMask wantFG = getMaxFGMask(type, disk);
  if (fgAvail.mask != 0 && (fgAvail.mask & wantFG.mask) != 0)
    wantFG.mask &= fgAvail.mask;

  int32_t base;
  if (type == AllocRegionRecovery)
    base = recoverList.countItems(regionsP, nRegionsTotal);
  else if (type == AllocRegionForFreeSpace)
    base = nRegionsTotal;
  else
    base = nRegionsAvailable;  // the regions to recover are counted in it
  // Recovery registers every mounting node, but a manager that has heard
  // of none must not divide by zero.
  const int32_t nodes = amP->nNodes < 1 ? 1 : amP->nNodes;
  int n = base / (4 * nodes);
  if (n < 1)
    n = 1;
  if (n > max)
    n = max;

  AllocFlags wantStatus;
  unsigned isData = 1;
  switch (type)
  {
    case AllocRegionData:
      wantStatus.set(DataClasses);
      break;
    case AllocRegionMetadata:
      wantStatus.set(MetaClasses | (size == AllocSizeSubblocks ? static_cast<uint32_t>(AllocFlags::MetaPartial) : 0u));
      isData = 0;
      break;
    case AllocRegionDisk:
      wantStatus.set(DataClasses | MetaClasses);
      isData = diskHoldsData(sgP, disk) ? 1 : 0;
      break;
    default:
      break;
  }
  const unsigned cursorBit = cursorBitOf(amP, cursorId);

  for (int i = 0; i < n; i++)
  {
    AllocManagerRegion *regP = nullptr;
    if (type != AllocRegionForFreeSpace)
      regP = recoverList.dequeueHead(regionsP);
    if (regP == nullptr)
    {
      if (type == AllocRegionData)
      {
        for (int l = NDataLists - 1; l >= 0 && regP == nullptr; l--)
          regP = dataBlockList[l].findBestItem(regionsP, cursorBit, isData, wantFG, wantStatus);
      }
      else if (type == AllocRegionMetadata || type == AllocRegionDisk)
      {
        for (int l = 0; l < NMetaLists && regP == nullptr; l++)
          regP = metaBlockList[l].findBestItem(regionsP, cursorBit, isData, wantFG, wantStatus);
        for (int l = 0; l < NDataLists && regP == nullptr; l++)
          regP = dataBlockList[l].findBestItem(regionsP, cursorBit, isData, wantFG, wantStatus);
      }
      if (type == AllocRegionForFreeSpace)
      {
        Errno err = findRegionForFreeInfo(node, i == 0, &regP);
        // Only owned regions are left, and they must be revoked first.
        if (err != E_OK)
          return *countP > 0 ? E_OK : err;
      }
      else if (type != AllocRegionRecovery)
      {
        for (int l = NUnbalLists - 1; l >= 0 && regP == nullptr; l--)
          regP = unbalBlockList[l].findBestItem(regionsP, cursorBit, isData, wantFG, wantStatus);
      }
    }
    if (regP == nullptr)
      break;
    LOGASSERT_TEXT(!regP->status.test(AllocFlags::RevokePending), "!regP->status.isPending()");
    LOGASSERT_TEXT(!regP->status.test(AllocFlags::Broken), "!regP->status.isBroken()");
    AllocFlags s = regP->status;
    s.setBits(AllocFlags::Assigned);
    Errno err = updateAndEnqueueRegion(regP, s, node, nullptr, regP->cursorAccess);
    if (err != E_OK)
      return err;
    amP->cursors.updateNodeCursorAccess(node, regP->cursorAccess);
    entriesP[(*countP)++] = describeRegion(regP);
  }
  return E_OK;
}

Errno AllocManager::getAllocShipTarget(NodeAddr node, AMCursorId cursorId, NodeAddr shipNode, NodeAddr *targetP)
{
  assertAllocManagerMutexHeld(sgP);
  *targetP = NodeAddr();
  Errno err = updateNode(node, NodeAllocShipping, 0, 0, 0, nullptr, 0);
  if (err != E_OK)
    return err;
  const unsigned bit = cursorBitOf(this, cursorId);
  if (cursorId != NoAMCursor && cursorId != AMCursorNotYet)
  {
    AllocManagerNode *shipP = nodeList.findNode(shipNode);
    if (shipP != nullptr && bit != 0)
      shipP->cAcc.setBitTrue(static_cast<int>(bit));
    *targetP = nodeList.findCursorTarget(node, bit);
  }
  else
  {
    *targetP = nodeList.findShipTarget(node);
  }
  return *targetP == NodeAddr() ? E_NOSPC : E_OK;
}

Errno AllocManager::ensureRecovered(NodeAddr node)
{
  assertAllocManagerMutexHeld(sgP);
  while (!((recoveryState == RecoveryPhaseTwo || recoveryState == RecoveryComplete) &&
           configNumber == allocDataVersion(sgP)))
  {
    if (recoveryState == RecoveryTerminated)
      return E_NOT_MANAGER;
    Errno err = startRecovery(node);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno AllocManager::requestRegion(NodeAddr node, AMTime reqTime, AMCursorId cursorId, NodeAddr shipNode, int type,
                                  int size, AllocMask fgAvail, int disk, int32_t poolId, int max,
                                  AMTime *replyTimeP, AMCursorId *replyCursorP, NodeAddr *shipNodeP,
                                  int *nRegionsP, AllocRegionInfo *entriesP)
{
  *nRegionsP = 0;
  *replyTimeP = reqTime;
  *shipNodeP = NodeAddr();
  *replyCursorP = cursorId == AMCursorNotYet ? NoAMCursor : cursorId;
  // The reply holds at most 128 entries.
  if (!validType(type) || !validSize(size) || max > AllocMaxRegionsPerMsg)
    return E_INVAL;

  sgP->allocMgrMutex.acquire();
  if (isTerminating())
  {
    sgP->allocMgrMutex.release();
    return E_NOT_MANAGER;
  }
  if (cursorId != NoAMCursor && cursorId != AMCursorNotYet && !isLiveCursor(cursorId))
  {
    nRegionInval++;
    sgP->allocMgrMutex.release();
    return E_BADF;
  }

  Errno err = E_OK;
  AMCursorId opened = NoAMCursor;
  AllocManagerPool *poolP = nullptr;
  nRegionReqs++;
  if (cursorId != NoAMCursor)
  {
    bool open = disk >= 0 || cursorId != AMCursorNotYet ||
                cursors.findCursorId(disk, type, size, fgAvail, poolId) != NoAMCursor;
    if (open)
    {
      AMCursorId id = NoAMCursor;
      err = cursors.doOpenCursor(node, disk, type, size, fgAvail, poolId, &id);
      if (err != E_OK)
        goto done;
      cursorId = opened = id;
      *replyCursorP = id;
    }
  }

  for (;;)
  {
    err = ensureRecovered(node);
    if (err != E_OK)
      goto done;
    if (poolP == nullptr)
    {
      poolP = accessPoolById(poolId);
      if (poolP == nullptr)
        goto done;
      if (type == AllocRegionForFreeSpace)
        addWorkingNode(node);
    }

    // A test can make the first node that asks after a count of requests
    // ship all its allocations from then on.
    if (forceAllocShippingAtAllocManager.goesOffStanding() && forceAllocShipNode == NodeAddr())
      forceAllocShipNode = node;
    const bool forcedShip = forceAllocShipNode != NodeAddr() && forceAllocShipNode == node;

    if (!forcedShip)
    {
      int count = 0;
      err = poolP->requestRegion(node, cursorId, type, size, fgAvail, disk, max, &count, entriesP);
      if (err != E_OK)
        goto done;
      *nRegionsP = count;
      if (count > 0)
      {
        err = updateNode(node, NodeAllocatable, 0, 0, 0, nullptr, 0);
        hist.current()[HistRegionsGranted] += count;
        goto done;
      }
      if (type == AllocRegionRecovery || type == AllocRegionForFreeSpace)
      {
        if (type == AllocRegionForFreeSpace)
          removeWorkingNode(node);
        goto done;
      }
    }

    if (cursorId == AMCursorNotYet)
    {
      // No region without a cursor: open one and search again with it.
      AMCursorId id = NoAMCursor;
      err = cursors.doOpenCursor(node, disk, type, size, fgAvail, poolId, &id);
      if (err != E_OK)
        goto done;
      cursorId = opened = id;
      *replyCursorP = id;
      continue;
    }
    NodeAddr target;
    if (getAllocShipTarget(node, cursorId, shipNode, &target) == E_OK)
    {
      nRegionAllocShip++;
      *shipNodeP = target;
      err = E_ALLOC_SHIPPING;
    }
    else if (poolP->failedList.isEmpty())
    {
      nRegionNoSpace++;
      err = E_NOSPC;
    }
    else
    {
      // Regions come back once the failed nodes' recovery is processed.
      nRegionEAgain++;
      err = E_AGAIN;
    }
    break;
  }

done:
  if (poolP != nullptr)
    releasePool(poolP);
  if (opened != NoAMCursor && err != E_NOSPC && err != E_ALLOC_SHIPPING && !(err == E_OK && disk >= 0))
  {
    Errno e2 = E_OK;
    AllocManagerNode *nodeP = findOrCreateNode(node, &e2);
    if (nodeP != nullptr)
      cursors.doCloseCursor(node, nodeP, opened, false);
    *replyCursorP = NoAMCursor;
  }
  *replyTimeP = nextTime();
  sgP->allocMgrMutex.release();
  return err;
}

// ---- Taking a named region

Errno AllocManagerPool::requestOwnership(NodeAddr node, RegionId regNo, int force, AllocRegionInfo *entryP,
                                         int *grantedP)
{
  assertAllocManagerMutexHeld(sgP);
  *grantedP = 0;
  if (regNo >= static_cast<RegionId>(nRegionsTotal))
    return E_INVAL;
  AllocManagerRegion *regP = region(regNo);
  int ownerDown = 0;
  for (;;)
  {
    if (regP->owner != NodeAddr())
    {
      Errno err = checkForFailedNode(regP, ownerDown, force);
      // Only the end of the wait matters here.
      if (err == E_PANIC || err == E_NOT_MANAGER)
        return err;
    }
    const bool pending = regP->status.test(AllocFlags::RevokePending);
    if ((regP->owner == NodeAddr() || regP->owner == node) && !pending)
    {
      if (regP->owner != node)
        hist.current()[HistRegionsGranted]++;
      AllocFlags s = regP->status;
      s.clearBits(AllocFlags::Broken);
      s.setBits(AllocFlags::Assigned);
      determineList(regP->status, regP->owner)->dequeueItem(regionsP, regP);
      Errno err = updateAndEnqueueRegion(regP, s, node, nullptr, regP->cursorAccess);
      if (err != E_OK)
        return err;
      *entryP = describeRegion(regP);
      // A node's marks name the cursors that have looked at all it holds:
      // as for a granted region, a cursor that has not looked at this one
      // loses its mark.  Adding the region's marks instead would mark the
      // whole node for the cursors that saw only this region (those of
      // its last owner), and they would find no node to ship to.
      amP->cursors.updateNodeCursorAccess(node, regP->cursorAccess);
      *grantedP = 1;
      return E_OK;
    }
    if (pending && !force)
      return E_AGAIN;
    if (regP->status.test(AllocFlags::Failed))
    {
      // The owner is fenced: nothing to revoke until its recovery frees
      // the region, so wait for recovery progress rather than retry.
      if (sgP->isPanicked())
        return E_PANIC;
      if (amP->isTerminating())
        return E_NOT_MANAGER;
      (void)sgP->allocMgrCond.wait(0, "Waiting for node recovoery to complete");
      continue;
    }
    Errno err = sendRevokeOwnership(regNo);
    if (err == E_POLL_ERROR)
    {
      ownerDown = 1;
      err = E_OK;
    }
    if (err != E_OK)
      return err;
    if (sgP->isPanicked())
      return E_PANIC;
    if (amP->isTerminating())
      return E_NOT_MANAGER;
  }
}

// Runs op on pool poolId for node once recovery is done, under the manager
// mutex; missing answers a pool that does not exist.  A node op hands
// regions to (*handedP above 0) becomes Allocatable.  The reply's time is
// taken last.
template <typename Op>
Errno AllocManager::servePool(NodeAddr node, int32_t poolId, Errno missing, AMTime *replyTimeP, Op op)
{
  sgP->allocMgrMutex.acquire();
  Errno err = ensureRecovered(node);
  if (err == E_OK)
  {
    AllocManagerPool *poolP = accessPoolById(poolId);
    if (poolP == nullptr)
      err = missing;
    else
    {
      int handed = 0;
      err = op(poolP, &handed);
      if (handed > 0)
      {
        Errno e2 = updateNode(node, NodeAllocatable, 0, 0, 0, nullptr, 0);
        if (err == E_OK)
          err = e2;
      }
      releasePool(poolP);
    }
  }
  *replyTimeP = nextTime();
  sgP->allocMgrMutex.release();
  return err;
}

Errno AllocManager::requestOwnership(NodeAddr node, AMTime reqTime, int32_t poolId, RegionId regionId, int force,
                                     AMTime *replyTimeP, AllocRegionInfo *entryP)
{
  *replyTimeP = reqTime;
  *entryP = AllocRegionInfo{};
  entryP->regionId = regionId;
  entryP->owner = NodeAddr();
  return servePool(node, poolId, E_NOENT, replyTimeP, [&](AllocManagerPool *poolP, int *handedP) {
    return poolP->requestOwnership(node, regionId, force, entryP, handedP);
  });
}

// ---- Queries

Errno AllocManagerPool::queryRegions(NodeAddr node, int count, const RegionId *regNosP, AllocRegionInfo *entriesP,
                                     int *givenP)
{
  assertAllocManagerMutexHeld(sgP);
  *givenP = 0;
  Errno result = E_OK;
  for (int i = 0; i < count; i++)
  {
    const RegionId r = regNosP[i];
    AllocRegionInfo &e = entriesP[i];
    if (r >= static_cast<RegionId>(nRegionsTotal))
    {
      e = AllocRegionInfo{};
      e.regionId = r;
      e.owner = NodeAddr();
      if (result == E_OK)
        result = E_INVAL;
      continue;
    }
    AllocManagerRegion *regP = region(r);
    if (regP->owner != NodeAddr())
    {
      Errno err = checkForFailedNode(regP, 0, 1);
      if (err != E_OK && result == E_OK)
        result = err;
    }
    else
    {
      AllocFlags s = regP->status;
      s.clearBits(AllocFlags::Broken);
      s.setBits(AllocFlags::Assigned);
      determineList(regP->status, regP->owner)->dequeueItem(regionsP, regP);
      Errno err = updateAndEnqueueRegion(regP, s, node, nullptr, regP->cursorAccess);
      if (err != E_OK && result == E_OK)
        result = err;
      hist.current()[HistQueryFree]++;
      amP->cursors.updateNodeCursorAccess(node, regP->cursorAccess);
      (*givenP)++;
    }
    e = describeRegion(regP);
    if (regP->owner == node && regP->status.test(AllocFlags::RevokePending))
    {
      // Being taken back: the asker must not count on it.
      e = AllocRegionInfo{};
      e.regionId = r;
      e.owner = NodeAddr();
    }
    else if (regP->owner != node)
    {
      hist.current()[HistQueryRemote]++;
    }
  }
  return result;
}

Errno AllocManager::queryRegions(NodeAddr node, AMTime reqTime, int32_t poolId, int count, const RegionId *regNosP,
                                 AMTime *replyTimeP, AllocRegionInfo *entriesP)
{
  *replyTimeP = reqTime;
  if (count < 0 || count > AllocMaxRegionsPerMsg)
    return E_INVAL;
  return servePool(node, poolId, E_INVAL, replyTimeP, [&](AllocManagerPool *poolP, int *handedP) {
    return poolP->queryRegions(node, count, regNosP, entriesP, handedP);
  });
}
