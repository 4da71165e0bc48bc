// A recovery log file moved to a new inode, on the file system manager.
#ifndef QX_FS_METAINODEMOVE_H
#define QX_FS_METAINODEMOVE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The manager's move of the log file in inode oldIno (status: the status
// the caller will give the inode, not used here) to a newly allocated
// inode with the same addresses and size, written directly; the log table
// names the new inode and goes to the disks and the mounted nodes.  The
// old inode is retired with no address and no link, so that its deletion
// frees none of the moved blocks.  2 when no log file has the inode, 28
// for no free inode, "not supported" for a log file with indirect
// blocks; lock, log, inode and descriptor write errors.  A failure leaves
// the log file where it was and the new inode free or going.
[[nodiscard]] Errno PVXMoveMetaInode(StripeGroup *sgP, int32_t oldIno, int status);

// When set, the log table's write to the disks and the mounted nodes
// answers through it.
extern Errno (*metaInodeMoveDescWriteP)(StripeGroup *sgP);

#endif
