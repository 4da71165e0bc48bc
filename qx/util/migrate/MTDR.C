// The directory readers (MTDR.h).  The walk keeps one stack of the
// directories still to read, shared by its threads under one mutex; a
// thread holding a directory is busy, and a thread that finds the stack
// empty waits only while some busy thread may still push more.  The last
// thread to go idle, or to stop, wakes every waiting thread so that all
// of them see the end.
#include "qx/util/migrate/MTDR.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#include "qx/cfgmgr/kovaStat.h"
#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"

namespace {

// The longest directory path a queued directory may have.
const size_t kMostDirPath = 4096;

struct DirQueueEntry
{
  DirQueueEntry *next = nullptr;
  uint32_t inode = 0;
  uint32_t gen = 0;
  std::string path;  // relative to the root; empty for the root itself
};

// The walk's stack and its counts, under walkLock; walkCond serves both a
// new directory and the end of the walk.
pthread_mutex_t walkLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t walkCond = PTHREAD_COND_INITIALIZER;
DirQueueEntry *stackTop = nullptr;
int waitingThreads = 0;
int busyThreads = 0;
int finishedThreads = 0;
// The first error that stopped a walk thread.
int firstThreadError = 0;

void broadcastEnd()
{
  if (waitingThreads > 0)
  {
    const int rc = pthread_cond_broadcast(&walkCond);
    if (rc != 0)
      fprintf(stderr, migMsg(179, "Error on pthread_cond_broadcast: %s\n"), strerror(rc));
  }
}

bool vanished(int err)
{
  return err == ENOENT || err == ENOTDIR;
}

bool showVanished()
{
  return (migOptions().verbosity & kVerbVanished) != 0;
}

// The stack entry of the directory `name` in the directory at parentPath:
// the caller pushes it.  A path longer than the walk keeps is refused
// (ENAMETOOLONG), never cut: a cut path would name another file.
int makeEntry(const std::string &parentPath, const char *name, uint32_t inode, uint32_t gen, DirQueueEntry **entryPP)
{
  *entryPP = nullptr;
  const size_t nameLen = strlen(name);
  const size_t len = parentPath.empty() ? nameLen : parentPath.size() + 1 + nameLen;
  if (len > kMostDirPath)
    return ENAMETOOLONG;
  auto *e = new (std::nothrow) DirQueueEntry;
  if (e == nullptr)
  {
    fprintf(stderr, migMsg(186, "Error: Out of memory, Code: %d\n"), 301);
    return ENOMEM;
  }
  e->inode = inode;
  e->gen = gen;
  if (!parentPath.empty())
  {
    e->path = parentPath;
    e->path += '/';
  }
  e->path += name;
  *entryPP = e;
  return 0;
}

void enqueueDirectory(DirQueueEntry *e)
{
  migLock(&walkLock);
  e->next = stackTop;
  stackTop = e;
  if (waitingThreads > 0)
  {
    const int rc = pthread_cond_signal(&walkCond);
    if (rc != 0)
      fprintf(stderr, migMsg(178, "Error on pthread_cond_signal: %s\n"), strerror(rc));
  }
  migUnlock(&walkLock);
}

// The next directory to read, or null at the end of the walk.  The caller
// was busy and is idle until it gets one.
DirQueueEntry *dequeueDirectory()
{
  migLock(&walkLock);
  busyThreads--;
  DirQueueEntry *e = nullptr;
  for (;;)
  {
    if (stackTop != nullptr)
    {
      e = stackTop;
      stackTop = e->next;
      busyThreads++;
      break;
    }
    if (busyThreads == 0)
    {
      broadcastEnd();
      break;
    }
    waitingThreads++;
    const int rc = pthread_cond_wait(&walkCond, &walkLock);
    waitingThreads--;
    if (rc != 0)
    {
      fprintf(stderr, migMsg(180, "Error on pthread_cond_wait: %s\n"), strerror(rc));
      // Counted busy again, so that its exit wakes the others.
      busyThreads++;
      break;
    }
  }
  migUnlock(&walkLock);
  return e;
}

void freeStack()
{
  while (stackTop != nullptr)
  {
    DirQueueEntry *e = stackTop;
    stackTop = e->next;
    delete e;
  }
}

// Reads one directory: visits its entries and queues its subdirectories.
// 0, or the error that stops the thread; a directory that vanished is
// counted and skipped.
int readOneDirectory(const std::string &dirPath, uint32_t dirIno, uint32_t dirGen, ScanContext &ctx)
{
  MTDR &w = *ctx.walker;
  const char *root = w.rootPath();
  kova_ifile_t *dirP = kova_iopen(ctx.fsHandle, dirIno, 0, nullptr, nullptr);
  if (dirP == nullptr)
  {
    const int err = errno != 0 ? errno : EIO;
    if (!vanished(err) || showVanished())
      fprintf(stderr, migMsg(162, "Error on kova_iopen([%s/%s],%d): %s\n"), root, dirPath.c_str(), dirIno,
              strerror(err));
    ctx.errors++;
    w.skipped++;
    return vanished(err) ? 0 : chk_fatal(err);
  }
  ctx.directories++;
  int result = 0;
  for (;;)
  {
    const kova_idirent *entP = nullptr;
    errno = 0;
    if (kova_ireaddir(dirP, &entP) != 0)
    {
      const int err = errno != 0 ? errno : EIO;
      if (!vanished(err) || showVanished())
        fprintf(stderr, migMsg(163, "Error on kova_ireaddir(%s/%s): %s\n"), root, dirPath.c_str(), strerror(err));
      ctx.errors++;
      w.skipped++;
      result = vanished(err) ? 0 : err;
      break;
    }
    if (entP == nullptr || migInterrupted())
      break;
    const char *name = entP->d_name;
    const uint16_t type = entP->d_file_type;
    if (type == kEntryDirectory && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0))
      continue;
    w.visit(entP->d_ino, entP->d_gen, type, name, dirIno, dirGen, dirPath.c_str(), ctx);
    ctx.visits++;
    if (type != kEntryDirectory)
      continue;
    DirQueueEntry *e = nullptr;
    const int err = makeEntry(dirPath, name, entP->d_ino, entP->d_gen, &e);
    if (err == ENAMETOOLONG)
    {
      // Its files cannot be named: reported and left out, the walk goes on.
      fprintf(stderr, migMsg(163, "Error on kova_ireaddir(%s/%s): %s\n"), root,
              (dirPath.empty() ? std::string(name) : dirPath + "/" + name).c_str(), strerror(err));
      ctx.errors++;
      w.skipped++;
      continue;
    }
    if (err != 0)
    {
      result = err;
      break;
    }
    enqueueDirectory(e);
  }
  kova_iclose(dirP);
  return result != 0 ? chk_fatal(result) : 0;
}

void *walkThread(void *argP)
{
  ScanContext &ctx = *static_cast<ScanContext *>(argP);
  MTDR &w = *ctx.walker;
  migLock(&walkLock);
  busyThreads++;
  migUnlock(&walkLock);
  int rc = 0;
  ctx.fsHandle = w.openFileSystem();
  if (ctx.fsHandle == nullptr)
  {
    rc = setFatalStatus(errno != 0 ? errno : EIO);
    fprintf(stderr, migMsg(170, "Error on kova_get_fssnaphandle(%s): %s\n"), w.rootPath(), strerror(rc));
  }
  else
  {
    ctx.inodeScan = kova_open_inodescan(ctx.fsHandle, nullptr, nullptr);
    if (ctx.inodeScan == nullptr)
    {
      rc = setFatalStatus(errno != 0 ? errno : EIO);
      fprintf(stderr, migMsg(171, "Error on kova_open_inodescan(%s): %s\n"), w.rootPath(), strerror(rc));
    }
  }
  // Busy until dequeueDirectory says otherwise.
  bool busy = true;
  while (rc == 0)
  {
    DirQueueEntry *e = dequeueDirectory();
    if (e == nullptr)
    {
      busy = false;
      break;
    }
    if (!migInterrupted())
      rc = readOneDirectory(e->path, e->inode, e->gen, ctx);
    delete e;
    if (migInterrupted())
      break;
  }
  if (ctx.inodeScan != nullptr)
    kova_close_inodescan(ctx.inodeScan);
  ctx.inodeScan = nullptr;
  if (ctx.fsHandle != nullptr)
    w.closeFileSystem(ctx.fsHandle);
  ctx.fsHandle = nullptr;
  migLock(&walkLock);
  finishedThreads++;
  if (rc != 0 && firstThreadError == 0)
    firstThreadError = rc;
  // A thread that stopped while holding a directory (an error, an
  // interrupt) is busy no more: when it was the last, it ends the walk.
  if (busy)
  {
    busyThreads--;
    if (busyThreads == 0)
      broadcastEnd();
  }
  migUnlock(&walkLock);
  if (rc != 0)
    (void)chk_fatal(rc);
  return nullptr;
}

// The walk's threads, the caller as thread 0: joined, their statistics
// printed with -d 0x4.
void runThreads(MTDR *walker)
{
  const int n = migOptions().threads > 0 ? migOptions().threads : 1;
  std::vector<ScanContext> ctx(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    ctx[static_cast<size_t>(i)].walker = walker;
  for (int i = 1; i < n; i++)
  {
    const int rc = createThreadBlocked(&ctx[static_cast<size_t>(i)].thread, nullptr, walkThread,
                                       &ctx[static_cast<size_t>(i)]);
    if (rc != 0)
    {
      fprintf(stderr, migMsg(173, "Error on pthread_create #%d: %s\n"), i, strerror(rc));
      exit(rc);
    }
  }
  walkThread(&ctx[0]);
  for (int i = 1; i < n; i++)
  {
    const int rc = pthread_join(ctx[static_cast<size_t>(i)].thread, nullptr);
    if (rc != 0)
    {
      fprintf(stderr, migMsg(190, "Error on pthread_join #%d: %s\n"), i, strerror(rc));
      exit(rc);
    }
  }
  if (!migOptions().threadStats)
    return;
  unsigned dirs = 0, visits = 0, errors = 0;
  for (int i = 0; i < n; i++)
  {
    const ScanContext &c = ctx[static_cast<size_t>(i)];
    fprintf(stderr, "Thread %d:\t%d\t%d\n", i, c.directories, c.visits);
    dirs += static_cast<unsigned>(c.directories);
    visits += static_cast<unsigned>(c.visits);
    errors += static_cast<unsigned>(c.errors);
  }
  fprintf(stderr, "%u Threads:\t%u Directories\t%u Visits\t%u Errors\n", static_cast<unsigned>(n), dirs, visits,
          errors);
}

// A time in the listing's form.
std::string utcText(uint32_t secs)
{
  const time_t t = static_cast<time_t>(secs);
  struct tm tm;
  char buf[64];
  if (gmtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d@%H:%M:%S", &tm) == 0)
    return std::to_string(secs);
  return buf;
}

}  // namespace

int MTDR::printSummary(FILE *out, const char *label, bool inodeScanForm)
{
  const unsigned long long f = files, d = directories, o = others, s = skipped;
  if (inodeScanForm)
    return fprintf(out, migMsg(114, "%3$s scan: %1$llu files, %2$llu 'skipped' files and/or errors.\n"), f, s,
                   label);
  return fprintf(out,
                 migMsg(113, "%5$s scan: %1$llu files, %2$llu directories, %3$llu other objects, %4$llu 'skipped' "
                             "files and/or errors.\n"),
                 f, d + 1, o, s, label);
}

int MTDR::walk()
{
  const char *root = rootPath();
  struct stat st;
  if (kova_stat(root, &st) != 0)
  {
    const int err = errno != 0 ? errno : EIO;
    fprintf(stderr, migMsg(156, "Error on kova_stat(%s): %s\n"), root, strerror(err));
    return err;
  }
  if (!S_ISDIR(st.st_mode))
  {
    errno = ENOTDIR;
    fprintf(stderr, migMsg(157, "Error starting directory scan(%s): %s\n"), root, strerror(ENOTDIR));
    return ENOTDIR;
  }
  setRootInode(static_cast<uint32_t>(st.st_ino), 0);
  DirQueueEntry *e = nullptr;
  const int err = makeEntry("", "", static_cast<uint32_t>(st.st_ino), 0, &e);
  if (err != 0)
    return err;
  migLock(&walkLock);
  waitingThreads = busyThreads = finishedThreads = 0;
  firstThreadError = 0;
  migUnlock(&walkLock);
  enqueueDirectory(e);
  runThreads(this);
  // What an interrupted or stopped walk left queued.
  migLock(&walkLock);
  freeStack();
  const int result = firstThreadError;
  migUnlock(&walkLock);
  return result;
}

int MTDR::readInodeAttributes(uint32_t inode, uint32_t &gen, const char *name, const char *dirPath,
                              ScanContext &ctx, const kova_iattr **attrP)
{
  *attrP = nullptr;
  int err = 0;
  if (kova_seek_inode(ctx.inodeScan, inode) != 0)
  {
    err = errno != 0 ? errno : EIO;
    fprintf(stderr, migMsg(161, "Error on kova_seek_inode([%s/%s],%d): %s\n"), dirPath, name, inode, strerror(err));
  }
  else
  {
    const kova_iattr *recP = nullptr;
    errno = 0;
    if (kova_next_inode(ctx.inodeScan, 0, &recP) != 0 && errno != 0)
      err = errno;
    else if (recP == nullptr || recP->ia_inode != inode || (recP->ia_gen & 0xFFFFu) != (gen & 0xFFFFu) ||
             recP->ia_mode == 0)
      err = ENOENT;
    else if ((recP->ia_flags & IA_INVALID) != 0)
      err = EIO;  // an inode that failed validation decides nothing
    else
    {
      gen = recP->ia_gen;
      *attrP = recP;
      return 0;
    }
    if (err != ENOENT || showVanished())
      fprintf(stderr, migMsg(164, "Error on kova_next_inode([%s/%s],%x.%x): %s\n"), dirPath, name, inode, gen,
              strerror(err));
  }
  ctx.errors++;
  skipped++;
  return chk_fatal(err);
}

int MTDR::formatInodeAttributes(char *buf, size_t size, ScanContext &ctx, const kova_iattr &attr)
{
  if (size < 2)
    return 0;
  char pool[256];
  char fileset[256];
  if (kova_igetstoragepool(ctx.inodeScan, attr.ia_datapoolid, pool, sizeof pool) != 0)
  {
    fprintf(stderr, migMsg(168, "Error on kova_igetstoragepool(%d): %s\n"), attr.ia_datapoolid, strerror(errno));
    snprintf(pool, sizeof pool, "%d", attr.ia_datapoolid);
  }
  const int filesetId = static_cast<int>(attr.ia_filesetid);
  if (kova_igetfilesetname(ctx.inodeScan, filesetId, fileset, sizeof fileset) != 0)
  {
    fprintf(stderr, migMsg(169, "Error on kova_igetfilesetname(%d): %s\n"), filesetId, strerror(errno));
    snprintf(fileset, sizeof fileset, "%d", filesetId);
  }
  const long long kb = static_cast<long long>((attr.ia_blocks + 1) / 2);
  const int n = snprintf(buf, size, migMsg(110, "%1$s %2$d %3$d %4$lld %5$s %6$s %7$lld %8$s"),
                         utcText(attr.ia_mtime[0]).c_str(), static_cast<int>(attr.ia_uid),
                         static_cast<int>(attr.ia_gid), static_cast<long long>(attr.ia_size), pool,
                         utcText(attr.ia_atime[0]).c_str(), kb, fileset);
  if (n < 0)
    return 0;
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size);
}

void MTDR::countEntry(uint16_t entryType)
{
  if (entryType == kEntryFile)
    files++;
  else if (entryType == kEntryDirectory)
    directories++;
  else
    others++;
}

kova_fssnap_handle_t *SimpleMTDR::openFileSystem()
{
  return kova_get_fssnaphandle_by_path(root.c_str());
}

void SimpleMTDR::closeFileSystem(kova_fssnap_handle_t *h)
{
  kova_free_fssnaphandle(h);
}

void SimpleMTDR::visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t, uint32_t,
                       const char *dirPath, ScanContext &)
{
  countEntry(entryType);
  if (dirPath != nullptr && dirPath[0] != '\0')
    printf("%s/%s\t%x.%x %d\n", dirPath, name, inode, gen, entryType);
  else
    printf("%s\t%x.%x %d\n", name, inode, gen, entryType);
}

void FindlsMTDR::visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t, uint32_t,
                       const char *dirPath, ScanContext &ctx)
{
  countEntry(entryType);
  const kova_iattr *attrP = nullptr;
  if (readInodeAttributes(inode, gen, name, dirPath, ctx, &attrP) != 0)
    return;
  // Room for both names at their longest: the line is never cut.
  char buf[1024];
  formatInodeAttributes(buf, sizeof buf, ctx, *attrP);
  if (dirPath != nullptr && dirPath[0] != '\0')
    printf("%s/%s\t%s\n", dirPath, name, buf);
  else
    printf("%s\t%s\n", name, buf);
}
