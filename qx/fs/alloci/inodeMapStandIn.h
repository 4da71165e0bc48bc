// STAND-IN for `SGInodeMap::deallocInode` and `SGInodeMap::markToBeDeleted`
// until the inode allocation map exists: no inode allocation segment can
// be read or changed yet, so both answer "not supported" (109) and nothing
// is freed or marked.  Test builds can script their answers.
#ifndef QX_FS_ALLOCI_INODEMAPSTANDIN_H
#define QX_FS_ALLOCI_INODEMAPSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

#ifdef KOVA_TEST_HOOKS
// Test builds: when set, SGInodeMap::deallocInode answers through it.
extern Errno (*inodeMapDeallocHookP)(int32_t inodeNum, int acceptFree, int *wasFreeP);
// Test builds: when set, SGInodeMap::markToBeDeleted answers through it.
extern Errno (*inodeMapMarkHookP)(int32_t inodeNum);
#endif

#endif
