// The repair's placement decision for one address (RepairPlacement.h).
#include "qx/fs/alloc/RepairPlacement.h"

#include <errno.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/ReplicaAvailability.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/Trace.h"

TriggerPoint forceRebalanceTrigger("forceRebalance", "Force restripe -b to move all blocks");

namespace {

bool repairMayHold(const SGDiskData *dP) { return dP->status == InUse || dP->status == Replacement; }

const SGDiskData *repairDiskOf(StripeGroup *sgP, const DiskAddr96 &da)
{
  return da.isMarker() ? nullptr : sgP->sgDesc.getDiskData(da.getDiskNum());
}


// The pool's failure groups for the kind: none for a pool the table does
// not hold as valid; the file system's before storage pools.
int repairPoolGroups(const StripeGroupDesc &desc, int32_t poolId, int kind)
{
  if (desc.curFmtVersion <= 900)
    return kind == BlockKindData ? desc.nDataFailureGroups : desc.nMetadataFailureGroups;
  const int slot = poolId & 0xFFFF;
  if (poolId < 0 || desc.poolDataP == nullptr || slot >= desc.maxSGPoolItems)
    return 0;
  const SGPoolData &p = desc.poolDataP[slot];
  if (p.poolId != poolId || p.poolStatus == PoolNotInUse)
    return 0;
  return kind == BlockKindData ? p.nDataFGs : p.nMetadataFGs;
}

// What a block placed on `placed` disks when an allocation failed with
// allocErr counts as: no new replica at all 28, replicas short of the
// pool's groups 220, else 219.  An allocation that failed only because the
// map could not be read has its own error counted already: no shortage.
Errno repairShortfall(const StripeGroupDesc &desc, int32_t poolId, int kind, int placed, Errno allocErr)
{
  if (MapUnreadable(allocErr))
    return E_OK;
  return placed == 0 ? E_NOSPC : placed < repairPoolGroups(desc, poolId, kind) ? 220 : 219;
}

// The block's pool: the data pool of the file's inode, -1 when its index
// names no pool; pool 0 for metadata and before storage pools.
int32_t repairBlockPool(const StripeGroupDesc &desc, int kind, const FileMetadata *fileP)
{
  if (kind != BlockKindData)
    return 0;
  const int idx = fileP->getDataPoolIndex();
  if (desc.curFmtVersion <= 900)
    return idx == 0 ? 0 : -1;
  if (idx < 0 || desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems)
    return -1;
  const SGPoolData &p = desc.poolDataP[idx];
  return p.poolStatus == PoolNotInUse || p.poolId < 0 ? -1 : p.poolId;
}

void repairAppend(fsDiskAddr *daP, const DiskAddr96 &r)
{
  if (daP->nValidDiskAddrs < RepDiskAddr::MAX_REPLICAS)
    daP->append(r);
}

void repairSetBroken(fsDiskAddr *daP)
{
  daP->setNULL();
  daP->setBroken();
  daP->nSubblocks = 0;
}

// Carries a flag of the old address's first replica onto every replica.
void repairCarryFlags(fsDiskAddr *daP, uint32_t flags)
{
  if (daP->isBroken())
    return;
  for (int i = 0; i < daP->nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
    daP->da[i] = DiskAddr96(static_cast<uint32_t>(daP->da[i].getDiskNum()) | daP->da[i].getFlags() | flags,
                            daP->da[i].getSector());
}

void repairGiveBack(StripeGroup *sgP, fsDiskAddr *daP)
{
  BaseAllocMap *allocP = getAllocP(sgP);
  if (daP->nValidDiskAddrs > 0 && !daP->isBroken() && allocP != nullptr)
    (void)allocP->dealloc(*daP, 0, 0);
  const uint8_t n = daP->nSubblocks;
  daP->setNULL();
  daP->nSubblocks = n;
}

bool repairFatal(int flags, Errno err) { return ErrorSeverity(flags, err) == 7; }

}  // namespace

bool RepairPoolListed(const SGPoolIdList &pools, int32_t poolId)
{
  if (pools.poolIdsP == nullptr)
    return false;
  if (pools.nPools == 1 && pools.poolIdsP[0] == AllPoolsId)
    return true;
  for (int i = 0; i < pools.nPools && i < SGPoolIdList::MaxPools; i++)
    if (pools.poolIdsP[i] == poolId)
      return true;
  return false;
}

const char *BlockKindName(int kind)
{
  switch (kind)
  {
    case BlockKindData: return "BlockKindData";
    case BlockKindMetadata: return "BlockKindMetadata";
    case BlockKindInode0: return "BlockKindInode0";
    default: return "BlockKind?";
  }
}

bool ReplaceOrAppendDA(fsDiskAddr *addrP, const DiskAddr96 &oldDA, const DiskAddr96 &newDA)
{
  for (int i = 0; i < addrP->nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
    if (addrP->da[i].sameLocation(oldDA))
    {
      addrP->replace(i, newDA);
      return true;
    }
  repairAppend(addrP, newDA);
  return false;
}

Errno PrepareRepair(StripeGroup *sgP, const SGPoolIdList &pools, int repairFlags, int kind, const fsDiskAddr &oldDARef,
                    int nWanted, int stripeHint, fsDiskAddr *newDAP, fsDiskAddr *copyDAP, fsDiskAddr *allocDAP,
                    fsDiskAddr *freeDAP, FileAllocator **allocPP, int64_t *lsnP, FileMetadata *fileP)
{
  const bool forced = forceRebalanceTrigger.goesOffStanding();
  const fsDiskAddr oldDA = oldDARef;  // the outputs may be the caller's copy of it
  fsDiskAddr *outs[] = {newDAP, copyDAP, allocDAP, freeDAP};
  for (fsDiskAddr *o : outs)
  {
    o->setNULL();
    o->nSubblocks = oldDA.nSubblocks;
  }
  int64_t unwantedLsn = 0;
  if (lsnP == nullptr)
    lsnP = &unwantedLsn;
  const StripeGroupDesc &desc = sgP->sgDesc;
  Errno result = E_OK;
  uint32_t inodeFlags = 0;
  Bitmap *scratchP = nullptr;
  FileAllocator *tempAllocP = nullptr;
  int flags = repairFlags;
  int32_t pool = 0;
  bool allocFailed = false;
  Errno allocErr = E_OK;  // a failed allocation's own error

  if (kind != BlockKindData && kind != BlockKindMetadata && kind != BlockKindInode0)
    return E_INVAL;
  if (kind == BlockKindData && (fileP == nullptr || !fileP->isInodeValid()))
    return E_INVAL;
  if (nWanted < 1 || nWanted > RepDiskAddr::MAX_REPLICAS)
    return E_INVAL;
  if (sgP->panicked)
  {
    result = E_PANIC;
    goto finish;
  }
  {
    const uint32_t latest = (flags & REPAIR_MISSED_UPDATES) ? sgP->getLatestFailureConfigVersion(oldDA) : 0;
    pool = repairBlockPool(desc, kind, fileP);

    // Rebalancing: the allocator places the whole block again.
    if (allocPP == nullptr || kind == BlockKindInode0)
      flags &= ~REPAIR_REBALANCE;
    if ((flags & REPAIR_REBALANCE) && RepairPoolListed(pools, pool))
    {
      FileAllocator *aP = *allocPP;
      if (aP == nullptr)
      {
        Errno gerr = E_OK;
        aP = sgP->getFileAllocator(pool, kind == BlockKindData ? 1 : 0, 1, &gerr);
        if (aP == nullptr)
        {
          result = gerr != E_OK ? gerr : E_NOMEM;
          goto finish;
        }
        if (kind == BlockKindData)
          *allocPP = aP;
        else
          tempAllocP = aP;
      }
      Errno aerr = forced ? aP->alloc(nWanted, oldDA.nSubblocks, 2, newDAP, lsnP)
                          : aP->realloc(oldDA, nWanted, 2, stripeHint, newDAP, lsnP);
      if (aerr == E_OK && newDAP->nValidDiskAddrs > 0)
      {
        newDAP->nSubblocks = oldDA.nSubblocks;
        if (newDAP->nSubblocks == oldDA.nSubblocks && *static_cast<RepDiskAddr *>(newDAP) == oldDA)
          goto finish;
        const int nOld = oldDA.nValidDiskAddrs, nNew = newDAP->nValidDiskAddrs;
        int n = nOld < nWanted ? nOld : nWanted;
        n = n < nNew ? n : nNew;
        for (int i = 0; i < n; i++)
          if (oldDA.da[i] != newDAP->da[i])
          {
            repairAppend(copyDAP, newDAP->da[i]);
            repairAppend(allocDAP, newDAP->da[i]);
            repairAppend(freeDAP, oldDA.da[i]);
          }
        for (int i = n; i < nNew; i++)
        {
          repairAppend(copyDAP, newDAP->da[i]);
          repairAppend(allocDAP, newDAP->da[i]);
        }
        for (int i = n; i < nOld && i < RepDiskAddr::MAX_REPLICAS; i++)
          repairAppend(freeDAP, oldDA.da[i]);
        goto finish;
      }
      if (aerr == E_OK)
        aerr = E_NOSPC;  // an allocator that placed nothing
      if (repairFatal(flags, aerr) && aerr != E_NOSPC)
      {
        result = aerr;
        goto finish;
      }
      newDAP->setNULL();
      newDAP->nSubblocks = oldDA.nSubblocks;
      result = (aerr == E_NOSPC || aerr == 220 || aerr == 221) ? 221 : E_NOBALAVAIL;
      inodeFlags |= IF_unbalanced;
    }

    if ((flags & ~REPAIR_REBALANCE) == 0)
    {
      *newDAP = oldDA;
      goto finish;
    }

    // Whether replicas on disks that may not hold the block move.
    bool move = false;
    const int nOld = oldDA.isBroken() ? 0 : oldDA.nValidDiskAddrs;
    if (flags & REPAIR_REPLACE_DISKS)
    {
      for (int i = 0; i < nOld; i++)
        if (const SGDiskData *dP = repairDiskOf(sgP, oldDA.da[i]); dP != nullptr && dP->status == BeingReplaced)
          move = true;
    }
    else if (kind == BlockKindData)
    {
      if (flags & REPAIR_REPLICATION)
        move = true;
      else if (flags & REPAIR_EXPOSED)
      {
        move = true;
        for (int i = 0; i < nOld; i++)
          if (const SGDiskData *dP = repairDiskOf(sgP, oldDA.da[i]); dP != nullptr && repairMayHold(dP))
            move = false;
      }
    }
    else
      move = (flags & (REPAIR_EXPOSED | REPAIR_REPLICATION)) != 0;
    if ((flags & REPAIR_POOL_PLACEMENT) && RepairPoolListed(pools, pool))
      for (int i = 0; i < nOld; i++)
        if (const SGDiskData *dP = repairDiskOf(sgP, oldDA.da[i]); dP != nullptr && desc.diskPoolId(dP) != pool)
          move = true;

    if ((flags & REPAIR_DELETED_DISKS) && oldDA.chkBroken(sgP))
    {
      repairSetBroken(newDAP);
      *freeDAP = oldDA;
      if (freeDAP->isBroken())
        freeDAP->setNULL();
      result = E_DATA_LOST;
      goto finish;
    }

    // The working address: one replica per failure group with
    // replication; a replica naming no disk of the table is left out (it
    // cannot be read nor freed).
    fsDiskAddr work, dups;
    work.nSubblocks = dups.nSubblocks = oldDA.nSubblocks;
    {
      fsDiskAddr known;
      known.nSubblocks = oldDA.nSubblocks;
      for (int i = 0; i < nOld; i++)
        if (repairDiskOf(sgP, oldDA.da[i]) != nullptr)
          known.append(oldDA.da[i]);
      if (flags & REPAIR_REPLICATION)
        known.extractDupReplicasInFGs(sgP, work, dups);
      else
        work = known;
    }
    for (int i = 0; i < dups.nValidDiskAddrs; i++)
      repairAppend(freeDAP, dups.da[i]);
    int surplus = (flags & REPAIR_REPLICATION) ? nWanted - work.nValidDiskAddrs : 0;

    for (int i = 0; i < work.nValidDiskAddrs; i++)
    {
      const DiskAddr96 &r = work.da[i];
      const SGDiskData *dP = repairDiskOf(sgP, r);
      if (surplus < 0 && (!repairMayHold(dP) || work.nValidDiskAddrs - i <= -surplus))
      {
        repairAppend(freeDAP, r);
        surplus++;
      }
      else if (move && !BlockCanRemainOnDisk(sgP, pool, kind, r.getDiskNum() - 1))
      {
        if (!allocFailed)
        {
          DiskAddr96 n;
          Errno aerr = AllocNewReplica(sgP, pool, work, kind, nWanted, &scratchP, &n, lsnP,
                                       (flags & REPAIR_REPLACE_DISKS) ? 1 : 0);
          if (aerr == E_OK)
          {
            repairAppend(newDAP, n);
            repairAppend(copyDAP, n);
            repairAppend(allocDAP, n);
          }
          else
          {
            allocFailed = true;
            allocErr = aerr;
            (void)IsFatalRepairError(flags, aerr, &result);
          }
        }
        repairAppend(freeDAP, r);
      }
      else if ((flags & REPAIR_MISSED_UPDATES) && dP->availability == DiskRecovering &&
               !(latest != 0 && static_cast<uint32_t>(dP->failureConfigVersion) == latest))
      {
        repairAppend(newDAP, r);
        repairAppend(copyDAP, r);
      }
      else if ((flags & REPAIR_DELETED_DISKS) && dP->status == BeingEmptied)
        repairAppend(freeDAP, r);
      else if ((flags & REPAIR_DELETED_DISKS) && dP->status == ReferencesBeingRemoved)
      {
      }
      else
      {
        repairAppend(newDAP, r);
        if ((flags & REPAIR_MISSED_UPDATES) && fileP != nullptr && dP->availability == DiskUnavailable)
          (void)IsFatalRepairError(
            flags, fileP->logMissingUpdate((flags & REPAIR_METADATA_BLOCK) ? IF_metaUpdateMiss : IF_dataUpdateMiss, 0),
            &result);
      }
    }

    while (surplus > 0 && !allocFailed)
    {
      DiskAddr96 n;
      Errno aerr = AllocNewReplica(sgP, pool, work, kind, nWanted, &scratchP, &n, lsnP, 0);
      if (aerr != E_OK)
      {
        allocFailed = true;
        allocErr = aerr;
        (void)IsFatalRepairError(flags, aerr, &result);
        break;
      }
      repairAppend(newDAP, n);
      repairAppend(copyDAP, n);
      repairAppend(allocDAP, n);
      surplus--;
    }

    if (allocFailed)
    {
      inodeFlags |= IF_illReplicated;
      (void)IsFatalRepairError(flags, repairShortfall(desc, pool, kind, newDAP->nValidDiskAddrs, allocErr), &result);
    }
    // A fatal error of an allocation above stops here too: the check below
    // would otherwise replace it and keep what was allocated.
    if (repairFatal(flags, result))
      goto finish;

    if (newDAP->nValidDiskAddrs > 0)
    {
      int idx = -1;
      DiskAddr96 n;
      Errno cerr = CheckFsDaAvailability(sgP, pool, *newDAP, kind, (flags & REPAIR_MISSED_UPDATES) ? 1 : 0, &scratchP,
                                         &idx, &n, lsnP);
      (void)IsFatalRepairError(flags, cerr, &result);
      if (idx >= 0 && idx < newDAP->nValidDiskAddrs)
      {
        const DiskAddr96 old = newDAP->da[idx];
        newDAP->replace(idx, n);
        (void)ReplaceOrAppendDA(copyDAP, old, n);
        if (ReplaceOrAppendDA(allocDAP, old, n))
        {
          // Allocated by this very call: never part of the block.
          fsDiskAddr gone;
          gone.nSubblocks = oldDA.nSubblocks;
          gone.append(old);
          repairGiveBack(sgP, &gone);
        }
        else
          repairAppend(freeDAP, old);
      }
    }
    else
    {
      repairSetBroken(newDAP);
      result = E_DATA_LOST;
    }
  }

finish:
  if (oldDA.nValidDiskAddrs > 0 && !oldDA.isBroken())
    if (const uint32_t carried = oldDA.da[0].getFlags() & (DA_FLAG_PREALLOC | DA_FLAG_SAN); carried != 0)
      for (fsDiskAddr *o : outs)
        repairCarryFlags(o, carried);
  if (inodeFlags != 0 && fileP != nullptr)
    (void)IsFatalRepairError(flags, fileP->forceInodeFlags(static_cast<int>(inodeFlags), 0, 1), &result);
  delete scratchP;
  if (repairFatal(flags, result))
  {
    if (kind != BlockKindInode0)
      repairGiveBack(sgP, allocDAP);
    allocDAP->setNULL();
    freeDAP->setNULL();
  }
  if (tempAllocP != nullptr)
    sgP->freeFileAllocator(tempAllocP);
  TRACE_X(TRACE_fs, 3, 0x50524550, "PrepareRepair: kind %d flags 0x%x new %d copy %d alloc %d free %d err %d\n", kind,
          repairFlags, newDAP->nValidDiskAddrs, copyDAP->nValidDiskAddrs, allocDAP->nValidDiskAddrs,
          freeDAP->nValidDiskAddrs, static_cast<int>(result));
  return result;
}
