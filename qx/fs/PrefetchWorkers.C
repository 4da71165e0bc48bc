// The prefetch and write-behind workers.  One pool of daemon threads
// serves both queues of the global state: the instances waiting on the
// global prefetch list with a buffer assigned to prefetch threads, and the
// dirty buffers sequential writers finished with.  Workers alternate
// between the two kinds of job, at most prefetchThreads - 1 of them
// prefetch at once, the pool grows by one whenever fewer than two workers
// are idle or looking, and an idle worker sleeps on the "Prefetch worker"
// condition until a waker hands it work.  The "Prefetch list" mutex is
// held everywhere but while a job locks or does I/O.
#include "qx/fs/PrefetchWorkers.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName IdleWorkerName = 166;         // "Idle prefetch/writebehind worker"
const ThreadName PrefetchJobName = 167;        // "Prefetch worker"
const ThreadName WritebehindJobName = 168;     // "Writebehind worker"
const int WaitPrefetchOrWritebehind = 8225;    // "wait for prefetch or writebehind"

#ifdef KOVA_TEST_HOOKS
bool stopWorkers = false;
#endif

void setWorkState(int32_t state)
{
  if (Thread *thP = Thread::currentThP())
    thP->status = state;
}

// Another worker, in the name's own pool; false when none could start.
bool startWorker()
{
  return newThread(IdleWorkerName, PrefetchWorkerBody, nullptr) != nullptr;
}

// The assignment of a prefetch job given back (the caller holds the
// "Prefetch list" mutex).
void giveBackAssignmentM(OpenInstance *oiP, FileSystem *fsP)
{
  LOGASSERT_TEXT(oiP->nBuffersAssignedToPrefetchThreads > 0, "oiP->nBuffersAssignedToPrefetchThreads > 0");
  oiP->nBuffersAssignedToPrefetchThreads--;
  fsP->totalBuffersInUse--;
  fsP->reclassifyInstsBelowTargetMaxM(false);
}

}  // namespace

void PrefetchWorkerBody(void *)
{
  GlobalFS *gP = gblFS();
  LOGASSERT_TEXT(gP != nullptr, "gblFSP != __null");
  gP->prefetchWorkerBody();
}

void GlobalFS::prefetchInit()
{
  Thread::changeThreadPoolSize(ThPoolPrefetchWorkers, MaxPrefetchThreads);
  prefetchListMutex.acquire();
#ifdef KOVA_TEST_HOOKS
  stopWorkers = false;
#endif
  if (!startWorker())
    logShutdownCalled(0, __FILE__, __LINE__, E_NOMEM, IdleWorkerName, 0);
  nPrefetchThreadsTotal = 1;
  nPrefetchThreadsLooking = 1;
  prefetchListMutex.release();
}

void GlobalFS::prefetchWorkerBody()
{
  prefetchListMutex.acquire();
  for (;;)
  {
    const bool prefetchWork = !prefetchWaitHeadP.isNull() && nPrefetchThreadsPrefetching < MaxPrefetchThreads - 1;
    const bool writebehindWork = !wbListHeadP.isNull();
    if (!prefetchWork && !writebehindWork)
    {
      Thread::changeName(IdleWorkerName);
      nPrefetchThreadsLooking--;
      nPrefetchThreadsWaiting++;
      setWorkState(Thread::statIdle);
#ifdef KOVA_TEST_HOOKS
      if (stopWorkers)
      {
        nPrefetchThreadsWaiting--;
        nPrefetchThreadsTotal--;
        prefetchWorkerCond.broadcast(E_OK);
        prefetchListMutex.release();
        return;
      }
      while (prefetchWorkPending == 0 && !stopWorkers)
#else
      while (prefetchWorkPending == 0)
#endif
        (void)prefetchWorkerCond.wait(WaitPrefetchOrWritebehind, "wait for prefetch or writebehind");
      setWorkState(Thread::statRunning);
#ifdef KOVA_TEST_HOOKS
      if (prefetchWorkPending == 0)
      {
        // Stopping: counted as waiting still, no waker moved it.
        nPrefetchThreadsWaiting--;
        nPrefetchThreadsTotal--;
        prefetchWorkerCond.broadcast(E_OK);
        prefetchListMutex.release();
        return;
      }
#endif
      // The waker counted this worker as looking already.
      prefetchWorkPending = 0;
    }
    if (nPrefetchThreadsWaiting + nPrefetchThreadsLooking < 2 && nPrefetchThreadsTotal < MaxPrefetchThreads)
    {
      TRACE_X(TRACE_fs, 4, 0x50465701, "prefetch workers: waiting %d looking %d prefetching %d writing %d total %d",
              nPrefetchThreadsWaiting, nPrefetchThreadsLooking, nPrefetchThreadsPrefetching, nPrefetchThreadsWriting,
              nPrefetchThreadsTotal);
      if (startWorker())
      {
        nPrefetchThreadsTotal++;
        nPrefetchThreadsLooking++;
      }
    }
    nPrefetchThreadsLooking--;
    if (lastWasWB && nPrefetchThreadsPrefetching < MaxPrefetchThreads - 1)
    {
      Thread::changeName(PrefetchJobName);
      nPrefetchThreadsPrefetching++;
      lastWasWB = 0;
      doPrefetchM();
      nPrefetchThreadsPrefetching--;
    }
    else
    {
      Thread::changeName(WritebehindJobName);
      nPrefetchThreadsWriting++;
      lastWasWB = 1;
      doWritebehindM();
      nPrefetchThreadsWriting--;
    }
    nPrefetchThreadsLooking++;
  }
}

void GlobalFS::doPrefetchM()
{
  FSOperation op;
  OpenInstance *oiP = OpenInstance::dequeueInstM(nullptr, gblPrefetchInstList);
  if (oiP == nullptr)
    return;
  LOGASSERT_TEXT(oiP->nBuffersAssignedToPrefetchThreads > 0, "oiP->nBuffersAssignedToPrefetchThreads > 0");
  OpenFile *fileP = oiP->ofP.get();
  FileSystem *fsP = fileP->fsP.get();
  fsP->stealFromInactiveInstancesM();
  LOGASSERT_TEXT(oiP->active, "oiP->active");
  LOGASSERT_TEXT(oiP->pre.prefetchStrategy != preNone, "oiP->pre.getPrefetchStrategy() != preNone");

  int64_t offset = 0, block = 0;
  int32_t offsetInBlock = 0, length = 0, version = 0;
  for (;;)
  {
    const int32_t bpb = fileP->metadata.getDataBytesPerFileBlock();
    LOGASSERT_TEXT(bpb != -1, "metadata.getDataBytesPerFileBlock() != -1");
    if (oiP->pre.nextPrefetchCursorM(bpb, &offset, &block, &offsetInBlock, &length, &version, oiP) != 0)
    {
      TRACE_X(TRACE_fs, 4, 0x50465702, "doPrefetchM: cursor exhausted, strategy %d", oiP->pre.prefetchStrategy);
      oiP->enqueueInstM(fsP, ineligibleInstList);
      if (oiP->pre.prefetchStrategy == preUserDefined)
      {
        oiP->ineligibilityReason = inelNoPrefetchSpecs;
        oiP->inelFileOffset = 0;
        oiP->inelBlock = 0;
      }
      else
      {
        oiP->ineligibilityReason = inelLogicalEOF;
        oiP->inelFileOffset = oiP->pre.getPrefetchLimitOffset();
        oiP->inelBlock = bpb > 0 ? oiP->inelFileOffset / bpb : 0;
        oiP->pre.nBuffersCouldUse = 0;
      }
      giveBackAssignmentM(oiP, fsP);
      return;
    }
    if (!oiP->pre.prefetchIsStaleM(version) && !oiP->pre.prefetchInPastM(offset, block, oiP))
      break;
  }

  if (oiP->holdInst() != E_OK)
  {
    // Being closed: it keeps no list and no activation reference.
    giveBackAssignmentM(oiP, fsP);
    oiP->releaseInst();
    return;
  }
  if (oiP->enoughBuffersForAnotherPrefetchM(fsP))
  {
    oiP->enqueueInstM(fsP, belowTargetInstList);
    fsP->reclassifyInstsBelowTargetMaxM(false);
  }
  else
    oiP->enqueueInstM(fsP, aboveTargetInstList);
  wakePrefetchWorkerM();

  BufferDesc *bdP = nullptr;
  Errno err = oiP->fetchOrPrefetchM(offset, block, offsetInBlock, length, version, lm_nl, oiP->pre.prev1IsRead(),
                                    false, &op, &bdP);
  if (err != E_OK)
    TRACE_X(TRACE_fs, 3, 0x50465703, "doPrefetchM: block %lld err %d", static_cast<long long>(block), err);
  op.relAllLocks();
  oiP->releaseInst();
  prefetchListMutex.acquire();
}

void GlobalFS::doWritebehindM()
{
  BufferDesc *bdP = wbListHeadP.get();
  if (bdP == nullptr)
    return;
  TRACE_X(TRACE_fs, 4, 0x50465704, "doWritebehindM: block %lld", static_cast<long long>(bdP->bufferdataBlockNum));
  BufferDesc *nextP = bdP->nextBdOnListP.get();
  wbListHeadP = nextP;
  if (nextP != nullptr)
    nextP->prevBdOnListP = nullptr;
  else
    wbListTailP = nullptr;
  bdP->whichBufList = noBufList;
  bdP->nextBdOnListP = nullptr;
  LOGASSERT_TEXT(bdP->prevBdOnListP.isNull(), "bdP->prevBdOnListP == __null");
  // The list's hold on the buffer is this job's now.
  wakePrefetchWorkerM();
  OpenInstance *ownerP = bdP->ownerInstP.get();
  prefetchListMutex.release();

  // Never waits for a buffer someone else holds: such a buffer stays dirty
  // for sync and the cleaners.
  int got = lm_nl;
  bdP->mutex.acquire();
  Errno err = bdP->bufLk.lock_pelix_m(bdP, lm_ww, &got, LK_NOWAIT, 0);
  if (err == 307)  // the lock manager gave the mutex up
    bdP->mutex.acquire();
  const bool locked = err == E_OK;
  if (locked)
    bdP->cacheObjReleM();
  else
    bdP->mutex.release();
  const bool valid = locked && bdP->bufLk.get_obj_status() == LkObj::valid;
  if (valid)
    (void)bdP->flushBuffer(0);  // a write error is the flush's own business

  prefetchListMutex.acquire();
  if (bdP->ownerInstP.get() == ownerP && bdP->isWritebehind() && bdP->whichBufList == noBufList)
  {
    LOGASSERT_TEXT(!bdP->ownerInstP.isNull(), "bdP->ownerInstP != __null");
    LOGASSERT_TEXT(!bdP->isPrefetch(), "!bdP->isPrefetch()");
    bdP->breakInstanceOwnershipM(1);
    if (valid)
      bdP->moveToDoneM();
  }
  prefetchListMutex.release();
  if (locked)
    bdP->bufLk.unlock_pelix(bdP, got);
  else
  {
    bdP->mutex.acquire();
    bdP->cacheObjReleM();
  }
  prefetchListMutex.acquire();
}

#ifdef KOVA_TEST_HOOKS
void prefetchWorkersStopForTest()
{
  GlobalFS *gP = gblFS();
  gP->prefetchListMutex.acquire();
  stopWorkers = true;
  gP->prefetchWorkerCond.broadcast(E_OK);
  while (gP->nPrefetchThreadsTotal > 0)
    (void)gP->prefetchWorkerCond.wait(WaitPrefetchOrWritebehind, "wait for the workers to leave");
  gP->prefetchListMutex.release();
}
#endif
