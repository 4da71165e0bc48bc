// The check's cache of a storage pool's block allocation map: offline a
// whole block of the map file (as many segments as it holds), online one
// segment, read below the normal file path and written back on flush when
// it was changed (never by a read-only cache, nor online).  Used by the check's
// single-threaded steps and by defragmentation.
//
// Segment index s of a pool is record s of the pool's map file: segment
// s / regions of region s % regions.
#ifndef QX_PFSCK_BLOCKSEGMENTCACHE_H
#define QX_PFSCK_BLOCKSEGMENTCACHE_H

#include <stdint.h>

#include <vector>

#include "qx/classes/basic/Errno.h"

class Buffer;
class FsckDiskInfo;
class LLOpenFile;
class StripeGroup;

class BlockSegmentCache
{
 public:
  // What the check's memory budget counts for it at least: a full block.
  static int64_t minCacheSize(const StripeGroup *sgP);

  // E_NOMEM without a buffer; E_INVAL without the disk geometry.
  BlockSegmentCache(StripeGroup *sgP, const FsckDiskInfo *diskInfoP, LLOpenFile *inodeFileP, unsigned online,
                    unsigned readOnly, Errno *errP);
  ~BlockSegmentCache();
  BlockSegmentCache(const BlockSegmentCache &) = delete;
  BlockSegmentCache &operator=(const BlockSegmentCache &) = delete;

  // Makes the pool's map file the current one: E_INVAL for a pool that is
  // not in use or whose figures cannot be right; online, E_NOENT when the
  // file system does not have the map open.
  [[nodiscard]] Errno openStoragePool(int poolId);
  // Segment segIndex of the pool, valid until the next call: null on a
  // read error (in *errP); with a validation error (E_VALIDATE) the data
  // is returned all the same, so that the caller can repair it.  A dirty
  // block is flushed before another is read.
  char *getSegment(int poolId, int segIndex, Errno *errP);
  // The same from the live map of the mounted file system (online): a
  // copy of the segment fetched through the allocation set, whichever
  // node owned its region.  The cache holds no change then.
  char *getOnlineSegment(int poolId, int segIndex, Errno *errP);
  // The caller changed a held segment.
  void markDirty() { dirty = nHeld > 0; }
  bool isDirty() const { return dirty; }
  // Every header of the held segments is rebuilt on the next flush (the
  // user agreed to correct the map).
  void setRebuild(bool on) { rebuild = on; }
  // Writes the changed segments back: headers that are not allocation
  // segment headers (or all, with rebuild) rebuilt from the disks'
  // sections, every checksum recomputed.  Online nothing is ever written:
  // E_INVAL when the copy was changed.
  [[nodiscard]] Errno flushCache();
  // Forgets what it holds, changed or not.
  void reinit();
  // Also lets go of the pool's map file (the next openStoragePool finds
  // it again, in the open file system when there is one).
  void closePool();
  int getSegmentsPerBlock() const { return segsPerBlock; }
  int getSegmentBytes() const { return segSize; }

 private:
  Errno readHeld(int64_t blockNum);
  char *validatedSegment(int segIndex, Errno *errP);
  char *segmentAt(int j) const;
  Errno rebuildHeader(char *segP, int segIndex) const;

  StripeGroup *sgP;
  const FsckDiskInfo *diskInfoP;
  LLOpenFile *inodeFileP;
  bool online;
  bool readOnly;
  bool dirty = false;
  bool rebuild = false;
  Buffer *bufP = nullptr;
  int bufBytes = 0;
  int poolId = -1;
  LLOpenFile *mapFileP = nullptr;
  bool ownsMapFile = false;
  int segSize = 0;
  int recordSectors = 0;
  int segsPerBlock = 0;
  int nRegions = 0;
  int segsPerRegion = 0;
  int firstHeld = -1;
  int nHeld = 0;
  std::vector<bool> validated;
};

#endif
