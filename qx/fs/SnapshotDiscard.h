// The data a snapshot's copies of files own, given back when the snapshot
// is deleted and no older snapshot needs it.
#ifndef QX_FS_SNAPSHOTDISCARD_H
#define QX_FS_SNAPSHOTDISCARD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// Every file copy that snapshot id's inode file holds an inode of its own
// for is destroyed: the blocks copied or moved into it are freed (ditto
// addresses own nothing), except those the next older snapshot reads
// through it, which that snapshot receives first with the inode record.
// The record is BeingEmptied (no copy goes into it any more).
[[nodiscard]] Errno discardSnapshotFiles(StripeGroup *sgP, int32_t id);

// The snapshot's files this node caches leave the cache, before its inode
// file (which their inode records point into) goes.  The first error of a
// file that could not leave (16 for one in use) is returned.
[[nodiscard]] Errno dropSnapshotOpenFiles(StripeGroup *sgP, int32_t id);

#endif
