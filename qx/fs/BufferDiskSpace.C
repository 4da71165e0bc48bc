// The disk space of a buffer: synched is the address the file's block map
// holds for the block, assigned the one its next write goes to.  New space
// goes into assigned, the data is written there, and only then is the new
// address committed into the block map and the old space freed.
//
// Address states (addrDirty, synchedStale):
//   0,0  assigned equals synched; the block map describes the block
//   1,0  new space in assigned, nothing of value written there yet
//   1,1  the data is at assigned, the block map still names synched
//   0,1  same address, but its block map entry must be rewritten
// Space in assigned is never replaced or freed while a logged update of
// the block is pending: the log's records of a block are applied to, and
// marked done against, the address where they were made.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NewSpaceInMemory.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/UnflushedWrites.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// The commit of a block's new address failing once, as the log, the
// metanode or the memory can make it fail.
struct NewAddrCommitFault
{
  TriggerPoint point;
  Errno err;
};
NewAddrCommitFault newAddrCommitFaults[] = {
  {{"newAddrCommitNoSpace", "the commit of a block's new address fails with E_NOSPC"}, E_NOSPC},
  {{"newAddrCommitNoMem", "the commit of a block's new address fails with E_NOMEM"}, E_NOMEM},
  {{"newAddrCommitStale", "the commit of a block's new address fails with E_STALE"}, E_STALE},
};

Errno newAddrCommitFault()
{
  for (NewAddrCommitFault &f : newAddrCommitFaults)
    if (f.point.goesOff())
      return f.err;
  return E_OK;
}

bool sameAddr(const fsDiskAddr &a, const fsDiskAddr &b)
{
  return a.nSubblocks == b.nSubblocks && a.compAddr(b);
}

bool isAlloc(const fsDiskAddr &a)
{
  return a.isOK() && !a.isDITTO();
}

void emptyAddr(fsDiskAddr *aP)
{
  aP->setNULL();
  aP->nSubblocks = 0;
}

// A block's old space is freed with the change of its address: the log's
// record of the change names only the new address, so a free logged on
// its own after it left the old space taken by no file when a force wrote
// the change and the daemon died before the free followed.  Where this
// node logs the change (the file's metanode) and owns the old space's
// region, the free goes into the change's compound record
// (FreeWithChange): replayed together or not at all.  What is left goes
// on the deallocation queue once the new address is logged and is
// settled at once: applied, its record forced with the change's while
// its segment keeps the space from being taken.  A commit that may not
// wait (a stolen or cleaned buffer's: its thread may hold what preparing
// the frees waits for) is refused where the free would go with the
// change: left to the queue, a force of the change by another thread and
// a death before the queue settled left the old space owned by no file.
// The flush holder's next flush commits it.  Elsewhere the free waits on
// the queue as before.
bool logsChangesHere(StripeGroup *sgP, const OpenFile *fileP)
{
  return sgP->allocSetP.get() != nullptr && !sgP->isPanicked() && mnodeStatusIs(fileP, MN_ACTIVE | MN_BECOMING);
}

void settleFrees(StripeGroup *sgP, const OpenFile *fileP, bool mayWait)
{
  SGAllocSet *setP = sgP->allocSetP.get();
  if (!logsChangesHere(sgP, fileP))
    return;
  if (mayWait)
    (void)setP->settleQueuedFrees();
  else
    setP->settleQueuedFreesLater();
}

// After the change of a block's address from old: the quota of what went
// with the change and the log forced past it, the rest of old freed
// through the queue and settled.
void freeOldSpace(StripeGroup *sgP, OpenFile *fileP, const fsDiskAddr &old, FreeWithChange &withChange,
                  bool mayWait)
{
  if (!isAlloc(old))
    return;
  fsDiskAddr freed, left;
  withChange.split(old, &freed, &left, 0);
  if (freed.nValidDiskAddrs > 0)
  {
    (void)sgP->releaseBlockQuota(freed, fileP, 0);
    (void)withChange.forceLog();
  }
  if (left.nValidDiskAddrs > 0 && fileP->metadata.deallocDiskAddr(left, -1, mayWait ? 0 : 2) == E_OK)
    settleFrees(sgP, fileP, mayWait);
}

// The thread's quota flags set for one allocation and given back on
// every return.
class QuotaFlagsScope
{
 public:
  QuotaFlagsScope(bool set, uint32_t flags) : saved(currentQuotaFlags()), changed(set)
  {
    if (changed)
      setQuotaFlags(flags);
  }
  ~QuotaFlagsScope()
  {
    if (changed)
      setQuotaFlags(saved);
  }
  QuotaFlagsScope(const QuotaFlagsScope &) = delete;
  QuotaFlagsScope &operator=(const QuotaFlagsScope &) = delete;

 private:
  uint32_t saved;
  bool changed;
};

}  // namespace

// A plain file's or a directory's new space, where this node logs the
// file's block map, is taken in memory only: the block map learns the
// address only at the flush (a directory's grown block at its next
// insert or flush, a split's two blocks at once), and an allocation
// logged at once reached the disk with any force before it, leaving the
// space owned by no file after a death.  Its allocation is logged with
// the address change (AllocWithChange), ahead of it where the change
// cannot carry it, and a free before gives it back with no record.  So
// does a new directory's first block, whose allocation mkdir logs with
// the directory's create (NewSpaceLoggedByCaller).  The other metadata
// files, the extended-attribute file, snapshots and files whose changes
// another node logs take their space logged at once.
bool takesNewSpaceInMemory(StripeGroup *sgP, const OpenFile *fileP)
{
  const FileMetadata &m = fileP->metadata;
  const int32_t xattrInode = sgP->sgDesc.xAttrFileInode;
  const uint32_t type = m.inode.mode & 0xF000;
  const bool logsHere = mnodeStatusIs(fileP, MN_ACTIVE);
  const bool plainFile = type == 0x8000 && m.metadataFile == 0 && logsHere;
  const bool directory = type == 0x4000 && logsHere;
  const bool xattrFile = xattrInode >= 0 && fileP->getInodeNum() == static_cast<uint32_t>(xattrInode);
  // The directory being made is this node's: its create is logged here.
  return (plainFile || directory || NewSpaceLoggedByCaller::covers(fileP)) && !xattrFile &&
         fileP->getSnapId() == 0 && sgP->allocSetP.get() != nullptr && !sgP->isPanicked();
}

void BufferDesc::setSynchedStale()
{
  if (!synchedStale)
  {
    synchedStale = 1;
    __atomic_add_fetch(&ofP.get()->metadata.staleDataBufs, 1, __ATOMIC_SEQ_CST);
  }
}

void BufferDesc::clearSynchedStale()
{
  if (synchedStale)
  {
    synchedStale = 0;
    __atomic_sub_fetch(&ofP.get()->metadata.staleDataBufs, 1, __ATOMIC_SEQ_CST);
  }
}

// The block map names da now (a move committed under the log): the
// buffer's data lives there, nothing of it is new space any more, and no
// older copy is read again.
void BufferDesc::adoptCommittedAddr(const fsDiskAddr &da)
{
  assigned = da;
  assigned.nSubblocks = da.nSubblocks;
  synched = assigned;
  synched.nSubblocks = assigned.nSubblocks;
  addrDirty = 0;
  clearSynchedStale();
}

Errno BufferDesc::getNewDataBlock(int nSubblocks)
{
  FileMetadata &m = ofP.get()->metadata;
  Errno err = m.intendModifyIndirect(bufferdataBlockNum, 0);
  if (err != E_OK)
    return err;
  if (nSubblocks <= 0)
    nSubblocks = m.getSubblocksPerFileBlock();
  LOGASSERT_TEXT(nSubblocks > 0, "ofP->getSubblocksPerFileBlock() != -1");
  if (updatePending())
  {
    err = flushBuffer(0);
    if (err != E_OK)
      return err;
  }
  return reallocAssigned(nSubblocks, 0);
}

Errno BufferDesc::reallocAssigned(int need, int quotaExempt)
{
  // Shrinking a last block and moving data already charged must not be
  // refused by a limit the file's owner has reached: both quota limits
  // are ignored for this allocation.
  QuotaFlagsScope exempt(quotaExempt != 0, 3);
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  StripeGroup *sgPtr = sgP.get();
  fsDiskAddr newDA;
  emptyAddr(&newDA);
  Errno err = m.allocDataBlock(need, &newDA, takesNewSpaceInMemory(sgPtr, fileP));
  if (err != E_OK)
    return err;

  if (!addrDirty)
  {
    LOGASSERT_TEXT(!updatePending(), "dataUpdate.getUpdateLsn() <= dataUpdate.getDoneLsn()");
    assigned = newDA;
    assigned.nSubblocks = newDA.nSubblocks;
    addrDirty = 1;
    return E_OK;
  }
  LOGASSERT_TEXT(isAlloc(assigned) && !sameAddr(assigned, synched), "assigned.isALLOC() && !assigned.compAddr(synched)");
  LOGASSERT_TEXT(!updatePending(), "dataUpdate.getUpdateLsn() <= dataUpdate.getDoneLsn()");

  if (!synchedStale)
  {
    // Nothing of value was written to the earlier new space.
    (void)sgPtr->deallocBlock(assigned, fileP, 0, 0);
    assigned = newDA;
    assigned.nSubblocks = newDA.nSubblocks;
    return E_OK;
  }

  // The data lives at assigned, which the block map does not know yet.
  bool holder = fileP->inodeFlushHolder != 0 && fileP->inodeFlushHolder == LkObj::myWriterId();
  bool taken = false;
  if (!holder && fileP->AcquireFlushFlag(0, 1) == E_OK)
    holder = taken = true;
  if (holder)
  {
    err = commitAssigned(0);
    if (taken)
      fileP->ReleaseFlushFlag(0);
    if (err != E_OK)
    {
      (void)sgPtr->deallocBlock(newDA, fileP, 0, 0);
      return err;
    }
    assigned = newDA;
    assigned.nSubblocks = newDA.nSubblocks;
    addrDirty = 1;
    return E_OK;
  }

  // Another thread holds the flush flag: copy the data to the newest space
  // and free the middle one.
  LOGASSERT_TEXT(!dataBufP.isNull(), "dataBufP != __null");
  LOGASSERT_TEXT(dataValid, "dataValid");
  LOGASSERT_TEXT(blockOffset + bufferOffset == 0 && validBufferLength >= assigned.nSubblocks * subblockSize(),
                 "blockOffset + bufferOffset == 0 && validBufferLength >= assigned.getNSubblocks()*ofP->getSubblockSize()");
  prepareToWriteBuffer(need);
  const int ss = sectorSize();
  int32_t len = need * subblockSize();
  if (validBufferLength < len)
    len = validBufferLength;
  err = checkBeforeWrite(0, newDA);
  if (err != E_OK)
  {
    (void)sgPtr->deallocBlock(newDA, fileP, 0, 0);
    return err;
  }
  if (bufferDiskIOWatchP != nullptr)
    bufferDiskIOWatchP(this, 1, newDA, len / ss, 0);
  err = sgPtr->writeRepDAExt(newDA, len / ss, dataBufP.get(), m.metadataFile ? 0 : RIO_REP_WRITE, 0,
                             static_cast<int>(fileP->getInodeNum()), bufferdataBlockNum);
  if (err == E_DISK_UNAVAIL || err == E_NO_REPLICA)
  {
    Errno missErr = m.logMissingUpdate(static_cast<int>(IF_dataUpdateMiss), 1);
    if (missErr != E_OK)
    {
      LOGASSERT_TEXT(missErr == E_PANIC, "err == E_PANIC");
      return missErr;
    }
    if (err == E_DISK_UNAVAIL)
      err = E_OK;
  }
  if (err != E_OK)
  {
    (void)sgPtr->deallocBlock(newDA, fileP, 0, 0);
    return err;
  }
  if (!m.metadataFile)
    UnflushedWrites::noteDataWrite(sgPtr, fileP->getInodeNum(), newDA);
  (void)sgPtr->deallocBlock(assigned, fileP, 0, 0);
  assigned = newDA;
  assigned.nSubblocks = newDA.nSubblocks;
  return E_OK;
}

Errno BufferDesc::shrinkToFit()
{
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  // The extended-attribute file keeps whole blocks, and space preallocated
  // for a file stays with it.
  const int32_t xattrInode = sgP.get()->sgDesc.xAttrFileInode;
  if ((fileP->getSnapId() == 0 && xattrInode >= 0 && fileP->getInodeNum() == static_cast<uint32_t>(xattrInode)) ||
      IB_sanHyperAllocated.get(m.inode.summaryBits) != 0)
    return E_OK;
  LOGASSERT_TEXT(fileP->inodeFlushHolder == LkObj::myWriterId(), "ofP->inodeFlushHolder == cxiGetThreadId()");
  LOGASSERT_TEXT(bufferdataBlockNum == m.getLastDataBlock(), "bufferdataBlockNum == ofP->metadata.getLastDataBlock()");
  const int sbs = subblockSize();
  int need = (calcEOFOffset() + sbs - 1) / sbs;
  LOGASSERT_TEXT(need <= assigned.nSubblocks, "needSubblocks <= assigned.getNSubblocks()");
  if (need == assigned.nSubblocks)
    return E_OK;
  if (updatePending())
  {
    Errno err = flushBuffer(0);
    if (err != E_OK)
      return err;
  }
  // A failed reallocation leaves the block in its larger space.
  if (reallocAssigned(need, 1) != E_OK)
    return E_OK;
  becameDirty();
  m.fragmentChanged = 1;
  m.fragmentSubblocks = static_cast<int16_t>(assigned.nSubblocks);
  return E_OK;
}

Errno BufferDesc::commitAssigned(int flags)
{
  OpenFile *fileP = ofP.get();
  FileMetadata &m = fileP->metadata;
  StripeGroup *sgPtr = sgP.get();
  const bool same = sameAddr(assigned, synched);
  const bool mayWait = (flags & AU_NOWAIT) == 0;
  const bool freesWithChange = !same && isAlloc(synched) && logsChangesHere(sgPtr, fileP);
  // Without waiting, neither the quota nor the old space's free can go
  // with the change: the commit is left, its debt in addrDirty and
  // synchedStale.
  if (!mayWait && !same && (!sgPtr->quClientP.isNull() || freesWithChange))
    return E_NEED_IO;
  if (!same)
  {
    Errno fault = newAddrCommitFault();
    if (fault != E_OK)
      return fault;
  }
  FreeWithChange withChange;
  if (freesWithChange)
    withChange.prepare(sgPtr, synched);
  // The new space's allocation goes in the same compound record.
  AllocWithChange allocWithChange;
  Errno err = m.updateDataBlockDiskAddr(bufferdataBlockNum, &synched, assigned, flags, nullptr, &withChange,
                                        mayWait && !same ? &allocWithChange : nullptr);
  allocWithChange.finish();
  withChange.finish();
  if (err != E_OK)
    return err;
  if (!same)
    freeOldSpace(sgPtr, fileP, synched, withChange, mayWait);
  synched = assigned;
  synched.nSubblocks = assigned.nSubblocks;
  addrDirty = 0;
  clearSynchedStale();
  LOGASSERT_TEXT(bufferdataBlockNum != m.getLastDataBlock() || synched.nSubblocks == m.getLastBlockSubblocks(),
                 "bufferdataBlockNum != ofP->metadata.getLastDataBlock() || synched.getNSubblocks() == "
                 "ofP->metadata.getLastBlockSubblocks()");
  return E_OK;
}

void BufferDesc::deallocSurplus()
{
  if (!addrDirty || __atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) != 0 || synchedStale)
    return;
  LOGASSERT_TEXT(isAlloc(assigned) && !sameAddr(assigned, synched), "assigned.isALLOC() && !assigned.compAddr(synched)");
  StripeGroup *sgPtr = sgP.get();
  if (!sgPtr->isPanicked())
    (void)sgPtr->deallocBlock(assigned, ofP.get(), 0, 0);
  assigned = synched;
  assigned.nSubblocks = synched.nSubblocks;
  addrDirty = 0;
}

bool BufferDesc::giveBackUnwrittenSpace()
{
  StripeGroup *sgPtr = sgP.get();
  if (!addrDirty || synchedStale || updatePending() || sgPtr->isPanicked())
    return false;
  if (__atomic_load_n(&dataDirty, __ATOMIC_SEQ_CST) == 0 || !isAlloc(assigned) || sameAddr(assigned, synched) ||
      !sgPtr->namesNewSpace(assigned))
    return false;
  // deallocBlock gives back in memory what lies wholly in uncommitted
  // runs and logs the free of any part committed meanwhile.
  (void)sgPtr->deallocBlock(assigned, ofP.get(), 0, 0);
  assigned = synched;
  assigned.nSubblocks = synched.nSubblocks;
  addrDirty = 0;
  return true;
}

Errno BufferDesc::deallocDataBlock()
{
  FileMetadata &m = ofP.get()->metadata;
  LOGASSERT_TEXT(m.isInodeValid(), "ofP->isInodeValid()");
  const int64_t last = m.getLastDataBlock();
  if (bufferdataBlockNum >= last && synched.nSubblocks != 0)
  {
    if (synched.nSubblocks < m.getSubblocksPerFileBlock())
      m.fragmentChanged = 1;
  }
  if (bufferdataBlockNum >= last)
    m.fragmentSubblocks = 0;
  fsDiskAddr none;
  emptyAddr(&none);
  FreeWithChange withChange;
  if (isAlloc(synched) && logsChangesHere(sgP.get(), ofP.get()))
    withChange.prepare(sgP.get(), synched);
  Errno err = m.updateDataBlockDiskAddr(bufferdataBlockNum, &synched, none, 0, nullptr, &withChange);
  withChange.finish();
  if (err != E_OK)
    return err;
  freeOldSpace(sgP.get(), ofP.get(), synched, withChange, true);
  emptyAddr(&synched);
  dataValid = 0;
  becameClean();
  clearSynchedStale();
  if (addrDirty)
    deallocSurplus();
  else
    emptyAddr(&assigned);
  return E_OK;
}
