// The module's attribute entries on nodes.
#ifndef QX_KERNEXT_KXGETATTR_H
#define QX_KERNEXT_KXGETATTR_H

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"

class KernelOperation;
class OpenFile;
class kovaNode_t;
struct kovaVfsData_t;

// Fills *vaP from the cached file under its inode lock (f1: take xw; f2:
// an NFS open's access); the snapshot link directory is answered from the
// file system descriptor.  After an error *vaP carries the inode number.
[[nodiscard]] Errno kPVXGetattr(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int f1, int f2,
                                cxiVattr_t *vaP);
// Records, in the open file held locked, that the kernel used the file
// now (the stat cache keeps the recently used).
void markKernelUse(OpenFile *ofP);
// kPVXGetattr for a begun operation, after giving back its declared pages.
[[nodiscard]] Errno getVattr(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, cxiVattr_t *vaP, int f1,
                             int f2);

// Gives the layer the node's attributes the mask names from the file's
// cached inode (FileMetadata::statUpdateOSNode); a link count of 0 marks
// the node deleted.  0, 22 for a file of no mounted stripe group, or the
// error of the conversion or the layer.
int statUpdateOSNode(const OpenFile *ofP, kovaNode_t *nodeP, unsigned long mask);

// Slots 30 and 36: host error numbers.
int kovaGetattr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, cxiVattr_t *vaP, int flags);
int kovaRele(kovaVfsData_t *vfsP, kovaNode_t *nodeP, void *osNodeP, void *contextP);

#endif
