// The shared segment of the daemon: creation, clean-up of a dead daemon's
// segment, and filling the root record (SharedSeg.h).  The platform half
// (mapping, attaching, pointer conversion values) is linux/cxiShSeg.h.
//
// The daemon creates the segment once, on its initial thread before any
// other thread exists; the tools only attach (cxiMapShSeg).
#ifndef QX_TASKING_SHAREDSEGMENT_H
#define QX_TASKING_SHAREDSEGMENT_H

#include "qx/cxi/ssBlock.h"
#include "qx/tasking/SharedSeg.h"

// Daemon address of the mapped segment's root record; null when none is
// mapped.
extern char *SharedSegmentBase;
// 1 while a valid segment is mapped.
extern int SharedSegmentValid;

inline SharedSeg *shSeg()
{
  return reinterpret_cast<SharedSeg *>(SharedSegmentBase);
}

// Before anything else of the segment: attach to a segment a previous
// daemon left and clean it up.  Exits with 101 when that daemon is still
// registered with the kernel module.
void CleanOldSharedMemory();

// Creates, fills and registers the segment; `*remaining` gets the shared
// memory left for the pools.  Exits the process on failure (103, 104, 128).
int CreateSharedMemory(int *remaining);

// The heap pools of the root record: the discontiguous source with its
// budget, ephemeralMallocPool and unpinnedMallocPool over it, the
// contiguous source over the token memory and tmMallocPool over that; each
// pool with its first region.  Later, once signals are set up, their
// trigger points.
void initSegmentPools(SharedSeg *segP, int discontigBudget, char *tokenStart, int tokenSize);
void initSegmentPoolTriggers(SharedSeg *segP);

// Creates and lays out the segment and fills the root record; the page
// pool's address range comes back.  Called once by the daemon's start-up.
void InitMainProcess(char *programName, char **pagePoolStart, char **pagePoolEnd);

#endif
