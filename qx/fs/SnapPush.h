// What a snapshot being emptied (BeingEmptied: its deletion under way)
// hands down to the next older snapshot, file by file: each file's inode
// record and the blocks the older one reads through it.  The deletion
// walks every file this way; a change of the active file system whose
// copy-on-write would go into the snapshot being emptied pushes the
// file's copy out first and copies into the older one.
#ifndef QX_FS_SNAPPUSH_H
#define QX_FS_SNAPPUSH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class StripeGroup;

// The copy of file fileId in snapshot fileId.snapId (being emptied)
// destroyed: with an older snapshot olderId (-1: none), what that one
// reads through the copy goes there first (the inode record, then the
// blocks it has no copy of, handed over); the rest is freed.  The
// fileset metadata file is left to its own hand-over.
[[nodiscard]] Errno PVXDeleteSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId);

// File fileId's copy pushed out of snapshot fileId.snapId (being emptied)
// into the older snapshot olderId (PVXDeleteSnapshotFile).  0 also when
// either inode file is missing.
[[nodiscard]] Errno PVXPushSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId);

#endif
