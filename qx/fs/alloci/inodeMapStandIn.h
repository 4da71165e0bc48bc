// STAND-IN for `SGInodeMap::deallocInode` until the inode allocation map
// exists: no inode allocation segment can be read or changed yet, so the
// free answers "not supported" (109) and nothing is freed.  Test builds
// can script its answer.
#ifndef QX_FS_ALLOCI_INODEMAPSTANDIN_H
#define QX_FS_ALLOCI_INODEMAPSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

#ifdef KOVA_TEST_HOOKS
// Test builds: when set, SGInodeMap::deallocInode answers through it.
extern Errno (*inodeMapDeallocHookP)(int32_t inodeNum, int acceptFree, int *wasFreeP);
#endif

#endif
