// The directory inode prefetch's workers: the thread body, one step of
// work on an instance, the fetch of one inode and the pause (see
// InodePrefetch.h).  The reading of the next directory block is in
// InodePrefetchDirBlock.C.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/InodePrefetchArray.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"

namespace {

const int WaitInodePrefetchWork = 14115;
// The operation context of the system's own background threads when they
// lock files.
const int BackgroundOpContext = 3;

}  // namespace

InodePrefetchArray *InodePrefetchArray::create(int n)
{
  if (n <= 0)
    return nullptr;
  auto *aP = new (std::nothrow) InodePrefetchArray;
  if (aP == nullptr)
    return nullptr;
  aP->entries = new (std::nothrow) FileUID[static_cast<size_t>(n)];
  if (aP->entries == nullptr)
  {
    delete aP;
    return nullptr;
  }
  return aP;
}

bool InodePrefetchInstance::workNeeded() const
{
  if (isInactive())
    return false;
  return head() != nullptr || (eof == 0 && canceled == 0 && paused == 0 && pendingBlk == 0);
}

void InodePrefetchInstance::WorkerThreadBody(void *)
{
  setThreadOpContext(BackgroundOpContext);
  InodePrefetchStatics *s = statics();
  s->mutex.acquire();
  int pos = 0;
  int idle = 0;
  for (;;)
  {
    if (s->threads > s->threadsNeeded())
    {
      s->threads--;
      s->mutex.release();
      return;
    }
    InodePrefetchInstance *p = instance(pos);
    if (p->workNeeded())
    {
      p->doWork();
      startOrStopThreads();
      idle = 0;
    }
    else if (++idle > kInodePrefetchInstances - 1)
    {
      (void)s->cond.wait(WaitInodePrefetchWork, "inode prefetch worker waiting for work");
      startOrStopThreads();
      idle = 0;
    }
    pos = (pos + 1) % kInodePrefetchInstances;
  }
}

void InodePrefetchInstance::fetchOneInode()
{
  InodePrefetchStatics *s = statics();
  InodePrefetchArray *aP = head();
  const FileUID id = aP->entries[aP->nextIdx++];
  if (aP->nextIdx >= aP->nINodes)
  {
    listHeadW = reinterpret_cast<uint64_t>(aP->next);
    if (aP->next == nullptr)
      listTailW = 0;
    delete aP;
  }
  const int32_t block = curBlock;
  const int32_t dirINum = dirId.inodeNum;
  StripeGroup *sgOwnP = sgP.get();
  pendingIno++;
  s->mutex.release();
  {
    // Every error is ignored: the inode is just not cached, and the
    // lister's own lookup reads it.
    FSOperation op;
    OpenFile *ofP = nullptr;
    const int mode = sgOwnP->approxMtime ? lm_rf : lm_rs;
    if (op.createLockedFile(sgOwnP, id, 0, mode, &ofP, nullptr, 0x7000000) == E_OK)
    {
      (void)ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
      op.relAllLocks();
    }
  }
  s->mutex.acquire();
  LOGASSERT_TEXT(dirINum == dirId.inodeNum, "dirINum == dirId.inodeNum");
  pendingIno--;
  if (curBlock == block)
    fetched++;
  s->totalFetched++;
}

void InodePrefetchInstance::pause()
{
  InodePrefetchStatics *s = statics();
  pauseTime = HiResTime::now();
  paused = 1;
  s->paused++;
  s->nPause++;
  startOrStopThreads();
}

void InodePrefetchInstance::doWork()
{
  if (head() != nullptr)
    fetchOneInode();
  else if (eof == 0 && canceled == 0 && pendingBlk == 0)
  {
    if (readyForNextDirBlock())
    {
      // Any failure ends the walk; what is queued is still fetched.  A
      // stale instance has ended already.
      if (getNextDirBlock() != E_OK && !isInactive())
        eof = 1;
    }
    else if (paused == 0)
      pause();
  }
  if (((eof != 0 && head() == nullptr) || canceled != 0) && !isBusy() && !isInactive())
    endInodePrefetch();
}
