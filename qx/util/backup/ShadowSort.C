// The shadow part, its sorts and the size merge (ShadowList.h).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "qx/util/backup/BackupCommands.h"
#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/ShadowList.h"

namespace backup {

namespace {

const int kWalkThreads = 24;

// The sort program over one list in place, with byte collation (the lists
// are merged later by comparing bytes).
int sortList(const BackupRun &run, const std::vector<std::string> &keys, const std::string &out,
             const std::string &in)
{
  std::vector<std::string> argv = {"/bin/sort"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), {"-T", run.sortDir, "-o", out, in});
  const int rc = runProgram(argv, true);
  if (rc != 0)
    say("system(%s) returned %d\n", commandText(argv).c_str(), rc);
  return rc == 0 ? 0 : 2;
}

bool readAt(int fd, char *bufP, size_t len, off_t at)
{
  return pread(fd, bufP, len, at) == static_cast<ssize_t>(len);
}

}  // namespace

int createSnapshotShadows(BackupRun &run, const Bitmap &map)
{
  BACKUP_ENTER(run);
  const std::string part = run.path(kShadowName, 0);
  const int fd = open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    say("Cannot create %s\n", part.c_str());
    return 2;
  }
  struct stat st;
  int rc = 0;
  if (stat(run.snapPath.c_str(), &st) != 0)
  {
    say("Could not stat file '%s', errno=%d\n", run.snapPath.c_str(), errno);
    rc = 2;
  }
  run.shadowRecords = 0;
  // Errors of the walk's threads reach the walk error, and a failed start
  // is reported by the walk itself.
  if (rc == 0)
    (void)startDirectoryWalk(run, map, fd, kWalkThreads, &run.shadowRecords);
  if (close(fd) != 0 && rc == 0)
  {
    say("Cannot close file descriptor %d\n", fd);
    rc = 2;
  }
  if (rc == 0)
    BACKUP_EXIT(run);
  return rc;
}

int sortShadowfilesByInode(BackupRun &run)
{
  BACKUP_ENTER(run);
  const std::string part = run.path(kShadowName, 0);
  if (sortList(run, {"-b", "-k", "1,1n"}, part, part) != 0)
    return 2;
  BACKUP_EXIT(run);
  return 0;
}

int sortShadowfilesByFilename(BackupRun &run)
{
  BACKUP_ENTER(run);
  const std::string part = run.path(kShadowName, 0);
  // The whole quoted-path field is the key (a name may hold blanks): each
  // record is one field, its path field characters 12 to 1037.
  if (sortList(run, {"-t", "\\0", "-k", "1.12,1.1037"}, run.path(kShadowName), part) != 0)
    return 2;
  unlink(part.c_str());
  BACKUP_EXIT(run);
  return 0;
}

namespace {

// Fills the sizes of the shadow records of part (sorted by inode) from
// the file-size list (sorted by inode too).
int mergeSizes(int sizesFd, int64_t nSizes, int partFd, int64_t nShadows, const std::string &part,
               const std::string &sizesPath)
{
  char sizeRec[kSizeRecLen];
  char shadow[kShadowRecLen];
  int64_t index = 0;
  bool needRead = true;
  int64_t sizeIno = -1;
  for (int64_t r = 0; r < nShadows; r++)
  {
    const off_t at = static_cast<off_t>(r) * kShadowRecLen;
    if (!readAt(partFd, shadow, sizeof shadow, at))
    {
      say("Error reading file %s\n", part.c_str());
      return 2;
    }
    const int64_t ino = shadowInode(shadow);
    while (index < nSizes)
    {
      if (needRead)
      {
        if (!readAt(sizesFd, sizeRec, sizeof sizeRec, static_cast<off_t>(index) * kSizeRecLen))
        {
          say("Error reading from file descriptor %d\n", sizesFd);
          return 2;
        }
        int64_t v = -1;
        sizeIno = fieldNumber(sizeRec, kSizeSizeAt, &v) ? v : -1;
        needRead = false;
      }
      if (ino > sizeIno)
      {
        needRead = true;
        index++;
        continue;
      }
      if (ino < sizeIno)
      {
        say("Inode number %lld in file %s could not be found in file %s\n", static_cast<long long>(ino), part.c_str(),
            sizesPath.c_str());
        return 2;
      }
      // Equal: the same size record serves the inode's other links.
      memcpy(shadow + kShadowSizeAt, sizeRec + kSizeSizeAt, kSizeSizeLen);
      if (pwrite(partFd, shadow, sizeof shadow, at) != static_cast<ssize_t>(sizeof shadow))
      {
        say("Error writing file %s\n", part.c_str());
        return 2;
      }
      break;
    }
  }
  return 0;
}

}  // namespace

int updateShadowfilesFilesizes(BackupRun &run)
{
  BACKUP_ENTER(run);
  const std::string sizesPath = run.path(kFilesizesName);
  const std::string part = run.path(kShadowName, 0);
  const int sizesFd = open(sizesPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (sizesFd < 0)
  {
    say("Cannot open %s\n", sizesPath.c_str());
    return 2;
  }
  struct stat st;
  if (fstat(sizesFd, &st) != 0)
  {
    say("Could not stat file '%s', errno=%d\n", sizesPath.c_str(), errno);
    close(sizesFd);
    return 2;
  }
  const int64_t nSizes = st.st_size / kSizeRecLen;
  const int partFd = open(part.c_str(), O_RDWR | O_CLOEXEC);
  if (partFd < 0)
  {
    say("Cannot open %s\n", part.c_str());
    close(sizesFd);
    return 2;
  }
  // The walk's count, unless the part holds fewer whole records.
  int64_t nShadows = run.shadowRecords;
  if (fstat(partFd, &st) == 0 && st.st_size / kShadowRecLen < nShadows)
    nShadows = st.st_size / kShadowRecLen;
  const int rc = mergeSizes(sizesFd, nSizes, partFd, nShadows, part, sizesPath);
  close(partFd);
  close(sizesFd);
  if (rc == 0)
  {
    unlink(sizesPath.c_str());
    BACKUP_EXIT(run);
  }
  return rc;
}

}  // namespace backup
