// The inode records of a block of the active inode file made again from
// this node's cache, for the repair of the inode file when the block's
// every replica lay on disks deleted as lost (LLRepairHelpers::rebuildFn).
#ifndef QX_FS_INODERECORDREBUILD_H
#define QX_FS_INODERECORDREBUILD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// argP: the StripeGroup.  Records [first, first + n), recordBytes apart
// from blockP: the image of each file this node caches as its metanode,
// a blank record for each inode the map counts free or the file does not
// reach yet.  226 once a record in use is not held here (a reserved
// file's, or a file cached elsewhere or not at all): the block stays lost.
// blockP null: only whether every record can be made.
Errno RebuildInodeRecords(void *argP, int64_t first, int n, int recordBytes, char *blockP);

#endif
