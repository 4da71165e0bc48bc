// qxbackup: backs a mounted file system up from a snapshot through
// storage-manager client processes, fully, incrementally, or by resuming
// the pending work of a partly successful run.
#ifndef QX_UTIL_BACKUP_BACKUPMAIN_H
#define QX_UTIL_BACKUP_BACKUPMAIN_H

#include "qx/util/backup/BackupRun.h"

namespace backup {

// The command line into run: -1 to go on, else the exit code (after the
// message and the usage text).
int parseCommandLine(int argc, char **argv, BackupRun *runP);
// The whole program.
int qxbackupMain(int argc, char **argv);

}  // namespace backup

#endif
