// What the lock manager calls in the open-file cache, the inode layer and
// the metanode token for full and compacted files, through one table that
// tests replace.  The open-file cache puts its own in when the file layer
// starts (installFileCacheHooks, qx/fs/FileHashTab.C); the defaults are
// what a program without files needs: nothing is cached of a file, no
// file has metadata or data, and an oplock is not supported.
#ifndef QX_LOCKMGR_SHHASH_FILECACHECALLS_H
#define QX_LOCKMGR_SHHASH_FILECACHECALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/CompactOpenFile.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/MailboxState.h"

struct FileCacheCalls
{
  // `CompactOpenFile::askKernelToDrop` (default 0: not in use; the
  // open-file cache sets its own).  It only reads the file: a steal calls
  // it with the table mutex released.
  Errno (*invalidateVFSReference)(CompactOpenFile *coP, int flag);
  // `CachedInodeHeader::expand`: the full file takes over the compacted
  // header, and with it the extra block (default: nothing kept).
  void (*expandHeader)(CompactOpenFile *coP, CacheObj *cP);
  // The retired file's inode header gives its extra block back when it is
  // complete (`civCompleteX`) and the restored file flag is cleared.
  void (*retireFile)(CacheObj *cP);
  // The file's data allocator pointer is not null (default false; the
  // open-file cache sets its own).
  bool (*hasDataAllocator)(CacheObj *cP);
  // `MNodeToken::CleanMnodeToken`.
  void (*cleanMnodeToken)(CacheObj *cP);
  // The file leaves the cache without a stat-cache entry, before its
  // tokens go back: the kernel forgets what it caches of the file
  // (`OpenFile::invalidateVFSReference`; default: nothing cached).
  void (*fileLeaving)(CacheObj *cP);
  // `MemorySubpool::spFreeM` (6, reference) of an extra block (default:
  // the reference forgotten; the open-file cache sets its own).
  void (*freeExtraBlock)(uint8_t *ref24);
  // `FileHashTab::becomeFileCleaner`: a fetch handler's thread offered
  // as a file cleaner (default: not taken).
  void (*becomeFileCleaner)(SharedHashTab *htP, MailboxHeader *mbP);
  // `SMBOpLkLkObj::acquireOplockTokenM` (default: 109, not supported; the
  // open-file cache sets its own).
  Errno (*acquireOplockTokenM)(CacheObj *cP, int mode, int flags);
};
extern FileCacheCalls fileCacheCalls;
// Puts the defaults back.
void resetFileCacheCalls();

// `FileHashTab::expandObject`: rebuilds the full file from its compacted
// form (token states of every lock object, inode header, file flag).
[[nodiscard]] Errno expandCompactFile(CompactOpenFile *coP, CacheObj *cP);
// What the file cache's `compactObject` does for the lock objects: their
// token states into the compacted form.
void compactFileTokens(CacheObj *cP, CompactOpenFile *coP);

#endif
