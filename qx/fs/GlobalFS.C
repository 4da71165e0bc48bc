// The file-system layer's global state: the cache limits and budgets that
// start-up derives from the configuration and the unpinned pool, and the
// construction of the GlobalFS record with its tables.
#include "qx/fs/GlobalFS.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <new>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/cfgmgr/sgmgr/SGMgrUpdates.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DumpFS.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetIdLookups.h"
#include "qx/fs/FilesetKernelLookup.h"
#include "qx/fs/FilesetRootCheckCalls.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloci/InodeAllocHashTab.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/SanHolderMsgs.h"
#include "qx/fs/OpenFileObjTypes.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLMsgService.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/lockmgr/ShHash/FileCacheCalls.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGHooks.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/FileCacheShare.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/fs/SnapDitto.h"
#include "qx/tasking/ShutdownNoRestart.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {
const MutexName FSGlobalMutexName = 14;     // "FS global"
const MutexName PrefetchListMutexName = 44; // "Prefetch list"
const MutexName DMSessionMutexName = 114;   // "DM Session"
const CondvarName WaitSyncCondName = 8;     // "WaitSyncCondvar"
const CondvarName PrefetchWorkerCondName = 14;  // "Prefetch worker"
const CondvarName DMSessionCondName = 76;   // "DMAPI session resume in progress"

// A new stripe group sizes its pool of data allocators and its charge of
// an open file by this layer's state once it exists.
const bool cacheSizesSet = (fsCacheSizesHookP = [](int *fileCacheLimitP, int *openFileMemSizeP) {
  const GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return false;
  *fileCacheLimitP = gP->fileCacheLimit;
  *openFileMemSizeP = gP->openFileMemSize;
  return true;
}, true);

// The sizes of objects that are not built yet, as their formats give them:
// the per-file metadata of the module's structure-size table and one
// disk-address buffer of the stat cache (a file's direct addresses in
// their compact form).
const int FileMetadataBytes = 664;
const int DiskAddrBuffBytes = 256;

int64_t poolCost(const FSPoolFacts &pool, int64_t n)
{
  return std::max<int64_t>(pool.minBlockLen, pool.blockOverhead + n);
}

// The allocation maps a rebuild names, as this node holds them: for
// inode 1 the block allocation map of each listed pool (all for an empty
// list) given to blockOp, stopping at the first error; for 2 the inode
// map given to inodeOp.
template <class BlockOp, class InodeOp>
Errno onNamedMaps(StripeGroup *sgP, int64_t inodeNum, const SGPoolIdList *pools, BlockOp blockOp, InodeOp inodeOp)
{
  if (sgP->isPanicked())
    return E_PANIC;
  if (inodeNum == 1)
  {
    SGAllocSet *setP = sgP->allocSetP.get();
    if (setP == nullptr)
      return E_NOTREADY;
    return setP->forEachPool(pools != nullptr && pools->nPools > 0 ? pools : nullptr, fShared, true, blockOp);
  }
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->inodeMapP == nullptr)
    return E_NOTREADY;
  return inodeOp(fsP->inodeMapP);
}

// A map file's inode read again here and sent to every mounting node; a
// range lock held on it stays.  A map without its file open has nothing
// to refresh.
Errno refreshMapFile(LLOpenFile *fileP)
{
  return fileP != nullptr ? fileP->updateOrInvalidateMetadata(LLIMKeepRangeLock, 0, 0) : E_OK;
}
}  // namespace

FSObjectSizes fsObjectSizes()
{
  FSObjectSizes s;
  s.bufferDesc = sizeof(BufferDesc);
  s.bufferHeader = sizeof(Buffer);
  // A cached file: the open file, its metadata, two buffer headers (the
  // inode block and its extra block), one open instance and its compacted
  // form kept for the stat cache.
  s.openFileObjs[0] = sizeof(OpenFile);
  s.openFileObjs[1] = FileMetadataBytes;
  s.openFileObjs[2] = sizeof(Buffer);
  s.openFileObjs[3] = sizeof(Buffer);
  s.openFileObjs[4] = sizeof(OpenInstance);
  s.openFileObjs[5] = sizeof(CompactOpenFile);
  s.statCacheEntry = sizeof(CompactOpenFile);
  s.diskAddrBuff = DiskAddrBuffBytes;
  return s;
}

int maxDirtyBuffersFor(int64_t pagePoolBytes, int64_t maxBlockSize)
{
  int64_t n = maxBlockSize > 0 ? (pagePoolBytes / maxBlockSize) / 2 : 0;
  return n < 10 ? 10 : static_cast<int>(std::min<int64_t>(n, 0x7FFFFFFF));
}

FSCacheLimits computeCacheLimits(const FSCacheConfig &cfg, const FSPoolFacts &pool, const FSObjectSizes &sz)
{
  FSCacheLimits l{};
  // Descriptors.
  int64_t descs = cfg.maxBufferDescs == -1 ? cfg.pagePoolBytes / 16384
                                           : std::min<int64_t>(cfg.pagePoolBytes / 4096, cfg.maxBufferDescs);
  descs = std::clamp<int64_t>(descs, MIN_BUFFER_DESCS, 0x7FFFFFFF);
  l.bufferDescLimit = l.desiredBufferDescLimit = static_cast<int>(descs);

  // The budget, in 64 bits throughout.
  int64_t openFileMem = -512;
  for (int n : sz.openFileObjs)
    openFileMem += poolCost(pool, n);
  l.openFileMemSize = static_cast<int>(openFileMem);
  int64_t companion = poolCost(pool, sz.bufferHeader);
  l.allocSegmentMem = ALLOC_SEGMENTS_BUDGETED * companion;
  l.otherMem = pool.poolBytes / 10 + pool.ephemeralBytes;
  int64_t avail = pool.poolBytes - l.allocSegmentMem - l.otherMem;
  int64_t D = poolCost(pool, sz.bufferDesc) + companion;
  int64_t bufDescLimit = l.bufferDescLimit;
  l.buffDescMem = D * bufDescLimit;
  if (avail - l.buffDescMem <= 4194303)
  {
    bufDescLimit -= (l.buffDescMem - avail + 4194304) / D;
    l.buffDescMem = D * bufDescLimit;
  }

  // File and stat caches.
  int64_t files = cfg.maxFilesToCache;
  l.desiredFileCacheLimit = cfg.maxFilesToCache;
  int64_t stat = cfg.maxStatCache < 0 ? 4 * static_cast<int64_t>(cfg.maxFilesToCache) : cfg.maxStatCache;
  l.desiredStatCacheLimit = static_cast<int>(stat);
  int64_t daddr = cfg.maxDiskAddrBuffs == -1 ? (stat + 4) / 5 : cfg.maxDiskAddrBuffs;
  l.desiredDiskAddrBuffLimit = static_cast<int>(daddr);

  int64_t statCost = poolCost(pool, sz.statCacheEntry);
  int64_t total = bufDescLimit * D + daddr * sz.diskAddrBuff + files * openFileMem + stat * statCost;
  if (total > avail && total > 0)
  {
    long double factor = static_cast<long double>(avail) / static_cast<long double>(total);
    bufDescLimit = static_cast<int64_t>(bufDescLimit * factor);
    daddr = static_cast<int64_t>(daddr * factor);
    files = static_cast<int64_t>(files * factor);
    stat = static_cast<int64_t>(stat * factor);
    l.buffDescMem = D * bufDescLimit;
  }
  l.statCacheMem = stat * statCost;
  l.diskAddrBufMem = daddr * sz.diskAddrBuff;
  l.fileCacheMem = avail - l.statCacheMem - l.buffDescMem - l.diskAddrBufMem;
  l.memShort = bufDescLimit < 0;
  l.bufferDescLimit = static_cast<int>(bufDescLimit);
  l.fileCacheLimit = static_cast<int>(files);
  l.statCacheLimit = static_cast<int>(stat);
  l.diskAddrBuffLimit = static_cast<int>(daddr);

  l.fileCacheMax = l.fileCacheLimit;
  l.fileCacheMin = std::min(l.fileCacheLimit, 10);
  l.flushedDataTarget = std::min(cfg.flushedDataTarget, l.fileCacheLimit / 16);
  l.indBlockLimit = std::max(cfg.maxFilesToCache, 512);
  l.maxInodeDeallocHistory =
      cfg.maxInodeDeallocHistory == 0 ? static_cast<int>(l.fileCacheMax * 0.05) : cfg.maxInodeDeallocHistory;
  l.maxInodeDeallocPrefetch = std::min(cfg.maxInodeDeallocPrefetch, l.maxInodeDeallocHistory);
  l.maxDirtyBuffers = maxDirtyBuffersFor(cfg.pagePoolBytes, cfg.maxBlockSize);
  l.hashBuckets = static_cast<int>(static_cast<uint32_t>(cfg.pagePoolBytes >> 14));
  return l;
}

FSCacheConfig fsCacheConfigFromSettings()
{
  FSCacheConfig c;
  c.pagePoolBytes = PagePoolSize;
  c.maxBufferDescs = maxBufferDescs;
  c.maxFilesToCache = maxFilesToCache;
  c.maxStatCache = maxStatCache;
  c.maxDiskAddrBuffs = maxDiskAddrBuffs;
  c.flushedDataTarget = FlushedDataTarget;
  c.maxInodeDeallocHistory = maxInodeDeallocHistory;
  c.maxInodeDeallocPrefetch = maxInodeDeallocPrefetch;
  c.maxBlockSize = shSeg()->maxblocksize;
  return c;
}

FSPoolFacts fsPoolFacts()
{
  const MemoryPool &up = shSeg()->unpinnedMallocPool;
  const MemoryPool &ep = shSeg()->ephemeralMallocPool;
  return FSPoolFacts{up.memUsageLimit, up.blockOverhead, up.minBlockLen, ep.bytesCommitted};
}

void memShortFail()
{
  char msg[200];
  snprintf(msg, sizeof(msg), "%s",
           CatGets(8, 124,
                   "Insufficient system memory to run Kova daemon.\nReduce page pool memory size with the "
                   "bxchconfig command or add additional RAM to system.\n"));
  consprintf(stderr, "%s", msg);
  LOGSPECIFIC(1, 0xE699CB8Au, 0, " Reason code %d Failure Reason = %200s", 12, msg);
  ShutdownNoRestart();
}

void *GlobalFS::operator new(size_t n) noexcept
{
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muGeneral, nullptr, "GlobalFS");
}

void GlobalFS::operator delete(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

void GlobalFS::applyLimits(const FSCacheLimits &l)
{
  bufferDescLimit = l.bufferDescLimit;
  desiredBufferDescLimit = l.desiredBufferDescLimit;
  fileCacheLimit = l.fileCacheLimit;
  desiredFileCacheLimit = l.desiredFileCacheLimit;
  fileCacheMax = l.fileCacheMax;
  fileCacheMin = l.fileCacheMin;
  statCacheLimit = l.statCacheLimit;
  desiredStatCacheLimit = l.desiredStatCacheLimit;
  diskAddrBuffLimit = l.diskAddrBuffLimit;
  desiredDiskAddrBuffLimit = l.desiredDiskAddrBuffLimit;
  flushedDataTarget = l.flushedDataTarget;
  indBlockLimit = l.indBlockLimit;
  openFileMemSize = l.openFileMemSize;
  buffDescMem = l.buffDescMem;
  allocSegmentMem = l.allocSegmentMem;
  statCacheMem = l.statCacheMem;
  diskAddrBufMem = l.diskAddrBufMem;
  otherMem = l.otherMem;
  fileCacheMem = l.fileCacheMem;
}

GlobalFS::GlobalFS()
  : globalMutex(FSGlobalMutexName),
    syncCond(&globalMutex, WaitSyncCondName),
    prefetchListMutex(PrefetchListMutexName),
    prefetchWorkerCond(&prefetchListMutex, PrefetchWorkerCondName),
    dmSessionCond(&dmSessionMutex, DMSessionCondName),
    syncWatchdogCond(&globalMutex, WaitSyncCondName)
{
  // Lists and counters clear; the dirty-list and DM-session mutexes
  // stay dead until their own initialisation.
  freeOpenInstP = nullptr;
  nCachedFiles = 0;
  nOpenFiles[0] = nOpenFiles[1] = 0;
  writeLossEpoch = 0;
  createCachedFileReuse = nPinnedOpenFiles = rsvd252 = nBackgroundDeletions = 0;
  for (int i = 0; i < 4; i++)
    daBufCompactStats[i] = daBufExpandStats[i] = 0;
  fileCacheMemUsed = openFileMemUsed = 0;
  bxpmonStats.clear();
  for (KPtr<Bxpmon_HistogramControl> &c : histogramControlP)
    c = nullptr;
  graceWord = 1;
  nCachedBufferDescs = 0;
  nCachedIndBlocks = nPseudoIndBlocks = 0;
  syncNum = 0;
  dirtyListHeadP = dirtyListTailP = nullptr;
  numBufsOnDirtyList[0] = numBufsOnDirtyList[1] = 0;
  bufferDirtyListChangeCount = 0;
  nCleanerThreads = nAvailableDisksInUse = 0;
  syncRequested = syncInProgress = nBuffersToCleanBeforeNextSync = 0;
  prefetchWorkPending = 0;
  doneListHeadP = doneListTailP = wbListHeadP = wbListTailP = nullptr;
  prefetchWaitHeadP = prefetchWaitTailP = nullptr;
  prefetchWaitLen = 0;
  nPrefetchThreadsTotal = nPrefetchThreadsWaiting = nPrefetchThreadsLooking = 0;
  nPrefetchThreadsPrefetching = nPrefetchThreadsWriting = 0;
  lastWasWB = 0;
  freePrefetchSpecsP = nullptr;
  // The page pool asks the mounted file systems for their prefetch
  // buffers and tells them their share.
  fsDesiredBuffersHookP = [](FileSystem *fsP) -> int { return fsP->getDesiredBuffersForPrefetch(); };
  fsSetBuffsForPrefetchHookP = [](FileSystem *fsP, int n) { fsP->setBuffsForPrefetch(n); };
  AllocRegionHTP = InodeAllocHTP = OpenFileHTP = IndBlockHTP = FilesetHTP = nullptr;
  BufferHTP = nullptr;
  dmSessionsP = nullptr;
  dmSessList = nullptr;
  dmNumSessRegForMount = dmNumSess = dmNumAllocated = 0;
  dmCachedTokensList = nullptr;
  ioHistoryP = nullptr;

  // The lock-object types and their callbacks.  The buffer's own type
  // is registered at the offset of bufLk.
  Errno err = registerOpenFileObjTypes();
  Errno eRegion = AllocRegionHashTab::registerObjType();
  if (err == E_OK)
    err = eRegion;
  Errno eFileset = FilesetHashTab::registerObjType();
  if (err == E_OK)
    err = eFileset;
  Errno eIAlloc = InodeAllocHashTab::registerObjType();
  if (err == E_OK)
    err = eIAlloc;
  alignas(BufferDesc) static char space[sizeof(BufferDesc)];
  int bufLkOffset =
      static_cast<int>(reinterpret_cast<char *>(&reinterpret_cast<BufferDesc *>(space)->bufLk) - space);
  Errno e2 = SharedHashTab::registerObjType(objClassData, objTypeData, bufLkOffset, 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  Errno e3 = SharedHashTab::registerObjType(objClassIndBlock, objTypeIndBlock,
                                            static_cast<int>(offsetof(indBlockDesc, lk)), 0);
#pragma GCC diagnostic pop
  LOGASSERT_TEXT(err == E_OK && e2 == E_OK && e3 == E_OK, "registerObjType == E_OK");

  // Limits and budgets.
  FSCacheConfig cfg = fsCacheConfigFromSettings();
  FSCacheLimits l = computeCacheLimits(cfg, fsPoolFacts(), fsObjectSizes());
  LOGASSERT_TEXT(l.desiredBufferDescLimit > MAX_RESERVED_BUF_DESCRIPTORS,
                 "bufferDescLimit > MAX_RESERVED_BUF_DESCRIPTORS");
  if (l.memShort)
    memShortFail();
  applyLimits(l);
  maxInodeDeallocHistory = l.maxInodeDeallocHistory;
  maxInodeDeallocPrefetch = l.maxInodeDeallocPrefetch;

  // The six tables.
  AllocRegionHTP = AllocRegionHashTab::create();
  LOGASSERT_TEXT(!AllocRegionHTP.isNull(), "AllocRegionHTP");
  InodeAllocHTP = InodeAllocHashTab::create();
  LOGASSERT_TEXT(!InodeAllocHTP.isNull(), "InodeAllocHTP != NULL");
  OpenFileHTP = FileHashTab::create(fileCacheMax, statCacheLimit);
  LOGASSERT_TEXT(!OpenFileHTP.isNull(), "OpenFileHTP != NULL");
  // A token server's change of this node's share reaches the layer's
  // state through the stripe groups below it.
  applyFileCacheShareHookP = [](int q) {
    if (GlobalFS *gP = gblFS())
      gP->applyFileCacheShare(q);
  };
  installFileCacheHooks();
  // The low-level file table finds the other pools' map files where the
  // allocation set keeps them open.
  poolMapFileHookP = [](StripeGroup *sgP, int slot) -> LLOpenFile * {
    SGAllocSet *setP = sgP->allocSetP.get();
    return setP != nullptr ? setP->getLLFileP(slot) : nullptr;
  };
  // The manager's request to add inodes (an allocation found none free)
  // grows the mounted file system's inode file, waiting for an expansion
  // already running; the inode number asked for, or -1 for none.
  sgMgrLayerCalls.expandInodes = [](StripeGroup *sgP, uint32_t target) -> Errno {
    FileSystem *fsP = sgP->fsP.get();
    if (fsP == nullptr || fsP->inodeMapP == nullptr)
      return E_NOTREADY;
    return fsP->inodeMapP->Expand(1, 1, static_cast<int32_t>(target), 0);
  };
  // This node's copy of an allocation map built again from its file (on
  // the manager after a layout change, and on every node the manager
  // tells): the inode map, or the block maps of the listed pools.
  sgUpdateCalls.reinitMapHere = [](StripeGroup *sgP, int64_t inodeNum, const SGPoolIdList *pools) -> Errno {
    return onNamedMaps(
      sgP, inodeNum, pools, [](SGAllocMap *mapP) { return mapP->reInitialize(); },
      [](SGInodeMap *mapP) { return mapP->reinitMap(); });
  };
  // The manager's refresh, before those rebuilds, of the files they read.
  sgUpdateCalls.refreshMapFiles = [](StripeGroup *sgP, int64_t inodeNum, const SGPoolIdList *pools) -> Errno {
    return onNamedMaps(
      sgP, inodeNum, pools, [](SGAllocMap *mapP) { return refreshMapFile(mapP->allocFileP); },
      [](SGInodeMap *mapP) { return refreshMapFile(mapP->llFileP); });
  };
  BufferHTP = new BufferHashTab(cfg.pagePoolBytes);
  LOGASSERT_TEXT(!BufferHTP.isNull(), "BufferHTP != NULL");
  indBlockDesc::setCacheLimit(fileCacheMax);
  if (void *ibP = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(IndBlockHashTab)), mdPermanent,
                                                       muGeneral, nullptr, "IndBlockHashTab"))
    IndBlockHashTabP = new (ibP) IndBlockHashTab(fileCacheMax);
  IndBlockHTP = IndBlockHashTabP;
  LOGASSERT_TEXT(!IndBlockHTP.isNull(), "IndBlockHTP != NULL");
  FilesetHashTabP = FilesetHashTab::create();
  FilesetHTP = FilesetHashTabP;
  LOGASSERT_TEXT(!FilesetHTP.isNull(), "FilesetHTP != NULL");
  registerFindFilesetHandler();
  FilesetMetadata::classInit();
  installFilesetRootChecks();
  installDirFilesetLookups();

  // Dirty-buffer limit and sync timing.
  dirtyBufPctLimit = 70;
  recalcMaxDirtyBuffers();
  HiResTime now;
  if (kxGetTimeOfDay(&now) != 0)
    now = HiResTime();
  smoothedSyncInterval = 5.0;
  nsToNextSync = 5000000000ll;
  lastEndSyncTime = now;
  lastSyncRequestTime = now;
  lastSyncRequestTime.tv_sec -= 5;
  nextSyncTime = now;
  syncIteration = syncPass = syncFilesChecked = syncFilesFlushed = 0;
  becomeCleanerCalls = becomeCleanerTooMany = moreCleaningCalls = 0;
  moreCleaningOverThreshold = moreCleaningOverFract = moreCleaningNoneDirty = 0;
  moreCleaningSyncRunning = moreCleaningBehind = moreCleaningNotBehind = 0;
  nWritebehindRunJobs = 0;

  // The module's node hash table, sized for every cached file.
  LLOpenFile_Init();
  SnapCopy_Init();
  // Without node messaging (the layer's tests alone) there is no
  // register to hold the metadata-file service.
  const Errno llErr = LLMsgServiceInit();
  LOGASSERT_TEXT(llErr == E_OK || llErr == E_NOTREADY, "LLMsgServiceInit() == 0");
  MNodeMgr_Init();
  registerSanHolderHandlers();
  if (kxInitializeNodeHashTab(fileCacheLimit + statCacheLimit) != 0)
    LOGASSERT_TEXT(false, "!\"there is not enough memory\"");

  // The flush version, the DM-session mutex and the file age limits.
  stolenFlushVersion = 1;
  dmSessionMutex.init(DMSessionMutexName);
  fileAgeLimit = 14400;
  metanodeFileAgeLimit = 7200;
}

GlobalFS::~GlobalFS()
{
  delete static_cast<BufferHashTab *>(BufferHTP.get());
  AllocRegionHashTab::destroy(static_cast<AllocRegionHashTab *>(AllocRegionHTP.get()));
  InodeAllocHashTab::destroy(static_cast<InodeAllocHashTab *>(InodeAllocHTP.get()));
  delete static_cast<FileHashTab *>(OpenFileHTP.get());
  if (auto *ibP = static_cast<IndBlockHashTab *>(IndBlockHTP.get()))
  {
    ibP->~IndBlockHashTab();
    shSeg()->unpinnedMallocPool.shFree(ibP, muGeneral);
  }
  IndBlockHashTabP = nullptr;
  FilesetHashTab::destroy(FilesetHashTabP);
  FilesetHashTabP = nullptr;
}

void GlobalFS::recalcMaxDirtyBuffers()
{
  maxDirtyBuffers = maxDirtyBuffersFor(PagePoolSize, shSeg()->maxblocksize);
}

// The dump reads it (DumpFS.h); the data-management layer sets it.
void (*fsDumpDmSessionsP)(const GlobalFS *g) = nullptr;
