// The page pool's manager: one PageAllocator in the shared heap pool of the
// segment, found by the module through the root record's pagePoolP.  The
// record is a shared-segment format (1,808 bytes); fields marked K are read
// and written by the module's queue operations as well.
//
//     0 mutex K ("Page allocator")   24 inactiveList[13]   128 noStealInactiveList[13]
//   232 unusableList   240 hotQueue K   248 hotSizeQueue[13] K   352 coldSizeQueue[13] K
//   456 prefetchQueue K   464 prefetchSizeQueue[13] K   568 noStealQueue K
//   576 freeSizeQueue[13] K   680 doneSizeQueue[13] K   784 mountListP
//   788 mountCount[13]   840 lower/844 upper/848 currentMapBoundary
//   852 nextBuddyNum   856 reaccessSeq[13] (16 bits)   884 totalPages   888 minPages
//   892 maxPrefetchPages K  896 curPrefetchPages K  900 curPrefetchPct
//   904 maxHotListPages K   908 curHotListPages K   912 curHotListPct
//   916 numDataBuffers K    920 nBytesPinned (64)   928 nBytesNonStealable (64)
//   936 helperThreadP   940 lastStarvationMsgTime   948 nBufferAllocs
//   952 nWaitsAllQueuesExamined   956 nConsecutiveWaitSyncs   960 nStolen[10]
//  1000 nStealRefused[10]   1040 reaccessStats[2]   1672 keyHistoryP K
//  1676 headDescP   1680 memStateCond[8] ("Buffer memState changing")
#ifndef QX_PAGEMGR_PAGEALLOCATOR_H
#define QX_PAGEMGR_PAGEALLOCATOR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/DLink.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/MemoryDesc.h"
#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/ReaccessStats.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/synch.h"

const int NUM_STEAL_FUNCTIONS = 10;
// The inode-scan prefetch owner's routine: called without a hold on it.
const int ISCAN_STEAL_FUNCTION = 9;
const int MIN_POOL_PAGES = 1024;

class CacheObj;

// An owner's routine that takes a buffer back: 0 when the owner has let it
// go; otherwise it keeps it, and *seqOut holds the steal sequence of the
// block when the owner found it in the re-access history (pass 0 only).
typedef int (*BufferStealFunction)(Buffer *bufP, CacheObj *ownerP, int stealFlags, int pass,
                                   unsigned short *seqOut);

// By steal-function index; slots 0-2 stay empty (never stolen).  Owners
// fill their slots at start-up.
extern BufferStealFunction BufferStealingFunctionsArray[10];

class PageAllocator
{
 public:
  ThMutex mutex;
  DLink_t inactiveList[NUM_ALLOC_SIZES];
  DLink_t noStealInactiveList[NUM_ALLOC_SIZES];
  DLink_t unusableList;
  DLink_t hotQueue;
  DLink_t hotSizeQueue[NUM_ALLOC_SIZES];
  DLink_t coldSizeQueue[NUM_ALLOC_SIZES];
  DLink_t prefetchQueue;
  DLink_t prefetchSizeQueue[NUM_ALLOC_SIZES];
  DLink_t noStealQueue;
  DLink_t freeSizeQueue[NUM_ALLOC_SIZES];
  DLink_t doneSizeQueue[NUM_ALLOC_SIZES];
  DPtr<MountList> mountListP;
  int32_t mountCount[NUM_ALLOC_SIZES];
  uint32_t lowerMapBoundary;
  uint32_t upperMapBoundary;
  uint32_t currentMapBoundary;
  int32_t nextBuddyNum;
  uint16_t reaccessSeq[NUM_ALLOC_SIZES];
  uint8_t pad882[2];
  int32_t totalPages;
  int32_t minPages;
  int32_t maxPrefetchPages;
  int32_t curPrefetchPages;
  int32_t curPrefetchPct;
  int32_t maxHotListPages;
  int32_t curHotListPages;
  int32_t curHotListPct;
  int32_t numDataBuffers;
  int64_t nBytesPinned;
  int64_t nBytesNonStealable;
  DPtr<Thread> helperThreadP;
  HiResTime lastStarvationMsgTime;
  int32_t nBufferAllocs;
  int32_t nWaitsAllQueuesExamined;
  int32_t nConsecutiveWaitSyncs;
  int32_t nStolen[NUM_STEAL_FUNCTIONS];
  int32_t nStealRefused[NUM_STEAL_FUNCTIONS];
  ReaccessStats reaccessStats[2];  // current, previous interval
  DPtr<KeyHistory> keyHistoryP;
  SXPtr<cxiMemoryDesc_t> headDescP;
  ThCond memStateCond[8];

  // Lays the pool out over [lowerBoundary, upperBoundary): maps and locks
  // poolKB of it (at least 1024 pages), sets the queue budgets from the
  // percentages and makes a re-access history of histLen entries.
  PageAllocator(char *lowerBoundary, char *upperBoundary, int poolKB, int prefetchPct,
                int hotListPct, int histLen);
  PageAllocator(const PageAllocator &) = delete;

  // Fixed at construction: all pool memory comes and goes in blocks of
  // PrimaryDescAllocBytes (4096 << PrimaryDescAllocIndex).
  static int PrimaryDescAllocIndex;
  static int PrimaryDescAllocBytes;
  // The segment's subpool of descriptors ("cxiMemoryDesc_t").
  static MemorySubpool *DescSubpoolP;
  // The segment's subpool of buffer headers ("Buffer").
  static MemorySubpool *BufferSubpoolP;

  // A buffer of dataBytes (memory rounded up to a pool size) with one hold,
  // pinned, on the cold queue or (steal-function index below 3) the
  // no-steal queue; null when maxPasses passes found nothing (0: keep
  // trying; negative: do not search).
  Buffer *newBuffer(int dataBytes, uint32_t type, int stealIdx, CacheObj *ownerP, int stealFlags,
                    int maxPasses);
  // One pass of the search for memory of dataBytes (mutex held): a buffer
  // on no queue with no hold, or null.
  Buffer *stealEngine(int stealFlags, int dataBytes, unsigned noSteal, int pass);

  // Drops one hold of bufP (taking the mutex unless haveLock) and returns
  // the holds left.  The last one makes a pool buffer free with its memory,
  // gives a non-stealable buffer's memory to the no-steal reserve and frees
  // the header of a buffer outside the pool; a buffer being stolen is left
  // to the thread that steals it.
  uint16_t release(Buffer *bufP, unsigned haveLock);
  // Buffer headers (mutex held).  new: a header from the subpool (null
  // when none is left) over descP's memory, pinned for kernel I/O; unassign: takes an idle header off its
  // pool memory, frees it and returns the descriptor; free: frees a header
  // without pool memory.
  Buffer *newBufferHeader(int dataBytes, int allocIndex, Buffer::MemState_t memState,
                          Buffer::MemArea_t memArea, cxiMemoryDesc_t *descP);
  cxiMemoryDesc_t *unassignBufferHeader(Buffer *bufP);
  void freeBufferHeader(Buffer *bufP);

  // Reserved buffers are not kept: nothing to set up, and a buffer given
  // back as one is an internal error.
  void setupReservedBuffers() {}
  void putReservedBuffer(Buffer *bufP);

  // Sets the descriptor lists and the ring to empty, nextBuddyNum to 1.
  void initDescLists();

  // The memory descriptors; all with the mutex held.
  // A free piece of exactly size index `sizeIndex` from set 0 (general) or
  // 1 (the no-steal reserve), split from a larger one if need be; null
  // when none is free.  A split waits while the descriptor subpool is dry,
  // dropping the mutex between tries.
  cxiMemoryDesc_t *getInactiveDesc(int sizeIndex, unsigned set);
  // Puts a free piece on set `set`, joined with every free buddy first;
  // returns the piece that went on the list.
  cxiMemoryDesc_t *putInactiveDesc(cxiMemoryDesc_t *descP, unsigned set);
  cxiMemoryDesc_t *splitDesc(cxiMemoryDesc_t *headP, int descBytes, unsigned linkBuddy);
  cxiMemoryDesc_t *joinDesc(cxiMemoryDesc_t *descA, cxiMemoryDesc_t *descB);
  void freeDesc(cxiMemoryDesc_t *descP);
  // Describes whole blocks of descBytes from `offset` of mapping `vindex`
  // while *bytesInOut lasts; *bytesInOut becomes the bytes described.
  // ENOMEM when the descriptor subpool ran dry.
  [[nodiscard]] Errno assignDescMemory(int descBytes, int sizeIndex, int vindex, int64_t offset,
                         int64_t *bytesInOut);

  // Maps, locks and describes up to wantKB more of pool memory from
  // currentMapBoundary in one mapping record, in chunks of at most 64 MB;
  // returns the KB described (a tail below descBytes is not).
  int allocatePoolMemory(int wantKB, int descBytes, int sizeIndex);

  // Grows or shrinks the pool to *sizeKBP (whole primary blocks) and
  // stores the size reached; 215 for fewer than 1024 pages.  Growth
  // re-locks parked blocks first, then maps more.
  [[nodiscard]] Errno changePoolSize(int *sizeKBP);
  // Locks a pool buffer's memory (mutex held, dropped around the lock);
  // with retry up to 10 attempts.  0 or the host's error.  A buffer
  // outside the pool is only marked pinned: its memory is never locked.
  [[nodiscard]] Errno pinBuffer(Buffer *bufP, unsigned retry);
  // Sets the buffer's memory state and wakes its waiters (mutex held).
  void settleMemState(Buffer *bufP, Buffer::MemState_t state);
  // With the mutex held: waits while the buffer is being pinned.
  void waitForMemState(Buffer *bufP);
  // Bracket every disk I/O into or out of a buffer; the first I/O of a
  // buffer whose memory is not locked yet locks it.
  void startIO(Buffer *bufP);
  void endIO(Buffer *bufP);
  // Unlocks a buffer's memory (mutex held); with discard the host drops
  // its pages.
  void unpinBuffer(Buffer *bufP, unsigned discard);
  // Marks a buffer outside the pool that an I/O marked pinned unpinned
  // again (takes the mutex).
  void unpinOutsideBuffer(Buffer *bufP);
  // Locks a parked block again: 0, or 12 when the host refuses.
  int repinDesc(cxiMemoryDesc_t *descP);
  // Frees the descriptors of whole free primary blocks from firstP to the
  // end of the ring and clears the mapping records they described.
  void releasePoolMemory(cxiMemoryDesc_t *firstP);
  // Parks a given-up block at the front of the unusable list.
  void cxiPutUnuseableDesc(cxiMemoryDesc_t *descP);

  // At every periodic sync: 1 when allocations have had to wait after a
  // full round of the queues in at least 15% of the calls for ten syncs in
  // a row and no report was made in the last hour.
  int checkBufferStarvation(HiResTime now);

  // Sets every queue empty and the page counts to 0.
  void initQueues();
  // The queues; all with the mutex held.
  void enqueueMostRecent(Buffer *bufP, Buffer::BufferQueue_t queue);
  void enqueueLeastRecent(Buffer *bufP, Buffer::BufferQueue_t queue);
  void dequeueLeastRecent(Buffer *bufP);
  // The least recently used buffer of size index `index` on `queue`
  // (free, cold, hot, prefetch or done), taken off it.
  Buffer *dequeueLeastRecent(int index, Buffer::BufferQueue_t queue);
  void requeueMostRecent(Buffer *bufP);
  // Enqueues on hot or prefetch and holds the queue to its page budget:
  // the oldest hot buffers go to the front of the cold queue (their keys
  // leave the history), the oldest prefetch buffers to its back.
  void enqueueMostRecentMax(Buffer *bufP, Buffer::BufferQueue_t queue);

  // An owner saw a re-access of a block of size index s stolen at steal
  // sequence seq.
  void updateReaccessStats(int s, uint16_t seq);
  // Starts a new interval (the current one becomes the previous one when it
  // saw any re-access); with `all`, forgets both and the steal order.
  void resetReaccessStats(unsigned all);

  // Asks bufP's owner to let it go (the mutex is dropped around the call):
  // 0 when the buffer was taken and is now a free header with its memory,
  // on no queue; 16 when no owner was asked (the buffer is never stolen or
  // has no owner); else the owner's refusal,
  // with *reaccessed set when it came from a re-access.
  int stealBuffer(Buffer *bufP, int stealFlags, int pass, unsigned *reaccessed);
  // Walks one per-size list from its least recent end: the first buffer
  // stolen, or null.  Re-accessed buffers move to the hot queue.
  Buffer *runSizeQueueSteal(DLink_t *headP, Buffer::BufferQueue_t queue, int stealFlags, int pass);
  // Frees descP's memory (taking its buffer from the owner when it has
  // one) and joins it with its buddies, freed the same way, until the
  // block has wantBytes.  With recurse, smaller neighbours are first
  // assembled into buddies of the block.  Returns the free block (off all
  // lists, no buffer), possibly smaller than wanted, or null when nothing
  // could be freed; the caller puts it on the general lists.
  cxiMemoryDesc_t *stealAndJoin(cxiMemoryDesc_t *descP, int stealFlags, int wantBytes, int pass,
                                unsigned recurse);

  // Owners' queue requests; they take the mutex unless lockHeld.  Only a
  // buffer on the cold or hot queue is moved to the front of its lists
  // (moreRecent) or to their back.
  void setRecentlyUsed(Buffer *bufP, unsigned moreRecent, unsigned lockHeld);
  // The buffer is the first of its queue's lists (read without the
  // mutex: a hint for skipping a move, nothing more).
  bool isMostRecent(Buffer *bufP);
  // Moves a buffer that is on a stealable queue and not being stolen to
  // toQueue (hot and prefetch within their budgets).
  void setQueue(Buffer *bufP, Buffer::BufferQueue_t toQueue, unsigned lockHeld);

  // A file system mounts (add) or goes; with reassign the prefetch budget
  // is divided again.
  void updateMountList(FileSystem *fsP, unsigned add, unsigned reassign);
  // Divides the prefetch budget among the mounts and tells them their
  // shares; the mutex is dropped while the file systems are asked.
  void assignPrefetchPerMount(unsigned lockHeld);
  // The helper's periodic round: the prefetch shares again and a new
  // interval of re-access statistics.  Returns the seconds to the next.
  double rebalance(double unused);
  MountList *mountList() const
  {
    return mountListP.get();
  }
  void setMountList(MountList *mlP) { mountListP = mlP; }

  // The re-access history in daemon memory, or null when it is off.
  KeyHistory *history() const
  {
    return keyHistoryP.get();
  }
  // The word holds a daemon address, which lies below 4 GB.
  void setHistory(KeyHistory *hP) { keyHistoryP = hP; }

  DLink_t *descList(unsigned set, int sizeIndex)
  {
    return set == 0 ? &inactiveList[sizeIndex] : &noStealInactiveList[sizeIndex];
  }

  // The dump command's "pgalloc" section: the summary, every list that is
  // not empty, the statistics, the mount list, the descriptors, the
  // mappings and the re-access history.  With `lock` the mutex is held for
  // the whole dump; without it the lists may change under the walk.
  void dump(int unused, unsigned lock);
  // The administration's statistics reset: the allocation, starvation and
  // steal counters (nBufferAllocs through nStealRefused) start again from
  // 0.  Counters only, so no mutex: an increment during it may be lost.
  void resetStats();
  // One buffer list (sizeLinks: linked through LRUSizeQueue, else LRUQueue)
  // with the totals by buffer type.
  void dumpBufQueue(DLink_t *headP, unsigned sizeLinks);
  void dumpReaccessStats(const ReaccessStats &stats);
  void dumpPlat();
  // The consistency check of "test bufmgr check": every descriptor whose
  // buffer is on no queue, has no descriptor or more data than memory.
  void testBufMgr();

 private:
  // The number the next primary block gets; then advances.
  int takeBuddyNum();
  void checkNoFreeBuddy(cxiMemoryDesc_t *descP);
  // A queue's overall list, its list for size index i and its page count
  // (null where the queue has none).
  DLink_t *overallList(Buffer::BufferQueue_t q);
  DLink_t *sizeList(Buffer::BufferQueue_t q, int i);
  int32_t *pageCount(Buffer::BufferQueue_t q);
  void enqueue(Buffer *bufP, Buffer::BufferQueue_t queue, bool mostRecent);
  void checkLinks(Buffer *bufP);
  // stealEngine's sources of a buffer of size index j: the least recent
  // free one, else one taken from the done list or the list of `kind`.
  Buffer *stealCandidate(int j, Buffer::BufferQueue_t kind, int stealFlags, int pass);
  // stealAndJoin's step on one piece: frees it (its buffer taken off the
  // free queue or from its owner and unassigned; a free piece off its
  // list).  False when it cannot be had.
  bool freeJoinCandidate(cxiMemoryDesc_t *descP, int stealFlags, int pass);
};

// The daemon's page allocator.
extern PageAllocator *PagePoolP;

// Daemon start-up: builds the page allocator in the segment's unpinned
// heap ("PageAllocator") over [lowerBoundary, upperBoundary) with the
// configured pool size, prefetch and hot-list shares and history length,
// and publishes it in PagePoolP and the segment's pagePoolP word, where
// the module finds it.
PageAllocator *initPagePool(char *lowerBoundary, char *upperBoundary);

// The page pool's test command, the text after "test bufmgr": "testio
// nSimulatedIOs nBuffers bufSize IOdelayMS", "check", "historyReset", or
// the usage for anything else.
void TestBufMgr(const char *text);

// Forwards to PagePoolP->newBuffer.
Buffer *newBuffer(int dataBytes, uint32_t type, int stealIdx, CacheObj *ownerP, int stealFlags,
                  int maxPasses);

// The body of the pool's threads: with `helper` non-null the periodic
// helper (a rebalance every 60 seconds, for ever), else one rebalance.
void BufMgrThreadBody(void *helper);
// Starts the "Buffer pool helper" (helper 1; it must start) or one round
// of the "Buffer pool adjustment thread" (helper 0; null when no thread
// could be had).
Thread *newHelperThread(unsigned helper);
// How the pool starts its threads (newThread); tests replace it.
extern Thread *(*PoolThreadStarter)(ThreadName name, ThreadBody body, void *parm,
                                    ThreadPoolName pool);

static_assert(sizeof(PageAllocator) == 1808);
static_assert(offsetof(PageAllocator, inactiveList) == 24);
static_assert(offsetof(PageAllocator, noStealInactiveList) == 128);
static_assert(offsetof(PageAllocator, unusableList) == 232);
static_assert(offsetof(PageAllocator, hotQueue) == 240);
static_assert(offsetof(PageAllocator, hotSizeQueue) == 248);
static_assert(offsetof(PageAllocator, coldSizeQueue) == 352);
static_assert(offsetof(PageAllocator, prefetchQueue) == 456);
static_assert(offsetof(PageAllocator, prefetchSizeQueue) == 464);
static_assert(offsetof(PageAllocator, noStealQueue) == 568);
static_assert(offsetof(PageAllocator, freeSizeQueue) == 576);
static_assert(offsetof(PageAllocator, doneSizeQueue) == 680);
static_assert(offsetof(PageAllocator, mountListP) == 784);
static_assert(offsetof(PageAllocator, mountCount) == 788);
static_assert(offsetof(PageAllocator, lowerMapBoundary) == 840);
static_assert(offsetof(PageAllocator, nextBuddyNum) == 852);
static_assert(offsetof(PageAllocator, reaccessSeq) == 856);
static_assert(offsetof(PageAllocator, totalPages) == 884);
static_assert(offsetof(PageAllocator, maxPrefetchPages) == 892);
static_assert(offsetof(PageAllocator, numDataBuffers) == 916);
static_assert(offsetof(PageAllocator, nBytesPinned) == 920);
static_assert(offsetof(PageAllocator, nBytesNonStealable) == 928);
static_assert(offsetof(PageAllocator, helperThreadP) == 936);
static_assert(offsetof(PageAllocator, lastStarvationMsgTime) == 940);
static_assert(offsetof(PageAllocator, nBufferAllocs) == 948);
static_assert(offsetof(PageAllocator, nConsecutiveWaitSyncs) == 956);
static_assert(offsetof(PageAllocator, nStolen) == 960);
static_assert(offsetof(PageAllocator, nStealRefused) == 1000);
static_assert(offsetof(PageAllocator, reaccessStats) == 1040);
static_assert(offsetof(PageAllocator, keyHistoryP) == 1672);
static_assert(offsetof(PageAllocator, headDescP) == 1676);
static_assert(offsetof(PageAllocator, memStateCond) == 1680);

#endif
