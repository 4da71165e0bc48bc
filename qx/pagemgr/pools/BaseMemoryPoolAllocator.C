// Region sources of the heap pools (BaseMemoryPoolAllocator.h).  Daemon
// only: the module never adds regions.
#include "qx/pagemgr/pools/BaseMemoryPoolAllocator.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "qx/tasking/DebugOutput.h"
#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const MutexName kMutexMemoryPool = 30;
const uintptr_t kPage = 4096;

unsigned long ul(const void *p)
{
  return reinterpret_cast<unsigned long>(p);
}

template <class T>
T *at(uint32_t addr)
{
  return reinterpret_cast<T *>(static_cast<uintptr_t>(addr));
}

}  // namespace

Errno BaseMemoryPoolAllocator::assignFromPool(int bytes, char **startP, int *lenP)
{
  *startP = nullptr;
  *lenP = 0;
  Errno err = mutex.kAcquire();
  if (err != E_OK)
    return err;
  int len = 0;
  char *p;
  if (contiguous)
    p = reinterpret_cast<ContigMemoryPoolAllocator *>(this)->assignFromContigPool(bytes, &len);
  else
    p = reinterpret_cast<DiscontigMemoryPoolAllocator *>(this)->assignFromDiscontigPool(bytes, &len);
  mutex.release();
  if (p == nullptr)
    return E_NOMEM;
  *startP = p;
  *lenP = len;
  return E_OK;
}

void BaseMemoryPoolAllocator::dumpPool()
{
  if (contiguous)
    reinterpret_cast<ContigMemoryPoolAllocator *>(this)->dumpContigPool();
  else
    reinterpret_cast<DiscontigMemoryPoolAllocator *>(this)->dumpDiscontigPool();
}

void ContigMemoryPoolAllocator::initContigPool(char *start, int len, int shared)
{
  new (&base.mutex) ThMutex(kMutexMemoryPool);
  base.contiguous = 1;
  base.sharedWithKernel = shared;
  uintptr_t s = reinterpret_cast<uintptr_t>(start);
  uintptr_t aligned = (s + kPage - 1) & ~(kPage - 1);
  int64_t usable = int64_t(len) - int64_t(aligned - s);
  int64_t maxBytes = usable > 0 ? usable & ~int64_t(kPage - 1) : 0;
  nextVirtAddrP = reinterpret_cast<char *>(aligned);
  base.absoluteMaxBytes = static_cast<int32_t>(maxBytes);
  base.totalBytesAssigned = 0;
  virtAddrLimitP = reinterpret_cast<char *>(aligned + static_cast<uintptr_t>(maxBytes));
  poolTrace(3, TRC_POOL_CONTIG_INIT, trcAddr(start), len, base.absoluteMaxBytes);
}

char *ContigMemoryPoolAllocator::assignFromContigPool(int bytes, int *lenP)
{
  int64_t piece = (int64_t(bytes) + CONTIG_PIECE_BYTES - 1) / CONTIG_PIECE_BYTES * CONTIG_PIECE_BYTES;
  uintptr_t next = reinterpret_cast<uintptr_t>(nextVirtAddrP.get());
  uintptr_t limit = reinterpret_cast<uintptr_t>(virtAddrLimitP.get());
  char *p = nullptr;
  // The piece must end strictly below the range's end.
  if (bytes > 0 && next + static_cast<uintptr_t>(piece) < limit)
  {
    p = reinterpret_cast<char *>(next);
    nextVirtAddrP = p + piece;
  }
  else
    piece = 0;
  base.totalBytesAssigned += static_cast<int32_t>(piece);
  *lenP = static_cast<int>(piece);
  poolTrace(3, TRC_POOL_CONTIG, bytes, static_cast<uint32_t>(piece), trcAddr(p));
  return p;
}

void ContigMemoryPoolAllocator::dumpContigPool()
{
  dprintf("\n  ContigMemoryPoolAllocator:\n");
  dprintf("    absoluteMaxBytes %d totalBytesAssigned %d\n", base.absoluteMaxBytes,
          base.totalBytesAssigned);
  dprintf("    nextVirtAddrP 0x%lX (0x%lX) virtAddrLimitP 0x%lX (0x%lX)\n",
          ul(nextVirtAddrP.get()), static_cast<unsigned long>(nextVirtAddrP.stored()),
          ul(virtAddrLimitP.get()), static_cast<unsigned long>(virtAddrLimitP.stored()));
}

char *DiscontigMemoryPoolAllocator::assignFromDiscontigPool(int bytes, int *lenP)
{
  *lenP = 0;
  int64_t want = (int64_t(bytes) + 1023) & ~int64_t(1023);
  int64_t left = int64_t(base.absoluteMaxBytes) - base.totalBytesAssigned;
  char *p = nullptr;
  int rc = E_NOMEM;
  int64_t chunk = 0;
  if (bytes > 0 && left >= want)
  {
    // Whole kilobytes, so that the chunk is exactly what the module maps.
    chunk = std::max(want, std::min<int64_t>(left, DISCONTIG_CHUNK_BYTES) & ~int64_t(1023));
    cxiMemoryMapping_t m = {0, 0, static_cast<uint32_t>(chunk / 1024), -1, 0};
    rc = kxAllocSharedMemory(&m, 1, 0);
    // Without the device the call reports success with nothing mapped.
    if (rc == 0 && m.vaddr != 0)
    {
      p = at<char>(m.vaddr);
      base.totalBytesAssigned += static_cast<int32_t>(chunk);
      memset(p, 0, static_cast<size_t>(chunk));
      *lenP = static_cast<int>(chunk);
    }
  }
  poolTrace(3, TRC_POOL_DISCONTIG, bytes, static_cast<uint32_t>(chunk), trcAddr(p), rc);
  return p;
}

void DiscontigMemoryPoolAllocator::dumpDiscontigPool()
{
  dprintf("\n  DiscontigMemoryPoolAllocator:\n");
  dprintf("    absoluteMaxBytes %d totalBytesAssigned %d\n", base.absoluteMaxBytes,
          base.totalBytesAssigned);
  SharedSeg *segP = shSeg();
  if (segP == nullptr)
    return;
  const cxiMemoryMapping_t &m0 = segP->memMapping[0];
  dprintf("\n");
  dprintf("  Shared Segment base: vaddr %lx kvaddr %lx KB %d vindex %d\n",
          static_cast<unsigned long>(m0.vaddr), static_cast<unsigned long>(m0.kvaddr),
          static_cast<int>(m0.kBytes), m0.vindex);
  dprintf("\n");
  dprintf("  Additional memory chunks for Shared Segment\n");
  dprintf("  mapping              vaddr             kvaddr     KB vindex\n");
  dprintf("  ------- ------------------ ------------------ ------ ------\n");
  int n = std::clamp(segP->segMemMapCnt, 0, SHSEG_SEG_MEM_MAPPINGS);
  for (int i = 0; i < n; i++)
  {
    const cxiMemoryMapping_t &m = segP->segMemMapping[i];
    dprintf("  %7d 0x%16lX 0x%16lX %6d    %3d\n", i, static_cast<unsigned long>(m.vaddr),
            static_cast<unsigned long>(m.kvaddr), static_cast<int>(m.kBytes), m.vindex);
  }
}
