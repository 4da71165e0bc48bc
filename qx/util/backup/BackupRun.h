// The state of one qxbackup run, shared by its steps: the command line,
// the work files' home, the control record in memory, the snapshot and
// the status process.
#ifndef QX_UTIL_BACKUP_BACKUPRUN_H
#define QX_UTIL_BACKUP_BACKUPRUN_H

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "qx/util/backup/BackupControl.h"

namespace backup {

enum class RunType
{
  none,
  full,
  incremental,
  resume,
};

// The fixed snapshot name and the work files, in the mount point.
extern const char kSnapName[];
extern const char kCtlName[];
extern const char kShadowName[];
extern const char kShadowCheckName[];
extern const char kFilesizesName[];
extern const char kTransName[];
extern const char kPendingDelsName[];
extern const char kPendingChgsName[];
extern const char kDeletionsName[];
extern const char kChangesName[];

struct BackupRun
{
  std::string device;
  std::string mount;
  std::string ctlFile;  // -n; empty without
  std::string sortDir = "/tmp";
  RunType type = RunType::none;
  int ioRate = 100;
  bool trace = false;
  std::string host;
  long pid = 0;
  // Where the outside programs are installed.
  std::string installDir = "/opt/brix";
  // The snapshot's directory name and the path under which its files are
  // seen (empty before the snapshot exists).
  std::string snapDirName;
  std::string snapPath;
  // The control record of a full or incremental run once it is in memory.
  std::unique_ptr<kova_backup_control_t> ctl;
  pid_t statusPid = -1;
  // The pending file a resume run is sending (null between its steps).
  const char *resuming = nullptr;
  // The first error the directory walk met, and the records it wrote to
  // shadow part 0.
  std::atomic<int> walkError{0};
  int64_t shadowRecords = 0;

  std::string path(const char *name) const { return mount + "/" + name; }
  std::string path(const char *name, int n) const { return mount + "/" + name + std::to_string(n); }
  std::string bin(const char *program) const { return installDir + "/bin/" + program; }
};

// Messages go to standard error and standard output unless a test points
// them elsewhere.
FILE *&errStream();
FILE *&outStream();
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sayOut(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Trace lines of -T.
void traceLine(const BackupRun &run, int line, const char *what, const char *routine);
#define BACKUP_ENTER(run) ::backup::traceLine((run), __LINE__, "enter", __func__)
#define BACKUP_EXIT(run) ::backup::traceLine((run), __LINE__, "exit ", __func__)
#define BACKUP_POINT(run) ::backup::traceLine((run), __LINE__, nullptr, __func__)

// Combines two step results: 2 if either is 2, else 1 if either is 1.
inline int combine(int a, int b)
{
  return a == 2 || b == 2 ? 2 : a == 1 || b == 1 ? 1 : 0;
}

// Set by the interrupt handler; the run looks at it between its steps.
extern volatile sig_atomic_t gInterrupted;

}  // namespace backup

#endif
