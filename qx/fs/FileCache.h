// The open-file cache (`FileHashTab`): the shared hash table of object
// class 2, one entry per cached file and, once a file left the cache, a
// small compacted entry for it (the stat cache), bounded by the stat cache
// limit of which statCacheDirPct percent is kept for directories.  It
// carries the file cleaners' controls.  The sizes are derived here, once
// at start-up and again when the token server changes this node's share
// of its cache for a file system.
#ifndef QX_FS_FILECACHE_H
#define QX_FS_FILECACHE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

// The settings the cache's sizes come from ("maxFileCleaners",
// "worker1Threads", "flushedDataTarget", "flushedInodeTarget").
struct FileCacheSettings
{
  int maxFileCleaners = 8;
  int worker1Threads = 48;
  int flushedDataTarget = 32;
  int flushedInodeTarget = 32;
};
// The process's settings.
FileCacheSettings fileCacheSettings();

// The cleaners' controls for a file-count limit: each target the smaller
// of its setting and limit / 16; the cleaners the fewest of their setting,
// half the worker threads and the two targets.
struct FileCleanerLimits
{
  int maxFileCleaners;
  int flushedDataTarget;
  int flushedInodeTarget;
};
FileCleanerLimits fileCleanerLimits(int fileLimit, const FileCacheSettings &s);

// A new share (percentage Q, already clamped to 10..100) of the cache: with
// the stat cache setting S and the file-count maximum M, the cut is
// C = T - Q * T / 100 of T = S + M.  It comes from the stat cache first;
// what is left of it from the file count.
struct FileCacheShare
{
  int statCacheLimit;
  int fileLimit;
};
FileCacheShare fileCacheShare(int q, int statCacheSetting, int fileCacheMax);

class FileHashTab : public SharedHashTab
{
 public:
  int32_t maxFileCleaners;     // file cleaner threads that may run at once
  int32_t flushedDataTarget;   // files the cleaners keep with their data written
  int32_t flushedInodeTarget;  // ... with their data and inode written
  int32_t nFileCleaners;       // file cleaner threads running now

  // 2 x (F + S) buckets, 100 freed entries kept for reuse, S compacted
  // entries at most.
  FileHashTab(int fileCacheLimit, int statCacheLimit, const FileCacheSettings &s);
  static FileHashTab *create(int fileCacheLimit, int statCacheLimit);

  // Entries are not created yet: a lookup that would create one fails
  // (FileHashTab's entries in the list of stand-ins), and a kernel fetch
  // answers "not supported".
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int len) override;
  CacheObj *new_entry() override { return nullptr; }
  void delete_entry(CacheObj *) override {}
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);
};

#endif
