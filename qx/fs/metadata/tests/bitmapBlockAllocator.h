// A plain block allocator for fixtures that place blocks without a
// region cache or a map on disk: a bitmap of subblocks over one region of
// sectors on every disk of the stripe group that takes data or metadata;
// n subblocks take an aligned run of n on the disk asked for, or, when
// that disk is full or none is named, on the next disk whose failure group
// no placed replica of the block uses.  Nothing is logged: the LSN handed
// back is `reportLsn` (0 unless a test sets it).
#ifndef QX_FS_METADATA_TESTS_BITMAPBLOCKALLOCATOR_H
#define QX_FS_METADATA_TESTS_BITMAPBLOCKALLOCATOR_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/tasking/synch.h"

class StripeGroup;

class BitmapBlockAllocator : public BaseAllocMap
{
 public:
  // The region [firstSector, firstSector + nSectors) of every disk, in
  // subblocks of subblockSectors sectors.
  BitmapBlockAllocator(StripeGroup *sgP, int64_t firstSector, int64_t nSectors, int subblockSectors);
  ~BitmapBlockAllocator() override;

  [[nodiscard]] Errno allocReplica(SGDescCache *cacheP, int32_t poolId, const fsDiskAddr &fsDA, int diskIndex,
                                   int nSubblocks, unsigned isData, DiskAddr96 *daP, int64_t *lsnP) override;
  [[nodiscard]] Errno allocRestricted(SGDescCache *cacheP, int32_t poolId, int diskIndex, int nSubblocks,
                                      unsigned isData, DiskAddr96 *daP, int64_t *lsnP) override;
  // Gives every replica's nSubblocks back (0 subblocks frees nothing).
  // 0; 22 for an address outside the map or space that is not allocated.
  [[nodiscard]] Errno dealloc(const fsDiskAddr &da, int64_t lsn, int flags) override;
  int64_t getDiskFreeSpace(int diskIndex) override;

  // Free subblocks over all disks.
  int64_t freeSubblocks() const;
  // Whether every replica of the address is allocated here.
  bool isAllocated(const RepDiskAddr &da, int nSubblocks) const;

  StripeGroup *sgP;
  int64_t firstSector;
  int64_t nSubblocksPerDisk;
  int subblockSectors;
  int64_t reportLsn = 0;
  // When not empty, only the disks numbered here take blocks.
  std::vector<int> onlyDisks;
  // When set, called at the start of every replica's allocation.
  std::function<void()> onAlloc;

 private:
  // One bitmap per disk index (empty: the disk takes nothing).
  std::vector<std::vector<bool>> used;
  int nextDisk = 0;
  mutable StaticThMutex mutex;  // "SGAllocMap alloc"
  // A free aligned run of n on disk k: its first subblock, or -1.
  int64_t findRun(int k, int n) const;
  bool locate(const DiskAddr96 &d, int *kP, int64_t *firstP) const;
  // Takes the run on disk k into *daP (mutex held).
  Errno take(int k, int n, DiskAddr96 *daP, int64_t *lsnP);
};

#endif
