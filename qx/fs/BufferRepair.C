// The repair of one cached data block (BufferDesc::repairBuffer) and the
// copy of a block between replicated addresses (copyReplicas).
//
// A block's replicas change in this order, so that a crash leaves at worst
// unreferenced new replicas: the placement decision allocates (logged),
// the log is forced past the allocation, the data goes to the new
// replicas, the block map is changed, and only then are the old replicas
// freed.  Every way out after the decision gives back what it allocated
// and did not commit.
#include <errno.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/BufferRepair.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

void giveBack(StripeGroup *sgP, fsDiskAddr *daP, int64_t lsn)
{
  if (RepairHoldsReplicas(*daP))
    if (BaseAllocMap *allocP = getAllocP(sgP); allocP != nullptr)
      (void)allocP->dealloc(*daP, lsn, 0);
  daP->setNULL();
}

// 218 on an address with fewer replicas than the block wants is a disk
// missing for the rest: a missed update, not a lost block.
Errno missedUpdateOf(Errno err, const fsDiskAddr &written, const fsDiskAddr &wanted)
{
  if (err == E_NO_REPLICA && written.nValidDiskAddrs < wanted.nValidDiskAddrs)
    return E_DISK_UNAVAIL;
  return err;
}

// Whether an unreadable block may be given up: a single replica, or every
// replica on a disk being emptied.
bool mayGiveUp(StripeGroup *sgP, const fsDiskAddr &old)
{
  if (old.nValidDiskAddrs <= 1)
    return true;
  for (int i = 0; i < old.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
  {
    const SGDiskData *dP = old.da[i].isMarker() ? nullptr : sgP->sgDesc.getDiskData(old.da[i].getDiskNum());
    if (dP == nullptr || dP->status != BeingEmptied)
      return false;
  }
  return true;
}

}  // namespace

Errno readReplicasForCopy(StripeGroup *sgP, const fsDiskAddr &from, const fsDiskAddr &to, Buffer **scratchPP,
                          Errno *readErrP, int inodeNum, int64_t blockNum)
{
  *readErrP = E_OK;
  const StripeGroupDesc *d = sgP->getSGDescP();
  const int perSubblock = d->getSectorsPerSubblock();
  const int fullBlock = d->fullBlockSize;
  const int ss = sectorSizeOrDefault(d->sectorSize);
  if (perSubblock <= 0 || fullBlock <= 0 || from.nSubblocks < 1 ||
      static_cast<int64_t>(from.nSubblocks) * perSubblock * ss > fullBlock || to.nSubblocks != from.nSubblocks)
    return E_INVAL;
  if (*scratchPP == nullptr)
  {
    *scratchPP = newBuffer(fullBlock, btData, 1, nullptr, 0, 0);
    if (*scratchPP == nullptr)
      return E_NOMEM;
  }
  Errno err = sgP->readRepDAExt(from, from.nSubblocks * perSubblock, *scratchPP, 0, 0, inodeNum, blockNum, nullptr,
                                nullptr);
  *readErrP = err;
  return err;
}

Errno writeCopiedReplicas(StripeGroup *sgP, const fsDiskAddr &to, Buffer *scratchP, int inodeNum, int64_t blockNum)
{
  const int perSubblock = sgP->getSGDescP()->getSectorsPerSubblock();
  return sgP->writeRepDAExt(to, to.nSubblocks * perSubblock, scratchP, 2, 0, inodeNum, blockNum);
}

Errno copyReplicas(StripeGroup *sgP, const fsDiskAddr &from, const fsDiskAddr &to, Buffer **scratchPP,
                   Errno *readErrP, int inodeNum, int64_t blockNum)
{
  if (Errno err = readReplicasForCopy(sgP, from, to, scratchPP, readErrP, inodeNum, blockNum); err != E_OK)
    return err;
  return writeCopiedReplicas(sgP, to, *scratchPP, inodeNum, blockNum);
}

// The write of the buffer's contents to target (assigned pointed there for
// the write), dataDirty restored afterwards unless the write succeeded.
Errno BufferDesc::repairWriteFromMemory(const fsDiskAddr &old, const fsDiskAddr &target, const fsDiskAddr &newDA)
{
  FileMetadata &m = ofP.get()->metadata;
  const bool wasDirty = __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0;
  becameDirty();
  const fsDiskAddr keep = assigned;
  assigned = target;
  Errno err = missedUpdateOf(writeBuffer(0), target, newDA);
  assigned = keep;
  assigned.nSubblocks = old.nSubblocks;
  if (err == E_DISK_UNAVAIL)
    err = m.logMissingUpdate(static_cast<int>(IF_dataUpdateMiss), 0);
  if (err != E_OK)
  {
    if (!wasDirty)
      becameClean();
    return err;
  }
  becameClean();
  return E_OK;
}

void giveBackRepairPlan(StripeGroup *sgP, RepairPlan *planP)
{
  giveBack(sgP, &planP->allocDA, 0);
  planP->needsWork = false;
}

Errno BufferDesc::repairBuffer(FSOperation *, const SGPoolIdList &pools, int repairFlags, int stripeHint,
                               Buffer **scratchPP, fsDiskAddr *brokenDAP, int64_t allocSize)
{
  brokenDAP->setNULL();
  RepairPlan plan;
  if (Errno err = repairPlace(pools, repairFlags, stripeHint, &plan, allocSize); err != E_OK || !plan.needsWork)
    return err != E_OK ? err : plan.placed;
  // The new replicas' allocation is on disk before anything names them.
  if (RepairHoldsReplicas(plan.allocDA) && plan.lsn != 0)
    if (LogFile *lfP = sgP.get()->logFileP.get(); lfP != nullptr)
      if (Errno err = lfP->force(plan.lsn); err != E_OK)
      {
        giveBackRepairPlan(sgP.get(), &plan);
        return err;
      }
  return repairCarryOut(&plan, repairFlags, scratchPP, brokenDAP);
}

Errno BufferDesc::repairPlace(const SGPoolIdList &pools, int repairFlags, int stripeHint, RepairPlan *planP,
                              int64_t allocSize)
{
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  StripeGroup *sgPtr = sgP.get();
  RepairPlan &p = *planP;

  p.needsWork = false;
  p.placed = E_OK;
  p.allocDA.setNULL();
  deallocSurplus();
  if (assigned.isNULL() || assigned.isBroken() || assigned.isDITTO())
    return E_OK;
  if (Errno err = repairKeepCachedOfLostDisk(repairFlags); err != E_OK)
    return err;
  if (IB_sanHyperAllocated.get(m.inode.summaryBits) && allocSize > 0)
    LOGASSERT_TEXT(calcEOFOffset(allocSize, 1) != 0, "calcEOFOffset(allocSize, 1) != 0");
  else
    LOGASSERT_TEXT(calcEOFOffset() != 0, "calcEOFOffset() != 0");
  LOGASSERT_TEXT(fileP->inodeLk.obj_status == LkObj::valid, "inodeLk.obj_status == LkObj::valid");

  const int kind = m.metadataFile ? BlockKindMetadata : BlockKindData;
  FileAllocator *metadataAllocP = nullptr;
  FileAllocator *dataAllocP = kind == BlockKindData ? m.getDataAllocP() : nullptr;
  FileAllocator **slotP = kind == BlockKindData ? &dataAllocP : &metadataAllocP;
  p.old = assigned;
  p.old.nSubblocks = assigned.nSubblocks;
  p.lsn = 0;
  Errno perr = PrepareRepair(sgPtr, pools, repairFlags, kind, p.old, m.getCurrentDataReplicas(), stripeHint, &p.newDA,
                             &p.copyDA, &p.allocDA, &p.freeDA, slotP, &p.lsn, &m);
  LOGASSERT_TEXT(metadataAllocP == nullptr, "metadataAllocP == __null");
  // An allocator the decision took is the file's from now on; one the
  // file got meanwhile wins and the decision's is released.
  if (kind == BlockKindData && dataAllocP != nullptr && dataAllocP != m.getDataAllocP() &&
      !m.useDataAllocator(dataAllocP))
    sgPtr->freeFileAllocator(dataAllocP);
  if (IsFatalRepairError(repairFlags, perr, &p.placed))
  {
    p.allocDA.setNULL();
    return perr;
  }
  if (!RepairHoldsReplicas(p.copyDA) && RepairSameAddr(p.newDA, p.old) && !addrDirty)
  {
    giveBack(sgPtr, &p.allocDA, 0);
    return E_OK;
  }

  LOGASSERT_TEXT(fileP->inodeFlushHolder == LkObj::myWriterId(),
                 "ofP->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  if (!RepairSameAddr(p.newDA, p.old) && updatePending())
  {
    LOGASSERT_TEXT(!assigned.da[0].isPhantom(), "!assigned.getPhantom(0)");
    if (Errno err = flushBuffer(1); err != E_OK)
    {
      giveBack(sgPtr, &p.allocDA, 0);
      return err;
    }
  }
  p.assignedThen = assigned;
  p.assignedThen.nSubblocks = assigned.nSubblocks;
  p.synchedThen = synched;
  p.synchedThen.nSubblocks = synched.nSubblocks;
  p.addrDirtyThen = addrDirty;
  p.needsWork = true;
  return E_OK;
}

// Nothing changed the block's addresses since the decision, and no logged
// update waits that the move would have had to flush first.
bool BufferDesc::repairStillPlanned(const RepairPlan &plan) const
{
  if (!plan.needsWork || !RepairSameAddr(assigned, plan.assignedThen) || !RepairSameAddr(synched, plan.synchedThen) ||
      addrDirty != plan.addrDirtyThen)
    return false;
  return RepairSameAddr(plan.newDA, plan.old) || !updatePending();
}

Errno BufferDesc::repairCarryOut(RepairPlan *planP, int repairFlags, Buffer **scratchPP, fsDiskAddr *brokenDAP)
{
  RepairPlan &p = *planP;
  bool givenUp = false;

  brokenDAP->setNULL();
  LOGASSERT_TEXT(repairStillPlanned(p), "repairStillPlanned(plan)");
  p.needsWork = false;
  Errno err = repairCopy(p.old, p.newDA, p.copyDA, scratchPP, repairFlags, &givenUp);
  return repairCommit(planP, err, givenUp, brokenDAP);
}

bool BufferDesc::repairCopiesOnDisk(const RepairPlan &plan) const
{
  if (__atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0 || !RepairHoldsReplicas(plan.copyDA))
    return false;
  if (plan.newDA.nValidDiskAddrs > 0 && plan.newDA.da[0].isPhantom())
    return false;
  return !repairSourceInMemory(plan.newDA);
}

Errno BufferDesc::repairCarryOutCopied(RepairPlan *planP, int repairFlags, Errno readErr, Errno copyErr,
                                       fsDiskAddr *brokenDAP)
{
  RepairPlan &p = *planP;
  bool givenUp = false;

  brokenDAP->setNULL();
  LOGASSERT_TEXT(repairStillPlanned(p), "repairStillPlanned(plan)");
  p.needsWork = false;
  Errno err = repairCopyOutcome(p.old, p.newDA, p.copyDA, readErr, copyErr, repairFlags, &givenUp);
  // Made dirty since the copy began (the module changes a cached block
  // without its lock): every new replica gets the changed data, as a
  // buffer dirty from the start would have.
  if (err == E_OK && !givenUp && __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0)
    err = repairWriteFromMemory(p.old, p.newDA, p.newDA);
  return repairCommit(planP, err, givenUp, brokenDAP);
}

// What follows a block's copy: on an error the new replicas given back;
// the block map changed to newDA (or to the broken address for a block
// given up) and the replicas dropped freed.
Errno BufferDesc::repairCommit(RepairPlan *planP, Errno copyErr, bool givenUp, fsDiskAddr *brokenDAP)
{
  FileMetadata &m = ofP.get()->metadata;
  StripeGroup *sgPtr = sgP.get();
  RepairPlan &p = *planP;

  if (copyErr != E_OK)
  {
    giveBack(sgPtr, &p.allocDA, 0);
    return copyErr;
  }
  if (givenUp)
  {
    giveBack(sgPtr, &p.allocDA, 0);
    *brokenDAP = p.old;
    p.newDA.setNULL();
    p.newDA.setBroken();
    p.newDA.nSubblocks = 0;
  }
  if (!RepairSameAddr(p.newDA, synched))
  {
    if (Errno err = m.updateDataBlockDiskAddr(bufferdataBlockNum, &synched, p.newDA, 0, nullptr, nullptr, nullptr);
        err != E_OK)
    {
      giveBack(sgPtr, &p.allocDA, 0);
      return err;
    }
    if (addrDirty)
      (void)m.deallocDiskAddr(synched, -1, 0);
    adoptCommittedAddr(p.newDA);
  }
  // The map names newDA: the space it holds is no longer new, and what it
  // dropped is free.
  p.allocDA.setNULL();
  giveBack(sgPtr, &p.freeDA, -1);
  return p.placed;
}

bool BufferDesc::repairSourceInMemory(const fsDiskAddr &newDA) const
{
  return dataValid && blockOffset == 0 && bufferOffset == 0 && validBufferLength >= newDA.nSubblocks * subblockSize();
}

// A block whose every replica is on a disk deleted as lost is not lost
// while the cache holds all of it (written by a cleaner or a sync just
// before its disk went): flushed from memory as a dirty block would be,
// which puts it on new space on the disks that stay and commits that
// address.  A block only partly in memory is left to be given up.
Errno BufferDesc::repairKeepCachedOfLostDisk(int repairFlags)
{
  StripeGroup *sgPtr = sgP.get();
  if ((repairFlags & REPAIR_DELETED_DISKS) == 0 || !assigned.chkBroken(sgPtr) || !repairSourceInMemory(assigned) ||
      ioState != BufferNoIO || (assigned.nValidDiskAddrs > 0 && assigned.da[0].isPhantom()))
    return E_OK;
  const bool wasDirty = __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0;
  const fsDiskAddr before = assigned;
  const bool addrDirtyBefore = addrDirty;
  if (!wasDirty)
    becameDirty();
  Errno err = flushBuffer(1);
  TRACE_X(TRACE_fs, 1, 0x42524b31, "repairPlace: inode %u block %lld of a lost disk kept from memory, err %d\n",
          ofP->getInodeNum(), static_cast<long long>(bufferdataBlockNum), static_cast<int>(err));
  if (err == E_OK)
    return E_OK;
  // Not moved (no new space was taken): the block is as before and the
  // decision gives it up.  Once new space was taken, the block stays
  // dirty for the next flush, as any block whose write failed.
  if (!RepairSameAddr(assigned, before) || addrDirty != addrDirtyBefore)
    return err;
  if (!wasDirty && __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0)
    becameClean();
  return err == E_NO_REPLICA || err == E_DATA_LOST ? E_OK : err;
}

// The result of a copy from old's replicas to copyDA: an unreadable block
// given up under REPAIR_DISCARD_UNREADABLE (*givenUpP), a replica missed
// for want of its disk recorded in the inode.
Errno BufferDesc::repairCopyOutcome(const fsDiskAddr &old, const fsDiskAddr &newDA, const fsDiskAddr &copyDA,
                                    Errno readErr, Errno copyErr, int repairFlags, bool *givenUpP)
{
  Errno err = missedUpdateOf(copyErr, copyDA, newDA);
  if ((readErr == KovaErrno(EIO) || readErr == KovaErrno(ETIMEDOUT)) && (repairFlags & REPAIR_DISCARD_UNREADABLE) &&
      mayGiveUp(sgP.get(), old))
  {
    becameClean();
    *givenUpP = true;
    return E_OK;
  }
  if (err == E_DISK_UNAVAIL)
    err = ofP.get()->metadata.logMissingUpdate(static_cast<int>(IF_dataUpdateMiss), 0);
  return err;
}

// The data of the block on the replicas of newDA that need it (copyDA),
// from memory when the buffer holds the whole block, else from old's
// replicas; a dirty buffer goes to every replica of newDA.  *givenUpP when
// an unreadable block was given up under REPAIR_DISCARD_UNREADABLE.
Errno BufferDesc::repairCopy(const fsDiskAddr &old, const fsDiskAddr &newDA, const fsDiskAddr &copyDA,
                             Buffer **scratchPP, int repairFlags, bool *givenUpP)
{
  StripeGroup *sgPtr = sgP.get();
  const bool dirty = __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0;
  const bool copy = RepairHoldsReplicas(copyDA);
  if (!dirty && !copy)
    return E_OK;
  if (newDA.nValidDiskAddrs > 0 && newDA.da[0].isPhantom())
    return E_OK;
  if (repairSourceInMemory(newDA))
    return repairWriteFromMemory(old, dirty ? newDA : copyDA, newDA);
  if (copy)
  {
    Errno readErr = E_OK;
    Errno err = copyReplicas(sgPtr, old, copyDA, scratchPP, &readErr, static_cast<int>(ofP.get()->getInodeNum()),
                             bufferdataBlockNum);
    err = repairCopyOutcome(old, newDA, copyDA, readErr, err, repairFlags, givenUpP);
    if (err != E_OK || *givenUpP || !dirty)
      return err;
  }
  return repairWriteFromMemory(old, newDA, newDA);
}
