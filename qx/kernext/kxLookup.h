// The module's lookup of a name in a directory (slot 37).
#ifndef QX_KERNEXT_KXLOOKUP_H
#define QX_KERNEXT_KXLOOKUP_H

#include <stdint.h>

#include "qx/cxi/cxi.h"

// Slot 37: the node of the name in the directory dirNodeP, with one
// reference for the layer, its inode number in *inoP.  credP: the
// caller's credential (ext_cred_t and its groups), whose search
// permission on the directory is checked first.  A host error number: 0,
// 2 no such name, 13 no search permission, 20 not a directory, 22 bad
// arguments, 36 a name over 255 bytes, 5 for a damaged directory.
// attrP, when not null, receives the file's attributes as slot 30 would
// answer them, read under the same lock as the lookup's; it is left
// zero (va_mode 0) where the lookup has none to give (the snapshot link
// directory and the snapshots in it), and the layer then asks slot 30.
// The monitor statistics item of the lookups answered from the cached
// directory blocks.
const int VFS_STAT_FAST_LOOKUP = 49;

int kovaLookup(void *vfsP, void *dirOSNodeP, void *dirNodeP, void *nameCtxP, const char *nameP, cxiVattr_t *attrP,
               void *credP, void **osNodePP, void **nodePP, int *inoP, uint32_t *value1P, uint32_t *value2P);

#endif
