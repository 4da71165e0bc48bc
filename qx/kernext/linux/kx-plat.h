// The module's view of the shared segment: its pieces, the header, and the
// conversion between the daemon's window and kernel addresses.
#ifndef QX_KERNEXT_LINUX_KX_PLAT_H
#define QX_KERNEXT_LINUX_KX_PLAT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/kaddr.h"
#include "qx/tasking/SharedSeg.h"

// The kernel's own table of the pieces it holds: as many as the root
// record's memMapping.
constexpr int MAX_MEMORY_MAPPINGS = SHSEG_MEM_MAPPINGS;

extern cxiMemoryMapping_t kxMapping[MAX_MEMORY_MAPPINGS];
extern int32_t kxMappingCount;
extern uint32_t SharedSegmentBase;
extern uint32_t SharedSegmentKernelBase;
extern uint32_t SharedSegmentKernelMax;
extern uint32_t SharedSegmentSwizzledBase;
extern uint32_t SharedSegmentSwizzledMax;
extern uint32_t SharedSegmentSwizzledSize;
extern uint32_t SharedSegmentOffset;

// Asks the daemon to make room for `size` bytes of the given duration in a
// heap pool (mailbox message 108): 0 when it did, otherwise the error.
[[nodiscard]] Errno kPVXMalloc(int size, int duration);

// The root record of the daemon's segment (kernel address), or null while
// none is defined.
inline SharedSeg *kSharedSeg()
{
  return SharedSegmentBase != 0 ? kPtr<SharedSeg>(SharedSegmentBase) : nullptr;
}

// The segment's heap pool of temporary memory (pool 1), null while no
// segment is defined.
inline MemoryPool *kEphemeralPool()
{
  SharedSeg *segP = kSharedSeg();
  return segP != nullptr ? &segP->ephemeralMallocPool : nullptr;
}

// Whether `len` bytes at the kernel address `addr` lie inside the daemon's
// segment window, for addresses that come from the daemon or its records.
inline bool kInSegment(uint32_t addr, uint32_t len)
{
  return SharedSegmentKernelBase != 0 && addr >= SharedSegmentKernelBase && len != 0 &&
         static_cast<uint64_t>(addr) + len - 1 <= SharedSegmentKernelMax;
}

// The length of the NUL-terminated string at the kernel address `addr`
// when it and its NUL lie in the segment within `max` bytes, else -1: no
// byte outside the segment or past `max` is read.
inline int kSegmentStrlen(uint32_t addr, int max)
{
  for (int n = 0; n < max; n++)
  {
    const uint32_t at = addr + static_cast<uint32_t>(n);
    if (!kInSegment(at, 1))
      return -1;
    if (*kPtr<const char>(at) == '\0')
      return n;
  }
  return -1;
}

#endif
