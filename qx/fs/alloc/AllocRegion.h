// An allocation region as the pool map caches it, the lists the map keeps
// its regions on, and a region's free-space summary.
//
// The region here has the form the segment operations and the lists need:
// number, magic, owner, status word, an exclusive lock with a try-lock,
// its segments, the list links, the cursor stamps, the free-space hook and
// an in-use count.  The region cache fills in the rest (ownership, the
// deallocation queue, its lock object in the lock manager).
//
// Lists never own their regions.  The links live in the region, one pair
// per link family, so a region is on at most one list of each family:
//   alloc     (owned or remote list)     AllocRegionList, head insertion
//   dealloc   (deallocation list)        DeallocRegionList, tail insertion
//   changed   (changed or deleted list)  ChangedRegionList, tail insertion
//   free      (free list)                FreeRegionList, tail by default
// "next" points from the head towards the tail.  Every inconsistency is an
// assertion: the lists are the node's own memory, never read from a peer.
#ifndef QX_FS_ALLOC_ALLOCREGION_H
#define QX_FS_ALLOC_ALLOCREGION_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/alloc/DeallocQueue.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

class LLAllocMap;

class AllocRegion;
class AllocSegment;
class DiskAddr96;
class SGAllocMap;
class StripeGroup;
class StripeGroupDesc;

// ---- Region lists

class RegionList
{
 public:
  AllocRegion *headP = nullptr;
  AllocRegion *tailP = nullptr;
  int32_t nRegions = 0;
  int32_t changeCount = 0;  // raised by every enqueue and dequeue

  RegionList() = default;
  // The list must be empty.
  ~RegionList();
  RegionList(const RegionList &) = delete;
  RegionList &operator=(const RegionList &) = delete;

  virtual void enqueue(AllocRegion *regP) = 0;
  virtual void dequeue(AllocRegion *regP) = 0;
  virtual void requeue(AllocRegion *regP) = 0;
  virtual int verifyRegionOnList(AllocRegion *regP) const = 0;
  virtual void display(const char *label, int level) const = 0;
};

class AllocRegionList : public RegionList
{
 public:
  void enqueue(AllocRegion *regP) override;
  void dequeue(AllocRegion *regP) override;
  void requeue(AllocRegion *regP) override;
  int verifyRegionOnList(AllocRegion *regP) const override;
  void display(const char *label, int level) const override;
};

class DeallocRegionList : public RegionList
{
 public:
  int32_t nRemoteRegions = 0;   // owned by another node
  int32_t nUnknownRegions = 0;  // owner not known

  // `localNode` is this node's address in the region's stripe group.
  explicit DeallocRegionList(NodeAddr localNode = NodeAddr()) : localNode(localNode) {}
  void setLocalNode(NodeAddr a) { localNode = a; }

  void enqueue(AllocRegion *regP) override;
  void dequeue(AllocRegion *regP) override;
  void requeue(AllocRegion *) override {}
  int verifyRegionOnList(AllocRegion *regP) const override;
  void display(const char *label, int level) const override;

 private:
  NodeAddr localNode;
};

class ChangedRegionList : public RegionList
{
 public:
  void enqueue(AllocRegion *regP) override;
  void dequeue(AllocRegion *regP) override;
  void requeue(AllocRegion *) override {}
  int verifyRegionOnList(AllocRegion *regP) const override;
  void display(const char *label, int level) const override;
};

class FreeRegionList : public RegionList
{
 public:
  void enqueue(AllocRegion *regP) override { enqueueTail(regP); }
  void enqueueHead(AllocRegion *regP);
  void enqueueTail(AllocRegion *regP);
  void dequeue(AllocRegion *regP) override;
  void requeue(AllocRegion *) override {}
  int verifyRegionOnList(AllocRegion *regP) const override;
  void display(const char *label, int level) const override;
};

// ---- A region's segment objects by segment index; null: not opened.
// Part of the region, so its array and entries are stored pointers.

class AllocSegmentList
{
 public:
  int32_t count = 0;
  SXPtr<SXPtr<AllocSegment>> segListPP{};

  AllocSegmentList() = default;
  ~AllocSegmentList() { reset(); }
  AllocSegmentList(const AllocSegmentList &) = delete;
  AllocSegmentList &operator=(const AllocSegmentList &) = delete;

  AllocSegment *at(int i) const { return segListPP.get()[i].get(); }
  void set(int i, AllocSegment *segP) { segListPP.get()[i] = segP; }
  // Grows the list to n entries (n above count), keeping the entries and
  // nulling the new ones; 12, and the list as it was, when the array
  // cannot be had.
  [[nodiscard]] Errno extendSegmentList(int n);
  // Frees the array; every entry must be null.
  void reset();
  // Every entry null (or no array).
  bool isNULL() const;
  // "[count]:" then per entry " 0x<address>(<index>)" (-1 for an empty
  // entry) withAddresses, else " <index>" for the open entries; "..."
  // ends a text that would not fit in len.
  char *printValue(char *buf, int len, int withAddresses) const;
  // The list (with addresses), then the dump of every open segment.
  void display(int level) const;
};

// ---- Free-space summary of a region (or, summed, of a pool)

class AllocRegionFreeSpace
{
 public:
  int32_t regNo = -1;  // not touched by init
  int64_t maxSubblocks = 0;
  int64_t dataSubblocks = 0;
  int64_t metaSubblocks = 0;
  int64_t dataFragSubblocks = 0;
  int64_t dataUnfragSubblocks = 0;
  int64_t metaFragSubblocks = 0;
  int64_t metaUnfragSubblocks = 0;
  int32_t maxMetaFragment = 0;
  int32_t nPerDisks = 0;
  // Per disk index: free unfragmented, then free fragment subblocks.
  struct PerDisk
  {
    int64_t unfrag;
    int64_t frag;
  };
  PerDisk *perDisk = nullptr;
  AllocFlagsBalance balance;
  AllocMask dataFGAvail;
  AllocMask metaFGAvail;
  int32_t dataFGMask[32] = {};
  int32_t metaFGMask[32] = {};
  int32_t nFGAvailIndexCount = 0;
  int32_t *dataFGs = nullptr;
  int32_t *metaFGs = nullptr;
  int32_t dataAvailFGs = 0;
  int32_t metaAvailFGs = 0;

  AllocRegionFreeSpace() = default;
  ~AllocRegionFreeSpace();
  AllocRegionFreeSpace(const AllocRegionFreeSpace &) = delete;
  AllocRegionFreeSpace &operator=(const AllocRegionFreeSpace &) = delete;

  // Zeroes every figure (not regNo) and sizes the arrays for nDisks and
  // nFGs (growing only; none frees them).  12 when an array cannot grow;
  // that array stays as it was.
  [[nodiscard]] Errno init(int nDisks, int nFGs);
  [[nodiscard]] Errno expand(int n);
  [[nodiscard]] Errno expandFG(int n);
  void display() const;

  // ---- Arithmetic (RegionFreeSpace.C).  The descriptor gives each disk's
  // status, kind and failure-group index; poolIndex must be 0 to 7.
  // Recomputes the availability masks and counters from the per-disk
  // figures.
  void setAvailFG(const StripeGroupDesc &desc, int poolIndex);
  // Adds other in: 0, or 12 when an array cannot grow.
  [[nodiscard]] Errno addFreeSpace(const StripeGroupDesc &desc, int poolIndex, const AllocRegionFreeSpace &other);
  // Subtracts other: 0, or 22 at the first figure that leaves its range
  // (the record is then partly subtracted and must not be trusted).
  [[nodiscard]] Errno subFreeSpace(const StripeGroupDesc &desc, int poolIndex, const AllocRegionFreeSpace &other);
  // One disk's free subblocks changed by du (in wholly free blocks) and df
  // (in fragments): 0, 12, or 22 at the first check that fails, with the
  // changes made so far left in place.
  [[nodiscard]] Errno update(const StripeGroupDesc &desc, int poolIndex, int diskIndex, unsigned isData,
                             unsigned isMeta, int du, int df);
};

// ---- The region

const uint32_t AllocRegionMagic = 0x13579BD3;
const uint32_t AllocRegionDeadMagic = 0xECA8642C;  // stored by the destructor
const int AllocCursorIds = 8;

// A cached region: an object of the region cache, in the segment shared
// with the module, whose dumps walk it.  Every pointer it keeps is a
// 4-byte stored pointer.  The cached-object header gives it its key (stripe
// group words, pool id, region number), its holds, its valid flag
// (`cached`) and its object mutex ("AllocCacheObj").
class AllocRegion : public CacheObj
{
 public:
  enum LockMode : int
  {
    lkNone = lm_nl,
    lkXW = lm_xw,  // the only mode a region is locked in
  };

  // The region's own magic (the cached-object header has another).
  uint32_t magic = AllocRegionMagic;
  SXPtr<SGAllocMap> amP{};  // the map using the object; null while idle
  // The region lock.  The region cache has no token class: the lock's
  // token is preset to xw, so locking a region never asks a token server.
  LkObj lk;
  int32_t allocRegLockMode = lkNone;
  RegionId regNo = NoRegion;
  NodeAddr owner;     // 0xFFFFFFFF: not known
  AllocFlags status;  // the region's status word
  int32_t inUse = 0;  // pins: a pinned region is not destroyed

  // State bits.  The list-membership bits change together with the list,
  // under the map's alloc mutex.
  enum : uint32_t
  {
    StBeingDeleted = 0x1,
    StRelinquished = 0x2,
    StAdded = 0x4,  // being added to the alloc list
    StBeingRemoved = 0x8,
    StDisOwned = 0x20,
    StOnAlloc = 0x100,
    StOwned = 0x200,
    StRemote = 0x400,
    StOnChanged = 0x800,
    StDeleted = 0x1000,
    StFree = 0x4000,
    StRecStatus = 0x8000,  // free space being rebuilt
    StPerDisk = 0x10000,   // per-disk free table being rebuilt
  };
  uint32_t state = 0;
  // Different mutexes guard different bits of state (the alloc mutex the
  // lists', the dealloc mutex the deallocation's), so every change is one
  // atomic read-modify-write: a plain |= of one thread could write back a
  // bit another thread had just changed under its own mutex.
  void setState(uint32_t bits) { __atomic_fetch_or(&state, bits, __ATOMIC_SEQ_CST); }
  void clearState(uint32_t bits) { __atomic_fetch_and(&state, ~bits, __ATOMIC_SEQ_CST); }

  // The free-space summary: valid while dataVersion equals
  // currentDataVersion(), so a change of the map's allocation-data version
  // makes every summary stale at once.
  int32_t dataVersion = -1;
  int64_t freeDataSubblocks = 0;  // free unfragmented data subblocks
  int64_t freeMetaSubblocks = 0;  // free metadata subblocks
  AllocMask dataMask;             // mask positions with free data space
  AllocMask metaMask;             // the same for metadata space
  AllocSegmentList segList;  // the region's segment objects

  SXPtr<AllocRegion> nextAllocP{}, prevAllocP{};
  SXPtr<AllocRegion> nextDeallocP{}, prevDeallocP{};
  SXPtr<AllocRegion> nextChangedP{}, prevChangedP{};
  SXPtr<AllocRegion> nextFreeP{}, prevFreeP{};

  uint32_t cursorStamps[AllocCursorIds] = {};
  int32_t nSet = 0;  // cursor stamps that are not 0

  // Free-space changes applied by the segments (wholly free and partly
  // used blocks' subblocks).
  int64_t freeUnfragDelta = 0;
  int64_t freeFragDelta = 0;
  // Counts those changes under the alloc mutex: a rebuild that finds it
  // moved while it read the segments may have counted a segment before
  // the change, and does not publish what it read.
  uint32_t freeSpaceChanges = 0;
  // The changes of free data and metadata space counted into the
  // statistics since the region's figures were last reported; they leave
  // the statistics when the region is given back.
  int64_t freeDataDelta = 0;
  int64_t freeMetaDelta = 0;

  // The tenth word of the manager's last report, kept as received; the
  // access sequence number of the last access and the stamp of the last
  // owned-list flush; the change-report round the region was last
  // reported in; the statistics periods of its last local, remote and
  // external use.
  int32_t infoWord = 0;
  AMTime activeTime = 0;
  AMTime flushedTime = 0;
  int32_t updateSent = 0;
  int32_t localPeriod = 0;
  int32_t remotePeriod = 0;
  int32_t externPeriod = 0;

  AllocRegion();
  // Checks that the object was taken apart completely, then stores the
  // dead magic.
  ~AllocRegion();
  AllocRegion(const AllocRegion &) = delete;
  AllocRegion &operator=(const AllocRegion &) = delete;

  bool isMagic() const { return magic == AllocRegionMagic; }
  bool isValid() const { return cached != 0; }
  bool isBeingDeleted() const { return (state & StBeingDeleted) != 0; }
  bool isAdded() const { return (state & StAdded) != 0; }
  bool isOnAllocList() const { return (state & StOnAlloc) != 0; }
  bool isOnOwnedList() const { return (state & StOwned) != 0; }
  bool isOnRemoteList() const { return (state & StRemote) != 0; }
  bool isOnFreeList() const { return (state & StFree) != 0; }
  bool isOnChangedList() const { return (state & StOnChanged) != 0; }
  bool isOnDeletedList() const { return (state & StDeleted) != 0; }

  // The allocation-data version the summary must carry to be current; -1
  // while the region is in no map.
  int currentDataVersion() const;
  bool isDataValid() const { return dataVersion == currentDataVersion(); }
  // Both need the map's alloc mutex (when in a map) and the region off the
  // free list: the free list's counts depend on validity.
  void markDataValid(int version);
  void markDataInvalid();
  bool isBeingUsed() const { return __atomic_load_n(&inUse, __ATOMIC_SEQ_CST) >= 1; }
  // Pins keep the region from being deleted while its lock is not held.
  // They change by compare-and-swap: a thread may pin under the map's
  // alloc mutex and unpin holding only the region lock.  Every unpin wakes
  // the in-use waiters (allocMutexHeld: the caller holds the alloc mutex).
  void pin();
  void unpin(unsigned allocMutexHeld = 0);
  // Under the map's alloc mutex: waits until no pin is left, or the file
  // system is panicked.
  void waitForInUse();
  void signalInUse(unsigned allocMutexHeld);
  // Back to the idle state of a fresh object: in no map, no region, no
  // owner, no summary, state, pins, stamps or links, not valid.  The key,
  // the magic and the lock object stay; the segments must already be gone.
  void reset();
  // The checks that the region was taken apart completely, in order; a
  // failure is an assertion.
  void verifyRegionHasBeenDeleted() const;

  // Binds the region to its map with a segment list of one (null) entry
  // per segment of a region, marks it valid and takes the hold that keeps
  // it cached while it is; 12 when the list cannot be had.
  [[nodiscard]] Errno init(SGAllocMap *mapP, RegionId r);
  // Destroys the segment objects and the list, drops the map, the valid
  // flag and that hold: the object is idle again (the caller has written
  // what must survive and emptied every list and queue).
  void unbind();

  // The segment object of segment index s (region locked): 0 with it; 2
  // and null when it is not open and create is 0; with create it is made
  // and the list grown to s + 1 entries when shorter (12, and null, when
  // memory runs out).
  [[nodiscard]] Errno getAllocSegmentP(unsigned s, int create, AllocSegment **segPP);

  // Whole-region segment work, the region locked by the caller and
  // neither map mutex held.  format and rewrite open every segment of the
  // map and do each segment's I/O with the region lock given up (the
  // region pinned), stopping at the first error; flush writes every
  // modified segment and returns the first error; flushAndDiscardData
  // also drops the data, stopping at the first error.  format takes the
  // formatting allocator whose handed-out space the segments mark in use
  // (null: every subblock free).
  [[nodiscard]] Errno format(const LLAllocMap *allocP = nullptr);
  [[nodiscard]] Errno rewrite();
  [[nodiscard]] Errno flush();
  [[nodiscard]] Errno flushAndDiscardData();
  // After a configuration change (region locked, alloc mutex not held):
  // the summary made stale (the region off the alloc list, back at the
  // head of the free list if it was there), every open segment written
  // and dropped, the first failure returned with the rest left as they
  // are, and the segment list grown to the map's segments per region.
  [[nodiscard]] Errno reInit();
  // Nothing of an open segment unwritten up to lsn.
  bool isClean(int64_t lsn) const;
  // No open segment holds modified data.
  bool isDataClean() const;

  // Takes the region lock in mode under the object mutex (the _m form:
  // the caller holds it).  Unless flags ask not to wait, neither map
  // mutex may be held.  The lock manager's result.
  [[nodiscard]] Errno lock_pelix(int mode, int *heldOutP, int flags);
  [[nodiscard]] Errno lock_pelix_m(int mode, int *heldOutP, int flags);
  // Neither mutex of the map the region is bound to (if any) is held by
  // the caller.
  void checkMapMutexesFree() const;
  // Exclusive lock; the region must be pinned.  Never fails for the
  // caller.
  void lock(int flags);
  // Without waiting: 1 with the lock held, 0 with none.
  int tryLock();
  void unlock();
  bool isLocked() const { return allocRegLockMode != lkNone; }

  // Makes sure the map's recovery log is on disk up to lsn.  The region
  // is locked and neither map mutex held; the lock is given up (the region
  // pinned) only while a force is needed, which counts in *nForcesP.  The
  // log's forced position goes to *forcedLsnP (0 without a log).  The
  // force's error, or 0.
  [[nodiscard]] Errno forceLog(int64_t lsn, int64_t *forcedLsnP, int *nForcesP);

  void setCursorStamp(int cId, unsigned int stamp);

  // ---- Free-space rebuild and cursor stamps (RegionFreeSpace.C).
  // Copies a record's figures into the summary (alloc mutex held).
  void publishFreeSpace(const AllocRegionFreeSpace &fs);
  // Rebuilds the summary from the segments when it is stale, or always
  // when a record is passed (which is filled).  The region is locked; the
  // caller holds the alloc mutex exactly when allocMutexHeld, as on
  // return.  One thread rebuilds at a time, the others wait; a rebuild
  // overtaken by a version change is not published (0, still stale).
  // 0; 1 when the region is not owned here; E_PANIC; 12; or the error of
  // a segment read.
  [[nodiscard]] Errno makeDataValid(AllocRegionFreeSpace *freeSpaceP, unsigned allocMutexHeld);
  // After frees on disks firstDisk .. endDisk - 1 (per-disk changes in
  // deltas), clears the stamps of the cursors that may find space here
  // again.  Neither map mutex held.
  void updateCursorStamps(int firstDisk, int endDisk, DeltaPerDisk *deltas);
  // The longest free metadata run the status word tells of, in subblocks
  // (2 to the power of its size class - 1; 0 for none).
  int metaFragSubblocks() const;
  // One line: validity, availability, free figures and masks, and which
  // of the map's cursors could still use the region (RegionDump.C).
  void displayFreeSpace() const;
  // The per-disk free table the allocation manager's recovery needs: free
  // subblocks in whole blocks and in fragments per disk index; none until
  // the first recoverFreeSpace, then replaced whole by each one.
  int32_t freeInfoNDisks = 0;
  SXPtr<freeInfoPerDisk> freeInfoPerDiskP{};
  // Rebuilds that table from the segments (region locked, neither map
  // mutex held; one thread at a time): results as makeDataValid's.
  [[nodiscard]] Errno recoverFreeSpace();
  // Its read of the table, StPerDisk set and `changes` the region's count
  // of free-space changes then: *againP when a change came meanwhile (the
  // table is not kept).
  [[nodiscard]] Errno readPerDiskTable(uint32_t changes, bool *againP);
  // Waits for another thread's rebuild of the region (locked, the map's
  // alloc mutex held) with the region pinned and unlocked; returns with
  // it locked again and the alloc mutex released.
  void waitForRebuild();
  void freePerDiskTable();
  // A segment's change of free subblocks on one disk: whole-chunk free
  // space and fragment free space.
  void updateFreeSpace(int diskIndex, int unfragDelta, int fragDelta);
  // The segment whose data buffer is bufP, or null.
  AllocSegment *findSegmentByBuffer(const void *bufP) const;

  // ---- Queued frees (under the map's dealloc mutex).  The flushed
  // sequence number: every element of the region numbered at or below it
  // has been flushed; 0 while the queue is empty.
  enum : uint32_t
  {
    StOnDeallocList = 0x20000,
    StBeingFlushed = 0x40000,
    StBeingQueried = 0x80000,  // the manager is asked for the owner
  };
  DeallocQueue deallocQueue;
  int64_t deallocFlushedSeq = 0;
  bool isOnDeallocList() const { return (state & StOnDeallocList) != 0; }
  bool isBeingFlushed() const { return (state & StBeingFlushed) != 0; }
  bool isBeingQueried() const { return (state & StBeingQueried) != 0; }
  bool isDeallocQueueEmpty() const { return deallocQueue.isEmpty(); }
  // Applies (here, or by shipping to the owner) the elements of every
  // entry numbered at most seq; the region is locked, neither map mutex
  // held.  Reports what it did through the counters.  together: a local
  // flush applies an entry whose record was not on disk when it began
  // without forcing the log first, and forces it past the free's own
  // record before the space can be taken again (flushDeallocLocal).
  [[nodiscard]] Errno flushDealloc(int64_t seq, int *nSubblocksP, int *nRemoteP, int *nQueriesP, int *nForcesP,
                                   bool together = false);

  // ==== Allocating and freeing in an owned region, and draining its
  // queued frees (RegionAlloc.C).
  // The owners before the current one, for the dumps (-1: none).
  NodeAddr prevOwner, prevPrevOwner;
  // The lookup purposes the region was used for, and the manager's time
  // of the report last installed.
  uint32_t accessTypes = 0;
  AMTime amTime = 0;
  bool isOwnerLocal() const;
  bool isOwnerRemote() const;
  // A run of nSubblocks on disk diskIndex (region locked and pinned).  The
  // lock is given up for the segment work: *lockHeldP says whether it is
  // still held.  *lsnP in and out as the segment's allocation takes it.
  // 252 when the disk's part of the region has no such run; *addrP is the
  // invalid address on any error.
  [[nodiscard]] Errno alloc(int diskIndex, int nSubblocks, DiskAddr96 *addrP, int64_t *lsnP, unsigned *lockHeldP);
  // Frees n runs of this node's region (locked, neither map mutex held),
  // one segment at a time; the array is reordered.  Runs on disks that
  // cannot take frees are skipped.  12 without a delta record, else the
  // first error of a segment after all were tried.  With nForcesP each
  // segment forces the log past its record before it lets the runs go
  // (AllocSegment::deallocMultiple).
  [[nodiscard]] Errno dealloc(int n, deallocFuncshipElement *elems, int *nForcesP = nullptr);
  // Makes the owner known (region locked, dealloc mutex held, on the
  // deallocation list); 666 when the file system panicked.
  [[nodiscard]] Errno queryOwner(int *nQueriesP);
  // Applies the queued frees here, up to seq and beyond it while their
  // log records are already forced.  Each entry waits for the log to be
  // on disk past the record it names, or, together, one force past the
  // free's own record covers both (flushDealloc).
  [[nodiscard]] Errno flushDeallocLocal(int64_t seq, int *nFlushedP, int *nForcesP, bool together);
  // Ships one batch of queued frees to the remote owner: 0 delivered, 1
  // refused or owner failed (look at the owner again), else the force's
  // error.
  [[nodiscard]] Errno flushDeallocRemote(int64_t seq, int *nFlushedP, int *nRelaysP, int *nForcesP);
  // Forgets a remote owner (region locked, both map mutexes held).
  void resetOwner();
  // Asks the manager for the region's ownership (region locked, dealloc
  // mutex held; both again on return, the region unlocked on failure).
  // One request per region at a time: without wait, 0 at once while
  // another is out; with wait, 0 once this node owns the region.
  [[nodiscard]] Errno requestOwnership(unsigned wait);

  // The dumps (RegionDump.C): the whole region (level 1 adds the cache
  // object, the queued frees and the open segments), and its queued frees.
  void display(int level) const;
  void displayDealloc(int level) const;

  // ==== Ownership with the allocation manager (AllocClientRecovery.C).
  // The manager time of the last declaration of the region to a manager.
  AMTime reportTime = 0;
  bool isBeingRelinquished() const { return (state & StRelinquished) != 0; }
  bool isDisOwned() const { return (state & StDisOwned) != 0; }
  bool hasFreeSpace() const { return freeDataSubblocks > 0 || freeMetaSubblocks > 0; }
  // The record the manager keeps of the region, as this node knows it.
  AllocRegionInfo regionInfo() const;

 private:
  void checkNoMapMutex() const;
  // Every segment of the map opened and operated on with the lock given
  // up meanwhile; the first error ends the loop.
  template <typename Op>
  Errno eachSegmentUnlocked(Op op);
};

// The region cache: the shared table of object class 7 ("AllocReg"), 10000
// buckets, up to 32 idle objects kept for reuse, no compacted objects and
// no token class.  One instance lives in the shared segment; every pool map
// of every mounted file system keeps its regions in it.
class AllocRegionHashTab : public SharedHashTab
{
 public:
  static const int Buckets = 10000;
  static const int MaxIdle = 32;

  AllocRegionHashTab();
  // Regions are filled by their pool map, never fetched: always 22.
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int word) override;
  CacheObj *new_entry() override;
  void delete_entry(CacheObj *cP) override;

  // Made in the segment's heap when a segment is mapped, the C heap
  // otherwise (tests); null when memory runs out.
  static AllocRegionHashTab *create();
  static void destroy(AllocRegionHashTab *htP);
  // Registers the region lock's object type (Alloc) at its offset in the
  // region, with the revoke call-back that must never run.  The module's
  // refusal, if any.
  [[nodiscard]] static Errno registerObjType();
  // The key of region r of pool poolId of the stripe group sgP.
  static ObjKey regionKey(const StripeGroup *sgP, int32_t poolId, RegionId r);
};

#endif
