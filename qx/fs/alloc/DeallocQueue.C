// A region's queue of pending frees and the per-disk delta cache
// (DeallocQueue.h).
#include "qx/fs/alloc/DeallocQueue.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

bool DeallocQueueEntry::isDeallocQueued(const StripeGroup *sgP, int disk, AllocMask mask) const
{
  for (int i = 0; i < count; i++)
  {
    int d = elems[i].diskIndex;
    if (disk != -1)
    {
      if (d == disk)
        return true;
      continue;
    }
    int g = allocFGIndex(sgP, d);
    if (g >= 0 && mask.isSet(g))
      return true;
  }
  return false;
}

DeallocQueueEntry::~DeallocQueueEntry()
{
  if (countedInP != nullptr && dataSubblocks != 0)
    countedInP->queuedDataFree(-dataSubblocks);
}

Errno DeallocQueue::pushQueueElem(const deallocFuncshipElement &e, int64_t seq, int64_t lsn, int32_t dataSubblocks,
                                  SGAllocSet *countP)
{
  DeallocQueueEntry *dqeP = queueTailP;
  if (dqeP == nullptr || dqeP->count >= DeallocEntryElems)
  {
    dqeP = new (std::nothrow) DeallocQueueEntry;
    if (dqeP == nullptr)
      return E_NOMEM;
    dqeP->seqNum = seq;
    if (queueTailP == nullptr)
      queueHeadP = dqeP;
    else
      queueTailP->nextP = dqeP;
    queueTailP = dqeP;
  }
  LOGASSERT(dqeP->count < 64);
  dqeP->elems[dqeP->count++] = e;
  dqeP->subblocks += e.nSubblocks;
  if (lsn > dqeP->maxLsn)
    dqeP->maxLsn = lsn;
  totSubblocksQueued += e.nSubblocks;
  if (countP != nullptr && dataSubblocks > 0)
  {
    // One set counts an entry: its map's.
    LOGASSERT(dqeP->countedInP == nullptr || dqeP->countedInP == countP);
    dqeP->countedInP = countP;
    dqeP->dataSubblocks += dataSubblocks;
    countP->queuedDataFree(dataSubblocks);
  }
  return E_OK;
}

DeallocQueueEntry *DeallocQueue::popQueueEntry()
{
  DeallocQueueEntry *dqeP = queueHeadP;
  if (dqeP == nullptr)
    return nullptr;
  queueHeadP = dqeP->nextP;
  if (queueHeadP == nullptr)
    queueTailP = nullptr;
  dqeP->nextP = nullptr;
  totSubblocksQueued -= dqeP->subblocks;
  LOGASSERT(totSubblocksQueued >= 0);
  if (queueHeadP == nullptr)
    LOGASSERT(totSubblocksQueued == 0);
  return dqeP;
}

DeallocQueueEntry *DeallocQueue::popLastQueueEntry()
{
  DeallocQueueEntry *dqeP = queueTailP;
  if (dqeP == nullptr)
    return nullptr;
  if (queueHeadP == dqeP)
    queueHeadP = queueTailP = nullptr;
  else
  {
    DeallocQueueEntry *prevP = queueHeadP;
    while (prevP->nextP != dqeP)
    {
      LOGASSERT(prevP->nextP != __null);
      prevP = prevP->nextP;
    }
    prevP->nextP = nullptr;
    queueTailP = prevP;
  }
  LOGASSERT(dqeP->nextP == __null);
  totSubblocksQueued -= dqeP->subblocks;
  if (queueHeadP == nullptr)
    LOGASSERT(totSubblocksQueued == 0);
  LOGASSERT(totSubblocksQueued >= 0);
  return dqeP;
}

void DeallocQueue::putQueueEntry(DeallocQueueEntry *dqeP)
{
  LOGASSERT(dqeP != __null);
  LOGASSERT((dqeP->nextP == __null) && (queueHeadP != dqeP) && (queueTailP != dqeP));
  dqeP->nextP = queueHeadP;
  queueHeadP = dqeP;
  if (queueTailP == nullptr)
    queueTailP = dqeP;
  totSubblocksQueued += dqeP->subblocks;
}

void DeallocQueue::pushQueueEntry(DeallocQueueEntry *dqeP)
{
  LOGASSERT(dqeP != __null);
  LOGASSERT((dqeP->nextP == __null) && (queueHeadP != dqeP) && (queueTailP != dqeP));
  if (queueTailP == nullptr)
    queueHeadP = dqeP;
  else
    queueTailP->nextP = dqeP;
  queueTailP = dqeP;
  totSubblocksQueued += dqeP->subblocks;
}

int64_t DeallocQueue::getFlushLsn(int64_t seq) const
{
  int64_t lsn = 0;
  for (const DeallocQueueEntry *p = queueHeadP; p != nullptr && p->seqNum <= seq; p = p->nextP)
    if (p->maxLsn > lsn)
      lsn = p->maxLsn;
  return lsn;
}

void DeallocQueue::clear()
{
  while (queueHeadP != nullptr)
  {
    DeallocQueueEntry *p = queueHeadP;
    queueHeadP = p->nextP;
    delete p;
  }
  queueTailP = nullptr;
  totSubblocksQueued = 0;
}

// ---- DeltaPerDiskList

namespace {

inline void checkDeltaList(const DeltaPerDiskList *l)
{
  LOGASSERT(((l->nDeltasFree > 0) && (l->freeDeltaP != __null)) ||
            ((l->nDeltasFree == 0) && (l->freeDeltaP == __null)));
}

}  // namespace

DeltaPerDisk *DeltaPerDiskList::getDeltaPerDisk(int n)
{
  if (n != nDisks)
  {
    reset(0);
    nDisks = n;
  }
  nReq++;
  DeltaPerDisk *dP = freeDeltaP;
  if (dP != nullptr)
  {
    freeDeltaP = dP->nextP;
    nDeltasFree--;
    dP->nextP = nullptr;
    for (int i = 0; i < dP->getNDisks(); i++)
      dP->unfrag(i) = dP->frag(i) = 0;
  }
  else
  {
    dP = new (std::nothrow) DeltaPerDisk(n);
    if (dP != nullptr && dP->getNDisks() != n)
    {
      delete dP;
      dP = nullptr;
    }
    if (dP == nullptr)
      return nullptr;
    nAlloc++;
  }
  checkDeltaList(this);
  nDeltasActive++;
  if (nDeltasActive > highMark)
    highMark = nDeltasActive;
  return dP;
}

void DeltaPerDiskList::freeDeltaPerDisk(DeltaPerDisk *dP)
{
  nRel++;
  nDeltasActive--;
  if (dP->getNDisks() != nDisks)
  {
    nFree++;
    delete dP;
    return;
  }
  dP->nextP = freeDeltaP;
  freeDeltaP = dP;
  nDeltasFree++;
  checkDeltaList(this);
}

void DeltaPerDiskList::reset(int keep)
{
  while (nDeltasFree > keep)
  {
    DeltaPerDisk *dP = freeDeltaP;
    freeDeltaP = dP->nextP;
    nDeltasFree--;
    delete dP;
    nFree++;
  }
  checkDeltaList(this);
  if (keep == 0)
    nReset++;
}

void DeltaPerDiskList::reduce()
{
  // Compared unsigned: a mark that went negative never keeps records.
  uint32_t n = static_cast<uint32_t>(nDeltasFree);
  uint32_t h = static_cast<uint32_t>(highMark), p = static_cast<uint32_t>(prevMark),
           s = static_cast<uint32_t>(smoothMark);
  if (n > h && n > p && n > s)
  {
    uint32_t keep = h > p ? h : p;
    if (s > keep)
      keep = s;
    reset(static_cast<int>(keep));
    nSync++;
  }
  smoothMark = prevMark < smoothMark ? (prevMark + smoothMark) / 2 : prevMark;
  prevMark = highMark;
  highMark = nDeltasActive;
}

void DeltaPerDiskList::display() const
{
  dprintf("  deltaPerDisk nFree %d nDisk %d nAct %d max %d prev %d smooth %d\n", nDeltasFree, nDisks, nDeltasActive,
          highMark, prevMark, smoothMark);
  dprintf("    nReq %d nRel %d nAlloc %d nFree %d nReset %d nSync %d\n", nReq, nRel, nAlloc, nFree, nReset, nSync);
}
