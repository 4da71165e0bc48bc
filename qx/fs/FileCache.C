// The open-file cache's sizes (FileCache.h).
#include "qx/fs/FileCache.h"

#include <errno.h>

#include <algorithm>

#include "qx/tasking/ConfigSettings.h"

FileCacheSettings fileCacheSettings()
{
  FileCacheSettings s;
  s.maxFileCleaners = MaxFileCleaners;
  s.worker1Threads = MaxWorkerThreads;
  s.flushedDataTarget = FlushedDataTarget;
  s.flushedInodeTarget = FlushedInodeTarget;
  return s;
}

FileCleanerLimits fileCleanerLimits(int fileLimit, const FileCacheSettings &s)
{
  FileCleanerLimits l;
  l.flushedDataTarget = std::min(s.flushedDataTarget, fileLimit / 16);
  l.flushedInodeTarget = std::min(s.flushedInodeTarget, fileLimit / 16);
  l.maxFileCleaners =
    std::min({s.maxFileCleaners, s.worker1Threads / 2, l.flushedDataTarget, l.flushedInodeTarget});
  return l;
}

FileCacheShare fileCacheShare(int q, int statCacheSetting, int fileCacheMax)
{
  int64_t total = static_cast<int64_t>(statCacheSetting) + fileCacheMax;
  int64_t cut = total - q * total / 100;
  FileCacheShare share;
  if (cut < statCacheSetting)
  {
    share.statCacheLimit = static_cast<int>(statCacheSetting - cut);
    share.fileLimit = fileCacheMax;
  }
  else
  {
    share.statCacheLimit = 0;
    share.fileLimit = static_cast<int>(fileCacheMax - (cut - statCacheSetting));
  }
  return share;
}

