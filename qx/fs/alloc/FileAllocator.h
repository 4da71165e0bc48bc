// FileAllocator: places the blocks of files of one storage pool, data or
// metadata, on the disks of a file system.  For each block its stripe
// method names a disk for every replica, the block allocator (a
// BaseAllocMap) hands out the subblocks, and the allocator assembles the
// replicated address, keeping the replicas of a block in distinct failure
// groups.  It works from a read-only descriptor copy; when the copy goes
// stale under it, it gives back what it placed, takes the current copy and
// places the block again, so callers never see a stale copy.
//
// Allocators are handed out and taken back by the stripe group's pools of
// idle allocators (FileAllocPool.C); one serves one file at a time.
#ifndef QX_FS_ALLOC_FILEALLOCATOR_H
#define QX_FS_ALLOC_FILEALLOCATOR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/tasking/synch.h"

class Bitmap;
class BaseStripeMethod;
class SGDescCache;
class StripeGroup;

// The way a caller wants its blocks spread.  Every value but
// StripeRestricted gives the round-robin method.
enum StripeMethod
{
  StripeRestricted = 0,
  StripeBalancedRandom = 1,
  StripeRandom = 2,
  StripeRoundRobin = 3,
  StripeBalancedRoundRobin = 4,
  StripeBalancedRandomCapacity = 5,
};
// Its name: StripeMethodName (StripeGroupDesc.h).

// Fewer replicas than wanted, and the pool has no more failure groups of
// the kind than were placed (219) or it has more (220).
const Errno E_FEWER_REPLICAS_NO_FG = 219;
const Errno E_FEWER_REPLICAS = 220;
// The first replica could not go where the stripe method chose
// (strictness 2).
const Errno E_FIRST_REPLICA_MISPLACED = 221;
// The serving node's regions had no room; counts as no space here.
const Errno E_ALLOC_TOO_HARD = 252;

// The reuse count at which the stripe group's pools reset an allocator.
const int FileAllocatorReuseLimit = 507;

class FileAllocator
{
 public:
  BaseAllocMap *blockAllocP;  // not owned
  StripeGroup *sgP;           // not owned
  SGDescCache *sgCacheP = nullptr;  // counted reference; null until the first reset
  // The stripe group's free lists link idle allocators here.
  FileAllocator *nextFreeP = nullptr;
  ThMutex mutex;  // "File allocator": every operation
  // Reuses from a free pool since the last reset.
  int32_t useCount = 0;
  int32_t poolId;
  int32_t isData;  // 1: data blocks, 0: metadata blocks; fixed
  BaseStripeMethod *stripeMethodP = nullptr;  // owned
  // Borrowed from the copy: the pool's disks of this kind, and those open
  // for allocation.
  Bitmap *availDisksBitmapP = nullptr;
  Bitmap *allocDisksBitmapP = nullptr;
  // Scratch of the placement check; made on demand, freed at each reset.
  Bitmap *checkBitmapP = nullptr;

  // Not usable until reset.
  FileAllocator(BaseAllocMap *allocP, StripeGroup *sg, int32_t pool, unsigned isDataAlloc);
  ~FileAllocator();
  FileAllocator(const FileAllocator &) = delete;
  FileAllocator &operator=(const FileAllocator &) = delete;

  // Rebinds the allocator to the current descriptor copy, a pool and a
  // method: 0, 12 without memory or when the copy lacks the pool's disk
  // bitmaps, or the copy's or the method's error (the copy is then given
  // up, so the next allocation resets again).
  [[nodiscard]] Errno reset(StripeGroup *sg, int32_t pool, unsigned isDataAlloc, StripeMethod method);
  // Drops the stripe method's restripe data.
  void clean();
  // One replica on disk diskIndex (-1: the block allocator chooses)
  // appended to *fsdaP; 666 when the file system is panicked, 223 when the
  // copy went stale (the replica may have been appended).  mutex held.
  [[nodiscard]] Errno allocOneBlock(int diskIndex, int nSubblocks, fsDiskAddr *fsdaP, int64_t *hintP);
  // A new block of nReplicas (at most 2) replicas of nSubblocks at
  // strictness strict (0 not strict, 1 strict, 2 the file system's
  // default): 0; 28 (nothing placed); 219 or 220 (fewer replicas, kept
  // only at strictness 0); 221; 666; 12; 22 for a replica count outside 1
  // to 2 or a subblock count outside 1 to 255; 222 when no replica lay on
  // a fully available disk (one was moved, or at strictness 2 the block is
  // given back); 218 when none could be moved; other block allocator
  // errors.  *hintP, when given, gets the log position the allocation
  // waits for.
  [[nodiscard]] Errno alloc(int nReplicas, int nSubblocks, int strict, fsDiskAddr *fsdaP, int64_t *hintP);
  // A new placement of a block being restriped; seqLen is the number of
  // blocks left in the run this block starts.  Replicas the method keeps
  // are taken over unchanged and never freed here.
  [[nodiscard]] Errno realloc(fsDiskAddr oldDA, int nReplicas, int strict, int seqLen, fsDiskAddr *newDAP,
                              int64_t *hintP);
  void dump() const;

  bool isDataAllocator() const { return isData != 0; }
  int32_t getPoolId() const { return poolId; }
  SGDescCache *getSGCacheP() const { return sgCacheP; }
  StripeMethod getStripeMethod() const;
  bool isRestrictedAlloc() const;
  // Whether the method carries restripe data.
  bool hasRestripeData() const;

 private:
  bool copyIsStale() const;
  // The number of failure groups of this kind in the pool.
  int nKindFailureGroups() const;
  void giveBack(fsDiskAddr *daP);
  // Results 219/220, keeping or giving back a partly placed block.
  Errno judge(Errno status, int nReplicas, int strict, fsDiskAddr *daP);
  // The check of a kept block that a replica lies on a fully available
  // disk: one replica may be moved (222 unless status already holds an
  // error); a failed check gives the block back with its code.
  Errno checkPlacement(Errno status, int strict, fsDiskAddr *fsdaP, int64_t *hintP);
  void releaseCopy();
};

// Null with *errP 12 when no method object was made, "not supported" (109)
// without a block allocator, or reset's error.  restrictedDisk is -1
// unless the method is StripeRestricted.
FileAllocator *newFileAllocator(BaseAllocMap *allocP, StripeGroup *sgP, int32_t poolId, StripeMethod method,
                                unsigned isData, int restrictedDisk, Errno *errP);

#endif
