// The module's view of the shared segment: its pieces, the header, and the
// conversion between the daemon's window and kernel addresses.
#ifndef QX_KERNEXT_LINUX_KX_PLAT_H
#define QX_KERNEXT_LINUX_KX_PLAT_H

#include <stdint.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/base/kPoolGrowth.h"
#include "qx/kernext/base/kSegmentWindow.h"
#include "qx/tasking/SharedSeg.h"

// The kernel's own table of the pieces it holds: as many as the root
// record's memMapping.
constexpr int MAX_MEMORY_MAPPINGS = SHSEG_MEM_MAPPINGS;

extern cxiMemoryMapping_t kxMapping[MAX_MEMORY_MAPPINGS];
extern int32_t kxMappingCount;

// The segment's heap pool of temporary memory (pool 1), null while no
// segment is defined.
inline MemoryPool *kEphemeralPool()
{
  SharedSeg *segP = kSharedSeg();
  return segP != nullptr ? &segP->ephemeralMallocPool : nullptr;
}

#endif
