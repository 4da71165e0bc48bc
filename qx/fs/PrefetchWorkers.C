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
#include "qx/pagemgr/Buffer.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName IdleWorkerName = 166;         // "Idle prefetch/writebehind worker"
const ThreadName PrefetchJobName = 167;        // "Prefetch worker"
const ThreadName WritebehindJobName = 168;     // "Writebehind worker"
const int WaitPrefetchOrWritebehind = 8225;    // "wait for prefetch or writebehind"
// Write-behind jobs writing runs of file-disk blocks at once.  A job
// writes its runs one disk after the other, each disk taking one transfer
// at a time: with two jobs both often wait for the same disk while the
// other idles, and a writer within its buffer budget is rarely far enough
// ahead for long runs.  Four keep a transfer waiting at each disk of a
// two-disk file system; beyond a few they would only queue at the disks,
// each holding a few blocks, while left on the list those blocks join the
// next job's runs.
const int MaxWritebehindRunJobs = 4;

// The staging buffers of run jobs, kept from one job to the next under
// the "Prefetch list" mutex (at most one for each job that may run): a
// job that takes its own from the heap for each run has the heap mark
// every byte of it twice under the heap's mutex.
Buffer *keptStages[MaxWritebehindRunJobs];
int nKeptStages = 0;

bool stopWorkers = false;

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
  stopWorkers = false;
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
    const bool writebehindWork = !wbListHeadP.isNull() && nWritebehindRunJobs < MaxWritebehindRunJobs;
    if (!prefetchWork && !writebehindWork)
    {
      Thread::changeName(IdleWorkerName);
      nPrefetchThreadsLooking--;
      nPrefetchThreadsWaiting++;
      setWorkState(Thread::statIdle);
      if (stopWorkers)
      {
        nPrefetchThreadsWaiting--;
        nPrefetchThreadsTotal--;
        prefetchWorkerCond.broadcast(E_OK);
        prefetchListMutex.release();
        return;
      }
      while (prefetchWorkPending == 0 && !stopWorkers)
        (void)prefetchWorkerCond.wait(WaitPrefetchOrWritebehind, "wait for prefetch or writebehind");
      setWorkState(Thread::statRunning);
      if (prefetchWorkPending == 0)
      {
        // Stopping: counted as waiting still, no waker moved it.
        nPrefetchThreadsWaiting--;
        nPrefetchThreadsTotal--;
        prefetchWorkerCond.broadcast(E_OK);
        prefetchListMutex.release();
        return;
      }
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

namespace {

// One write-behind buffer taken off the list: its owner when taken, and
// its lock when this job got it.
struct WbTaken
{
  BufferDesc *bdP = nullptr;
  OpenInstance *ownerP = nullptr;
  int got = lm_nl;
  bool locked = false;
  bool valid = false;
};

// Takes bdP, the head of the write-behind list, off it (the list's hold
// on the buffer becomes the job's), with the "Prefetch list" mutex held.
WbTaken takeWritebehindHeadM(GlobalFS *gP, BufferDesc *bdP)
{
  TRACE_X(TRACE_fs, 4, 0x50465704, "doWritebehindM: block %lld", static_cast<long long>(bdP->bufferdataBlockNum));
  BufferDesc *nextP = bdP->nextBdOnListP.get();
  gP->wbListHeadP = nextP;
  if (nextP != nullptr)
    nextP->prevBdOnListP = nullptr;
  else
    gP->wbListTailP = nullptr;
  bdP->whichBufList = noBufList;
  bdP->nextBdOnListP = nullptr;
  LOGASSERT_TEXT(bdP->prevBdOnListP.isNull(), "bdP->prevBdOnListP == __null");
  WbTaken t;
  t.bdP = bdP;
  t.ownerP = bdP->ownerInstP.get();
  return t;
}

// Never waits for a buffer someone else holds: such a buffer stays dirty
// for sync and the cleaners.
void lockWritebehind(WbTaken *tP)
{
  BufferDesc *bdP = tP->bdP;
  bdP->mutex.acquire();
  Errno err = bdP->bufLk.lock_pelix_m(bdP, lm_ww, &tP->got, LK_NOWAIT, 0);
  if (err == 307)  // the lock manager gave the mutex up
    bdP->mutex.acquire();
  tP->locked = err == E_OK;
  if (tP->locked)
    bdP->cacheObjReleM();
  else
    bdP->mutex.release();
  tP->valid = tP->locked && bdP->bufLk.get_obj_status() == LkObj::valid;
}

// The job's end for one buffer; the "Prefetch list" mutex not held.
void finishWritebehind(GlobalFS *gP, const WbTaken &t)
{
  BufferDesc *bdP = t.bdP;
  gP->prefetchListMutex.acquire();
  if (bdP->ownerInstP.get() == t.ownerP && bdP->isWritebehind() && bdP->whichBufList == noBufList)
  {
    LOGASSERT_TEXT(!bdP->ownerInstP.isNull(), "bdP->ownerInstP != __null");
    LOGASSERT_TEXT(!bdP->isPrefetch(), "!bdP->isPrefetch()");
    bdP->breakInstanceOwnershipM(1);
    if (t.valid)
      bdP->moveToDoneM();
  }
  gP->prefetchListMutex.release();
  if (t.locked)
    bdP->bufLk.unlock_pelix(bdP, t.got);
  else
  {
    bdP->mutex.acquire();
    bdP->cacheObjReleM();
  }
}

}  // namespace

void GlobalFS::doWritebehindM()
{
  // A worker woken for write-behind while enough run jobs are busy leaves
  // the list to them.
  BufferDesc *headP = wbListHeadP.get();
  if (headP == nullptr || nWritebehindRunJobs >= MaxWritebehindRunJobs)
    return;
  // The head buffer and, while it is a whole block of new space, the
  // buffers of the blocks after it in the same file that come next on the
  // list: those side by side on a disk go out in one transfer.  A buffer
  // taken that cannot join is written on its own after the others, with
  // no other buffer held, as every buffer that joins no run is.
  const int maxRun = 8;
  WbTaken run[maxRun];
  WbTaken other;
  run[0] = takeWritebehindHeadM(this, headP);
  wakePrefetchWorkerM();
  prefetchListMutex.release();
  lockWritebehind(&run[0]);
  int n = 1;
  const bool runJob = run[0].valid && run[0].bdP->canJoinWriteRun();
  Buffer *stageP = nullptr;
  if (runJob)
  {
    prefetchListMutex.acquire();
    nWritebehindRunJobs++;
    if (nKeptStages > 0)
      stageP = keptStages[--nKeptStages];
    prefetchListMutex.release();
    // None kept: this job's own, kept after it (without memory each run
    // takes one from the heap, as writeRuns does without a stage).
    if (stageP == nullptr)
      stageP = BufferDesc::newRunStage();
  }
  while (runJob && n < maxRun)
  {
    prefetchListMutex.acquire();
    BufferDesc *nextP = wbListHeadP.get();
    const BufferDesc *prevP = run[n - 1].bdP;
    if (nextP == nullptr || nextP->ofP.get() != prevP->ofP.get() ||
        nextP->bufferdataBlockNum != prevP->bufferdataBlockNum + 1)
    {
      prefetchListMutex.release();
      break;
    }
    WbTaken t = takeWritebehindHeadM(this, nextP);
    prefetchListMutex.release();
    lockWritebehind(&t);
    if (!t.valid || !t.bdP->canJoinWriteRun())
    {
      other = t;
      break;
    }
    run[n++] = t;
  }

  // Each run's buffers are given back as soon as that run is written, not
  // after the job's other runs: the writer's budget counts them until then,
  // and a writer held back by it is not ahead when the next job looks.
  BufferDesc *bufsP[maxRun];
  int nValid = 0;
  for (int i = 0; i < n; i++)
    if (run[i].valid)
      bufsP[nValid++] = run[i].bdP;
  struct Taken
  {
    GlobalFS *gP;
    WbTaken *runP;
    int n;
    bool finished[maxRun];
  } taken{this, run, n, {}};
  auto written = [](BufferDesc *const *doneP, int len, void *argP) {
    Taken *tP = static_cast<Taken *>(argP);
    for (int k = 0; k < len; k++)
      for (int i = 0; i < tP->n; i++)
        if (!tP->finished[i] && tP->runP[i].bdP == doneP[k])
        {
          tP->finished[i] = true;
          finishWritebehind(tP->gP, tP->runP[i]);
        }
  };
  if (nValid > 0)
    BufferDesc::writeRuns(bufsP, nValid, written, &taken, stageP);
  for (int i = 0; i < n; i++)
    if (!taken.finished[i])
      finishWritebehind(this, run[i]);
  if (other.bdP != nullptr)
  {
    if (other.valid)
      (void)other.bdP->flushBuffer(0);  // a write error is the flush's own business
    finishWritebehind(this, other);
  }
  prefetchListMutex.acquire();
  if (stageP != nullptr && nKeptStages < MaxWritebehindRunJobs)
  {
    keptStages[nKeptStages++] = stageP;
    stageP = nullptr;
  }
  if (stageP != nullptr)
  {
    // Never while the list's mutex is held: the heap marks the bytes.
    prefetchListMutex.release();
    delete stageP;
    prefetchListMutex.acquire();
  }
  if (runJob)
    nWritebehindRunJobs--;
}

void prefetchWorkersStop()
{
  GlobalFS *gP = gblFS();
  gP->prefetchListMutex.acquire();
  stopWorkers = true;
  gP->prefetchWorkerCond.broadcast(E_OK);
  while (gP->nPrefetchThreadsTotal > 0)
    (void)gP->prefetchWorkerCond.wait(WaitPrefetchOrWritebehind, "wait for the workers to leave");
  // The kept stages go back to the heap with the workers.
  Buffer *stages[MaxWritebehindRunJobs];
  const int n = nKeptStages;
  for (int i = 0; i < n; i++)
    stages[i] = keptStages[i];
  nKeptStages = 0;
  gP->prefetchListMutex.release();
  for (int i = 0; i < n; i++)
    delete stages[i];
}
