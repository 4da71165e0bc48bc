// The three kinds of backup run: full, incremental and resume.
#ifndef QX_UTIL_BACKUP_BACKUPFLOWS_H
#define QX_UTIL_BACKUP_BACKUPFLOWS_H

#include <string>

#include "qx/util/backup/BackupRun.h"

namespace backup {

int doFSFullBackup(BackupRun &run);
int doFSIncrementalBackup(BackupRun &run);
// *typeP: the backup type stored in the control record, or "unknown type".
int doFSResumeBackup(BackupRun &run, std::string *typeP);
// The shadow list, the transaction list and its client step of a full
// run: 0, 1 or 2.
int doFSBackup(BackupRun &run);
// After an interrupt: removes the work files, deletes the snapshot,
// records a failed full or incremental run and exits with 2.
[[noreturn]] void interruptExit(BackupRun &run);
// interruptExit when an interrupt has come.
void checkInterrupt(BackupRun &run);

}  // namespace backup

#endif
