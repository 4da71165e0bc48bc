// File cleaners: mailbox workers that, once they answered the kernel,
// write cached files back so that later steals find clean files
// (FileCache.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/Conflict.h"

namespace {

const ThreadName CleanFileThread = 212;  // "Clean file"
// The cleaners' lists: written back data (1), data and inode (2).
const int dataFlushedList = 1;
const int inodeFlushedList = 2;
// The write-back of each: data only, and data with the inode.
const int cleanDataOptions = 0x405;
const int cleanInodeOptions = 0x805;
const int cleanExtraOption = 0x08;
// The inode lock a cleaner writes under: ro, here only, at once.
const int cleanLockFlags = LK_NOWAIT | LK_NO_TOKEN_CHANGE | LK_NO_LX;

// Whether the cache wants cleaning now (the table mutex need not be held).
bool wantsCleaning(FileHashTab *htP)
{
  GlobalFS *g = gblFS();
  const int32_t cached = __atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST);
  if (cached >= getEffFileCacheLimit())
    return true;
  if (__atomic_load_n(&htP->nDirtySteals, __ATOMIC_RELAXED) == htP->dirtyStealsAtLastClean)
    return false;
  if (cached <= g->fileCacheLimit - htP->flushedDataTarget - htP->flushedInodeTarget)
    return false;
  return htP->lruCount[dataFlushedList] < htP->flushedDataTarget - htP->nFileCleaners ||
         htP->lruCount[inodeFlushedList] < htP->flushedInodeTarget - htP->nFileCleaners;
}

}  // namespace

int FileHashTab::cleanList(int from, int to, int target, int flushOptions, int *examinedP, int *busyP)
{
  const int n = lruCount[from];
  int moved = 0;
  if (lruCount[to] >= target || n == 0)
    return 0;
  for (int examined = 0; lruCount[to] < target && examined < n;)
  {
    BaseCacheObj *bP = lruOldest(from);
    if (bP == &lruListHead[from])
      break;
    examined++;
    (*examinedP)++;
    auto *ofP = static_cast<OpenFile *>(static_cast<CacheObj *>(bP));
    auto backOfFrom = [&]() {
      unlinkLRU(bP);
      appendLRU(bP, from);
    };
    if (ofP->openInstCount > 0 || !ofP->cached || ofP->mutex.kAcquire() != E_OK)
    {
      backOfFrom();
      continue;
    }
    if (ofP->holdCount == 0)
    {
      ofP->mutex.release();
      backOfFrom();
      continue;
    }
    ofP->cacheObjHoldM();
    int got = lm_nl;
    if (ofP->inodeLk.lock_pelix_m(ofP, lm_ro, &got, cleanLockFlags, 0) != E_OK)
    {
      // The list's hold keeps the file: this is never the last hold.
      ofP->cacheObjReleM();
      backOfFrom();
      continue;
    }
    const bool flagged = ofP->AcquireFlushFlag(1, 1) == E_OK;
    if (!flagged || ofP->openInstCount > 0 || !ofP->cached)
    {
      if (flagged)
        ofP->ReleaseFlushFlag(1);
      ofP->inodeLk.unlock_pelix_m(ofP, got);
      ofP->cacheObjReleM();
      backOfFrom();
      (*busyP)++;
      continue;
    }
    ofP->mutex.release();
    // On the next list before its write-back: a steal may take it then.
    unlinkLRU(bP);
    appendLRU(bP, to);
    htMutex.release();
    moved++;
    FileMetadata &m = ofP->metadata;
    int kinds[6] = {};
    const bool dirty = to == dataFlushedList ? (m.dirtyDataBufs != 0 || m.staleDataBufs != 0)
                                             : m.fileDirtyDetails(kinds) != 0;
    __atomic_add_fetch(to == dataFlushedList ? &movedToList1[dirty ? 1 : 0] : &movedToList2[dirty ? 1 : 0], 1,
                       __ATOMIC_RELAXED);
    // Write-back errors are not reported: the file moved on already.
    (void)m.flushFile(flushOptions | cleanExtraOption, WholeFileRange, nullptr, nullptr, nullptr);
    ofP->mutex.acquire();
    ofP->ReleaseFlushFlag(1);
    ofP->inodeLk.unlock_pelix_m(ofP, got);
    ofP->cacheObjReleM();
    htMutex.acquire();
  }
  return moved;
}

void FileHashTab::becomeFileCleaner(MailboxHeader *mbP)
{
  if (__atomic_load_n(&nFileCleaners, __ATOMIC_SEQ_CST) >= maxFileCleaners || !wantsCleaning(this))
    return;
  LOGASSERT_TEXT(mbP != nullptr, "mbP != __null");
  // The kernel never waits for the cleaning.
  if (answerKernelEarly(mbP) != E_OK)
    return;
  Thread::changeName(CleanFileThread);
  if (htMutex.kAcquire() != E_OK)
    return;
  if (nFileCleaners >= maxFileCleaners)
  {
    htMutex.release();
    return;
  }
  nFileCleaners++;
  LOGASSERT_TEXT(nFileCleaners <= maxFileCleaners, "nFileCleaners <= maxFileCleaners");
  GlobalFS *g = gblFS();
  bool stolen = false;
  int examined = 0, busy = 0;
  for (;;)
  {
    totalFileCleaners++;
    while (__atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST) >
               g->fileCacheLimit - flushedDataTarget - flushedInodeTarget &&
           ((lruCount[dataFlushedList] < flushedDataTarget && lruCount[0] > 0) ||
            (lruCount[inodeFlushedList] < flushedInodeTarget && lruCount[dataFlushedList] > 0)))
    {
      int moved = cleanList(0, dataFlushedList, flushedDataTarget, cleanDataOptions, &examined, &busy);
      moved += cleanList(dataFlushedList, inodeFlushedList, flushedInodeTarget, cleanInodeOptions, &examined, &busy);
      if (moved == 0)
        break;
    }
    dirtyStealsAtLastClean = __atomic_load_n(&nDirtySteals, __ATOMIC_RELAXED);
    if (stolen || __atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST) < getEffFileCacheLimit())
      break;
    htMutex.release();
    (void)StealOpenFile(stealForCleaner, 0);
    stolen = true;
    if (htMutex.kAcquire() != E_OK)
    {
      __atomic_sub_fetch(&nFileCleaners, 1, __ATOMIC_SEQ_CST);
      return;
    }
  }
  nFileCleaners--;
  htMutex.release();
  TRACE_X(TRACE_fs, 3, 0x46434C01, "becomeFileCleaner: examined %d busy %d", examined, busy);
}
