// The file-system layer's node-wide state: one GlobalFS record in the
// shared segment, reached from the root record's gblFSP word.  It holds the
// cache limits and memory budgets derived at start-up, the global dirty,
// done and write-behind lists of buffer descriptors, the sync number and
// sync timing, the prefetch worker counts and the six cache tables.  The
// daemon builds it (PVXInit); the module reads and changes the dirty list
// and the counters named below through this one definition.
//
//   +0   globalMutex "FS global"        +24  freeOpenInstP
//   +28  file-cache counts and limits   +64  fileCacheMem (i64)
//   +80  stat cache, flushed-data target
//   +92  nCachedBufferDescs (atomic)    +96  bufferDescLimit, desired
//   +100 disk-address buffer limits     +112 indirect-block counts
//   +116 nPinnedOpenFiles (atomic)
//   +128 buffDescMem ... otherMem (5 x i64)
//   +168 syncNum                        +172 dirtyListHeadP, dirtyListTailP
//   +180 dirtyListMutex (24)            +204 numBufsOnDirtyList[2]
//   +212 bufferDirtyListChangeCount     +216 cleaner threads and disks
//   +224 dirtyBufPctLimit, maxDirtyBuffers
//   +236 sync timing and control        +296 syncCond "WaitSyncCondvar"
//   +312 prefetchListMutex (24)         +336 prefetchWorkerCond
//   +352 prefetchWorkPending            +356 done and write-behind list ends
//   +372 prefetch wait list             +384 prefetch worker counts
//   +408 freePrefetchSpecsP             +412 the six cache tables
//   +440 stolenFlushVersion (i64)       +448 DM sessions, mutex, condition
//   +492 file age limits                +500 ioHistoryP
//   +508 sync pass and cleaner counters +564 syncWatchdogCond +584 bxpmonStats
//   +680 histogramControlP[5]           +700 graceWord
//   +704 the node's session list, its counts and cached-token list
//   +724 disk-address buffer compact and expand counters (4 each)
//   (760 bytes with the tail padding)
//
// Every pointer is a 4-byte stored word (SXPtr).  Locks: dirtyListMutex
// guards the dirty list and its counts; prefetchListMutex the done and
// write-behind lists, buffer ownership and the prefetch counts; the global
// mutex the free open instances and sync.  nCachedBufferDescs changes only
// by atomic operations (the module binds descriptors too).
#ifndef QX_FS_GLOBALFS_H
#define QX_FS_GLOBALFS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/stripe/BxpmonFSStats.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

class BufferDesc;
struct dmCachedSessionTokensList;
struct dmSessionLocatorAndInfo;
class OpenInstance;
class SharedHashTab;
class BufferHashTab;
class Bxpmon_HistogramControl;

// The configuration the cache limits come from (keys "pagepool",
// "maxBufferDescs", "maxFilesToCache", "maxStatCache", "maxDiskAddrBuffs",
// "flushedDataTarget", "maxInodeDeallocHistory", "maxInodeDeallocPrefetch",
// "maxblocksize"), and the facts of the unpinned pool they are budgeted
// in.  Tests fill both by hand.
struct FSCacheConfig
{
  int64_t pagePoolBytes = 67108864;
  int maxBufferDescs = -1;
  int maxFilesToCache = 1000;
  int maxStatCache = -1;
  int maxDiskAddrBuffs = -1;
  int flushedDataTarget = 32;
  int maxInodeDeallocHistory = 0;
  int maxInodeDeallocPrefetch = 8;
  int64_t maxBlockSize = 1048576;
};

struct FSPoolFacts
{
  int64_t poolBytes;      // P: the unpinned pool's size
  int blockOverhead;      // O: bytes of a block's header and trailer
  int minBlockLen;        // B: the smallest block the pool hands out
  int64_t ephemeralBytes; // the ephemeral pool's size
};

// The limits and budgets derived from them.  memShort: the budget leaves no
// room for any descriptor (the daemon must end).
struct FSCacheLimits
{
  int bufferDescLimit;
  int desiredBufferDescLimit;
  int fileCacheLimit;
  int desiredFileCacheLimit;
  int fileCacheMax;
  int fileCacheMin;
  int statCacheLimit;
  int desiredStatCacheLimit;
  int diskAddrBuffLimit;
  int desiredDiskAddrBuffLimit;
  int flushedDataTarget;
  int indBlockLimit;
  int maxInodeDeallocHistory;
  int maxInodeDeallocPrefetch;
  int openFileMemSize;
  int64_t buffDescMem;
  int64_t allocSegmentMem;
  int64_t statCacheMem;
  int64_t diskAddrBufMem;
  int64_t otherMem;
  int64_t fileCacheMem;
  int maxDirtyBuffers;
  int hashBuckets;  // of the buffer hash table
  bool memShort;
};

// The pool cost of the objects the budget counts (the pool's cost of an
// object of n bytes is the larger of B and O + n).
struct FSObjectSizes
{
  int bufferDesc;      // a buffer descriptor
  int bufferHeader;    // its small companion: the page pool's buffer header
  int openFileObjs[6]; // one cached file: the open file and five companions
  int statCacheEntry;  // a compacted file
  int diskAddrBuff;    // one element of the "DiskAddrBuff" subpool
};
FSObjectSizes fsObjectSizes();

const int MAX_RESERVED_BUF_DESCRIPTORS = 256;
const int MIN_BUFFER_DESCS = 512;
const int ALLOC_SEGMENTS_BUDGETED = 20000;

// The whole derivation, without side effects.
FSCacheLimits computeCacheLimits(const FSCacheConfig &cfg, const FSPoolFacts &pool,
                                 const FSObjectSizes &sizes);
// (page pool / maximum block size) / 2, at least 10.
int maxDirtyBuffersFor(int64_t pagePoolBytes, int64_t maxBlockSize);

class GlobalFS
{
 public:
  ThMutex globalMutex;
  SXPtr<OpenInstance> freeOpenInstP;
  int32_t nCachedFiles;
  int32_t fileCacheLimit;
  int32_t desiredFileCacheLimit;
  int32_t fileCacheMax;
  int32_t fileCacheMin;
  int32_t nOpenFiles[2];
  int32_t openFileMemSize;
  int32_t createCachedFileReuse;  // "create cached file reuse": creates that found the file cached
  int64_t fileCacheMem;
  int32_t fileCacheMemUsed;
  int32_t openFileMemUsed;
  int32_t statCacheLimit;
  int32_t desiredStatCacheLimit;
  int32_t flushedDataTarget;
  int32_t nCachedBufferDescs;
  int32_t bufferDescLimit;
  int32_t desiredBufferDescLimit;
  int32_t diskAddrBuffLimit;
  int32_t desiredDiskAddrBuffLimit;
  int32_t nCachedIndBlocks;
  int32_t indBlockLimit;
  int32_t nPseudoIndBlocks;
  int32_t nPinnedOpenFiles;  // open files held by lock tables (atomic)
  int64_t buffDescMem;
  int64_t allocSegmentMem;
  int64_t statCacheMem;
  int64_t diskAddrBufMem;
  int64_t otherMem;
  int32_t syncNum;
  SXPtr<BufferDesc> dirtyListHeadP;
  SXPtr<BufferDesc> dirtyListTailP;
  StaticThMutex dirtyListMutex;
  int32_t numBufsOnDirtyList[2];
  int32_t bufferDirtyListChangeCount;
  int32_t nCleanerThreads;
  int32_t nAvailableDisksInUse;
  int32_t dirtyBufPctLimit;
  int32_t maxDirtyBuffers;
  // The count of finds of file writes that failed flushes lost
  // (qx/fs/UnflushedWrites.h): an open reports a loss found after its
  // attach once.  Changed atomically.
  uint32_t writeLossEpoch;
  HiResTime lastSyncRequestTime;
  double smoothedSyncInterval;
  HiResTime lastEndSyncTime;
  int32_t syncRequested;
  int32_t syncInProgress;
  int32_t nBuffersToCleanBeforeNextSync;
  int32_t rsvd252;
  HiResTime nextSyncTime;  // the last request plus the smoothed interval
  int64_t nsToNextSync;    // expected from lastEndSyncTime to the next cycle
  ThCond syncCond;
  ThMutex prefetchListMutex;
  ThCond prefetchWorkerCond;
  int32_t prefetchWorkPending;
  SXPtr<BufferDesc> doneListHeadP;
  SXPtr<BufferDesc> doneListTailP;
  SXPtr<BufferDesc> wbListHeadP;
  SXPtr<BufferDesc> wbListTailP;
  SXPtr<OpenInstance> prefetchWaitHeadP;
  SXPtr<OpenInstance> prefetchWaitTailP;
  int32_t prefetchWaitLen;
  int32_t nPrefetchThreadsTotal;
  int32_t nPrefetchThreadsWaiting;
  int32_t nPrefetchThreadsLooking;
  int32_t nPrefetchThreadsPrefetching;
  int32_t nPrefetchThreadsWriting;
  int32_t lastWasWB;
  SXPtr<void> freePrefetchSpecsP;
  SXPtr<SharedHashTab> AllocRegionHTP;
  SXPtr<SharedHashTab> InodeAllocHTP;
  SXPtr<SharedHashTab> OpenFileHTP;
  SXPtr<BufferHashTab> BufferHTP;
  SXPtr<SharedHashTab> IndBlockHTP;
  SXPtr<SharedHashTab> FilesetHTP;
  int64_t stolenFlushVersion;
  SXPtr<void> dmSessionsP;
  StaticThMutex dmSessionMutex;
  ThCond dmSessionCond;
  int32_t fileAgeLimit;        // 14400 s: compacted entries dropped after
  int32_t metanodeFileAgeLimit;  // 7200 s: idle files where this node is the metanode
  SXPtr<void> ioHistoryP;
  int32_t nBackgroundDeletions;  // background file deletions running now (atomic)
  // Sync passes and the cleaner's decisions (daemon only; updated without
  // the global mutex by atomic operations).
  int32_t syncIteration;
  int32_t syncPass;  // 1 to 10 while a file system sync runs, else 0
  int32_t syncFilesChecked;
  int32_t syncFilesFlushed;
  int32_t becomeCleanerCalls;
  int32_t becomeCleanerTooMany;
  int32_t moreCleaningCalls;
  int32_t moreCleaningOverThreshold;
  int32_t moreCleaningOverFract;
  int32_t moreCleaningNoneDirty;
  int32_t moreCleaningSyncRunning;
  int32_t moreCleaningBehind;
  int32_t moreCleaningNotBehind;
  // Write-behind jobs writing runs of blocks now, under prefetchListMutex
  // (qx/fs/PrefetchWorkers.C).
  int32_t nWritebehindRunJobs;
  // The sync watchdog's timed wait, on the global mutex.
  ThCond syncWatchdogCond;
  // The node's cumulative file I/O counters of the monitor ("tis"): every
  // count of a file system's record also goes here.
  Bxpmon_FS_Statistics bxpmonStats;
  // The monitor's five histogram controls ("rh", "nh", "nsd_nh", "dh",
  // "nsd_dh"), for the module: it counts its read and write calls into
  // the first one's histograms.
  KPtr<Bxpmon_HistogramControl> histogramControlP[5];
  // The NFS grace word: 1 from the construction; the module stores the
  // value the layer gives it (`kovaGrace`) and, for one other than 0,
  // wakes the sync watchdog with 82, which has the record-lock recoveries
  // retried.
  int32_t graceWord;
  // Every session of the cluster this node knows of (under dmSessionMutex):
  // entries 0 to dmNumSessRegForMount - 1 are registered for the mount
  // event, the rest up to dmNumSess not; dmNumAllocated entries of room.
  SXPtr<dmSessionLocatorAndInfo> dmSessList;
  int32_t dmNumSessRegForMount;
  int32_t dmNumSess;
  int32_t dmNumAllocated;
  // The cached-token records of the sessions owned by other nodes.
  SXPtr<dmCachedSessionTokensList> dmCachedTokensList;
  // Files compacted into the stat cache and expanded from it, by what
  // their inode header kept of the disk addresses (CachedInodeValidity:
  // nothing valid, no addresses, the inline ones, the addresses in
  // "DiskAddrBuff" blocks).  The module expands files too, so both add
  // atomically; a reset of the statistics leaves them.
  int32_t daBufCompactStats[4];
  int32_t daBufExpandStats[4];

  // After work was added to the prefetch wait list or the write-behind
  // list, with prefetchListMutex held: one idle prefetch/write-behind
  // worker is woken, and none while a worker is awake and not yet
  // committed to a job (qx/fs/fetch-vfs/InstanceBudget.C; the module's
  // reads and writes wake them too).
  void wakePrefetchWorkerM();

#ifndef KOVA_KERNEL
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);

  // Builds the state from the configuration and the unpinned pool: limits,
  // budgets and the six tables.  Ends the daemon (memShortFail) when no
  // descriptor fits, and through assertions when a table cannot be made.
  GlobalFS();
  // Never destroyed while the daemon runs; tests take it down.
  ~GlobalFS();
  GlobalFS(const GlobalFS &) = delete;
  GlobalFS &operator=(const GlobalFS &) = delete;

  void recalcMaxDirtyBuffers();
  void applyLimits(const FSCacheLimits &l);

  // The limits that follow from the lowest share Q (10 to 100 percent) over
  // the file systems: the stat cache limit and the file-count limit (the
  // cut from the stat cache first), the cleaners' targets, and steals of
  // open files while the cache holds more than the lowered limit.
  void applyFileCacheShare(int q);

  // The buffer cleaner's walk over the dirty list (qx/fs/BufferClean.C),
  // and its write of one buffer the caller holds and has locked.
  void LookForCleanToDo();
  void CleanBuffer(BufferDesc *bdP);

  // The prefetch and write-behind workers (qx/fs/PrefetchWorkers.C): the
  // pool's limit and its first worker, started once at start-up; the loop
  // every worker runs, which never returns; one prefetch job and one
  // write-behind job, with prefetchListMutex held, which they release
  // while they lock and do I/O.
  void prefetchInit();
  void prefetchWorkerBody();
  void doPrefetchM();
  void doWritebehindM();
#endif
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(GlobalFS, freeOpenInstP) == 24);
static_assert(offsetof(GlobalFS, fileCacheMem) == 64);
static_assert(offsetof(GlobalFS, nCachedBufferDescs) == 92);
static_assert(offsetof(GlobalFS, bufferDescLimit) == 96);
static_assert(offsetof(GlobalFS, buffDescMem) == 128);
static_assert(offsetof(GlobalFS, syncNum) == 168);
static_assert(offsetof(GlobalFS, dirtyListHeadP) == 172);
static_assert(offsetof(GlobalFS, dirtyListTailP) == 176);
static_assert(offsetof(GlobalFS, dirtyListMutex) == 180);
static_assert(offsetof(GlobalFS, numBufsOnDirtyList) == 204);
static_assert(offsetof(GlobalFS, bufferDirtyListChangeCount) == 212);
static_assert(offsetof(GlobalFS, maxDirtyBuffers) == 228);
static_assert(offsetof(GlobalFS, syncCond) == 296);
static_assert(offsetof(GlobalFS, prefetchListMutex) == 312);
static_assert(offsetof(GlobalFS, doneListHeadP) == 356);
static_assert(offsetof(GlobalFS, wbListHeadP) == 364);
static_assert(offsetof(GlobalFS, BufferHTP) == 424);
static_assert(offsetof(GlobalFS, stolenFlushVersion) == 440);
static_assert(offsetof(GlobalFS, ioHistoryP) == 500);
static_assert(offsetof(GlobalFS, syncIteration) == 508);
static_assert(offsetof(GlobalFS, syncWatchdogCond) == 564);
static_assert(offsetof(GlobalFS, bxpmonStats) == 584);
static_assert(offsetof(GlobalFS, histogramControlP) == 680);
static_assert(offsetof(GlobalFS, graceWord) == 700);
static_assert(offsetof(GlobalFS, dmSessList) == 704);
static_assert(offsetof(GlobalFS, dmCachedTokensList) == 720);
static_assert(offsetof(GlobalFS, daBufCompactStats) == 724);
static_assert(offsetof(GlobalFS, daBufExpandStats) == 740);
static_assert(sizeof(GlobalFS) == 760);
#pragma GCC diagnostic pop

// The segment's GlobalFS (the root record's gblFSP word); null before
// PVXInit.  The daemon keeps its own copy of the address, which tests set
// for a GlobalFS of their own.
#ifdef KOVA_KERNEL
GlobalFS *gblFS();
#else
extern GlobalFS *gblFSP;
inline GlobalFS *gblFS()
{
  return gblFSP;
}
#endif

// One more file of header state `state` in a disk-address buffer counter
// (daBufCompactStats or daBufExpandStats); nothing before the layer is
// built or for a state out of range.
inline void countDiskAddrBuff(int32_t (GlobalFS::*stats)[4], int state)
{
  GlobalFS *g = gblFS();
  if (g != nullptr && state >= 0 && state < 4)
    __atomic_add_fetch(&(g->*stats)[state], 1, __ATOMIC_RELAXED);
}

#ifndef KOVA_KERNEL
// The file-system layer's start: GlobalFS, the class initialisers, the
// atomic-variable object and the sync watchdog.
void PVXInit();
// Ends the daemon for good: the pool leaves no room for buffer descriptors.
[[noreturn]] void memShortFail();
// The configuration as the daemon read it, and the unpinned pool's facts.
FSCacheConfig fsCacheConfigFromSettings();
FSPoolFacts fsPoolFacts();
#endif

#endif
