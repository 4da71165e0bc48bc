// The outside programs a backup run starts: each by fork and exec with
// its arguments as they are, never through a shell line, so that no name
// from the command line or the control file can change what runs.
#ifndef QX_UTIL_BACKUP_BACKUPCOMMANDS_H
#define QX_UTIL_BACKUP_BACKUPCOMMANDS_H

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "qx/util/backup/BackupRun.h"

namespace backup {

// Runs argv[0] with the arguments, its standard output on /dev/null (and
// with byteLocale, LC_ALL=C in its environment), and waits for it: its
// exit status, 127 when the program does not exist, 128 + the signal
// that ended it, -1 when it could not be started.
int runProgram(const std::vector<std::string> &argv, bool byteLocale = false);
// The text of argv joined with blanks, for messages.
std::string commandText(const std::vector<std::string> &argv);

// Starts argv[0] with its standard output on the returned stream (read
// mode); null when the pipe or the fork fails.  The child's signal mask
// is reset; it exits 127 when the program does not exist.
FILE *pipeOpen(const BackupRun &run, const std::vector<std::string> &argv, pid_t *pidP);
// Closes the stream and waits for the process (SIGHUP, SIGINT and SIGQUIT
// ignored meanwhile): its wait status, -1 without a process or when the
// wait fails.
int pipeClose(const BackupRun &run, FILE *f, pid_t pid);

// The status process: a leader of a process group of its own, stopped by
// stopStatusProcess with SIGTERM to that group.
void forkMsgChild(BackupRun &run);
void stopStatusProcess(BackupRun &run);

}  // namespace backup

#endif
