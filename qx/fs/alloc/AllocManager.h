// The allocation manager of a file system: runs on the file system manager
// node, with one record per storage pool, and hands regions out, takes
// them back and keeps free space per region and disk.  Every piece of its
// state is guarded by the stripe group's "Alloc Manager Mutex".  The
// manager, its pools, recovery and message handlers come with the manager;
// the node side names it only through this class.
#ifndef QX_FS_ALLOC_ALLOCMANAGER_H
#define QX_FS_ALLOC_ALLOCMANAGER_H

#include "qx/fs/alloc/allocM.h"

class StripeGroup;

// The manager's record of one storage pool.
class AllocManagerPool
{
 public:
  int32_t poolId = -1;
};

class AllocManager
{
 public:
  static const int MaxPools = 8;
  StripeGroup *sgP = nullptr;
  AllocManagerPool pools[MaxPools];
  AMTime amTime = 0;  // the manager's logical time
};

#endif
