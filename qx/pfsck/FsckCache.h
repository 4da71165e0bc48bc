// One checker thread's set of caches: an inode cache, two indirect-block
// caches and, when replicas are compared, a replica comparer.  A thread
// takes a whole set from the check's pool (FsckThreadInfo) and gives it
// back; nothing inside is shared.
#ifndef QX_PFSCK_FSCKCACHE_H
#define QX_PFSCK_FSCKCACHE_H

#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Errno.h"
#include "qx/pfsck/BlockCompare.h"
#include "qx/pfsck/IndirectCache.h"
#include "qx/pfsck/InodeCache.h"

class FsckInodeFiles;
class StripeGroup;

class FsckCache
{
 public:
  // What the check's memory budget counts for one set.
  static int64_t maxCacheSize(const StripeGroup *sgP);

  // filesP: the check's inode files, through which the inode cache finds
  // each snapshot's.  E_NOMEM when a part cannot have its buffer, or the
  // error of the part that failed.
  FsckCache(const FsckInodeFiles *filesP, StripeGroup *sgP, unsigned readOnly, unsigned compare, Errno *errP);
  FsckCache(const FsckCache &) = delete;
  FsckCache &operator=(const FsckCache &) = delete;

  // The caches forget what they hold; the comparer keeps its state.
  void reinit();

  FsckCache *nextP = nullptr;  // the next free set of the pool
  std::unique_ptr<InodeCache> inodeCacheP;
  std::unique_ptr<IndirectCache> indCacheP[2];
  std::unique_ptr<BlockCompare> comparerP;  // null unless replicas are compared
};

#endif
