// Open instances in the shared segment, as far as they are built: the
// fields that the kernel module's per-open records use.  An open instance
// is one open of an open file (OpenFile.h), paired for life with one
// kernel record (`BRIXVInfo`).  The record grows with the open-file cache;
// the daemon and the module read it through this one definition.
#ifndef QX_FS_OPENINSTANCE_H
#define QX_FS_OPENINSTANCE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/fs/OpenFile.h"
#include "qx/tasking/KPtr.h"

class OpenInstance
{
 public:
  KPtr<OpenFile> ofP;  // 0 while on the free list
  // The kernel's record of this instance (a kernel address outside the
  // segment, which the daemon only tests for 0).
  uint32_t vinfoP;
  // Buffers this instance owns while they are prefetched or written
  // behind (under the "Prefetch list" mutex).
  int16_t nPrefetchedBuffers;
  int16_t nWritebehindBuffers;
};
static_assert(sizeof(OpenInstance) == 12);
static_assert(offsetof(OpenInstance, nPrefetchedBuffers) == 8);

#endif
