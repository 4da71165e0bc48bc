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

// The record of an allocation in a segment's map, as appendAllocRecord
// writes it.
LogRecordType allocRecordType(const SGAllocMap *mP, RegionId regNo)
{
  if (mP->checkCovers(regNo))
    return AllocSegAllocCheckLogRec;
  return mP->sgP->sgDesc.diskAddrSize == 12 ? AllocSegAlloc12LogRec : AllocSegAllocLogRec;
}

}  // namespace

void AllocWithChange::prepare(StripeGroup *sg, const fsDiskAddr &a)
{
  finish();
  sgP = sg;
  addr = a;
  appendedParts = 0;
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
    setP->releaseAllocMap(mP);
    return;
  }
  bool taken = false;
  const LogRecordType type = allocRecordType(mP, regNo);
  if (mP->newSpaceSegment(regP, e, &segP) == E_OK && segP != nullptr)
  {
    segP->mutex.acquire();
    taken = segP->oneNewSpaceRun(e.diskIndex, static_cast<int>(e.allocSubblock), e.nSubblocks);
    segP->mutex.release();
  }
  if (taken && sgP->logFileP->reserve(type, 0, 1) == E_OK)
  {
    regP->pin();
    parts[nParts++] = Part{mP, regP, segP, e.diskIndex, static_cast<int>(e.allocSubblock), e.nSubblocks, type};
    regP->unlock();
    return;
  }
  regP->unlock();
  setP->releaseAllocMap(mP);
}

bool AllocWithChange::hold()
{
  bool any = false;
  for (int round = 0; round < HoldRounds; round++)
  {
    bool missing = false;
    any = false;
    for (int k = 0; k < nParts; k++)
    {
      Part &p = parts[k];
      if (!p.held && p.lsn == 0)
      {
        p.held = p.segP->holdForChangeFrees();
        // Logged meanwhile (the segment's data dropped): nothing to add.
        if (p.held && !p.segP->oneNewSpaceRun(p.disk, p.first, p.count))
        {
          p.segP->releaseNewSpaceHold(0);
          p.held = false;
          p.lsn = -1;
        }
        missing = missing || (!p.held && p.lsn == 0);
      }
      any = any || p.held;
    }
    if (!missing)
      break;
    sched_yield();
  }
  return any;
}

Errno AllocWithChange::append(int64_t *lastLsnP)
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
    err = p.segP->appendNewSpace(p.disk, p.first, p.count, k == last ? EndCompoundRec : ContCompoundRec, &p.lsn);
    p.reserveType = -1;
    if (err == E_OK)
    {
      *lastLsnP = p.lsn;
      appendedParts++;
    }
    else
      p.lsn = 0;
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
    if (p.reserveType >= 0)
      sgP->logFileP->releaseReservation(p.reserveType, 0, 1);
    p.regP->lock(0);
    p.regP->unpin();
    p.regP->unlock();
    sgP->allocSetP->releaseAllocMap(p.mapP);
    p = Part{};
  }
  nParts = 0;
}
