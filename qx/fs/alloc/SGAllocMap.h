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

  DeallocRegionList deallocList;
  AllocRegionList ownedRegions;
  AllocRegionList remoteRegions;
  FreeRegionList freeRegions;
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
};

#endif
