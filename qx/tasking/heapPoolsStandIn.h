// STAND-IN until the shared heap pools exist: `ephemeralMallocPool` and
// `unpinnedMallocPool` of the segment's root record, with the pools' own
// `shAlloc` and `shFree` signatures, so that replacing
// unpinnedMallocPoolStandIn() by the pool record changes no other line.
//
// While a segment is mapped the memory comes from pieces of the segment's
// window, which the module reaches; otherwise (tests without a module) from
// the daemon's heap below 4 GB.  Blocks are zeroed.
#ifndef QX_TASKING_HEAPPOOLSSTANDIN_H
#define QX_TASKING_HEAPPOOLSSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

#include "qx/pagemgr/MemoryPool.h"

class MemoryPoolStandIn
{
 public:
  // A block of at least minBytes, 16-byte aligned, or null with E_NOMEM in
  // *errP (errP may be null).
  void *shAlloc(int minBytes, MallocDuration duration, MallocUse use, Errno *errP, const char *tag);
  // Null is ignored.
  void shFree(void *p, MallocUse use);
};

MemoryPoolStandIn *ephemeralMallocPoolStandIn();
MemoryPoolStandIn *unpinnedMallocPoolStandIn();

// Test hook: the next n allocations succeed, the ones after fail (-1: none
// fails).
void heapPoolsStandInFailAfter(int n);

#endif
