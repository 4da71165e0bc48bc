// New space's allocation logged in the compound record of the change that
// gives it its owner (AllocWithChange.h).
#include "qx/fs/alloc/AllocWithChange.h"

#include <sched.h>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The log space reserved for a run's allocation record: that of the
// longest, the online check's.  Which record the append writes is known
// only then, since a check may begin or end over the region meanwhile;
// the excess is given back after it.
const LogRecordType ReservedAllocRecord = AllocSegAllocCheckLogRec;

}  // namespace

void AllocWithChange::prepare(StripeGroup *sg, const fsDiskAddr &a)
{
  finish();
  sgP = sg;
  addr = a;
  incomplete = false;
  busyMissed = false;
  holds = 0;
  if (sgP->allocSetP.get() == nullptr || sgP->logFileP.get() == nullptr || sgP->isPanicked() || !a.isOK() ||
      a.isDITTO() || !sgP->holdsNewSpace())
    return;
  const int n = a.nValidDiskAddrs > RepDiskAddr::MAX_REPLICAS ? RepDiskAddr::MAX_REPLICAS : a.nValidDiskAddrs;
  for (int i = 0; i < n; i++)
    addReplica(i);
}

void AllocWithChange::addReplica(int i)
{
  SGAllocSet *setP = sgP->allocSetP.get();
  const int pool = SGAllocSet::diskPoolId(sgP, addr.da[i].getDiskNum());
  if (pool < 0)
    return;
  Errno err = E_OK;
  SGAllocMap *mP = setP->accessAllocMapByIndex(pool & 0xFFFF, fShared, &err);
  // A replica that cannot be looked at may be new space: the whole
  // allocation is then logged ahead of the change.
  incomplete = incomplete || mP == nullptr;
  if (mP == nullptr)
    return;
  deallocFuncshipElement e{};
  RegionId regNo = NoRegion;
  AllocMask groups;
  AllocRegion *regP = nullptr;
  AllocSegment *segP = nullptr;
  if (mP->lfP != sgP->logFileP.get() || mP->deallocReplicaElement(addr, i, &e, &regNo, &groups) != E_OK ||
      mP->lockRegion(regNo, 0, SGAllocMap::PurposeLocalDealloc, &regP) != E_OK)
  {
    incomplete = true;
    setP->releaseAllocMap(mP);
    return;
  }
  bool taken = false, overlap = false;
  const Errno segErr = mP->newSpaceSegment(regP, e, &segP);
  if (segErr == E_OK && segP != nullptr)
  {
    segP->mutex.acquire();
    overlap = segP->overlapsNewSpace(e.diskIndex, static_cast<int>(e.allocSubblock), e.nSubblocks);
    taken = overlap && segP->oneNewSpaceRun(e.diskIndex, static_cast<int>(e.allocSubblock), e.nSubblocks);
    segP->mutex.release();
  }
  incomplete = incomplete || segErr != E_OK;
  int k = 0;
  while (k < nParts && parts[k].segP != segP)
    k++;
  if (taken && sgP->logFileP->reserve(ReservedAllocRecord, 0, 1) == E_OK)
  {
    if (k == nParts)
    {
      regP->pin();
      Part &added = parts[nParts++];
      added = Part{};
      added.mapP = mP;
      added.regP = regP;
      added.segP = segP;
      mP = nullptr;  // released with the part
    }
    Part &p = parts[k];
    p.runs[p.nRuns++] = Run{e.diskIndex, static_cast<int>(e.allocSubblock), e.nSubblocks, ReservedAllocRecord};
  }
  else if (overlap)
    incomplete = true;
  regP->unlock();
  if (mP != nullptr)
    setP->releaseAllocMap(mP);
}

bool AllocWithChange::stillUncommitted(Part &p)
{
  for (int r = 0; r < p.nRuns; r++)
    if (!p.segP->oneNewSpaceRun(p.runs[r].disk, p.runs[r].first, p.runs[r].count))
    {
      p.segP->releaseNewSpaceHold(0);
      p.held = false;
      p.lsn = -1;
      return false;
    }
  return true;
}

bool AllocWithChange::hold()
{
  busyMissed = false;
  if (incomplete)
    return false;
  if (holds++ == 0 && nParts > 0 && AllocSegment::showBusyOnce())
  {
    busyMissed = true;
    return false;
  }
  // A segment another thread has for a moment is tried again a few times,
  // never waited for here: the holder may wait for this change.  The
  // caller waits with its updates given up (waitForBusy) and tries again.
  bool any = false, missing = false;
  for (int round = 0; round < HoldRounds; round++)
  {
    missing = false;
    any = false;
    for (int k = 0; k < nParts; k++)
    {
      Part &p = parts[k];
      if (!p.held && p.lsn == 0)
      {
        p.held = p.segP->holdForChangeFrees() && stillUncommitted(p);
        missing = missing || (!p.held && p.lsn == 0);
      }
      any = any || p.held;
    }
    if (!missing)
      break;
    sched_yield();
  }
  // All or none: a replica left out would be stored with its allocation
  // unlogged.
  busyMissed = missing;
  if (missing)
  {
    release();
    return false;
  }
  return any;
}

void AllocWithChange::waitForBusy()
{
  if (!busyMissed)
    return;
  for (int k = 0; k < nParts; k++)
    if (!parts[k].held && parts[k].lsn == 0)
      (void)parts[k].segP->waitUntilFree();
}

Errno AllocWithChange::append(int64_t *lastLsnP)
{
  return appendRuns(EndCompoundRec, lastLsnP);
}

Errno AllocWithChange::appendContinued(int64_t *lastLsnP)
{
  return appendRuns(ContCompoundRec, lastLsnP);
}

Errno AllocWithChange::appendRuns(int lastKind, int64_t *lastLsnP)
{
  int last = -1;
  for (int k = 0; k < nParts; k++)
    if (parts[k].held)
      last = k;
  Errno err = E_OK;
  for (int k = 0; k <= last && err == E_OK; k++)
  {
    Part &p = parts[k];
    for (int r = 0; p.held && r < p.nRuns && err == E_OK; r++)
    {
      Run &run = p.runs[r];
      const int kind = k == last && r == p.nRuns - 1 ? lastKind : ContCompoundRec;
      int64_t lsn = 0;
      LogRecordType type = 0;
      // An appended record took its own length of the reservation; one
      // refused before the log leaves it to finish().  A panic may come
      // after the record took it: the reservation is then kept, never
      // given back twice.
      err = p.segP->appendNewSpace(run.disk, run.first, run.count, kind, &lsn, &type);
      if (err == E_OK)
        sgP->logFileP->releaseExcess(static_cast<LogRecordType>(run.reserveType), type);
      if (err == E_OK || err == E_PANIC)
        run.reserveType = -1;
      if (err == E_OK)
      {
        run.logged = true;
        p.lsn = *lastLsnP = lsn;
      }
    }
  }
  release();
  return err;
}

void AllocWithChange::release()
{
  for (int k = 0; k < nParts; k++)
  {
    Part &p = parts[k];
    if (p.held)
    {
      p.segP->releaseNewSpaceHold(p.lsn > 0 ? p.lsn : 0);
      p.held = false;
    }
  }
}

Errno AllocWithChange::commitRest()
{
  release();
  if (sgP == nullptr || !addr.isOK() || addr.isDITTO())
    return E_OK;
  // A replica whose record went with the compound is no longer in an
  // uncommitted run: the commit passes over it.
  return sgP->commitNewSpace(addr, false);
}

void AllocWithChange::finish()
{
  release();
  for (int k = 0; k < nParts; k++)
  {
    Part &p = parts[k];
    for (int r = 0; r < p.nRuns; r++)
      if (p.runs[r].reserveType >= 0)
        sgP->logFileP->releaseReservation(p.runs[r].reserveType, 0, 1);
    p.regP->lock(0);
    p.regP->unpin();
    p.regP->unlock();
    sgP->allocSetP->releaseAllocMap(p.mapP);
    p = Part{};
  }
  nParts = 0;
}
