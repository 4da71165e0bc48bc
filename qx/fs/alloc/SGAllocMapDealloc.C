// Deferred deallocation of a pool map (SGAllocMap.h): queueing frees
// with their sequence numbers, the flushing policy, the helper threads and
// the statistics.
//
// Lock order: the dealloc mutex is never requested with the alloc mutex
// held, and a region's lock is never waited for with either held: a
// flusher marks the region being flushed and pins it under the dealloc
// mutex, releases the mutex, locks the region, then retakes the mutex.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocRequestSupport.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/disk/fserrlog.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

// Consulted by the deallocation entry point: once run down, every free is
// flushed at once.
TriggerPoint noDeallocQueue("noDeallocQueue", "Do not queue deallocations");

// Once armed, queued frees stay queued (no flush applies them), so that a
// test can kill the daemon before they settle.
TriggerPoint keepDeallocQueued("keepDeallocQueued", "Leave queued deallocations unflushed");

namespace {

const ThreadName DeallocHelperThreadName = 60;  // "Dealloc helper"

// Option bits of a flush.
const int FdHalf = 0x1;
const int FdForceLog = 0x2;
const int FdBounded = 0x10;
const int FdSync = 0x1000;
const int FdHelper = 0x2000;
const int FdDirect = 0x8000;
const int FdConscript = 0x10000;
const int FdAlloc = 0x20000;
// Frees whose change was not on disk when the flush began are applied
// first and the log forced past their own records (AllocRegion::flushDealloc).
const int FdTogether = 0x40000;
static_assert((SGAllocMap::FdPeerOptions & (FdSync | FdHelper | FdDirect | FdConscript | FdAlloc | FdTogether)) == 0);

const int64_t MaxSeq = INT64_MAX;

inline void assertDeallocHeld(const SGAllocMap *mP)
{
  LOGASSERT_TEXT(mP->deallocMutex.isLockedByCaller(), "assertDeallocMutexHeld()");
}

void countStart(SGAllocMap::FlushKindStats *k)
{
  k->calls++;
  if (++k->running > k->max)
    k->max = k->running;
}

// The kinds of flush an option word counts as, besides all flushes.
template <typename F>
void forKinds(SGAllocMap::DeallocStats *s, int fdOpt, bool withDirect, F f)
{
  if (fdOpt & FdHelper)
    f(&s->helper);
  if (fdOpt & FdSync)
    f(&s->sync);
  if (fdOpt & FdConscript)
    f(&s->conscript);
  if (fdOpt & FdAlloc)
    f(&s->alloc);
  if (withDirect && (fdOpt & FdDirect))
    f(&s->deleteReg);
}

void DeallocHelperThreadBody(void *parm)
{
  auto *mapP = static_cast<SGAllocMap *>(parm);
  (void)mapP->flushDeallocQueue(0x2121);
  if (mapP->sgP != nullptr)
    mapP->sgP->EndUse();
}

}  // namespace

// ---- Queueing

Errno SGAllocMap::queueDealloc(AllocRegion *regP, const deallocFuncshipElement &e, int64_t lsn)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT(regP->isLocked());
  // Sequence numbers count subblocks: an empty or negative element would
  // break the counts every flush relies on.
  if (e.nSubblocks <= 0)
    return E_INVAL;
  if (lfP != nullptr && lsn == -1)
    lsn = lfP->getLastLsn();
  // A whole block on a disk that holds data is a data block's worth of
  // free space once applied; a fragment may or may not complete one.
  const SGDiskData *dP = diskData(e.diskIndex);
  const int32_t dataFree =
    dP != nullptr && dP->holdsData && e.nSubblocks == subblocksPerFullBlock ? e.nSubblocks : 0;
  deallocMutex.acquire();
  Errno err = regP->deallocQueue.pushQueueElem(e, deallocHighSeqNum + 1, lsn, dataFree, allocRequest::setOf(this));
  if (err != E_OK)
  {
    deallocStats.lost++;
    deallocStats.lostSubblocks += e.nSubblocks;
  }
  else
  {
    deallocStats.queued++;
    deallocStats.queuedSubblocks += e.nSubblocks;
    if (regP->deallocFlushedSeq == 0)
      regP->deallocFlushedSeq = deallocHighSeqNum;
    deallocQueueSubblocks += e.nSubblocks;
    deallocHighSeqNum += e.nSubblocks;
    addRegionToDeallocList(regP);
  }
  checkDeallocInvariants();
  deallocMutex.release();
  return err;
}

Errno SGAllocMap::deallocReplicaElement(const fsDiskAddr &a, int i, deallocFuncshipElement *eP, RegionId *regNoP,
                                        AllocMask *freedP)
{
  DiskAddr96 da = a.extract(i);
  int diskIndex = da.isMarker() ? -2 : da.getDiskNum() - 1;
  const SGDiskData *dP = diskData(diskIndex);
  if (dP == nullptr)
    return E_INVAL;
  switch (dP->status)
  {
    case NotInUse:
    case BeingFormatted:
    case BeingAdded:
      LogFSError(FSErrBadDiskAddr, sgP->getFullName(), "d 2", &da, 6);
      return E_NOENT;
    case BeingDeleted:
    case BeingDeletedP:
    case ReferencesBeingRemoved:
      return E_NOENT;
    default:
      break;
  }
  int g = allocFGIndex(sgP, diskIndex);
  if (g >= 0)
    freedP->setBitTrue(g);
  int pool = 0, subblock = 0;
  RegionId regNo = NoRegion;
  // The address came from disk: a sector that maps outside this pool's
  // map is refused, not trusted.
  if (SGAllocSet::diskSector2AllocSubblk(static_cast<int64_t>(da.getSector()), diskIndex + 1, sgP, &pool, &regNo,
                                         &subblock) != E_OK ||
      pool != poolId || regNo >= static_cast<RegionId>(nRegions))
    return E_INVAL;
  *eP = deallocFuncshipElement{diskIndex, a.nSubblocks, static_cast<uint32_t>(subblock)};
  *regNoP = regNo;
  return E_OK;
}

Errno SGAllocMap::checkDeallocQueueForCursor(AllocCursor *aCursorP)
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "assertAllocMutexHeld()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  LOGASSERT(aCursorP->inUseCount > 0);
  int disk = aCursorP->disk;
  AllocMask mask = aCursorP->fgMask;
  int cId = aCursorP->cId;
  uint32_t stamp = aCursorP->stamp;
  unsigned isData = aCursorP->isData;
  int nSub = aCursorP->nSub;
  allocMutex.release();
  deallocMutex.acquire();
  bool found = false;
  for (const AllocRegion *r = deallocList.headP; r != nullptr && !found; r = r->nextDeallocP.get())
  {
    if (r->owner == myAddr && !r->isOnAllocList() && !r->isAdded() && !r->isBeingDeleted())
    {
      bool avail;
      if (r->cursorStamps[cId] == stamp)
        avail = false;
      else if (!r->isDataValid())
        avail = true;
      else
      {
        AllocMask rMask = isData ? r->dataMask : r->metaMask;
        int f = r->status.fragClass();
        int64_t frag = f == 0 ? 0 : int64_t(1) << (f - 1);
        avail = AllocMask::ANDCOUNT(rMask, mask) > 0 && (isData || frag >= nSub);
      }
      if (avail)
      {
        found = true;
        break;
      }
    }
    for (const DeallocQueueEntry *e = r->deallocQueue.queueHeadP; e != nullptr && !found; e = e->nextP)
      found = e->isDeallocQueued(sgP, disk, mask);
  }
  deallocMutex.release();
  Errno err = E_OK;
  if (found)
  {
    err = flushDeallocQueue(0x20112);
    if (err == E_OK)
      err = E_AGAIN;
  }
  allocMutex.acquire();
  return err;
}

void SGAllocMap::addRegionToDeallocList(AllocRegion *regP)
{
  assertDeallocHeld(this);
  LOGASSERT(regP->isLocked());
  if (regP->isOnDeallocList())
    return;
  LOGASSERT(regP->isDeallocQueueEmpty() == 0);
  deallocList.enqueue(regP);
  regP->setState(AllocRegion::StOnDeallocList);
}

void SGAllocMap::removeRegionFromDeallocList(AllocRegion *regP)
{
  assertDeallocHeld(this);
  LOGASSERT(regP->isLocked());
  if (!regP->isOnDeallocList())
    return;
  LOGASSERT(regP->isDeallocQueueEmpty() || sgP->isPanicked());
  deallocList.dequeue(regP);
  regP->clearState(AllocRegion::StOnDeallocList);
}

void SGAllocMap::checkDeallocInvariants() const
{
  LOGASSERT(deallocHighSeqNum >= deallocFlushedSeqNum);
  LOGASSERT((deallocHighSeqNum - deallocFlushedSeqNum) >= deallocQueueSubblocks);
  LOGASSERT(((deallocList.nRegions == 0) && (deallocQueueSubblocks == 0) && (getDeallocQueueRegions() == 0) &&
             (deallocHighSeqNum == deallocFlushedSeqNum)) ||
            ((deallocList.nRegions != 0) && (deallocQueueSubblocks > 0) && (getDeallocQueueRegions() > 0) &&
             (deallocHighSeqNum > deallocFlushedSeqNum)));
}

int64_t SGAllocMap::computeDeallocFlushedSeqNum() const
{
  int64_t seq = deallocHighSeqNum;
  for (const AllocRegion *r = deallocList.headP; r != nullptr; r = r->nextDeallocP.get())
    if (r->deallocFlushedSeq < seq)
      seq = r->deallocFlushedSeq;
  return seq;
}

int64_t SGAllocMap::deallocFlushTarget(int fdOpt) const
{
  if (!(fdOpt & FdBounded))
    return MaxSeq;
  if (fdOpt & FdHalf)
    return deallocFlushedSeqNum + (deallocHighSeqNum - deallocFlushedSeqNum) / 2;
  return deallocHighSeqNum;
}

bool SGAllocMap::deallocHelperWanted() const
{
  int32_t H = deallocHelpersRunning, F = deallocFlushesRunning, R = deallocList.nRemoteRegions;
  int32_t L = deallocList.nRegions - deallocList.nRemoteRegions - deallocList.nUnknownRegions;
  int32_t U = deallocList.nUnknownRegions > 0 ? 1 : 0, S = deallocQueueSubblocks;
  LOGASSERT(L >= 0);
  if (H > 15 || F >= R + L + U)
    return false;
  return H < U || (S > 4095 && H < R / 2) || (S > 8191 && (H == 0 || H < U + R + L / 4));
}

void SGAllocMap::startDeallocHelperThread()
{
  assertDeallocHeld(this);
  sgP->BeginUse();
  if (newThread(DeallocHelperThreadName, DeallocHelperThreadBody, this) == nullptr)
  {
    sgP->EndUse();  // not started: nothing to report
    return;
  }
  deallocHelpersRunning++;
  deallocFlushesRunning++;
  sgP->xferUseCount(DeallocHelperThreadName);
}

// ---- Flushing

Errno SGAllocMap::flushDeallocQueue(int fdOpt)
{
  if (keepDeallocQueued.goesOffStanding())
    return E_OK;
  Errno err = E_OK;
  deallocMutex.acquire();
  if (!(fdOpt & FdHelper))
    deallocFlushesRunning++;
  countStart(&deallocStats.all);
  forKinds(&deallocStats, fdOpt, false, countStart);

  int64_t T = deallocFlushTarget(fdOpt);
  if (fdOpt & FdSync)
    deallocStats.sync.lastSeq = T;
  if (fdOpt & FdConscript)
    deallocStats.conscript.lastSeq = T;
  if (fdOpt & FdAlloc)
    deallocStats.alloc.lastSeq = T;
  bool helper = (fdOpt & FdHelper) != 0;
  bool flushRemoteOnly = helper && deallocQueueSubblocks <= 8191;
  bool flushLocalOnly = (fdOpt & FdConscript) != 0;
  int i = 0;

  while (T > deallocFlushedSeqNum)
  {
    assertDeallocHeld(this);
    if (sgPanicked())
    {
      err = E_PANIC;
      break;
    }
    checkDeallocInvariants();
    int32_t S = deallocQueueSubblocks;
    AllocRegion *takenP = nullptr;
    if (deallocList.nRegions != 0)
    {
      if ((fdOpt & (FdSync | FdHelper)) && deallocHelperWanted())
        startDeallocHelperThread();
      bool gateOnLog = !(fdOpt & FdForceLog) && S <= 8192 && lfP != nullptr;
      int64_t forceLsn = gateOnLog ? lfP->getForceLsn() : 0;
      for (AllocRegion *r = deallocList.headP; r != nullptr; r = r->nextDeallocP.get())
      {
        if (r->isBeingFlushed() || r->isBeingQueried())
          continue;
        if (i != 0 && r->deallocFlushedSeq >= T)
          continue;
        bool owned = r->owner == myAddr;
        if ((flushRemoteOnly && owned) || (flushLocalOnly && !owned))
          continue;
        // Frees whose log records are not yet on disk wait, unless the
        // queue is long enough that the region flush may force the log.
        if (gateOnLog && r->deallocQueue.queueHeadP != nullptr && r->deallocQueue.queueHeadP->maxLsn > forceLsn)
        {
          if (!helper || owned || S <= 4096)
            continue;
        }
        takenP = r;
        break;
      }
    }
    if (takenP != nullptr)
    {
      AllocRegion *r = takenP;
      if (i == 0 && r->deallocQueue.queueHeadP != nullptr && T < r->deallocQueue.queueHeadP->seqNum)
        T = r->deallocQueue.queueHeadP->seqNum;
      r->setState(AllocRegion::StBeingFlushed);
      r->pin();
      deallocMutex.release();
      r->lock(0);
      deallocMutex.acquire();
      Errno rErr = flushDeallocRegion(fdOpt, r, T);
      deallocMutex.release();
      r->unpin(0);
      r->unlock();
      deallocMutex.acquire();
      if (rErr != E_OK)
      {
        err = rErr;
        break;
      }
      i++;
      continue;
    }

    // No region to take now.
    if (helper)
    {
      for (const AllocRegion *r = deallocList.headP; r != nullptr; r = r->nextDeallocP.get())
        if (r->owner == NodeAddr() && !r->isBeingQueried())
        {
          int q = 0;
          (void)sendQueryRequest(&q);
          deallocStats.all.qry += q;
          deallocStats.helper.qry += q;
          break;
        }
    }
    if (i == 0 && flushLocalOnly)
    {
      flushLocalOnly = false;
      continue;
    }
    if (flushRemoteOnly && S > 8191)
    {
      flushRemoteOnly = false;
      continue;
    }
    if (T <= deallocFlushedSeqNum)
      break;
    // Nothing queued: an unbounded flush (its target the largest number)
    // has flushed all there is, and no other flush would wake it.
    if (deallocList.nRegions == 0)
      break;
    if (flushLocalOnly)
    {
      flushLocalOnly = false;
      continue;
    }
    if (fdOpt & (FdSync | FdHelper))
      break;
    if ((fdOpt & FdHalf) && S <= 8192)
      break;
    if (sgPanicked())
    {
      err = E_PANIC;
      break;
    }
    LOGASSERT(flushRemoteOnly == 0);
    LOGASSERT(flushLocalOnly == 0);
    deallocStats.waitCalls++;
    if (fdOpt & FdConscript)
      deallocStats.waitCons++;
    if (fdOpt & FdAlloc)
      deallocStats.waitAlloc++;
    if (++deallocStats.waitThreads > deallocStats.maxWaitThreads)
      deallocStats.maxWaitThreads = deallocStats.waitThreads;
    deallocStats.lastWaitSeq = T;
    deallocCond.wait(0x2003, "waiting for dealloc queue flush");
    deallocStats.waitThreads--;
  }

  deallocFlushesRunning--;
  if (helper)
  {
    LOGASSERT(deallocHelpersRunning > 0);
    deallocHelpersRunning--;
  }
  forKinds(&deallocStats, fdOpt, false, [](FlushKindStats *k) { k->running--; });
  deallocStats.all.running--;
  deallocMutex.release();
  return err;
}

Errno SGAllocMap::flushDeallocRegion(int fdOpt, AllocRegion *regP, int64_t seq)
{
  assertDeallocHeld(this);
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT(regP->isLocked());
  LOGASSERT((fdOpt & 0x00008000) || (regP->isBeingFlushed()));
  if (fdOpt & FdDirect)
  {
    countStart(&deallocStats.deleteReg);
    while ((regP->isBeingFlushed() || regP->isBeingQueried()) && !sgPanicked())
    {
      regP->pin();
      regP->unlock();
      deallocStats.deleteRegWaits++;
      deallocCond.wait(0x2004, "waiting for dealloc query/flush to complete");
      deallocMutex.release();
      regP->lock(0);
      regP->unpin(0);
      deallocMutex.acquire();
    }
    if (regP->isDeallocQueueEmpty() || regP->deallocFlushedSeq >= seq)
    {
      deallocStats.deleteReg.running--;
      return E_OK;
    }
    assertDeallocHeld(this);
    regP->setState(AllocRegion::StBeingFlushed);
  }

  deallocMutex.release();
  int nSubblocks = 0, nRemote = 0, nQueries = 0, nForces = 0;
  Errno err = regP->flushDealloc(seq, &nSubblocks, &nRemote, &nQueries, &nForces, (fdOpt & FdTogether) != 0);
  deallocMutex.acquire();

  regP->deallocFlushedSeq = regP->deallocQueue.flushedSeqNum();
  assertDeallocHeld(this);
  regP->clearState(AllocRegion::StBeingFlushed);
  if (regP->isDeallocQueueEmpty())
    removeRegionFromDeallocList(regP);

  LOGASSERT(deallocQueueSubblocks >= nSubblocks);
  deallocQueueSubblocks -= nSubblocks;
  auto count = [&](FlushKindStats *k) {
    k->reg++;
    k->flushed += nSubblocks;
    k->rem += nRemote;
    k->qry += nQueries;
    k->log += nForces;
  };
  count(&deallocStats.all);
  forKinds(&deallocStats, fdOpt, true, count);
  if (fdOpt & FdDirect)
    deallocStats.deleteReg.running--;

  // Recomputed from the list, never advanced by arithmetic: regions are
  // flushed out of order.
  int64_t flushedSeqNum = computeDeallocFlushedSeqNum();
  LOGASSERT(flushedSeqNum >= deallocFlushedSeqNum);
  deallocFlushedSeqNum = flushedSeqNum;
  checkDeallocInvariants();
  deallocCond.broadcast(E_OK);
  return err;
}

// ---- Statistics

void SGAllocMap::displayDeallocStats() const
{
  const DeallocStats &s = deallocStats;
  int64_t total = s.all.flushed;
  auto pct = [total](int64_t v) { return total == 0 ? 0 : static_cast<int>(v * 100 / total); };
  char node[64], since[64];
  dprintf("DeallocStats for AllocClient for %s poolId %d at %s since %s\n", sgP != nullptr ? sgP->getName() : "",
          poolId, myAddr.tostring(node), printAMRealTime(statsStartTime, since, sizeof since));
  dprintf("  dealloc flush calls %d running %d max %d flushed %lld\n", s.all.calls, deallocFlushesRunning, s.all.max,
          static_cast<long long>(total));
  dprintf("  dealloc conscript calls %d running %d max %d flushed %lld (%d%%) lastSeq %lld\n", s.conscript.calls,
          s.conscript.running, s.conscript.max, static_cast<long long>(s.conscript.flushed), pct(s.conscript.flushed),
          static_cast<long long>(s.conscript.lastSeq));
  dprintf("  dealloc helper calls %d running %d max %d/%d flushed %lld (%d%%)\n", s.helper.calls, deallocHelpersRunning,
          s.helper.max, 16, static_cast<long long>(s.helper.flushed), pct(s.helper.flushed));
  dprintf("  dealloc sync calls %d running %d max %d flushed %lld (%d%%) lastSeq %lld\n", s.sync.calls, s.sync.running,
          s.sync.max, static_cast<long long>(s.sync.flushed), pct(s.sync.flushed),
          static_cast<long long>(s.sync.lastSeq));
  dprintf("  dealloc alloc calls %d running %d max %d flushed %lld (%d%%) lastSeq %lld\n", s.alloc.calls,
          s.alloc.running, s.alloc.max, static_cast<long long>(s.alloc.flushed), pct(s.alloc.flushed),
          static_cast<long long>(s.alloc.lastSeq));
  int64_t otherFlushed =
    total - s.helper.flushed - s.sync.flushed - s.alloc.flushed - s.conscript.flushed - s.deleteReg.flushed;
  dprintf("  dealloc other calls %d running %d max n/a flushed %lld (%d%%)\n",
          s.all.calls - s.helper.calls - s.sync.calls - s.alloc.calls - s.conscript.calls,
          s.all.running - s.helper.running - s.sync.running - s.alloc.running - s.conscript.running,
          static_cast<long long>(otherFlushed), pct(otherFlushed));
  dprintf("  dealloc wait calls %d cons %d alloc %d thds %d max %d lastSeqNum %lld\n", s.waitCalls, s.waitCons,
          s.waitAlloc, s.waitThreads, s.maxWaitThreads, static_cast<long long>(s.lastWaitSeq));
  dprintf("  dealloc deleteReg calls %d waits %d running %d max %d flushed %lld (%d%%)\n", s.deleteReg.calls,
          s.deleteRegWaits, s.deleteReg.running, s.deleteReg.max, static_cast<long long>(s.deleteReg.flushed),
          pct(s.deleteReg.flushed));
  struct Line
  {
    const char *label;
    int32_t FlushKindStats::*field;
  };
  for (const Line &l : {Line{"rem", &FlushKindStats::rem}, Line{"qry", &FlushKindStats::qry},
                        Line{"log", &FlushKindStats::log}, Line{"reg", &FlushKindStats::reg}})
  {
    int32_t t = s.all.*l.field, c = s.conscript.*l.field, h = s.helper.*l.field, y = s.sync.*l.field,
            a = s.alloc.*l.field, d = s.deleteReg.*l.field;
    int32_t o = t - c - h - y - a - d;
    auto p = [t](int32_t v) { return t == 0 ? 0 : static_cast<int>(static_cast<int64_t>(v) * 100 / t); };
    dprintf("    %s %d con %d-%d%% hpr %d-%d%% syn %d-%d%% al %d-%d%% del %d-%d%% oth %d-%d%%\n", l.label, t, c, p(c), h,
            p(h), y, p(y), a, p(a), d, p(d), o, p(o));
  }
  dprintf("  dealloc requests sent %d blocks %d subblocks %d\n", s.sentReqs, s.sentElems, s.sentSubblocks);
  dprintf("    reply notOwner %d notReady %d nodeFailed %d (lost %d blk %d sub) errors %d\n", s.sentNotOwner,
          s.sentNotReady, s.sentNodeFailed, s.lostElems, s.lostElemSubblocks, s.sentErrors);
}

const char *SGAllocMap::poolName() const
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  int idx = poolIndex();
  if (desc.curFmtVersion > 900 && desc.poolDataP != nullptr && idx < desc.maxSGPoolItems &&
      desc.poolDataP[idx].poolId == poolId && desc.poolDataP[idx].poolNameP != nullptr)
    return desc.poolDataP[idx].poolNameP;
  return "NULL";
}

void SGAllocMap::dumpDealloc(int level, int statsFlag)
{
  bool took = deallocMutex.tryAcquire();
  dprintf("\nDealloc queue for stripe group %s poolId %d '%s':\n", sgP->getName(), poolId, poolName());
  dprintf("  dealloc queue highSeq %lld flush %lld qSub %d qReg %d qRem %d qUnk %d\n",
          static_cast<long long>(deallocHighSeqNum), static_cast<long long>(deallocFlushedSeqNum),
          deallocQueueSubblocks, deallocList.nRegions, deallocList.nRemoteRegions, deallocList.nUnknownRegions);
  if (statsFlag > 0)
    displayDeallocStats();
  // The lists change and their entries are freed under the mutex: while
  // another thread holds it only the figures above are read.
  if (!took && level > 0)
    dprintf("  deallocMutex busy: lists not shown\n");
  if (took && level > 1)
    deltaList.display();
  if (took && level > 0)
    deallocList.display("deallocList", level);
  if (took)
    deallocMutex.release();
}
