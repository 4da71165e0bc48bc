// The block allocation map of one storage pool: its geometry (nRegions
// regions of nSegments segments; segment s of region r is record
// r + s * nRegions of the pool's allocation-map file), its recovery log,
// its region lists and its counters.  The allocation entry points, the
// region cache and the cursors fill this class in as they are built.
#ifndef QX_FS_ALLOC_SGALLOCMAP_H
#define QX_FS_ALLOC_SGALLOCMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/tasking/synch.h"

class AllocSegment;
class AllocSegmentData;
class LLOpenFile;
class LogFile;
class StripeGroup;
struct SGDiskData;

// The online check of the allocation map on this pool refuses an
// allocation by returning non-zero (node, stripe group, disk number,
// region, first subblock, count).
typedef int (*AllocCheckRtn)(NodeAddr checkNode, StripeGroup *sgP, int diskNum, RegionId regNo, int subblock,
                             int nSubblocks);

class SGAllocMap
{
 public:
  // No segment is read or written while either is held.
  ThMutex allocMutex;    // "SGAllocMap alloc": the lists but the deallocation list
  ThMutex deallocMutex;  // "SGAllocMap deallocMutex": the deallocation list
  ThCond regionWait;     // bound to allocMutex: a region's pins dropped
  StripeGroup *sgP = nullptr;
  int32_t poolId = 0;          // index in the low 16 bits
  int32_t nRegions = 0;
  int32_t nSegments = 0;       // segments per region
  int32_t blockMapType = 0;    // 0 scattered, 1 clustered
  int32_t sectorsPerSubblock = 0;
  int32_t bytesPerAllocSegment = 0;
  int32_t validSegments = 0;   // segments per region that exist on disk
  LogFile *lfP = nullptr;      // null: no recovery log (allocation refused)
  int32_t allocMapInode = -1;  // the pool's allocation-map file
  LLOpenFile *allocFileP = nullptr;  // that file, open; null: no segment I/O

  // Disk sizes in subblocks as the map keeps them, by disk index.
  int32_t nDiskSubblocks = 0;
  int64_t *diskSubblocks = nullptr;

  // An online check of the map: it covers checkLowRegNo to checkHighRegNo.
  AllocCheckRtn checkRtnP = nullptr;
  RegionId checkLowRegNo = 0;
  RegionId checkHighRegNo = 0;
  NodeAddr checkNode;

  // Segment I/O counters.
  int64_t nSegReads = 0;
  int64_t nSegWrites = 0;
  int64_t nSegIOErrors = 0;

  // This node's address in the stripe group: the owner of its regions.
  NodeAddr myAddr;
  // The allocation-data version of the descriptor the map works from.
  // Region summaries and the free list's bookkeeping made for another
  // version are stale.
  int32_t descVersion = 0;

  DeallocRegionList deallocList;

  // Owned list: regions this node owns, newest at the head.
  AllocRegionList ownedRegions;
  int32_t maxOwnedRegions = 0;  // the manager's limit
  int32_t ownedRegionHelpersRunning = 0;
  int32_t reduceOwnedStarts = 0;  // reduction helpers asked for

  // Free list: owned regions off the alloc list with free space or a stale
  // summary, with per-failure-group counts (index: mask position) kept
  // while freeListVersion is current.  freeRegionFGFirstP[i] is only where
  // a search for group i may start: no region before it counts in group i.
  FreeRegionList freeRegions;
  int32_t maxFreeRegions = 0;
  int32_t freeRegionInvalidCount = 0;
  AllocRegion *freeRegionInvalidFirstP = nullptr;
  int32_t freeRegionFGCount[32] = {};
  AllocRegion *freeRegionFGFirstP[32] = {};
  AllocMask freeRegionFGMask;
  AllocMask freeRegionDataFGMask;
  AllocMask freeRegionMetaFGMask;
  int32_t freeRegionDataCount[32] = {};
  int32_t freeRegionMetaCount[32] = {};
  int32_t freeListVersion = -1;
  int64_t freeListRebuilds = 0;  // "rebuilds"

  // Remote list: regions other nodes own that this node caches.
  AllocRegionList remoteRegions;
  int32_t maxRemoteRegions = 0;
  int32_t remoteRegionHelpersRunning = 0;
  int32_t reduceRemoteStarts = 0;

  ChangedRegionList changedRegions;
  ChangedRegionList deletedRegions;

  SGAllocMap();
  ~SGAllocMap();
  SGAllocMap(const SGAllocMap &) = delete;
  SGAllocMap &operator=(const SGAllocMap &) = delete;

  // Takes the pool's geometry from the stripe group's descriptor: 22 when
  // the pool has no valid entry or its geometry is out of range.
  [[nodiscard]] Errno initGeometry(StripeGroup *sg, int32_t pool);

  int poolIndex() const { return poolId & 0xFFFF; }
  int nDisks() const;
  SGDiskData *diskData(int diskIndex) const;
  bool checkCovers(RegionId r) const
  {
    return checkRtnP != nullptr && checkLowRegNo <= r && r <= checkHighRegNo;
  }

  // A data object with its page-pool buffer for a segment; null when none
  // can be had.
  AllocSegmentData *provideRegionData(AllocSegment *segP);

  // ---- Region lists.  Every operation needs the alloc mutex (the adds
  // with allocMutexHeld 0 take it and need neither mutex held).  Adding a
  // region already on a list and removing one that is not change nothing.
  int currentDataVersion() const { return descVersion; }
  bool isFreeListValid() const { return freeListVersion == currentDataVersion(); }
  // The allocation-data version moved on: every region summary and the
  // free list's bookkeeping are stale from now on.
  void newDataVersion();

  void addRegionToOwnedList(AllocRegion *regP, unsigned allocMutexHeld);
  void removeRegionFromOwnedList(AllocRegion *regP);
  void addRegionToRemoteList(AllocRegion *regP, unsigned allocMutexHeld);
  void removeRegionFromRemoteList(AllocRegion *regP);
  // Inserts regP (owned, on the owned list) if it has free space or a
  // stale summary and is not on or joining the alloc list nor being
  // deleted.
  void addRegionToFreeList(AllocRegion *regP, unsigned atHead);
  void removeRegionFromFreeList(AllocRegion *regP);
  // regP, on the free list with a valid summary, newly has space in mask
  // position fgIndex (ignored when negative).
  void updateRegionOnFreeList(AllocRegion *regP, int fgIndex, unsigned setFG, unsigned setData, unsigned setMeta);
  // Recomputes the free list from the owned list: reverse owned order.
  void rebuildFreeList();
  // Checks every free-list invariant; a violation is an assertion.
  int validateFreeListX() const;

  // The changed list: regions whose free space or status the manager
  // must still hear of (not one being deleted: its deletion reports it).
  // The deleted list: regions being deleted, never on the changed list.
  // Neither takes the dealloc mutex's holder.
  void addRegionToChangedList(AllocRegion *regP);
  void removeRegionFromChangedList(AllocRegion *regP);
  void addRegionToDeletedList(AllocRegion *regP);
  void removeRegionFromDeletedList(AllocRegion *regP);

  // Reduction helpers of the owned and remote lists (allocReduceStandIn.C:
  // they only count the request).
  void startReduceOwnedHelperThread();
  void startReduceRemoteHelperThread();
};

#endif
