// A pool map's periodic sync and its ring of per-period samples
// (SGAllocMap.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

enum HistCount
{
  hOwned,
  hOwnedFree,
  hActive,
  hLocalActive,
  hLocalAlloc,
  hLocalDealloc,
  hLocalExtern,
  hViaActive,
  hViaExcl,
  hViaAlloc,
  hViaDealloc,
  hRemote,
  hRemoteActive,
  hRemoteValid,
  hRemoteInvalid,
  hRemoteFailed,
  hReqs,
  hRel,
  hRev,
  hQFree,
  hQRemote,
};

AMRealTime timeOfDay()
{
  HiResTime now;
  return kxGetTimeOfDay(&now) == 0 ? static_cast<AMRealTime>(now.tv_sec) : 0;
}

}  // namespace

// Records the lists in the current entry and opens the next one now.
void SGAllocMap::closeHistEntry()
{
  HistEntry &cur = hist[histIndex];
  cur.counts[hOwned] = ownedRegions.nRegions;
  cur.counts[hOwnedFree] = freeRegions.nRegions;
  cur.counts[hActive] = regionsActive;
  cur.counts[hRemote] = remoteRegions.nRegions;
  regionsActive = 0;
  histIndex = (histIndex + 1) % HistEntries;
  hist[histIndex] = HistEntry();
  hist[histIndex].stamp = timeOfDay();
}

void SGAllocMap::resetHist()
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "allocMutex.isLockedByCaller()");
  for (HistEntry &e : hist)
    e = HistEntry();
  histIndex = 0;
  closeHistEntry();
}

Errno SGAllocMap::sync(int flags)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  allocMutex.acquire();
  // The set's period, which advances only in the set's sync right before
  // it syncs the maps: the periods of reports, region use and cursors are
  // taken from this copy.  Left behind, every region reported once would
  // wait on the changed list for good.
  if (const SGAllocSet *setP = sgP != nullptr ? sgP->allocSetP.get() : nullptr)
    syncPeriod = __atomic_load_n(&setP->syncPeriod, __ATOMIC_RELAXED);
  // The manager sizes its hand-outs by the regions used in the period
  // just ended (the client status every report carries).
  activeLastPeriod = regionsActive;
  closeHistEntry();
  allocMutex.release();

  // The queued frees first, so that their regions' new free space is on
  // the changed list that the report below carries to the manager; then
  // regions whose summaries a new allocation-data version made stale.
  Errno err = flushDeallocQueue(flags);
  Errno revalidated = revalidateOwnedList();
  if (err == E_OK)
    err = revalidated;
  // Without a known manager there is no one to report to, and a request
  // would wait for one to be appointed: the regions stay on the changed
  // list for the next sync, or for the new manager's recovery, which asks
  // for every one of them.
  NodeAddr mgr;
  int change = 0;
  currentAllocMgr(&mgr, &change);
  const bool haveMgr = !(mgr == NodeAddr());
  if (haveMgr)
  {
    Errno flushed = flushChangedList(0, 0, (flags & SyncSendIfEmpty) ? 1 : 0);
    if (err == E_OK)
      err = flushed;
  }

  if (flags & ReduceBySync)
  {
    deallocMutex.acquire();
    deltaList.reduce();
    deallocMutex.release();
  }

  allocMutex.acquire();
  // With no region left to report, the local changes that nothing carries
  // any more (a relinquish the manager did not take, whose region it
  // recounts) leave; kept, they would stay on top of the manager's figures
  // for good.
  if (changedRegions.nRegions == 0 && deletedRegions.nRegions == 0)
    dropUnreportedStatChanges();
  if (maxRegionsForAlloc < MaxAllocRegions)
    maxRegionsForAlloc = MaxAllocRegions;
  for (auto &c : allocCursors)
    if (c != nullptr)
      c->allocShipNode = NodeAddr();
  if ((flags & ReduceBySync) && haveMgr)
  {
    reduceOwnedList(ReduceBySync);
    reduceRemoteList(ReduceBySync);
  }
  allocMutex.release();
  return err;
}

void SGAllocMap::dropUnreportedStatChanges()
{
  // Only what nothing carries: a region's change not yet on the changed
  // list, one of a region left off it while its figures are rebuilt, and
  // one in a report on its way are settled by their own reports.
  SGAllocSet::classMutex().acquire();
  const int64_t data = uncarriedData, meta = uncarriedMeta;
  uncarriedData = uncarriedMeta = 0;
  SGAllocSet::classMutex().release();
  updateStatCounters(nullptr, -data, -meta);
}

void SGAllocMap::displayHist() const
{
  const char *poolNm = poolName();
  dprintf("\nSpace allocation histogram for %s poolId %d '%s':\n", sgP != nullptr ? sgP->getName() : "", poolId,
          poolNm);
  for (int k = 0; k < HistEntries; k++)
  {
    const HistEntry &e = hist[(histIndex - k + HistEntries) % HistEntries];
    if (e.stamp == 0)
      continue;
    const int32_t *c = e.counts;
    char t[64];
    dprintf("  %s nReg owned %d w/free %d active %d\n", printAMRealTime(e.stamp, t, sizeof t), c[hOwned],
            c[hOwnedFree], c[hActive]);
    dprintf("      nRemote %d active %d valid %d invalid %d failed %d\n", c[hRemote], c[hRemoteActive],
            c[hRemoteValid], c[hRemoteInvalid], c[hRemoteFailed]);
    dprintf("      nLocal active %d alloc %d dealloc %d extern %d\n", c[hLocalActive], c[hLocalAlloc],
            c[hLocalDealloc], c[hLocalExtern]);
    dprintf("      nLocal via remote active %d excl %d alloc %x deal %d\n", c[hViaActive], c[hViaExcl],
            static_cast<unsigned>(c[hViaAlloc]), c[hViaDealloc]);
    dprintf("      nReqs %d rel %d rev %d qFre %d qRem %d\n", c[hReqs], c[hRel], c[hRev], c[hQFree], c[hQRemote]);
  }
  dprintf("\n");
}
