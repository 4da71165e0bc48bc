// The backup snapshot ".bxbuSnapshot": made before the shadow list is
// built, kept after a partly successful run for its resume, deleted after
// every other result.
#ifndef QX_UTIL_BACKUP_BACKUPSNAPSHOT_H
#define QX_UTIL_BACKUP_BACKUPSNAPSHOT_H

#include "qx/util/backup/BackupRun.h"

namespace backup {

// Creates the snapshot (after deleting a leftover one) and keeps its
// directory name and path in run: 0, or 2 after a message.
int createBackupSnapshot(BackupRun &run);
// The path of the existing snapshot of that name into run.snapPath;
// caller names the routine in the messages.  0, or 2 after a message.
int findSnapshotPath(BackupRun &run, const char *caller, const char *snapName);
// Deletes the snapshot: 0, or 2 after "system(...) returned rc = ...".
int deleteBackupSnapshot(const BackupRun &run);

}  // namespace backup

#endif
