// The open-file table and this node's share of it (FileCache.h).
#include "qx/fs/FileCache.h"

#include <errno.h>

#include <algorithm>

#include "qx/fs/GlobalFS.h"
#include "qx/fs/openFileStandIn.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

FileHashTab::FileHashTab(int fileCacheLimit, int statCacheLimit, const FileCacheSettings &s)
  // No token flag while the table holds no entry: it needs no revoke
  // tables of its types yet (the token flag comes with the entries).
  : SharedHashTab(objClassFile, 0, 2 * (fileCacheLimit + statCacheLimit), 100, statCacheLimit)
{
  FileCleanerLimits l = fileCleanerLimits(fileCacheLimit, s);
  maxFileCleaners = l.maxFileCleaners;
  flushedDataTarget = l.flushedDataTarget;
  flushedInodeTarget = l.flushedInodeTarget;
  nFileCleaners = 0;
  TRACE_X(TRACE_fs, 1, 0x46484101,
          "FileHashTab: %d buckets, statCacheLimit %d (%d for directories), maxFileCleaners %d, "
          "flushedDataTarget %d, flushedInodeTarget %d",
          nbuckets, maxCompact, maxDirCompact, maxFileCleaners, flushedDataTarget, flushedInodeTarget);
}

FileHashTab *FileHashTab::create(int fileCacheLimit, int statCacheLimit)
{
  return new FileHashTab(fileCacheLimit, statCacheLimit, fileCacheSettings());
}

Errno FileHashTab::fetch(CacheObj *, int, int, int, void *, int)
{
  return KovaErrno(ENOSYS);
}

void *FileHashTab::operator new(size_t n) noexcept
{
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muFsOpenFile, nullptr,
                                            "FileHashTab");
}

void FileHashTab::operator delete(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muFsOpenFile);
}

void GlobalFS::applyFileCacheShare(int q)
{
  FileCacheShare share = fileCacheShare(q, desiredStatCacheLimit, fileCacheMax);
  int previous = fileCacheLimit;
  statCacheLimit = share.statCacheLimit;
  if (SharedHashTab *htP = OpenFileHTP.get())
    htP->setMaxCompact(share.statCacheLimit);
  fileCacheLimit = std::clamp(share.fileLimit, std::min(fileCacheMin, fileCacheMax), fileCacheMax);
  FileCleanerLimits l = fileCleanerLimits(fileCacheLimit, fileCacheSettings());
  flushedDataTarget = l.flushedDataTarget;
  if (auto *htP = static_cast<FileHashTab *>(OpenFileHTP.get()))
  {
    htP->flushedDataTarget = l.flushedDataTarget;
    htP->flushedInodeTarget = l.flushedInodeTarget;
    htP->maxFileCleaners = l.maxFileCleaners;
  }
  TRACE_X(TRACE_fs, 1, 0x46484102, "applyFileCacheShare: share %d statCacheLimit %d fileCacheLimit %d", q,
          statCacheLimit, fileCacheLimit);
  if (share.fileLimit >= previous)
    return;
  while (__atomic_load_n(&nCachedFiles, __ATOMIC_SEQ_CST) > fileCacheLimit)
    if (StealOpenFile(0, 0) != E_OK)
      break;
}
