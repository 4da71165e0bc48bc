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

Errno copyReplicas(StripeGroup *sgP, const fsDiskAddr &from, const fsDiskAddr &to, Buffer **scratchPP,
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
  if (err != E_OK)
  {
    *readErrP = err;
    return err;
  }
  return sgP->writeRepDAExt(to, to.nSubblocks * perSubblock, *scratchPP, 2, 0, inodeNum, blockNum);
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

Errno BufferDesc::repairBuffer(FSOperation *, const SGPoolIdList &pools, int repairFlags, int stripeHint,
                               Buffer **scratchPP, fsDiskAddr *brokenDAP, int64_t allocSize)
{
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  StripeGroup *sgPtr = sgP.get();
  fsDiskAddr newDA, copyDA, allocDA, freeDA;
  int64_t lsn = 0;
  Errno result = E_OK;
  bool givenUp = false;

  brokenDAP->setNULL();
  deallocSurplus();
  if (assigned.isNULL() || assigned.isBroken() || assigned.isDITTO())
    return E_OK;
  if (IB_sanHyperAllocated.get(m.inode.summaryBits) && allocSize > 0)
    LOGASSERT_TEXT(calcEOFOffset(allocSize, 1) != 0, "calcEOFOffset(allocSize, 1) != 0");
  else
    LOGASSERT_TEXT(calcEOFOffset() != 0, "calcEOFOffset() != 0");
  LOGASSERT_TEXT(fileP->inodeLk.obj_status == LkObj::valid, "inodeLk.obj_status == LkObj::valid");

  const int kind = m.metadataFile ? BlockKindMetadata : BlockKindData;
  FileAllocator *metadataAllocP = nullptr;
  FileAllocator *dataAllocP = kind == BlockKindData ? m.getDataAllocP() : nullptr;
  FileAllocator **slotP = kind == BlockKindData ? &dataAllocP : &metadataAllocP;
  fsDiskAddr old = assigned;
  old.nSubblocks = assigned.nSubblocks;
  Errno perr = PrepareRepair(sgPtr, pools, repairFlags, kind, old, m.getCurrentDataReplicas(), stripeHint, &newDA,
                             &copyDA, &allocDA, &freeDA, slotP, &lsn, &m);
  LOGASSERT_TEXT(metadataAllocP == nullptr, "metadataAllocP == __null");
  // An allocator the decision took is the file's from now on; one the
  // file got meanwhile wins and the decision's is released.
  if (kind == BlockKindData && dataAllocP != nullptr && dataAllocP != m.getDataAllocP() &&
      !m.useDataAllocator(dataAllocP))
    sgPtr->freeFileAllocator(dataAllocP);
  if (IsFatalRepairError(repairFlags, perr, &result))
    return perr;
  if (!RepairHoldsReplicas(copyDA) && RepairSameAddr(newDA, old) && !addrDirty)
    goto finish;

  LOGASSERT_TEXT(fileP->inodeFlushHolder == LkObj::myWriterId(),
                 "ofP->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  if (!RepairSameAddr(newDA, old) && updatePending())
  {
    LOGASSERT_TEXT(!assigned.da[0].isPhantom(), "!assigned.getPhantom(0)");
    if (Errno err = flushBuffer(1); err != E_OK)
    {
      result = err;
      goto finish;
    }
  }
  // The new replicas' allocation is on disk before anything names them.
  if (RepairHoldsReplicas(allocDA) && lsn != 0)
    if (LogFile *lfP = sgPtr->logFileP.get(); lfP != nullptr)
      if (Errno err = lfP->force(lsn); err != E_OK)
      {
        result = err;
        goto finish;
      }
  if (Errno err = repairCopy(old, newDA, copyDA, scratchPP, repairFlags, &givenUp); err != E_OK)
  {
    result = err;
    goto finish;
  }
  if (givenUp)
  {
    giveBack(sgPtr, &allocDA, 0);
    *brokenDAP = old;
    newDA.setNULL();
    newDA.setBroken();
    newDA.nSubblocks = 0;
  }
  if (!RepairSameAddr(newDA, synched))
  {
    if (Errno err = m.updateDataBlockDiskAddr(bufferdataBlockNum, &synched, newDA, 0, nullptr, nullptr, nullptr);
        err != E_OK)
    {
      result = err;
      goto finish;
    }
    if (addrDirty)
      (void)m.deallocDiskAddr(synched, -1, 0);
    assigned = newDA;
    assigned.nSubblocks = newDA.nSubblocks;
    synched = assigned;
    synched.nSubblocks = assigned.nSubblocks;
    addrDirty = 0;
    clearSynchedStale();
  }
  // The map names newDA: the space it holds is no longer new, and what it
  // dropped is free.
  allocDA.setNULL();
  giveBack(sgPtr, &freeDA, -1);

finish:
  giveBack(sgPtr, &allocDA, 0);
  return result;
}

// The data of the block on the replicas of newDA that need it (copyDA),
// from memory when the buffer holds the whole block, else from old's
// replicas; a dirty buffer goes to every replica of newDA.  *givenUpP when
// an unreadable block was given up under REPAIR_DISCARD_UNREADABLE.
Errno BufferDesc::repairCopy(const fsDiskAddr &old, const fsDiskAddr &newDA, const fsDiskAddr &copyDA,
                             Buffer **scratchPP, int repairFlags, bool *givenUpP)
{
  FileMetadata &m = ofP.get()->metadata;
  StripeGroup *sgPtr = sgP.get();
  const bool dirty = __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0;
  const bool copy = RepairHoldsReplicas(copyDA);
  if (!dirty && !copy)
    return E_OK;
  if (newDA.nValidDiskAddrs > 0 && newDA.da[0].isPhantom())
    return E_OK;
  const bool inMemory = dataValid && blockOffset == 0 && bufferOffset == 0 &&
                        validBufferLength >= newDA.nSubblocks * subblockSize();
  if (inMemory)
    return repairWriteFromMemory(old, dirty ? newDA : copyDA, newDA);
  if (copy)
  {
    Errno readErr = E_OK;
    Errno err = missedUpdateOf(copyReplicas(sgPtr, old, copyDA, scratchPP, &readErr,
                                            static_cast<int>(ofP.get()->getInodeNum()), bufferdataBlockNum),
                               copyDA, newDA);
    if ((readErr == KovaErrno(EIO) || readErr == KovaErrno(ETIMEDOUT)) && (repairFlags & REPAIR_DISCARD_UNREADABLE) &&
        mayGiveUp(sgPtr, old))
    {
      becameClean();
      *givenUpP = true;
      return E_OK;
    }
    if (err == E_DISK_UNAVAIL)
      err = m.logMissingUpdate(static_cast<int>(IF_dataUpdateMiss), 0);
    if (err != E_OK)
      return err;
    if (!dirty)
      return E_OK;
  }
  return repairWriteFromMemory(old, newDA, newDA);
}
