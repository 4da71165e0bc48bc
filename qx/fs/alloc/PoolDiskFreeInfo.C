// The per-disk free space of a pool as the allocation manager last counted
// it (SGAllocMap.h).  Only the manager can count every region, so a map
// keeps the latest figures it was given, hands them out while they are
// fresh enough, and has at most one request for new ones in flight; other
// callers wait for that one.
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int FreeInfoWaitReason = 0;

AMRealTime nowSeconds()
{
  HiResTime now;
  return kxGetTimeOfDay(&now) == 0 ? static_cast<AMRealTime>(now.tv_sec) : 0;
}

}  // namespace

// The version and period the figures are stamped with and compared to: the
// stripe group's allocation-data version and the set's sync period (the
// map's own where it has none).
static int32_t dataVersionOf(const SGAllocMap *mP)
{
  return mP->sgP != nullptr ? mP->sgP->getAllocDataVersion(0) : mP->currentDataVersion();
}

static int32_t syncPeriodOf(const SGAllocMap *mP)
{
  const SGAllocSet *setP = mP->sgP != nullptr ? mP->sgP->allocSetP.get() : nullptr;
  return setP != nullptr ? __atomic_load_n(&setP->syncPeriod, __ATOMIC_RELAXED) : mP->syncPeriod;
}

void SGAllocMap::resetFreeInfo()
{
  freeInfo.poolId = -1;
  freeInfo.nDisks = 0;
  freeInfo.perDiskP.reset();
  freeInfo.time = freeInfo.per = freeInfo.err = 0;
  freeInfo.vers = dataVersionOf(this) - 1;
}

Errno SGAllocMap::getFreeInfoForSomeDisks(int32_t pool, int lowDisk, int *maxDisksP, freeInfoPerDisk *recsP,
                                          AMRealTime *timeP, int32_t *brokenP, unsigned okToSendMessage,
                                          unsigned okToUseCached)
{
  LOGASSERT_TEXT(lowDisk == 0 || *maxDisksP == 1, "(lowDisk == 0) || (*maxDisksP == 1)");
  LOGASSERT_TEXT(okToSendMessage || okToUseCached, "okToSendMessage || okToUseCached");
  Errno err = E_OK;
  allocMutex.acquire();
  const AMRealTime now = nowSeconds();
  if (lowDisk == 0)
    clientStats.freeInfo++;
  for (;;)
  {
    const FreeInfo &fi = freeInfo;
    const bool usable = fi.perDiskP != nullptr && fi.vers == dataVersionOf(this) &&
                        (fi.poolId == pool || fi.poolId == -2) && (okToUseCached || now <= fi.time);
    if (usable && (syncPeriodOf(this) <= fi.per + 1 || fi.isRequested || lowDisk != 0))
      break;
    if (!okToSendMessage)
      break;
    if (!fi.isRequested)
    {
      clientStats.freeInfoReqs++;
      freeInfo.isRequested = 1;
      allocMutex.release();
      err = sendFreeInfoRequest(pool, okToUseCached);
      allocMutex.acquire();
      freeInfo.isRequested = 0;
      acqFreeInfoCond.broadcast(E_OK);
      if (err == E_AGAIN)
      {
        clientStats.freeInfoRetries++;
        err = E_OK;
        continue;
      }
      break;
    }
    if (sgPanicked())
    {
      err = E_PANIC;
      break;
    }
    clientStats.freeInfoWaits++;
    (void)acqFreeInfoCond.wait(FreeInfoWaitReason, "Waiting for freeInfo request to complete");
    clientStats.freeInfoRetries++;
  }

  if (err == E_OK)
  {
    const FreeInfo &fi = freeInfo;
    if (fi.perDiskP == nullptr || lowDisk < 0 || lowDisk >= fi.nDisks || (fi.poolId != pool && fi.poolId != -2))
    {
      if (*maxDisksP > 0)
        memset(static_cast<void *>(recsP), 0, static_cast<size_t>(*maxDisksP) * sizeof(freeInfoPerDisk));
      *timeP = 0;
      *brokenP = nRegions;
      err = E_AGAIN;
    }
    else
    {
      // No more than the figures hold from lowDisk on.
      if (*maxDisksP > fi.nDisks - lowDisk)
        *maxDisksP = fi.nDisks - lowDisk;
      if (*maxDisksP > 0)
        memcpy(static_cast<void *>(recsP), &fi.perDiskP[lowDisk],
               static_cast<size_t>(*maxDisksP) * sizeof(freeInfoPerDisk));
      *timeP = fi.time;
      *brokenP = fi.err;
    }
  }
  if (err == E_AGAIN)
    clientStats.freeInfoEAgain++;
  else if (err != E_OK)
    clientStats.freeInfoErrors++;
  allocMutex.release();
  return err;
}

Errno SGAllocMap::getFreeInfoForOneDisk(int diskIndex, freeInfoPerDisk *recP)
{
  memset(static_cast<void *>(recP), 0, sizeof *recP);
  int one = 1;
  AMRealTime t = 0;
  int32_t broken = 0;
  Errno err = getFreeInfoForSomeDisks(poolId, diskIndex, &one, recP, &t, &broken, 1, 1);
  if (err != E_OK)
    memset(static_cast<void *>(recP), 0, sizeof *recP);
  return err;
}

int64_t SGAllocMap::getDiskFreeSpace(int diskIndex)
{
  freeInfoPerDisk rec;
  return getFreeInfoForOneDisk(diskIndex, &rec) == E_OK ? rec.fullblocks : 0;
}

void SGAllocMap::setFreeInfoForAllDisks(int32_t pool, AMRealTime time, int n, const freeInfoPerDisk *recs,
                                        int32_t broken)
{
  if (n < 0)
    return;
  allocMutex.acquire();
  if (n != freeInfo.nDisks || freeInfo.perDiskP == nullptr)
  {
    // One record at least, so that figures of no disk still count as held.
    freeInfoPerDisk *newP = new (std::nothrow) freeInfoPerDisk[static_cast<size_t>(n > 0 ? n : 1)];
    if (newP == nullptr)
    {
      allocMutex.release();
      return;
    }
    freeInfo.perDiskP.reset(newP);
    freeInfo.nDisks = n;
  }
  if (n > 0)
    memcpy(static_cast<void *>(freeInfo.perDiskP.get()), recs, static_cast<size_t>(n) * sizeof(freeInfoPerDisk));
  freeInfo.time = time;
  freeInfo.err = broken;
  freeInfo.vers = dataVersionOf(this);
  freeInfo.per = syncPeriodOf(this);
  freeInfo.poolId = pool;
  allocMutex.release();
}

void SGAllocMap::displayFreeInfo() const
{
  const FreeInfo &fi = freeInfo;
  char t[64];
  dprintf("freeInfoPerDisk: time %s per %d vers %d nDisks %d err %d\n", printAMRealTime(fi.time, t, sizeof t), fi.per,
          fi.vers, fi.nDisks, fi.err);
  dprintf("  poolId %d isValid %d isStale %d isRunning %d isRequested %d\n", fi.poolId,
          fi.vers == dataVersionOf(this) ? 1 : 0, fi.per + 1 < syncPeriodOf(this) ? 1 : 0, freeSpaceRecoveryRunning,
          fi.isRequested);
  dprintf("  flushHelpersRunning %d max %d\n", flushHelpersRunning, maxFlushHelpers);
  if (fi.perDiskP == nullptr)
  {
    dprintf("  freeInfoPerDiskP is NULL\n");
    return;
  }
  for (int i = 0; i < fi.nDisks; i += 4)
  {
    long long v[8] = {};
    for (int k = 0; k < 4 && i + k < fi.nDisks; k++)
    {
      v[2 * k] = fi.perDiskP[i + k].fullblocks;
      v[2 * k + 1] = fi.perDiskP[i + k].subblocks;
    }
    dprintf("  [%d]:  %lld,%lld  %lld,%lld  %lld,%lld  %lld,%lld\n", i, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
            v[7]);
  }
}
