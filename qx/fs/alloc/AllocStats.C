// Allocation statistics: a pool map's counters and their display, and the
// allocation map set's free-space figures and the dumps that walk its
// maps (SGAllocMap.h, SGAllocSet.h).
#include <iterator>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const MutexName SGAllocMapClassMutexName = 98;  // "SGAllocMap class mutex"

// Clears a counter group but for the counts of threads inside an
// operation now; their maxima start again from those counts.
template <class T, class Keep>
void clearKeeping(T *statsP, Keep keep)
{
  T saved = *statsP;
  *statsP = T();
  keep(saved, *statsP);
}

void keepRunning(int32_t now, int32_t *runP, int32_t *maxP)
{
  *runP = now;
  *maxP = now;
}

// The stripe selection lines of one kind.
void displayStripe(const char *kind, const SGAllocMap::StripeStats &s)
{
  auto avg = [&s](int64_t a) { return s.calls == 0 ? 0.0 : static_cast<double>(a) / s.calls; };
  auto pct = [](int64_t a, int64_t b) { return b == 0 ? 0 : static_cast<int>(a * 100 / b); };
  dprintf("        %s stripe calls %d regs %lld/%lld avg %f (%d%%)\n", kind, s.calls, static_cast<long long>(s.regs),
          static_cast<long long>(s.regsPossible), avg(s.regs), pct(s.regs, s.regsPossible));
  dprintf("        %s stripe fgs %lld/%lld avg %f (%d%%) disks %lld/%lld avg %f (%d%%)\n", kind,
          static_cast<long long>(s.fgs), static_cast<long long>(s.fgsPossible), avg(s.fgs), pct(s.fgs, s.fgsPossible),
          static_cast<long long>(s.disks), static_cast<long long>(s.disksPossible), avg(s.disks),
          pct(s.disks, s.disksPossible));
}

void displayReduce(const char *label, const char *what, int32_t calls, int32_t running, const SGAllocMap::ReduceStats &r)
{
  dprintf("  %s %d running %d max %d %s %d\n", label, calls, running, r.max, what, r.count);
}

}  // namespace

// ---- A pool map's statistics

void SGAllocMap::resetStats()
{
  clearKeeping(&replicaStats, [](const EntryStats &o, EntryStats &n) {
    keepRunning(o.inProgress, &n.inProgress, &n.maxInProgress);
  });
  clearKeeping(&restrictedStats, [](const EntryStats &o, EntryStats &n) {
    keepRunning(o.inProgress, &n.inProgress, &n.maxInProgress);
  });
  clearKeeping(&deallocStats, [](const DeallocStats &o, DeallocStats &n) {
    keepRunning(o.userThreads, &n.userThreads, &n.maxUserThreads);
    keepRunning(o.remServing, &n.remServing, &n.maxRemServing);
    keepRunning(o.waitThreads, &n.waitThreads, &n.maxWaitThreads);
    keepRunning(o.all.running, &n.all.running, &n.all.max);
    keepRunning(o.helper.running, &n.helper.running, &n.helper.max);
    keepRunning(o.sync.running, &n.sync.running, &n.sync.max);
    keepRunning(o.conscript.running, &n.conscript.running, &n.conscript.max);
    keepRunning(o.alloc.running, &n.alloc.running, &n.alloc.max);
    keepRunning(o.deleteReg.running, &n.deleteReg.running, &n.deleteReg.max);
  });
  clearKeeping(&regionStats, [](const RegionOpStats &o, RegionOpStats &n) {
    keepRunning(o.localFlushes, &n.localFlushes, &n.maxLocalFlushes);
    keepRunning(o.remoteFlushes, &n.remoteFlushes, &n.maxRemoteFlushes);
  });
  clearKeeping(&recoveryStats, [](const RecoveryStats &o, RecoveryStats &n) { keepRunning(o.thds, &n.thds, &n.max); });
  clearKeeping(&cursorStats, [](const CursorStats &o, CursorStats &n) {
    keepRunning(o.searchers, &n.searchers, &n.maxSearchers);
    keepRunning(o.startWaiters, &n.startWaiters, &n.maxStartWaiters);
    keepRunning(o.searchWaiters, &n.searchWaiters, &n.maxSearchWaiters);
    n.maxActive = o.maxActive;  // the cursors open now
    n.maxInUse = o.maxInUse;
  });
  clearKeeping(&clientStats, [](const ClientStats &o, ClientStats &n) {
    keepRunning(o.localAllocThds, &n.localAllocThds, &n.maxLocalAllocThds);
    keepRunning(o.remoteAllocThds, &n.remoteAllocThds, &n.maxRemoteAllocThds);
    keepRunning(o.recvAllocThds, &n.recvAllocThds, &n.maxRecvAllocThds);
    for (auto m : {&ClientStats::reduceOwned, &ClientStats::reduceOwnedSync, &ClientStats::reduceRemote,
                   &ClientStats::reduceRemoteSync})
      keepRunning((o.*m).running, &(n.*m).running, &(n.*m).max);
  });
  reduceOwnedStarts = reduceRemoteStarts = 0;
  clientStats.reduceOwnedHelper.max = ownedRegionHelpersRunning;
  clientStats.reduceRemoteHelper.max = remoteRegionHelpersRunning;
  nSegReads = nSegWrites = nSegIOErrors = 0;
  freeListRebuilds = 0;
  entryAttempts = 0;
  statsStartTime = static_cast<AMRealTime>(SGAllocSet::secondsNow());
}

void SGAllocMap::displayStats() const
{
  const ClientStats &c = clientStats;
  const EntryStats &r = replicaStats, &x = restrictedStats;
  const DeallocStats &d = deallocStats;
  const RegionOpStats &g = regionStats;
  const RecoveryStats &v = recoveryStats;
  char node[64], since[64];
  dprintf("Stats for AllocClient for %s poolId %d at %s since %s\n", sgP != nullptr ? sgP->getName() : "", poolId,
          myAddr.tostring(node), printAMRealTime(statsStartTime, since, sizeof since));
  dprintf("  userReq allocReplica %d (%d) tooHard %d noSpace %d errors %d\n", r.calls, r.subblocks, r.tooHard,
          r.noSpace, r.errors);
  dprintf("          allocRestricted %d (%d) tooHard %d noSpace %d errors %d\n", x.calls, x.subblocks, x.tooHard,
          x.noSpace, x.errors);
  dprintf("          dealloc %d (%d) immed %d (%d) queued %d (%d) errors %d\n", d.addrs, d.addrSubblocks, d.immediate,
          d.immediateSubblocks, d.queued, d.queuedSubblocks, d.errors);
  dprintf("  local blocks allocated %d (%d) tooHard %d errors %d\n", g.allocs, g.allocSubblocks, g.tooHard,
          g.allocErrors);
  dprintf("               deallocated %d (%d) errors %d lost %d (%d)\n", g.freed, g.freedSubblocks, g.deallocErrors,
          g.lost, g.lostSubblocks);
  dprintf("        segment reads %d writes %d invalids %d errors %d\n", static_cast<int>(nSegReads),
          static_cast<int>(nSegWrites), c.segInvalids, static_cast<int>(nSegIOErrors));
  displayStripe("data", c.dataStripe);
  displayStripe("meta", c.metaStripe);
  dprintf("        regions recovered %d (thds %d max %d) failed %d\n", static_cast<int>(v.recovered), v.thds, v.max,
          static_cast<int>(v.failed));
  dprintf("        regions freeSpaceInval %d perDiskRec %d eperm %d errors %d\n", c.freeSpaceInval,
          static_cast<int>(v.perDiskRec), static_cast<int>(v.eperm), static_cast<int>(v.errors));
  dprintf("  alloc requests sent %d (%d replica %d) reqs %d\n", c.shipSent, c.shipSubblocks, c.shipReplica,
          c.shipReqs);
  dprintf("    reply tooHard %d notAlloc %d nodeFailed %d errors %d\n", c.shipTooHard, c.shipNotAlloc,
          c.shipNodeFailed, c.shipErrors);
  dprintf("  dealloc requests sent %d (%d) reqs %d\n", d.sentElems, d.sentSubblocks, d.sentReqs);
  dprintf("    reply notOwner %d notSent %d notReady %d nodeFailed %d (lost %d blk %d sub) errors %d\n",
          d.sentNotOwner, c.deallocNotSent, d.sentNotReady, d.sentNodeFailed, d.lostElems, d.lostElemSubblocks,
          d.sentErrors);
  dprintf("  userReq freeInfo %d retries %d reqs %d waits %d eAgain %d errors %d\n", c.freeInfo, c.freeInfoRetries,
          c.freeInfoReqs, c.freeInfoWaits, c.freeInfoEAgain, c.freeInfoErrors);
  dprintf("  user allocReplica thds %d max %d Restricted %d max %d\n", r.inProgress, r.maxInProgress, x.inProgress,
          x.maxInProgress);
  dprintf("       local thds %d max %d remote %d max %d recv %d max %d\n", c.localAllocThds, c.maxLocalAllocThds,
          c.remoteAllocThds, c.maxRemoteAllocThds, c.recvAllocThds, c.maxRecvAllocThds);
  dprintf("  user dealloc thds %d max %d\n", d.userThreads, d.maxUserThreads);
  dprintf("       local thds %d max %d remote %d max %d recv %d max %d\n", g.localFlushes, g.maxLocalFlushes,
          g.remoteFlushes, g.maxRemoteFlushes, d.remServing, d.maxRemServing);
  dprintf("  allocMgr requests sent %d notMgr %d errors %d updateFailed %d\n", c.mgrSent, c.mgrNotMgr, c.mgrErrors,
          c.mgrUpdateFailed);
  dprintf("    requestRegion data %d meta %d disk %d rec %d freeSpace %d\n", c.reqRegionData, c.reqRegionMeta,
          c.reqRegionDisk, c.reqRegionRec, c.reqRegionFreeSpace);
  dprintf("      reply region assigned %d ship %d tooHard %d noSpace %d errors %d\n", c.replyAssigned, c.replyShip,
          c.replyTooHard, c.replyNoSpace, c.replyErrors);
  dprintf("      reply region queryOwn %d notOwn %d errors %d eAgain %d\n", c.replyQueryOwn, c.replyNotOwn,
          c.replyQueryErrors, c.replyEAgain);
  dprintf("    queryRegion %d requests %d reply local %d remote %d retries %d fail %d errors %d\n", c.queryRegion,
          c.queryRequests, c.queryLocal, c.queryRemote, c.queryRetries, c.queryFail, c.queryErrors);
  dprintf("    updateRegion %d requests %d freeSpace %d eAcc %d errors %d\n", c.updateRegion, c.updateRequests,
          c.updateFreeSpace, c.updateEAcc, c.updateErrors);
  dprintf("    declareRegion %d requests %d errors %d\n", c.declareRegion, c.declareRequests, c.declareErrors);
  dprintf("    relinquishRegion %d requests %d freeSpace %d eAcc %d errors %d\n", c.relinquishRegion,
          c.relinquishRequests, c.relinquishFreeSpace, c.relinquishEAcc, c.relinquishErrors);
  dprintf("    freeSpaceReqs %d errors %d eAgain %d ownershipReqs %d errors %d\n", c.freeSpaceReqs, c.freeSpaceErrors,
          c.freeSpaceEAgain, c.ownershipReqs, c.ownershipErrors);
  dprintf("    updateISegment requests %d segments %d\n", c.updateISegRequests, c.updateISegSegments);
  dprintf("    openCursor requests %d errors %d close %d errors %d\n", c.openCursorRequests, c.openCursorErrors,
          c.closeCursorRequests, c.closeCursorErrors);
  dprintf("  totalRequests received %d reply notReady %d zombie %d panic %d errors %d\n", c.recvTotal, c.recvNotReady,
          c.recvZombie, c.recvPanic, c.recvErrors);
  dprintf("    beginRecover %d errors %d\n", c.beginRecover, c.beginRecoverErrors);
  dprintf("    recoverRegion %d freeSpace %d errors %d\n", c.recoverRegion, c.recoverFreeSpace, c.recoverErrors);
  dprintf("    reduceRegions %d errors %d\n", c.reduceRegions, c.reduceErrors);
  dprintf("    revokeRegions %d errors %d\n", c.revokeRegions, c.revokeErrors);
  dprintf("    allocReqs %d (%d replica %d) tooHard %d errors %d\n", c.allocReqs, c.allocReqSubblocks,
          c.allocReqReplica, c.allocReqTooHard, c.allocReqErrors);
  dprintf("    deallocReqs %d blks %d (%d) reply notOwner %d errors %d\n", c.deallocReqs, c.deallocReqBlocks,
          c.deallocReqSubblocks, c.deallocReqNotOwner, c.deallocReqErrors);
  displayReduce("reduceOwned calls", "disowned", c.reduceOwned.calls, c.reduceOwned.running, c.reduceOwned);
  displayReduce("reduceOwned helper", "disowned", reduceOwnedStarts, ownedRegionHelpersRunning, c.reduceOwnedHelper);
  displayReduce("reduceOwned sync calls", "disowned", c.reduceOwnedSync.calls, c.reduceOwnedSync.running,
                c.reduceOwnedSync);
  displayReduce("reduceRemote calls", "discarded", c.reduceRemote.calls, c.reduceRemote.running, c.reduceRemote);
  displayReduce("reduceRemote helper", "discarded", reduceRemoteStarts, remoteRegionHelpersRunning,
                c.reduceRemoteHelper);
  displayReduce("reduceRemote sync calls", "discarded", c.reduceRemoteSync.calls, c.reduceRemoteSync.running,
                c.reduceRemoteSync);
  displayCursorStats();
  dprintf("------------\n");
}

// ---- The set's free-space figures and the dumps over its maps

ThMutex &SGAllocSet::classMutex()
{
  static ThMutex m(SGAllocMapClassMutexName);
  return m;
}

Errno SGAllocSet::setStatCounters(int poolId, int64_t freeData, int64_t freeMeta, int64_t freeInodes,
                                  const AllocFiguresTime &made)
{
  LOGASSERT_TEXT(classMutex().isLockedByCaller(), "classMutex.isLockedByCaller()");
  int slot = poolId & 0xFFFF;
  // The figures come from the manager's messages.
  if (slot >= MaxAllocPools)
    return E_INVAL;
  PoolFreeSpace &p = poolFree[slot];
  if (!made.after(p.made))
    return E_OK;
  p.made = made;
  totalFree.freeData += freeData - p.freeData;
  totalFree.freeMeta += freeMeta - p.freeMeta;
  p.freeData = freeData;
  p.freeMeta = freeMeta;
  // The local changes stay: they are the ones no report has carried yet
  // (a report takes its regions' changes out as it is sent), and the
  // manager's figures may come with the answer to any request, not only
  // to the report that holds them.
  this->freeInodes = freeInodes;
  publishStatCounters();
  return E_OK;
}

void SGAllocSet::queuedDataFree(int64_t change)
{
  classMutex().acquire();
  queuedDataSubblocks += change;
  LOGASSERT(queuedDataSubblocks >= 0);
  publishStatCounters();
  classMutex().release();
}

void SGAllocSet::publishStatCounters()
{
  if (sgP == nullptr)
    return;
  // A queued free is space the maps give back at their next flush: the
  // figure is the one they will show then, not one that drops for a
  // minute after a large remove.
  const int64_t data = totalFree.freeData + totalFree.dataDelta + queuedDataSubblocks;
  __atomic_store_n(&sgP->statFreeDataSubblocks, data > 0 ? data : 0, __ATOMIC_RELAXED);
  __atomic_store_n(&sgP->statFreeInodes, freeInodes > 0 ? freeInodes : 0, __ATOMIC_RELAXED);
  static_assert(StripeGroup::kStatPools == MaxAllocPools);
  for (int i = 0; i < MaxAllocPools; i++)
  {
    const PoolFreeSpace &f = poolFree[i];
    const int64_t v[4] = {f.freeData, f.dataDelta, f.freeMeta, f.metaDelta};
    for (int k = 0; k < 4; k++)
      __atomic_store_n(&sgP->statPoolFree[i][k], v[k], __ATOMIC_RELAXED);
  }
}

Errno SGAllocSet::setAllocStatCounters(const allocStatCounters *c, const AllocFiguresTime &made)
{
  // The record comes from the manager's node: checked whole first.
  const int n = c->nPools;
  if (n < 0 || n > static_cast<int>(std::size(c->pools)))
    return E_INVAL;
  for (int i = 0; i < n; i++)
    if ((c->pools[i].poolId & 0xFFFF) >= MaxAllocPools)
      return E_INVAL;
  setMutex.acquire();
  classMutex().acquire();
  Errno err = E_OK;
  for (int i = 0; i < n && err == E_OK; i++)
    err = setStatCounters(c->pools[i].poolId, c->pools[i].freeDataSpace, c->pools[i].freeMetaSpace, c->freeInodes,
                          made);
  classMutex().release();
  setMutex.release();
  return err;
}

Errno SGAllocSet::updateLocalStatCounters(int poolId, int32_t dataChange, int32_t metaChange)
{
  LOGASSERT_TEXT(classMutex().isLockedByCaller(), "classMutex.isLockedByCaller()");
  int slot = poolId & 0xFFFF;
  if (slot >= MaxAllocPools)
    return E_INVAL;
  totalFree.dataDelta += dataChange;
  totalFree.metaDelta += metaChange;
  poolFree[slot].dataDelta += dataChange;
  poolFree[slot].metaDelta += metaChange;
  publishStatCounters();
  return E_OK;
}

void SGAllocSet::displayFreeSpace()
{
  classMutex().acquire();
  dprintf("  total free data %lld+%lld meta %lld+%lld inodes %lld\n", static_cast<long long>(totalFree.freeData),
          static_cast<long long>(totalFree.dataDelta), static_cast<long long>(totalFree.freeMeta),
          static_cast<long long>(totalFree.metaDelta), static_cast<long long>(freeInodes));
  if (queuedDataSubblocks != 0)
    dprintf("  queued free data %lld\n", static_cast<long long>(queuedDataSubblocks));
  for (int i = 0; i < MaxAllocPools; i++)
    if (poolMapP[i] != nullptr)
      dprintf("    pool[%d]: free data %lld+%lld meta %lld+%lld\n", i, static_cast<long long>(poolFree[i].freeData),
              static_cast<long long>(poolFree[i].dataDelta), static_cast<long long>(poolFree[i].freeMeta),
              static_cast<long long>(poolFree[i].metaDelta));
  classMutex().release();
}

void SGAllocSet::dump(int level)
{
  char a[40], t1[64], t2[64], ip[IPADDR_STRLEN + 8];
  dprintf("\nBlock allocation for stripe group %s:\n", sgP->getFullName());
  // Like every dump of the set, it does not wait for the set's mutex.
  const bool took = setMutex.tryAcquire();
  dprintf("  allocMgr %s change %d startMsg %s startTime %s\n", allocMgr.tostring(a), change,
          printAMTime(startMsg, t1, sizeof t1), printAMRealTime(startTime, t2, sizeof t2));
  dprintf("  allocClient ipAddr %s takeover startMsg %s startTime %s\n", IpAddr::tostring(sgP->myIpAddr, ip),
          printAMTime(takeoverStartMsg, t1, sizeof t1), printAMRealTime(takeoverStartTime, t2, sizeof t2));
  dprintf("  msgTime: %s ", printAMTime(msgTime, t1, sizeof t1));
  dprintf("  SyncPeriod %ld started at %s\n", static_cast<long>(syncPeriod),
          printAMRealTime(static_cast<AMRealTime>(syncPeriodStart), t2, sizeof t2));
  dprintf("  poolVersion %d sgVersion %d\n", poolVersion, sgP->sgDesc.diskDataVersion);
  for (int i = 0; i < MaxAllocPools; i++)
  {
    if (poolMapP[i] == nullptr)
      continue;
    const PoolAccess &pa = poolAccess[i];
    const char *state = pa.state == -1 ? "Invalid" : PoolStatusName(pa.state);
    dprintf("  pool[%d]: %s sharedInUse %d wait %d excInUse %d wait %d mapP 0x%lx%s\n", i, state, pa.sharedInUse,
            pa.sharedWait, pa.exclusiveInUse, pa.exclusiveWait,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(poolMapP[i])),
            pa.closeAtRelease ? " closed at release" : "");
  }
  if (took)
    setMutex.release();
  displayFreeSpace();
  forEachMapForDump([level](SGAllocMap *mapP) { mapP->dump(level); });
  // The inode allocation server's list grows and moves under the manager
  // mutex: it is printed only when that mutex can be had at once.
  FileSystem *fsP = sgP->fsP.get();
  AllocMgrServer *serverP = fsP != nullptr && fsP->inodeMapP != nullptr ? fsP->inodeMapP->serverP : nullptr;
  if (serverP != nullptr && sgP->allocMgrMutex.tryAcquire())
  {
    serverP->dump();
    sgP->allocMgrMutex.release();
  }
  else if (serverP != nullptr)
    dprintf("\ninode allocation server: allocMgrMutex busy\n");
}

void SGAllocSet::forEachMapForDump(const std::function<void(SGAllocMap *)> &fn)
{
  // A dump does not wait for the set's mutex; it reads what it finds.
  bool took = setMutex.tryAcquire();
  int last = maxPoolIndex;
  for (int i = 0; i <= last && i < MaxAllocPools; i++)
    if (SGAllocMap *mapP = poolMapP[i]; mapP != nullptr)
      fn(mapP);
  if (took)
    setMutex.release();
}

void SGAllocSet::resetStats()
{
  forEachMapForDump([this](SGAllocMap *mapP) {
    statsMutex.acquire();
    mapP->resetStats();
    statsMutex.release();
  });
}

void SGAllocSet::displayStats()
{
  forEachMapForDump([](SGAllocMap *mapP) { mapP->displayStats(); });
}

void SGAllocSet::dumpHist()
{
  forEachMapForDump([](SGAllocMap *mapP) { mapP->displayHist(); });
}

void SGAllocSet::dumpDealloc(int level, int statsFlag)
{
  forEachMapForDump([level, statsFlag](SGAllocMap *mapP) { mapP->dumpDealloc(level, statsFlag); });
}

void SGAllocSet::displayDeallocStats()
{
  forEachMapForDump([](SGAllocMap *mapP) { mapP->displayDeallocStats(); });
}
