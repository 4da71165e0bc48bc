// The module's attribute entries on nodes.
#ifndef QX_KERNEXT_KXGETATTR_H
#define QX_KERNEXT_KXGETATTR_H

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"

class KernelOperation;
class kovaNode_t;
struct kovaVfsData_t;

// Fills *vaP from the cached file under its inode lock (f1: take xw; f2:
// an NFS open's access); the snapshot link directory is answered from the
// file system descriptor.  After an error *vaP carries the inode number.
[[nodiscard]] Errno kPVXGetattr(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int f1, int f2,
                                cxiVattr_t *vaP);
// kPVXGetattr for a begun operation, after giving back its declared pages.
[[nodiscard]] Errno getVattr(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, cxiVattr_t *vaP, int f1,
                             int f2);

// Slots 30 and 36: host error numbers.
int kovaGetattr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, cxiVattr_t *vaP, int flags);
int kovaRele(kovaVfsData_t *vfsP, kovaNode_t *nodeP, void *osNodeP, void *contextP);

#endif
