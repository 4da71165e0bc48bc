// The allocation sections of the dump command: the allocation map sets
// and deallocation queues of the file systems mounted here, and the
// allocation managers this node runs.
#include <stdint.h>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The allocation set of each file system mounted here: the close of a
// file system deletes its set under the table's mutex, which the walk
// holds, so the set stays while it is printed.
template <typename Fn>
void forEachMountedAllocSet(Fn fn)
{
  forEachOpenFileSystem([&](StripeGroup *sgP) {
    if (SGAllocSet *setP = sgP->allocSetP.get())
      fn(setP);
  });
}

// count * 100 / total, 0 without a total.
int allocDumpShare(int32_t count, int32_t total)
{
  return total <= 0 ? 0 : static_cast<int>(static_cast<int64_t>(count) * 100 / total);
}

// The request statistics of a manager, read without its mutex: figures
// may be in the middle of a change.  Where the manager keeps no counter of
// a kind the line shows 0 (regions not noticed or stale, stale free-space
// requests, the last times); the pools' counters are summed; a request's
// time is spent waiting for a collection or running one, so the requests'
// total is the two totals together.
void allocMgrDumpStats(AllocManager *amP)
{
  int32_t fenced = 0, broken = 0, reduces = 0, revokes = 0, freeInfoRevokes = 0;
  for (AllocManagerPool *poolP : amP->perPoolP)
    if (poolP != nullptr)
    {
      fenced += poolP->nRegionsFenced;
      broken += poolP->nBrokenReports;
      reduces += poolP->nReduceSent;
      revokes += poolP->nRevokesSent;
      freeInfoRevokes += poolP->nFreeInfoRevokes;
    }
  const int32_t recoveries = amP->nFullRecoveries + amP->nPoolRecoveries + amP->nPoolRecoveriesWorking;
  const auto &fi = amP->freeInfoStats;
  const AllocMgrCursors &c = amP->cursors;
  StripeGroup *sgP = amP->sgP;
  dprintf("\nStatistics for Allocation Manager for %s since %s\n", sgP != nullptr ? sgP->getName() : "NULL",
          printAMRealTime(amP->startTime));
  dprintf("  nRecovery %d complete %d configChanges %d\n", recoveries, amP->nRecoveriesCompleted,
          amP->nConfigChanges);
  dprintf("  nNodeFailures %d recoveries %d\n", amP->nNodeFailures, amP->nNodesRecovered);
  dprintf("  nRegionFailed %d notNoticed %d stale %d broken %d\n", fenced, 0, 0, broken);
  dprintf("  nRecovery %d nFreeSpace %d nReduce %d nRevoke %d\n", recoveries, fi.reqs, reduces, revokes);
  dprintf("  nCursorsActive %d max %d/%d maxInUse %d\n", c.nCursorsActive, c.max, AllocMgrCursors::NSlots,
          c.maxInUse);
  dprintf("  nOpenReqs %d nDisks %d nWait %d nOpens %d\n", c.nOpenReqs, c.nDisks, c.nWait, c.nOpens);
  dprintf("  nRegionReqs %d inval %d eAgain %d allocShip %d noSpace %d\n", amP->nRegionReqs, amP->nRegionInval,
          amP->nRegionEAgain, amP->nRegionAllocShip, amP->nRegionNoSpace);
  dprintf("  nCloseReqs %d nAccess %d nInvalid %d nInactive %d\n", c.nCloseReqs, c.nAccess, c.nInvalid,
          c.nInactive);
  const int32_t reuse = fi.cachedByPeriod + fi.cachedByTime;
  dprintf("  nFreeInfoRequests %d wait %d (%d%%) reuse %d (%d%%) stale %d (%d%%) comp %d (%d%%)\n", fi.reqs,
          fi.waited, allocDumpShare(fi.waited, fi.reqs), reuse, allocDumpShare(reuse, fi.reqs), 0, 0,
          fi.collections, allocDumpShare(fi.collections, fi.reqs));
  dprintf("  nFreeInfoThreads %d max %d waiting %d max %d\n", fi.concurrent, fi.maxConcurrent, fi.waiters,
          fi.maxWaiters);
  allocDumpTimed("comp", fi.collections, fi.runTime, 0);
  allocDumpTimed("wait", fi.waited, fi.waitTime, 0);
  allocDumpTimed("reqs", fi.reqs, fi.runTime + fi.waitTime, 0);
  dprintf("  nFreeInfo recoverReqs %d revokeReqs %d EAgain %d errors %d\n", amP->nPoolRecoveriesWorking,
          freeInfoRevokes, fi.eAgain, fi.errors);
}

}  // namespace

void allocDumpTimed(const char *what, int32_t count, int64_t totalNs, int64_t lastSecs)
{
  const int64_t ns = totalNs < 0 ? 0 : totalNs;
  const int64_t secs = ns / 1000000000;
  const HiResTime total(static_cast<uint32_t>(secs > UINT32_MAX ? UINT32_MAX : secs),
                        static_cast<uint32_t>(ns % 1000000000));
  const HiResTime last(static_cast<uint32_t>(lastSecs < 0 ? 0 : lastSecs > UINT32_MAX ? UINT32_MAX : lastSecs), 0u);
  char totalText[22], lastText[22];
  (void)total.asString(totalText, sizeof totalText);
  (void)last.asString(lastText, sizeof lastText);
  const int64_t avg = count > 0 ? ns / count : 0;
  dprintf("  nFreeInfo %s %d total %s avg %u.%09d last %s\n", what, count, totalText,
          static_cast<uint32_t>(avg / 1000000000), static_cast<int>(avg % 1000000000), lastText);
}

void AllocManager::displayHist() const
{
  dprintf("\nAllocation Manager histogram for stripe group %s:\n", sgP != nullptr ? sgP->getName() : "NULL");
  const int cur = hist.index >= 0 && hist.index < HistEntries ? hist.index : 0;
  char t[64];
  for (int i = 0; i < HistEntries; i++)
  {
    const int32_t *e = hist.entries[(cur - i + HistEntries) % HistEntries];
    if (e[HistTime] == 0)
      continue;
    dprintf("  %s nClients %d active %d ship %d\n", printAMRealTime(e[HistTime], t, sizeof t), e[HistClients],
            e[HistActiveClients], e[HistShipClients]);
    dprintf("      nRegs free %d avail %d active %d full %d\n", e[HistFreeRegs], e[HistAvailRegs],
            e[HistActiveRegs], e[HistFullRegs]);
    dprintf("      nReg req %d rel %d rev %d fail %d qFre %d qRem %d\n", e[HistRegionsGranted],
            e[HistRegionsReleased], e[HistRevokes], e[HistFailed], e[HistQueryFree], e[HistQueryRemote]);
  }
  dprintf("\n");
}

void AllocMgrDump(int level, int stats, int hist)
{
  // A manager goes at its last use reference, which need not be taken
  // under the table's mutex: the dump holds one of its own.
  SGTableMutex().acquire();
  for (StripeGroup *sgP : StripeGroupCfg::stripeGroupP)
  {
    if (sgP == nullptr || sgP->allocManagerP.isNull())
      continue;
    Errno err = E_OK;
    AllocManager *amP = accessAllocManager(sgP, 0, &err);
    if (amP == nullptr)
      continue;
    if (level > 0)
      amP->display(level - 1);
    if (stats > 0)
      allocMgrDumpStats(amP);
    if (hist > 0)
      amP->displayHist();
    releaseAllocManager(sgP, 0);
  }
  SGTableMutex().release();
}

void PVXDumpAlloc(int mapLevel, int stats, int hist)
{
  forEachMountedAllocSet([=](SGAllocSet *setP) {
    if (mapLevel > 0)
      setP->dump(mapLevel - 1);
    if (stats > 0)
      setP->displayStats();
    if (hist > 0)
      setP->dumpHist();
  });
}

void PVXDumpDealloc(int level, int stats)
{
  forEachMountedAllocSet([=](SGAllocSet *setP) { setP->dumpDealloc(level, stats); });
}

void allocDumpClassInit()
{
  allocDumpP = PVXDumpAlloc;
  deallocDumpP = PVXDumpDealloc;
  allocMgrDumpP = AllocMgrDump;
}
