// STAND-IN until the block allocation maps exist: `BaseAllocMap`,
// `FileAllocator`, `newFileAllocator`, `FileAllocator::reset`,
// `FileAllocator::clean` and `BaseAllocMap::dealloc`, as the reserved
// metadata files and the stripe group's allocator pools use them, and
// `getAllocP`, the file system's allocation map that ordinary files
// allocate from: one map set by whoever starts the file system (none:
// "not supported").  The map is a bitmap of subblocks over one region of
// sectors on every disk of the stripe group that holds metadata; an
// allocation of n subblocks takes an aligned run of n on each of its
// replicas' disks, the disks taken in turn (round robin) or only the
// restricted disk.  Strictness 2 places the replicas in distinct failure
// groups (else 222), 1 on distinct disks (else 221), 0 takes what it finds
// (at least one replica; 221 when fewer than asked).  Nothing is logged:
// the LSN handed back is `reportLsn` (0 unless a test sets it).  No map is
// read from or written to disk.
#ifndef QX_FS_METADATA_ALLOCMAPSTANDIN_H
#define QX_FS_METADATA_ALLOCMAPSTANDIN_H

#include <stdint.h>

#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/fsDiskAddr.h"
#include "qx/tasking/synch.h"

class OpenFile;
class StripeGroup;

enum StripeMethod
{
  Restricted = 0,
  RoundRobin = 3,
};

const Errno E_NOSPACE_REPLICAS = 221;  // fewer replicas, or not on distinct disks

class BaseAllocMap
{
 public:
  // The region [firstSector, firstSector + nSectors) of every disk, in
  // subblocks of subblockSectors sectors.
  BaseAllocMap(StripeGroup *sgP, int64_t firstSector, int64_t nSectors, int subblockSectors);
  virtual ~BaseAllocMap();
  BaseAllocMap(const BaseAllocMap &) = delete;
  BaseAllocMap &operator=(const BaseAllocMap &) = delete;

  // Gives every replica's nSubblocks back (0 subblocks frees nothing).
  // 0; 22 for an address outside the map or space that is not allocated.
  [[nodiscard]] virtual Errno dealloc(const fsDiskAddr &da, int64_t lsn, int flags);

  // Free subblocks over all disks.
  int64_t freeSubblocks() const;
  // Whether every replica of the address is allocated here.
  bool isAllocated(const RepDiskAddr &da, int nSubblocks) const;

  StripeGroup *sgP;
  int64_t firstSector;
  int64_t nSubblocksPerDisk;
  int subblockSectors;
  int64_t reportLsn = 0;

 private:
  friend class FileAllocator;
  // One bitmap per disk index (empty: the disk takes no metadata).
  std::vector<std::vector<bool>> used;
  mutable StaticThMutex mutex;  // "SGAllocMap alloc"
  // A free aligned run of n on disk k: its first subblock, or -1.
  int64_t findRun(int k, int n) const;
  bool locate(const DiskAddr96 &d, int *kP, int64_t *firstP) const;
};

// The reuse count at which the stripe group's pools reset an allocator.
const int FileAllocatorReuseLimit = 507;

class FileAllocator
{
 public:
  FileAllocator(BaseAllocMap *mapP, StripeGroup *sgP, int poolId, StripeMethod method, unsigned isMetadata,
                int restrictedDisk);
  // Rebinds the allocator to a pool and method (same stripe group and
  // kind); counted in the stripe group's data or metadata resets; the
  // reuse count starts again from 0.
  [[nodiscard]] Errno reset(StripeGroup *sgP, int poolId, unsigned isMetadata, StripeMethod method);
  // Drops the restripe state.
  void clean();
  // nReplicas replicas of nSubblocks subblocks at the given strictness;
  // *lsnP gets the LSN of the allocation's record.
  [[nodiscard]] Errno alloc(int nReplicas, int nSubblocks, int strict, fsDiskAddr *daP, int64_t *lsnP);
  void dump() const;

  BaseAllocMap *mapP;
  StripeGroup *sgP;
  int poolId;
  StripeMethod method;
  unsigned isMetadata;
  int restrictedDisk;
  int nextDisk = 0;
  // The stripe group's free lists link idle allocators here (null while in
  // use); reuses since the last reset.
  FileAllocator *nextFreeP = nullptr;
  int32_t useCount = 0;
  // Whether the stripe method carries restripe state (nothing sets it but
  // tests: no restripe runs yet).
  bool restripeState = false;

  bool isDataAllocator() const { return isMetadata == 0; }
  int getPoolId() const { return poolId; }
  bool isRestrictedAlloc() const { return method == Restricted; }
};

// Null with *errP "not supported" (109) without a map, 22 when the
// restriction is unusable.
FileAllocator *newFileAllocator(BaseAllocMap *mapP, StripeGroup *sgP, int poolId, StripeMethod method,
                                unsigned isMetadata, int restrictedDisk, Errno *errP);

// The map ordinary files allocate from (all pools); null until set.
extern BaseAllocMap *fileAllocMapStandInP;
// The file system's allocation map (`StripeGroup::getAllocP`): the map
// above, null until set.
BaseAllocMap *getAllocP(StripeGroup *sgP);

#ifdef KOVA_TEST_HOOKS
// Test builds: when set, FileAllocator::alloc asks it first.  It returns
// -1 to allocate as usual, or a result to hand back: with *withAddrP set
// the address is allocated (one replica, any placement) beside it, else
// it stays null.
extern Errno (*allocResultHookP)(int strict, bool *withAddrP);
#endif

#endif
