// The check's observed subblock map of one storage pool over the
// allocation regions of one pass: a bit per subblock that the inodes
// examined so far reference.  A region takes `stride` bits (the largest
// region width of any pool); within it each disk of the pool has its
// slice at its fsck bitmap offset (FsckDiskInfo).  Worker nodes export
// whole regions; the command node ORs them in and lists every subblock
// both held as a multiply referenced fragment.
#ifndef QX_PFSCK_FSCKSUBBLOCKMAP_H
#define QX_PFSCK_FSCKSUBBLOCKMAP_H

#include <stdint.h>

#include "qx/pfsck/FsckBitmap.h"

class DupFragList;
class FsckDiskInfo;
class StripeGroup;
struct NodeChar;

class FsckSubblockMap : public FsckBitmap
{
 public:
  // A map of maxBytes * 8 bits (the largest a pass may need).
  FsckSubblockMap(StripeGroup *sgP, FsckDiskInfo *diskInfoP, int64_t maxBytes, Errno *errP);

  // The pass: pool and regions, no exclusion, all clear; with
  // markReserved each disk's own low sectors and the subblocks past its
  // end marked.  22 for a
  // pool or range the map cannot hold.
  [[nodiscard]] Errno init(int poolId, int startRegion, int endRegion, unsigned markReserved);
  void excludeRegions(int start, int end);
  // 1 when any of the subblocks was marked already; 0 (nothing marked)
  // for a region outside the pass or excluded, a disk outside the pool or
  // a run outside the disk's slice.
  int markFrag(int disk, int region, int subblock, int count);
  // Whole block: 1 when all were set; else 1 when none was.  1 without
  // effect outside the pass or the pool.
  int clearFrag(int disk, int region, int subblock, int count);
  uint32_t getMapWord(int disk, int region, int subblock) const;
  // Whole regions from firstRegion: 28 with *outLenP one region's bytes
  // when not even one fits.
  [[nodiscard]] Errno Export(int poolId, int firstRegion, int *lastRegionOutP, int bufLen, int *outLenP, char *bufP) const;
  // A peer's regions ORed in, each run of subblocks held here already
  // added to dupsP.  22 (nothing changed) for another pool, regions
  // outside the pass, a length that is not whole words or runs past
  // lastRegion.
  [[nodiscard]] Errno import(const NodeChar *peerP, int poolId, int firstRegion, int lastRegion, int length,
                             const char *dataP, DupFragList *dupsP);
  void dump(int client) const;

  int64_t getStride() const { return stride; }
  int getPool() const { return pool; }
  int getStartRegion() const { return startRegion; }
  int getEndRegion() const { return endRegion; }

 private:
  bool inPass(int region) const { return pool >= 0 && region >= startRegion && region <= endRegion; }
  bool inPool(int disk) const;
  // The map bit of (disk, region, subblock) for count subblocks, -1 when
  // the run leaves the disk's slice or the map.
  int64_t bitOf(int disk, int region, int subblock, int count) const;
  void markUnavail();
  void markLowSector();
  void markSector(int disk, int64_t sector);
  void markSectors(int disk, int64_t first, int64_t count);
  // The standard length of a disk's file system descriptor area.
  static const int64_t StandardDescAreaBytes = 2089984;
  void reportRun(int64_t startBit, int n, DupFragList *dupsP) const;

  StripeGroup *sgP;
  FsckDiskInfo *diskInfoP;
  int pool = -1;
  int startRegion = -1;
  int endRegion = -1;
  int excludeStart = -1;
  int excludeEnd = -1;
  int sectorsPerSubblock;
  int subblocksPerBlock;
  int bytesPerSubblock;
  int regionsInMemory = -1;
  int regionsInPool = 0;
  int64_t stride = 0;
};

#endif
