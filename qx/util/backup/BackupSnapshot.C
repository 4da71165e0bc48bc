// The backup snapshot (BackupSnapshot.h).
#include "qx/util/backup/BackupSnapshot.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "qx/classes/basic/Catalog.h"
#include "qx/libkova/libkova.h"
#include "qx/util/backup/BackupCommands.h"

namespace backup {

namespace {

// The inode number of the snapshot directory itself.
const ino_t kSnapDirIno = 0xFFFF0000u;

int snapshotCommand(const BackupRun &run, const char *program, const char *snapName)
{
  const std::vector<std::string> argv = {run.bin(program), run.device, snapName};
  const int rc = runProgram(argv);
  if (rc != 0)
    say("system(%s) returned rc = %d\n", commandText(argv).c_str(), rc);
  return rc;
}

// The snapshot directory's name, from a handle of the file system.
int snapDirName(BackupRun &run)
{
  kova_fssnap_handle_t *fsP = kova_get_fssnaphandle_by_name(run.device.c_str(), nullptr);
  if (fsP == nullptr)
  {
    say("%s: kova_get_fssnaphandle_by_name(%s, %s): %s\n", "createBackupSnapshot", run.device.c_str(), "NULL",
        strerror(errno));
    return 2;
  }
  char buf[1024] = {};
  const int rc = kova_get_snapdirname(fsP, buf, sizeof buf);
  const int err = errno;
  kova_free_fssnaphandle(fsP);
  if (rc != 0)
  {
    say("%s: kova_get_snapdirname(%s, %s, %d): %s\n", "createBackupSnapshot", run.device.c_str(), "buffer",
        static_cast<int>(sizeof buf), strerror(err));
    return 2;
  }
  buf[sizeof buf - 1] = '\0';
  run.snapDirName = buf;
  return 0;
}

}  // namespace

int findSnapshotPath(BackupRun &run, const char *caller, const char *snapName)
{
  kova_fssnap_handle_t *snapP = kova_get_fssnaphandle_by_name(run.device.c_str(), snapName);
  if (snapP == nullptr)
  {
    say("%s: kova_get_fssnaphandle_by_name(%s, %s): %s\n", caller, run.device.c_str(), snapName, strerror(errno));
    return 2;
  }
  const char *pathP = kova_get_pathname_from_fssnaphandle(snapP);
  if (pathP == nullptr || pathP[0] == '\0')
  {
    say("%s: kova_get_pathname_from_fssnaphandle(%s): %s\n", caller, snapName, strerror(errno));
    kova_free_fssnaphandle(snapP);
    return 2;
  }
  run.snapPath.assign(pathP, strnlen(pathP, 1023));
  kova_free_fssnaphandle(snapP);
  return 0;
}

int createBackupSnapshot(BackupRun &run)
{
  BACKUP_ENTER(run);
  if (snapDirName(run) != 0)
    return 2;
  const std::string dirPath = run.mount + "/" + run.snapDirName;
  struct stat st;
  if (stat(dirPath.c_str(), &st) == 0)
  {
    if (st.st_ino != kSnapDirIno)
    {
      fprintf(errStream(), CatGets(27, 236, "qxbackup: Subdirectory %s already exists.  Unable to create snapshot.\n"),
              dirPath.c_str());
      return 2;
    }
    const std::string leftover = dirPath + "/" + kSnapName;
    if (stat(leftover.c_str(), &st) == 0 && snapshotCommand(run, "qxdelsnapshot", kSnapName) != 0)
      return 2;
  }
  else if (errno != ENOENT)
  {
    say("Could not stat directory '%s', errno=%d\n", dirPath.c_str(), errno);
    return 2;
  }
  if (snapshotCommand(run, "qxcrsnapshot", kSnapName) != 0)
  {
    say("Creation of filesystem snapshot did not succeed.\n");
    return 2;
  }
  if (findSnapshotPath(run, "createBackupSnapshot", kSnapName) != 0)
    return 2;
  BACKUP_EXIT(run);
  return 0;
}

int deleteBackupSnapshot(const BackupRun &run)
{
  return snapshotCommand(run, "qxdelsnapshot", kSnapName) == 0 ? 0 : 2;
}

}  // namespace backup
