// The directory inode prefetch's class state, its start, its ends and its
// dump (see InodePrefetch.h); the workers' steps are in
// InodePrefetchWork.C.
#include "qx/fs/InodePrefetch.h"

#include <errno.h>
#include <new>
#include <stdlib.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/InodePrefetchArray.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"

namespace {

const MutexName IpsMutexName = 82;     // "InodePrefetchMutex"
const CondvarName IpsCondName = 77;    // "InodePrefetchCondVar"
const ThreadName IpsWorkerName = 21;   // "InodePrefetchWorker"

constexpr int32_t kNoInode = -1;

FileUID inactiveDirId()
{
  FileUID u;
  u.inodeNum = kNoInode;
  u.gen = Be32(0xFFFFFFFFu);
  u.snapId = 0;
  u.filesetId = -1;
  return u;
}

template <class T>
T *segmentObject(const char *tag)
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(T), mdPermanent, muGeneral, nullptr, tag);
  LOGASSERT_TEXT(p != nullptr, "inode prefetch segment object");
  return static_cast<T *>(p);
}

}  // namespace

InodePrefetchStatics::InodePrefetchStatics()
    : mutex(IpsMutexName), cond(&mutex, IpsCondName), active(0), paused(0), wanted(0), threads(0), nStarted(0),
      nCompleted(0), nCanceled(0), nDirJump(0), nTooMany(0), nPause(0), nResume(0), totalFetched(0), totalUsed(0)
{
}

InodePrefetchInstance::InodePrefetchInstance(int i)
    : index(i), dirId(inactiveDirId()), prevBlock(0), curBlock(0), nextBlock(0), fetched(0), used(0), eof(0),
      pendingBlk(0), pendingIno(0), paused(0), canceled(0), listHeadW(0), listTailW(0)
{
  sgP = nullptr;
}

InodePrefetchStatics *InodePrefetchInstance::statics()
{
  return static_cast<InodePrefetchStatics *>(shSeg()->inodePrefetchStatics.get());
}

InodePrefetchInstance *InodePrefetchInstance::instance(int i)
{
  if (i < 0 || i >= kInodePrefetchInstances)
    return nullptr;
  return static_cast<InodePrefetchInstance *>(shSeg()->inodePrefetchInstances[i].get());
}

void InodePrefetchInstance::ClassInit()
{
  SharedSeg *segP = shSeg();
  if (segP->inodePrefetchStatics.isNull())
  {
    segP->inodePrefetchStatics = new (segmentObject<InodePrefetchStatics>("InodePrefetchStatics"))
        InodePrefetchStatics();
    for (int i = 0; i < kInodePrefetchInstances; i++)
      segP->inodePrefetchInstances[i] =
          new (segmentObject<InodePrefetchInstance>("InodePrefetchInstance")) InodePrefetchInstance(i);
  }
  setInodePrefetchDepth(MaxInodePrefetchThreads);
}

void InodePrefetchInstance::setInodePrefetchDepth(int n)
{
  InodePrefetchStatics *s = statics();
  if (s == nullptr || n < 0)
    return;
  s->mutex.acquire();
  s->wanted = n > kMaxInodePrefetchDepth ? kMaxInodePrefetchDepth : n;
  startOrStopThreads();
  s->mutex.release();
}

int InodePrefetchInstance::getInodePrefetchDepth()
{
  InodePrefetchStatics *s = statics();
  return s == nullptr ? 0 : __atomic_load_n(&s->wanted, __ATOMIC_RELAXED);
}

void InodePrefetchInstance::debugCommand(const char *argsP)
{
  const char *p = argsP == nullptr ? "" : argsP;
  while (*p == ' ' || *p == '\t')
    p++;
  if (*p != '\0')
  {
    // Only a whole number of 0 or more sets the depth.
    char *endP = nullptr;
    errno = 0;
    long v = strtol(p, &endP, 10);
    while (endP != nullptr && (*endP == ' ' || *endP == '\t'))
      endP++;
    if (endP != p && endP != nullptr && *endP == '\0' && errno == 0 && v >= 0)
      setInodePrefetchDepth(v > kMaxInodePrefetchDepth ? kMaxInodePrefetchDepth : static_cast<int>(v));
  }
  dprintf("InodePrefetchDepth = %d\n", getInodePrefetchDepth());
}

void InodePrefetchInstance::startOrStopThreads()
{
  InodePrefetchStatics *s = statics();
  while (s->threads < s->threadsNeeded())
  {
    if (newThread(IpsWorkerName, WorkerThreadBody, nullptr) == nullptr)
      break;
    s->threads++;
  }
  if (s->threads > s->threadsNeeded())
    s->cond.broadcast(E_OK);
}

int InodePrefetchInstance::StartInodePrefetch(StripeGroup *sgArgP, const FileUID &dir, int block, int32_t *dirIndexP)
{
  InodePrefetchStatics *s = statics();
  if (s == nullptr || sgArgP == nullptr || block < 0)
    return -1;
  sgArgP->BeginUse();
  s->mutex.acquire();
  int result = -1;
  while (s->wanted > 0)
  {
    InodePrefetchInstance *freeP = nullptr;
    for (int i = 0; i < kInodePrefetchInstances && freeP == nullptr; i++)
      if (instance(i)->isInactive())
        freeP = instance(i);
    if (freeP != nullptr)
    {
      if (sgArgP->mountedHere != 0 && !sgArgP->isPanicked())
      {
        // The use goes to the workers before any of them can end it.
        sgArgP->xferUseCount(IpsWorkerName);
        if (dirIndexP != nullptr)
          __atomic_store_n(dirIndexP, freeP->index, __ATOMIC_RELAXED);
        freeP->activate(sgArgP, dir, block);
        result = freeP->index;
      }
      break;
    }
    // All taken: the one paused longest, if idle, makes room.
    InodePrefetchInstance *oldestP = nullptr;
    for (int i = 0; i < kInodePrefetchInstances; i++)
    {
      InodePrefetchInstance *p = instance(i);
      if (p->paused != 0 && !p->isBusy() && (oldestP == nullptr || p->pauseTime < oldestP->pauseTime))
        oldestP = p;
    }
    if (oldestP == nullptr)
    {
      s->nTooMany++;
      break;
    }
    oldestP->endInodePrefetch();
  }
  s->mutex.release();
  if (result < 0)
    sgArgP->EndUse();
  return result;
}

void InodePrefetchInstance::activate(StripeGroup *sgArgP, const FileUID &dir, int block)
{
  InodePrefetchStatics *s = statics();
  LOGASSERT_TEXT(dirId.inodeNum == kNoInode, "dirId.inodeNum == ((InodeNumber)-1)");
  sgP = sgArgP;
  dirId = dir;
  prevBlock = curBlock = -1;
  nextBlock = block;
  fetched = used = eof = pendingBlk = pendingIno = paused = canceled = 0;
  s->active++;
  s->nStarted++;
  s->cond.broadcast(E_OK);
  startOrStopThreads();
}

void InodePrefetchInstance::freeQueue()
{
  InodePrefetchArray *aP = head();
  while (aP != nullptr)
  {
    InodePrefetchArray *nextP = aP->next;
    delete aP;
    aP = nextP;
  }
  listHeadW = listTailW = 0;
}

void InodePrefetchInstance::add(InodePrefetchArray *aP)
{
  aP->next = nullptr;
  auto *tailP = reinterpret_cast<InodePrefetchArray *>(listTailW);
  if (tailP == nullptr)
    listHeadW = reinterpret_cast<uint64_t>(aP);
  else
    tailP->next = aP;
  listTailW = reinterpret_cast<uint64_t>(aP);
  statics()->cond.broadcast(E_OK);
}

void InodePrefetchInstance::deactivate(StripeGroup **sgPP)
{
  InodePrefetchStatics *s = statics();
  LOGASSERT_TEXT(!isBusy(), "!isBusy()");
  *sgPP = sgP.get();
  freeQueue();
  if (!isInactive())
  {
    s->active--;
    if (paused != 0)
      s->paused--;
    if (eof != 0 && canceled == 0)
      s->nCompleted++;
    else
      s->nCanceled++;
  }
  sgP = nullptr;
  dirId = inactiveDirId();
  prevBlock = curBlock = nextBlock = 0;
  fetched = used = eof = pendingBlk = pendingIno = paused = canceled = 0;
  startOrStopThreads();
}

void InodePrefetchInstance::cancelInodePrefetch()
{
  canceled = 1;
  freeQueue();
  if (!isBusy())
    endInodePrefetch();
}

void InodePrefetchInstance::endInodePrefetch()
{
  InodePrefetchStatics *s = statics();
  LOGASSERT_TEXT(s->mutex.isLockedByCaller(), "InodePrefetchMutex held");
  LOGASSERT_TEXT(!isBusy(), "isNotBusy()");
  const FileUID dir = dirId;
  StripeGroup *sgOldP = nullptr;
  deactivate(&sgOldP);
  s->mutex.release();
  if (sgOldP != nullptr)
  {
    // The directory forgets the instance only when it still names it: a
    // later start may have given it another.
    SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
    ObjKey key{{sgOldP->sgUid.word[0], sgOldP->sgUid.word[1], static_cast<uint32_t>(dir.inodeNum),
                static_cast<uint32_t>(dir.snapId)}};
    CacheObj *cP = nullptr;
    if (htP != nullptr && htP->lookupAndHold(&cP, key, sgOldP, LO_STAT_COMPACT) == E_OK)
    {
      if (!cP->isCompact())
      {
        auto *ofP = static_cast<OpenFile *>(cP);
        if (ofP->metadata.fetchStats.prefetchIndex == index)
          ofP->metadata.ipsEndPrefetch();
      }
      cP->cacheObjReleM();
    }
    sgOldP->EndUse();
  }
  s->mutex.acquire();
}

void InodePrefetchInstance::StopAllPrefetchesForSG(StripeGroup *sgArgP)
{
  InodePrefetchStatics *s = statics();
  if (s == nullptr || sgArgP == nullptr)
    return;
  s->mutex.acquire();
  for (int i = 0; i < kInodePrefetchInstances; i++)
  {
    InodePrefetchInstance *p = instance(i);
    if (!p->isInactive() && p->sgP.get() == sgArgP)
      p->cancelInodePrefetch();
  }
  s->mutex.release();
}

void InodePrefetchInstance::RecyclePausedInstances()
{
  InodePrefetchStatics *s = statics();
  if (s == nullptr)
    return;
  const HiResTime now = HiResTime::now();
  s->mutex.acquire();
  for (int i = 0; i < kInodePrefetchInstances; i++)
  {
    InodePrefetchInstance *p = instance(i);
    if (!p->isInactive() && p->paused != 0 && !p->isBusy() && now > p->pauseTime &&
        now - p->pauseTime > HiResTime(kInodePrefetchMaxPauseSecs, 0u))
      p->endInodePrefetch();
  }
  s->mutex.release();
}

bool InodePrefetchInstance::isPrefetching(const OpenFile *dirP, int block)
{
  const int i = __atomic_load_n(&dirP->metadata.fetchStats.prefetchIndex, __ATOMIC_RELAXED);
  InodePrefetchInstance *p = instance(i);
  if (p == nullptr || p->dirId.inodeNum != static_cast<int32_t>(dirP->getInodeNum()) ||
      p->dirId.snapId != dirP->getSnapId())
    return false;
  return block == p->prevBlock || block == p->curBlock || (block == p->nextBlock && p->paused == 0);
}

void InodePrefetchInstance::dump() const
{
  if (isInactive())
  {
    dprintf("(inactive)\n");
    return;
  }
  dprintf("inum %d, canceled %d, list 0x%lX, block prev %d cur %d next %d, eof %d\n", dirId.inodeNum, canceled,
          static_cast<unsigned long>(listHeadW), prevBlock, curBlock, nextBlock, eof);
  dprintf("     paused %d, work %d, pending blk %d ino %d, fetched %d used %d\n", paused, workNeeded() ? 1 : 0,
          pendingBlk, pendingIno, fetched, used);
}

void InodePrefetchInstance::DumpAll()
{
  const InodePrefetchStatics *s = statics();
  if (s == nullptr)
    return;
  dprintf("\nInodePrefetchInstance dump\n");
  dprintf("  active %d paused %d threads %d (needed %d wanted %d)\n", s->active, s->paused, s->threads,
          s->threadsNeeded(), s->wanted);
  for (int i = 0; i < kInodePrefetchInstances; i++)
  {
    dprintf(" %2d: ", i);
    instance(i)->dump();
  }
  dprintf("statistics:\n");
  dprintf("  nStarted %d nCompleted %d nCanceled %d nDirJump %d nTooMany %d\n", s->nStarted, s->nCompleted,
          s->nCanceled, s->nDirJump, s->nTooMany);
  dprintf("  nPause %d nResume %d totalFetched %d totalUsed %d\n", s->nPause, s->nResume, s->totalFetched,
          __atomic_load_n(&s->totalUsed, __ATOMIC_RELAXED));
}
