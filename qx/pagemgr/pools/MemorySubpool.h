// Subpools: objects of one fixed size taken in chunks of about a page from
// a parent heap pool (MemoryPool.h) and recycled through a singly linked
// free list.  A subpool only grows, up to an optional limit on the objects
// in use; a request for several objects is served all or none.
//
// The records lie in the shared segment.  The module is built from the
// same code and uses spAllocM, spAllocE and spFreeM with kernel addresses
// (the stored form of its SXPtr words).
//
//   +0  mutex (ThMutex "Subpool mutex")   +24 spFreeHeadP
//   +28 limit     +32 inUse     +36 nAllocs     +40 nFrees
//   +44 nFailLimit  +48 nFailMem  +52 total (objects carved so far)
//   +56 objSize   +60 name (daemon address)  +64 parent pool
//   +68 MallocUse of the chunks  +72 spChunkSize  +76 expandInProgress
//   +80 condition variable "Subpool" on the mutex  +96 shared with kernel
//
// A free object's first word is the stored-form link to the next one.
#ifndef QX_PAGEMGR_POOLS_MEMORYSUBPOOL_H
#define QX_PAGEMGR_POOLS_MEMORYSUBPOOL_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

const int SP_CHUNK_BYTES = 4096;     // objects per chunk: this / objSize
const int SP_UNLIMITED = 2147483647;

class MemorySubpool
{
 public:
  ThMutex spMutex;
  voidSXPtr spFreeHeadP;
  int32_t limit;
  int32_t inUse;
  int32_t nAllocs;
  int32_t nFrees;
  int32_t nFailLimit;
  int32_t nFailMem;
  int32_t total;
  int32_t objSize;
  uint32_t nameP;
  SXPtr<MemoryPool> parentPoolP;
  int32_t mallocUse;
  int32_t spChunkSize;
  int32_t expandInProgress;
  ThCond spCond;
  int32_t sharedWithKernel;

  // n objects into pa[0..n-1]: 0 with all of them, or an error (ENOMEM for
  // the limit or the parent pool, the mutex's error) with none.
  [[nodiscard]] Errno spAllocM(int n, voidSXPtr *pa);
  [[nodiscard]] Errno spAllocE(voidSXPtr *p) { return spAllocM(1, p); }
  // Gives back the non-null entries of pa[0..n-1] and clears every entry.
  void spFreeM(int n, voidSXPtr *pa);
  int spGetObjSize() const { return objSize; }

  // With the mutex held: waits for another thread's chunk or adds one.
  // Returns 0 with the mutex held, an error without it.
  [[nodiscard]] Errno newChunk();

#ifndef KOVA_KERNEL
  // Start-up, by the subsystem owning the objects.  objSize is a multiple
  // of 4 from 4 to 4096; `name` is a constant text.
  void spInit(int objSize, const char *name, MemoryPool *parentP, MallocUse use);
  // 0 or less: unlimited.
  void spSetLimit(int newLimit);
  // One object as a daemon address, or null on any error.
  void *spAlloc();
  void spFree(void *objP);
  void spDump();
  const char *getName() const;
#endif

 private:
  void checkInSegment(void *objP) const;
};

static_assert(sizeof(MemorySubpool) == 100);
static_assert(offsetof(MemorySubpool, spFreeHeadP) == 24);
static_assert(offsetof(MemorySubpool, limit) == 28);
static_assert(offsetof(MemorySubpool, inUse) == 32);
static_assert(offsetof(MemorySubpool, nAllocs) == 36);
static_assert(offsetof(MemorySubpool, nFrees) == 40);
static_assert(offsetof(MemorySubpool, nFailLimit) == 44);
static_assert(offsetof(MemorySubpool, nFailMem) == 48);
static_assert(offsetof(MemorySubpool, total) == 52);
static_assert(offsetof(MemorySubpool, objSize) == 56);
static_assert(offsetof(MemorySubpool, nameP) == 60);
static_assert(offsetof(MemorySubpool, parentPoolP) == 64);
static_assert(offsetof(MemorySubpool, mallocUse) == 68);
static_assert(offsetof(MemorySubpool, spChunkSize) == 72);
static_assert(offsetof(MemorySubpool, expandInProgress) == 76);
static_assert(offsetof(MemorySubpool, spCond) == 80);
static_assert(offsetof(MemorySubpool, sharedWithKernel) == 96);

// The twelve subpools of the root record, from byte 8188, in order.
enum SubpoolIndex
{
  spClientBRTree = 0,           // "Client BRTree", 52, unpinned
  spClientBRTreeNode = 1,       // "Client BRTreeNode", 36, unpinned
  spServerSuperToken = 2,       // serverSuperTokenSubpool, tm pool
  spServerBRTree = 3,           // serverBRTreeSubpool
  spServerBRTreeNode = 4,       // serverBRTreeNodeSubpool
  spServerHolderBitmap = 5,     // serverHolderBitmapSubpool
  spServerHolderList = 6,       // serverHolderListSubpool
  spServerClientObject = 7,     // serverClientObjectSubpool
  spPseudoIndBlock = 8,         // "Pseudo indirect blocks", unpinned
  spBuffer = 9,                 // bufferSubpool
  spMemoryDesc = 10,            // "cxiMemoryDesc_t"
  spDiskAddrBuff = 11,          // "DiskAddrBuff"
  SP_NUM_SUBPOOLS = 12,
};

#endif
