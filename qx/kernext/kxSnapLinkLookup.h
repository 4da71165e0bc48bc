// The module's lookups that reach snapshots: the snapshot link directory
// (which has no inode) by its name, and a snapshot's directory by its
// name in the link directory; and the link directory's listing.
#ifndef QX_KERNEXT_KXSNAPLINKLOOKUP_H
#define QX_KERNEXT_KXSNAPLINKLOOKUP_H

#include "qx/classes/basic/Errno.h"

#include "qx/cxi/cxi.h"

class KernelOperation;
class OpenFile;
class StripeGroup;
class kovaNode_t;
struct kovaVfsData_t;

// The attributes of the snapshot link directory, which has no inode:
// from the file system descriptor, with the mount's device id.
void snapLinkVattr(StripeGroup *sgP, const kovaVfsData_t *vfsP, cxiVattr_t *vaP);

// Whether the name, not found in the active directory dirP, is the
// snapshot link directory's: links enabled, the name the file system
// gives it, and the directory the root, or any directory where links are
// in every directory.
bool namesSnapLink(KernelOperation *kopP, const kovaNode_t *dirP, const char *nameP);

// The node of the snapshot link directory shown in the directory dirP,
// with one reference for the layer; its inode number in *inoP.
[[nodiscard]] Errno findSnapLinkDir(KernelOperation *kopP, kovaVfsData_t *vfsP, const kovaNode_t *dirP,
                                    void **osNodePP, kovaNode_t **nodePP, int *inoP);

// The name in the snapshot link directory linkP: "." the link directory,
// ".." the directory it is shown in, a snapshot's (or the latest link's)
// name that snapshot's copy of that directory, with one reference for
// the layer; 2 for no such snapshot.
[[nodiscard]] Errno lookupInSnapLink(KernelOperation *kopP, kovaVfsData_t *vfsP, const kovaNode_t *linkP,
                                     const char *nameP, void **osNodePP, kovaNode_t **nodePP, int *inoP);

// The listing of the snapshot link directory linkP from *offsetP (0 ".",
// 1 "..", 2 and on the snapshots' records) into the layer's fill
// function, *offsetP advanced past what was listed.
[[nodiscard]] Errno readSnapLinkDir(KernelOperation *kopP, const kovaNode_t *linkP, cxiFillDir_t fillP, void *ctxP,
                                    int64_t *offsetP);

// The snapshot link directory's own entry at the end of a listing of the
// directory ofP (node dirP, held with its inode locked in lockMode) that
// began at offset `start` and reached the directory's end (*offsetP
// DirReadEnd): offered once to the layer's fill function in the active
// file system's root, when links are enabled and no real entry has the
// link's name.  When the fill function has no room, *offsetP becomes
// resumeAt (the position after the last real entry listed), where the
// next call offers it again.
[[nodiscard]] Errno listSnapLinkEntry(KernelOperation *kopP, OpenFile *ofP, const kovaNode_t *dirP, int lockMode,
                                      cxiFillDir_t fillP, void *ctxP, uint64_t start, uint64_t resumeAt,
                                      uint64_t *offsetP);

#endif
