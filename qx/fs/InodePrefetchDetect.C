// The directory inode prefetch's detection: the inode fetches that follow
// a lister's lookups are counted per directory block, and the fifth in one
// block within the window starts a prefetch (see InodePrefetch.h).
#include <string.h>

#include "qx/fs/InodePrefetch.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/fetch-vfs/LookupDetails.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"

namespace {

double secondsSince(const HiResTime &now, uint32_t secs, uint32_t nsecs)
{
  return now.tv_sec + now.tv_nsec / 1e9 - (secs + nsecs / 1e9);
}

}  // namespace

void FileMetadata::ipsFetchDone(const LookupDetails &details)
{
  OpenFile *dirP = ofP.get();
  const int32_t blk = details.dirBlock;
  // A block number past the directory's buckets and blocks names no block
  // of it: nothing is counted.
  const int64_t buckets = int64_t{1} << (getMaxHashLevel() & 31);
  if (blk < 0 || (blk >= buckets && blk > getLastDataBlock()))
    return;
  if (InodePrefetchInstance::isPrefetching(dirP, blk))
    return;
  const HiResTime now = HiResTime::now();
  // A directory nobody holds open counts only right after a readdir.
  if (dirP->openInstCount == 0 &&
      secondsSince(now, fetchStats.lastReaddirSecs, fetchStats.lastReaddirNsecs) > kInodePrefetchWindow)
    return;
  if (!ipsCountLookup(&fetchStats, blk, now))
    return;
  StripeGroup *sgP = dirP->sgP.get();
  FileUID dir;
  dir.inodeNum = static_cast<int32_t>(dirP->getInodeNum());
  dir.gen = inode.generation.gen;
  dir.snapId = dirP->getSnapId();
  dir.filesetId = dirP->filesetId;
  // The prefetch mutex is never taken under a directory's mutex, so the
  // start records the new instance in the directory itself, before a
  // worker can look: set here afterwards, a worker that ran first would
  // find no instance named and cancel a prefetch just begun.  By the time
  // the mutex is back a fast instance may even have ended and been given
  // to another directory, so nothing is written here on success.
  dirP->mutex.release();
  const int index = InodePrefetchInstance::StartInodePrefetch(sgP, dir, blk, &fetchStats.prefetchIndex);
  dirP->mutex.acquire();
  if (index < 0)
    __atomic_store_n(&fetchStats.prefetchIndex, -1, __ATOMIC_RELAXED);
}

void FileMetadata::ipsEndPrefetch()
{
  fetchStats.prefetchIndex = -1;
  fetchStats.lastReaddirSecs = 0;
  fetchStats.lastReaddirNsecs = 0;
}

void ipsInodeFetched(StripeGroup *sgP, const int32_t detailWords[6])
{
  static_assert(sizeof(LookupDetails) == 6 * sizeof(int32_t));
  LookupDetails d;
  memcpy(&d, detailWords, sizeof d);
  // Details the module did not fill (a lookup outside a directory, the
  // initial ones) or that name no instance start nothing.
  if (d.dirInodeNum < 0 || d.dirBlock < 0 || d.prefetchIndex < -1 || d.prefetchIndex >= kInodePrefetchInstances ||
      InodePrefetchInstance::getInodePrefetchDepth() <= 0)
    return;
  SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
  if (htP == nullptr)
    return;
  ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(d.dirInodeNum),
              static_cast<uint32_t>(d.dirSnapId)}};
  CacheObj *cP = nullptr;
  // Only a directory cached in full counts: nothing is read or made here.
  if (htP->lookupAndHold(&cP, key, sgP, LO_STAT_COMPACT) != E_OK)
    return;
  if (!cP->isCompact())
  {
    auto *dirP = static_cast<OpenFile *>(cP);
    if (dirP->cached && (dirP->metadata.inode.mode & 0xF000) == 0x4000)
      dirP->metadata.ipsFetchDone(d);
  }
  cP->cacheObjReleM();
}
