// A snapshot of every disk's allocation geometry, taken once when a check
// (or a defragmentation run) starts: whether a disk address can exist at
// all, the conversion of a disk sector to (allocation region, subblock
// within the region), and the layout of the check's observed subblock map.
//
// The observed map of a storage pool is organised by allocation region.
// Within a region every disk of the pool has one contiguous slice, as wide
// as the disk's subblocks per region, starting at the disk's fsck bitmap
// offset; a pool's region width is the sum of the slice widths of its
// disks that are not deleted.  Offsets of different pools all start at 0,
// so a bit index names a disk only together with its pool.
//
// Read-only after construction: the checker threads read it unlocked.
// Disk numbers are 1-based.
#ifndef QX_PFSCK_FSCKDISKINFO_H
#define QX_PFSCK_FSCKDISKINFO_H

#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

class FsckDiskInfo
{
 public:
  static const int MaxPools = 8;

  // Sets *errP to 0, or to 12 when the disk table cannot be allocated
  // (nothing usable then) or the sort table cannot (the disk table stays
  // usable, the sort order is absent).
  FsckDiskInfo(StripeGroup *sgP, Errno *errP);
  ~FsckDiskInfo();
  FsckDiskInfo(const FsckDiskInfo &) = delete;
  FsckDiskInfo &operator=(const FsckDiskInfo &) = delete;

  // Predicates: 0 for a disk number that names no disk.
  int isDiskAvailable(int disk) const;
  int isDiskDeleted(int disk) const;
  int isDiskSuspended(int disk) const;
  // Whether a sector can start a subblock on the disk: above 0, below the
  // disk's end and on its (shifted) subblock grid.
  int isDiskAddrFeasible(int disk, int64_t sector) const;
  // Whether nSubblocks from startSubblock stay inside one full block.
  int isFragmentFeasible(int startSubblock, int nSubblocks) const;

  // Getters: the disk number must be valid (a caller's error otherwise).
  uint32_t getAllocSegNum(int disk) const { return rec(disk).allocSegNum; }
  int32_t getAllocSegOff(int disk) const { return rec(disk).allocSegOffset; }
  uint32_t getSubblocksPerRegion(int disk) const { return rec(disk).subblocksPerRegion; }
  int32_t getBytesPerAllocRegion(int disk) const { return rec(disk).bytesPerAllocRegion; }
  uint64_t getSubblocks(int disk) const { return rec(disk).subblocks; }
  int32_t getAlignSectors(int disk) const { return rec(disk).alignSectors; }
  int32_t getDiskPoolId(int disk) const { return rec(disk).poolId; }
  // The descriptor slot of the disk's pool (the low half of its id), as
  // the passes and the map cache name pools; -1 for none.
  int getDiskPoolSlot(int disk) const { return poolSlot(rec(disk).poolId); }
  uint64_t getBitmapOff(int disk) const { return rec(disk).bitmapOffset; }
  int64_t getUnavailSubblocks(int disk) const { return rec(disk).unavailSubblocks; }

  int getNDisks() const { return nDisks; }
  int getSubblocksPerBlock() const { return subblocksPerBlock; }
  int getSectorsPerSubblock() const { return sectorsPerSubblock; }
  int getInodeRegions() const { return inodeRegions; }
  int64_t getTotalSubblocks() const { return totalSubblocks; }
  // The region width of pool slot 0 to 7 (0 for any other).
  int64_t getPoolRegionWidth(int pool) const;
  bool hasSortTable() const { return sortP != nullptr; }
  // The disk at position index of the allocation-segment order (pool id,
  // then segment number, disk number on ties); index < nDisks.
  int getSegmentSortedDiskNum(int index) const;

  // The disk of pool `pool` whose slice of a region holds bit `subblock`
  // of the pool's observed map, and the bit's offset inside that slice:
  // *diskNumP 0 when no disk of the pool holds it (peer input may name
  // such a bit).  Deleted disks hold nothing.
  void subblock2Disknum(int pool, int subblock, int *diskNumP, int *offsetP) const;
  // A disk sector as (region, subblock within the region).  With verify,
  // 22 unless the coordinates convert back to the same sector (a sector
  // off the subblock grid, or 0 and below); 22 also for a disk number or
  // geometry that names nothing.
  [[nodiscard]] Errno sector2Subblock(int64_t sector, int disk, int *regionP, int *subblockP, unsigned verify) const;

  void dump(int client) const;

 private:
  struct Disk
  {
    int32_t status;
    int32_t availability;
    int32_t poolId;
    uint64_t subblocks;
    uint32_t subblocksPerRegion;
    int64_t unavailSubblocks;
    uint64_t bitmapOffset;
    int32_t allocSegOffset;
    int32_t bytesPerAllocRegion;
    uint32_t allocSegNum;
    int32_t alignSectors;
  };
  const Disk &rec(int disk) const;
  bool valid(int disk) const { return disksP != nullptr && disk >= 1 && disk <= nDisks; }
  // The slot 0 to 7 of a pool id, -1 for none.
  static int poolSlot(int32_t poolId);
  void addDisk(int j);
  void buildSortTable();
  void dumpDisk(int client, int j) const;
  static bool deletedStatus(int32_t status);

  StripeGroup *sgP;
  std::unique_ptr<Disk[]> disksP;
  int32_t inodeRegions = 0;
  int32_t subblocksPerBlock = 0;
  int32_t sectorsPerSubblock = 0;
  int32_t nDisks = 0;
  int64_t totalSubblocks = 0;
  int64_t poolWidth[MaxPools] = {};
  std::unique_ptr<int32_t[]> sortP;
};

#endif
