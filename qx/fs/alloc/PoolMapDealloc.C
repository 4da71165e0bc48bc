// The frees of a pool map: the replicas of a block address freed at once
// or queued on their regions, and runs another node relays for a region
// this node owns (SGAllocMap.h).
#include <sched.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

extern TriggerPoint noDeallocQueue;

#ifdef KOVA_TEST_HOOKS
// Tests stop the owner once it applied the frees another node handed it
// and before it answers: the sender forgets them on any answer, so only
// the owner's log keeps them.
TriggerPoint remoteFreesAppliedKill("remoteFreesAppliedKill",
                                    "Kill daemon after applying another node's frees, before answering");
#endif

// Once armed, a change's frees find their segments taken by another
// thread through as many holds as a writer of new space tries, as a busy
// machine may keep them: the frees' writer still waits and tries again.
TriggerPoint changeFreesBusyLong("changeFreesBusyLong",
                                 "A change's frees find their segments busy through many holds");

namespace {

const int DeallocQueueOnly = 0x2;
const int FlushTooLongQueue = 16383;  // queued subblocks a caller flushes itself

bool changeFreeDiskGoing(int status)
{
  return status == BeingDeleted || status == BeingDeletedP || status == ReferencesBeingRemoved;
}

void raiseRunning(int32_t *runP, int32_t *maxP)
{
  int32_t now = __atomic_add_fetch(runP, 1, __ATOMIC_SEQ_CST);
  int32_t m = __atomic_load_n(maxP, __ATOMIC_SEQ_CST);
  while (now > m && !__atomic_compare_exchange_n(maxP, &m, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
}

}  // namespace

Errno SGAllocMap::dealloc(const fsDiskAddr &a, int64_t lsn, int opts)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  int nReplicas = a.isOK() ? a.nValidDiskAddrs : 0;
  __atomic_add_fetch(&deallocStats.addrs, nReplicas, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&deallocStats.addrSubblocks, nReplicas * a.nSubblocks, __ATOMIC_SEQ_CST);
  raiseRunning(&deallocStats.userThreads, &deallocStats.maxUserThreads);

  Errno result = E_OK;
  bool walked = true;
  AllocMask freed;
  for (int i = 0; i < nReplicas; i++)
  {
    deallocFuncshipElement e{};
    RegionId regNo = NoRegion;
    Errno err = deallocReplicaElement(a, i, &e, &regNo, &freed);
    if (err == E_NOENT)
      continue;  // a disk that takes no frees, reported as needed
    if (err != E_OK)
    {
      result = err;
      continue;
    }
    AllocRegion *regP = nullptr;
    err = initRegion(regNo, allocMgrCount, PurposeLocalDealloc, nullptr, nullptr, &regP);
    if (err != E_OK)
    {
      result = err;
      walked = false;
      break;
    }
    LOGASSERT_TEXT(regP != nullptr, "regP != __null");
    LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
    // New space no record took goes back with no record, whatever way
    // the free was asked for.
    if (freeNewSpace(regP, e))
    {
      regP->unlock();
      __atomic_add_fetch(&deallocStats.immediate, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&deallocStats.immediateSubblocks, e.nSubblocks, __ATOMIC_SEQ_CST);
      continue;
    }
    if (lsn == 0 && !(opts & DeallocQueueOnly) && regP->isOwnerLocal())
    {
      err = regP->dealloc(1, &e);
      regP->unlock();
      if (err != E_OK)
      {
        __atomic_add_fetch(&deallocStats.lost, 1, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&deallocStats.lostSubblocks, e.nSubblocks, __ATOMIC_SEQ_CST);
        result = err;
        walked = false;
        break;
      }
      __atomic_add_fetch(&deallocStats.immediate, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&deallocStats.immediateSubblocks, e.nSubblocks, __ATOMIC_SEQ_CST);
      continue;
    }
    err = queueDealloc(regP, e, lsn);
    regP->unlock();
    if (err != E_OK)
    {
      result = err;
      walked = false;
      break;
    }
  }

  if (walked && !(opts & DeallocQueueOnly) && __atomic_load_n(&nCursorsAccessed, __ATOMIC_SEQ_CST) > 0)
  {
    allocMutex.acquire();
    if (nCursorsAccessed > 0)
      checkCursorAccess(freed);
    allocMutex.release();
  }

  bool flushed = false;
  if (!(opts & DeallocQueueOnly))
  {
    deallocMutex.acquire();
    if (deallocHelperWanted())
      startDeallocHelperThread();
    bool tooLong = deallocQueueSubblocks > FlushTooLongQueue;
    deallocMutex.release();
    if (tooLong)
    {
      (void)flushDeallocQueue(0x10111);
      flushed = true;
    }
  }
  if (!flushed && noDeallocQueue.goesOffStanding() && !(opts & DeallocQueueOnly))
    (void)flushDeallocQueue(0x112);

  if (result != E_OK)
    __atomic_add_fetch(&deallocStats.errors, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&deallocStats.userThreads, 1, __ATOMIC_SEQ_CST);
  return result;
}

Errno SGAllocMap::deallocRemote(const AMTime &, RegionId regNo, int n, deallocFuncshipElement *elems)
{
  LOGASSERT_TEXT(!allocMutex.isLockedByCaller(), "!allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!deallocMutex.isLockedByCaller(), "!deallocMutex.isLockedByCaller()");
  __atomic_add_fetch(&deallocStats.remReqs, 1, __ATOMIC_SEQ_CST);
  raiseRunning(&deallocStats.remServing, &deallocStats.maxRemServing);
  AllocMask freed;
  AllocRegion *regP = nullptr;
  // The count comes from a peer's message.
  Errno err = n < 0 ? E_INVAL : lockRegion(regNo, 0, PurposeRemoteDealloc, &regP);
  if (err == E_NOENT)
    err = 1;
  if (err == E_OK)
  {
    LOGASSERT_TEXT(regP != nullptr, "regP != __null");
    if (!regP->isOwnerLocal() || regP->isBeingDeleted())
      err = 1;
    else
    {
      int subblocks = 0;
      for (int i = 0; i < n; i++)
      {
        int g = diskData(elems[i].diskIndex) != nullptr ? allocFGIndex(sgP, elems[i].diskIndex) : -1;
        if (g >= 0)
          freed.setBitTrue(g);
        subblocks += elems[i].nSubblocks;
      }
      __atomic_add_fetch(&deallocStats.remElems, n, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&deallocStats.remSubblocks, subblocks, __ATOMIC_SEQ_CST);
      // The sender drops the frees once answered: their records are on
      // disk here first, else a death before the next force would leave
      // the space owned by no file.
      int forces = 0;
      err = regP->dealloc(n, elems, &forces);
      if (err != E_OK)
      {
        __atomic_add_fetch(&deallocStats.lost, n, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&deallocStats.lostSubblocks, subblocks, __ATOMIC_SEQ_CST);
      }
#ifdef KOVA_TEST_HOOKS
      else if (remoteFreesAppliedKill.goesOff())
        remoteFreesAppliedKill.abort(__FILE__, __LINE__);
#endif
    }
    regP->unlock();
  }
  if (__atomic_load_n(&nCursorsAccessed, __ATOMIC_SEQ_CST) > 0 && freed.mask != 0)
  {
    allocMutex.acquire();
    if (nCursorsAccessed > 0)
      checkCursorAccess(freed);
    allocMutex.release();
  }
  if (err == 1)
    __atomic_add_fetch(&deallocStats.remNotOwner, 1, __ATOMIC_SEQ_CST);
  else if (err != E_OK)
    __atomic_add_fetch(&deallocStats.remErrors, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&deallocStats.remServing, 1, __ATOMIC_SEQ_CST);
  return err;
}

// ---- Frees logged with the change that released the space

void FreeWithChange::prepareFrees(StripeGroup *sgP, const fsDiskAddr *addrsP, int n)
{
  if (begin(sgP, n))
    for (int i = 0; i < n; i++)
      add(addrsP[i]);
  ready();
}

bool FreeWithChange::begin(StripeGroup *sgP, int nAddrs)
{
  LOGASSERT_TEXT(mapP == nullptr && nAdded == 0, "a FreeWithChange is prepared once");
  SGAllocSet *sP = sgP->allocSetP.get();
  LogFile *logP = sgP->logFileP.get();
  if (sP == nullptr || logP == nullptr || sgP->isPanicked() || nAddrs < 1)
    return false;
  // Room for every replica of every address; without memory they are
  // left to the queue.
  const int64_t need = static_cast<int64_t>(nAddrs) * RepDiskAddr::MAX_REPLICAS;
  if (need > InlineRuns)
  {
    if (need > (1 << 20))
      return false;
    heapRuns.reset(new (std::nothrow) deallocFuncshipElement[static_cast<size_t>(need)]);
    heapOwners.reset(new (std::nothrow) Owner[static_cast<size_t>(need)]);
    if (heapRuns == nullptr || heapOwners == nullptr)
    {
      heapRuns.reset();
      heapOwners.reset();
      return false;
    }
    runsP = heapRuns.get();
    ownersP = heapOwners.get();
    runCap = static_cast<int>(need);
  }
  setP = sP;
  lfP = logP;
  return true;
}

void FreeWithChange::add(const fsDiskAddr &a)
{
  nAdded++;
  if (setP == nullptr)
    return;
  StripeGroup *sgP = setP->sgP;
  int nRep = a.isOK() && !a.isDITTO() ? a.nValidDiskAddrs : 0;
  if (nRep < 1 || nRep > RepDiskAddr::MAX_REPLICAS || sgP->isPanicked())
    return;
  int pool = SGAllocSet::diskPoolId(sgP, a.da[0].getDiskNum());
  for (int i = 1; i < nRep; i++)
    if (SGAllocSet::diskPoolId(sgP, a.da[i].getDiskNum()) != pool)
      return;
  if (pool < 0)
    return;
  // One pool's map: the first address's.  Replicas in other pools are
  // left to the queue.
  if (mapP == nullptr)
  {
    Errno err = E_OK;
    SGAllocMap *mP = setP->accessAllocMapByIndex(pool & 0xFFFF, fShared, &err);
    if (mP == nullptr)
      return;
    if (mP->lfP != lfP)
    {
      setP->releaseAllocMap(mP);
      return;
    }
    mapP = mP;
    mapPool = pool;
  }
  else if (pool != mapPool)
    return;
  for (int i = 0; i < nRep; i++)
    addReplica(a, i);
}

void FreeWithChange::addReplica(const fsDiskAddr &a, int i)
{
  SGAllocMap *mP = mapP;
  // A replica on a disk that takes no frees now is left to the queue,
  // which reports what must be reported.
  const DiskAddr96 da = a.extract(i);
  const SGDiskData *dP = da.isMarker() ? nullptr : mP->diskData(da.getDiskNum() - 1);
  if (dP == nullptr || dP->status == NotInUse || dP->status == BeingFormatted || dP->status == BeingAdded ||
      changeFreeDiskGoing(dP->status) || !mP->diskInPool(dP) || nRuns >= runCap)
    return;
  deallocFuncshipElement e{};
  RegionId regNo = NoRegion;
  AllocMask freed;
  if (mP->deallocReplicaElement(a, i, &e, &regNo, &freed) != E_OK)
    return;
  AllocRegion *regP = nullptr;
  if (mP->lockRegion(regNo, 0, SGAllocMap::PurposeLocalDealloc, &regP) != E_OK)
    regP = nullptr;
  // A region no node owns (as every region is after a restart, the old
  // files' space in them) is taken here: a free left to the queue waits
  // for the region's owner, after the change that released the space is
  // on disk, and the daemon's death in between leaves it owned by no file.
  // A region another node owns stays with the queue.
  if (regP != nullptr && !regP->isOwnerLocal() && !regP->isOwnerRemote())
  {
    regP->unlock();
    regP = nullptr;
  }
  if (regP == nullptr && mP->ownRegionForFrees(regNo, &regP) != E_OK)
    return;
  AllocSegment *segP = nullptr;
  if (!regP->isOwnerLocal() || regP->isBeingDeleted() || static_cast<int64_t>(dP->allocSegNum) >= mP->validSegments ||
      regP->getAllocSegmentP(dP->allocSegNum, 1, &segP) != E_OK || segP == nullptr)
  {
    regP->unlock();
    return;
  }
  // The runs of one segment go in one record.
  int k = 0;
  while (k < nParts && parts[k].segP != segP)
    k++;
  if (k == nParts)
  {
    // Each segment's changes of free space on its own: the segments of
    // two regions share disks, and a region is told only of its own.
    DeltaPerDisk *dP = nullptr;
    if (nParts < MaxParts)
    {
      mP->deallocMutex.acquire();
      dP = mP->deltaList.getDeltaPerDisk(mP->nDisks());
      mP->deallocMutex.release();
    }
    if (dP == nullptr)
    {
      regP->unlock();
      return;
    }
    regP->pin();
    parts[nParts++] = Part{};
    parts[k].regP = regP;
    parts[k].segP = segP;
    parts[k].deltaP = dP;
  }
  regP->unlock();
  Part &p = parts[k];
  if (p.count == MaxPartRuns)
    return;
  p.groups.mask |= freed.mask;
  p.count++;
  runsP[nRuns] = e;
  ownersP[nRuns++] = Owner{nAdded - 1, i, k};
}

void FreeWithChange::ready()
{
  if (mapP == nullptr)
    return;
  // Each part's runs together, in the order they were added.
  int at = 0;
  for (int k = 0; k < nParts; k++)
  {
    parts[k].first = at;
    at += parts[k].count;
  }
  if (nParts > 1)
  {
    std::unique_ptr<deallocFuncshipElement[]> runs(new (std::nothrow) deallocFuncshipElement[static_cast<size_t>(nRuns)]);
    std::unique_ptr<Owner[]> owners(new (std::nothrow) Owner[static_cast<size_t>(nRuns)]);
    if (runs == nullptr || owners == nullptr)
    {
      // Without memory to order them all are left to the queue.
      for (int k = 0; k < nParts; k++)
        parts[k].segP = nullptr;
      return;
    }
    int next[MaxParts];
    for (int k = 0; k < nParts; k++)
      next[k] = parts[k].first;
    for (int r = 0; r < nRuns; r++)
    {
      const int to = next[ownersP[r].part]++;
      runs[to] = runsP[r];
      owners[to] = ownersP[r];
    }
    for (int r = 0; r < nRuns; r++)
    {
      runsP[r] = runs[r];
      ownersP[r] = owners[r];
    }
  }
  // The data present now, so that the hold need not read it, and the log
  // space of each record reserved; a part without either is left.
  const int elemLen = deallocLogElementLen(setP->sgP->sgDesc.diskAddrSize);
  for (int k = 0; k < nParts; k++)
  {
    Part &p = parts[k];
    bool present = false;
    if (p.segP->access(AllocRegion::lkXW, 1, 1, nullptr) == E_OK)
    {
      present = true;
      p.segP->release();
    }
    if (present && lfP->reserve(AllocSegDeallocLogRec, p.count * elemLen, 1) == E_OK)
      p.varLen = p.count * elemLen;
    else
      p.segP = nullptr;
  }
}

bool FreeWithChange::hold()
{
  // A segment another thread has for a moment (its own allocation or
  // change, as removes running side by side do) is tried again a few
  // times, never waited for here: the holder may wait for this change.
  // The caller waits with its updates given up (waitForBusy) and tries
  // again until nothing is missed so: on a busy machine a holder may keep
  // a segment through any number of tries, and a part left to the queue
  // is lost with a death before the queue settles.  A part that cannot
  // be held at all goes to the queue.
  if (holds++ == 0)
    for (int k = 0; k < nParts; k++)
      if (parts[k].segP != nullptr)
        parts[k].segP->giveBackWhenTriggered();
  if (nParts > 0 && ((holds == 1 && AllocSegment::showBusyOnce()) ||
                     (holds <= CompoundTail::BusyTries && changeFreesBusyLong.goesOffStanding())))
  {
    for (int k = 0; k < nParts; k++)
      parts[k].busy = !parts[k].held && !parts[k].appended && parts[k].segP != nullptr;
    return false;
  }
  bool any = false;
  for (int round = 0; round < HoldRounds; round++)
  {
    bool missing = false;
    any = false;
    for (int k = 0; k < nParts; k++)
    {
      Part &p = parts[k];
      if (!p.held && !p.appended && p.segP != nullptr)
      {
        p.held = p.segP->holdForChangeFrees(&p.busy);
        p.busy = p.busy && !p.held;
        missing = missing || !p.held;
      }
      any = any || p.held;
    }
    if (!missing)
      break;
    sched_yield();
  }
  return any;
}

bool FreeWithChange::missedBusy() const
{
  for (int k = 0; k < nParts; k++)
    if (parts[k].busy)
      return true;
  return false;
}

void FreeWithChange::waitForBusy()
{
  // A segment whose data cannot be read again is left to the queue, as
  // one that was never present.
  for (int k = 0; k < nParts; k++)
    if (parts[k].busy && !parts[k].held && !parts[k].segP->waitUntilFree())
    {
      parts[k].busy = false;
      parts[k].segP = nullptr;
    }
}

Errno FreeWithChange::append(int64_t *lastLsnP)
{
  int last = -1;
  for (int k = 0; k < nParts; k++)
    if (parts[k].held)
      last = k;
  Errno err = E_OK;
  for (int k = 0; k <= last && err == E_OK; k++)
  {
    Part &p = parts[k];
    if (!p.held)
      continue;
    // The append takes the reservation whatever its outcome.
    err = p.segP->appendChangeFrees(runsP + p.first, p.count, p.deltaP, k == last ? EndCompoundRec : ContCompoundRec,
                                    &p.freed, &p.lsn);
    p.varLen = 0;
    p.appended = err == E_OK;
    if (err == E_OK)
      *lastLsnP = appendedLsn = p.lsn;
  }
  // The compound has ended (or failed): its updates end and the segments
  // let the runs go, to be taken again once the log is past their record.
  for (int k = 0; k < nParts; k++)
  {
    Part &p = parts[k];
    if (!p.held)
      continue;
    p.segP->releaseChangeFrees(p.appended ? p.lsn : 0, p.freed, p.deltaP);
    p.held = false;
    if (p.appended)
    {
      int sub = 0;
      for (int i = 0; i < p.count; i++)
        sub += runsP[p.first + i].nSubblocks;
      __atomic_add_fetch(&mapP->regionStats.freed, p.count, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&mapP->regionStats.freedSubblocks, sub, __ATOMIC_SEQ_CST);
    }
  }
  return err;
}

void FreeWithChange::release()
{
  for (int k = 0; k < nParts; k++)
  {
    Part &p = parts[k];
    if (p.held)
    {
      p.segP->releaseChangeFrees(0, p.freed, p.deltaP);
      p.held = false;
    }
  }
}

void FreeWithChange::finish()
{
  release();
  AllocMask freedGroups;
  bool any = false;
  for (int k = 0; k < nParts; k++)
  {
    Part &p = parts[k];
    if (p.varLen > 0 && lfP != nullptr)
    {
      lfP->releaseReservation(AllocSegDeallocLogRec, p.varLen, 1);
      p.varLen = 0;
    }
    if (p.appended)
    {
      freedGroups.mask |= p.groups.mask;
      any = true;
    }
    if (p.regP != nullptr)
    {
      p.regP->lock(0);
      p.regP->unpin();
      p.regP->unlock();
      p.regP = nullptr;
    }
  }
  if (mapP == nullptr)
    return;
  // As after any free: cursors that found nothing in these failure groups
  // look again.
  if (any && __atomic_load_n(&mapP->nCursorsAccessed, __ATOMIC_SEQ_CST) > 0)
  {
    mapP->allocMutex.acquire();
    if (mapP->nCursorsAccessed > 0)
      mapP->checkCursorAccess(freedGroups);
    mapP->allocMutex.release();
  }
  mapP->deallocMutex.acquire();
  for (int k = 0; k < nParts; k++)
    if (parts[k].deltaP != nullptr)
    {
      mapP->deltaList.freeDeltaPerDisk(parts[k].deltaP);
      parts[k].deltaP = nullptr;
    }
  mapP->deallocMutex.release();
  setP->releaseAllocMap(mapP);
  mapP = nullptr;
}

void FreeWithChange::renew()
{
  finish();
  for (Part &p : parts)
    p = Part{};
  nParts = 0;
  nAdded = 0;
  nRuns = 0;
  holds = 0;
  heapRuns.reset();
  heapOwners.reset();
  runsP = inlineRuns;
  ownersP = inlineOwners;
  runCap = InlineRuns;
  setP = nullptr;
  lfP = nullptr;
  mapPool = -1;
  appendedLsn = 0;
}

Errno FreeWithChange::forceLog()
{
  if (appendedLsn == 0 || lfP == nullptr)
    return E_OK;
  return lfP->forceIfOpen(appendedLsn);
}

void FreeWithChange::split(const fsDiskAddr &a, fsDiskAddr *freedP, fsDiskAddr *leftP, int index) const
{
  *freedP = a;
  *leftP = a;
  freedP->nValidDiskAddrs = 0;
  leftP->nValidDiskAddrs = 0;
  int nRep = a.isOK() ? a.nValidDiskAddrs : 0;
  for (int i = 0; i < nRep && i < RepDiskAddr::MAX_REPLICAS; i++)
  {
    bool done = false;
    for (int r = 0; r < nRuns && !done; r++)
      done = ownersP[r].addr == index && ownersP[r].replica == i && parts[ownersP[r].part].appended;
    fsDiskAddr *toP = done ? freedP : leftP;
    toP->da[toP->nValidDiskAddrs++] = a.da[i];
  }
}

bool FreeWithChange::leftToQueue(const fsDiskAddr &a, int index) const
{
  if (!a.isOK() || a.isDITTO())
    return false;
  fsDiskAddr freed, left;
  split(a, &freed, &left, index);
  return left.nValidDiskAddrs > 0;
}
