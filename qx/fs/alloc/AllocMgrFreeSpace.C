// The allocation manager's free-space figures: pool and file system
// totals, the records of the pools' summary files, and the per-disk
// free-space information that a collection gathers from the nodes (each
// working node counts regions handed to it and reports their figures).
// Everything here runs under the stripe group's "Alloc Manager Mutex".
#include <string.h>

#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"

namespace {

const int FreeInfoWaitReason = 0;
// Information about to be replaced this soon is still worth answering.
const AMRealTime FreeInfoStaleEnough = 60;
// A collection that no node works for asks every node again after this
// wait, or sooner when a report or a list change wakes it ...
const uint32_t FreeInfoRetrySeconds = 1;
// ... and gives up on the regions still missing once none came in for
// this long.
const AMRealTime FreeInfoUnansweredSeconds = 30;

int bitmapWords(int32_t nBits)
{
  return (nBits + 31) / 32;
}

bool testBit(const uint32_t *mapP, int32_t i)
{
  return (mapP[i / 32] & (1u << (i % 32))) != 0;
}

void clearBit(uint32_t *mapP, int32_t i)
{
  mapP[i / 32] &= ~(1u << (i % 32));
}

void setBit(uint32_t *mapP, int32_t i)
{
  mapP[i / 32] |= 1u << (i % 32);
}

void addPerDisk(freeInfoPerDisk *toP, const freeInfoPerDisk *fromP, int n)
{
  for (int i = 0; i < n; i++)
  {
    toP[i].fullblocks += fromP[i].fullblocks;
    toP[i].subblocks += fromP[i].subblocks;
  }
}

int64_t notNegative(int64_t v)
{
  return v < 0 ? 0 : v;
}

// The nanoseconds since `start`: a collection or a wait of the manager
// mostly takes less than a second.
int64_t nsSince(const HiResTime &start)
{
  const HiResTime d = HiResTime::now() - start;
  return static_cast<int64_t>(d.tv_sec) * 1000000000 + d.tv_nsec;
}

}  // namespace

BaseMutexClass *allocMgrMutexOf(StripeGroup *sgP)
{
  return &sgP->allocMgrMutex;
}

// ---- Totals

void AllocManager::updateTotalFreeSpace(AllocManagerPool *poolP, int64_t dataChange, int64_t metaChange)
{
  totalFreeData = notNegative(totalFreeData + dataChange);
  totalFreeMeta = notNegative(totalFreeMeta + metaChange);
  poolP->freeData = notNegative(poolP->freeData + dataChange);
  poolP->freeMeta = notNegative(poolP->freeMeta + metaChange);
}

// ---- Summary records

void AllocManager::updateInodeSumRecord(int64_t freeInodeCount)
{
  assertAllocManagerMutexHeld(sgP);
  if (freeInodes == 0 && freeInodeCount != 0)
    freeInodes = freeInodeCount;
}

void AllocManager::updateAllocSumRecord(int32_t poolId, RegionId regNo, AllocFlags status, int64_t freeDataCount,
                                        int64_t freeMetaCount)
{
  assertAllocManagerMutexHeld(sgP);
  // The status is rebuilt from the nodes by recovery; only the figures
  // are taken.
  (void)status;
  AllocManagerPool *poolP = accessPoolById(poolId);
  if (poolP == nullptr)
    return;
  if (regNo < static_cast<RegionId>(poolP->nRegionsTotal))
  {
    AllocManagerRegion *regP = poolP->region(regNo);
    const int64_t dData = freeDataCount - regP->freeData;
    const int64_t dMeta = freeMetaCount - regP->freeMeta;
    regP->freeData = freeDataCount;
    regP->freeMeta = freeMetaCount;
    updateTotalFreeSpace(poolP, dData, dMeta);
  }
  releasePool(poolP);
}

Errno AllocManager::getAllocSumRecords(int32_t poolId, RegionId firstRegion, int count, AllocSumFileRecord *recsP,
                                       int *nRecordsP, int64_t *totalDataP, int64_t *totalMetaP, int32_t *nDirtyP,
                                       int *anyDirtyP)
{
  assertAllocManagerMutexHeld(sgP);
  *nRecordsP = 0;
  *totalDataP = *totalMetaP = 0;
  *nDirtyP = 0;
  *anyDirtyP = 0;
  if (count < 0)
    return E_INVAL;
  AllocManagerPool *poolP = accessPoolById(poolId);
  if (poolP == nullptr)
    return E_INVAL;
  for (RegionId r = firstRegion; r < static_cast<RegionId>(poolP->nRegionsTotal) && *nRecordsP < count; r++)
  {
    AllocManagerRegion *regP = poolP->region(r);
    if (regP->status.test(AllocFlags::SummaryDirty))
    {
      // D decides no list, so the region stays where it is.
      regP->status.clearBits(AllocFlags::SummaryDirty);
      (*nDirtyP)++;
      *anyDirtyP = 1;
    }
    AllocSumFileRecord &rec = recsP[(*nRecordsP)++];
    rec.status = regP->status;
    const int64_t d = notNegative(regP->freeData);
    const int64_t m = notNegative(regP->freeMeta);
    StoreBe64(&rec.freeDataBe, static_cast<uint64_t>(d));
    StoreBe64(&rec.freeMetaBe, static_cast<uint64_t>(m));
    *totalDataP += d;
    *totalMetaP += m;
  }
  releasePool(poolP);
  return E_OK;
}

Errno AllocManager::waitAllocSumAccess(int32_t poolId)
{
  assertAllocManagerMutexHeld(sgP);
  (void)poolId;
  if (sgP->isPanicked())
    return E_PANIC;
  if (recoveryState == RecoveryTerminated)
    return E_NOT_MANAGER;
  (void)allocSumAccessCond.wait(FreeInfoWaitReason, "AllocMgr waiting to access AllocSumFile");
  return E_OK;
}

void AllocManager::signalAllocSumAccess(int32_t poolId)
{
  (void)poolId;
  allocSumAccessCond.broadcast(E_OK);
}

Errno AllocManager::destroyAllocSumFile(int32_t poolId)
{
  sgP->allocMgrMutex.acquire();
  Errno err = E_OK;
  const int index = poolId & 0xFFFF;
  AllocManagerPool *poolP = poolId >= 0 && index < MaxPools ? perPoolP[index] : nullptr;
  if (poolP != nullptr && poolP->poolId == poolId)
  {
    if (poolP->sumFileP != nullptr)
      err = poolP->sumFileP->deleteAllocSumFile();
  }
  else if (poolId >= 0 && (sgP->sgDesc.curFmtVersion > 900 ? index < sgP->sgDesc.maxSGPoolItems : index == 0))
  {
    // A pool the manager does not serve may still have left a file.
    auto *fileP = new (std::nothrow) AllocSummaryFile(this, poolId);
    if (fileP == nullptr)
    {
      err = E_NOMEM;
    }
    else
    {
      err = fileP->deleteAllocSumFile();
      delete fileP;
    }
  }
  sgP->allocMgrMutex.release();
  return err;
}

// ---- Inode segment reports

Errno AllocManager::updateISegment(NodeAddr node, AMTime requestTime, int n, const InodeSegmentInfo *infoP,
                                   AMTime *replyTimeP)
{
  (void)node;
  *replyTimeP = requestTime;
  if (n < 0 || (n > 0 && infoP == nullptr))
    return E_INVAL;
  FileSystem *fsP = sgP->fsP.get();
  SGInodeMap *mapP = fsP != nullptr ? fsP->inodeMapP : nullptr;
  // Reports that come before the file system's inode map is built.
  if (mapP == nullptr)
    return E_NOTREADY;
  int32_t total = 0;
  return mapP->updateInodeInfo(n, infoP, &total);
}

// ---- Working nodes

void AllocManager::addWorkingNode(NodeAddr node)
{
  assertAllocManagerMutexHeld(sgP);
  if (nodeList.findNode(node) != nullptr)
    cursors.addWorkingNode(node);
}

void AllocManager::removeWorkingNode(NodeAddr node)
{
  assertAllocManagerMutexHeld(sgP);
  if (!cursors.isNodeWorking(node))
    return;
  cursors.removeWorkingNode(node);
  // A collection that waits for reports may have lost its last helper.
  sgP->allocMgrCond.broadcast(E_OK);
}

bool AllocManager::isNodeWorking(NodeAddr node) const
{
  const AllocManagerNode *nodeP = nodeList.findNode(node);
  return nodeP != nullptr && nodeP->working != 0;
}

void AllocManager::clearWorkingNodes()
{
  for (int i = 0; i < nodeList.count; i++)
    if (nodeList.perNodePP[i] != nullptr)
      nodeList.perNodePP[i]->working = 0;
  cursors.freeInfoWorkingNodes = 0;
}

// ---- Collection data

void AllocManagerPool::deleteFreeInfoData()
{
  if (freeInfoRunning)
    return;
  delete[] freeInfoAccP;
  delete[] freeInfoDoneP;
  delete[] freeInfoUnassignedP;
  delete[] freeInfoMissingP;
  freeInfoAccP = freeInfoDoneP = nullptr;
  freeInfoUnassignedP = freeInfoMissingP = nullptr;
  nFreeInfoUnassigned = nFreeInfoMissing = 0;
  freeInfoNDisks = 0;
}

void AllocManager::deleteFreeInfoData()
{
  assertAllocManagerMutexHeld(sgP);
  if (freeInfoRunning)
    return;
  delete[] freeInfoCollectP;
  delete[] freeInfoDoneP;
  freeInfoCollectP = freeInfoDoneP = nullptr;
  freeInfoNDisks = 0;
  for (auto *poolP : perPoolP)
    if (poolP != nullptr)
      poolP->deleteFreeInfoData();
}

// ---- A pool's collection

Errno AllocManagerPool::requestFreeInfo(int acceptCached, freeInfoPerDisk *arrayP, int *nDisksP, int32_t *nBrokenP)
{
  assertAllocManagerMutexHeld(sgP);
  const AMRealTime now = allocMgrRealTime();
  const int32_t version = allocDataVersion(sgP);
  const int nDisks = sgP->sgDesc.nDiskDataItems;
  if (freeInfoDoneP != nullptr && freeInfoDoneConfig == version && freeInfoNDisks == nDisks &&
      (acceptCached || freeInfoDoneTime >= now) && freeInfoDonePeriod >= amP->syncPeriod - 1)
  {
    addPerDisk(arrayP, freeInfoDoneP, nDisks);
    *nDisksP = nDisks;
    *nBrokenP += freeInfoDoneBroken;
    return E_OK;
  }

  LOGASSERT_TEXT(freeInfoRunning == 0, "freeInfoRunning == 0");
  if (nDisks != freeInfoNDisks)
  {
    deleteFreeInfoData();
    freeInfoNDisks = nDisks;
  }
  const int words = bitmapWords(nRegionsTotal);
  if (freeInfoAccP == nullptr)
    freeInfoAccP = new (std::nothrow) freeInfoPerDisk[nDisks > 0 ? nDisks : 1];
  if (freeInfoUnassignedP == nullptr)
    freeInfoUnassignedP = new (std::nothrow) uint32_t[words];
  if (freeInfoMissingP == nullptr)
    freeInfoMissingP = new (std::nothrow) uint32_t[words];
  if (freeInfoAccP == nullptr || freeInfoUnassignedP == nullptr || freeInfoMissingP == nullptr)
  {
    deleteFreeInfoData();
    nFreeInfoErrors++;
    return E_NOMEM;
  }
  freeInfoRunning = 1;
  memset(freeInfoUnassignedP, 0, sizeof(uint32_t) * static_cast<size_t>(words));
  for (int32_t r = 0; r < nRegionsTotal; r++)
    setBit(freeInfoUnassignedP, r);
  memcpy(freeInfoMissingP, freeInfoUnassignedP, sizeof(uint32_t) * static_cast<size_t>(words));
  nFreeInfoUnassigned = nFreeInfoMissing = nRegionsTotal;
  freeInfoRevokeNeeded = 0;
  freeInfoBroken = 0;
  freeInfoScan = 0;
  memset(freeInfoAccP, 0, sizeof(freeInfoPerDisk) * static_cast<size_t>(nDisks));
  freeInfoStart = now;
  freeInfoRunConfig = version;

  Errno err = E_OK;
  int32_t missingAtProgress = nFreeInfoMissing;
  AMRealTime progressTime = now;
  while (freeInfoRunning && nFreeInfoMissing > 0)
  {
    if (sgP->isPanicked())
    {
      err = E_PANIC;
      break;
    }
    if (amP->recoveryState == RecoveryTerminated)
    {
      err = E_NOT_MANAGER;
      break;
    }
    if (amP->recoveryState < RecoveryPhaseTwo || allocDataVersion(sgP) != freeInfoRunConfig)
    {
      err = E_AGAIN;
      break;
    }
    if (freeInfoRevokeNeeded)
    {
      err = findRegionToRevoke();
      freeInfoRevokeNeeded = 0;
      if (err != E_OK)
        break;
    }
    err = amP->recoverRegions(NodeAddr(), poolId, 1);
    if (err != E_OK)
      break;
    if (amP->cursors.freeInfoWorkingNodes > 0 && freeInfoRunning && nFreeInfoMissing > 0)
    {
      waitForFreeInfo(nullptr);
    }
    else if (freeInfoRunning && nFreeInfoMissing > 0)
    {
      awaitUnansweredRegions(&missingAtProgress, &progressTime);
    }
  }
  freeInfoRunning = 0;
  if (err == E_OK && allocDataVersion(sgP) != freeInfoRunConfig)
    err = E_AGAIN;
  if (err == E_OK)
  {
    freeInfoPerDisk *oldP = freeInfoDoneP;
    freeInfoDoneP = freeInfoAccP;
    freeInfoAccP = oldP;
    freeInfoDoneStart = freeInfoStart;
    freeInfoDoneTime = allocMgrRealTime();
    freeInfoDonePeriod = amP->syncPeriod;
    freeInfoDoneConfig = freeInfoRunConfig;
    freeInfoDoneBroken = freeInfoBroken;
    addPerDisk(arrayP, freeInfoDoneP, nDisks);
    *nDisksP = nDisks;
    *nBrokenP += freeInfoDoneBroken;
  }
  sgP->allocMgrCond.broadcast(E_OK);
  if (err == E_AGAIN)
    nFreeInfoEAgain++;
  else if (err != E_OK)
    nFreeInfoErrors++;
  return err;
}

// Regions whose figures no node reports: an owner that neither counts
// its region nor gives it up, or a region on a list no working node is
// handed from.  Asked again at once, every node would be sent the request
// pass after pass without end; a region that stays unanswered is left out
// of the figures as a broken one, which the answer counts.
void AllocManagerPool::awaitUnansweredRegions(int32_t *missingP, AMRealTime *sinceP)
{
  const AMRealTime now = allocMgrRealTime();
  // Regions came in since the last pass: the nodes are answering, and
  // asking again hands out what is left.
  if (nFreeInfoMissing < *missingP)
  {
    *missingP = nFreeInfoMissing;
    *sinceP = now;
    return;
  }
  if (now - *sinceP >= FreeInfoUnansweredSeconds)
  {
    TRACE_X(TRACE_allocmgr, 1, 0x416D4602,
            "AllocManagerPool::awaitUnansweredRegions: pool %d %d regions unanswered, counted broken", poolId,
            nFreeInfoMissing);
    for (int32_t r = 0; r < nRegionsTotal; r++)
      if (testBit(freeInfoMissingP, r))
      {
        clearBit(freeInfoMissingP, r);
        clearBit(freeInfoUnassignedP, r);
        freeInfoBroken++;
        nFreeInfoUnanswered++;
      }
    nFreeInfoMissing = nFreeInfoUnassigned = 0;
    return;
  }
  HiResTime timeout(FreeInfoRetrySeconds, 0);
  waitForFreeInfo(&timeout);
}

// A collection's wait for figures, counted in the pool's wait time; with
// a timeout it ends then at the latest.
void AllocManagerPool::waitForFreeInfo(HiResTime *timeoutP)
{
  freeInfoWaiting = 1;
  freeInfoWaitStart = allocMgrRealTime();
  if (timeoutP == nullptr)
    (void)sgP->allocMgrCond.wait(FreeInfoWaitReason, "waiting for pool freeSpace recovery");
  else
    (void)sgP->allocMgrCond.waitTimed(FreeInfoWaitReason, "waiting for pool freeSpace recovery", timeoutP);
  freeInfoWaitTotal += allocMgrRealTime() - freeInfoWaitStart;
  freeInfoWaiting = 0;
}

Errno AllocManagerPool::findRegionForFreeInfo(NodeAddr node, int firstRegion, AllocManagerRegion **regPP)
{
  assertAllocManagerMutexHeld(sgP);
  *regPP = nullptr;
  if (!freeInfoRunning || freeInfoUnassignedP == nullptr || nRegionsTotal <= 0)
    return E_OK;
  AllocManagerRegion *foundP = nullptr;
  AllocManagerList *fromP = nullptr;
  // The unassigned regions from the scan position on, wrapping once.
  for (int32_t n = 0; n < nRegionsTotal && foundP == nullptr; n++)
  {
    const int32_t r = freeInfoScan;
    freeInfoScan = freeInfoScan + 1 < nRegionsTotal ? freeInfoScan + 1 : 0;
    if (!testBit(freeInfoUnassignedP, r))
      continue;
    AllocManagerRegion *regP = region(static_cast<RegionId>(r));
    AllocManagerList *listP = determineList(regP->status, regP->owner);
    const int kind = determineStatus(listP);
    const bool unowned = regP->owner == NodeAddr() && (kind == 0 || kind == 2);
    const bool mineIdle = regP->owner == node && !regP->status.test(AllocFlags::RevokePending);
    if (unowned || listP == &brokenList || mineIdle)
    {
      foundP = regP;
      fromP = listP;
    }
  }
  // Then regions whose figures are still missing, handed out once before.
  for (int32_t r = 0; r < nRegionsTotal && foundP == nullptr; r++)
  {
    if (!testBit(freeInfoMissingP, r))
      continue;
    AllocManagerRegion *regP = region(static_cast<RegionId>(r));
    AllocManagerList *listP = determineList(regP->status, regP->owner);
    const int kind = determineStatus(listP);
    if (kind == 0 || kind == 2 || listP == &brokenList)
    {
      LOGASSERT_TEXT(regP->owner == NodeAddr(), "regP->owner == NodeAddr(-1U, 0, NodeAddr::naNormal)");
      foundP = regP;
      fromP = listP;
    }
    else if (firstRegion && regP->owner != NodeAddr() && !regP->status.test(AllocFlags::RevokePending) &&
             (regP->owner == node || !amP->isNodeWorking(regP->owner)))
    {
      freeInfoRevokeNeeded = 1;
      sgP->allocMgrCond.broadcast(E_OK);
      return E_AGAIN;
    }
  }
  if (foundP == nullptr)
    return E_OK;
  fromP->dequeueItem(regionsP, foundP);
  if (fromP == &brokenList)
    foundP->status.clearBits(AllocFlags::Broken);
  if (foundP->owner == node)
    foundP->status.setBits(AllocFlags::AlreadyOwned);
  else
    foundP->status.clearBits(AllocFlags::AlreadyOwned);
  const int32_t r = static_cast<int32_t>(regionIdOf(foundP));
  if (testBit(freeInfoUnassignedP, r))
  {
    clearBit(freeInfoUnassignedP, r);
    nFreeInfoUnassigned--;
  }
  *regPP = foundP;
  return E_OK;
}

Errno AllocManagerPool::findRegionToRevoke()
{
  assertAllocManagerMutexHeld(sgP);
  for (int32_t r = 0; r < nRegionsTotal; r++)
  {
    // A revoke gives the mutex up: the collection may have ended.
    if (!freeInfoRunning || freeInfoMissingP == nullptr || freeInfoUnassignedP == nullptr)
      break;
    if (!testBit(freeInfoMissingP, r) || testBit(freeInfoUnassignedP, r))
      continue;
    AllocManagerRegion *regP = region(static_cast<RegionId>(r));
    if (regP->owner == NodeAddr())
      continue;
    Errno err = checkForFailedNode(regP, 0, 0);
    if (err != E_OK && err != E_AGAIN)
      return err;
    const NodeAddr owner = regP->owner;
    if (owner == NodeAddr() || regP->status.test(AllocFlags::RevokePending) ||
        determineStatus(determineList(regP->status, owner)) != 1 || amP->isNodeWorking(owner))
      continue;
    err = sendRevokeOwnership(static_cast<RegionId>(r));
    if (err == E_POLL_ERROR)
    {
      err = checkForFailedNode(regP, 1, 0);
      if (err == E_AGAIN)
        err = E_OK;
    }
    if (err != E_OK)
      return err;
    nFreeInfoRevokes++;
  }
  return E_OK;
}

void AllocManagerPool::updateFreeInfo(RegionId regNo, AllocFlags reportStatus, int givesUp, int nDisks,
                                      const freeInfoPerDisk *perDiskP)
{
  assertAllocManagerMutexHeld(sgP);
  if (!freeInfoRunning || freeInfoMissingP == nullptr || regNo >= static_cast<RegionId>(nRegionsTotal))
    return;
  const int32_t r = static_cast<int32_t>(regNo);
  if (!testBit(freeInfoMissingP, r))
    return;
  const bool broken = reportStatus.test(AllocFlags::Broken);
  if (nDisks > 0 || broken)
  {
    if (broken)
    {
      freeInfoBroken++;
    }
    else
    {
      const int n = nDisks < freeInfoNDisks ? nDisks : freeInfoNDisks;
      for (int i = 0; i < n; i++)
      {
        // Reports reach here only after the message checks; negative
        // counts are refused there.
        LOGASSERT_TEXT(freeInfoAccP[i].fullblocks >= 0, "freeInfoPerDiskP[n].fullblocks >= 0");
        LOGASSERT_TEXT(freeInfoAccP[i].subblocks >= 0, "freeInfoPerDiskP[n].subblocks >= 0");
      }
      // The figures come from a node: a negative one makes the region's
      // report unusable, so it counts as broken and adds nothing.
      bool bad = false;
      for (int i = 0; i < n; i++)
        bad = bad || perDiskP[i].fullblocks < 0 || perDiskP[i].subblocks < 0;
      if (bad)
      {
        TRACE_X(TRACE_allocmgr, 1, 0x416D4601, "AllocManagerPool::updateFreeInfo: pool %d region %u negative figures",
                poolId, regNo);
        freeInfoBroken++;
      }
      else
      {
        addPerDisk(freeInfoAccP, perDiskP, n);
      }
    }
    clearBit(freeInfoMissingP, r);
    nFreeInfoMissing--;
    if (testBit(freeInfoUnassignedP, r))
    {
      clearBit(freeInfoUnassignedP, r);
      nFreeInfoUnassigned--;
    }
  }
  else if (givesUp && !testBit(freeInfoUnassignedP, r))
  {
    setBit(freeInfoUnassignedP, r);
    nFreeInfoUnassigned++;
  }
  if (nFreeInfoMissing == 0 || nFreeInfoUnassigned >= nFreeInfoMissing)
    sgP->allocMgrCond.broadcast(E_OK);
}

// ---- The manager's collection

Errno AllocManager::requestFreeInfo(NodeAddr node, AMTime requestTime, int32_t poolId, int acceptCached,
                                    AMRealTime *doneTimeP, int *nDisksP, freeInfoPerDisk *perDiskP, int maxDisks,
                                    int32_t *nBrokenP, AMTime *replyTimeP)
{
  (void)requestTime;
  *doneTimeP = 0;
  *nDisksP = 0;
  *nBrokenP = 0;
  *replyTimeP = 0;
  sgP->allocMgrMutex.acquire();
  freeInfoStats.reqs++;
  if (++freeInfoStats.concurrent > freeInfoStats.maxConcurrent)
    freeInfoStats.maxConcurrent = freeInfoStats.concurrent;
  const AMRealTime t0 = allocMgrRealTime();
  bool collector = false;
  bool waited = false;
  Errno err = E_OK;
  for (;;)
  {
    err = recoverForRequest(node);
    if (err != E_OK)
      break;
    const int32_t version = allocDataVersion(sgP);
    const bool usable = freeInfoDoneP != nullptr && freeInfoConfigNumber == version &&
                        (acceptCached || freeInfoDoneTime >= t0);
    bool answer = false;
    bool collect = false;
    if (usable && freeInfoDonePeriod >= syncPeriod - 1)
    {
      answer = true;
      freeInfoStats.cachedByPeriod++;
    }
    else if (usable && !freeInfoRunning)
    {
      collect = true;
    }
    else if (usable && freeInfoDoneTime < t0)
    {
      // Old information beats a long wait for the running collection.
      const AMRealTime expectedEnd = freeInfoStart + (freeInfoDoneTime - freeInfoDoneStart);
      answer = expectedEnd >= t0 + FreeInfoStaleEnough;
      if (answer)
        freeInfoStats.cachedByTime++;
    }
    else if (usable)
    {
      answer = true;
      freeInfoStats.cachedByTime++;
    }
    else if (!freeInfoRunning)
    {
      collect = true;
    }

    if (answer)
      break;
    if (collect)
    {
      collector = true;
      freeInfoRunning = 1;
      freeInfoStats.collections++;
      freeInfoStart = allocMgrRealTime();
      const HiResTime runStart = HiResTime::now();
      freeInfoRunConfig = version;
      const int nDisks = sgP->sgDesc.nDiskDataItems;
      if (nDisks != freeInfoNDisks)
      {
        delete[] freeInfoCollectP;
        delete[] freeInfoDoneP;
        freeInfoCollectP = freeInfoDoneP = nullptr;
        freeInfoNDisks = nDisks;
      }
      if (freeInfoCollectP == nullptr)
        freeInfoCollectP = new (std::nothrow) freeInfoPerDisk[nDisks > 0 ? nDisks : 1];
      if (freeInfoCollectP == nullptr)
      {
        err = E_NOMEM;
        break;
      }
      memset(freeInfoCollectP, 0, sizeof(freeInfoPerDisk) * static_cast<size_t>(nDisks));
      clearWorkingNodes();
      int32_t broken = 0;
      int collectedDisks = 0;
      if (sgP->sgDesc.curFmtVersion > 900 && poolId == -2)
      {
        for (int i = 0; i < MaxPools && err == E_OK; i++)
        {
          AllocManagerPool *poolP = accessPoolByIndex(i);
          if (poolP == nullptr)
            continue;
          err = poolP->requestFreeInfo(acceptCached, freeInfoCollectP, &collectedDisks, &broken);
          releasePool(poolP);
        }
      }
      else
      {
        const int32_t id = sgP->sgDesc.curFmtVersion > 900 ? poolId : 0;
        AllocManagerPool *poolP = id >= 0 && id <= 7 ? accessPoolById(id) : nullptr;
        if (poolP == nullptr)
        {
          err = E_INVAL;
        }
        else
        {
          err = poolP->requestFreeInfo(acceptCached, freeInfoCollectP, &collectedDisks, &broken);
          releasePool(poolP);
        }
      }
      freeInfoRunning = 0;
      collector = false;
      freeInfoStats.runTime += nsSince(runStart);
      if (err == E_OK && allocDataVersion(sgP) != freeInfoRunConfig)
        err = E_AGAIN;
      if (err == E_OK)
      {
        freeInfoPerDisk *oldP = freeInfoDoneP;
        freeInfoDoneP = freeInfoCollectP;
        freeInfoCollectP = oldP;
        freeInfoDoneStart = freeInfoStart;
        freeInfoDoneTime = allocMgrRealTime();
        freeInfoDonePeriod = syncPeriod;
        freeInfoConfigNumber = freeInfoRunConfig;
        freeInfoDoneBroken = broken;
      }
      sgP->allocMgrCond.broadcast(E_OK);
      if (err != E_OK)
        break;
      continue;
    }
    // Wait for the running collection.
    if (sgP->isPanicked())
    {
      err = E_PANIC;
      break;
    }
    if (recoveryState == RecoveryTerminated)
    {
      err = E_NOT_MANAGER;
      break;
    }
    if (!waited)
    {
      waited = true;
      freeInfoStats.waited++;
    }
    if (++freeInfoStats.waiters > freeInfoStats.maxWaiters)
      freeInfoStats.maxWaiters = freeInfoStats.waiters;
    const HiResTime w0 = HiResTime::now();
    (void)sgP->allocMgrCond.wait(FreeInfoWaitReason, "Waiting for prior freeSpace request to complete");
    freeInfoStats.waitTime += nsSince(w0);
    freeInfoStats.waiters--;
  }

  if (err == E_OK)
  {
    if (freeInfoNDisks > maxDisks)
    {
      err = E_INVAL;
    }
    else
    {
      memcpy(perDiskP, freeInfoDoneP, sizeof(freeInfoPerDisk) * static_cast<size_t>(freeInfoNDisks));
      *nDisksP = freeInfoNDisks;
      *doneTimeP = freeInfoDoneTime;
      *nBrokenP = freeInfoDoneBroken;
    }
  }
  if (err == E_AGAIN)
    freeInfoStats.eAgain++;
  else if (err != E_OK)
    freeInfoStats.errors++;
  if (collector)
  {
    freeInfoRunning = 0;
    sgP->allocMgrCond.broadcast(E_OK);
  }
  freeInfoStats.concurrent--;
  *replyTimeP = nextTime();
  sgP->allocMgrMutex.release();
  return err;
}

// ---- Dump

void AllocManager::displayFreeInfo()
{
  char t1[64], t2[64];
  dprintf("  freeInfo %d start %s config %d nDisks %d workNodes %d\n", freeInfoRunning,
          printAMRealTime(freeInfoStart, t1, sizeof t1), freeInfoRunConfig, freeInfoNDisks, cursors.freeInfoWorkingNodes);
  dprintf("  freeInfo done %s (started %s) period %d config %d broken %d\n",
          printAMRealTime(freeInfoDoneTime, t1, sizeof t1), printAMRealTime(freeInfoDoneStart, t2, sizeof t2),
          freeInfoDonePeriod, freeInfoConfigNumber, freeInfoDoneBroken);
  if (freeInfoDoneP != nullptr)
    for (int i = 0; i < freeInfoNDisks; i++)
      dprintf("    disk %d fullblocks %lld subblocks %lld\n", i, static_cast<long long>(freeInfoDoneP[i].fullblocks),
              static_cast<long long>(freeInfoDoneP[i].subblocks));
  const auto &st = freeInfoStats;
  dprintf("  freeInfo reqs %d concurrent %d max %d waited %d waiters %d max %d cached period %d time %d "
          "collections %d eAgain %d errors %d wait %lld run %lld\n",
          st.reqs, st.concurrent, st.maxConcurrent, st.waited, st.waiters, st.maxWaiters, st.cachedByPeriod,
          st.cachedByTime, st.collections, st.eAgain, st.errors, static_cast<long long>(st.waitTime),
          static_cast<long long>(st.runTime));
  dprintf("  recoveries full %d pool %d working %d nodes recovered %d failed %d\n", nFullRecoveries,
          nPoolRecoveries, nPoolRecoveriesWorking, nNodesRecovered, nNodesFailed);
  for (auto *poolP : perPoolP)
    if (poolP != nullptr && (poolP->freeInfoRunning || poolP->freeInfoDoneP != nullptr))
      dprintf("    pool %d freeInfo %d missing %d unassigned %d broken %d revokes %d wait %lld done %s broken %d\n",
              poolP->poolId, poolP->freeInfoRunning, poolP->nFreeInfoMissing, poolP->nFreeInfoUnassigned,
              poolP->freeInfoBroken, poolP->nFreeInfoRevokes, static_cast<long long>(poolP->freeInfoWaitTotal),
              printAMRealTime(poolP->freeInfoDoneTime, t1, sizeof t1), poolP->freeInfoDoneBroken);
}
