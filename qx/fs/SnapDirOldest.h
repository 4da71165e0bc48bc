// The oldest snapshot a directory's snapshot link directory shows: the
// module lists only the snapshots from which on the directory exists
// without a gap (its request 107).
#ifndef QX_FS_SNAPDIROLDEST_H
#define QX_FS_SNAPDIROLDEST_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class StripeGroup;

// The oldest snapshot from which on every snapshot up to the directory's
// own (dirId.snapId, 0 for the active file system) holds the same
// directory (its inode number, fileset and generation; a generation of
// "any" is the one the directory has in dirId's snapshot): *minIdP the
// highest snapshot id ever given plus one when no older snapshot holds
// it.  *minIdP is always set; an error reading a copy ends the walk with
// that error.
[[nodiscard]] Errno PVXGetSnapDirMinSnapId(StripeGroup *sgP, const FileUID &dirId, int32_t *minIdP);

// The daemon's handler of request 107.
void registerSnapDirOldestHandler();

#endif
