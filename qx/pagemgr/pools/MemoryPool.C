// Heap pools in the shared segment (MemoryPool.h).  Built into the daemon
// and into the module; the module's copy cannot add regions and asks the
// daemon for them instead.
#include "qx/pagemgr/pools/MemoryPool.h"

#include "qx/pagemgr/pools/BaseMemoryPoolAllocator.h"
#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/TriggerPoint.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kPoolGrowth.h"
#else
#include <stdio.h>

#include <initializer_list>
#include <new>

#include "qx/tasking/DebugOutput.h"
#include "qx/pagemgr/ReclaimRequest.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#endif

namespace {

// Mutex names.
const MutexName kMutexMemoryPool = 30;
const MutexName kMutexReduceMemory = 130;

// The free blocks a search examines before the big block or the pool's
// growth is tried instead.
const int kBoundedSearch = 64;
const int kWholeList = 0x7FFFFFFF;

// The longest block a request may need; longer requests fail with ENOMEM
// (block lengths and region sizes are 32-bit).
const int64_t kMaxBlockLen = 0x7FFF0000;

inline int64_t round8(int64_t n)
{
  return (n + 7) & ~int64_t(7);
}

inline BlockDelimiter *delimAt(void *p, int64_t offset)
{
  return reinterpret_cast<BlockDelimiter *>(static_cast<char *>(p) + offset);
}

// The boundary word at the end of the block that starts at blockP.
inline BlockDelimiter *endDelim(void *blockP, int len)
{
  return delimAt(blockP, len - 4);
}

uint32_t tagForm(const char *tag)
{
  if (tag == nullptr)
    return 0;
#ifdef KOVA_KERNEL
  // The module's texts lie wherever the layer loaded it; a text beyond a
  // 4-byte word is left out rather than recorded as a wrong address.
  uintptr_t a = reinterpret_cast<uintptr_t>(tag);
  return a <= 0xFFFFFFFFu ? static_cast<uint32_t>(a) : 0;
#else
  return sxForm(tag);
#endif
}

}  // namespace

bool MemoryPool::acceptsDuration(MallocDuration duration) const
{
  if (duration < mdTemp || duration > mdPermanent)
    return false;
  switch (poolId)
  {
    case 1: return duration == mdTemp;
    case 2: return duration != mdTemp;
    case 3: return true;
    default: return false;
  }
}

FreeBlockHeader *MemoryPool::bigFreeBlock()
{
  FreeBlockHeader *bigP = bigFreeBlockHead.nextFreeP.get();
  return bigP == &bigFreeBlockHead ? nullptr : bigP;
}

void MemoryPool::unlinkFree(FreeBlockHeader *blockP)
{
  FreeBlockHeader *nextP = blockP->nextFreeP.get();
  FreeBlockHeader *prevP = blockP->prevFreeP.get();
  prevP->nextFreeP = nextP;
  nextP->prevFreeP = prevP;
}

void MemoryPool::linkFree(FreeBlockHeader *blockP, FreeBlockHeader *headP)
{
  FreeBlockHeader *firstP = headP->nextFreeP.get();
  blockP->nextFreeP = firstP;
  blockP->prevFreeP = headP;
  firstP->prevFreeP = blockP;
  headP->nextFreeP = blockP;
}

// The checks of a split: the length of what stays free.
int MemoryPool::splitRemainder(FreeBlockHeader *freeP, int newLen)
{
  int freeLen = freeP->getLen();
  BlockDelimiter *freeTrailerP = endDelim(freeP, freeLen);
  POOL_ASSERT_RC((newLen & (8 - 1)) == 0, "(newLen & (8-1)) == 0", newLen, poolId);
  POOL_ASSERT_RC(freeLen == freeTrailerP->getLen(), "freeLen == freeTrailerP->getLen()", freeLen,
                 freeTrailerP->word);
  int remainingFreeLen = freeLen - newLen;
  POOL_ASSERT_RC(remainingFreeLen >= smallestFreeBlock, "remainingFreeLen >= smallestFreeBlock",
                 remainingFreeLen, newLen);
  return remainingFreeLen;
}

void MemoryPool::splitLow(FreeBlockHeader *freeP, int newLen, BlockDelimiter **newBlockPP)
{
  int freeLen = freeP->getLen();
  BlockDelimiter *freeTrailerP = endDelim(freeP, freeLen);
  int remainingFreeLen = splitRemainder(freeP, newLen);
  poolTrace(13, TRC_POOL_SPLIT_LOW, trcAddr(freeP), freeLen, newLen);

  // The remainder takes the free block's place in its list.
  auto *restP = reinterpret_cast<FreeBlockHeader *>(reinterpret_cast<char *>(freeP) + newLen);
  restP->delim.set(remainingFreeLen, false, poolId);
  restP->nextFreeP.setStored(freeP->nextFreeP.stored());
  restP->prevFreeP.setStored(freeP->prevFreeP.stored());
  restP->prevFreeP.get()->nextFreeP = restP;
  restP->nextFreeP.get()->prevFreeP = restP;
  freeTrailerP->set(remainingFreeLen, false, poolId);
  if (startScanP.get() == freeP)
    startScanP = restP;

  freeP->delim.set(newLen, true, poolId);
  endDelim(freeP, newLen)->set(newLen, true, poolId);
  *newBlockPP = &freeP->delim;
}

void MemoryPool::splitHigh(FreeBlockHeader *freeP, int newLen, BlockDelimiter **newBlockPP)
{
  int freeLen = freeP->getLen();
  BlockDelimiter *freeTrailerP = endDelim(freeP, freeLen);
  int remainingFreeLen = splitRemainder(freeP, newLen);
  poolTrace(13, TRC_POOL_SPLIT_HIGH, trcAddr(freeP), freeLen, newLen);

  // The free block keeps its header and list place and shrinks.
  freeP->delim.set(remainingFreeLen, false, poolId);
  endDelim(freeP, remainingFreeLen)->set(remainingFreeLen, false, poolId);

  BlockDelimiter *newP = delimAt(freeP, remainingFreeLen);
  newP->set(newLen, true, poolId);
  freeTrailerP->set(newLen, true, poolId);
  *newBlockPP = newP;
}

void MemoryPool::addToFree(FreeBlockHeader *thisFreeP, FreeBlockHeader *headP)
{
  FreeBlockHeader *bigP = bigFreeBlockHead.nextFreeP.get();
  int len = thisFreeP->getLen();

  // The prior block, found from its end word just below this one.
  BlockDelimiter *prevTrailerP = delimAt(thisFreeP, -4);
  bool merged = false;
  if (prevTrailerP->isFree())
  {
    int prevFreeLen = prevTrailerP->getLen();
    auto *prevFreeP = reinterpret_cast<FreeBlockHeader *>(reinterpret_cast<char *>(thisFreeP) - prevFreeLen);
    if (prevFreeP != bigP)
    {
      POOL_ASSERT_RC(prevFreeP->delim.isFree(), "prevFreeP->isFree()", prevFreeP->delim.word, poolId);
      POOL_ASSERT_RC(prevFreeP->getLen() == prevFreeLen, "prevFreeP->getLen() == prevFreeLen",
                     prevFreeP->getLen(), prevFreeLen);
      len += prevFreeLen;
      prevFreeP->delim.set(len, false, poolId);
      endDelim(prevFreeP, len)->set(len, false, poolId);
      nMergePrior++;
      poolTrace(13, TRC_POOL_MERGE_PRIOR, trcAddr(prevFreeP), len);
      thisFreeP = prevFreeP;
      merged = true;
    }
  }
  if (!merged)
  {
    POOL_ASSERT_RC(thisFreeP->getLen() >= smallestFreeBlock, "thisFreeP->getLen() >= smallestFreeBlock",
                   thisFreeP->getLen(), poolId);
    linkFree(thisFreeP, headP);
  }

  // Absorb the next block when it is free.
  auto *nextFreeP = reinterpret_cast<FreeBlockHeader *>(reinterpret_cast<char *>(thisFreeP) + len);
  if (nextFreeP->delim.isFree() && nextFreeP != bigP)
  {
    int nextFreeLen = nextFreeP->getLen();
    BlockDelimiter *nextTrailerP = endDelim(nextFreeP, nextFreeLen);
    POOL_ASSERT_RC(nextTrailerP->isFree(), "nextTrailerP->isFree()", nextTrailerP->word, poolId);
    POOL_ASSERT_RC(nextTrailerP->getLen() == nextFreeLen, "nextTrailerP->getLen() == nextFreeLen",
                   nextTrailerP->getLen(), nextFreeLen);
    if (startScanP.get() == nextFreeP)
      startScanP = nextFreeP->nextFreeP.get();
    unlinkFree(nextFreeP);
    len += nextFreeLen;
    thisFreeP->delim.set(len, false, poolId);
    nextTrailerP->set(len, false, poolId);
    nMergeNext++;
    poolTrace(13, TRC_POOL_MERGE_NEXT, trcAddr(thisFreeP), len);
  }

  if (headP == &freeListHead && len > largestFreeBlockHint)
    largestFreeBlockHint = len;
}

// Hands out `need` bytes of the free block p, which is at least that long:
// all of it when less than a smallest free block would be left, otherwise
// its low part for short-lived blocks and its high part for long-lived ones.
// p is on the free list (and the rover's block) or the big free block.
BlockDelimiter *MemoryPool::takeFrom(FreeBlockHeader *p, int need, MallocDuration duration,
                                     bool fromBig, int *allocLenP)
{
  int len = p->getLen();
  if (len < need + smallestFreeBlock)
  {
    if (!fromBig)
    {
      startScanP = p->nextFreeP.get();
      totalFreeBytes -= len;
    }
    unlinkFree(p);
    p->delim.set(len, true, poolId);
    endDelim(p, len)->set(len, true, poolId);
    nExactMatches++;
    *allocLenP = len;
    return &p->delim;
  }
  if (!fromBig)
    totalFreeBytes -= need;
  BlockDelimiter *newP;
  if (duration == mdTemp || duration == mdShort)
  {
    splitLow(p, need, &newP);
    (fromBig ? nSplitLowBig : nSplitLowFree)++;
  }
  else
  {
    splitHigh(p, need, &newP);
    (fromBig ? nSplitHighBig : nSplitHighFree)++;
  }
  *allocLenP = need;
  return newP;
}

// First fit from the rover, over at most maxExamined blocks; the block
// handed out, or null when none of them fits.  A bounded search that
// fails leaves the rover where it stopped, so that the next one goes on
// from there; only a search of the whole list learns its longest block.
BlockDelimiter *MemoryPool::searchFreeList(int need, MallocDuration duration, int *allocLenP, int maxExamined)
{
  FreeBlockHeader *headP = &freeListHead;
  FreeBlockHeader *startP = startScanP.get();
  FreeBlockHeader *p = startP;
  int longest = 0;
  int examined = 0;
  do
  {
    if (p != headP)
    {
      if (examined == maxExamined)
      {
        startScanP = p;
        nFailedSearches++;
        return nullptr;
      }
      examined++;
      nBlocksExamined++;
      int len = p->getLen();
      poolTrace(13, TRC_POOL_EXAMINE, trcAddr(p), len, need);
      if (len > longest)
        longest = len;
      if (len >= need)
      {
        startScanP = p;
        return takeFrom(p, need, duration, false, allocLenP);
      }
    }
    p = p->nextFreeP.get();
  } while (p != startP);
  nFailedSearches++;
  largestFreeBlockHint = longest;
  return nullptr;
}

void *MemoryPool::finishAlloc(BlockDelimiter *newBlockP, int bytesAllocated, int minBytes,
                              MallocUse use, uint32_t tagWord)
{
  POOL_ASSERT_RC(newBlockP->getLen() == bytesAllocated, "newBlockP->getLen() == bytesAllocated",
                 newBlockP->getLen(), bytesAllocated);
  bytesInUse += bytesAllocated;
  bytesInUseByUse[use] += bytesAllocated;

  auto *hdrP = reinterpret_cast<MemBlockHeader *>(newBlockP + 1);
  hdrP->tag = tagWord;
  hdrP->size = minBytes;
  hdrP->magic = MEM_BLOCK_HDR_MAGIC;
  char *payload = hdrP->payload();
  __builtin_memset(payload, 0xBB, static_cast<size_t>(minBytes));
  auto *trailerP = reinterpret_cast<MemBlockTrailer *>(payload + round8(minBytes));
  trailerP->magic = MEM_BLOCK_TRAILER_MAGIC;
  trailerP->size = minBytes;

  MemBlockHeader *firstP = transHdr.hdr.nextBlockP.get();
  hdrP->nextBlockP = firstP;
  hdrP->prevBlockP = &transHdr.hdr;
  firstP->prevBlockP = hdrP;
  transHdr.hdr.nextBlockP = hdrP;

  int id = poolId;
  poolMutex.release();
  poolTrace(2, TRC_POOL_ALLOC, trcAddr(payload), minBytes, bytesAllocated, id);
  return payload;
}

void *MemoryPool::shAlloc(int minBytes, MallocDuration duration, MallocUse use, Errno *errP,
                          const char *tag)
{
  return shAllocTagged(minBytes, duration, use, errP, tagForm(tag));
}

void *MemoryPool::shAllocTagged(int minBytes, MallocDuration duration, MallocUse use, Errno *errP,
                                uint32_t tagWord)
{
  POOL_ASSERT_RC(acceptsDuration(duration), "pool accepts the duration", duration, poolId);
  POOL_ASSERT_RC(use >= 0 && use < MU_NUM_USES, "use >= 0 && use < muNumUses", use, poolId);
#ifdef KOVA_KERNEL
  // After the daemon answered a growth request: the pool's committed bytes
  // before it, and whether it then made no room.  A daemon that added a
  // region is asked again (another thread may have taken it); one that
  // added none leaves only the free list, and its failure ends in ENOMEM.
  int committedBeforeAsking = -1;
  bool daemonMadeNoRoom = false;
#endif
  for (;;)
  {
    if (multiNode && bytesInUse > memUsageHardLimit)
      ReclaimIfNeeded(0, 0);

    Errno err = poolMutex.kAcquire();
    if (err != E_OK)
    {
      poolTrace(1, TRC_POOL_LOCK_FAIL, poolId, err, 0);
      if (errP != nullptr)
        *errP = err;
      return nullptr;
    }
    nAllocs++;
    POOL_ASSERT_RC(minBytes >= 0, "minBytes >= 0", minBytes, poolId);
    int64_t need64 = round8(minBytes) + blockOverhead;
    if (need64 < minBlockLen)
      need64 = minBlockLen;
    int need = need64 > kMaxBlockLen ? 0 : static_cast<int>(need64);

    bool fail = need == 0;
    TriggerPoint *trigP = errorInjectorP.get();
    if (!fail && trigP != nullptr && trigP->goesOffPeriodic())
      fail = true;

    BlockDelimiter *newBlockP = nullptr;
    int bytesAllocated = 0;
    bool growthFailed = false;
#ifdef KOVA_KERNEL
    if (committedBeforeAsking >= 0 && bytesCommitted == committedBeforeAsking)
      daemonMadeNoRoom = true;
    growthFailed = daemonMadeNoRoom;
#endif
    bool freeListDone = false;
    bool askedDaemon = false;
    // A free list of many short blocks is first searched only in part:
    // walked whole on every allocation it cost time in proportion to the
    // blocks in use (thousands examined per allocation with 20,000 files
    // cached).  The big block serves next, and the rest of the list only
    // when the big block is too short.
    bool boundedFailed = false;
    bool wholeSearch = growthFailed;
    while (!fail && newBlockP == nullptr)
    {
      bool useBig;
      if ((duration == mdLong || duration == mdPermanent) && !wholeSearch)
        useBig = totalFreeBytes < POOL_BIG_BLOCK_THRESHOLD || largestFreeBlockHint < need ||
                 bigFreeBlockHead.nextFreeP->getLen() >= need;
      else if (largestFreeBlockHint >= need && !freeListDone)
        useBig = false;
      else
      {
        freeListDone = true;
        if (growthFailed)
        {
          fail = true;
          break;
        }
        useBig = true;
      }

      if (!useBig)
      {
        newBlockP = searchFreeList(need, duration, &bytesAllocated, wholeSearch ? kWholeList : kBoundedSearch);
        if (newBlockP != nullptr)
          break;
        if (!wholeSearch)
          boundedFailed = true;
        else
          freeListDone = true;
        if (growthFailed)
        {
          fail = true;
          break;
        }
      }

      if (bigFreeBlockHead.nextFreeP->getLen() >= need)
      {
        newBlockP = takeFrom(bigFreeBlockHead.nextFreeP.get(), need, duration, true, &bytesAllocated);
        break;
      }

      // The rest of the free list before the pool grows (the module asks
      // the daemon for that, a round trip).
      if (boundedFailed && !wholeSearch)
      {
        wholeSearch = true;
        continue;
      }
#ifdef KOVA_KERNEL
      // Only the daemon adds regions: it allocates and frees a block of
      // this size, growing the pool, and the request starts again.
      nAllocs--;
      nKernelAddRegionRequests++;
      committedBeforeAsking = bytesCommitted;
      poolMutex.release();
      POOL_ASSERT_RC(poolId == 1 || poolId == 2,
                     "this == &ephemeralMallocPool || this == &unpinnedMallocPool", poolId, need);
      Errno gerr = kPVXMalloc(need, duration);
      poolTrace(1, TRC_POOL_KERNEL_GROW, need, duration, poolId, gerr);
      if (gerr != E_OK)
      {
        poolTrace(1, TRC_POOL_ALLOC_FAIL, need, duration, poolId, E_NOMEM);
        if (errP != nullptr)
          *errP = E_NOMEM;
        return nullptr;
      }
      askedDaemon = true;
      break;
#else
      // The too-short big block joins the free list and a new region
      // becomes the big block.
      if (FreeBlockHeader *bigP = bigFreeBlock())
      {
        unlinkFree(bigP);
        totalFreeBytes += bigP->getLen();
        addToFree(bigP, &freeListHead);
      }
      if (addRegion(need) == E_OK && bigFreeBlockHead.nextFreeP->getLen() >= need)
      {
        newBlockP = takeFrom(bigFreeBlockHead.nextFreeP.get(), need, duration, true, &bytesAllocated);
        break;
      }
      growthFailed = true;
      wholeSearch = true;
      if (freeListDone)
        fail = true;
#endif
    }
    if (askedDaemon)
      continue;

    if (fail)
    {
      int id = poolId;
      poolMutex.release();
      poolTrace(1, TRC_POOL_ALLOC_FAIL, static_cast<uint32_t>(need64), duration, id, E_NOMEM);
      if (errP != nullptr)
        *errP = E_NOMEM;
      return nullptr;
    }
    if (errP != nullptr)
      *errP = E_OK;
    return finishAlloc(newBlockP, bytesAllocated, minBytes, use, tagWord);
  }
}

void MemoryPool::shFree(void *p, MallocUse use)
{
  poolTrace(2, TRC_POOL_FREE, trcAddr(p), poolId);
  if (p == nullptr)
    return;
  POOL_ASSERT_RC(use >= 0 && use < MU_NUM_USES, "use >= 0 && use < muNumUses", use, poolId);
  Errno err = poolMutex.kAcquire();
  if (err != E_OK)
  {
    poolTrace(1, TRC_POOL_LOCK_FAIL, poolId, err, 1);
    return;
  }
  nFrees++;

  auto *hdrP = reinterpret_cast<MemBlockHeader *>(static_cast<char *>(p) - sizeof(MemBlockHeader));
  auto *thisHeaderP = reinterpret_cast<BlockDelimiter *>(hdrP) - 1;
  POOL_ASSERT_RC(hdrP->magic == MEM_BLOCK_HDR_MAGIC,
                 "Attempt to delete an object whose header has been corrupted", hdrP->magic,
                 trcAddr(p));
  POOL_ASSERT_RC(thisHeaderP->isInUse(), "thisHeaderP->isInUse()", thisHeaderP->word, poolId);
  POOL_ASSERT_RC(thisHeaderP->getPoolId() == poolId, "thisHeaderP->getPoolId() == poolId",
                 thisHeaderP->getPoolId(), poolId);
  int thisLen = thisHeaderP->getLen();
  BlockDelimiter *thisTrailerP = endDelim(thisHeaderP, thisLen);
  POOL_ASSERT_RC(thisTrailerP->isInUse(), "thisTrailerP->isInUse()", thisTrailerP->word, poolId);
  POOL_ASSERT_RC(thisTrailerP->getPoolId() == poolId, "thisTrailerP->getPoolId() == poolId",
                 thisTrailerP->getPoolId(), poolId);
  POOL_ASSERT_RC(thisLen == thisTrailerP->getLen(), "thisLen == thisTrailerP->getLen()", thisLen,
                 thisTrailerP->getLen());
  // A size that does not fit the block cannot name its trailer.
  int32_t size = hdrP->size;
  bool sizeFits = size >= 0 && round8(size) + POOL_BLOCK_OVERHEAD <= thisLen;
  auto *trailerP = reinterpret_cast<MemBlockTrailer *>(static_cast<char *>(p) + (sizeFits ? round8(size) : 0));
  POOL_ASSERT_RC(sizeFits && trailerP->magic == MEM_BLOCK_TRAILER_MAGIC,
                 "Attempt to delete an object at whose trailer has been corrupted",
                 sizeFits ? trailerP->magic : 0, trcAddr(p));

  hdrP->prevBlockP->nextBlockP.setStored(hdrP->nextBlockP.stored());
  hdrP->nextBlockP->prevBlockP.setStored(hdrP->prevBlockP.stored());

  __builtin_memset(thisHeaderP + 1, 0xDD, static_cast<size_t>(thisLen - 8));
  thisHeaderP->set(thisLen, false, poolId);
  thisTrailerP->set(thisLen, false, poolId);
  totalFreeBytes += thisLen;
  addToFree(reinterpret_cast<FreeBlockHeader *>(thisHeaderP), &freeListHead);
  bytesInUse -= thisLen;
  bytesInUseByUse[use] -= thisLen;
  poolMutex.release();
}

#ifndef KOVA_KERNEL

const char *MallocUseToString(int use)
{
  static const char *const names[] = {
#define MALLOC_USE_NAME(name) #name,
    MALLOC_USE_TABLE(MALLOC_USE_NAME)
#undef MALLOC_USE_NAME
  };
  return use >= 0 && use < MU_NUM_USES ? names[use] : "?";
}

namespace {

unsigned long ul(const void *p)
{
  return reinterpret_cast<unsigned long>(p);
}

void initListHead(MemBlockListHead *headP)
{
  headP->hdr.nextBlockP = &headP->hdr;
  headP->hdr.prevBlockP = &headP->hdr;
  headP->hdr.tag = 0;
  headP->hdr.size = 0;
  headP->hdr.magic = MEM_BLOCK_HDR_MAGIC;
  headP->trailer.magic = MEM_BLOCK_TRAILER_MAGIC;
  headP->trailer.size = 0;
}

}  // namespace

void MemoryPool::initPool(int id, BaseMemoryPoolAllocator *sourceP, int firstRegionBytes)
{
  poolTrace(3, TRC_POOL_INIT, id, trcAddr(sourceP), firstRegionBytes);
  POOL_ASSERT_RC(id >= 1 && id <= 3, "poolId >= 1 && poolId <= 3", id, 0);
  errorInjectorP = nullptr;
  triggerNameP = nullptr;
  bytesCommitted = 0;
  poolId = id;
  allocatorP = sourceP;
  sharedWithKernel = sourceP->sharedWithKernel;
  new (&poolMutex) ThMutex(kMutexMemoryPool);
  firstRegionP = nullptr;
  lastRegionP = nullptr;
  for (FreeBlockHeader *headP : {&freeListHead, &bigFreeBlockHead})
  {
    headP->delim.word = static_cast<uint32_t>(id);
    headP->nextFreeP = headP;
    headP->prevFreeP = headP;
  }
  startScanP = &freeListHead;
  largestFreeBlockHint = 0;
  totalFreeBytes = 0;
  blockOverhead = POOL_BLOCK_OVERHEAD;
  minBlockLen = POOL_BLOCK_OVERHEAD;
  smallestFreeBlock = POOL_BLOCK_OVERHEAD;
  memUsageLimit = (sourceP->absoluteMaxBytes / 100) * 90;
  memUsageHardLimit = (sourceP->absoluteMaxBytes / 100) * 95;
  bytesInUse = 32;
  resetStats();
  new (&reduceMemoryMutex) ThMutex(kMutexReduceMemory);
  Errno err = addRegion(firstRegionBytes);
  POOL_ASSERT_RC(err == E_OK, "err == E_OK", err, id);
  initListHead(&permHdr);
  initListHead(&transHdr);
}

void MemoryPool::initTrigger()
{
  char *nameP = new (std::nothrow) char[13];
  POOL_ASSERT(nameP != nullptr, "triggerNameP != NULL");
  snprintf(nameP, 13, "nomemError.%d", poolId);
  triggerNameP = nameP;
  TriggerPoint *trigP = new TriggerPoint(nameP, "Inject E_NOMEM errors");
  POOL_ASSERT(trigP != nullptr, "errorInjectorP != NULL");
  errorInjectorP = trigP;
}

Errno MemoryPool::addRegion(int minBytes)
{
  POOL_ASSERT(bigFreeBlockHead.nextFreeP.get() == &bigFreeBlockHead,
              "bigFreeBlockHead.nextFreeP == &bigFreeBlockHead");
  char *start = nullptr;
  int len = 0;
  // Room for the two sentinels and the alignment step.
  Errno err = minBytes > kMaxBlockLen ? E_NOMEM
                                      : allocatorP->assignFromPool(minBytes + POOL_BLOCK_OVERHEAD,
                                                                   &start, &len);
  poolTrace(3, TRC_POOL_ADD_REGION, minBytes, poolId, err);
  if (err != E_OK)
    return err;
  FreeBlockHeader *freeP;
  formatRegion(start, len, &freeP);
  addToFree(freeP, &bigFreeBlockHead);
  return E_OK;
}

void MemoryPool::formatRegion(char *start, int len, FreeBlockHeader **freePP)
{
  bytesCommitted += len;
  POOL_ASSERT_RC((reinterpret_cast<uintptr_t>(start) & 3) == 0, "region start on a word boundary",
                 trcAddr(start), len);
  // The free block's boundary word must lie 4 past a multiple of 8.
  while ((reinterpret_cast<uintptr_t>(start) + 20) % 8 != 0)
  {
    start += 4;
    len -= 4;
  }
  int freeLen = (len - 32) & ~7;
  POOL_ASSERT_RC(freeLen >= static_cast<int>(sizeof(FreeBlockHeader) + sizeof(BlockDelimiter)),
                 "freeLen >= (sizeof(FreeBlockHeader) + sizeof(BlockDelimiter))", freeLen, len);
  bytesInUse += 32;

  auto *startSentinelP = reinterpret_cast<RegionSentinel *>(start);
  auto *freeP = reinterpret_cast<FreeBlockHeader *>(start + sizeof(RegionSentinel));
  auto *endSentinelP = reinterpret_cast<RegionSentinel *>(start + sizeof(RegionSentinel) + freeLen);
  for (RegionSentinel *sP : {startSentinelP, endSentinelP})
  {
    sP->head.set(sizeof(RegionSentinel), true, poolId);
    sP->regionLen = freeLen + 32;
    sP->tail.set(sizeof(RegionSentinel), true, poolId);
  }
  startSentinelP->link = reinterpret_cast<char *>(endSentinelP);
  endSentinelP->link = nullptr;
  freeP->delim.set(freeLen, false, poolId);
  endDelim(freeP, freeLen)->set(freeLen, false, poolId);

  if (char *newestEnd = lastRegionP.get())
    reinterpret_cast<RegionSentinel *>(newestEnd)->link = start;
  else
    firstRegionP = start;
  lastRegionP = reinterpret_cast<char *>(endSentinelP);
  poolTrace(3, TRC_POOL_FORMAT, trcAddr(start), len, freeLen, poolId);
  *freePP = freeP;
}

void MemoryPool::resetStats()
{
  nMemReductions = 0;
  nAllocs = 0;
  nBlocksExamined = 0;
  nExactMatches = 0;
  nSplitLowFree = 0;
  nSplitHighFree = 0;
  nSplitLowBig = 0;
  nSplitHighBig = 0;
  nFailedSearches = 0;
  nKernelAddRegionRequests = 0;
  nFrees = 0;
  nMergePrior = 0;
  nMergeNext = 0;
}


void MemoryPool::showStats()
{
  BaseMemoryPoolAllocator *sourceP = allocatorP.get();
  dprintf("\nStatistics for MemoryPool id %d at 0x%lX:\n", poolId, ul(this));
  dprintf("  %10d bytes in use\n", bytesInUse);
  dprintf("  %10d limit on memory usage\n", memUsageLimit);
  dprintf("  %10d hard limit on memory usage\n", memUsageHardLimit);
  dprintf("  %10d absolute maximum bytes\n", sourceP != nullptr ? sourceP->absoluteMaxBytes : 0);
  dprintf("  %10d count of memory reductions\n", nMemReductions);
  dprintf("  %10d bytes committed to regions\n", bytesCommitted);
  dprintf("  %10d bytes contiguous and committed but unused\n",
          bigFreeBlockHead.nextFreeP->getLen());
  dprintf("  %10d allocations\n", nAllocs);
  dprintf("  %10d free blocks examined when allocating\n", nBlocksExamined);
  dprintf("  %10d searches of the free list that did not succeed\n", nFailedSearches);
  dprintf("  %10d messages to daemon to perform addRegion for kernel\n",
          nKernelAddRegionRequests);
  dprintf("  %10d exact matches when allocating\n", nExactMatches);
  dprintf("  %10d blocks allocated by splitting low part from free block\n", nSplitLowFree);
  dprintf("  %10d blocks allocated by splitting high part from free block\n", nSplitHighFree);
  dprintf("  %10d blocks allocated by splitting low part from big free block\n", nSplitLowBig);
  dprintf("  %10d blocks allocated by splitting high part from big free block\n",
          nSplitHighBig);
  dprintf("  %10d frees\n", nFrees);
  dprintf("  %10d merges with prior free block when freeing\n", nMergePrior);
  dprintf("  %10d merges with next free block when freeing\n", nMergeNext);
  dprintf("\n");
  for (int use = 0; use < MU_NUM_USES; use++)
    dprintf("  %10d bytes in use by %s\n", bytesInUseByUse[use], MallocUseToString(use));

  dprintf("\nContents of MemoryPool %d at 0x%lX:\n", poolId, ul(this));
  dprintf("  Start of first region 0x%lX (0x%lX)\n", ul(firstRegionP.get()),
          static_cast<unsigned long>(firstRegionP.stored()));
  dprintf("  End of last region 0x%lX (0x%lX)\n", ul(lastRegionP.get()),
          static_cast<unsigned long>(lastRegionP.stored()));
  dprintf("  largestFreeBlockHint %d totalFreeBytes %d\n", largestFreeBlockHint,
          totalFreeBytes);
  dprintf("  startScanP 0x%lX (0x%lX) bigFreeBlock 0x%lX (0x%lX)\n", ul(startScanP.get()),
          static_cast<unsigned long>(startScanP.stored()),
          ul(bigFreeBlockHead.nextFreeP.get()),
          static_cast<unsigned long>(bigFreeBlockHead.nextFreeP.stored()));
  if (sourceP != nullptr)
    sourceP->dumpPool();
}

#endif
