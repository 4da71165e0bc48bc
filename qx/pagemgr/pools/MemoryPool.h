// Heap pools whose records lie in the shared segment: variable-size blocks
// carved from regions that a region source (BaseMemoryPoolAllocator.h)
// hands out.  The daemon and the kernel module work on the same records;
// the module cannot add regions and asks the daemon instead (mailbox
// message 108).
//
// Block of length L (a multiple of 8, overhead included) for n bytes:
//
//   +0   boundary word: L | in use (4) | pool id (bits 0-1)
//   +4   MemBlockHeader: next, prev (list of allocated blocks),
//        tag, -, size n, magic 0xAA8BD961
//   +28  payload, round8(n) bytes, the first n filled with 0xBB
//   +28+round8(n)  trailer: magic 0xAB7C205F, size n
//   L-4  boundary word, equal to the first
//
// A free block is a FreeBlockHeader (boundary word, next, prev) and a
// boundary word at its end.  Boundary words lie at addresses 4 more than a
// multiple of 8, so headers and payloads are 8-byte aligned.
//
// Region: start sentinel (16) | one free block | end sentinel (16).  A
// sentinel reads as a block of 16 in use: boundary word, link, region
// length, boundary word.  The start sentinel links to its end sentinel, an
// end sentinel to the next newer region's start sentinel (or 0).
//
// Pointers in records and blocks are SXPtr words: kernel form inside the
// segment, plain addresses elsewhere (the token-manager pool's blocks).
#ifndef QX_PAGEMGR_POOLS_MEMORYPOOL_H
#define QX_PAGEMGR_POOLS_MEMORYPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

class TriggerPoint;
struct BaseMemoryPoolAllocator;

// The expected lifetime of a block.
enum MallocDuration : int32_t
{
  mdTemp = 0,       // ephemeralMallocPool only; free list first, low end
  mdShort = 1,      // free list first, low end
  mdLong = 2,       // the big free block preferred, high end
  mdPermanent = 3,  // as mdLong; objects that live as long as the daemon
};

// Use tags: the pool keeps the bytes in use per tag.
#define MALLOC_USE_TABLE(X) \
  X(muGeneral)              \
  X(muTmTokens)             \
  X(muTmByteRanges)         \
  X(muTmClientRanges)       \
  X(muFsBufferDesc)         \
  X(muFsIndBlockDesc)       \
  X(muFsOpenFile)           \
  X(muFsCompactOpenFile)    \
  X(muFsBuffer)             \
  X(muTmBitmap)             \
  X(muTmTokenSubpool)       \
  X(muTmBitmapSubpool)      \
  X(muDiskAddrBuff)         \
  X(muMemoryDesc)           \
  X(muFsFileset)

enum MallocUse : int32_t
{
#define MALLOC_USE_ENUM(name) name,
  MALLOC_USE_TABLE(MALLOC_USE_ENUM)
#undef MALLOC_USE_ENUM
  MU_NUM_USES
};
static_assert(MU_NUM_USES == 15);

#ifndef KOVA_KERNEL
// The tag's name as the statistics print it; "?" for a value out of range.
const char *MallocUseToString(int use);
#endif

const uint32_t MEM_BLOCK_HDR_MAGIC = 0xAA8BD961u;
const uint32_t MEM_BLOCK_TRAILER_MAGIC = 0xAB7C205Fu;
const int POOL_BLOCK_OVERHEAD = 40;
const int POOL_BIG_BLOCK_THRESHOLD = 65536;  // free-list bytes below which long-lived blocks go to the big block


// Boundary word: bits 3-31 the length, bit 2 in use, bits 0-1 the pool id.
struct BlockDelimiter
{
  uint32_t word;

  int getLen() const { return static_cast<int>(word & ~7u); }
  bool isInUse() const { return (word & 4u) != 0; }
  bool isFree() const { return !isInUse(); }
  int getPoolId() const { return static_cast<int>(word & 3u); }
  void set(int len, bool inUse, int poolId)
  {
    word = static_cast<uint32_t>(len) | (inUse ? 4u : 0u) | (static_cast<uint32_t>(poolId) & 3u);
  }
};
static_assert(sizeof(BlockDelimiter) == 4);

// The header of an allocated block, right after its boundary word.
struct MemBlockHeader
{
  SXPtr<MemBlockHeader> nextBlockP;
  SXPtr<MemBlockHeader> prevBlockP;
  uint32_t tag;     // the caller's text naming the object, stored form
  uint32_t unused;
  int32_t size;     // bytes requested
  uint32_t magic;

  char *payload() { return reinterpret_cast<char *>(this + 1); }
};
static_assert(sizeof(MemBlockHeader) == 24);
static_assert(offsetof(MemBlockHeader, tag) == 8);
static_assert(offsetof(MemBlockHeader, size) == 16);
static_assert(offsetof(MemBlockHeader, magic) == 20);

struct MemBlockTrailer
{
  uint32_t magic;
  int32_t size;
};
static_assert(sizeof(MemBlockTrailer) == 8);

// Head of a list of allocated blocks: a dummy header with size 0 and its
// trailer; an empty list links to itself.
struct MemBlockListHead
{
  MemBlockHeader hdr;
  MemBlockTrailer trailer;
};
static_assert(sizeof(MemBlockListHead) == 32);

struct FreeBlockHeader
{
  BlockDelimiter delim;
  SXPtr<FreeBlockHeader> nextFreeP;
  SXPtr<FreeBlockHeader> prevFreeP;

  int getLen() const { return delim.getLen(); }
};
static_assert(sizeof(FreeBlockHeader) == 12);

// The sentinels at both ends of a region read as blocks of 16 in use.
struct RegionSentinel
{
  BlockDelimiter head;
  SXPtr<char> link;   // start: this region's end sentinel; end: the next region's start or 0
  int32_t regionLen;  // the free length + 32
  BlockDelimiter tail;
};
static_assert(sizeof(RegionSentinel) == 16);

class MemoryPool
{
 public:
  // The record, 316 bytes of the shared segment.
  SXPtr<TriggerPoint> errorInjectorP;      // 0: "nomemError.<id>"
  SXPtr<char> triggerNameP;                // 4: daemon heap
  ThMutex reduceMemoryMutex;               // 8
  int32_t poolId;                          // 32: 1, 2 or 3
  int32_t bytesCommitted;                  // 36: bytes of all regions
  SXPtr<BaseMemoryPoolAllocator> allocatorP;  // 40: the region source
  ThMutex poolMutex;                       // 44
  FreeBlockHeader freeListHead;            // 68
  FreeBlockHeader bigFreeBlockHead;        // 80: at most one block
  SXPtr<FreeBlockHeader> startScanP;       // 92: the free-list rover
  int32_t largestFreeBlockHint;            // 96
  int32_t totalFreeBytes;                  // 100: the free list's, not the big block's
  SXPtr<char> firstRegionP;                // 104: start sentinel of the oldest region
  SXPtr<char> lastRegionP;                 // 108: end sentinel of the newest region
  int32_t blockOverhead;                   // 112
  int32_t minBlockLen;                     // 116
  int32_t smallestFreeBlock;               // 120
  int32_t memUsageLimit;                   // 124
  int32_t memUsageHardLimit;               // 128
  int32_t sharedWithKernel;                // 132
  int32_t bytesInUse;                      // 136
  int32_t nMemReductions;                  // 140
  int32_t nAllocs;                         // 144
  int32_t nBlocksExamined;                 // 148
  int32_t nExactMatches;                   // 152
  int32_t nSplitLowFree;                   // 156
  int32_t nSplitHighFree;                  // 160
  int32_t nSplitLowBig;                    // 164
  int32_t nSplitHighBig;                   // 168
  int32_t nFailedSearches;                 // 172
  int32_t nKernelAddRegionRequests;        // 176
  int32_t nFrees;                          // 180
  int32_t nMergePrior;                     // 184
  int32_t nMergeNext;                      // 188
  int32_t bytesInUseByUse[MU_NUM_USES];    // 192
  MemBlockListHead permHdr;                // 252
  MemBlockListHead transHdr;               // 284

  // A block of at least minBytes, or null with the error in *errP (ENOMEM,
  // or the pool mutex's error).  errP may be null.
  void *shAlloc(int minBytes, MallocDuration duration, MallocUse use, Errno *errP,
                const char *tag);
  // The same with the tag already in stored form (subpools pass their
  // name's word, which the module cannot follow).
  void *shAllocTagged(int minBytes, MallocDuration duration, MallocUse use, Errno *errP,
                      uint32_t tagWord);
  // Null is ignored; `use` is the tag the block was allocated with.
  void shFree(void *p, MallocUse use);

  void addToFree(FreeBlockHeader *blockP, FreeBlockHeader *headP);
  void splitLow(FreeBlockHeader *freeP, int newLen, BlockDelimiter **newBlockPP);
  void splitHigh(FreeBlockHeader *freeP, int newLen, BlockDelimiter **newBlockPP);

  // The big free block, or null when there is none.
  FreeBlockHeader *bigFreeBlock();

#ifndef KOVA_KERNEL
  // Start-up: the record over `sourceP`, with a first region of
  // firstRegionBytes.
  void initPool(int id, BaseMemoryPoolAllocator *sourceP, int firstRegionBytes);
  // Start-up, once the message queue and signals exist: the pool's trigger
  // point "nomemError.<id>".
  void initTrigger();
  [[nodiscard]] Errno addRegion(int minBytes);
  void formatRegion(char *start, int len, FreeBlockHeader **freePP);

  void showStats();
  void resetStats();

  // The debug inspections of the pool's block lists (the daemon heap has
  // the same, NewDebug.h): the transient blocks made permanent, listed on
  // the debug output, or validated (list 1: transient, 0: permanent;
  // damage ends the daemon).
  void MarkBlocksPermanent();
  void ShowUndeletedBlocks();
  void ValidateAllocatedList(int transient, int *nBlocksP, int *nBytesP);
#endif

 private:
  bool acceptsDuration(MallocDuration duration) const;
  int splitRemainder(FreeBlockHeader *freeP, int newLen);
  BlockDelimiter *searchFreeList(int need, MallocDuration duration, int *allocLenP, int maxExamined);
  BlockDelimiter *takeFrom(FreeBlockHeader *p, int need, MallocDuration duration, bool fromBig,
                           int *allocLenP);
  void unlinkFree(FreeBlockHeader *blockP);
  void linkFree(FreeBlockHeader *blockP, FreeBlockHeader *headP);
  void *finishAlloc(BlockDelimiter *blockP, int bytesAllocated, int minBytes, MallocUse use,
                    uint32_t tagWord);
};

static_assert(sizeof(MemoryPool) == 316);
static_assert(offsetof(MemoryPool, triggerNameP) == 4);
static_assert(offsetof(MemoryPool, reduceMemoryMutex) == 8);
static_assert(offsetof(MemoryPool, poolId) == 32);
static_assert(offsetof(MemoryPool, bytesCommitted) == 36);
static_assert(offsetof(MemoryPool, allocatorP) == 40);
static_assert(offsetof(MemoryPool, poolMutex) == 44);
static_assert(offsetof(MemoryPool, freeListHead) == 68);
static_assert(offsetof(MemoryPool, bigFreeBlockHead) == 80);
static_assert(offsetof(MemoryPool, startScanP) == 92);
static_assert(offsetof(MemoryPool, largestFreeBlockHint) == 96);
static_assert(offsetof(MemoryPool, totalFreeBytes) == 100);
static_assert(offsetof(MemoryPool, firstRegionP) == 104);
static_assert(offsetof(MemoryPool, lastRegionP) == 108);
static_assert(offsetof(MemoryPool, blockOverhead) == 112);
static_assert(offsetof(MemoryPool, minBlockLen) == 116);
static_assert(offsetof(MemoryPool, smallestFreeBlock) == 120);
static_assert(offsetof(MemoryPool, memUsageLimit) == 124);
static_assert(offsetof(MemoryPool, memUsageHardLimit) == 128);
static_assert(offsetof(MemoryPool, sharedWithKernel) == 132);
static_assert(offsetof(MemoryPool, bytesInUse) == 136);
static_assert(offsetof(MemoryPool, nMemReductions) == 140);
static_assert(offsetof(MemoryPool, nAllocs) == 144);
static_assert(offsetof(MemoryPool, nBlocksExamined) == 148);
static_assert(offsetof(MemoryPool, nExactMatches) == 152);
static_assert(offsetof(MemoryPool, nSplitLowFree) == 156);
static_assert(offsetof(MemoryPool, nSplitHighFree) == 160);
static_assert(offsetof(MemoryPool, nSplitLowBig) == 164);
static_assert(offsetof(MemoryPool, nSplitHighBig) == 168);
static_assert(offsetof(MemoryPool, nFailedSearches) == 172);
static_assert(offsetof(MemoryPool, nKernelAddRegionRequests) == 176);
static_assert(offsetof(MemoryPool, nFrees) == 180);
static_assert(offsetof(MemoryPool, nMergePrior) == 184);
static_assert(offsetof(MemoryPool, nMergeNext) == 188);
static_assert(offsetof(MemoryPool, bytesInUseByUse) == 192);
static_assert(offsetof(MemoryPool, permHdr) == 252);
static_assert(offsetof(MemoryPool, transHdr) == 284);

#endif
