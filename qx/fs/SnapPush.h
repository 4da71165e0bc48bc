// What a snapshot being emptied (BeingEmptied: its deletion under way)
// hands down to the next older snapshot: whole blocks of its inode file
// where the older one has none of its own, else file by file, each
// file's inode record and the blocks the older one reads through it.
// The deletion walks every block this way; a change of the active file
// system whose copy-on-write would go into the snapshot being emptied
// pushes the file's copy out first and copies into the older one.
#ifndef QX_FS_SNAPPUSH_H
#define QX_FS_SNAPPUSH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class LLOpenFile;
class StripeGroup;

// The answer of PVXDeleteSnapshotBlock when the block's inodes must be
// handled one by one.
const Errno E_SNAP_BLOCK_PER_FILE = 310;

// The block of snapP (a snapshot's inode file being emptied) holding
// inode inodeNum's record handed to olderP (the next older snapshot's
// inode file, null for none): moved when olderP has no block of its own
// there (or has this very block, a move cut short); 0 also when snapP has
// none; 310 when the block stays and its inodes go one by one.
[[nodiscard]] Errno PVXDeleteSnapshotBlock(int32_t inodeNum, LLOpenFile *snapP, LLOpenFile *olderP);

// The copy of file fileId in snapshot fileId.snapId (being emptied)
// destroyed: with an older snapshot olderId (-1: none), what that one
// reads through the copy goes there first (the inode record, then the
// blocks it has no copy of, handed over); the rest is freed.  The
// fileset metadata file is left to its own hand-over.
[[nodiscard]] Errno PVXDeleteSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId);

// File fileId's copy pushed out of snapshot fileId.snapId (being emptied)
// into the older snapshot olderId: the whole inode block when possible,
// else the file.  0 also when either inode file is missing.
[[nodiscard]] Errno PVXPushSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId);

#endif
