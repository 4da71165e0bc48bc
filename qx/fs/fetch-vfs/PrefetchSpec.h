// Prefetch specs: one block-sized piece of a file an open instance wants
// prefetched, or has had prefetched and still tracks.  Each instance keeps
// two ordered lists of them (pending prefetches, pending releases); free
// specs stay in the shared segment on one global free list and are never
// given back to the heap.  Shared with the module; every call is made
// with the "Prefetch list" mutex held.
#ifndef QX_FS_FETCH_VFS_PREFETCHSPEC_H
#define QX_FS_FETCH_VFS_PREFETCHSPEC_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"

class PrefetchSpec;
using PrefetchSpecXPtr = SXPtr<PrefetchSpec>;

const uint8_t PS_IS_WRITE = 0x1;
const uint8_t PS_USED = 0x2;

class PrefetchSpec
{
 public:
  int64_t blk;
  int32_t offset;
  int32_t len;
  uint8_t specFlags;  // PS_IS_WRITE, PS_USED
  uint8_t rsvd[3];
  uint32_t firstRefNum;
  uint32_t lastRefNum;  // the sort key of the lists
  PrefetchSpecXPtr next;
  PrefetchSpecXPtr prev;

#ifndef KOVA_KERNEL
  // From the segment's unpinned heap; null (traced) when it has no room.
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);
#endif
  // The top of the free list, else a new spec (the segment's unpinned
  // heap) with its links cleared; 12 when the heap refuses (nothing
  // stored).  A recycled spec keeps its old field values: callers fill
  // every field.
  [[nodiscard]] static Errno allocPrefetchSpecM(PrefetchSpec **specPP);
  // Onto the global free list.
  void deallocPrefetchSpecM();
};
static_assert(offsetof(PrefetchSpec, specFlags) == 16);
static_assert(offsetof(PrefetchSpec, lastRefNum) == 24);
static_assert(offsetof(PrefetchSpec, next) == 28);
static_assert(sizeof(PrefetchSpec) == 40);

// Specs in ascending order of lastRefNum (unsigned), equal keys in the
// order they came; specs without reference numbers form a FIFO.
class PrefetchSpecList
{
 public:
  PrefetchSpecXPtr preHeadP;
  PrefetchSpecXPtr preTailP;
  int32_t preNElements;

  void init()
  {
    preHeadP = nullptr;
    preTailP = nullptr;
    preNElements = 0;
  }
  int32_t getNPrefetchSpecs() const { return preNElements; }
  void preEnqueueM(PrefetchSpec *specP);
  PrefetchSpec *preDequeueM();
  PrefetchSpec *preFindAndRemoveM(int64_t blk, int32_t offset, int32_t len);
  PrefetchSpec *preFindBlockM(int64_t blk) const;
  void preRemoveM(PrefetchSpec *specP);
  void preRemoveAllM();
#ifndef KOVA_KERNEL
  void preDump(const char *title) const;
#endif
};
static_assert(sizeof(PrefetchSpecList) == 12);

#endif
