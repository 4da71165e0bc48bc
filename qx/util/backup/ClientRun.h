// The sending half of a backup run: one work list (".bxbuTrans") cut into
// client work lists, one storage-manager client process per list, and the
// work of the lists that did not succeed kept as pending work.
#ifndef QX_UTIL_BACKUP_CLIENTRUN_H
#define QX_UTIL_BACKUP_CLIENTRUN_H

#include <string>

#include "qx/util/backup/BackupRun.h"

namespace backup {

// At most this many client processes run at a time; more lists are sent
// in waves.
const int kMaxProcesses = 32;

// One client step with the operation ("selective" or "expire"); balanced:
// the balanced split, else the even one.  0, 1 or 2.
int processFilelist(BackupRun &run, const char *operation, bool balanced);
// The balanced and the even split of ".bxbuTrans" into client work lists;
// the lists used go to the control record.  0, or 2 after a message.
int createClientFilelists(BackupRun &run);
int createClientFilelists2(BackupRun &run);
// Joins the pending parts of the operation's lists into pendingPath.
int createPendingFile(BackupRun &run, const std::string &pendingName, const std::string &pendingPath);

}  // namespace backup

#endif
