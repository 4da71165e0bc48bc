// The restore snapshot command (qxressnapshot, code 35): offline, with no
// node mounting the file system, every file the snapshot holds a copy of
// its own of is made equal to it, files made after the snapshot are
// destroyed, the descriptor takes the snapshot's quota and
// extended-attribute files and the fileset records are set back to the
// snapshot's.  The record stays Restoring until the end, so
// a restore cut short is done again from the start by the same command;
// each of its steps may be repeated.
#ifndef QX_FS_SNAPSHOTRESTORE_H
#define QX_FS_SNAPSHOTRESTORE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenFile;
class StripeGroup;
struct FileUID;

[[nodiscard]] Errno runQXResSnapshot(int fd, StripeGroup *sgP, int argc, char **argv);
// The command's handler (code 35) put in place.
void registerSnapshotRestoreCommand();

// The restore of snapshot id, its record Restoring, name for the
// messages; with continueOnError a failing file is reported and the
// restore goes on, its result the first error.
[[nodiscard]] Errno restoreSnapshot(int fd, StripeGroup *sgP, int32_t id, const char *name, bool continueOnError);

// The active fileset records (ids 1 to 999) set to what snapshot snapId
// holds of them: status, root directory, parent, name and comment; a
// fileset the snapshot has no record of ends as its delete ends it.
[[nodiscard]] Errno restoreSnapshotFilesets(StripeGroup *sgP, int32_t snapId);

// The active file of snapFileId's inode made equal to its copy in
// snapFileId's snapshot: a file not changed since gets back only its
// access time; any other is made anew from the copy's attributes (what
// the active inode held going to the newest snapshot first) and given
// the copy's blocks, size, ACLs and times.
[[nodiscard]] Errno PVXRestoreSnapshotFile(StripeGroup *sgP, const FileUID &snapFileId);

// The extended attributes of activeP made those its copy snapP in a
// snapshot holds, read through the snapshot's copy of the attribute file;
// nothing written when they are the same already.  Both files locked by
// the caller.  The attribute file itself is not rebuilt: made anew as a
// user file it would take the full block size, and the blocks of every
// inode past its new last block would read as none.
[[nodiscard]] Errno restoreFileXAttrs(StripeGroup *sgP, OpenFile *activeP, OpenFile *snapP);

#endif
