// Allocating and freeing subblocks in a region this node owns, and
// draining a region's queue of frees: here when this node owns the region,
// by relaying them to the owner otherwise (AllocRegion.h).
//
// A queued free reaches an allocation map only once this node's log is on
// disk up to the position recorded with it; every entry carries the highest
// such position of its elements, and a flush forces the log there first.
// The region lock is given up (the region pinned) around every segment
// operation, log force and message; the queue is only touched under it.
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int SegmentRunMax = 256;  // runs one segment update frees at most
const int RelayEntriesMax = 9;  // queue entries one relay carries at most

inline void countAtomic(int32_t *cP, int32_t n) { __atomic_add_fetch(cP, n, __ATOMIC_SEQ_CST); }

// Raises a running count and its maximum.
void startRunning(int32_t *runP, int32_t *maxP)
{
  int32_t now = __atomic_add_fetch(runP, 1, __ATOMIC_SEQ_CST);
  int32_t m = __atomic_load_n(maxP, __ATOMIC_SEQ_CST);
  while (now > m && !__atomic_compare_exchange_n(maxP, &m, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
}

bool beingDeletedStatus(int status)
{
  return status == BeingDeleted || status == BeingDeletedP || status == ReferencesBeingRemoved;
}

}  // namespace

bool AllocRegion::isOwnerLocal() const { return !amP.isNull() && owner == amP->myAddr; }

bool AllocRegion::isOwnerRemote() const { return !amP.isNull() && owner != NodeAddr() && owner != amP->myAddr; }

// ---- Allocation

Errno AllocRegion::alloc(int diskIndex, int nSubblocks, DiskAddr96 *addrP, int64_t *lsnP, unsigned *lockHeldP)
{
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(isBeingUsed(), "inUseCount >= 1");
  *addrP = *DiskAddr96::invalidDiskAddrP;
  *lockHeldP = 1;
  SGAllocMap *mP = amP.get();
  // The disk index comes from the pool map's own choice of disk.
  const SGDiskData *dP = mP->diskData(diskIndex);
  LOGASSERT_TEXT(dP != nullptr, "diskP != __null");
  uint32_t segNo = dP->allocSegNum;
  LOGASSERT_TEXT(segNo < static_cast<uint32_t>(mP->validSegments), "segNo < allocMapP->getNValidSegments()");
  AllocSegment *segP = nullptr;
  Errno err = getAllocSegmentP(segNo, 1, &segP);
  if (err == E_OK)
  {
    LOGASSERT_TEXT(segP != nullptr, "segP != __null");
    unlock();
    *lockHeldP = 0;
    int subblock = -1;
    err = segP->alloc(diskIndex, nSubblocks, &subblock, lsnP, nullptr);
    if (err == E_OK && subblock < 0)
      err = E_TOO_HARD;
    else if (err == E_OK)
      *addrP = DiskAddr96(static_cast<uint32_t>(diskIndex + 1),
                          static_cast<uint64_t>(SGAllocSet::allocSubblk2DiskSector(regNo, subblock, diskIndex + 1,
                                                                                   mP->sgP)));
  }
  if (err == E_OK)
  {
    countAtomic(&mP->regionStats.allocs, 1);
    countAtomic(&mP->regionStats.allocSubblocks, nSubblocks);
  }
  else if (err == E_TOO_HARD)
    countAtomic(&mP->regionStats.tooHard, 1);
  else
    countAtomic(&mP->regionStats.allocErrors, 1);
  return err;
}

// ---- Freeing

Errno AllocRegion::dealloc(int n, deallocFuncshipElement *elems, int *nForcesP)
{
  LOGASSERT_TEXT(isOwnerLocal(), "isOwnerLocal()");
  checkNoMapMutex();
  SGAllocMap *mP = amP.get();
  if (n <= 0)
    return E_OK;

  mP->deallocMutex.acquire();
  DeltaPerDisk *deltaP = mP->deltaList.getDeltaPerDisk(mP->nDisks());
  mP->deallocMutex.release();
  // The segment of each element, -1 for one that must not be freed.
  std::unique_ptr<int64_t[]> segOf(new (std::nothrow) int64_t[static_cast<size_t>(n)]);
  if (deltaP == nullptr || segOf == nullptr)
  {
    if (deltaP != nullptr)
    {
      mP->deallocMutex.acquire();
      mP->deltaList.freeDeltaPerDisk(deltaP);
      mP->deallocMutex.release();
    }
    countAtomic(&mP->regionStats.deallocErrors, 1);
    return E_NOMEM;
  }

  // Runs come from other nodes too: the disk index is checked before it
  // names anything, and each refused run is reported once.
  for (int i = 0; i < n; i++)
  {
    const deallocFuncshipElement &e = elems[i];
    const SGDiskData *dP = mP->diskData(e.diskIndex);
    segOf[i] = -1;
    if (dP != nullptr && dP->status != NotInUse && mP->diskInPool(dP))
    {
      if (!beingDeletedStatus(dP->status))
      {
        segOf[i] = dP->allocSegNum;
        continue;
      }
      // Dropped silently: the disk is going away.
      continue;
    }
    uint64_t sector = dP != nullptr ? static_cast<uint64_t>(SGAllocSet::allocSubblk2DiskSector(
                                          regNo, static_cast<int>(e.allocSubblock), e.diskIndex + 1, mP->sgP))
                                    : e.allocSubblock;
    DiskAddr96 da(static_cast<uint32_t>(e.diskIndex) + 1u, sector);
    LogFSError(FSErrBadDiskAddr, mP->sgP->getFullName(), "d 2", &da, 6);
  }

  // Group the runs by segment, keeping the segments in first-seen order
  // and each segment's runs in their order.
  Errno err = E_OK;
  for (int start = 0; start < n;)
  {
    int64_t s = segOf[start];
    int len = 1;
    int limit = s >= 0 ? SegmentRunMax : n;
    for (int k = start + 1; k < n && len < limit; k++)
      if (segOf[k] == s)
      {
        std::rotate(elems + start + len, elems + k, elems + k + 1);
        std::rotate(segOf.get() + start + len, segOf.get() + k, segOf.get() + k + 1);
        len++;
      }
    deallocFuncshipElement *runP = elems + start;
    start += len;
    if (s < 0)
      continue;
    LOGASSERT_TEXT(s < mP->validSegments, "thisSegNo < allocMapP->getNValidSegments()");
    AllocSegment *segP = nullptr;
    Errno e = getAllocSegmentP(static_cast<unsigned>(s), 1, &segP);
    if (e == E_OK)
    {
      pin();
      unlock();
      e = segP->deallocMultiple(runP, len, deltaP, nForcesP);
      lock(0);
      unpin();
    }
    if (e == E_OK)
    {
      int sub = 0;
      for (int k = 0; k < len; k++)
        sub += runP[k].nSubblocks;
      countAtomic(&mP->regionStats.freed, len);
      countAtomic(&mP->regionStats.freedSubblocks, sub);
    }
    else if (err == E_OK)
      err = e;
  }

  mP->deallocMutex.acquire();
  mP->deltaList.freeDeltaPerDisk(deltaP);
  mP->deallocMutex.release();
  if (err != E_OK)
    countAtomic(&mP->regionStats.deallocErrors, 1);
  return err;
}

// ---- Draining the queue

Errno AllocRegion::flushDealloc(int64_t seq, int *nFlushedP, int *nRelaysP, int *nQueriesP, int *nForcesP,
                                bool together)
{
  checkNoMapMutex();
  SGAllocMap *mP = amP.get();
  *nFlushedP = *nRelaysP = *nQueriesP = *nForcesP = 0;
  Errno err = E_OK;
  while (deallocQueue.queueHeadP != nullptr && deallocQueue.queueHeadP->seqNum <= seq)
  {
    if (mP->sgPanicked())
    {
      err = E_PANIC;
      break;
    }
    mP->deallocMutex.acquire();
    if (owner == NodeAddr())
      err = queryOwner(nQueriesP);
    bool local = isOwnerLocal();
    mP->deallocMutex.release();
    if (err != E_OK)
      break;
    Errno r = local ? flushDeallocLocal(seq, nFlushedP, nForcesP, together)
                    : flushDeallocRemote(seq, nFlushedP, nRelaysP, nForcesP);
    // 1: the owner is to be looked at again.
    if (r != E_OK && r != 1)
    {
      err = r;
      break;
    }
  }
  return err;
}

Errno AllocRegion::queryOwner(int *nQueriesP)
{
  SGAllocMap *mP = amP.get();
  LOGASSERT_TEXT(mP->deallocMutex.isLockedByCaller(), "assertDeallocMutexHeld()");
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(isOnDeallocList(), "isOnDeallocList()");
  while (owner == NodeAddr())
  {
    if (mP->sgPanicked())
      return E_PANIC;
    pin();
    unlock();
    Errno r = E_OK;
    // One query per region at a time; the query's end wakes the others.
    if (isBeingQueried())
      (void)mP->deallocCond.wait(0, "Waiting for owner query to complete");
    else
      r = mP->sendQueryRequest(nQueriesP);
    mP->deallocMutex.release();
    lock(0);
    unpin();
    mP->deallocMutex.acquire();
    if (r != E_OK)
      return r;
  }
  return E_OK;
}

namespace {

// Forces the region's map log to lsn; without a log there is nothing to
// wait for.
Errno forceTo(AllocRegion *regP, int64_t lsn, int64_t *forcedP, int *nForcesP)
{
  if (regP->amP->lfP == nullptr)
  {
    *forcedP = INT64_MAX;
    return E_OK;
  }
  return regP->forceLog(lsn, forcedP, nForcesP);
}

}  // namespace

Errno AllocRegion::flushDeallocLocal(int64_t seq, int *nFlushedP, int *nForcesP, bool together)
{
  SGAllocMap *mP = amP.get();
  startRunning(&mP->regionStats.localFlushes, &mP->regionStats.maxLocalFlushes);
  LOGASSERT_TEXT(isOwnerLocal(), "isOwnerLocal()");
  checkNoMapMutex();
  int flushed = 0;
  int64_t forced = 0;
  Errno err = E_OK;
  // A free applied after a force past the record of its change, and
  // logged after it, leaves a window in which a death replays the change
  // and not the free: the old space is then owned by no file, for that
  // record names only the new address.  Together, the entries whose
  // records were not on disk when the flush began are applied first, all
  // in one batch, and each segment forces the log past its record of the
  // frees while it still holds the runs: the log replays the change and
  // the free or neither, and nothing takes the space before.
  int64_t onDiskAtStart = INT64_MAX;
  if (together && mP->lfP != nullptr)
    forced = onDiskAtStart = mP->lfP->getForceLsn();
  else
    err = forceTo(this, deallocQueue.getFlushLsn(seq), &forced, nForcesP);
  // Whether the head entry is to be applied now: up to seq, and beyond it
  // while its record is on disk.
  auto headDue = [&] {
    const DeallocQueueEntry *headP = deallocQueue.queueHeadP;
    return headP != nullptr && (headP->seqNum <= seq || headP->maxLsn <= forced);
  };
  auto applied = [&](DeallocQueueEntry *dqeP, Errno d) {
    if (d != E_OK)
    {
      if (err == E_OK)
        err = d;
      countAtomic(&mP->regionStats.lost, dqeP->count);
      countAtomic(&mP->regionStats.lostSubblocks, dqeP->subblocks);
    }
    flushed += dqeP->subblocks;
    delete dqeP;
  };
  while (err == E_OK && headDue())
  {
    if (deallocQueue.queueHeadP->maxLsn > onDiskAtStart)
    {
      DeallocQueue batch;
      int n = 0;
      while (headDue() && deallocQueue.queueHeadP->maxLsn > onDiskAtStart)
      {
        n += deallocQueue.queueHeadP->count;
        batch.pushQueueEntry(deallocQueue.popQueueEntry());
      }
      std::unique_ptr<deallocFuncshipElement[]> all(new (std::nothrow) deallocFuncshipElement[static_cast<size_t>(n)]);
      if (all != nullptr)
      {
        int k = 0;
        for (const DeallocQueueEntry *eP = batch.queueHeadP; eP != nullptr; eP = eP->nextP)
          for (int i = 0; i < eP->count; i++)
            all[static_cast<size_t>(k++)] = eP->elems[i];
        Errno d = dealloc(n, all.get(), nForcesP);
        // A segment's failure counts the whole batch as lost.
        while (DeallocQueueEntry *dqeP = batch.popQueueEntry())
          applied(dqeP, d);
      }
      else
        // Short of memory: entry by entry, a force each.
        while (DeallocQueueEntry *dqeP = batch.popQueueEntry())
          applied(dqeP, dealloc(dqeP->count, dqeP->elems, nForcesP));
      if (mP->lfP->getForceLsn() > forced)
        forced = mP->lfP->getForceLsn();
      continue;
    }
    DeallocQueueEntry *dqeP = deallocQueue.popQueueEntry();
    if (dqeP->maxLsn > forced)
    {
      Errno f = forceTo(this, dqeP->maxLsn, &forced, nForcesP);
      if (f != E_OK)
      {
        deallocQueue.putQueueEntry(dqeP);
        err = f;
        break;
      }
    }
    LOGASSERT_TEXT(dqeP->maxLsn <= forced, "dqeP->getMaxLsn() <= forcedLsn");
    applied(dqeP, dealloc(dqeP->count, dqeP->elems));
  }
  *nFlushedP += flushed;
  countAtomic(&mP->regionStats.localFlushes, -1);
  return err;
}

Errno AllocRegion::flushDeallocRemote(int64_t seq, int *nFlushedP, int *nRelaysP, int *nForcesP)
{
  SGAllocMap *mP = amP.get();
  startRunning(&mP->regionStats.remoteFlushes, &mP->regionStats.maxRemoteFlushes);
  NodeAddr sentTo = owner;
  bool ownerFailed = false;
  int flushed = 0;
  DeallocQueue batch;
  Errno err = E_OK;
  for (;;)
  {
    LOGASSERT_TEXT(isOwnerRemote(), "isOwnerRemote()");
    checkNoMapMutex();
    int64_t forced = 0;
    err = forceTo(this, deallocQueue.getFlushLsn(seq), &forced, nForcesP);
    if (err != E_OK)
      break;
    if (!isOwnerRemote())
    {
      err = 1;
      break;
    }
    sentTo = owner;
    for (int k = 0; k < RelayEntriesMax && deallocQueue.queueHeadP != nullptr &&
                    deallocQueue.queueHeadP->maxLsn <= forced;
         k++)
      batch.pushQueueEntry(deallocQueue.popQueueEntry());
    (*nRelaysP)++;
    pin();
    unlock();
    Errno r = mP->sendDeallocRequest(regNo, sentTo, &batch);
    lock(0);
    unpin();
    if (r == E_NOMEM)
    {
      // Short of memory here, nothing sent: the frees go back in their
      // order and the owner stands; the flush ends with the shortage
      // rather than sending again at once.
      while (DeallocQueueEntry *dqeP = batch.popLastQueueEntry())
        deallocQueue.putQueueEntry(dqeP);
      err = E_NOMEM;
      break;
    }
    if (r != 1)
    {
      // Delivered, or gone with an owner taken to have failed: the frees
      // have left the queue either way.
      while (DeallocQueueEntry *dqeP = batch.popQueueEntry())
      {
        if (r != E_OK)
        {
          countAtomic(&mP->deallocStats.lostElems, dqeP->count);
          countAtomic(&mP->deallocStats.lostElemSubblocks, dqeP->subblocks);
        }
        flushed += dqeP->subblocks;
        delete dqeP;
      }
      ownerFailed = r != E_OK;
      err = r == E_OK ? E_OK : 1;
      break;
    }
    // Not taken: back at the head in their former order.
    while (DeallocQueueEntry *dqeP = batch.popLastQueueEntry())
      deallocQueue.putQueueEntry(dqeP);
    err = 1;
    if (owner == sentTo || !isOwnerRemote())
      break;
  }
  *nFlushedP += flushed;
  // The sender counted the request and its outcome.
  if (err == 1 && !isOwnerLocal())
  {
    mP->allocMutex.acquire();
    mP->deallocMutex.acquire();
    if (owner != NodeAddr())
      resetOwner();
    if (ownerFailed)
      mP->deallocNodeFailure(sentTo);
    mP->deallocMutex.release();
    mP->allocMutex.release();
  }
  countAtomic(&mP->regionStats.remoteFlushes, -1);
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(batch.isEmpty() && batch.totSubblocksQueued == 0,
                 "(queueHeadP == __null) && (queueTailP == __null) && (totSubblocksQueued == 0)");
  return err;
}

void AllocRegion::resetOwner()
{
  SGAllocMap *mP = amP.get();
  LOGASSERT_TEXT(mP->allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(mP->deallocMutex.isLockedByCaller(), "assertDeallocMutexHeld()");
  LOGASSERT_TEXT(isLocked(), "isLocked()");
  LOGASSERT_TEXT(isOwnerLocal() == 0, "isOwnerLocal() == 0");
  if (isOnRemoteList())
    mP->removeRegionFromRemoteList(this);
  if (owner == NodeAddr())
    return;
  // The deallocation list counts its regions by owner: this one moves from
  // the remote count to the unknown one.
  if (isOnDeallocList())
  {
    mP->deallocList.nRemoteRegions--;
    mP->deallocList.nUnknownRegions++;
  }
  if (prevOwner != NodeAddr())
    prevPrevOwner = prevOwner;
  prevOwner = owner;
  owner = NodeAddr();
}
