// Making room in the open-file cache: stealing cached files, least
// recently used first (FileCache.h).
#include <errno.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenServer.h"

namespace {

// The lists of full entries, stolen from in this order: the cleaners'
// inode-written list, their data-written list, then the others.
const int fullLists[] = {2, 1, 0};
// "StealOpenFile loop wrapping"
const int waitStealLoop = 0x1009;

int removalFlagsOf(int option)
{
  switch (option)
  {
    case stealToLimit:
      return RF_IS_STEAL;
    case stealForLockTab:
    case stealForCleaner:
      return RF_IS_STEAL | RF_TO_STAT_CACHE;
    case stealForNewFile:
      return RF_IS_STEAL | RF_XFER_CACHE_COUNT | RF_TO_STAT_CACHE;
    case stealMinimize:
    case stealMinimizeTraced:
      return RF_IS_STEAL | RF_MINIMIZE_CACHE;
  }
  LOGASSERT_RC(false, option, 0);
  return 0;
}

// The new file of option 3 takes over the removed file's count: only the
// memory charges differ.  A cache already at its memory limit uncounts
// the new file again; the pass goes on.
bool takeOverCount(int charge, int removedCharge)
{
  GlobalFS *g = gblFS();
  const int64_t m = getEffFileCacheMemLimit();
  const int32_t previous = __atomic_fetch_add(&g->fileCacheMemUsed, charge - removedCharge, __ATOMIC_SEQ_CST);
  if (previous < m)
    return true;
  __atomic_sub_fetch(&g->nCachedFiles, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&g->fileCacheMemUsed, charge, __ATOMIC_SEQ_CST);
  return false;
}

// A steal for a new file passes over a file whose removal would write its
// data or inode back (the binder of the new file, and whoever waits on its
// lock, would wait for those writes) while the cache is less than a
// quarter over its limit: the new file is then counted above the limit,
// and the cleaners, which write files back once they have answered the
// kernel, bring the cache down again.  Past that the steal takes such a
// file, so that the cache stays bounded.  Caller holds ofP's mutex.
bool leftToCleaners(int option, const OpenFile *ofP)
{
  if (option != stealForNewFile)
    return false;
  GlobalFS *g = gblFS();
  const int limit = getEffFileCacheLimit();
  if (__atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST) >= limit + limit / 4 ||
      __atomic_load_n(&g->fileCacheMemUsed, __ATOMIC_SEQ_CST) > getEffFileCacheMemLimit())
    return false;
  return ofP->metadata.fileDirtyMoreExact() != 0;
}

// One stolen file, held by the caller with no mutex: whether the steal is
// done.
bool stealOne(OpenFile *ofP, int option, int charge)
{
  GlobalFS *g = gblFS();
  switch (option)
  {
    case stealToLimit:
    case stealForLockTab:
      (void)RemoveOpenFile(ofP, removalFlagsOf(option));
      return __atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST) <= getEffFileCacheLimit();
    case stealForCleaner:
      (void)RemoveOpenFile(ofP, removalFlagsOf(option));
      return __atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST) <=
             getEffFileCacheLimit() - g->flushedDataTarget;
    case stealForNewFile:
    {
      const int removedCharge = openFileCharge(ofP->sgP.get());
      if (RemoveOpenFile(ofP, removalFlagsOf(option)) == E_OK)
        return takeOverCount(charge, removedCharge);
      return CheckLimitsAndIncrementCacheUse(charge) != 0;
    }
    default:
      if (ofP->openInstCount == 0)
        (void)RemoveOpenFile(ofP, removalFlagsOf(option));
      return false;
  }
}

// A token transfer that moves every token first drops the cached files
// no one has open, so that fewer tokens need telling again.
struct ShedHook
{
  ShedHook()
  {
    tmShedCachedFilesP = [] { (void)StealOpenFile(stealMinimize, 0); };
  }
} shedHook;

}  // namespace

Errno StealOpenFile(int option, int charge)
{
  (void)removalFlagsOf(option);
  GlobalFS *g = gblFS();
  SharedHashTab *htP = g->OpenFileHTP.get();
  if (htP == nullptr)
    return E_NOMEM;
  Errno err = htP->htMutex.kAcquire();
  if (err != E_OK)
    return err;
  if (htP->lruCount[0] == 0 && htP->lruCount[1] == 0 && htP->lruCount[2] == 0)
  {
    htP->htMutex.release();
    return E_NOMEM;
  }
  for (int passes = 1;; passes++)
  {
    for (int list : fullLists)
    {
      const int n = htP->lruCount[list];
      for (int i = 0; i < n; i++)
      {
        BaseCacheObj *bP = htP->lruOldest(list);
        if (bP == &htP->lruListHead[list])
          break;
        // To the tail: the pass does not meet it again.
        htP->unlinkLRU(bP);
        htP->appendLRU(bP, list);
        auto *ofP = static_cast<OpenFile *>(static_cast<CacheObj *>(bP));
        if (ofP->openInstCount > 0 || !ofP->cached || ofP->destroyOnLastClose)
          continue;
        if (ofP->mutex.kAcquire() != E_OK)
          continue;
        if (ofP->holdCount == 0 || leftToCleaners(option, ofP))
        {
          ofP->mutex.release();
          continue;
        }
        ofP->cacheObjHoldM();
        ofP->mutex.release();
        htP->htMutex.release();
        const bool done = stealOne(ofP, option, charge);
        ofP->mutex.acquire();
        ofP->cacheObjReleM();
        if (done)
          return E_OK;
        err = htP->htMutex.kAcquire();
        if (err != E_OK)
          return err;
      }
    }
    if (option != stealToLimit)
    {
      htP->htMutex.release();
      if (option == stealMinimizeTraced)
        TRACE_X(TRACE_fs, 1, 0x46534C01, "StealOpenFile: pass over %d %d %d files done",
                htP->lruCount[0], htP->lruCount[1], htP->lruCount[2]);
      return option == stealForNewFile ? E_NO_FILE_STOLEN : E_OK;
    }
    // Open files raise the limit with them, so the loop ends once only
    // open ones are left; until then it pauses longer the longer it runs.
    HiResTime pause(passes <= 100 ? 50000000 : 0);
    if (passes > 100)
      pause.tv_sec = passes <= 500 ? 1 : 20;
    (void)htP->htCond.waitTimed(waitStealLoop, "StealOpenFile loop wrapping", &pause);
    if (__atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST) <= getEffFileCacheLimit())
    {
      htP->htMutex.release();
      return E_OK;
    }
  }
}

void MakeRoomForOneFile()
{
  GlobalFS *g = gblFS();
  if (__atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST) < getEffFileCacheLimit() &&
      __atomic_load_n(&g->fileCacheMemUsed, __ATOMIC_SEQ_CST) <= getEffFileCacheMemLimit())
    return;
  // One pass that stops at the limit: one file goes.
  (void)StealOpenFile(stealForLockTab, 0);
}
