// The queue of pending frees of one allocation region, and the cache of
// per-disk delta records a pool map reuses across deallocation passes.
//
// A freed replica becomes one element (disk index, subblocks, position).
// Elements are kept 64 to an entry; every element of a pool has a
// sequence number that counts subblocks: an element queued while the
// pool's high number is H gets H + 1, and H then grows by its subblocks.
// An entry carries the sequence number of its first element and the
// highest log position any of its elements must wait for.
#ifndef QX_FS_ALLOC_DEALLOCQUEUE_H
#define QX_FS_ALLOC_DEALLOCQUEUE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/alloc/allocM.h"

class SGAllocSet;
class StripeGroup;

const int DeallocEntryElems = 64;

struct DeallocQueueEntry
{
  DeallocQueueEntry *nextP = nullptr;
  int64_t maxLsn = 0;
  int64_t seqNum = 0;     // of the first element
  int32_t subblocks = 0;  // sum over the elements
  int32_t count = 0;      // elements in use
  deallocFuncshipElement elems[DeallocEntryElems];
  // The free data space its elements give once applied, which statfs
  // counts as free from the queueing on: the set counting it (null while
  // nothing is counted) takes it back when the entry goes, applied,
  // relayed to the region's owner or lost.
  int32_t dataSubblocks = 0;
  SGAllocSet *countedInP = nullptr;

  DeallocQueueEntry() = default;
  ~DeallocQueueEntry();
  DeallocQueueEntry(const DeallocQueueEntry &) = delete;
  DeallocQueueEntry &operator=(const DeallocQueueEntry &) = delete;

  // Whether an element may give space to a cursor: one on `disk` (a disk
  // index), or for -1 one on a disk whose failure-group index is in mask.
  // An element whose disk has no usable group never matches.
  bool isDeallocQueued(const StripeGroup *sgP, int disk, AllocMask mask) const;
};

class DeallocQueue
{
 public:
  DeallocQueueEntry *queueHeadP = nullptr;  // oldest
  DeallocQueueEntry *queueTailP = nullptr;  // newest
  int32_t totSubblocksQueued = 0;
  int32_t spare = 0;

  DeallocQueue() = default;
  // Frees whatever is still queued (a region being discarded).
  ~DeallocQueue() { clear(); }
  DeallocQueue(const DeallocQueue &) = delete;
  DeallocQueue &operator=(const DeallocQueue &) = delete;

  bool isEmpty() const { return queueHeadP == nullptr; }
  // Appends an element with its sequence number and log position: a new
  // entry when there is none or the tail is full.  12, and nothing queued,
  // when no entry can be had.  dataSubblocks of it are free data once
  // applied, counted in countP's statfs figure meanwhile (null: none).
  [[nodiscard]] Errno pushQueueElem(const deallocFuncshipElement &e, int64_t seq, int64_t lsn,
                                    int32_t dataSubblocks = 0, SGAllocSet *countP = nullptr);
  // Unlink and return the head or the tail entry (null when empty).
  DeallocQueueEntry *popQueueEntry();
  DeallocQueueEntry *popLastQueueEntry();
  // Put an unlinked entry back at the head, or append it at the tail.
  void putQueueEntry(DeallocQueueEntry *dqeP);
  void pushQueueEntry(DeallocQueueEntry *dqeP);
  // The highest maxLsn of the entries whose seqNum is at most seq (0 when
  // none).
  int64_t getFlushLsn(int64_t seq) const;
  // The seqNum of the head entry minus one, or 0 for an empty queue: the
  // region's flushed sequence number after a flush.
  int64_t flushedSeqNum() const { return queueHeadP == nullptr ? 0 : queueHeadP->seqNum - 1; }
  void clear();
};

// Cached DeltaPerDisk records, all of one number of disks.
class DeltaPerDiskList
{
 public:
  int32_t nDeltasFree = 0;
  DeltaPerDisk *freeDeltaP = nullptr;
  int32_t nDisks = 0;
  int32_t nDeltasActive = 0;
  int32_t highMark = 0;    // highest nDeltasActive since the last reduce
  int32_t prevMark = 0;    // the high mark before that
  int32_t smoothMark = 0;  // running average of the marks
  int32_t nReq = 0, nRel = 0, nAlloc = 0, nFree = 0, nReset = 0, nSync = 0;

  DeltaPerDiskList() = default;
  ~DeltaPerDiskList() { reset(0); }
  DeltaPerDiskList(const DeltaPerDiskList &) = delete;
  DeltaPerDiskList &operator=(const DeltaPerDiskList &) = delete;

  // A zeroed record for n disks (a cache of another size is emptied
  // first); null when none can be had.
  DeltaPerDisk *getDeltaPerDisk(int n);
  // Back to the cache, or freed when its size no longer matches.
  void freeDeltaPerDisk(DeltaPerDisk *dP);
  // Frees cached records from the head while more than keep are cached.
  void reset(int keep);
  // Trims the cache to the largest of the recent marks, then moves the
  // marks on.
  void reduce();
  void clearCounters() { nReq = nRel = nAlloc = nFree = nReset = nSync = 0; }
  void display() const;
};

#endif
