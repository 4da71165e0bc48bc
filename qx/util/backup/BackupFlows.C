// The run flows (BackupFlows.h).
#include "qx/util/backup/BackupFlows.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qx/util/backup/BackupCommands.h"
#include "qx/util/backup/BackupSnapshot.h"
#include "qx/util/backup/ClientRun.h"
#include "qx/util/backup/RecordFile.h"
#include "qx/util/backup/ShadowList.h"

namespace backup {

namespace {

const int kMaxLists = 512;

bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The control file into run.ctl: 0, or 2 after the messages.
int readControl(BackupRun &run)
{
  run.ctl.reset(new kova_backup_control_t);
  const int rc = processBackupCtrlFile(run.path(kCtlName), run.ctl.get());
  if (rc != 0)
    say("processBackupCtrlFile() returned rc = %d\n", rc);
  return rc == 0 ? 0 : 2;
}

// Reads the control file, then the input control file when -n was given.
int loadControl(BackupRun &run, bool haveFile)
{
  if (haveFile && readControl(run) != 0)
    return 2;
  if (!haveFile)
  {
    run.ctl.reset(new kova_backup_control_t);
    memset(run.ctl.get(), 0, sizeof *run.ctl);
  }
  int rc;
  if (!run.ctlFile.empty() && (rc = processInputCtrlFile(run.ctlFile, run.ctl.get())) != 0)
  {
    say("processInputCtrlFile() returned with rc = %d\n", rc);
    return 2;
  }
  return 0;
}

void setSnapName(BackupRun &run)
{
  memset(run.ctl->snapName, 0, sizeof run.ctl->snapName);
  strcpy(run.ctl->snapName, kSnapName);
}

void setType(BackupRun &run, const char *type)
{
  memset(run.ctl->backupType, 0, sizeof run.ctl->backupType);
  strcpy(run.ctl->backupType, type);
}

int startSnapshot(BackupRun &run)
{
  forkMsgChild(run);
  const int rc = createBackupSnapshot(run);
  if (rc != 0)
  {
    say("createBackupSnapshot returned with rc = %d.\n", rc);
    return 2;
  }
  setSnapName(run);
  return 0;
}

}  // namespace

void checkInterrupt(BackupRun &run)
{
  if (gInterrupted)
    interruptExit(run);
}

namespace {

// A resume run stopped while it sends a pending file: the work not known
// to be done (the work list, the lists not yet answered, and the pending
// parts) becomes the pending file again, so that the run can be resumed.
void restorePending(BackupRun &run)
{
  const std::string pending = run.path(run.resuming);
  // The step made the pending file of what it left: that is the work.
  if (exists(pending))
    return;
  if (rename(run.path(kTransName).c_str(), pending.c_str()) == 0)
    return;
  const int fd = open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    say("Cannot create %s\n", pending.c_str());
    return;
  }
  for (int j = 0; j < kMaxLists; j++)
    for (const std::string &p : {run.path(kTransName, j), run.path(run.resuming, j)})
      if (exists(p))
        (void)appendFile(fd, p);
  close(fd);
}

}  // namespace

void interruptExit(BackupRun &run)
{
  if (run.type == RunType::resume && run.resuming != nullptr)
    restorePending(run);
  for (int j = 0; j < kMaxLists; j++)
  {
    unlink(run.path(kTransName, j).c_str());
    unlink(run.path(kPendingDelsName, j).c_str());
    unlink(run.path(kPendingChgsName, j).c_str());
  }
  for (const char *name : {kTransName, kChangesName, kFilesizesName, kDeletionsName})
    unlink(run.path(name).c_str());
  // A resume run keeps its snapshot with the control record, so that it
  // can be resumed again.
  if (run.type != RunType::resume && !run.snapPath.empty() && exists(run.snapPath))
    deleteBackupSnapshot(run);
  if (run.ctl && run.type != RunType::resume)
  {
    run.ctl->status = kStatusFailed;
    createBackupCtrlFile(run.path(kCtlName), *run.ctl);
  }
  stopStatusProcess(run);
  exit(2);
}

int doFSBackup(BackupRun &run)
{
  BACKUP_ENTER(run);
  int d = 0;
  if (!exists(run.path(kShadowCheckName)))
  {
    if (buildShadowList(run, "doFSBackup()") != 0)
      return 2;
  }
  else if ((d = doFSFileDeletions(run)) == 2)
  {
    say("doFSFileDeletions() returned rc = %d\n", d);
  }
  checkInterrupt(run);
  int rc = createFilelist(run);
  if (rc != 0)
  {
    say("createFilelist() returned rc = %d\n", rc);
    return 2;
  }
  const int b = processFilelist(run, "selective", true);
  checkInterrupt(run);
  const int r = combine(d, b);
  if (r == 0)
    unlink(run.path(kPendingChgsName).c_str());
  if (r == 0 || r == 1)
  {
    if (renameOrSay(run.path(kShadowName), run.path(kShadowCheckName)) != 0)
      return 2;
  }
  else
  {
    for (int j = 0; j < run.ctl->numberOfClients; j++)
      unlink(run.path(kTransName, j).c_str());
    unlink(run.path(kShadowName).c_str());
  }
  BACKUP_EXIT(run);
  return r;
}

int doFSFullBackup(BackupRun &run)
{
  BACKUP_ENTER(run);
  const bool haveFile = checkBackupCtrlFile(run.path(kCtlName)) == 0;
  if (!haveFile && run.ctlFile.empty())
  {
    say("Unable to proceed because no control file was specified and there is no prior backup control file.\n");
    return 2;
  }
  if (loadControl(run, haveFile) != 0)
    return 2;
  // Earlier pending work is abandoned by a full run.
  unlink(run.path(kPendingDelsName).c_str());
  unlink(run.path(kPendingChgsName).c_str());
  if (startSnapshot(run) != 0)
    return 2;
  checkInterrupt(run);
  int rc = doFSBackup(run);
  if (rc == 0)
  {
    run.ctl->status = kStatusComplete;
  }
  else if (rc == 1)
  {
    run.ctl->status = kStatusPartial;
    setType(run, "full");
  }
  else
  {
    say(rc == 2 ? "doFSBackup() returned rc = %d\n" : "doFSBackup() returned unexpected rc = %d\n", rc);
    run.ctl->status = kStatusFailed;
    rc = 2;
  }
  if (createBackupCtrlFile(run.path(kCtlName), *run.ctl) != 0)
    return 2;
  if (run.ctl->status != kStatusPartial && deleteBackupSnapshot(run) != 0)
    return 2;
  BACKUP_EXIT(run);
  return rc;
}

int doFSIncrementalBackup(BackupRun &run)
{
  BACKUP_ENTER(run);
  if (checkBackupCtrlFile(run.path(kCtlName)) != 0)
  {
    say("A backup type of incremental was specified, but a backup control file\nfrom a previous backup does not "
        "exist.\n");
    return 2;
  }
  if (readControl(run) != 0)
    return 2;
  int rc = 0;
  if (run.ctl->status != kStatusComplete)
  {
    say("An incremental backup cannot be performed because the most recent backup did not complete "
        "successfully.\n");
    return 2;
  }
  if (!run.ctlFile.empty() && (rc = processInputCtrlFile(run.ctlFile, run.ctl.get())) != 0)
  {
    say("processInputCtrlFile() returned with rc = %d\n", rc);
    return 2;
  }
  if (startSnapshot(run) != 0)
    return 2;
  // The base of the change scan: the snapshot of the last completed run
  // (the scan below stores the new snapshot's id).
  uint8_t since[kSnapIdBytes];
  memcpy(since, run.ctl->snapId, sizeof since);
  checkInterrupt(run);
  const int d = doFSFileDeletions(run);
  if (d == 2)
    say("doFSFileDeletions() returned rc = %d\n", d);
  checkInterrupt(run);
  const int c = doFSFileChanges(run, since);
  if (c == 2)
    say("doFSFileChanges() returned rc = %d\n", c);
  checkInterrupt(run);
  rc = combine(d, c);
  if (rc == 0)
  {
    unlink(run.path(kPendingChgsName).c_str());
    unlink(run.path(kCtlName).c_str());
    run.ctl->status = kStatusComplete;
  }
  else if (rc == 1)
  {
    unlink(run.path(kCtlName).c_str());
    run.ctl->status = kStatusPartial;
    setType(run, "incremental");
  }
  else
  {
    run.ctl->status = kStatusFailed;
  }
  if (run.ctl->status != kStatusPartial && deleteBackupSnapshot(run) != 0)
    return 2;
  if (createBackupCtrlFile(run.path(kCtlName), *run.ctl) != 0)
    return 2;
  BACKUP_EXIT(run);
  return rc;
}

namespace {

// One pending file of a resume run through its client step: -1 when it
// does not exist, else the step's result.
int resumePending(BackupRun &run, const char *name, const char *operation)
{
  const std::string pending = run.path(name);
  struct stat st;
  if (stat(pending.c_str(), &st) != 0)
  {
    if (errno == ENOENT)
      return -1;
    say("Could not stat file '%s', errno=%d\n", pending.c_str(), errno);
    return 2;
  }
  if (renameOrSay(pending, run.path(kTransName)) != 0)
    return 2;
  run.resuming = name;
  const int rc = processFilelist(run, operation, true);
  checkInterrupt(run);
  run.resuming = nullptr;
  return rc;
}

}  // namespace

int doFSResumeBackup(BackupRun &run, std::string *typeP)
{
  BACKUP_ENTER(run);
  *typeP = "unknown type";
  if (checkBackupCtrlFile(run.path(kCtlName)) != 0)
  {
    say("The resume flag was specified, but a backup control file from a\nprevious backup does not exist.\n");
    return 2;
  }
  if (readControl(run) != 0)
    return 2;
  int rc = 0;
  *typeP = run.ctl->backupType;
  if (run.ctl->status != kStatusPartial)
  {
    say("Unable to resume; either the previous backup was completely successful,\nor it did not succeed enough to "
        "be resumable.\n");
    return 2;
  }
  if (findSnapshotPath(run, "doFSResumeBackup", run.ctl->snapName) != 0)
    return 2;
  forkMsgChild(run);
  const int e = resumePending(run, kPendingDelsName, "expire");
  checkInterrupt(run);
  const int s = resumePending(run, kPendingChgsName, "selective");
  checkInterrupt(run);
  if (e < 0 && s < 0)
  {
    say("Resume was specified, but no pending work files were found.\n");
    return 2;
  }
  rc = combine(e < 0 ? 0 : e, s < 0 ? 0 : s);
  if (rc == 2)
    say("processFilelist() returned rc = %d\n", rc);
  run.ctl->status = rc == 0 ? kStatusComplete : rc == 1 ? kStatusPartial : kStatusFailed;
  if (createBackupCtrlFile(run.path(kCtlName), *run.ctl) != 0)
  {
    say("doFSResumeBackup(): createBackupCtrlFile() returned rc = %d\n", 2);
    return 2;
  }
  if (run.ctl->status != kStatusPartial && deleteBackupSnapshot(run) != 0)
    return 2;
  BACKUP_EXIT(run);
  return rc;
}

}  // namespace backup
