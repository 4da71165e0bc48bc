// Buffer cleaning: the decision to clean, its pacing, the walk over the
// global dirty list and the write of one buffer.
#include "qx/fs/BufferClean.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/Conflict.h"

namespace {

const ThreadName CleanBufferThread = 122;  // "Clean buffer"
// The elapsed time the pacing counts at most.
const int64_t MaxPacedNs = 600ll * 1000000000ll;
// The cleaner's write of a buffer.
const int FlushForCleaner = 2;

int load(const int32_t *p)
{
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
void bump(int32_t *p)
{
  __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

bool isCandidate(BufferDesc *bdP)
{
  return bdP->isCached() && __atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0 && bdP->ioState == BufferNoIO &&
         !bdP->isSGPanicked();
}

void dropHold(BufferDesc *bdP)
{
  bdP->mutex.acquire();
  bdP->cacheObjReleM();
}

}  // namespace

int moreCleaningNeeded(int a)
{
  GlobalFS *g = gblFS();
  int n = load(&g->nCleanerThreads);
  int d = load(&g->numBufsOnDirtyList[0]) + load(&g->numBufsOnDirtyList[1]);
  int o = load(&g->numBufsOnDirtyList[(load(&g->syncNum) + 1) % 2]);
  bump(&g->moreCleaningCalls);
  int dataBuffers = PagePoolP != nullptr ? PagePoolP->numDataBuffers : 0;
  if (d - a - n > g->maxDirtyBuffers)
  {
    bump(&g->moreCleaningOverThreshold);
    return 1;
  }
  if (d - a - n > dataBuffers * g->dirtyBufPctLimit / 100)
  {
    bump(&g->moreCleaningOverFract);
    return 1;
  }
  if (o - a - n < 1)
  {
    bump(&g->moreCleaningNoneDirty);
    return 0;
  }
  if (load(&g->syncInProgress))
  {
    bump(&g->moreCleaningSyncRunning);
    return 1;
  }
  // Behind when the share of the older buffers written since the last
  // cycle is smaller than the share of the expected interval gone by.
  int64_t t0 = load(&g->nBuffersToCleanBeforeNextSync);
  int64_t c = t0 - o - a - n;
  HiResTime now = HiResTime::now();
  int64_t e = 0;
  if (now > g->lastEndSyncTime)
  {
    HiResTime gone = now - g->lastEndSyncTime;
    e = static_cast<int64_t>(gone.tv_sec) * 1000000000ll + gone.tv_nsec;
    if (e > MaxPacedNs)
      e = MaxPacedNs;
  }
  if (c * g->nsToNextSync < e * t0)
  {
    bump(&g->moreCleaningBehind);
    return 1;
  }
  bump(&g->moreCleaningNotBehind);
  return 0;
}

int becomeCleaner()
{
  GlobalFS *g = gblFS();
  bump(&g->becomeCleanerCalls);
  int n = load(&g->nCleanerThreads);
  if (n < 2 * load(&g->nAvailableDisksInUse) && n < MaxWorkerThreads - 1)
    return moreCleaningNeeded(0);
  bump(&g->becomeCleanerTooMany);
  return 0;
}

void GlobalFS::CleanBuffer(BufferDesc *bdP)
{
  OpenFile *ofP = bdP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr, "ofP != __null");
  LOGASSERT_TEXT(!bdP->sgP.isNull(), "ofP->sgP != __null");
  if (__atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) == 0)
    return;
  // A failed write leaves the buffer as the write left it; the walk goes on.
  (void)bdP->flushBuffer(FlushForCleaner);
  prefetchListMutex.acquire();
  if (bdP->ownerInstP.isNull())
    bdP->moveToDoneM();
  prefetchListMutex.release();
}

void GlobalFS::LookForCleanToDo()
{
  dirtyListMutex.acquire();
  BufferDesc *bdP = dirtyListHeadP.get();
  int more = 1;
  while (bdP != nullptr)
  {
    BufferDesc *nextP = bdP->nextBdOnDirtyP.get();
    bdP->mutex.acquire();
    bdP->cacheObjHoldM();
    bdP->mutex.release();
    if (isCandidate(bdP))
    {
      int changes = bufferDirtyListChangeCount;
      dirtyListMutex.release();
      int got = lm_nl;
      bdP->mutex.acquire();
      Errno err = bdP->bufLk.lock_pelix_m(bdP, lm_ww, &got, LK_NOWAIT, 0);
      bdP->mutex.release();
      if (err == E_OK)
      {
        if (isCandidate(bdP))
        {
          CleanBuffer(bdP);
          more = moreCleaningNeeded(1);
        }
        bdP->bufLk.unlock_pelix(bdP, got);
      }
      dirtyListMutex.acquire();
      // The next buffer may have left the list meanwhile.
      if (bufferDirtyListChangeCount != changes)
        nextP = dirtyListHeadP.get();
    }
    dropHold(bdP);
    if (!more)
      break;
    bdP = nextP;
  }
  dirtyListMutex.release();
}

void MakeCleanBuffers(MailboxHeader *mbP)
{
  LOGASSERT_TEXT(mbP != nullptr, "mbP != __null");
  // The module builds the descriptors of the blocks it writes and reads
  // from the table's free list and asks the daemon for each one it finds
  // there no more, a second round trip for the block.  So the list is
  // kept stocked after each fetch, once the module has its reply.
  BufferHashTab *htP = gblFS()->BufferHTP.get();
  const bool stock = htP != nullptr && __atomic_load_n(&htP->nRegularFree, __ATOMIC_RELAXED) <
                                           SharedHashTab::kFreeListRefill / 2;
  const bool clean = becomeCleaner() != 0;
  if (!clean && !stock)
    return;
  // The kernel never waits for the stocking or the cleaning.
  if (Mailbox::sendMsgReply(static_cast<Mailbox *>(mbP)) != E_OK)
    return;
  Thread *thP = Thread::currentThP();
  thP->setThGbl(MBW_REPLY_SENT, thP->getThGbl(MBW_REPLY_SENT) | MB_REPLY_SENT);
  if (stock)
    htP->refillFreeList();
  if (!clean)
    return;
  Thread::changeName(CleanBufferThread);
  GlobalFS *g = gblFS();
  __atomic_add_fetch(&g->nCleanerThreads, 1, __ATOMIC_SEQ_CST);
  g->LookForCleanToDo();
  __atomic_sub_fetch(&g->nCleanerThreads, 1, __ATOMIC_SEQ_CST);
}
