// STAND-IN for `SGAllocSet::createAllocMap` (creating, formatting and
// enabling the map of a pool being added), until the reserved map file can
// be created through the inode allocation map and the file layer: it
// answers "not supported" and creates nothing.  Test builds may answer in
// its place through createAllocMapTestHookP.
#ifndef QX_FS_ALLOC_CREATEALLOCMAPSTANDIN_H
#define QX_FS_ALLOC_CREATEALLOCMAPSTANDIN_H

#include "qx/fs/alloc/SGAllocSet.h"

#ifdef KOVA_TEST_HOOKS
extern Errno (*createAllocMapTestHookP)(SGAllocSet *setP, int cmdFd, int32_t poolId);
#endif

#endif
