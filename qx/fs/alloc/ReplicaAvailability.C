// Replica availability of a placed block (ReplicaAvailability.h).
#include "qx/fs/alloc/ReplicaAvailability.h"

#include <errno.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Stale-copy answers in a row for one disk after which the disk is passed
// over: a fresh copy is taken each time, so only a descriptor that keeps
// disagreeing with itself (a pool bitmap naming a disk of another pool)
// gets there.
const int MaxStaleRetries = 8;

bool mayHoldBlocks(const SGDiskData *dP) { return dP->status == InUse || dP->status == Replacement; }

bool holdsKind(const SGDiskData *dP, int kind) { return kind == 1 ? dP->holdsData != 0 : dP->holdsMetadata != 0; }

// The disk record of a replica, null when it names no disk.
const SGDiskData *replicaDisk(const StripeGroupDesc &desc, const DiskAddr96 &da)
{
  return da.isMarker() ? nullptr : desc.getDiskData(da.getDiskNum());
}

void clearBit(Bitmap *mapP, int i)
{
  Bit old;
  if (i >= 0 && i < mapP->size)
    (void)mapP->setToZero(i, &old);
}

// The pool's disks of the kind (data or metadata) in *mapP, cleared first;
// descMutex held.  A pool the descriptor does not hold leaves it empty.
void copyPoolDisks(const StripeGroupDesc &desc, int32_t poolId, int kind, Bitmap *mapP)
{
  mapP->setAllToZero();
  const Bitmap *srcP = nullptr;
  if (desc.curFmtVersion <= 900)
    srcP = kind == 1 ? desc.dataDisksBitmapP : desc.metadataDisksBitmapP;
  else if (desc.poolDataP != nullptr && poolId >= 0 && (poolId & 0xFFFF) < desc.maxSGPoolItems)
  {
    const SGPoolData &p = desc.poolDataP[poolId & 0xFFFF];
    srcP = kind == 1 ? p.dataDisksBitmapP : p.metadataDisksBitmapP;
  }
  if (srcP == nullptr)
    return;
  for (int i = 0; i < mapP->size && i < srcP->size; i++)
    if (srcP->testBit(i))
    {
      Bit old;
      (void)mapP->setToOne(i, &old);
    }
}

// Clears from *mapP every disk of the failure group of the disk dP (only
// the disk itself when it has no group); descMutex held.
void clearFailureGroup(const StripeGroupDesc &desc, const SGDiskData *dP, Bitmap *mapP)
{
  for (int j = 0; j < desc.nDiskDataItems && j < mapP->size; j++)
  {
    const SGDiskData *oP = desc.diskDataPP[j];
    if (oP == dP || (oP != nullptr && dP->fgIndex >= 0 && oP->fgIndex == dP->fgIndex))
      clearBit(mapP, j);
  }
}

}  // namespace

Errno AllocReplica(StripeGroup *sgP, int32_t poolId, int kind, const fsDiskAddr &addr, int noUnavailable,
                   int requireOK, Bitmap *candidatesP, DiskAddr96 *outP, int64_t *lsnP, int restricted)
{
  *outP = *DiskAddr96::invalidDiskAddrP;
  int staleDisk = -1, staleCount = 0;
  // A disk passed over because the map holding its free space could not
  // be read: with no disk left, that is the answer, not a lack of space.
  Errno unreadable = E_OK;
  for (;;)
  {
    const int i = candidatesP->findRandomOneBit();
    if (i < 0)
      return unreadable != E_OK ? unreadable : E_NOSPC;
    const StripeGroupDesc &desc = sgP->sgDesc;
    const SGDiskData *dP = desc.getDiskData(i + 1);
    Errno err;
    if (dP == nullptr || !mayHoldBlocks(dP) || (noUnavailable && dP->availability == DiskUnavailable) ||
        (requireOK && dP->availability != DiskAvailable))
      err = 217;
    else if (!holdsKind(dP, kind == 1 ? 1 : 2))
      err = E_NOSPC;
    else if (kind == 3)
    {
      *outP = DiskAddr96(static_cast<uint32_t>(i + 1),
                         static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(dP->inode0Sector))));
      return E_OK;
    }
    else
    {
      BaseAllocMap *allocP = getAllocP(sgP);
      if (allocP == nullptr)
        return KovaErrno(ENOSYS);
      SGDescCache *copyP = nullptr;
      if ((err = sgP->acquireSGCopy(&copyP)) != E_OK)
        return err;
      const int32_t pool = restricted ? desc.diskPoolId(dP) : poolId;
      if (restricted)
        err = allocP->allocRestricted(copyP, pool, i, addr.nSubblocks, kind == 1 ? 1 : 0, outP, lsnP);
      else
        err = allocP->allocReplica(copyP, pool, addr, i, addr.nSubblocks, kind == 1 ? 1 : 0, outP, lsnP);
      sgP->releaseSGCopy(copyP);
    }
    if (err == E_OK)
      return E_OK;
    if (err == E_CONFIGCHANGE)
    {
      staleCount = i == staleDisk ? staleCount + 1 : 1;
      staleDisk = i;
      if (staleCount < MaxStaleRetries)
        continue;  // the same candidates against the current copy
    }
    if (MapUnreadable(err))
      unreadable = err;
    clearBit(candidatesP, i);
  }
}

Errno CheckFsDaAvailability(StripeGroup *sgP, int32_t poolId, const fsDiskAddr &addr, int kind, int allowRecovering,
                            Bitmap **scratchPP, int *replicaIndexP, DiskAddr96 *newReplicaP, int64_t *lsnP)
{
  *replicaIndexP = -1;
  const StripeGroupDesc &desc = sgP->sgDesc;
  const int n = addr.nValidDiskAddrs < RepDiskAddr::MAX_REPLICAS ? addr.nValidDiskAddrs : RepDiskAddr::MAX_REPLICAS;
  for (int r = 0; r < n; r++)
  {
    const SGDiskData *dP = replicaDisk(desc, addr.da[r]);
    if (dP != nullptr &&
        (dP->availability == DiskAvailable || (allowRecovering && dP->availability != DiskUnavailable)))
      return E_OK;
  }
  if (scratchPP == nullptr)
    return E_NOBALAVAIL;
  // A log position word for a caller that keeps none.
  int64_t unwanted = 0;
  if (lsnP == nullptr)
    lsnP = &unwanted;
  for (int r = 0; r < n; r++)
  {
    sgP->descMutex.acquire();
    const int bits = desc.nDiskDataItems > 0 ? desc.nDiskDataItems : 1;
    Bitmap *mapP = *scratchPP == nullptr ? newBitmap(bits, ZeroBit) : reuseBitmap(*scratchPP, bits, ZeroBit);
    *scratchPP = mapP;
    if (mapP == nullptr || mapP->bitsP == nullptr)
    {
      sgP->descMutex.release();
      return E_NOMEM;
    }
    copyPoolDisks(desc, poolId, kind, mapP);
    for (int o = 0; o < n; o++)
    {
      const SGDiskData *oP = o == r ? nullptr : replicaDisk(desc, addr.da[o]);
      if (oP != nullptr && desc.diskPoolId(oP) == (desc.curFmtVersion > 900 ? poolId : 0) && mayHoldBlocks(oP))
        clearFailureGroup(desc, oP, mapP);
    }
    sgP->descMutex.release();
    if (AllocReplica(sgP, poolId, kind, addr, 1, allowRecovering ? 0 : 1, mapP, newReplicaP, lsnP, 0) == E_OK)
    {
      *replicaIndexP = r;
      return E_OK;
    }
  }
  return E_NO_REPLICA_REPLACED;
}

bool BlockCanRemainOnDisk(StripeGroup *sgP, int32_t poolId, int kind, int diskIndex)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  const SGDiskData *dP = desc.getDiskData(diskIndex + 1);
  return dP != nullptr && mayHoldBlocks(dP) && holdsKind(dP, kind) && desc.diskPoolId(dP) == poolId;
}

Errno AllocNewReplica(StripeGroup *sgP, int32_t poolId, const fsDiskAddr &addr, int kind, int nGood,
                      Bitmap **scratchPP, DiskAddr96 *outP, int64_t *lsnP, int restricted)
{
  StripeGroupDesc &desc = sgP->sgDesc;
  if (*scratchPP == nullptr)
  {
    sgP->descMutex.acquire();
    Bitmap *mapP = newBitmap(desc.nDiskDataItems > 0 ? desc.nDiskDataItems : 1, OneBit);
    if (mapP == nullptr || mapP->bitsP == nullptr)
    {
      sgP->descMutex.release();
      delete mapP;
      return E_NOMEM;
    }
    *scratchPP = mapP;
    if (restricted)
    {
      mapP->setAllToZero();
      for (int i = 0; i < mapP->size && i < desc.nDiskDataItems; i++)
        if (desc.diskDataPP[i] != nullptr && desc.diskDataPP[i]->status == Replacement)
        {
          Bit old;
          (void)mapP->setToOne(i, &old);
        }
    }
    else
    {
      // The pool's disks of the kind outside the groups of the replicas
      // that may stay.
      copyPoolDisks(desc, poolId, kind, mapP);
      for (int r = 0, good = 0; r < addr.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS && good < nGood; r++)
        if (const SGDiskData *dP = replicaDisk(desc, addr.da[r]);
            dP != nullptr && BlockCanRemainOnDisk(sgP, poolId, kind, addr.da[r].getDiskNum() - 1))
        {
          clearFailureGroup(desc, dP, mapP);
          good++;
        }
    }
    sgP->descMutex.release();
  }
  Errno err = AllocReplica(sgP, poolId, kind, addr, 0, 0, *scratchPP, outP, lsnP, restricted);
  if (err == E_OK && !restricted)
  {
    sgP->descMutex.acquire();
    if (const SGDiskData *dP = replicaDisk(desc, *outP); dP != nullptr)
      clearFailureGroup(desc, dP, *scratchPP);
    sgP->descMutex.release();
  }
  return err == E_NOSPC ? 219 : err;
}

bool MapUnreadable(Errno err) { return err == E_NO_REPLICA || err == E_DATA_LOST; }
