// The create snapshot command (qxcrsnapshot, code 33) on the file system
// manager: the new record, the sync, quiesce, sync of every mounting node,
// the snapshot's inode file, the record made valid and the nodes resumed;
// a half-made snapshot is removed again.  Also the conflict check the
// snapshot commands share.
#ifndef QX_FS_SNAPSHOTCREATE_H
#define QX_FS_SNAPSHOTCREATE_H

#include <stdint.h>

#include <string>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

class StripeGroup;

// The catalogue set of the snapshot commands' messages.
const int SnapMsgSet = 8;

const int SnapOpCreate = 1;
const int SnapOpDelete = 2;
const int SnapOpRestore = 4;

[[nodiscard]] Errno runQXCrSnapshot(int fd, StripeGroup *sgP, int argc, char **argv);
// The snapshot's inode file: a copy of block 0 of the active inode file
// with every address ditto, the active file's size; *daP its inode's
// address.  228 without an active inode file.
[[nodiscard]] Errno mkSnapInodeFile(StripeGroup *sgP, int32_t snapId, RepDiskAddr *daP);
// 0, or 231 (not the manager), 666 (panicked) or 236 (format version
// below minFormatVersion), printed.
[[nodiscard]] Errno snapshotCommandAllowed(int fd, StripeGroup *sgP, int minFormatVersion);
// The sync, quiesce with snapId and flags, sync again that a snapshot's
// creation and the suspend command begin with, each step announced and its
// failure printed.  *quiescedP is set from the quiesce on, a failed one
// too: the nodes it reached are quiesced, and the caller resumes them.
[[nodiscard]] Errno syncQuiesceSync(int fd, StripeGroup *sgP, int32_t snapId, int flags, bool *quiescedP);
// 0, or 312/313 (printed) for a record that forbids operation op; the
// record skipId is passed over.  For a restore *restoringIdP gets the id of
// the one record being restored (-1 when none).
[[nodiscard]] Errno checkForConflict(int fd, StripeGroup *sgP, int32_t skipId, int op, int32_t *restoringIdP);

// The delete snapshot command (qxdelsnapshot, code 34).
[[nodiscard]] Errno runQXDelSnapshot(int fd, StripeGroup *sgP, int argc, char **argv);
// Deletes snapshot id from its recorded status on (Valid, BeingEmptied,
// BeingDeleted or BeingAdded); fd -1 prints nothing.
[[nodiscard]] Errno delSnapshot(int fd, StripeGroup *sgP, int32_t id, int status, const char *name,
                                const RepDiskAddr &inodeDA);
// At the manager's recovery: every record BeingAdded or BeingDeleted is
// deleted, each announced on the console, a failure there too; always 0.
[[nodiscard]] Errno PVXCompleteDeleteSnapItems(int cmdHandle, StripeGroup *sgP);
// The list snapshots command (qxlssnapshot, code 36).
[[nodiscard]] Errno runQXLsSnapshot(int fd, StripeGroup *sgP, int argc, char **argv);
// The snapshot directory command (code 41): its name and whether every
// directory shows it; "-q" or nothing shows them.
[[nodiscard]] Errno runQXSnapDir(int fd, StripeGroup *sgP, int argc, char **argv);
// The latest-snapshot entry command (qxsnaplatest, code 40): shows the
// name, "-d" removes it, "-s NAME" sets it.
[[nodiscard]] Errno runQXSnapLatest(int fd, StripeGroup *sgP, int argc, char **argv);
// "user;group;fileset" of the quota kinds given, "none" for none.
std::string quotasString(bool user, bool group, bool fileset);

void registerSnapshotCommands();

#endif
