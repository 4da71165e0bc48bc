// The daemon's shared segment as the module sees it: where the layer put
// the segment (kernel form) and the daemon's window on it, set when the
// daemon defines the segment.  The module's sources and the shared-segment
// sources built into it find the segment's root record and check the
// addresses the daemon's records hold against the window here.
#ifndef QX_KERNEXT_BASE_KSEGMENTWINDOW_H
#define QX_KERNEXT_BASE_KSEGMENTWINDOW_H

#include <stdint.h>

#include "qx/kernext/base/kaddr.h"

struct SharedSeg;

extern uint32_t SharedSegmentBase;
extern uint32_t SharedSegmentKernelBase;
extern uint32_t SharedSegmentKernelMax;
extern uint32_t SharedSegmentSwizzledBase;
extern uint32_t SharedSegmentSwizzledMax;
extern uint32_t SharedSegmentSwizzledSize;
extern uint32_t SharedSegmentOffset;

// The root record of the daemon's segment (kernel address), or null while
// none is defined.
inline SharedSeg *kSharedSeg()
{
  return SharedSegmentBase != 0 ? kPtr<SharedSeg>(SharedSegmentBase) : nullptr;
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
