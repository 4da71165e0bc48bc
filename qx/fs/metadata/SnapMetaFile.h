// The snapshots' copies of a metadata file other than the inode file (the
// fileset metadata file): before a block of the active file changes, the
// newest snapshot's copy of the file takes the block unless it has one of
// its own; when a snapshot is deleted, each block its copy owns goes down
// to the next older snapshot where that one has a hole, and stays to be
// freed with the copy otherwise.  The file system manager makes every copy
// and move, one at a time per destination file, whichever node asks
// (service 5 type 5; a move travels as a copy request with fileset -1 from
// the snapshot's file); every mounting node learns the new addresses.
#ifndef QX_FS_METADATA_SNAPMETAFILE_H
#define QX_FS_METADATA_SNAPMETAFILE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class LLOpenFile;
class StripeGroup;

// Whether snapshots keep their own copy of metadata file fileInode (not
// the inode file, whose copies SnapInodeBlock.h makes).
bool snapshotsKeepMetaFile(const StripeGroup *sgP, int32_t fileInode);

// Snapshot snapId's copy of metadata file fileInode (snapshot 0: the
// active file), opened when it is not; null with *errP set when there is
// none.
LLOpenFile *snapMetaFileOf(StripeGroup *sgP, int32_t fileInode, int32_t snapId, Errno *errP);

// On the manager: the block holding record recordNum of snapshot snapId's
// copy of metadata file fileInode given to the previous snapshot's copy
// (the one before it while that one is being emptied): copied from the
// active file, moved out of a snapshot's copy being deleted.  0 also
// without an older snapshot, during fsck recovery, for a block past the
// end of the destination or one it has already; 231 on another node; 22
// for a file snapshots keep no copy of or a record out of range.  The
// inode file goes to copyInodeBlockAtManager.
[[nodiscard]] Errno copyMetaBlockAtManager(StripeGroup *sgP, int32_t snapId, int32_t fileInode, int64_t recordNum);

// On the manager: the block of snapshot snapId's inode file (being
// emptied) holding record recordNum handed whole to the next older
// snapshot's inode file where that one has a hole there (or the same
// block, a move cut short); 310 when it has a block of its own, 22 when
// there is no older snapshot or it is being emptied too.  The asking
// node holds the block's files locked.
[[nodiscard]] Errno moveInodeBlockAtManager(StripeGroup *sgP, int32_t snapId, int64_t recordNum);

// The same from any node: on the manager directly, else asked of it (and
// asked again of a new manager after it failed or moved).  Set by the
// metadata-file message service (LLMsgServiceInit); without it, 109.
// Fileset -1 from a snapshot's file asks for a move, for the inode file
// too (moveInodeBlockAtManager).
extern Errno (*copyMetaBlockThroughManagerP)(StripeGroup *sgP, int32_t snapId, int32_t fileInode, int64_t recordNum,
                                             int32_t filesetId);

// What the stripe group's snapshot code asks of a metadata file's copies
// (sgServices): LLOpenFile::copyInodeToPrevSnapshot and
// LLOpenFile::moveBlockToSnapshot, set into the table by the message
// service's start.
void installSnapMetaFileServices();

#endif
