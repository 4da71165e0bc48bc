// The pool maps' side of new space taken in memory only
// (AllocSegmentNewSpace.C): finding the segment that holds a replica, the
// commit of an address before a block map names it, and the free of such
// space with no record.
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"

namespace {

bool anyNewSpace(const int32_t *countP)
{
  return __atomic_load_n(countP, __ATOMIC_SEQ_CST) != 0;
}

// Runs fn on the segment in memory holding replica i of a, the region
// pinned and unlocked meanwhile.  E_OK also when no run of that replica
// can be uncommitted: none in the pool's map, or its region or segment not
// in memory here (whatever drops them logs their runs first).  An error
// when that cannot be told: the replica names no disk of a pool or no run
// of its map, or its region could not be locked.  The caller must not
// take the replica's allocation as logged then.
template <typename Fn>
Errno onReplicaSegment(SGAllocSet *setP, const fsDiskAddr &a, int i, Fn fn)
{
  const int pool = SGAllocSet::diskPoolId(setP->sgP, a.da[i].getDiskNum());
  if (pool < 0)
    return E_INVAL;
  Errno err = E_OK;
  SGAllocMap *mP = setP->accessAllocMapByIndex(pool & 0xFFFF, fShared, &err);
  if (mP == nullptr)
    return err != E_OK ? err : E_INVAL;
  deallocFuncshipElement e{};
  RegionId regNo = NoRegion;
  AllocMask groups;
  AllocRegion *regP = nullptr;
  if (anyNewSpace(&mP->newSpaceRuns))
  {
    err = mP->deallocReplicaElement(a, i, &e, &regNo, &groups);
    if (err == E_OK)
      err = mP->lockRegion(regNo, 0, SGAllocMap::PurposeLocalDealloc, &regP);
    if (err == E_NOENT && regP == nullptr)
      err = E_OK;  // not in memory: nothing of it is uncommitted
  }
  if (err == E_OK && regP != nullptr)
  {
    AllocSegment *segP = nullptr;
    err = mP->newSpaceSegment(regP, e, &segP);
    if (err == E_OK && segP != nullptr)
    {
      regP->pin();
      regP->unlock();
      fn(segP, e);
      regP->lock(0);
      regP->unpin();
    }
    regP->unlock();
  }
  setP->releaseAllocMap(mP);
  return err;
}

int replicasOf(const fsDiskAddr &a)
{
  const int n = a.isOK() && !a.isDITTO() ? a.nValidDiskAddrs : 0;
  return n > RepDiskAddr::MAX_REPLICAS ? RepDiskAddr::MAX_REPLICAS : n;
}

}  // namespace

Errno SGAllocMap::newSpaceSegment(AllocRegion *regP, const deallocFuncshipElement &e, AllocSegment **segPP)
{
  LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
  *segPP = nullptr;
  if (!regP->isOwnerLocal())
    return E_OK;  // given up: its runs were logged first
  const SGDiskData *dP = diskData(e.diskIndex);
  if (dP == nullptr || static_cast<int64_t>(dP->allocSegNum) >= validSegments)
    return E_INVAL;
  const Errno err = regP->getAllocSegmentP(dP->allocSegNum, 0, segPP);
  return err == E_NOENT ? E_OK : err;  // not in memory: none of it uncommitted
}

bool SGAllocMap::freeNewSpace(AllocRegion *regP, const deallocFuncshipElement &e)
{
  if (!anyNewSpace(&newSpaceRuns))
    return false;
  AllocSegment *segP = nullptr;
  if (newSpaceSegment(regP, e, &segP) != E_OK || segP == nullptr)
    return false;
  regP->pin();
  regP->unlock();
  const bool done = segP->freeNewSpace(e.diskIndex, static_cast<int>(e.allocSubblock), e.nSubblocks);
  regP->lock(0);
  regP->unpin();
  return done;
}

Errno SGAllocSet::commitNewSpace(const fsDiskAddr &a, bool force)
{
  if (!anyNewSpace(&newSpaceRuns))
    return E_OK;
  Errno result = E_OK;
  for (int i = 0; i < replicasOf(a); i++)
  {
    const Errno found = onReplicaSegment(this, a, i, [&result, force](AllocSegment *segP, const deallocFuncshipElement &e) {
      int64_t lsn = 0;
      segP->mutex.acquire();
      Errno err = segP->commitNewSpace(e.diskIndex, static_cast<int>(e.allocSubblock), e.nSubblocks, &lsn);
      segP->mutex.release();
      if (err == E_OK && force && lsn != 0)
        err = segP->amP->lfP->force(lsn);
      if (result == E_OK)
        result = err;
    });
    // A replica whose run cannot be looked at may be uncommitted: the
    // address must not reach a block map with its allocation unlogged.
    if (result == E_OK)
      result = found;
  }
  return result;
}

bool SGAllocSet::namesNewSpace(const fsDiskAddr &a)
{
  if (!anyNewSpace(&newSpaceRuns))
    return false;
  bool names = false;
  for (int i = 0; i < replicasOf(a); i++)
    (void)onReplicaSegment(this, a, i, [&names](AllocSegment *segP, const deallocFuncshipElement &e) {
      segP->mutex.acquire();
      names = names || segP->overlapsNewSpace(e.diskIndex, static_cast<int>(e.allocSubblock), e.nSubblocks);
      segP->mutex.release();
    });
  return names;
}
