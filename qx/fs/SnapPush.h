// What a snapshot being emptied (BeingEmptied: its deletion under way)
// hands down to the next older snapshot: a whole block of its inode file
// where the older one reads that block through it, else file by file,
// each file's inode record and the blocks the older one reads through
// it.  The deletion walks every block this way; a change of the active
// file system whose copy-on-write would go into the snapshot being
// emptied pushes the file's copy out first and copies into the older one.
#ifndef QX_FS_SNAPPUSH_H
#define QX_FS_SNAPPUSH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class LLOpenFile;
class StripeGroup;

// A block of a snapshot's inode file whose files must go over one by one.
const Errno E_FILE_MUST_BE_COPIED = 310;

// The block of inode file snapP (a snapshot being emptied) holding inode
// inodeNum handed whole to olderP, the next older snapshot's inode file,
// where that one has no block of its own there: once it moved, the
// copies of the block's files in use are locked xw one at a time in both
// snapshots, so that no node keeps an image read through the emptied
// block.  0 also when snapP has no block of its own there; 310 without an
// older file, when it has a block of its own, for a block holding a
// metadata file, or for a push started beneath another block's hand-over.
[[nodiscard]] Errno PVXDeleteSnapshotBlock(StripeGroup *sgP, int32_t inodeNum, LLOpenFile *snapP, LLOpenFile *olderP);

// The copy of file fileId in snapshot fileId.snapId (being emptied)
// destroyed: with an older snapshot olderId (-1: none), what that one
// reads through the copy goes there first (the inode record, then the
// blocks it has no copy of, handed over); the rest is freed.  The
// fileset metadata file is left to its own hand-over.
[[nodiscard]] Errno PVXDeleteSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId);

// Whether snapshot snapId's inode file holds a block of its own with the
// record of inode inodeNum: what a cached image of a copy says of its
// record may be older than a hand-over of the block.
[[nodiscard]] bool snapCopyHasOwnRecord(StripeGroup *sgP, int32_t snapId, int32_t inodeNum);

// File fileId's copy pushed out of snapshot fileId.snapId (being emptied)
// into the older snapshot olderId: its inode-file block whole where it
// can be (PVXDeleteSnapshotBlock), else the file alone
// (PVXDeleteSnapshotFile).  0 also when either inode file is missing.
[[nodiscard]] Errno PVXPushSnapshotFile(StripeGroup *sgP, const FileUID &fileId, int32_t olderId);

// The active file inodeNum's copy pushed out of the newest snapshot while
// that one is being emptied, into the one before it, by a caller that
// holds no file lock yet: the change's own push, beneath the file's lock,
// then finds nothing left to hand over.  A hand-over refreshes the copies
// of the block's files in the older snapshot, whose readers hold them
// while they wait for the newer version: with the newer version's lock
// held the two would wait for each other.  The namespace operations'
// lock table and the module's requests for a write mode call this first.
void pushOutOfEmptiedSnapshot(StripeGroup *sgP, int32_t inodeNum);

#endif
