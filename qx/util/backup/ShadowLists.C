// The transaction, deletions and changes lists (ShadowList.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/ClientRun.h"
#include "qx/util/backup/RecordFile.h"
#include "qx/util/backup/ShadowList.h"

namespace backup {

namespace {

int openList(const std::string &path, int64_t *countP)
{
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    say("Cannot open file %s\n", path.c_str());
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
  {
    say("Could not stat file '%s', errno=%d\n", path.c_str(), errno);
    close(fd);
    return -1;
  }
  *countP = st.st_size / kShadowRecLen;
  return fd;
}

int createOut(const std::string &path, mode_t mode)
{
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0)
    say("Cannot open file %s\n", path.c_str());
  return fd;
}

// The two shadow lists of a merge and its output list, closed at the end.
struct Merge
{
  int inA = -1, inB = -1, out = -1;
  int64_t nA = 0, nB = 0;
  // 0, or 2 after the message of the list that did not open.
  int open(const std::string &a, const std::string &b, const std::string &outPath)
  {
    if ((inA = openList(a, &nA)) < 0 || (inB = openList(b, &nB)) < 0 || (out = createOut(outPath, 0600)) < 0)
      return 2;
    return 0;
  }
  // Closes the output: false when that fails.
  bool closeOut()
  {
    const bool ok = out < 0 || close(out) == 0;
    out = -1;
    return ok;
  }
  ~Merge()
  {
    for (int fd : {inA, inB, out})
      if (fd >= 0)
        close(fd);
  }
};

}  // namespace

int buildShadowList(BackupRun &run, const char *caller)
{
  std::unique_ptr<Bitmap> map;
  int rc = doInodeScan(run, &map);
  if (rc != 0)
  {
    say("%s: doInodeScan() returned rc = %d\n", caller, rc);
    return 2;
  }
  rc = createSnapshotShadows(run, *map);
  map.reset();
  if (rc != 0 || gInterrupted)
  {
    say("createSnapshotShadows() returned rc = %d\n", rc);
    return 2;
  }
  if ((rc = sortShadowfilesByInode(run)) != 0)
  {
    say("sortShadowfilesByInode() returned rc = %d\n", rc);
    return 2;
  }
  if ((rc = updateShadowfilesFilesizes(run)) != 0)
  {
    say("updateShadowfilesFilesizes() returned rc = %d\n", rc);
    return 2;
  }
  if ((rc = sortShadowfilesByFilename(run)) != 0)
  {
    say("sortShadowfilesByFilename() returned rc = %d\n", rc);
    return 2;
  }
  return 0;
}

int createFilelist(BackupRun &run)
{
  BACKUP_ENTER(run);
  const std::string transPath = run.path(kTransName);
  const std::string shadowPath = run.path(kShadowName);
  const int out = open(transPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0)
  {
    say("Cannot create %s\n", transPath.c_str());
    return 2;
  }
  int64_t n = 0;
  const int in = openList(shadowPath, &n);
  if (in < 0)
  {
    close(out);
    return 2;
  }
  // Every record of the list is sent: a file with several links is listed
  // once per link, and inodes no directory names are not listed at all.
  RecordReader reader(in, kShadowRecLen);
  RecordBuffer buf(kTransRecLen);
  int rc = 0;
  int64_t sum = 0;
  char trans[kTransRecLen];
  for (int64_t i = 0; rc == 0 && i < n; i++)
  {
    const char *recP = reader.next();
    if (recP == nullptr)
    {
      say("Error reading file %s\n", shadowPath.c_str());
      rc = 2;
      break;
    }
    if (i == 0 && recP[kShadowDirAt] != 'Y')
    {
      say("The first record of %s is not the snapshot's root directory\n", shadowPath.c_str());
      rc = 2;
      break;
    }
    transFromShadow(recP, trans);
    if (i == 0)
      memcpy(run.ctl->firstRecord, trans, sizeof run.ctl->firstRecord);
    sum += transSize(trans);
    buf.add(trans);
    if (buf.records() == kRecordsPerWrite && (rc = buf.flush(out)) != 0)
      say("createFilelist(): writeBuffer() returned rc = %d\n", rc);
  }
  if (rc == 0 && n == 0)
  {
    say("The first record of %s is not the snapshot's root directory\n", shadowPath.c_str());
    rc = 2;
  }
  if (rc == 0 && (rc = buf.flush(out)) != 0)
    say("createFilelist(): writeBuffer() returned rc = %d\n", rc);
  run.ctl->bytesListed = sum;
  close(in);
  if (close(out) != 0 && rc == 0)
  {
    say("Cannot close file descriptor transactionsListHandle = %d\n", out);
    rc = 2;
  }
  if (rc == 0)
    BACKUP_EXIT(run);
  return rc;
}

int getFilelistDeletions(BackupRun &run, const std::string &oldPath, const std::string &newPath, bool *foundP,
                         const std::string &outPath)
{
  BACKUP_ENTER(run);
  *foundP = false;
  Merge m;
  int rc = m.open(oldPath, newPath, outPath);
  const int64_t nOld = m.nA, nNew = m.nB;
  const int out = m.out;
  RecordReader olds(m.inA, kShadowRecLen), news(m.inB, kShadowRecLen);
  RecordBuffer buf(kTransRecLen);
  char trans[kTransRecLen];
  const char *newP = nNew > 0 ? news.next() : nullptr;
  int64_t written = 0;
  for (int64_t i = 0; rc == 0 && i < nOld; i++)
  {
    const char *oldP = olds.next();
    if (oldP == nullptr)
    {
      say("Error reading from file descriptor %d\n", m.inA);
      rc = 2;
      break;
    }
    // Paths the new list holds before this one are new files.
    while (newP != nullptr && comparePaths(oldP, newP) > 0)
      newP = news.next();
    if (newP != nullptr && comparePaths(oldP, newP) == 0)
    {
      newP = news.next();
      continue;
    }
    deletionFromShadow(oldP, trans);
    buf.add(trans);
    written++;
    if (buf.records() == kRecordsPerWrite)
      rc = buf.flush(out);
  }
  if (rc == 0 && news.failed())
  {
    say("Error reading from file descriptor %d\n", m.inB);
    rc = 2;
  }
  if (rc == 0)
    rc = buf.flush(out);
  if (!m.closeOut() && rc == 0)
  {
    say("Cannot close file descriptor %d for file %s\n", out, outPath.c_str());
    rc = 2;
  }
  if (rc == 0 && written > 0)
    *foundP = true;
  else if (rc == 0)
    unlink(outPath.c_str());
  if (rc == 0)
    BACKUP_EXIT(run);
  return rc;
}

int extractChangedFiles(BackupRun &run, const std::string &shadowPath, const std::string &oldPath, const Bitmap &map,
                        bool *foundP, const std::string &outPath)
{
  BACKUP_ENTER(run);
  *foundP = false;
  Merge m;
  int rc = m.open(shadowPath, oldPath, outPath);
  const int64_t n = m.nA, nOld = m.nB;
  const int out = m.out;
  RecordReader reader(m.inA, kShadowRecLen), olds(m.inB, kShadowRecLen);
  RecordBuffer buf(kTransRecLen);
  char trans[kTransRecLen];
  const char *oldP = nOld > 0 ? olds.next() : nullptr;
  for (int64_t i = 0; rc == 0 && i < n; i++)
  {
    const char *recP = reader.next();
    if (recP == nullptr)
    {
      say("Error reading file %s\n", shadowPath.c_str());
      rc = 2;
      break;
    }
    // A path the last run did not list is sent even when its inode did
    // not change (a file renamed, or linked anew, keeps its inode as it
    // was): the storage manager knows files by path.
    while (oldP != nullptr && comparePaths(oldP, recP) < 0)
      oldP = olds.next();
    const bool known = oldP != nullptr && comparePaths(oldP, recP) == 0;
    if (known && !map.test(shadowInode(recP)))
      continue;
    changeFromShadow(recP, trans);
    buf.add(trans);
    *foundP = true;
    if (buf.records() == kRecordsPerWrite)
      rc = buf.flush(out);
  }
  if (rc == 0 && olds.failed())
  {
    say("Error reading file %s\n", oldPath.c_str());
    rc = 2;
  }
  if (rc == 0)
    rc = buf.flush(out);
  if (!m.closeOut() && rc == 0)
    rc = 2;
  if (rc == 0)
    BACKUP_EXIT(run);
  return rc;
}

int doFSFileDeletions(BackupRun &run)
{
  BACKUP_ENTER(run);
  if (buildShadowList(run, "doFSFileDeletions()") != 0)
    return 2;
  bool found = false;
  const std::string deletions = run.path(kDeletionsName);
  int rc = getFilelistDeletions(run, run.path(kShadowCheckName), run.path(kShadowName), &found, deletions);
  if (rc != 0)
  {
    say("getFilelistDeletions() returned rc = %d\n", rc);
    unlink(deletions.c_str());
    return 2;
  }
  if (!found)
  {
    BACKUP_EXIT(run);
    return 0;
  }
  if (renameOrSay(deletions, run.path(kTransName)) != 0)
    return 2;
  rc = processFilelist(run, "expire", false);
  if (rc == 2)
    say("processFilelist() returned rc = %d\n", rc);
  BACKUP_EXIT(run);
  return rc;
}

int doFSFileChanges(BackupRun &run, const uint8_t *sinceId)
{
  BACKUP_ENTER(run);
  std::unique_ptr<Bitmap> map;
  int rc = doIncrInodeScan(run, sinceId, &map);
  if (rc != 0)
  {
    say("doFSFileChanges(): doIncrInodeScan() returned rc = %d\n", rc);
    return 2;
  }
  const std::string changes = run.path(kChangesName);
  bool found = false;
  rc = extractChangedFiles(run, run.path(kShadowName), run.path(kShadowCheckName), *map, &found, changes);
  map.reset();
  if (rc != 0)
  {
    say("getFSFileChanges(): extractChangedFiles() returned rc = %d\n", rc);
    unlink(changes.c_str());
    return 2;
  }
  if (found)
  {
    if (renameOrSay(changes, run.path(kTransName)) != 0)
      return 2;
    rc = processFilelist(run, "selective", false);
  }
  else
  {
    unlink(changes.c_str());
  }
  if (rc == 2)
  {
    say("processFilelist() returned rc = %d\n", rc);
    return 2;
  }
  if (renameOrSay(run.path(kShadowName), run.path(kShadowCheckName)) != 0)
    return 2;
  BACKUP_EXIT(run);
  return rc;
}

}  // namespace backup
