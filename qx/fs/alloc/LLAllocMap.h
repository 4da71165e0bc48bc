// LLAllocMap: the block allocator of a file system being created, before
// any allocation map exists.  Each disk hands out whole blocks from the
// middle of its usable extent outwards, alternating below and above, and
// serves smaller requests best-fit from the free tails of blocks already
// handed out.  Nothing is kept on disk and nothing is ever given back:
// once the metadata files exist, the map format asks which sectors of each
// disk are in use (getSectorRangeInUse) and which tails are still free
// (getNextHole) and builds the real maps from that.
#ifndef QX_FS_ALLOC_LLALLOCMAP_H
#define QX_FS_ALLOC_LLALLOCMAP_H

#include <stdint.h>

#include "qx/fs/alloc/BaseAllocMap.h"

class StripeGroup;

class LLAllocMap : public BaseAllocMap
{
 public:
  static const int ChunkSize = 32;  // subblocks per block the allocator works in

  // One entry of a partly-used list: a block whose last k subblocks are
  // free (list k), or a spare entry (list 0).
  struct HoleInfo
  {
    int64_t block;
    HoleInfo *nextP;
  };

  struct DiskAllocInfo
  {
    int64_t firstSubblock = 0;
    int64_t lastSubblock = -1;
    int32_t sectorOffset = 0;
    int64_t firstBlock = 0;  // ceil(firstSubblock / 32)
    int64_t endBlock = 0;    // lastSubblock / 32 + 1
    int64_t lowCursor = 0;   // lowest block handed out
    int64_t highCursor = 0;  // one past the highest block handed out
    HoleInfo *holes[ChunkSize] = {};
    bool takeLow = true;
  };

  // *errP 12 when the per-disk table cannot be had; every disk starts
  // empty until setDiskExtents.
  LLAllocMap(StripeGroup *sgP, int nDisks, int subblocksPerFullBlock, int sectorsPerSubblock, Errno *errP);
  ~LLAllocMap() override;

  // Disk diskIndex may hand out subblocks first .. last; every sector
  // handed out is reduced by sectorOffset.
  void setDiskExtents(int diskIndex, int64_t firstSubblock, int64_t lastSubblock, int32_t sectorOffset);
  // nSubblocks (1 to 32) on disk diskIndex: 0; 28 when the disk's extent
  // is used up; 12 without memory for a list entry.
  [[nodiscard]] Errno alloc(int diskIndex, int nSubblocks, DiskAddr96 *daP);
  // The blocks handed out on a disk as one run of sectors.
  void getSectorRangeInUse(int diskIndex, int64_t *startSectorP, int64_t *nSectorsP) const;
  // The next free tail of a partly used block: start with *listPosP 0 and
  // *entryPP null; 0 with the tail's sectors, or 2 when none is left.
  [[nodiscard]] Errno getNextHole(int diskIndex, int *listPosP, const HoleInfo **entryPP, int64_t *startSectorP,
                                  int64_t *nSectorsP) const;

  [[nodiscard]] Errno allocReplica(SGDescCache *cacheP, int32_t poolId, const fsDiskAddr &fsDA, int diskIndex,
                                   int nSubblocks, unsigned isData, DiskAddr96 *daP, int64_t *lsnP) override;
  [[nodiscard]] Errno allocRestricted(SGDescCache *cacheP, int32_t poolId, int diskIndex, int nSubblocks,
                                      unsigned isData, DiskAddr96 *daP, int64_t *lsnP) override;
  // Nothing is given back while formatting.
  [[nodiscard]] Errno dealloc(const fsDiskAddr &da, int64_t lsn, int flags) override;
  // Unbounded: 0x7FFFFFFFFFFFFFFF.
  int64_t getDiskFreeSpace(int diskIndex) override;

  StripeGroup *sgP;
  int32_t nDisks;
  int32_t subblocksPerFullBlock;
  int32_t sectorsPerSubblock;
  DiskAllocInfo *diskInfo = nullptr;

 private:
  int64_t holeSector(const DiskAllocInfo &d, int64_t block, int k) const;
};

#endif
