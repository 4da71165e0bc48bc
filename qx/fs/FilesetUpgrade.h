// Giving a file system of format 901 or lower its fileset metadata file
// (the change-file-system command's upgrade) and taking it away again when
// the command fails after it, and marking the root directory as the root
// of the root fileset.
#ifndef QX_FS_FILESETUPGRADE_H
#define QX_FS_FILESETUPGRADE_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// `PVXUpgradeToFilesets`: opens the file system for management when it is
// not open here (messages to msgDest), waits until the manager's recovery
// has passed its third phase (231 when this node is not the manager), and, when the descriptor names no fileset
// metadata file (-1), creates the file and opens its handle.  *newInodeP:
// the new file's inode from its creation on (also when the open then
// failed and the file was deleted again), -1 when none was made.  The
// caller records the inode in the descriptor.
[[nodiscard]] Errno PVXUpgradeToFilesets(StripeGroup *sgP, int *newInodeP, int msgDest);
// `PVXUnupgradeToFilesets`: deletes the file at inodeNum (-1: none) and
// closes the file system's handle; the deletion's result.
[[nodiscard]] Errno PVXUnupgradeToFilesets(StripeGroup *sgP, int inodeNum);

#endif
