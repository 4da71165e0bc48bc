// The allocation manager's free-space figures as the file system manager's
// join reply carries them to a mounting node: the totals, and the free
// data and metadata space of each storage pool.  Host byte order; the
// allocation messages carry the per-pool record as well (allocM.h).
#ifndef QX_CFGMGR_SGMGR_FREESPACECOUNTERS_H
#define QX_CFGMGR_SGMGR_FREESPACECOUNTERS_H

#include <stddef.h>
#include <stdint.h>

struct freeInfoPerPool
{
  int32_t poolId;
  int32_t pad;  // not interpreted
  int64_t freeDataSpace;
  int64_t freeMetaSpace;
};
static_assert(sizeof(freeInfoPerPool) == 24 && offsetof(freeInfoPerPool, freeDataSpace) == 8 &&
              offsetof(freeInfoPerPool, freeMetaSpace) == 16);

// The figures, 224 bytes.
struct allocStatCounters
{
  int64_t totalFreeData;
  int64_t totalFreeMeta;
  int64_t freeInodes;
  int32_t zero;
  int32_t nPools;  // records that follow, at most 8
  freeInfoPerPool pools[8];
};
static_assert(sizeof(allocStatCounters) == 224 && offsetof(allocStatCounters, nPools) == 28 &&
              offsetof(allocStatCounters, pools) == 32);

#endif
