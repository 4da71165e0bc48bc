// Region sources of the heap pools (MemoryPool.h): where a pool's regions
// come from.  Two kinds share the first 40 bytes and are told apart by the
// contiguous flag:
//
//   ContigMemoryPoolAllocator (48)     pieces of one address range, in steps
//                                      of 128 KB (the token memory)
//   DiscontigMemoryPoolAllocator (40)  chunks of further shared memory that
//                                      the kernel module allocates on request
//
//   +0  mutex (ThMutex "MemoryPool")   +24 contiguous flag
//   +28 absoluteMaxBytes (budget)      +32 totalBytesAssigned
//   +36 shared-with-kernel flag        +40 nextVirtAddrP  +44 virtAddrLimitP
//
// Only the daemon adds regions; the module never reaches a source.
#ifndef QX_PAGEMGR_POOLS_BASEMEMORYPOOLALLOCATOR_H
#define QX_PAGEMGR_POOLS_BASEMEMORYPOOLALLOCATOR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

const int CONTIG_PIECE_BYTES = 131072;     // pieces of a contiguous source
const int DISCONTIG_CHUNK_BYTES = 1048576;  // the most a discontiguous chunk takes

struct BaseMemoryPoolAllocator
{
  ThMutex mutex;
  int32_t contiguous;
  int32_t absoluteMaxBytes;
  int32_t totalBytesAssigned;
  int32_t sharedWithKernel;

#ifndef KOVA_KERNEL
  // A region of at least `bytes`: its start and length, or ENOMEM (or the
  // mutex's error) with nothing assigned.
  [[nodiscard]] Errno assignFromPool(int bytes, char **startP, int *lenP);
  void dumpPool();
#endif
};
static_assert(sizeof(BaseMemoryPoolAllocator) == 40);
static_assert(offsetof(BaseMemoryPoolAllocator, contiguous) == 24);
static_assert(offsetof(BaseMemoryPoolAllocator, absoluteMaxBytes) == 28);
static_assert(offsetof(BaseMemoryPoolAllocator, totalBytesAssigned) == 32);
static_assert(offsetof(BaseMemoryPoolAllocator, sharedWithKernel) == 36);

// The source record comes first in both kinds, so a pool's pointer to its
// source reaches either.
struct ContigMemoryPoolAllocator
{
  BaseMemoryPoolAllocator base;
  SXPtr<char> nextVirtAddrP;
  SXPtr<char> virtAddrLimitP;

#ifndef KOVA_KERNEL
  // The source over [start, start + len), page-aligned inward.
  void initContigPool(char *start, int len, int sharedWithKernel);
  // The next piece of at least `bytes` (whole 128 KB pieces), or null.
  char *assignFromContigPool(int bytes, int *lenP);
  void dumpContigPool();
#endif
};
static_assert(sizeof(ContigMemoryPoolAllocator) == 48);
static_assert(offsetof(ContigMemoryPoolAllocator, nextVirtAddrP) == 40);
static_assert(offsetof(ContigMemoryPoolAllocator, virtAddrLimitP) == 44);

struct DiscontigMemoryPoolAllocator
{
  BaseMemoryPoolAllocator base;

#ifndef KOVA_KERNEL
  // A chunk of new shared memory of at least `bytes` (up to 1 MB when the
  // budget allows), zeroed; null when the budget or the module refuses.
  char *assignFromDiscontigPool(int bytes, int *lenP);
  void dumpDiscontigPool();
#endif
};
static_assert(sizeof(DiscontigMemoryPoolAllocator) == 40);

#endif
