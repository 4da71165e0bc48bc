// The module's file-system entries: mount, statfs, sync, uncache and
// unmount of a file system mounted through the layer (slots 1, 2, 3, 40,
// 41 and 42 of `kova_ops`).  Each returns a host error number.
#ifndef QX_KERNEXT_KXMOUNT_H
#define QX_KERNEXT_KXMOUNT_H

#include "qx/cxi/cxi.h"

class kovaNode_t;
struct kovaVfsData_t;

// The longest mount point or option string a mount keeps, with its NUL.
const int kMountTextMax = 4096;

// Mounts devName on mountPoint: a new catalog record, and unless it shares
// shareVfsP's identity the daemon's mount (message 14).  mountId -1 takes
// a new id.  On success *vfsPP, *rootPP and *rootInoP name the mount and
// its root; otherwise they are null and -1.
int kovaMount(void *osFileSysP, int pageSize, const char *devName, const char *mountPoint, const char *options,
              kovaVfsData_t **vfsPP, kovaNode_t **rootPP, int *rootInoP, kovaVfsData_t *shareVfsP,
              int mountHelperPid, int mountId, int readOnly, int lastFlag);
int kovaStatfs(kovaVfsData_t *vfsP, cxiStatfs_t *sfP);
// Marks the mount; a mount found marked already asks the daemon to sync
// every file system (message 23) and clears the other marks.
int kovaSyncfs(kovaVfsData_t *vfsP);
// Has the OS drop what it caches of every file of the mount's stripe
// group, and waits for the directory-cache pruning queued for it.
int kovaUncache(kovaVfsData_t *vfsP);
int kovaUnmount(kovaVfsData_t *vfsP, int force);
void kovaFinishUnmount(kovaVfsData_t *vfsP);

#endif
