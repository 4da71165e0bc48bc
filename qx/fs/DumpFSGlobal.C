// The global part of the "fs" dump (DumpFS.h): the node's cache limits and
// memory budget, the open-file, stat-cache, buffer and indirect-block
// caches, sync and cleaner state, the write-behind and prefetch lists and
// the shared hash tables.  Every value is read when it is printed, without
// locks: the lines are no snapshot.  Stored segment words are shown as the
// address they lead to, then the word itself; nothing is followed.
#include "qx/fs/DumpFS.h"

#include "qx/fs/BufferDesc.h"
#include "qx/fs/CachedInodeHeader.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/GlobalFS.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"

namespace {

// Kilobytes as the dump rounds them.
int kb(int64_t bytes)
{
  return static_cast<int>((bytes + 512) / 1024);
}

// The bytes each of `count` entries of a budget gets; 0 for no entries.
int perEntry(int64_t budget, int64_t count)
{
  return count <= 0 ? 0 : static_cast<int>(budget / count);
}

template <class T>
unsigned long shown(const SXPtr<T> &p)
{
  return reinterpret_cast<unsigned long>(p.get());
}

template <class T>
unsigned long stored(const SXPtr<T> &p)
{
  return static_cast<unsigned long>(p.stored());
}

// The dirty-steal kinds, in the order of FileHashTab::dirtyStealKinds.
const char *const kFileDirtyDetailNames[6] = {"inodeDirty", "loggedUpdates", "indDirty",
                                              "indUpdates", "dataDirty",     "dataStale"};

void dumpLimitsAndMemory(const GlobalFS *g)
{
  dprintf("  UMALLOC limits:\n");
  dprintf("    bufferDescLimit %d desired %d\n", g->bufferDescLimit, g->desiredBufferDescLimit);
  dprintf("    fileCacheLimit %d desired %d\n", g->fileCacheLimit, g->desiredFileCacheLimit);
  dprintf("    statCacheLimit %d desired %d\n", g->statCacheLimit, g->desiredStatCacheLimit);
  dprintf("    diskAddrBuffLimit %d desired %d\n", g->diskAddrBuffLimit, g->desiredDiskAddrBuffLimit);
  dprintf("\n    buffDescMem      %6d k  = %6d * %4d bytes\n", kb(g->buffDescMem), g->bufferDescLimit,
          perEntry(g->buffDescMem, g->bufferDescLimit));
  const int allocSegments = 10000;
  dprintf("    allocSegmentMem  %6d k  = %6d * %4d bytes\n", kb(g->allocSegmentMem), allocSegments,
          perEntry(g->allocSegmentMem, allocSegments));
  dprintf("    statCacheMem     %6d k  = %6d * %4d bytes\n", kb(g->statCacheMem), g->statCacheLimit,
          perEntry(g->statCacheMem, g->statCacheLimit));
  const int64_t fileMem = g->fileCacheMem;
  const int64_t small = fileMem / (g->openFileMemSize + 512);
  const int64_t large = fileMem / (g->openFileMemSize + 4096);
  dprintf("    fileCacheMem     %6d k  = %6d * %4d bytes (inode size %d)\n", kb(fileMem), static_cast<int>(small),
          perEntry(fileMem, small), 512);
  dprintf("                     %6s    = %6d * %4d bytes (inode size %d)\n", "", static_cast<int>(large),
          perEntry(fileMem, large), 4096);
  dprintf("                     %6s      (openFileMemSize = %d + inode size)\n", "", g->openFileMemSize);
  dprintf("    diskAddrBufMem   %6d k  = %6d * %4d bytes\n", kb(g->diskAddrBufMem), g->diskAddrBuffLimit,
          perEntry(g->diskAddrBufMem, g->diskAddrBuffLimit));
  const SharedSeg *segP = SharedSegmentValid ? shSeg() : nullptr;
  dprintf("    otherMem         %6d k  =  10%% of %dK\n", kb(g->otherMem),
          segP != nullptr ? segP->unpinnedMallocPool.memUsageHardLimit / 1024 : 0);
  dprintf("    mdTemp mem       %6d k\n", segP != nullptr ? kb(segP->ephemeralMallocPool.bytesCommitted) : 0);
}

void dumpOpenFiles(const GlobalFS *g, const FileHashTab *htP)
{
  const int inUse = htP != nullptr ? htP->nRegularInUse : 0;
  const int free = htP != nullptr ? htP->nRegularFree : 0;
  dprintf("  OpenFile counts: total created %d (in use %d, free %d)\n", inUse + free, inUse, free);
  dprintf("    cached %d, open %d+%d, cache limit %d (min %d, max %d), eff limit %d\n", g->nCachedFiles,
          g->nOpenFiles[0], g->nOpenFiles[1], g->fileCacheLimit, g->fileCacheMin, g->fileCacheMax,
          getEffFileCacheLimit());
  dprintf("  fileCacheMemUsed %d, openFileMemUsed %d, limit %d, eff limit %d\n", g->fileCacheMemUsed,
          g->openFileMemUsed, static_cast<int>(g->fileCacheMem), static_cast<int>(getEffFileCacheMemLimit()));
  if (htP != nullptr)
  {
    dprintf("    stats: steals %d (clean %d, dirty %d)\n", htP->nStealsForNew, htP->nStealsForNew - htP->nDirtySteals,
            htP->nDirtySteals);
    dprintf("      dirty steal details: ");
    for (int i = 0; i < 6; i++)
      dprintf("%s %d%s", kFileDirtyDetailNames[i], htP->dirtyStealKinds[i], i < 5 ? ", " : "\n");
  }
  dprintf("      create cached file reuse %d\n", g->createCachedFileReuse);
  dprintf("  OpenFile cleaner stats:\n");
  if (htP != nullptr)
  {
    dprintf("    last dirty steals %d totalFileCleaners %d\n", htP->dirtyStealsAtLastClean, htP->totalFileCleaners);
    dprintf("    clean files moved to clean1 %d to clean2 %d\n", htP->movedToList1[0], htP->movedToList2[0]);
    dprintf("    dirty files moved to clean1 %d to clean2 %d\n", htP->movedToList1[1], htP->movedToList2[1]);
  }
  dprintf("  Current/max background file deletion threads: %d/%d\n",
          __atomic_load_n(&g->nBackgroundDeletions, __ATOMIC_RELAXED), maxBackgroundDeletionThreads);
  const int cInUse = htP != nullptr ? htP->nCompactInUse : 0;
  const int cFree = htP != nullptr ? htP->nCompactFree : 0;
  dprintf("  StatCache counts: total created %d (in use %d, free %d)\n", cInUse + cFree, cInUse, cFree);
  dprintf("    cached %d, cache limit %d (min %d, max %d)\n", cInUse, htP != nullptr ? htP->maxCompact : 0, 0,
          g->statCacheLimit);
  if (htP != nullptr)
    dprintf("    stats: inserts %d steals %d hits %d expands %d revokes %d uses %d\n", htP->cInserts, htP->cSteals,
            htP->cHits, htP->cExpands, htP->cRevokes, htP->cMadeValid);
  const int32_t *c = g->daBufCompactStats;
  const int32_t *e = g->daBufExpandStats;
  dprintf("    DiskAddrBuff compact: inval %d no ptrs %d compl %d complX %d\n", c[civNone], c[civHeader],
          c[civComplete], c[civCompleteX]);
  dprintf("                  expand: inval %d no ptrs %d compl %d complX %d\n", e[civNone], e[civHeader],
          e[civComplete], e[civCompleteX]);
}

void dumpBuffersAndSync(const GlobalFS *g)
{
  const SharedHashTab *bufP = g->BufferHTP.get();
  const int bInUse = bufP != nullptr ? bufP->nRegularInUse : 0;
  const int bFree = bufP != nullptr ? bufP->nRegularFree : 0;
  dprintf("  BufferDesc counts: total created %d (in use %d, free %d)\n", bInUse + bFree, bInUse, bFree);
  dprintf("    cached %d cache limit %d syncNum %d\n", __atomic_load_n(&g->nCachedBufferDescs, __ATOMIC_RELAXED),
          g->bufferDescLimit, g->syncNum);
  const SharedHashTab *indP = g->IndBlockHTP.get();
  const int iInUse = indP != nullptr ? indP->nRegularInUse : 0;
  const int iFree = indP != nullptr ? indP->nRegularFree : 0;
  dprintf("  indBlockDesc counts: total created %d (in use %d, free %d)\n", iInUse + iFree, iInUse, iFree);
  dprintf("    cached %d cache limit %d pseudo %d\n", g->nCachedIndBlocks, g->indBlockLimit, g->nPseudoIndBlocks);
  dprintf("  syncRequested %d syncInProgress %d\n", g->syncRequested, g->syncInProgress);
  const int pass = g->syncPass;
  dprintf("  syncIteration %d %s: pass %d  files checked %d flushed %d\n", g->syncIteration,
          pass != 0 ? "running" : "complete", pass, g->syncFilesChecked, g->syncFilesFlushed);
  dprintf("  dirtyListHeadP 0x%lX (0x%lX) dirtyListTailP 0x%lX (0x%lX)\n", shown(g->dirtyListHeadP),
          stored(g->dirtyListHeadP), shown(g->dirtyListTailP), stored(g->dirtyListTailP));
  dprintf("  numBufsOnDirtyList[0 1] = [%d %d] bufferDirtyListChangeCount %d\n", g->numBufsOnDirtyList[0],
          g->numBufsOnDirtyList[1], g->bufferDirtyListChangeCount);
  dprintf("  nCleanerThreads %d nAvailableDisksInUse %d\n", g->nCleanerThreads, g->nAvailableDisksInUse);
  dprintf("  dirtyBufPctLimit %d maxDirtyBuffers %d\n", g->dirtyBufPctLimit, g->maxDirtyBuffers);
  char t1[22], t2[22];
  dprintf("  lastSyncRequestTime %s lastEndSyncTime %s\n", g->lastSyncRequestTime.asString(t1, sizeof t1),
          g->lastEndSyncTime.asString(t2, sizeof t2));
  dprintf("  smoothedSyncInterval %.9lf nBuffersToCleanBeforeNextSync %d\n", g->smoothedSyncInterval,
          g->nBuffersToCleanBeforeNextSync);
  dprintf("  becomeCleaner calls %d, returned too many threads %d\n", g->becomeCleanerCalls, g->becomeCleanerTooMany);
  dprintf("  moreCleaningNeeded calls %d\n", g->moreCleaningCalls);
  dprintf("    returned over threshhold %d, returned over fract %d\n", g->moreCleaningOverThreshold,
          g->moreCleaningOverFract);
  dprintf("    returned none dirty %d\n", g->moreCleaningNoneDirty);
  dprintf("    returned sync running %d\n", g->moreCleaningSyncRunning);
  dprintf("    returned behind %d, returned not behind %d\n", g->moreCleaningBehind, g->moreCleaningNotBehind);
}

void dumpListsAndTables(const GlobalFS *g)
{
  dprintf("  doneListHeadP 0x%lX (0x%lX) doneListTailP 0x%lX (0x%lX)\n", shown(g->doneListHeadP),
          stored(g->doneListHeadP), shown(g->doneListTailP), stored(g->doneListTailP));
  dprintf("  wbListHeadP 0x%lX (0x%lX) wbListTailP 0x%lX (0x%lX)\n", shown(g->wbListHeadP), stored(g->wbListHeadP),
          shown(g->wbListTailP), stored(g->wbListTailP));
  dprintf("  gblPrefetchThreadWaitList: headP 0x%lX (0x%lX) tailP 0x%lX (0x%lX) nElements %d\n",
          shown(g->prefetchWaitHeadP), stored(g->prefetchWaitHeadP), shown(g->prefetchWaitTailP),
          stored(g->prefetchWaitTailP), g->prefetchWaitLen);
  dprintf("  nPrefetchThreads: waiting %d looking %d prefetching %d writing %d total %d\n",
          g->nPrefetchThreadsWaiting, g->nPrefetchThreadsLooking, g->nPrefetchThreadsPrefetching,
          g->nPrefetchThreadsWriting, g->nPrefetchThreadsTotal);
  dprintf("  lastWasWB %d\n", g->lastWasWB);
  dprintf("  AllocRegionHTP 0x%lX\n", stored(g->AllocRegionHTP));
  dprintf("  InodeAllocHTP 0x%lX OpenFileHTP 0x%lX\n", stored(g->InodeAllocHTP), shown(g->OpenFileHTP));
  dprintf("  BufferHTP 0x%lX", shown(g->BufferHTP));
  dprintf(" IndBlockHTP 0x%lX ", shown(g->IndBlockHTP));
  dprintf(" FilesetHTP 0x%lX ", shown(g->FilesetHTP));
  dprintf("\n");
  dprintf("  stolenFlushVersion %lld\n", static_cast<long long>(g->stolenFlushVersion));
}

}  // namespace

void dumpGlobalFS(const GlobalFS *g)
{
  dumpLimitsAndMemory(g);
  dumpOpenFiles(g, static_cast<const FileHashTab *>(g->OpenFileHTP.get()));
  dumpBuffersAndSync(g);
  dumpListsAndTables(g);
  SharedHashTab::shtDump(2, 0, 0);
}
