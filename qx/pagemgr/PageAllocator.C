// The page allocator: its construction and object-wide checks.
#include "qx/pagemgr/PageAllocator.h"

#include <algorithm>
#include <new>

#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxcalls.h"

int PageAllocator::checkBufferStarvation(HiResTime now)
{
  // Counters only: the sync reads them without the mutex.
  if (nWaitsAllQueuesExamined == 0 || nWaitsAllQueuesExamined < 0.15 * nBufferAllocs)
    nConsecutiveWaitSyncs = 0;
  else
    nConsecutiveWaitSyncs++;
  nWaitsAllQueuesExamined = 0;
  nBufferAllocs = 0;
  if (nConsecutiveWaitSyncs >= 10 &&
      static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(lastStarvationMsgTime.tv_sec) > 3600)
  {
    lastStarvationMsgTime = now;
    nConsecutiveWaitSyncs = 0;
    return 1;
  }
  return 0;
}

void PageAllocator::resetStats()
{
  __atomic_store_n(&nBufferAllocs, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&nWaitsAllQueuesExamined, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&nConsecutiveWaitSyncs, 0, __ATOMIC_RELAXED);
  for (int i = 0; i < NUM_STEAL_FUNCTIONS; i++)
  {
    __atomic_store_n(&nStolen[i], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&nStealRefused[i], 0, __ATOMIC_RELAXED);
  }
}

PageAllocator::PageAllocator(char *lowerBoundary, char *upperBoundary, int poolKB, int prefetchPct,
                             int hotListPct, int histLen)
    : mutex(MutexName(54)),
      memStateCond{{&mutex, CondvarName(47)}, {&mutex, CondvarName(47)}, {&mutex, CondvarName(47)},
                   {&mutex, CondvarName(47)}, {&mutex, CondvarName(47)}, {&mutex, CondvarName(47)},
                   {&mutex, CondvarName(47)}, {&mutex, CondvarName(47)}}
{
  initDescLists();
  unusableList.init();
  initQueues();
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
  {
    mountCount[i] = 0;
    reaccessSeq[i] = 0;
  }
  mutex.acquire();

  // Headers and descriptors are read by the module too: they come from the
  // pool that holds this object.
  SharedSeg *segP = shSeg();
  MemoryPool *heapP = &segP->unpinnedMallocPool;
  segP->subpools[spBuffer].spInit(sizeof(Buffer), "Buffer", heapP, muFsBuffer);
  segP->subpools[spMemoryDesc].spInit(sizeof(cxiMemoryDesc_t), "cxiMemoryDesc_t", heapP,
                                      muMemoryDesc);
  BufferSubpoolP = &segP->subpools[spBuffer];
  DescSubpoolP = &segP->subpools[spMemoryDesc];

  int primary = std::max(maxSGDescIOBufSize, static_cast<int>(segP->maxblocksize));
  PrimaryDescAllocIndex = AllocSizeToIndex(&primary);
  PrimaryDescAllocBytes = 4096 << PrimaryDescAllocIndex;

  setMountList(new MountList(nullptr));
  numDataBuffers = 0;

  uintptr_t lower = (reinterpret_cast<uintptr_t>(lowerBoundary) + 4095) & ~uintptr_t(4095);
  uintptr_t upper = reinterpret_cast<uintptr_t>(upperBoundary) & ~uintptr_t(4095);
  lowerMapBoundary = currentMapBoundary = static_cast<uint32_t>(lower);
  upperMapBoundary = static_cast<uint32_t>(upper);
  nextBuddyNum = 1;
  headDescP = nullptr;
  nBytesPinned = 0;
  nBytesNonStealable = 0;

  int gotKB = allocatePoolMemory(poolKB, PrimaryDescAllocBytes, PrimaryDescAllocIndex);
  totalPages = gotKB / 4;
  minPages = MIN_POOL_PAGES;
  POOL_ASSERT(totalPages >= minPages, "totalPages >= minPages");

  maxPrefetchPages = prefetchPct * totalPages / 100;
  curPrefetchPct = prefetchPct;
  maxHotListPages = hotListPct * totalPages / 100;
  curHotListPct = hotListPct;
  curPrefetchPages = 0;
  curHotListPages = 0;

  // Refused, the module keeps its own count (at least 544 pages).
  (void)kxSetNPagesAvailable(totalPages / 2);

  helperThreadP = nullptr;
  lastStarvationMsgTime = HiResTime{};
  resetStats();
  resetReaccessStats(1);

  // Without a history re-accesses go unnoticed; the pool works on.
  keyHistoryP = nullptr;
  Errno err = E_OK;
  uint16_t hsize = static_cast<uint16_t>(histLen);
  uint16_t csize = static_cast<uint16_t>(histLen / 4 - 1);
  auto *hP = new KeyHistory(hsize, csize, &err);
  if (err != E_OK)
    delete hP;
  else
    setHistory(hP);
  mutex.release();
}

PageAllocator *initPagePool(char *lowerBoundary, char *upperBoundary)
{
  SharedSeg *segP = shSeg();
  void *p = segP->unpinnedMallocPool.shAlloc(sizeof(PageAllocator), mdPermanent, muGeneral, nullptr,
                                             "PageAllocator");
  LOGASSERT_TEXT(p != nullptr, "PageAllocator memory");
  PagePoolP = new (p) PageAllocator(lowerBoundary, upperBoundary,
                                    static_cast<int>(PagePoolSize / 1024), PrefetchPct, HotListPct,
                                    StealHistLen);
  LOGASSERT_TEXT(PagePoolP != nullptr, "PagePoolP != NULL");
  segP->pagePoolP = PagePoolP;
  return PagePoolP;
}
