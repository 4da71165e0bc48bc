// SGDescCache: a read-only copy of the facts block allocation takes from
// the file system descriptor (disk slots, failure groups, the disks of
// each storage pool that may receive data or metadata), so that allocation
// need not hold the stripe group's descriptor mutex for every decision.
//
// Copies are shared by reference count.  The stripe group keeps them on a
// list, newest first (sgDescCacheListP, linked through nextP); the newest
// holds one reference for the list.  A new copy is built only when the
// allocation-data version moved on since the newest was read; older
// copies live until their last user releases them.  A copy's fields never
// change once it is on the list, so holders read it without a lock; only
// useCount and the links change, under the stripe group's
// sgDescCacheMutex.  Lock order: descMutex, then sgDescCacheMutex.
#ifndef QX_FS_ALLOC_SGDESCCACHE_H
#define QX_FS_ALLOC_SGDESCCACHE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/alloc/allocM.h"

class Bitmap;
class StripeGroup;

class SGDescCache
{
 public:
  static const int MaxPoolSlots = 8;

  StripeGroup *sgP;
  // The allocation-data version the copy was read at; current - 1 until
  // it is filled, so that an unfilled copy is never current.
  int32_t version;
  int32_t useCount = 0;  // the list's reference while newest, one per user
  SGDescCache *nextP = nullptr;  // next older copy
  SGDescCache *prevP = nullptr;  // next newer copy
  int32_t nDisks = 0;            // disk slots; every per-disk array has this many
  int32_t maxPools = 0;          // pool-table size above format 900, else 1
  int32_t nFailureGroups = 0;    // unsuspended failure groups
  Bitmap **failGrp = nullptr;    // per failure-group index: its disks
  int32_t *diskFGIndex = nullptr;  // per disk: its failure-group index (< 0: none)
  // Per disk: the position of its failure group among the distinct groups
  // of its pool, in order of first appearance by disk index; a negative
  // diskFGIndex is kept as it is.
  int32_t *poolFGIndex = nullptr;

  // Per pool slot (the low 16 bits of the pool id).  A slot without a
  // valid pool has zero counts and masks and no bitmaps.
  int32_t nFGIndexes[MaxPoolSlots] = {};
  int32_t nDataFGs[MaxPoolSlots] = {};
  int32_t nMetaFGs[MaxPoolSlots] = {};
  int32_t nDataDisks[MaxPoolSlots] = {};  // disks that may receive data now
  int32_t nMetaDisks[MaxPoolSlots] = {};
  Bitmap *dataDisks[MaxPoolSlots] = {};
  Bitmap *metaDisks[MaxPoolSlots] = {};
  AllocMask dataFGMask[MaxPoolSlots];  // pool-local group positions (mod 32)
  AllocMask metaFGMask[MaxPoolSlots];
  Bitmap *allocDisks[MaxPoolSlots] = {};  // dataDisks | metaDisks

  // Empty and not current; the caller holds the stripe group's descMutex.
  explicit SGDescCache(StripeGroup *sg);
  ~SGDescCache();
  SGDescCache(const SGDescCache &) = delete;
  SGDescCache &operator=(const SGDescCache &) = delete;

  // Fills the copy from the descriptor (descMutex held, which it checks):
  // 0, or 12 when memory runs out (the partial copy is then destroyed by
  // the caller).
  [[nodiscard]] Errno readSGData();
  // The copy on the dump output; more detail with a higher level.
  void display(int level) const;

  int getNDisks() const { return nDisks; }
  // diskIndex must lie below nDisks.
  int getFailureGroupIndex(int diskIndex) const;
  // fgIndex must lie below nFailureGroups.
  const Bitmap *getFailureGroupBitmap(int fgIndex) const;
  // Whether the disk may take allocations now: its status in the live
  // descriptor (not the copy) is InUse or Replacement.
  bool diskAvailableForAlloc(int diskIndex) const;
};

#endif
