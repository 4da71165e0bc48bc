// Destroying a file (FileMetadata.h): every data and indirect block is
// freed and the inode's change to deleted is logged.  The order carries
// recovery: a level-1 block is freed only after the null pointer to it
// is logged, before the destroy record (a regular file's data blocks it
// names are freed in that record); the blocks above level 1 are
// freed after it, tied to its log position (or their own done record's,
// when later), so replay never finds a live pointer to a reused block.
// A directory's blocks are also named by its own records, which replay
// writes into them: each gets a done record before it is freed, so replay
// never formats or changes what a later owner wrote there.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include <memory>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirRecovery.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FreesTail.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/DmEventCalls.h"
#include "qx/fs/metadata/FileLifeCalls.h"
#include "qx/log/LogFile.h"
#include "qx/log/UpdateLogger.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Two descriptors reserved for the whole destroy, given back on every
// path.
class DescriptorReservation
{
 public:
  DescriptorReservation() { indBlockDesc::GetDescriptorReservation(2); }
  ~DescriptorReservation() { indBlockDesc::ReleaseDescriptorReservation(2); }
  DescriptorReservation(const DescriptorReservation &) = delete;
  DescriptorReservation &operator=(const DescriptorReservation &) = delete;
};

// The most level-1 blocks a destroy frees in its own record; the rest go
// to the deallocation queue.
const int MaxClearedWithDestroy = 4096;

// Begins the inode's update for the destroy and holds the segments of
// the frees that go in its record (*withTailP: a record is to follow).
// A segment another thread has (or whose data the page pool took back) is
// waited for with the update given up, and the hold tried again, as often
// as it is missed so: left to the queue, its frees would follow the
// destroy only once the destroy is on disk, and a death in between left
// the blocks owned by no file.
Errno beginDestroy(FileMetadata &m, LogFile *logP, FreesTail *tailP, bool *withTailP)
{
  *withTailP = false;
  for (;;)
  {
    Errno err = m.inodeLogger.beginUpdate(logP, FileInodeBlock, &m.inodeDAm, nullptr, 0, 0);
    if (err != E_OK)
      return err;
    *withTailP = tailP != nullptr && tailP->hold();
    if (tailP == nullptr || !tailP->missedBusy())
      return E_OK;
    if (*withTailP)
      tailP->release();
    *withTailP = false;
    m.inodeLogger.cancelUpdate();
    tailP->waitForBusy();
  }
}

}  // namespace

// Calls fn(index, da) for each data block the locked, valid level-1 (or
// pseudo-indirect) block ibdP names, in order, with the subblocks the
// block holds (the last block's fragment); index counts them from 0.
template <typename Fn>
void eachDataBlock(FileMetadata *m, indBlockDesc *ibdP, Fn fn)
{
  DiskAddrContainer dac;
  blockEntries(m, ibdP, &dac);
  const int R = m->inode.maxDataReplicas;
  const bool pseudo = ibdP == m->pseudoIbdP.get();
  const int64_t first = pseudo ? 0 : ibdP->getIndIndex() * m->dataBlocksPerIndirectBlock;
  const int n = pseudo ? m->dataPtrsPerInode : m->dataBlocksPerIndirectBlock;
  int index = 0;
  for (int i = 0; i < n; i++)
  {
    const int64_t b = first + i;
    if (b > m->lastDataBlock)
      break;
    fsDiskAddr da;
    da.getFromArray(&dac, i, R);
    if (!da.isOK() || da.isDITTO())
      continue;
    const bool last = b == m->lastDataBlock && m->inode.lastBlockSubblocks != 0;
    da.nSubblocks = static_cast<uint8_t>(last ? m->inode.lastBlockSubblocks : m->subblocksPerFileBlock);
    fn(index++, da);
  }
}

Errno FileMetadata::destroyDataBlocks(indBlockDesc *ibdP, const FreesTail *tailP)
{
  LOGASSERT_TEXT(ibdP->indLockMode != lm_nl && ibdP->isValid(), "ibdP->indLockMode != LkObj::nl && ibdP->isValid()");
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  LogFile *logP = sg->logFileP.get();
  const int64_t lsn = logP != nullptr ? logP->getLastLsn() : -1;
  // The helper frees at once what it is given: the records that
  // unreferenced these blocks must be on disk first.
  if (logP != nullptr && deallocHelperRunningP != nullptr && deallocHelperRunningP(sg))
    (void)logP->force(lsn);
  eachDataBlock(this, ibdP, [&](int index, const fsDiskAddr &da) {
    fsDiskAddr freed, left = da;
    if (tailP != nullptr)
      tailP->split(da, &freed, &left, index);
    if (tailP != nullptr && freed.nValidDiskAddrs > 0)
      (void)sg->releaseBlockQuota(freed, fP, 0);
    if (left.nValidDiskAddrs > 0)
      (void)sg->deallocBlock(left, fP, lsn, 0);
  });
  return E_OK;
}

// The records of a directory's block that replay applies unless a done
// record follows them: the first block's format, which mkdir writes before
// logging it (so no write of the block marks it done), and the entry
// changes of a block written since.  Once the destroy frees the block
// another file may take it and write its data there; the done record,
// ahead of the free, keeps every earlier record of the block from being
// replayed into that data.
// The records come out of rsvP, taken before anything of the file was
// locked: a wait for log space here could wait for a flush of this block.
Errno FileMetadata::logDirBlocksDone(indBlockDesc *ibdP, LogReservation *rsvP)
{
  LogFile *logP = ofP->sgP->logFileP.get();
  if (logP == nullptr || !S_ISDIR(getMode()))
    return E_OK;
  Errno result = E_OK;
  eachDataBlock(this, ibdP, [&](int, const fsDiskAddr &da) {
    if (result != E_OK)
      return;
    LOGASSERT_TEXT(rsvP->count() > 0, "a done record reserved for each block");
    const RepDiskAddr addr = da;
    int64_t lsn = 0;
    result = logP->append(UpdateDoneLogRec, SingleLogRec, LRF_DONE | LRF_RES_REQUIRED, 0, &lsn, "r", &addr);
    if (result == E_OK)
      rsvP->used();
  });
  return result;
}

// The done records logDirBlocksDone may write for a block of level 1 (or
// the inode's own) that addresses at most n data blocks: none but for a
// directory.
Errno FileMetadata::reserveDirBlocksDone(LogReservation *rsvP, int64_t n)
{
  if (!S_ISDIR(getMode()) || ofP->sgP->logFileP.get() == nullptr || n <= 0)
    return E_OK;
  return rsvP->take(static_cast<int>(n));
}

bool FileMetadata::prepareDestroyFrees(FreesTail *tailP)
{
  indBlockDesc *ibdP = nullptr;
  if (getIndirectDescriptor(INDIRECTION_DIRECT, 0, 0, &ibdP, nullptr) != E_OK)
    return false;
  return prepareBlockFrees(ibdP, tailP);
}

bool FileMetadata::prepareBlockFrees(indBlockDesc *ibdP, FreesTail *tailP)
{
  const int slots = ibdP == pseudoIbdP.get() ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  const int n = slots > 0 ? slots : 0;
  std::unique_ptr<fsDiskAddr[]> addrs(n > 0 ? new (std::nothrow) fsDiskAddr[static_cast<size_t>(n)] : nullptr);
  int count = 0;
  if (addrs != nullptr)
    eachDataBlock(this, ibdP, [&](int index, const fsDiskAddr &da) {
      if (index < n)
        addrs[count++] = da;
    });
  releaseIndirectBlock(ibdP);
  if (count == 0)
    return false;
  tailP->prepareFrees(ofP->sgP.get(), addrs.get(), count);
  return true;
}

Errno FileMetadata::destroyLevel1Blocks(FreesTail *tailP, fsDiskAddr *clearedP, int cap, int *nClearedP)
{
  // A directory's blocks need their done records ahead of their frees.
  if (S_ISDIR(getMode()))
    tailP = nullptr;
  indBlockDesc *ibdP = nullptr;
  int64_t next = 0;
  for (;;)
  {
    Errno err = accessNextIndBlock(1, next, 1, &ibdP);
    if (err != E_OK)
      return err;
    if (ibdP == nullptr)
      return E_OK;
    const int64_t index = ibdP->getIndIndex();
    next = index + 1;
    if (ibdP->assignedIndDA.isDITTO())
    {
      // A snapshot's placeholder: the block is another file's.
      ibdP->assignedIndDA.setNULL();
      ibdP->assignedIndDA.nSubblocks = 0;
      clearIndDirty(ibdP);
      deleteIndirectBlock(ibdP);
      continue;
    }
    LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
    // The data blocks it names go in the record that clears the pointer
    // to it: freed after that record (through the queue) they would be
    // owned by no file when the daemon dies in between.
    FreesTail *blockTailP = nullptr;
    if (tailP != nullptr)
    {
      tailP->renew();
      if (makeIndBufferValid(ibdP) == E_OK)
        blockTailP = tailP;
    }
    ibdP->beingDestroyed = 1;
    if (blockTailP == nullptr)
      releaseIndirectBlock(ibdP);
    else if (!prepareBlockFrees(ibdP, blockTailP))
      blockTailP = nullptr;
    LogReservation doneRsv(ofP->sgP->logFileP.get(), UpdateDoneLogRec);
    err = reserveDirBlocksDone(&doneRsv, dataBlocksPerIndirectBlock);
    if (err != E_OK)
      return err;
    RepDiskAddr none;
    none.setNULL();
    err = updateChildPointer(1, index, none, blockTailP);
    if (err != E_OK)
      return err;

    err = getIndirectDescriptor(1, index, 0, &ibdP, nullptr);
    if (err != E_OK)
      return err;
    ibdP->beingDestroyed = 0;
    // A block that cannot be read keeps its data blocks; it is freed all
    // the same.
    if (makeIndBufferValid(ibdP) == E_OK)
    {
      err = logDirBlocksDone(ibdP, &doneRsv);
      if (err != E_OK)
      {
        releaseIndirectBlock(ibdP);
        return err;
      }
      (void)destroyDataBlocks(ibdP, blockTailP);
    }
    err = ibdP->indLogger.doneUpdate(1);
    if (err != E_OK)
    {
      releaseIndirectBlock(ibdP);
      return err;
    }
    LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
    if (clearedP != nullptr && *nClearedP < cap)
      clearedP[(*nClearedP)++] = ibdP->assignedIndDA;
    else
      (void)deallocDiskAddr(ibdP->assignedIndDA, -1, 0);
    ibdP->assignedIndDA.setNULL();
    ibdP->assignedIndDA.nSubblocks = 0;
    clearIndDirty(ibdP);
    deleteIndirectBlock(ibdP);
    if (blockTailP != nullptr)
      blockTailP->finish();
  }
}

void FileMetadata::freeClearedBlocks(const FreesTail *tailP, const fsDiskAddr *clearedP, int n)
{
  StripeGroup *sg = ofP->sgP.get();
  for (int i = 0; i < n; i++)
  {
    fsDiskAddr freed, left = clearedP[i];
    if (tailP != nullptr)
      tailP->split(clearedP[i], &freed, &left, i);
    if (tailP != nullptr && freed.nValidDiskAddrs > 0)
      (void)sg->releaseBlockQuota(freed, ofP.get(), 0);
    if (left.nValidDiskAddrs > 0)
      (void)deallocDiskAddr(left, -1, 0);
  }
}

Errno FileMetadata::destroyUpperBlocks(int64_t destroyLsn)
{
  const int L = inode.getIndirectionLevel();
  for (int level = 2; level <= L; level++)
  {
    indBlockDesc *ibdP = nullptr;
    int64_t next = 0;
    for (;;)
    {
      Errno err = accessNextIndBlock(level, next, 1, &ibdP);
      if (err != E_OK)
        return err;
      if (ibdP == nullptr)
        break;
      next = ibdP->getIndIndex() + 1;
      err = ibdP->indLogger.doneUpdate(1);
      if (err != E_OK)
      {
        releaseIndirectBlock(ibdP);
        return err;
      }
      if (ibdP->isAddrALLOC())
      {
        const int64_t done = ibdP->indLogger.doneLsn;
        (void)deallocDiskAddr(ibdP->assignedIndDA, destroyLsn > done ? destroyLsn : done, 0);
        ibdP->assignedIndDA.setNULL();
        ibdP->assignedIndDA.nSubblocks = 0;
      }
      else
        LOGASSERT_TEXT(ibdP == pseudoIbdP.get(), "ibdP == pseudoIbdP");
      clearIndDirty(ibdP);
      deleteIndirectBlock(ibdP);
    }
  }
  return E_OK;
}

Errno FileMetadata::destroyFile(FreesTail *tailP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  LogFile *logP = sg->logFileP.get();
  if (!isInodeValid())
    return E_INVAL;
  if (inode.getStatus() == INODE_DELETED)
    return E_OK;

  if (inode.getStatus() == INODE_LOGFILE && fP->getSnapId() == 0)
  {
    LOGASSERT_TEXT(inode.getIndirectionLevel() == INDIRECTION_DIRECT, "inode.indirectionLevel == 1");
    indBlockDesc *ibdP = pseudoIbdP.get();
    LOGASSERT_TEXT(ibdP != nullptr && ibdP->bufferP.get() != nullptr,
                   "pseudoIbdP != __null && pseudoIbdP->bufferP != __null");
    // A log the descriptor still records keeps its blocks.
    DiskAddrContainer dac;
    blockEntries(this, ibdP, &dac);
    const DiskAddr96 first = dac[0];
    const StripeGroupDesc *d = sg->getSGDescP();
    bool recorded = false;
    sg->descMutex.acquire();
    for (int i = 0; d->logDataP != nullptr && i < d->nLogDataItems && !recorded; i++)
      recorded = !first.isMarker() && d->logDataP[i].da == first;
    sg->descMutex.release();
    if (recorded)
      for (int i = 0; i < d->getDiskAddrsPerInode(); i++)
        dac.setDA(i, *DiskAddr96::invalidDiskAddrP);
  }

  LogReservation rsv(logP, FileDestroyLogRec);
  Errno err = rsv.take(1);
  if (err != E_OK)
    return err;
  const bool direct = inode.getIndirectionLevel() == INDIRECTION_DIRECT;
  LogReservation doneRsv(logP, UpdateDoneLogRec);
  if (direct)
  {
    err = reserveDirBlocksDone(&doneRsv, std::min<int64_t>(lastDataBlock + 1, dataPtrsPerInode));
    if (err != E_OK)
      return err;
  }
  DescriptorReservation descRsv;

  // Its attributes are still there: the event may carry one of them.
  if (dmEventCalls.destroyEvent != nullptr && sg->dmapiIsEnabled())
    dmEventCalls.destroyEvent(this);
  // The file goes whatever the clear answered; its answer is the result.
  const Errno xattrErr = fileLifeCalls.PVXClearXAttrs(this);

  // The level-1 blocks, cleared and done, are freed in the destroy's own
  // record: freed through the queue, a kill before it settled left them
  // owned by no file.
  std::unique_ptr<fsDiskAddr[]> cleared;
  int nCleared = 0;
  if (inode.getIndirectionLevel() >= 2)
  {
    const int64_t n = lastDataBlock >= 0 ? lastDataBlock / dataBlocksPerIndirectBlock + 1 : 0;
    const int cap = tailP != nullptr && n > 0 ? static_cast<int>(std::min<int64_t>(n, MaxClearedWithDestroy)) : 0;
    if (cap > 0)
      cleared.reset(new (std::nothrow) fsDiskAddr[static_cast<size_t>(cap)]);
    err = destroyLevel1Blocks(tailP, cleared.get(), cleared != nullptr ? cap : 0, &nCleared);
    if (err != E_OK)
    {
      freeClearedBlocks(nullptr, cleared.get(), nCleared);
      return err;
    }
  }

  if (direct && S_ISDIR(getMode()))
  {
    indBlockDesc *ibdP = nullptr;
    err = getIndirectDescriptor(INDIRECTION_DIRECT, 0, 0, &ibdP, nullptr);
    if (err != E_OK)
      return err;
    err = logDirBlocksDone(ibdP, &doneRsv);
    releaseIndirectBlock(ibdP);
    if (err != E_OK)
      return err;
  }
  // A file whose pointers are all in its inode frees its data blocks in
  // the destroy's own compound record: the record that clears the inode
  // names none of them, so frees queued after it and lost with the
  // daemon left them owned by no file after the replay.
  if (tailP != nullptr && !direct && nCleared > 0)
  {
    tailP->renew();
    tailP->prepareFrees(sg, cleared.get(), nCleared);
  }
  else if (tailP != nullptr && (!direct || !prepareDestroyFrees(tailP)))
    tailP = nullptr;
  bool withTail = false;
  err = beginDestroy(*this, logP, tailP, &withTail);
  if (err != E_OK)
  {
    freeClearedBlocks(nullptr, cleared.get(), nCleared);
    return err;
  }
  const uint8_t oldStatusLevel = inode.statusLevel;
  IB_status.set(inode.statusLevel, INODE_DELETED);
  inode.objectVersion++;
  setInodeDirtyAndVerify(1);
  int64_t destroyLsn = 0;
  err = logP->append(FileDestroyLogRec, withTail ? BeginCompoundRec : SingleLogRec, 0, 0, &destroyLsn, "r28g",
                     &inodeDAm.recDA, static_cast<int>(inodeDAm.nSectors), static_cast<long long>(inode.objectVersion),
                     storedGeneration(inode.generation));
  if (err != E_OK)
  {
    if (withTail)
      tailP->release();
    checkAppend(err);
    inode.statusLevel = oldStatusLevel;
    inodeLogger.cancelUpdate();
    freeClearedBlocks(nullptr, cleared.get(), nCleared);
    return err;
  }
  rsv.used();
  // The inode is written only once the log holds the whole compound: an
  // inode cleared on disk with the frees lost would leave the blocks
  // owned by no file.
  int64_t lastLsn = destroyLsn;
  if (withTail)
  {
    err = tailP->append(&lastLsn);
    tailP->release();
  }
  inodeLogger.endUpdate(destroyLsn, lastLsn, 1);
  if (tailP != nullptr)
    tailP->finish();
  freeClearedBlocks(tailP, cleared.get(), nCleared);
  if (err != E_OK)
    return err;

  if (direct)
  {
    indBlockDesc *ibdP = nullptr;
    LOGASSERT_TEXT(pseudoIbdP.get() != nullptr && pseudoIbdP->isValid(), "pseudoIbdP != NULL && pseudoIbdP->isValid()");
    if (getIndirectDescriptor(INDIRECTION_DIRECT, 0, 0, &ibdP, nullptr) == E_OK)
    {
      (void)destroyDataBlocks(ibdP, tailP);
      releaseIndirectBlock(ibdP);
    }
  }
  else if (inode.getIndirectionLevel() >= 2)
  {
    err = destroyUpperBlocks(destroyLsn);
    if (err != E_OK)
      return err;
  }

  fP->mutex.acquire();
  inode.fileSize = 0;
  inode.nFullBlocks = 0;
  lastDataBlock = -1;
  IB_indirectionLevel.set(inode.statusLevel, 0);
  inode.lastBlockSubblocks = 0;
  fragmentSubblocks = 0;
  clearInodeFlags();
  IB_sanHyperAllocated.set(inode.summaryBits, 0);
  metadataFile = 0;
  fP->mutex.release();
  fragmentChanged = 0;

  if (pseudoIbdP.get() != nullptr)
  {
    indBlockDesc *ibdP = pseudoIbdP.get();
    if (getIndirectDescriptor(ibdP->getIndLevel(), 0, 0, &ibdP, nullptr) == E_OK)
    {
      clearIndDirty(ibdP);
      deleteIndirectBlock(ibdP);
    }
  }
  return xattrErr;
}

int FileMetadata::resetInodeFlagsAfterTrunc()
{
  OpenFile *fP = ofP.get();
  const int64_t size = inode.fileSize;
  if (size != 0)
  {
    if (inode.getIndirectionLevel() >= 2 || IB_metaUpdateMiss.get(inode.flagBits) == 0)
      return 0;
    fP->mutex.acquire();
    IB_metaUpdateMiss.set(inode.flagBits, 0);
    assignedInodeFlags &= ~IF_metaUpdateMiss;
    committedInodeFlags &= ~IF_metaUpdateMiss;
  }
  else
  {
    if ((inodeFlagsFromHeader() & IF_all) == 0)
      return 0;
    fP->mutex.acquire();
    clearInodeFlags();
  }
  fP->mutex.release();
  setInodeDirtyAndVerify(1);
  return 1;
}
