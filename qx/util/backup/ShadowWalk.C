// The directory walk of the snapshot (ShadowList.h): threads take
// directories from one stack (last in, first out, so the walk stays depth
// first), open each by inode number through a handle of their own, queue
// its subdirectories and write a shadow record for every listed inode.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/libkova/libkova.h"
#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/ShadowList.h"

namespace backup {

namespace {

const uint32_t kRootIno = 3;
const size_t kMaxDirPath = 1023;

struct PendingDir
{
  std::string path;
  uint32_t ino;
};

struct Walk
{
  Walk(BackupRun &runArg, const Bitmap &mapArg, int fd) : run(runArg), map(mapArg), outFd(fd) {}
  BackupRun &run;
  const Bitmap &map;
  int outFd;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;
  std::string rootPath;
  std::vector<PendingDir> stack;
  int busy = 0;
  int waiting = 0;
  int64_t records = 0;

  void error(int err)
  {
    int none = 0;
    if (err != 0)
      run.walkError.compare_exchange_strong(none, err);
  }
};

// The next directory to read, or false when the walk is over: the stack
// is empty and no thread holds a directory that could add to it.
bool nextDirectory(Walk &w, PendingDir *outP)
{
  pthread_mutex_lock(&w.lock);
  w.busy--;
  bool got = false;
  for (;;)
  {
    if (gInterrupted)
      break;
    if (!w.stack.empty())
    {
      *outP = std::move(w.stack.back());
      w.stack.pop_back();
      w.busy++;
      got = true;
      break;
    }
    if (w.busy <= 0)
      break;
    w.waiting++;
    pthread_cond_wait(&w.cond, &w.lock);
  }
  if (!got && w.waiting > 0)
  {
    w.waiting = 0;
    pthread_cond_broadcast(&w.cond);
  }
  pthread_mutex_unlock(&w.lock);
  return got;
}

void queueDirectory(Walk &w, const std::string &dir, const char *name, uint32_t ino)
{
  std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
  if (path.size() > kMaxDirPath)
    path.resize(kMaxDirPath);
  pthread_mutex_lock(&w.lock);
  w.stack.push_back({std::move(path), ino});
  if (w.waiting > 0)
  {
    w.waiting--;
    pthread_cond_signal(&w.cond);
  }
  pthread_mutex_unlock(&w.lock);
}

void writeShadowRecord(Walk &w, const std::string &path, uint32_t ino, bool dir)
{
  char rec[kShadowRecLen];
  if (!formatShadowRecord(rec, path, ino, dir))
  {
    // Records are lines: a name with a newline cannot be listed.
    say("dirInodeWalk: name %s cannot be listed\n", path.c_str());
    return;
  }
  pthread_mutex_lock(&w.outLock);
  const ssize_t n = write(w.outFd, rec, sizeof rec);
  if (n == static_cast<ssize_t>(sizeof rec))
    w.records++;
  pthread_mutex_unlock(&w.outLock);
  if (n != static_cast<ssize_t>(sizeof rec))
  {
    say("Error writing to %d; wrote %d bytes, not %d\n", w.outFd, static_cast<int>(n), kShadowRecLen);
    w.error(n < 0 ? errno : EIO);
  }
}

// Whether a name in the mount point is one of the run's own work files:
// the snapshot holds those of the last run, which are not backed up.
bool isWorkFile(const char *name)
{
  for (const char *w : {kCtlName, kShadowName, kShadowCheckName, kFilesizesName, kTransName, kPendingDelsName,
                        kPendingChgsName, kDeletionsName, kChangesName})
  {
    const size_t n = strlen(w);
    if (strncmp(name, w, n) != 0)
      continue;
    const char *restP = name + n;
    while (*restP >= '0' && *restP <= '9')
      restP++;
    if (*restP == '\0')
      return true;
  }
  return false;
}

void listEntry(Walk &w, const PendingDir &d, const kova_idirent &e)
{
  const char *name = e.d_name;
  if (strcmp(name, "..") == 0 || (d.path == w.rootPath && isWorkFile(name)))
    return;
  if (strcmp(name, ".") == 0)
  {
    if (!w.map.test(e.d_ino))
      return;
    if (d.path.size() + 2 > static_cast<size_t>(kMaxQuotedPath))
      say("read_dir: name %s too long\n", d.path.c_str());
    else
      writeShadowRecord(w, d.path, e.d_ino, true);
    return;
  }
  if (e.d_file_type == (S_IFDIR >> 12))
  {
    queueDirectory(w, d.path, name, e.d_ino);
    return;
  }
  if (!w.map.test(e.d_ino))
    return;
  const std::string full = d.path + "/" + name;
  if (full.size() >= kMaxDirPath)
    say("dirInodeWalk: name %s too long\n", full.c_str());
  else
    writeShadowRecord(w, full, e.d_ino, false);
}

// Reads one directory: 0, or the error that ended it.
int walkDirectory(Walk &w, const PendingDir &d)
{
  const std::string &snap = w.run.snapPath;
  kova_fssnap_handle_t *fsP = kova_get_fssnaphandle_by_path(snap.c_str());
  if (fsP == nullptr)
  {
    const int err = errno;
    say("kova_get_fssnaphandle_by_path(%s/%s): %s\n", snap.c_str(), d.path.c_str(), strerror(err));
    return err;
  }
  kova_ifile_t *dirP = kova_iopen(fsP, d.ino, 0, nullptr, nullptr);
  int err = 0;
  if (dirP == nullptr)
  {
    err = errno;
    say("kova_iopen(%s/%s): %s\n", snap.c_str(), d.path.c_str(), strerror(err));
  }
  while (dirP != nullptr)
  {
    const kova_idirent *eP = nullptr;
    const int rc = kova_ireaddir(dirP, &eP);
    if (rc != 0)
    {
      err = errno;
      say("kova_ireaddir(%s/%s): rc %d %s\n", snap.c_str(), d.path.c_str(), rc, strerror(err));
      break;
    }
    if (eP == nullptr)
      break;
    listEntry(w, d, *eP);
  }
  if (dirP != nullptr)
    kova_iclose(dirP);
  kova_free_fssnaphandle(fsP);
  return err;
}

void walkWorker(Walk &w)
{
  PendingDir d;
  while (nextDirectory(w, &d))
  {
    const int err = walkDirectory(w, d);
    if (err == 0)
      continue;
    // This thread stops at its error and gives its directory back; the
    // walk goes on without it.
    w.error(err);
    pthread_mutex_lock(&w.lock);
    w.busy--;
    if (w.busy <= 0 && w.stack.empty() && w.waiting > 0)
    {
      w.waiting = 0;
      pthread_cond_broadcast(&w.cond);
    }
    pthread_mutex_unlock(&w.lock);
    return;
  }
}

void *walkThread(void *argP)
{
  walkWorker(*static_cast<Walk *>(argP));
  return nullptr;
}

}  // namespace

int startDirectoryWalk(BackupRun &run, const Bitmap &map, int outFd, int nThreads, int64_t *countP)
{
  struct stat st;
  if (stat(run.snapPath.c_str(), &st) != 0)
  {
    const int err = errno;
    say("%s: %s\n", run.snapPath.c_str(), strerror(err));
    return err;
  }
  if (!S_ISDIR(st.st_mode))
  {
    say("%s: %s\n", run.snapPath.c_str(), strerror(ENOTDIR));
    return ENOTDIR;
  }
  Walk w(run, map, outFd);
  // The snapshot path is a snapshot's root, which users see under a
  // number of its own: by inode it is the root directory.
  w.rootPath = run.mount + "/" + run.snapDirName + "/" + kSnapName;
  w.stack.push_back({w.rootPath, kRootIno});
  // Every thread counts as busy from its start until its first take, so
  // that a thread that finds the stack empty early does not end the walk.
  w.busy = nThreads;
  std::vector<pthread_t> threads;
  for (int i = 1; i < nThreads; i++)
  {
    pthread_t t;
    const int rc = pthread_create(&t, nullptr, walkThread, &w);
    if (rc != 0)
    {
      say("Error from pthread_create(%d): %s\n", i, strerror(rc));
      pthread_mutex_lock(&w.lock);
      w.busy--;
      pthread_mutex_unlock(&w.lock);
      continue;
    }
    threads.push_back(t);
  }
  walkWorker(w);
  for (pthread_t t : threads)
    pthread_join(t, nullptr);
  *countP = w.records;
  return 0;
}

}  // namespace backup
