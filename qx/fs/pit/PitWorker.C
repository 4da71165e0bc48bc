// The worker threads of a parallel inode traversal and the per-inode step
// of each purpose (PitManager.h).  Every node runs up to maxWorkThreads of
// them; on the master the thread of the master loop is one of them.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/pit/BrokenAddrMsg.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/pit/PitService.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

#ifdef KOVA_TEST_HOOKS
// Every item from the n-th on fails with 5, whatever its work gave.
TriggerPoint failDoWork("failDoWork", "Inject persistent EIO into doWork");
// Registered for the tests that arm it by name; nothing consults it.
TriggerPoint killCallerInsteadofDelaying("KillCallerInsteadofDelaying",
                                         "Kill getNewRange caller instead of delaying it");
// Test builds: every item waits while this is armed, so that a test finds
// a traversal running; and, while the other is armed, every range worked
// is written to a file, so that a test sees which node did which inodes.
TriggerPoint holdPitItem("holdPitItem", "Hold each parallel inode traversal item while armed");
TriggerPoint recordPitRanges("recordPitRanges", "Write each traversal range worked to /var/brix/pitranges");
#endif

namespace {

const ThreadName PitWorkerThreadName = 112;  // "parallel qxrestripefs worker"
const int WaitPitThread = 33 * 1024 + 5;
// An inode file that ends before the range does.
const Errno E_PIT_SNAP_ENDS = 238;
// The purpose without a name, which works as the debug purpose.
const int PitForUnnamed = 2;
// What the debug purposes hold an item.
const HiResTime DebugItemHold(0u, 100000000u);

// Each thread first refreshes what the allocation set knows of the free
// space of the repair pools' disks, so that its placements start from
// figures of now.
void gatherFreeSpace(PitManager *pitP)
{
  StripeGroup *sgP = pitP->sgP;
  SGAllocSet *setP = sgP->allocSetP.get();
  const int nDisks = sgP->sgDesc.nDiskDataItems;
  if (setP == nullptr || nDisks <= 0)
    return;
  auto *recsP = new (std::nothrow) freeInfoPerDisk[nDisks];
  if (recsP == nullptr)
    return;
  int n = nDisks;
  AMRealTime when{};
  int32_t broken = 0;
  (void)setP->getFreeInfoForAllDisks(pitP->repairPools, &n, recsP, &when, &broken, 1, 1);
  delete[] recsP;
}

// The walk of one item's range, a block of the inode file at a time: the
// purpose's step for each block.
Errno walkRange(PitManager *pitP, Buffer *bufP, PitWorkItem *itemP, ErrorDetails *detailsP, BrokenAddrMsg *msgP)
{
  StripeGroup *sgP = pitP->sgP;
  const int perBlock = pitP->inodesPerBlock > 0 ? pitP->inodesPerBlock : 1;
  int32_t c = itemP->startInode;
  while (c < itemP->endInode)
  {
    Errno err = sgP->pitContinue();
    if (err != E_OK)
      return err;
    const int n = static_cast<int>(std::min<int64_t>(perBlock, static_cast<int64_t>(itemP->endInode) - c));
    int32_t at = c;
    if (pitP->pitWhat == PitForDelFileset)
      err = DeleteInodeRange(sgP, static_cast<int32_t>(pitP->filesetId), itemP->snapId, &at, n, &itemP->startBlock,
                             &itemP->endBlock, bufP, detailsP);
    else
      err = RepairInodeRange(sgP, &pitP->repairPools, &pitP->deletePools, &at, itemP->snapId, n,
                             &itemP->startBlock, &itemP->endBlock, bufP, pitP->userWhat, detailsP, msgP);
    if (err == E_PIT_SNAP_ENDS && (itemP->snapId != 0 || pitP->pitWhat == PitForDelFileset))
      err = E_OK;
    if (err == E_PIT_RETURN)
    {
      itemP->startInode = at;
      return err;
    }
    // A repair's result below fatal (a block of inodes it could not read
    // for lack of replicas, files left with too few) is counted in the
    // item's details already: the walk goes on.  Handed back for another
    // try it would meet the same disks and be handed out for ever.
    if (err != E_OK && pitP->pitWhat != PitForDelFileset && !PitManager::isFatalError(err))
      err = E_OK;
    if (err != E_OK)
    {
      // A deletion that fails stops every node, at the next check of the
      // traversal's error; a repair's fatal result ends the item.
      if (pitP->pitWhat != PitForDelFileset)
        return err;
      pitP->pitAbort(err);
      continue;
    }
    c += n;
  }
  return E_OK;
}

}  // namespace

Errno PitManager::newWorkerThread(bool mutexHeld)
{
  if (!mutexHeld)
    mutex.acquire();
  LOGASSERT_TEXT(nWorkThreads < maxWorkThreads, "nWorkThreads < maxWorkThreads");
  // The thread counts from here and gets a hold of its own on this
  // traversal: it works for the traversal that started it, which stays
  // while it runs.  The starter holds one, so the count cannot fall to
  // zero meanwhile, and the table's mutex (taken before this one) is not
  // needed.  The starter does not wait for the thread to run: a start
  // that waited could wait for ever for a thread that had already come
  // and gone, and the count bounds the threads alike.
  Errno err = E_OK;
  if (sgP->isPanicked())
    err = E_PIT_PANIC;
  else
  {
    nWorkThreads++;
    sgP->BeginUse();
    holdCount.fetch_add(1);
    auto *argP = new (std::nothrow) PitThreadArg{sgP, this};
    Thread *thP = argP != nullptr ? newThread(PitWorkerThreadName, PitWorkerThreadBody, argP, ThPoolNonCritical)
                                  : nullptr;
    if (thP == nullptr)
    {
      delete argP;
      sgP->pitRelease(this);
      sgP->EndUse();
      err = E_NOMEM;
      nWorkThreads--;
      if (nWorkThreads == 0)
        cond.broadcast(E_OK);
    }
  }
  if (!mutexHeld)
    mutex.release();
  return err;
}

void PitManager::signalNewWorkerHasStarted()
{
  mutex.acquire();
  startedNewThread = true;
  cond.broadcast(E_OK);
  mutex.release();
}

void PitManager::awaitWorkers()
{
  while (nWorkThreads > 0 && !sgP->isPanicked())
    (void)cond.wait(WaitPitThread, "Waiting for PIT worker threads to finish");
}

void PitWorkerThreadBody(void *argP)
{
  auto *a = static_cast<PitThreadArg *>(argP);
  // The files' locks of a file system with DMAPI take the lock of one of
  // the daemon's own jobs.
  DaemonJobOpContext job;
  StripeGroup *sgP = a->sgP;
  // Held for this thread by its starter (newWorkerThread).  A panicked
  // file system ends the work at its first request.
  PitManager *pitP = a->pitP;
  delete a;
  if (!sgP->isPanicked() && (pitP->userWhat & PitGatherFreeSpace) != 0)
    gatherFreeSpace(pitP);
  (void)pitP->pitWorker();
  sgP->pitRelease(pitP);
  sgP->EndUse();
}

Errno PitManager::pitWorker()
{
  // One block of the inode file, which every step reads into.
  FileSystem *fsP = sgP->fsP.get();
  LLOpenFile *inodeFileP = fsP != nullptr ? fsP->inodeFileP : nullptr;
  const int bytes = inodeFileP != nullptr && inodeFileP->dataBytesPerFileBlock > 0 ? inodeFileP->dataBytesPerFileBlock
                                                                                    : sgP->sgDesc.fullBlockSize;
  Buffer *bufP = bytes > 0 ? newBuffer(bytes, btMetadata, 0, nullptr, 0, 0) : nullptr;
  Errno result = bufP == nullptr ? E_NOMEM : E_OK;
  ErrorDetails details;
  while (result == E_OK)
  {
    PitWorkItem item;
    result = getWork(sgP->myAddr, 1, &item);
    if (result != E_OK)
      break;
    const Errno werr = doWork(bufP, &item, &details);
    mutex.acquire();
    (void)nodeErrors.merge(details);
    details = ErrorDetails();
    mutex.release();
    if (werr == E_PIT_RETURN)
      (void)returnWork(item);
    else if (isFatalError(werr))
      pitAbort(werr);
    else
      completedWork(item, werr);
  }
  delete bufP;
  mutex.acquire();
  nWorkThreads--;
  bool report = false;
  if (nWorkThreads == 0)
  {
    cond.broadcast(E_OK);
    report = isFatalError(error.load()) && !isMaster() && fatalErrorReported == 0;
  }
  mutex.release();
  if (report)
  {
    // The request carries this node's error to the master.
    PitWorkItem last;
    (void)getWork(sgP->myAddr, 1, &last);
  }
  return result == E_PIT_NO_WORK ? E_OK : result;
}

#ifdef KOVA_TEST_HOOKS
namespace {

const int WaitPitHold = 33 * 1024 + 7;

// "snap start end" of a range worked.
void recordRange(const PitWorkItem &item)
{
  if (!recordPitRanges.isEnabled())
    return;
  FILE *f = fopen("/var/brix/pitranges", "a");
  if (f == nullptr)
    return;
  fprintf(f, "%d %d %d\n", item.snapId, item.startInode, item.endInode);
  fclose(f);
}

}  // namespace
#endif

Errno PitManager::doWork(Buffer *bufP, PitWorkItem *itemP, ErrorDetails *detailsP)
{
  Errno err = E_OK;
  BrokenAddrMsg *msgP = nullptr;
#ifdef KOVA_TEST_HOOKS
  holdPitItem.holdWhileArmed(WaitPitHold, "holdPitItem trigger");
  const PitWorkItem asGiven = *itemP;
#endif
  switch (pitWhat)
  {
    case PitForDebug:
    case PitForUnnamed:
    {
      HiResTime left = DebugItemHold;
      mutex.acquire();
      while (cond.waitTimed(WaitPitThread, "pit debug item", &left) != E_TIMEDOUT && error.load() == E_OK)
      {
      }
      mutex.release();
      break;
    }
    case PitForRestripe:
      if ((userWhat & (PitReportBroken | PitFileIdRun)) != 0)
      {
        msgP = new (std::nothrow) BrokenAddrMsg(BrokenAddrMsg::DefaultSize, master, sgP);
        if (msgP == nullptr)
          return E_NOMEM;
      }
      err = walkRange(this, bufP, itemP, detailsP, msgP);
      break;
    case PitForDelFileset:
      err = walkRange(this, bufP, itemP, detailsP, nullptr);
      break;
    default:
      break;
  }
#ifdef KOVA_TEST_HOOKS
  if (failDoWork.goesOffStanding())
    err = E_IO;
  if (err == E_OK)
    recordRange(asGiven);
#endif
  if (msgP != nullptr)
  {
    (void)msgP->sendReport();
    delete msgP;
  }
  return err;
}
