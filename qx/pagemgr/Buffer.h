// Buffer: the header of one block buffer (a shared-segment format, 56
// bytes, from the segment's "Buffer" subpool).  The module reads and writes
// it with its own build of the queue operations.
//
//   0 LRUQueue (DLink_t)   8 LRUSizeQueue (DLink_t)
//  16 flag word: bits 0-4 bufferType, 5-7 onQueue, 8-9 memArea,
//     10-12 memState, 13-16 stealFuncIndex, 17 beingStolen, 18-22 allocIndex
//  20 reaccessKey   24 ioUseCount (atomic)   28 memStateWaiters   30 inUse
//  32 ownerP   36 iob: dataLen, pinCount, dataAddr, kernelIOBufferDescP,
//     memoryDescP
#ifndef QX_PAGEMGR_BUFFER_H
#define QX_PAGEMGR_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/pagemgr/DLink.h"
#include "qx/pagemgr/MemoryDesc.h"

// Types 2 ("metadata") and 6 ("data") are counted in numDataBuffers;
// names from BufferTypeToString.
enum BufferType : uint32_t
{
  btUnknown = 0,
  btFree = 1,
  btMetadata = 2,
  btDiskDesc = 4,
  btSgDesc = 5,
  btData = 6,
};

// Index into the owners' steal routines; below 3 never stolen.
typedef int BufferStealFunctionIndex;

class CacheObj;
const int FIRST_STEALABLE_FUNCTION = 3;

// The data of a buffer as the kernel sees it for I/O.
struct cxiIOBuffer_t
{
  int32_t dataLen;  // bytes of valid data; -1 in a fresh header
  int32_t pinCount;
  uint32_t dataAddr;
  uint32_t kernelIOBufferDescP;
  SXPtr<cxiMemoryDesc_t> memoryDescP;
};
static_assert(sizeof(cxiIOBuffer_t) == 20);

class Buffer
{
 public:
  enum BufferQueue_t : uint32_t
  {
    onNoQueue = 0,
    onFreeQueue = 1,
    onColdQueue = 2,
    onHotQueue = 3,
    onPrefetchQueue = 4,
    onNoStealQueue = 5,
    onDoneQueue = 6,
  };
  enum MemState_t : uint32_t
  {
    memNone = 0,
    memAssigned = 1,
    memBeingPinned = 2,
    memPinned = 3,
    memBeingUnpinned = 4,
  };
  enum MemArea_t : uint32_t
  {
    areaPagePool = 0,
    areaUnpinnedHeap = 1,
    areaDataSubpool = 2,
  };
  static const int NO_ALLOC_INDEX = 13;

  DLink_t LRUQueue;
  DLink_t LRUSizeQueue;
  uint32_t flags;
  uint32_t reaccessKey;
  uint32_t ioUseCount;
  uint16_t memStateWaiters;
  int16_t inUse;
  SXPtr<CacheObj> ownerP;  // shared-segment pointer
  cxiIOBuffer_t iob;

  // Fresh header state; with `full` also forgets the memory.
  void init(unsigned full);

  // Data outside the pool goes back where it came from (unlocked first
  // when an I/O locked it); pool buffers keep their memory.
  ~Buffer();
  // Drops the caller's hold, which must be the last one; a buffer without
  // pool memory gives its header back.
  static void operator delete(void *p);

  // Owners' queue requests, through PagePoolP (which takes its mutex).
  void setRecentlyUsed(unsigned moreRecent);
  // On: to the prefetch (done) queue; off: back to cold from there.
  void setPrefetch(unsigned on);
  void setDone(unsigned on);

  uint32_t getBufferType() const { return field(0, 5); }
  BufferQueue_t getOnQueue() const { return static_cast<BufferQueue_t>(field(5, 3)); }
  MemArea_t getMemArea() const { return static_cast<MemArea_t>(field(8, 2)); }
  MemState_t getMemState() const { return static_cast<MemState_t>(field(10, 3)); }
  int getStealFuncIndex() const { return static_cast<int>(field(13, 4)); }
  bool getBeingStolen() const { return field(17, 1) != 0; }
  int getAllocIndex() const { return static_cast<int>(field(18, 5)); }

  void setBufferType(uint32_t v) { setField(0, 5, v); }
  void setOnQueue(BufferQueue_t v) { setField(5, 3, v); }
  void setMemArea(MemArea_t v) { setField(8, 2, v); }
  void setMemState(MemState_t v) { setField(10, 3, v); }
  void setStealFuncIndex(int v) { setField(13, 4, static_cast<uint32_t>(v)); }
  void setBeingStolen(bool v) { setField(17, 1, v ? 1u : 0u); }
  void setAllocIndex(int v) { setField(18, 5, static_cast<uint32_t>(v)); }

  int getDataLen() const { return iob.dataLen; }
  uint32_t getDataAddr() const { return iob.dataAddr; }
  cxiMemoryDesc_t *getMemoryDesc() const { return iob.memoryDescP.get(); }
  int getMemoryLen() const
  {
    cxiMemoryDesc_t *d = getMemoryDesc();
    return d == nullptr ? 0 : d->klength * 1024;
  }
  int getInUse() const { return inUse; }
  uint32_t getIOUseCount() const { return __atomic_load_n(&ioUseCount, __ATOMIC_SEQ_CST); }
  int getMemStateWaiters() const { return memStateWaiters; }

 private:
  uint32_t field(int shift, int width) const { return (flags >> shift) & ((1u << width) - 1); }
  void setField(int shift, int width, uint32_t v)
  {
    uint32_t mask = ((1u << width) - 1) << shift;
    flags = (flags & ~mask) | ((v << shift) & mask);
  }
};

// A buffer whose data lies outside the pool (a fixed-size data subpool
// when dataBytes is its object size, else the unpinned shared heap), with
// one hold, on no queue, never stolen; null when no header or no data
// memory is left.
Buffer *newUMALLOCBuffer(int dataBytes, uint32_t type);

static_assert(sizeof(Buffer) == 56);
static_assert(offsetof(Buffer, LRUSizeQueue) == 8);
static_assert(offsetof(Buffer, flags) == 16);
static_assert(offsetof(Buffer, reaccessKey) == 20);
static_assert(offsetof(Buffer, ioUseCount) == 24);
static_assert(offsetof(Buffer, memStateWaiters) == 28);
static_assert(offsetof(Buffer, inUse) == 30);
static_assert(offsetof(Buffer, ownerP) == 32);
static_assert(offsetof(Buffer, iob) == 36);

// The bytes of a buffer's data, which lies below 4 GB.
inline char *dataOf(Buffer *b)
{
  return reinterpret_cast<char *>(static_cast<uintptr_t>(b->getDataAddr()));
}

#endif
