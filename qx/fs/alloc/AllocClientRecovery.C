// A pool map's side of region ownership with the allocation manager: the
// manager's figures and the list limits they give, revokes and reduce
// requests, taking a named region over, handing out a segment's data, and
// the two phases of the recovery after the manager changed (SGAllocMap.h).
#include <string.h>

#include <new>

#include "qx/classes/basic/BigEndian.h"
#include "qx/tasking/RandomInteger.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/AllocUpdateMsg.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

const Errno E_NOT_ALLOC_MGR = 248;
const Errno E_NODEV = 19;
const Errno E_ALREADY = 56;
const int FdDeletion = 0x8002;  // a direct flush that forces the log
const int ReqRecovery = 8;
const int ReqFreeSpace = 16;
const int SizeFullBlocks = 1;

SGAllocSet *setOf(const SGAllocMap *mP) { return mP->sgP != nullptr ? mP->sgP->allocSetP.get() : nullptr; }

bool oldFormat(const SGAllocMap *mP) { return mP->sgP != nullptr && mP->sgP->sgDesc.curFmtVersion <= 900; }

int32_t clampMin(int32_t v, int32_t lo) { return v < lo ? lo : v; }
int32_t clampMax(int32_t v, int32_t hi) { return v > hi ? hi : v; }

}  // namespace

AllocRegionInfo AllocRegion::regionInfo() const
{
  AllocRegionInfo i{};
  i.regionId = regNo;
  i.owner = owner;
  i.freeData = freeDataSubblocks;
  i.freeMeta = freeMetaSubblocks;
  i.status = status;
  i.dataFGAvail = dataMask;
  i.metaFGAvail = metaMask;
  i.pad = infoWord;
  return i;
}

AMTime SGAllocMap::takeMsgTime()
{
  if (SGAllocSet *setP = setOf(this))
    return setP->nextMsgTime();
  return nextLogicalTime();
}

void SGAllocMap::currentAllocMgr(NodeAddr *mgrP, int *changeP)
{
  if (SGAllocSet *setP = setOf(this))
  {
    setP->getAllocMgrAddr(mgrP, changeP, 0);
    return;
  }
  *mgrP = NodeAddr();
  *changeP = allocMgrCount;
}

void SGAllocMap::getAllocCStatus(allocCStatus *csP) const
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  *csP = {};
  csP->nFreeRegions = freeRegions.nRegions;
  csP->nActiveRegions = activeLastPeriod;
}

void SGAllocMap::setStatCounters(int64_t freeData, int64_t freeMeta, int64_t freeInodes, const AllocFiguresTime &made)
{
  SGAllocSet *setP = setOf(this);
  if (setP == nullptr)
    return;
  SGAllocSet::classMutex().acquire();
  (void)setP->setStatCounters(poolId, freeData, freeMeta, freeInodes, made);
  SGAllocSet::classMutex().release();
}

void SGAllocMap::statChanges(int diskIndex, int64_t unfragDelta, int64_t fragDelta, int64_t *dataP,
                             int64_t *metaP) const
{
  *dataP = *metaP = 0;
  const SGDiskData *dP = diskData(diskIndex);
  if (dP == nullptr || dP->status == NotInUse)
    return;
  if (dP->holdsData)
    *dataP = unfragDelta;
  if (dP->holdsMetadata)
    *metaP = unfragDelta + fragDelta;
}

void SGAllocMap::updateStatCounters(AllocRegion *regP, int64_t dataChange, int64_t metaChange)
{
  SGAllocSet *setP = setOf(this);
  auto fits = [](int64_t c) { return c >= INT32_MIN && c <= INT32_MAX; };
  if (setP == nullptr || (dataChange == 0 && metaChange == 0) || !fits(dataChange) || !fits(metaChange))
    return;
  SGAllocSet::classMutex().acquire();
  (void)setP->updateLocalStatCounters(poolId, static_cast<int32_t>(dataChange), static_cast<int32_t>(metaChange));
  if (regP != nullptr)
  {
    regP->freeDataDelta += dataChange;
    regP->freeMetaDelta += metaChange;
  }
  SGAllocSet::classMutex().release();
}

void SGAllocMap::resetRegionStatCounters(AllocRegion *regP, int64_t *dataP, int64_t *metaP)
{
  SGAllocSet::classMutex().acquire();
  *dataP += regP->freeDataDelta;
  *metaP += regP->freeMetaDelta;
  regP->freeDataDelta = regP->freeMetaDelta = 0;
  SGAllocSet::classMutex().release();
}

void SGAllocMap::leaveUncarried(int64_t data, int64_t meta)
{
  SGAllocSet::classMutex().acquire();
  uncarriedData += data;
  uncarriedMeta += meta;
  SGAllocSet::classMutex().release();
}

Errno SGAllocMap::updateAllocMStatus(const allocMStatus &m, unsigned start, const AllocFiguresTime &made)
{
  // The figures come from the manager, which may be another node.
  if (m.totalFreeDataSpace < 0 || m.totalFreeMetaSpace < 0 || m.totalFreeInodes < 0)
    return E_INVAL;
  if (m.maxRegs <= 0)
    return E_OK;
  setStatCounters(m.totalFreeDataSpace, m.totalFreeMetaSpace, m.totalFreeInodes, made);
  allocMutex.acquire();
  amStatus = m;
  if (amStatus.maxClients < 1)
    amStatus.maxClients = 1;
  if (amStatus.activeClients <= 0)
    amStatus.activeClients = 1;
  const int64_t maxRegs = amStatus.maxRegs;
  const int64_t freeRegs = amStatus.freeRegs;
  const int64_t pct = clampMax(clampMin(MaxAllocPctToCache, 0), 100);

  int64_t owned = pct > 0 ? pct * maxRegs / 100 : (maxRegs - maxRegs / 100) * 2 / amStatus.maxClients;
  owned = owned > maxRegs ? maxRegs : owned;
  owned = owned < 2 ? 2 : owned;
  int64_t free = (freeRegs - freeRegs / 100) / amStatus.activeClients;
  free = free > freeRegs ? freeRegs : free;
  free = free > owned ? owned : free;
  free = free < 2 ? 2 : free;
  int64_t remote = pct > 0 ? pct * maxRegs / 100 : maxRegs / 2;
  remote = remote > maxRegs ? maxRegs : remote;
  remote = remote < 2 ? 2 : remote;
  maxOwnedRegions = static_cast<int32_t>(owned);
  maxFreeRegions = static_cast<int32_t>(free);
  maxRemoteRegions = static_cast<int32_t>(remote);

  if (freeRegs > 1)
  {
    int64_t l = freeRegs / 100 < amStatus.activeClients ? freeRegs / 100 : amStatus.activeClients;
    l = l < 1 ? 1 : l;
    if (amStatus.availRegs < l)
    {
      int r = 0;
      RandomInteger::allocBatch(1, &r);
      int64_t nFree = freeRegions.nRegions;
      if (static_cast<int64_t>(static_cast<uint32_t>(r)) % freeRegs <= nFree)
      {
        int64_t give = (l - amStatus.availRegs) * nFree / maxRegs;
        regionsToRelinquish = static_cast<int32_t>(give < 1 ? 1 : give);
      }
    }
  }

  if (start)
  {
    if (ownedRegionHelpersRunning == 0 &&
        (ownedRegions.nRegions > maxOwnedRegions || freeRegions.nRegions > maxFreeRegions))
      startReduceOwnedHelperThread();
    if (remoteRegionHelpersRunning == 0 && remoteRegions.nRegions > maxRemoteRegions)
      startReduceRemoteHelperThread();
  }
  allocMutex.release();
  return E_OK;
}

Errno SGAllocMap::reduceRegions(const AllocFiguresTime &made, const allocMStatus &m, allocCStatus *csP)
{
  Errno err = updateAllocMStatus(m, 0, made);
  allocMutex.acquire();
  clientStats.reduceRegions++;
  if (err == E_OK)
  {
    reduceOwnedList(0);
    reduceRemoteList(0);
  }
  getAllocCStatus(csP);
  allocMutex.release();
  return err;
}

Errno SGAllocMap::revokeOwnership(const AMTime &t, int mgrCount, RegionId regNo)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  AllocRegionInfo info{};
  info.regionId = regNo;
  info.owner = myAddr;
  Errno err = E_OK;
  for (;;)
  {
    AllocRegion *regP = nullptr;
    err = initRegion(regNo, mgrCount, PurposeDeletion, &t, &info, &regP);
    if (err != E_OK)
      break;
    allocMutex.acquire();
    if (regP->isBeingDeleted())
    {
      // Another deletion got there first: let it finish, then look again.
      (void)prepareToDeleteRegion(regP, E_OK, 1);
      allocMutex.release();
      continue;
    }
    regP->status.setBits(AllocFlags::Revoked);
    err = prepareToDeleteRegion(regP, E_OK, 0);
    allocMutex.release();
    if (err == E_AGAIN)
      continue;
    if (err != E_OK)
    {
      if (sgP != nullptr)
        sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
      err = E_PANIC;
    }
    break;
  }
  allocMutex.acquire();
  clientStats.revokeRegions++;
  if (err != E_OK)
    clientStats.revokeErrors++;
  allocMutex.release();
  return err;
}

namespace {

// Asks the manager to make this node the owner of regP (locked); the
// region unlocked on every return, to be looked up again.  E_AGAIN when
// the request is to be made again.
Errno askOwnership(SGAllocMap *mP, AllocRegion *regP)
{
  mP->deallocMutex.acquire();
  Errno err = regP->requestOwnership(1);
  mP->deallocMutex.release();
  if (err == E_OK)
    regP->unlock();  // an error unlocked it already
  return err;
}

// Reads the data of regP (locked, owned here) until valid; unlocked when
// that fails.
Errno makeValid(AllocRegion *regP)
{
  Errno err = E_OK;
  while (err == E_OK && !regP->isDataValid())
    err = regP->makeDataValid(nullptr, 0);
  if (err != E_OK)
    regP->unlock();
  return err;
}

}  // namespace

Errno SGAllocMap::acquireRegionOwnership(RegionId regNo, AllocRegion **regPP)
{
  *regPP = nullptr;
  for (;;)
  {
    AllocRegion *regP = nullptr;
    Errno err = initRegion(regNo, 0, PurposeExternal, nullptr, nullptr, &regP);
    if (err != E_OK)
      return err;
    if (regP->isBeingDeleted())
    {
      allocMutex.acquire();
      err = prepareToDeleteRegion(regP, E_OK, 1);
      allocMutex.release();
      if (err != E_OK && err != E_AGAIN && sgP != nullptr)
        sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
      if (sgPanicked())
        return E_PANIC;
      continue;
    }
    if (!regP->isOwnerLocal())
    {
      err = askOwnership(this, regP);
      if (err == E_OK || err == E_AGAIN)
        continue;
      return err;
    }
    LOGASSERT_TEXT(regP->isLocked() && regP->isOwnerLocal(),
                   "(regP != __null) && (regP->isLocked()) && (regP->isOwnerLocal())");
    err = makeValid(regP);
    if (err != E_OK)
      return err;
    deallocMutex.acquire();
    if (!regP->isDeallocQueueEmpty())
      (void)flushDeallocRegion(FdDeletion, regP, INT64_MAX);
    deallocMutex.release();
    allocMutex.acquire();
    if (regP->isOnAllocList())
    {
      removeRegionFromAllocList(regP, 0);
      addRegionToFreeList(regP, 0);
    }
    allocMutex.release();
    if (regP->isOwnerLocal())
    {
      *regPP = regP;
      return E_OK;
    }
    regP->unlock();
  }
}

Errno SGAllocMap::ownRegionForFrees(RegionId regNo, AllocRegion **regPP)
{
  *regPP = nullptr;
  // A few rounds: a grant may be answered while the region is queried.
  for (int round = 0; round < 4; round++)
  {
    AllocRegion *regP = nullptr;
    Errno err = initRegion(regNo, 0, PurposeLocalDealloc, nullptr, nullptr, &regP);
    if (err != E_OK)
      return err;
    if (regP->isBeingDeleted() || regP->isOwnerRemote())
    {
      regP->unlock();
      return E_AGAIN;
    }
    if (regP->isOwnerLocal())
    {
      err = makeValid(regP);
      if (err == E_OK)
        *regPP = regP;
      return err;
    }
    // The owner is not known here: an ownership request would take the
    // region from a node that owns it, so the manager is only asked who
    // owns it (and gives it here when no node does).
    err = queryOwnerOf(regP);
    if (err != E_OK)
      return err;
  }
  return E_AGAIN;
}

Errno SGAllocMap::getAllocSegmentData(RegionId regNo, SegmentId segNo, char *bufP, int bufMax)
{
  AllocRegion *regP = nullptr;
  Errno result = acquireRegionOwnership(regNo, &regP);
  if (result != E_OK)
    return result;
  LOGASSERT_TEXT(regP != nullptr && regP->regNo == regNo && regP->isLocked(),
                 "regP != __null && regP->getRegionId() == regNo && regP->isLocked()");
  AllocSegment *segP = nullptr;
  // The segment number may come from a message: refused, not asserted.
  if (segNo >= static_cast<SegmentId>(nSegments))
    result = E_INVAL;
  else
    result = regP->getAllocSegmentP(segNo, 1, &segP);
  if (result == E_OK)
  {
    LOGASSERT_TEXT(segP->regNo == regNo, "segP->regionNo == regNo");
    LOGASSERT_TEXT(segP->segNo == static_cast<int32_t>(segNo), "segP->segmentNo == segNo");
    regP->pin();
    regP->unlock();
    result = segP->access(AllocRegion::lkXW, 1, 1, nullptr);
    if (result == E_OK)
    {
      LOGASSERT_TEXT(segP->dataValid && segP->dataP != nullptr && segP->dataP->bufP != nullptr,
                     "segP->isDataValid() && segP->dataP != __null && segP->dataP->bufP != __null");
      const char *hP = segP->dataP->hdrP();
      uint32_t dataLen = AllocSegHeader::of(hP)->dataLen.get();
      // The length the caller may take comes from a request.
      if (bufMax < 0 || dataLen > static_cast<uint32_t>(bufMax))
        result = E_INVAL;
      if (result == E_OK && segP->dataP->modified)
        result = segP->flush(nullptr);
      if (result == E_OK)
        memcpy(bufP, hP, dataLen);
      segP->release();
    }
    regP->lock(0);
    regP->unpin();
  }
  Errno e = unlockAndDeleteRegion(regP, result, 0);
  return result != E_OK ? result : e;
}

Errno SGAllocMap::phase1Recovery(NodeAddr mgr, int mgrCount)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  AllocUpdateMsg *msgP = new (std::nothrow) AllocUpdateMsg;
  if (msgP == nullptr)
    return E_NOMEM;
  const int type = oldFormat(this) ? allocMsgTypeOldDeclareRegion : allocMsgTypeDeclareRegion;
  Errno result = E_OK;
  allocMutex.acquire();
  resetCursorsAmInfo();
  // A region reported at T0 or later was declared to this manager by an
  // earlier message of this walk.
  const AMTime t0 = takeMsgTime();
  for (;;)
  {
    msgP->begin(type, poolId);
    for (AllocRegion *regP = ownedRegions.headP; regP != nullptr && msgP->roomForAnother();
         regP = regP->nextAllocP.get())
    {
      LOGASSERT_TEXT(regP->isOwnerLocal() && regP->isOnOwnedList() && !regP->isBeingRelinquished(),
                     "(regP->isOwnerLocal()) && (regP->isOnOwnedList()) && (regP->isBeingRelinquished() == 0)");
      if (regP->reportTime >= t0)
        continue;
      AllocRegionInfo &e = msgP->records[msgP->n++];
      e = regP->regionInfo();
      if (!regP->isDataValid())
      {
        // Its figures are not to be trusted: the manager hears it again
        // once they are.
        e.status.setBits(AllocFlags::StatusOnly);
        addRegionToChangedList(regP);
      }
      else
      {
        // The manager sums the declared figures, which hold this
        // region's changes since its last report: kept here as well,
        // they would count twice in the free space statfs shows.
        resetRegionStatCounters(regP, &msgP->carriedData[msgP->n - 1], &msgP->carriedMeta[msgP->n - 1]);
      }
      regP->reportTime = t0;
    }
    if (msgP->n == 0)
      break;
    msgP->amTime = takeMsgTime();
    getAllocCStatus(&msgP->cStatus);
    clientStats.declareRequests++;
    clientStats.declareRegion += msgP->n;
    allocMutex.release();
    int c = mgrCount;
    Errno err = sendUpdateRequest(type, mgr, &c, msgP, 0, 1);
    // As after a report: the changes of a declaration the manager did not
    // take stay counted here until a later report or declaration carries
    // them.
    (void)settleCarriedChanges(*msgP);
    allocMutex.acquire();
    if (err != E_OK)
    {
      clientStats.declareErrors++;
      result = err;
      break;
    }
    NodeAddr cur;
    int curCount = 0;
    currentAllocMgr(&cur, &curCount);
    if (curCount != mgrCount)
    {
      result = E_NOT_MANAGER;
      break;
    }
  }
  allocMutex.release();
  delete msgP;
  return result;
}

void SGAllocMap::phase2Recovery(NodeAddr mgr, const AMTime &, unsigned freeSpace)
{
  if (sgP == nullptr)
  {
    phase2Outcome = E_NODEV;
    return;
  }
  NodeAddr cur;
  int change = 0;
  currentAllocMgr(&cur, &change);
  if (cur != mgr)
  {
    phase2Outcome = E_NOT_ALLOC_MGR;
    return;
  }
  int type = ReqRecovery;
  if (freeSpace)
  {
    allocMutex.acquire();
    if (freeSpaceRecoveryRunning)
    {
      allocMutex.release();
      phase2Outcome = E_ALREADY;
      return;
    }
    freeSpaceRecoveryRunning = 1;
    allocMutex.release();
    (void)flushOwnedList(1, 0);
    type = ReqFreeSpace;
  }
  Errno err = E_OK;
  for (;;)
  {
    int nGranted = 0;
    err = sendRequestRegion(mgr, change, AllocUpdateMsg::MaxRecords, NoAMCursor, -1, type, SizeFullBlocks,
                                  AllocMask(), NodeAddr(), &nGranted, nullptr, nullptr, nullptr);
    if (!(err == E_AGAIN || (err == E_OK && nGranted >= 1)))
      break;
    err = flushChangedList(type == ReqRecovery, type == ReqFreeSpace, 0);
    if (err != E_OK)
      break;
  }
  phase2Outcome = err;
  if (freeSpace)
  {
    allocMutex.acquire();
    LOGASSERT_TEXT(freeSpaceRecoveryRunning, "freeSpaceRecoveryRunning");
    freeSpaceRecoveryRunning = 0;
    allocMutex.release();
  }
}
