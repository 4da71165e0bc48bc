// Keeping a pool map's region lists in step with the allocation manager
// (SGAllocMap.h): giving owned regions back and dropping cached remote
// ones when the lists outgrow the manager's limits, rebuilding and
// reporting every owned region's per-disk free space after a manager
// change, and reporting the changed list.
//
// A region's lock is never awaited with the alloc mutex held: the region is
// pinned, the mutex given up, the lock taken, the mutex taken again, and
// the region looked at again.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocUpdateMsg.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName AllocRecoveryHelperThreadName = 239;  // "Alloc Recovery Helper Thread"
const ThreadName AllocReduceHelperThreadName = 240;    // "Alloc Reduce Helper Thread"
const Errno E_ACCES = 13;

SGAllocSet *setOf(const SGAllocMap *mP) { return mP->sgP != nullptr ? mP->sgP->allocSetP.get() : nullptr; }

// Statistics slot of a reduction call's kind besides the "all" slot 0.
int reduceKind(int flags)
{
  if (flags & SGAllocMap::ReduceByThread)
    return 1;
  if (flags & SGAllocMap::ReduceBySync)
    return 2;
  return -1;
}

// Locks a region a reduction chose (the alloc mutex held, given up while
// the lock is awaited, held again on return); DisOwned keeps other walks
// off it meanwhile.  The region's use period when it was chosen: the
// caller gives it up only if nobody used it since.
int32_t lockChosenRegion(SGAllocMap *mapP, AllocRegion *regP)
{
  regP->setState(AllocRegion::StDisOwned);
  const int32_t p = regP->localPeriod;
  regP->pin();
  mapP->allocMutex.release();
  regP->lock(0);
  mapP->allocMutex.acquire();
  regP->clearState(AllocRegion::StDisOwned);
  regP->unpin(1);
  return p;
}

void reduceBegin(SGAllocMap::ReduceStats *const *s, int flags)
{
  for (int k : {0, reduceKind(flags)})
  {
    if (k < 0)
      continue;
    s[k]->calls++;
    s[k]->running++;
    if (s[k]->running > s[k]->max)
      s[k]->max = s[k]->running;
  }
}

void reduceEnd(SGAllocMap::ReduceStats *const *s, int flags, int given)
{
  for (int k : {0, reduceKind(flags)})
  {
    if (k < 0)
      continue;
    s[k]->running--;
    s[k]->count += given;
  }
}

// Whether the calling thread holds a use of the map that a helper thread
// can continue (setMutex not held).
bool useHeld(SGAllocSet *setP, SGAllocMap *mapP)
{
  int i = mapP->poolIndex();
  if (i >= MaxAllocPools)
    return false;
  setP->setMutex.acquire();
  const PoolAccess &a = setP->poolAccess[i];
  bool held = setP->poolMapP[i] == mapP && ((a.sharedInUse > 0) != (a.exclusiveInUse > 0));
  setP->setMutex.release();
  return held;
}

void endHelperUses(SGAllocMap *mapP)
{
  StripeGroup *sgP = mapP->sgP;
  setOf(mapP)->releaseAllocMap(mapP);
  sgP->EndUse();
}

void AllocReduceOwnedHelperThreadBody(void *arg)
{
  auto *mapP = static_cast<SGAllocMap *>(arg);
  mapP->allocMutex.acquire();
  mapP->reduceOwnedList(SGAllocMap::ReduceByThread);
  mapP->allocMutex.release();
  endHelperUses(mapP);
}

void AllocReduceRemoteHelperThreadBody(void *arg)
{
  auto *mapP = static_cast<SGAllocMap *>(arg);
  mapP->allocMutex.acquire();
  mapP->reduceRemoteList(SGAllocMap::ReduceByThread);
  mapP->allocMutex.release();
  endHelperUses(mapP);
}

// Starts a reduction thread with uses of the stripe group and the map:
// whether it started.  Without a set whose use the caller holds there is
// nothing the thread could continue, and none starts.
bool startReduceHelper(SGAllocMap *mapP, ThreadBody body)
{
  SGAllocSet *setP = setOf(mapP);
  // Before the manager's first figures the limits are 0: nothing is
  // given back on their account.
  if (setP == nullptr || mapP->amStatus.maxRegs <= 0 || !useHeld(setP, mapP))
    return false;
  mapP->sgP->BeginUse();
  setP->beginUseOfMap(mapP);
  if (newThread(AllocReduceHelperThreadName, body, mapP) == nullptr)
  {
    setP->releaseAllocMap(mapP);
    mapP->sgP->EndUse();
    return false;
  }
  mapP->sgP->xferUseCount(AllocReduceHelperThreadName);
  return true;
}

struct FlushWork
{
  SGAllocMap *mapP;
  AMTime stamp;
};

void FlushOwnedListHelperThreadBody(void *arg)
{
  FlushWork *wP = static_cast<FlushWork *>(arg);
  SGAllocMap *mapP = wP->mapP;
  (void)mapP->flushOwnedList(0, wP->stamp);
  delete wP;
  endHelperUses(mapP);
}

}  // namespace

// ---- Reduction

void SGAllocMap::startReduceOwnedHelperThread()
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  reduceOwnedStarts++;
  // The thread cannot reduce before this mutex is given up, so the count
  // is raised before the thread lowers it.
  if (startReduceHelper(this, AllocReduceOwnedHelperThreadBody))
    ownedRegionHelpersRunning++;
}

void SGAllocMap::startReduceRemoteHelperThread()
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  reduceRemoteStarts++;
  if (startReduceHelper(this, AllocReduceRemoteHelperThreadBody))
    remoteRegionHelpersRunning++;
}

void SGAllocMap::reduceOwnedList(int flags)
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  SGAllocMap::ReduceStats *const stats[3] = {&clientStats.reduceOwned, &clientStats.reduceOwnedHelper,
                                             &clientStats.reduceOwnedSync};
  reduceBegin(stats, flags);
  int given = 0;
  while (!sgPanicked())
  {
    const int32_t m = maxOwnedRegions, f = maxFreeRegions;
    const int32_t ownedHalf = m / 2, ownedQuarter = ownedHalf / 2 > 1 ? ownedHalf / 2 : 1;
    const int32_t freeHalf = f / 2, freeQuarter = freeHalf / 2 > 1 ? freeHalf / 2 : 1;
    const int32_t s = syncPeriod;
    const int32_t recent = s < 2 ? 0 : s - 1;
    const int32_t older = recent < 5 ? 0 : recent - 4;
    if (regionsToRelinquish <= 0 && ownedRegions.nRegions <= ownedQuarter && freeRegions.nRegions <= freeQuarter)
      break;

    // From the region held longest towards the newest.
    int32_t n = ownedRegions.nRegions, nf = freeRegions.nRegions;
    AllocRegion *chosenP = nullptr;
    for (AllocRegion *regP = ownedRegions.tailP; regP != nullptr; regP = regP->prevAllocP.get())
    {
      if (regionsToRelinquish <= 0 &&
          ((n <= ownedQuarter && nf <= freeQuarter) ||
           (n <= ownedHalf && nf <= freeHalf && regP->localPeriod >= older) ||
           (n <= m && nf <= f && regP->localPeriod >= recent)))
        break;
      if (regP->isBeingDeleted() || regP->isDisOwned())
      {
        n--;
        if (regP->hasFreeSpace())
          nf--;
        continue;
      }
      if ((regP->hasFreeSpace() || n > ownedQuarter) && (n > ownedHalf || regP->localPeriod < older) &&
          (n > m || regP->localPeriod < recent) && (!regP->isOnAllocList() || nRegionsForAlloc > freeHalf))
      {
        chosenP = regP;
        break;
      }
    }
    if (chosenP == nullptr)
      break;

    const int32_t p = lockChosenRegion(this, chosenP);
    if (chosenP->isOnOwnedList() && chosenP->isOwnerLocal() && !chosenP->isBeingDeleted() &&
        chosenP->localPeriod == p)
    {
      if (chosenP->hasFreeSpace() && regionsToRelinquish > 0)
        regionsToRelinquish--;
      Errno err = prepareToDeleteRegion(chosenP, E_OK, 0);
      if (err != E_OK)
        break;  // it stays; trying it again now would fail the same way
      given++;
    }
    else
      chosenP->unlock();
  }
  if (flags & ReduceByThread)
  {
    LOGASSERT_TEXT(ownedRegionHelpersRunning > 0, "ownedRegionHelpersRunning > 0");
    ownedRegionHelpersRunning--;
  }
  reduceEnd(stats, flags, given);
}

void SGAllocMap::reduceRemoteList(int flags)
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  SGAllocMap::ReduceStats *const stats[3] = {&clientStats.reduceRemote, &clientStats.reduceRemoteHelper,
                                             &clientStats.reduceRemoteSync};
  reduceBegin(stats, flags);
  int dropped = 0;
  while (!sgPanicked() && remoteRegions.nRegions > 0)
  {
    const int32_t r = maxRemoteRegions;
    const int32_t half = r / 2, eighth = half / 4 > 1 ? half / 4 : 1;
    const int32_t s = syncPeriod;
    const int32_t p1 = s < 2 ? 0 : s - 1;
    const int32_t p3 = p1 < 3 ? 0 : p1 - 2;
    const int32_t p7 = p3 < 5 ? 0 : p3 - 4;

    int32_t n = remoteRegions.nRegions;
    AllocRegion *chosenP = nullptr;
    for (AllocRegion *regP = remoteRegions.tailP; regP != nullptr; regP = regP->prevAllocP.get())
    {
      if (n == 0 || (n <= eighth && regP->localPeriod >= p7) || (n <= half && regP->localPeriod >= p3) ||
          (n <= r && regP->localPeriod >= p1))
        break;
      if (regP->isBeingDeleted() || regP->isDisOwned())
      {
        n--;
        continue;
      }
      chosenP = regP;
      break;
    }
    if (chosenP == nullptr)
      break;

    const int32_t p = lockChosenRegion(this, chosenP);
    if (chosenP->isOnRemoteList() && chosenP->isOwnerRemote() && !chosenP->isBeingDeleted() &&
        chosenP->localPeriod == p)
    {
      Errno err = prepareToDeleteRegion(chosenP, E_OK, 0);
      if (err != E_OK)
        break;
      dropped++;
    }
    else
      chosenP->unlock();
  }
  if (flags & ReduceByThread)
  {
    LOGASSERT_TEXT(remoteRegionHelpersRunning > 0, "remoteRegionHelpersRunning > 0");
    remoteRegionHelpersRunning--;
  }
  reduceEnd(stats, flags, dropped);
}

// ---- The owned-list flush

int SGAllocMap::flushWorkersWanted(int nOwned, int running, int maxHelpers)
{
  int target = nOwned / 4 < maxHelpers ? nOwned / 4 : maxHelpers;
  return target > running ? target - running : 0;
}

Errno SGAllocMap::flushOwnedList(unsigned startHelpers, AMTime stamp)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  allocMutex.acquire();
  if (startHelpers)
  {
    stamp = takeMsgTime();
    flushHelpersRunning++;
    SGAllocSet *setP = setOf(this);
    int want = flushWorkersWanted(ownedRegions.nRegions, flushHelpersRunning, maxFlushHelpers);
    for (; want > 0 && setP != nullptr && useHeld(setP, this); want--)
    {
      FlushWork *wP = new (std::nothrow) FlushWork{this, stamp};
      if (wP == nullptr)
        break;
      flushHelpersRunning++;
      sgP->BeginUse();
      setP->beginUseOfMap(this);
      if (newThread(AllocRecoveryHelperThreadName, FlushOwnedListHelperThreadBody, wP) == nullptr)
      {
        flushHelpersRunning--;
        setP->releaseAllocMap(this);
        sgP->EndUse();
        delete wP;
        break;
      }
      sgP->xferUseCount(AllocRecoveryHelperThreadName);
      flushWorkersStarted++;
    }
  }
  else
    flushHelpersRunning++;

  // Every worker walks the whole list; the stamp, set under the region's
  // lock, keeps two of them from rebuilding one region.
  AllocRegion *regP = ownedRegions.headP;
  int32_t listChange = ownedRegions.changeCount;
  while (regP != nullptr)
  {
    if (regP->flushedTime >= stamp || regP->isBeingDeleted())
    {
      regP = regP->nextAllocP.get();
      continue;
    }
    regP->pin();
    allocMutex.release();
    regP->lock(0);
    regP->unpin(0);
    if (regP->isOwnerLocal() && regP->isOnOwnedList() && !regP->isBeingDeleted() && regP->flushedTime < stamp)
    {
      regP->flushedTime = stamp;
      Errno err = regP->recoverFreeSpace();
      allocMutex.acquire();
      if (err == E_OK)
      {
        addRegionToChangedList(regP);
        regP->unlock();
        if (ownedRegions.changeCount == listChange)
        {
          regP = regP->nextAllocP.get();
          continue;
        }
      }
      else
        (void)unlockAndDeleteRegion(regP, err, 1);
    }
    else
    {
      regP->flushedTime = stamp;
      allocMutex.acquire();
      regP->unlock();
    }
    regP = ownedRegions.headP;
    listChange = ownedRegions.changeCount;
  }
  allocMutex.release();
  Errno result = flushChangedList(0, 1, 0);
  allocMutex.acquire();
  flushHelpersRunning--;
  allocMutex.release();
  return result;
}

// ---- Revalidating the owned list

bool SGAllocMap::hasUnreportedChanges(const AllocRegion *regP)
{
  SGAllocSet::classMutex().acquire();
  const bool changed = regP->freeDataDelta != 0 || regP->freeMetaDelta != 0;
  SGAllocSet::classMutex().release();
  return changed;
}

Errno SGAllocMap::revalidateOwnedList()
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  allocMutex.acquire();
  // With the version unchanged, only the regions whose free space changed
  // since their last report: an allocation or a free leaves a region off
  // the changed list, and a free in a region off the alloc list leaves
  // its summary stale, which a report skips.
  const bool changedOnly = ownedListVersion == currentDataVersion();
  ownedListVersion = currentDataVersion();
  AllocRegion *regP = ownedRegions.headP;
  int32_t listChange = ownedRegions.changeCount;
  while (regP != nullptr)
  {
    const bool skip = (regP->state & AllocRegion::StRecStatus) || regP->isBeingDeleted() ||
                      (changedOnly && (regP->isOnChangedList() || !hasUnreportedChanges(regP)));
    if (skip || regP->isDataValid())
    {
      if (!skip && changedOnly)
        addRegionToChangedList(regP);
      regP = regP->nextAllocP.get();
      continue;
    }
    regP->pin();
    allocMutex.release();
    regP->lock(0);
    regP->unpin(0);
    if (regP->isOwnerLocal() && regP->isOnOwnedList() && !regP->isBeingDeleted() && !regP->isDataValid() &&
        !(regP->state & AllocRegion::StRecStatus))
    {
      Errno err = E_OK;
      while (err == E_OK && !regP->isDataValid())
        err = regP->makeDataValid(nullptr, 0);
      allocMutex.acquire();
      if (err == E_OK)
      {
        addRegionToChangedList(regP);
        regP->unlock();
        if (ownedRegions.changeCount == listChange)
        {
          regP = regP->nextAllocP.get();
          continue;
        }
      }
      else if (unlockAndDeleteRegion(regP, err, 1) != E_OK)
      {
        // It stays stale: the next call walks the list again rather than
        // this one for ever.
        ownedListVersion = currentDataVersion() - 1;
        break;
      }
    }
    else
    {
      allocMutex.acquire();
      regP->unlock();
    }
    regP = ownedRegions.headP;
    listChange = ownedRegions.changeCount;
  }
  allocMutex.release();
  return E_OK;
}

// ---- Reporting the changed list

namespace {

bool hasPerDiskTable(const AllocRegion *regP)
{
  return regP->freeInfoNDisks > 0 && !regP->freeInfoPerDiskP.isNull();
}

// Whether a region may join the message as it stands.
bool fitsMessage(const AllocRegion *regP, const AllocUpdateMsg &msg, unsigned perDiskOnly)
{
  if (msg.n > 0 && regP->freeInfoNDisks != msg.nDisks)
    return false;
  if (perDiskOnly && !hasPerDiskTable(regP))
    return false;
  return regP->freeInfoNDisks <= AllocUpdateMsg::MaxPerDisk;
}

}  // namespace

Errno SGAllocMap::flushChangedList(unsigned all, unsigned perDiskOnly, unsigned sendIfEmpty)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  const bool mounted = sgP != nullptr && sgP->mountedHere != 0;
  allocMutex.acquire();
  if (changedRegions.nRegions == 0 && !(sendIfEmpty && mounted))
  {
    allocMutex.release();
    return E_OK;
  }
  AllocUpdateMsg *msgP = new (std::nothrow) AllocUpdateMsg;
  if (msgP == nullptr)
  {
    allocMutex.release();
    return E_NOMEM;
  }
  const int32_t s = syncPeriod;
  NodeAddr mgr;
  int change = 0;
  currentAllocMgr(&mgr, &change);
  const bool old = sgP != nullptr && sgP->sgDesc.curFmtVersion <= 900;
  const int type = old ? allocMsgTypeOldUpdateRegion : allocMsgTypeUpdateRegion;

  for (;;)
  {
    msgP->begin(type, poolId);
    for (;;)
    {
      NodeAddr curMgr;
      int curChange = 0;
      currentAllocMgr(&curMgr, &curChange);
      if (msgP->n >= AllocUpdateMsg::MaxRecords || curChange != change)
        break;
      AllocRegion *regP = changedRegions.headP;
      while (regP != nullptr &&
             !(fitsMessage(regP, *msgP, perDiskOnly) && (perDiskOnly || all || regP->updateSent < s)))
        regP = regP->nextChangedP.get();
      if (regP == nullptr)
        break;
      removeRegionFromChangedList(regP);
      const int32_t sentBefore = regP->updateSent;
      regP->updateSent = s;
      regP->pin();
      allocMutex.release();
      regP->lock(0);
      if (regP->isBeingDeleted())
      {
        regP->unpin(0);
        regP->unlock();
        allocMutex.acquire();
        continue;
      }
      if (!fitsMessage(regP, *msgP, perDiskOnly))
      {
        // It changed meanwhile: back to the list, and what is gathered
        // goes now.
        allocMutex.acquire();
        addRegionToChangedList(regP);
        regP->updateSent = sentBefore;
        regP->unpin(1);
        regP->unlock();
        break;
      }
      if (!regP->isDataValid())
      {
        // Stale figures are not reported; the rebuild reports them.
        regP->unpin(0);
        regP->unlock();
        allocMutex.acquire();
        continue;
      }
      AllocRegionInfo &e = msgP->records[msgP->n];
      // The figures and the changes they hold since the last report are
      // taken together: a change made after this stays counted here
      // until the next report carries it.
      allocMutex.acquire();
      e = regP->regionInfo();
      resetRegionStatCounters(regP, &msgP->carriedData[msgP->n], &msgP->carriedMeta[msgP->n]);
      allocMutex.release();
      if (hasPerDiskTable(regP))
      {
        if (msgP->n == 0)
          msgP->nDisks = regP->freeInfoNDisks;
        const freeInfoPerDisk *srcP = regP->freeInfoPerDiskP.get();
        freeInfoPerDisk *dstP = &msgP->perDisk[static_cast<size_t>(msgP->n) * static_cast<size_t>(msgP->nDisks)];
        for (int d = 0; d < msgP->nDisks; d++)
          dstP[d] = srcP[d];
        regP->freePerDiskTable();
      }
      msgP->n++;
      // Pinned until the manager's answer has been dealt with.
      regP->unlock();
      allocMutex.acquire();
      if (!msgP->roomForAnother())
        break;
    }

    if (msgP->n == 0 && !sendIfEmpty)
      break;
    msgP->amTime = takeMsgTime();
    getAllocCStatus(&msgP->cStatus);
    clientStats.updateRequests++;
    if (msgP->nDisks == 0)
      clientStats.updateRegion += msgP->n;
    else
      clientStats.updateFreeSpace += msgP->n;
    allocMutex.release();
    int c = change;
    const int room = all || perDiskOnly ? 0 : static_cast<int>(AllocUpdateMsg::BufBytes - msgP->bytes());
    Errno err = sendUpdateRequest(type, mgr, &c, msgP, room, 0);
    const int kept = settleCarriedChanges(*msgP);
    allocMutex.acquire();
    // The regions of a record the manager did not take are back on the
    // changed list, for the next sync: sent again now, they would meet
    // the same answer.
    if (err == E_ACCES)
      clientStats.updateEAcc++;
    else if (err != E_OK)
      clientStats.updateErrors++;
    sendIfEmpty = 0;
    if (changedRegions.nRegions == 0 || err != E_OK || kept > 0)
      break;
  }
  allocMutex.release();
  delete msgP;
  return E_OK;
}

int SGAllocMap::settleCarriedChanges(const AllocUpdateMsg &msg)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  int64_t takenData = 0, takenMeta = 0;
  int kept = 0;
  for (int i = 0; i < msg.n && i < AllocUpdateMsg::MaxRecords; i++)
  {
    const int64_t data = msg.carriedData[i], meta = msg.carriedMeta[i];
    if (data == 0 && meta == 0)
      continue;
    AllocRegion *regP = nullptr;
    if (!msg.taken[i] && lockRegion(msg.records[i].regionId, 0, PurposeMgmt, &regP) == E_OK)
    {
      const bool keep = regP->isOwnerLocal() && !regP->isBeingDeleted();
      if (keep)
      {
        SGAllocSet::classMutex().acquire();
        regP->freeDataDelta += data;
        regP->freeMetaDelta += meta;
        SGAllocSet::classMutex().release();
        allocMutex.acquire();
        addRegionToChangedList(regP);
        allocMutex.release();
        kept++;
      }
      regP->unlock();
      if (keep)
        continue;
    }
    takenData += data;
    takenMeta += meta;
  }
  updateStatCounters(nullptr, -takenData, -takenMeta);
  return kept;
}

void SGAllocMap::finishUpdateRequest(unsigned regionsNotPinned, const AllocUpdateMsg &msg, const Errno *)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  if (regionsNotPinned)
    return;
  for (int i = 0; i < msg.n; i++)
  {
    AllocRegion *regP = nullptr;
    if (lockRegion(msg.records[i].regionId, 0, PurposeMgmt, &regP) != E_OK)
      continue;
    regP->unpin(0);
    regP->unlock();
  }
}
