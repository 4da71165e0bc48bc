// Storing a child indirect block's new address in its parent (or in the
// inode when the parent is the top of the tree) under a pointer-change
// record, for blocks that moved, were copied or were cleared.  The frees
// a caller hands in (a destroy's, of the cleared block's data) end the
// change's compound record: a replay has the cleared pointer and the
// frees or neither.
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/FreesTail.h"
#include "qx/fs/metadata/NewSpaceTail.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint IndirectChildPtrForceAndKill("IndirectChildPtrForceAndKill",
                                          "Force log and kill daemon after spooling indirect block pointer update "
                                          "records");

Errno FileMetadata::updateChildPointer(int indLevel, int64_t indIndex, RepDiskAddr da, FreesTail *tailP,
                                       NewSpaceTail *allocP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LogFile *logP = sg->logFileP.get();
  LogReservation rsv34(logP, FilePtrChange2LogRec);
  LogReservation rsv41(logP, SnapIndirectPtrChange2LogRec);
  Errno err = rsv34.take(1);
  if (err == E_OK)
    err = rsv41.take(1);
  if (err != E_OK)
    return err;
  // Nothing to hold (or a replica the tail could not look at): logged
  // ahead now, before any record names the address.
  bool allocLeft = allocP != nullptr && allocP->pending();
  if (allocP != nullptr && !allocLeft && (err = allocP->commitRest()) != E_OK)
    return err;

  acquireIndAccessFlag();
  LOGASSERT_TEXT(indLevel >= 1 && indLevel < inode.getIndirectionLevel(), "indLevel < inode.indirectionLevel");
  indBlockDesc *ibdP = nullptr;
  err = accessParentIndBlock(indLevel + 1, indIndex, 0, &ibdP);
  if (err == E_OK)
  {
    err = makeIndBufferValid(ibdP);
    if (err != E_OK)
      releaseIndirectBlock(ibdP);
  }
  if (err != E_OK)
  {
    releaseIndAccessFlag();
    return err;
  }

  const int parentLevel = indLevel + 1;
  const int parentFanout = indFanout(parentLevel);
  const int64_t parentIndex = ibdP->getIndIndex();
  const int32_t ptrnum = static_cast<int32_t>(indIndex - parentIndex * static_cast<int64_t>(parentFanout));
  LOGASSERT_TEXT(ptrnum >= 0 && ptrnum < parentFanout, "ptrnum >= 0 && ptrnum < parentFanout");

  const bool inInode = ibdP == pseudoIbdP.get();
  UpdateLogger *loggerP = inInode ? &inodeLogger : &ibdP->indLogger;
  // The frees' segments are held before the slot changes: one another
  // thread has (or whose data the page pool took back) is waited for with
  // the update given up, and the hold tried again, as often as it is
  // missed so (left to the queue, the frees followed the change only once
  // it was on disk, and a death in between left the blocks owned by no
  // file).
  bool withTail = false, allocHeld = false;
  for (int allocTries = 1;;)
  {
    if (inInode)
      err = inodeLogger.beginUpdate(logP, FileInodeBlock, &inodeDAm, nullptr, 0, 0);
    else
      err = ibdP->indLogger.beginUpdate(logP, FileIndirectBlock, &inodeDAm, &ibdP->assignedIndDA, indBlockSectors(d),
                                        0);
    if (err != E_OK)
    {
      releaseIndirectBlock(ibdP);
      releaseIndAccessFlag();
      return err;
    }
    // The new place's allocation, taken in memory only, goes in this
    // change's compound: logged ahead, another thread's force and a death
    // before the change left it taken by no file.  Where its segments
    // stay busy or cannot be held it is logged ahead after all.
    if (allocLeft && !allocHeld)
    {
      allocHeld = allocP->hold();
      if (!allocHeld)
      {
        loggerP->cancelUpdate();
        const bool again = allocP->missedBusy() && allocTries++ < CompoundTail::BusyTries;
        if (again)
          allocP->waitForBusy();
        else
        {
          allocLeft = false;
          err = allocP->commitRest();
        }
        if (err != E_OK)
        {
          releaseIndirectBlock(ibdP);
          releaseIndAccessFlag();
          return err;
        }
        continue;
      }
    }
    withTail = tailP != nullptr && tailP->hold();
    if (tailP == nullptr || !tailP->missedBusy())
      break;
    if (withTail)
      tailP->release();
    withTail = false;
    if (allocHeld)
      allocP->release();
    allocHeld = false;
    loggerP->cancelUpdate();
    tailP->waitForBusy();
  }

  DiskAddrContainer dac;
  blockEntries(this, ibdP, &dac);
  if (!da.putIntoArray(&dac, ptrnum, inode.maxMetadataReplicas))
  {
    if (withTail)
      tailP->release();
    if (allocHeld)
      allocP->release();
    loggerP->cancelUpdate();
    releaseIndirectBlock(ibdP);
    releaseIndAccessFlag();
    // Nothing stored names the address: no record for the allocation to
    // go with.
    return allocLeft ? allocP->commitRest() : E_OK;
  }

  setInodeDirtyAndVerify(0);
  const int recType = withTail || allocHeld ? BeginCompoundRec : SingleLogRec;
  int64_t lsn = 0;
  if (inInode)
  {
    LOGASSERT_TEXT(inodeDAm.recDA.isOK() && !inodeDAm.recDA.isDITTO(), "inodeDAm.getDiskAddr().isALLOC()");
    LOGASSERT_TEXT(inode.maxDataReplicas > 0 && inode.maxDataReplicas <= 2,
                   "inode.maxDataReplicas > 0 && inode.maxDataReplicas <= MAX_REPLICAS");
    inode.objectVersion++;
    err = logP->append(FilePtrChange2LogRec, recType, 0, 0, &lsn, "r2842r", &inodeDAm.recDA,
                       static_cast<int>(inodeDAm.nSectors), static_cast<long long>(inode.objectVersion), ptrnum,
                       static_cast<int>(inode.maxMetadataReplicas), &da);
    if (err == E_OK)
      rsv34.used();
  }
  else
  {
    markIndDirty(ibdP);
    LOGASSERT_TEXT(fP->getSnapId() == 0 || (inodeDAm.recDA.isOK() && !inodeDAm.recDA.isDITTO()),
                   "(ofP->getSnapId() == ((SGSnapId) 0)) || (inodeDAm.getDiskAddr().isALLOC())");
    LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
    err = logP->append(SnapIndirectPtrChange2LogRec, recType, 0, 0, &lsn, "r244r2842r",
                       static_cast<const RepDiskAddr *>(&ibdP->assignedIndDA), indBlockSectors(d),
                       static_cast<int>(fP->getInodeNum()), static_cast<int>(fP->getSnapId()), &inodeDAm.recDA,
                       parentLevel, static_cast<long long>(parentIndex), ptrnum,
                       static_cast<int>(inode.maxMetadataReplicas), &da);
    if (err == E_OK)
      rsv41.used();
  }
  int64_t lastLsn = lsn;
  if (err == E_OK && allocHeld)
    err = withTail ? allocP->appendContinued(&lastLsn) : allocP->append(&lastLsn);
  if (allocHeld)
    allocP->release();
  if (err == E_OK && withTail)
    err = tailP->append(&lastLsn);
  if (withTail)
    tailP->release();
  if (err != E_OK)
  {
    loggerP->cancelUpdate();
    releaseIndirectBlock(ibdP);
    releaseIndAccessFlag();
    return err;
  }
  loggerP->endUpdate(lsn, lastLsn, 1);

  if (IndirectChildPtrForceAndKill.goesOff())
  {
    if (lastLsn != 0)
      (void)logP->force(lastLsn);
    IndirectChildPtrForceAndKill.abort(__FILE__, __LINE__);
  }
  releaseIndirectBlock(ibdP);
  releaseIndAccessFlag();
  return E_OK;
}
