// The move of one cached data block of a defragmentation run
// (BufferDesc::defragBuffer).
//
// A block moves in this order, so that a crash leaves no space taken by
// no file: the destination reserved (in memory only), the data written
// there, the block map changed under the log with the destination's
// allocation in the same compound record, and only then the old replicas
// freed.  Every way out before the map change gives the reservation back.
#include <errno.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/BufferRepair.h"
#include "qx/fs/DefragPrepare.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint afterDefragAddrUpdate("defragBufferAfterupdateDataBlockDiskAddr",
                                   "Kill daemon after updateDataBlockDiskAddr");
TriggerPoint afterDefragDealloc("defragBufferAfterdeallocBlock", "Kill daemon after deallocBlock");
#ifdef KOVA_TEST_HOOKS
// A move from new space not yet committed: the log forced once the change
// replaced the committed place (as another thread's fsync may force it),
// then the daemon stopped, before anything settles after the change.
TriggerPoint afterReplacedChange("defragBufferReplacedForceAndKill",
                                 "Force the log and kill the daemon after a move from new space replaced the committed "
                                 "place");

void killAfterReplacedChange(StripeGroup *sgP)
{
  if (!afterReplacedChange.goesOff())
    return;
  if (LogFile *logP = sgP->logFileP.get(); logP != nullptr)
    (void)logP->force(logP->getLastLsn());
  afterReplacedChange.abort(__FILE__, __LINE__);
}

// The log forced once a moved block's map change is logged (as another
// thread's fsync may force it), then the daemon stopped: the change and
// the frees that went with it are what the replay finds.
TriggerPoint afterForcedChange("defragBufferChangeForceAndKill",
                               "Force the log and kill the daemon after a moved block's map change");

void killAfterForcedChange(StripeGroup *sgP)
{
  if (!afterForcedChange.goesOff())
    return;
  if (LogFile *logP = sgP->logFileP.get(); logP != nullptr)
    (void)logP->force(logP->getLastLsn());
  afterForcedChange.abort(__FILE__, __LINE__);
}
#endif

}  // namespace

// The block's data on the destinations: from memory when the buffer holds
// the whole block (a dirty one to every new replica, since none has its
// data yet; a clean one to the destinations only), else copied on disk
// from the source.
Errno BufferDesc::defragWrite(const fsDiskAddr &source, const DefragTargets &t, Buffer **scratchPP)
{
  FileMetadata &m = ofP.get()->metadata;
  const bool dirty = __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0;
  const bool inMemory = dataValid && ioState == BufferNoIO && blockOffset == 0 && bufferOffset == 0 &&
                        validBufferLength >= t.newDA.nSubblocks * subblockSize();
  if (inMemory)
    return repairWriteFromMemory(source, dirty ? t.newDA : t.movedDA, t.newDA);
  Errno readErr = E_OK;
  Errno err = copyReplicas(sgP.get(), source, t.movedDA, scratchPP, &readErr,
                           static_cast<int>(ofP.get()->getInodeNum()), bufferdataBlockNum);
  if (err == E_NOMEM)
    TRACE_X(TRACE_defrag, 1, 0x44464231, "defragBuffer: Could not allocate storage\n");
  if (err == E_NO_REPLICA && t.movedDA.nValidDiskAddrs < source.nValidDiskAddrs)
    err = E_DISK_UNAVAIL;
  if (err == E_DISK_UNAVAIL)
    err = m.logMissingUpdate(static_cast<int>(IF_dataUpdateMiss), 0);
  return err;
}

// The committed address a move from new space replaced, freed with the
// change where the record took it, the rest through the queue; its quota
// given back as the buffer's commit gives it (the new space carries the
// file's charge on to the destinations).
void BufferDesc::freeReplacedSynched(const FreeWithChange &withChange)
{
  fsDiskAddr freed, left;
  withChange.split(synched, &freed, &left, 0);
  if (freed.nValidDiskAddrs > 0)
    (void)sgP.get()->releaseBlockQuota(freed, ofP.get(), 0);
  if (left.nValidDiskAddrs > 0)
    (void)ofP.get()->metadata.deallocDiskAddr(left, -1, 0);
}

Errno BufferDesc::defragBuffer(FSOperation *, Buffer **scratchPP, defragData *ddP, int64_t allocSize)
{
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  StripeGroup *sgPtr = sgP.get();
  if (!assigned.isOK() || assigned.isDITTO())
    return E_OK;
  LOGASSERT_TEXT(fileP->inodeFlushHolder == LkObj::myWriterId(), "ofP->inodeFlushHolder == myWriterId()");
  // Surplus space goes first, so that the block's address has its final
  // length before anything is placed for it.
  deallocSurplus();
  const bool useAlloc = IB_sanHyperAllocated.get(m.inode.summaryBits) && allocSize > 0;
  if ((useAlloc ? calcEOFOffset(allocSize, 1) : calcEOFOffset()) == 0)
    return E_OK;
  const bool dirty = __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0;
  // A clean buffer's pending new space holds nothing the disks need, and
  // the block moves from its committed place; but when the data was
  // written to the new space and its commit is still owed (synchedStale)
  // the committed place holds old bytes, and the new space is the source.
  const bool fromSynched = addrDirty && !dirty && !synchedStale && synched.isOK();
  const fsDiskAddr source = fromSynched ? synched : assigned;

  DefragTargets t;
  int64_t lsn = 0;
  Errno err = PrepareDefrag(source, &t, &lsn, ddP);
  if (err == E_PANIC || !RepairHoldsReplicas(t.movedDA))
  {
    releaseDefragReservation(sgPtr, &t.reservedDA);
    return err == E_PANIC ? err : E_OK;
  }
  err = E_OK;
  // The buffer's logged update reaches the disk before its address moves.
  if (updatePending() && !source.da[0].isPhantom())
  {
    err = flushBuffer(1);
    // The flush committed another address than the one placed: the block
    // stays where it is for this pass.
    if (err == E_OK && !RepairSameAddr(fromSynched ? synched : assigned, source))
    {
      releaseDefragReservation(sgPtr, &t.reservedDA);
      return E_OK;
    }
  }
  if (err == E_OK && !t.newDA.da[0].isPhantom())
    err = defragWrite(source, t, scratchPP);
  // The space the map change releases is freed in its own compound
  // record: left to the deallocation queue, a force of the change and a
  // death before the queue's turn left that space taken by no file.  It
  // is the moved-from replicas when the source is the committed address;
  // when the source is new space not yet committed, the committed
  // address the change replaces (as the buffer's own commit frees it),
  // while the moved-from new space goes back in memory with no record
  // (a death gives it back anyway).  What the record cannot take (a
  // region owned elsewhere) goes to the queue, which the run settles
  // after the file.
  FreeWithChange withChange;
  fsDiskAddr oldLeft = t.oldDA;
  if (err == E_OK && !RepairSameAddr(t.newDA, synched))
  {
    const bool withMap = RepairSameAddr(source, synched);
    const bool replacesSynched = !withMap && addrDirty && synched.isOK() && !synched.isDITTO();
    if (withMap || replacesSynched)
      withChange.prepare(sgPtr, withMap ? t.oldDA : synched);
    // The destinations were taken in memory only: their allocation goes
    // in the change's compound too, so that no force between the two
    // leaves them taken by no file.
    AllocWithChange destAlloc;
    err = m.updateDataBlockDiskAddr(bufferdataBlockNum, &synched, t.newDA, 0, nullptr,
                                    withMap || replacesSynched ? &withChange : nullptr, &destAlloc);
    destAlloc.finish();
    withChange.finish();
    if (err == E_OK)
    {
      if (withMap)
      {
        fsDiskAddr freed;
        withChange.split(t.oldDA, &freed, &oldLeft, 0);
      }
      if (replacesSynched)
      {
        freeReplacedSynched(withChange);
#ifdef KOVA_TEST_HOOKS
        killAfterReplacedChange(sgPtr);
#endif
      }
      adoptCommittedAddr(t.newDA);
#ifdef KOVA_TEST_HOOKS
      killAfterForcedChange(sgPtr);
#endif
      if (afterDefragAddrUpdate.goesOffStanding())
        afterDefragAddrUpdate.abort(__FILE__, __LINE__);
    }
  }
  if (err == E_OK)
  {
    // The map names the destinations: the moved-from replicas are free
    // (a move takes no quota, so none is given back).
    if (oldLeft.nValidDiskAddrs > 0)
      (void)m.deallocDiskAddr(oldLeft, -1, 1);
    t.reservedDA.setNULL();
  }
  releaseDefragReservation(sgPtr, &t.reservedDA);
  if (afterDefragDealloc.goesOffStanding())
    afterDefragDealloc.abort(__FILE__, __LINE__);
  TRACE_X(TRACE_defrag, 1, 0x44464232, "defragBuffer: inode %u block %lld moved %d err %d\n",
          static_cast<unsigned>(fileP->getInodeNum()), static_cast<long long>(bufferdataBlockNum),
          t.movedDA.nValidDiskAddrs, static_cast<int>(err));
  return err;
}
