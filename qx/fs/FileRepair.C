// The repair of one user file's block map in place (FileMetadata::repairFile):
// every data block through the buffer cache (BufferDesc::repairBuffer) and
// every indirect block directly, each by the repair's placement decision.
//
// The inode lock goes xw (the flags this repair settles cleared in memory)
// → rf (the last block and the blocks at and after the last index) → ro
// (the others, while other nodes read the file); each range of data blocks
// one indirect block maps is held in xw of the byte-range lock, and the
// flush flag is taken per block (across the blocks of a time slice while
// one block's write overlaps the next one's read), so writers and flushes
// interleave.
//
// A block's replicas change in the order allocate, log forced past the
// allocation, copy, map committed, old replicas freed; what was allocated
// and not committed is given back on every way out.  After a complete
// repair the inode flags that no block raised again are cleared in one
// logged inode update; after an incomplete one the conditions the repair
// was to settle are forced back into the inode.
#include <errno.h>

#include <new>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/BufferRepair.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FlushFlagHold.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/RepairCopyOverlap.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/pit/BrokenAddrMsg.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// The time slice of a repair between its blocks: after 100 ms of work a
// pause of 10 ms, so that the file's other users get the flush flag.
const HiResTime SliceLength(100 * 1000 * 1000);
const HiResTime SlicePause(10 * 1000 * 1000);
// The data blocks placed before one log force covers their allocations.
// A force writes the log through to its replicas and costs milliseconds,
// the copy of several blocks: one per 32 blocks took a quarter to a third
// of a restripe's time, one per 128 a few percent.  A crash leaves at
// most that many blocks' new replicas unreferenced.
const int BatchBlocks = 128;

// A crash with a batch's allocations on disk, its first block committed
// and the second one's new replicas written (when copied on disk) but not
// yet named by the map.
TriggerPoint repairBatchKill("repairBatchKill",
                             "Stop the daemon after a repair's log force, one block of the batch committed");

bool listHoldsFile(const SGPoolIdList &pools, const FileMetadata &m)
{
  if (pools.poolIdsP == nullptr)
    return false;
  if (pools.nPools == 1 && pools.poolIdsP[0] == AllPoolsId)
    return true;
  for (int i = 0; i < pools.nPools && i < SGPoolIdList::MaxPools; i++)
    if ((pools.poolIdsP[i] & 0xFFFF) == m.getDataPoolIndex())
      return true;
  return false;
}

// One run of repairFile: what the steps share.
class FileRepairRun
{
 public:
  FileRepairRun(FileMetadata &mArg, const SGPoolIdList &poolsArg, const SGPoolIdList &pools2Arg, int flagsArg,
                FSOperation *opArgP, BrokenAddrMsg *msgArgP)
    : m(mArg), fP(mArg.ofP.get()), sgP(fP->sgP.get()), pools(poolsArg), pools2(pools2Arg), flags(flagsArg),
      opP(opArgP), msgP(msgArgP)
  {
  }
  Errno run(unsigned *inodeFlagsCurrentP);

 private:
  FileMetadata &m;
  OpenFile *fP;
  StripeGroup *sgP;
  const SGPoolIdList &pools;
  const SGPoolIdList &pools2;
  int flags;
  FSOperation *opP;
  BrokenAddrMsg *msgP;
  // Run by the traversal, which is asked before each block whether to go on.
  bool underTraversal = false;
  int dataFlags = 0, metaFlags = 0;
  Errno worst = E_OK;  // the most severe non-fatal result
  int64_t lastBlock = -1;
  int64_t perIndex = 0;
  Buffer *scratchP = nullptr;
  Buffer *scratch2P = nullptr;   // the next block's, while scratchP's is written
  RepairPlan *plansP = nullptr;  // BatchBlocks of them, made on first use
  RepairCopyOverlap *overlapP = nullptr;  // made when two transfers first meet
  // A block held from its read to its commit: the write of its copy comes
  // with the read of the next one.
  struct HeldCopy
  {
    RepairPlan *planP = nullptr;
    BufferDesc *bP = nullptr;
    int64_t rangeEnd = -1;
    RepairBlockCopy copy;
  };
  HeldCopy held;
  int committedInBatch = 0;
  FlushFlagHold flush{fP};
  HiResTime deadline;
  bool sliceStarted = false;

  bool adjustFlags();
  void clearSettling();
  Errno findLastBlock();
  Errno walkIndexes();
  Errno repairIndex(int64_t idx);
  Errno repairDataBatch(int64_t first, int64_t rangeEnd, int64_t *nextP);
  Errno placeDataBlock(int64_t b, int64_t rangeEnd, RepairPlan *planP);
  Errno carryOutBatch(RepairPlan *plans, int n, int64_t rangeEnd);
  Errno carryOutNext(RepairPlan *planP, int64_t rangeEnd);
  Errno carryOutNow(RepairPlan *planP, BufferDesc *bP, int64_t rangeEnd);
  Errno finishHeld(RepairBlockCopy *readP);
  void dropHeld();
  void copyBlocks(RepairBlockCopy *writeP, RepairBlockCopy *readP);
  void beforeCommit();
  bool sliceOver() const;
  Errno forcePlans(RepairPlan *plans, int n);
  void reportGivenUp(int64_t b, const fsDiskAddr &broken);
  Errno nextSlice();
  Errno blockAddress(int64_t b, fsDiskAddr *daP);
  Errno repairIndirect(int level, int64_t idx);
  Errno moveIndirect(indBlockDesc **ibdPP, int level, int64_t idx);
  Errno repairHigherLevels();
  Errno clearSettledFlags();
  // 0, or the traversal's answer that stops the repair.
  Errno goOn() { return underTraversal ? sgP->pitContinue() : E_OK; }
  // err merged into the file's result; true when it ends the repair.
  bool fatal(Errno err) { return IsFatalRepairError(flags, err, &worst); }
};

// The flags narrowed to what this file needs: false when nothing is left.
bool FileRepairRun::adjustFlags()
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const uint32_t have = m.inodeFlagsFromHeader();
  underTraversal = (flags & REPAIR_UNDER_TRAVERSAL) != 0;
  flags &= ~REPAIR_UNDER_TRAVERSAL;
  if ((have & IF_unbalanced) == 0 && d.userFilesUnbalanced != FilesStateAll)
    flags &= ~REPAIR_REBALANCE;
  if ((have & IF_illReplicated) == 0 && d.userFilesIllReplicated != FilesStateAll)
    flags &= ~REPAIR_REPLICATION;
  if ((have & IF_exposed) == 0 && d.userFilesExposed != FilesStateAll)
    flags &= ~REPAIR_EXPOSED;
  if ((have & IF_illPlaced) == 0 && listHoldsFile(pools, m))
    flags &= ~REPAIR_POOL_PLACEMENT;
  if (!listHoldsFile(pools2, m))
    flags &= ~(REPAIR_DELETE_POOLS | REPAIR_DELETE_POOLS_FORCED);
  dataFlags = (have & IF_dataUpdateMiss) != 0 ? flags : flags & ~REPAIR_MISSED_UPDATES;
  metaFlags = (have & IF_metaUpdateMiss) != 0 ? flags : flags & ~REPAIR_MISSED_UPDATES;
  return dataFlags != 0 || metaFlags != 0;
}

// The conditions this repair settles, cleared in memory: whatever a block
// meets again is raised again by the placement decision.
void FileRepairRun::clearSettling()
{
  uint32_t clear = 0;
  if (flags & REPAIR_REBALANCE)
    clear = IF_exposed | IF_illReplicated | IF_unbalanced |
            IF_illPlaced;
  else if (flags & REPAIR_REPLICATION)
    clear = IF_exposed | IF_illReplicated;
  else if (flags & REPAIR_EXPOSED)
    clear = IF_exposed;
  if (flags & REPAIR_MISSED_UPDATES)
    clear |= IF_dataUpdateMiss | IF_metaUpdateMiss;
  if (flags & REPAIR_POOL_PLACEMENT)
    clear |= IF_illPlaced;
  fP->mutex.acquire();
  m.assignedInodeFlags &= ~clear;
  fP->mutex.release();
}

Errno FileRepairRun::findLastBlock()
{
  if (Errno err = flush.take(); err != E_OK)
    return err;
  int64_t size = 0;
  m.getFileSizeAndLDB(&size, &lastBlock);
  int64_t maxCached = lastBlock;
  Errno err = fP->CheckBufferAddrs(&maxCached);
  if (maxCached > lastBlock)
    lastBlock = maxCached;
  flush.drop();
  return err;
}

// The level-1 blocks from the last index on, then (under ro) those
// before it.
Errno FileRepairRun::walkIndexes()
{
  const int64_t lastIdx = lastBlock >= 0 ? lastBlock / perIndex : 0;
  for (int pass = 0; pass < 2; pass++)
  {
    int64_t next = pass == 0 ? lastIdx : 0;
    for (;;)
    {
      indBlockDesc *ibdP = nullptr;
      if (Errno err = m.accessNextIndBlock(1, next, 1, &ibdP); err != E_OK)
        return err;
      if (ibdP == nullptr)
        break;
      const int64_t idx = ibdP->getIndIndex();
      m.releaseIndirectBlock(ibdP);
      if (pass == 1 && idx >= lastIdx)
        break;
      if (Errno err = goOn(); err != E_OK)
        return err;
      if (Errno err = repairIndex(idx); err != E_OK)
        return err;
      next = idx + 1;
    }
    if (pass == 0)
    {
      uint32_t dropped = 0;
      if (Errno err = opP->changeFileLock(lm_ro, &dropped, 0); err != E_OK)
        return err;
    }
  }
  return E_OK;
}

Errno FileRepairRun::repairIndex(int64_t idx)
{
  const int64_t first = idx * perIndex;
  const int64_t bs = m.getDataBytesPerFileBlock();
  ByteRange r{static_cast<uint64_t>(first * bs), static_cast<uint64_t>((first + perIndex) * bs - 1)};
  BRLock *handleP = nullptr;
  BRL *brlP = &fP->brl;
  if (Errno err = brlP->brLock(r, br_xw, &handleP, 0, 0, nullptr); err != E_OK)
    return err;
  Errno err = E_OK;
  sliceStarted = false;
  const int64_t end = first + perIndex - 1 < lastBlock ? first + perIndex - 1 : lastBlock;
  for (int64_t b = first; dataFlags != 0 && b <= end && err == E_OK;)
    err = repairDataBatch(b, end, &b);
  if (msgP != nullptr)
    (void)msgP->sendReport();
  if (err == E_OK && metaFlags != 0 && m.inode.getIndirectionLevel() >= 2)
    err = repairIndirect(1, idx);
  brlP->brUnlock(r, br_xw, handleP);
  return err;
}

// The block's address in the block map; null for a hole.
Errno FileRepairRun::blockAddress(int64_t b, fsDiskAddr *daP)
{
  daP->setNULL();
  indBlockDesc *ibdP = nullptr;
  Errno err = m.accessIndirectBlock(b, 1, &ibdP);
  if (err == E_HOLE)
    return E_OK;
  if (err != E_OK)
    return err;
  if (ibdP->isValid())
    err = m.getDataBlockDiskAddr(ibdP, b, nullptr, daP, nullptr);
  m.releaseIndirectBlock(ibdP);
  return err;
}

// After 100 ms of work, the pause that lets the file's other users in.
Errno FileRepairRun::nextSlice()
{
  const HiResTime now = HiResTime::now();
  if (!sliceStarted)
  {
    deadline = now + SliceLength;
    sliceStarted = true;
  }
  else if (!(now < deadline))
  {
    indBlockDesc::pauseFor(SlicePause, "Short delay before reacquiring FlushFlag");
    deadline = HiResTime::now() + SliceLength;
  }
  return flush.take();
}

// The blocks from first on (up to BatchBlocks of them, not past rangeEnd)
// placed one after the other, the log forced once past every allocation,
// and then each copied, committed and its old replicas freed.  *nextP the
// block after the last one placed.
Errno FileRepairRun::repairDataBatch(int64_t first, int64_t rangeEnd, int64_t *nextP)
{
  if (plansP == nullptr)
    plansP = new (std::nothrow) RepairPlan[BatchBlocks];
  if (plansP == nullptr)
    return E_NOMEM;
  RepairPlan *plans = plansP;
  int n = 0;
  Errno err = E_OK;
  int64_t b = first;
  for (; b <= rangeEnd && n < BatchBlocks && err == E_OK; b++)
  {
    err = placeDataBlock(b, rangeEnd, &plans[n]);
    if (err == E_OK && plans[n].needsWork)
      n++;
  }
  *nextP = b;
  // Not one of them is written unless the log holds every allocation.
  bool forced = false;
  if (err == E_OK)
  {
    Errno ferr = forcePlans(plans, n);
    forced = ferr == E_OK;
    if (!forced && fatal(ferr))
      err = ferr;
  }
  if (err == E_OK && forced)
    return carryOutBatch(plans, n, rangeEnd);
  for (int i = 0; i < n; i++)
    giveBackRepairPlan(sgP, &plans[i]);
  return err;
}

// One block's decision, the block held meanwhile; 0 for a block the
// repair does not stop at.
Errno FileRepairRun::placeDataBlock(int64_t b, int64_t rangeEnd, RepairPlan *planP)
{
  planP->needsWork = false;
  planP->blockNum = b;
  if (Errno err = goOn(); err != E_OK)
    return err;
  fsDiskAddr da;
  if (Errno err = blockAddress(b, &da); err != E_OK)
    return fatal(err) ? err : E_OK;
  planP->real = RepairHoldsReplicas(da);
  if (Errno err = nextSlice(); err != E_OK)
    return err;
  Errno err = opP->acquireBuffer(b, lm_ww, fP, fsoFetchBlock | (planP->real ? LO_CREAT : 0));
  if (err == E_OK)
  {
    err = opP->bgP->repairPlace(pools, dataFlags, static_cast<int>(rangeEnd - b + 1), planP, 0);
    if (err == E_OK && !planP->needsWork)
      err = planP->placed;
    opP->releaseBuffer(1, lm_nl);
  }
  else if (err == E_NOENT && !planP->real)
    err = E_OK;
  flush.drop();
  return fatal(err) ? err : E_OK;
}

Errno FileRepairRun::forcePlans(RepairPlan *plans, int n)
{
  int64_t lsn = 0;
  for (int i = 0; i < n; i++)
    if (RepairHoldsReplicas(plans[i].allocDA) && plans[i].lsn > lsn)
      lsn = plans[i].lsn;
  if (lsn == 0)
    return E_OK;
  LogFile *lfP = sgP->logFileP.get();
  return lfP != nullptr ? lfP->force(lsn) : E_OK;
}

// The placed blocks carried out in order, each copied, committed and its
// old replicas freed.  A block copied disk to disk is held from its read
// to its commit, and its write goes beside the next such block's read,
// so that the two disks work at once.  The flush flag stays taken from
// one block to the next until the time slice ends (a flusher let in
// between would wait for the block this run holds, and the run for the
// flag): the held block is finished first, then the flag given back.
Errno FileRepairRun::carryOutBatch(RepairPlan *plans, int n, int64_t rangeEnd)
{
  Errno err = E_OK;
  committedInBatch = 0;
  for (int i = 0; i < n; i++)
  {
    if (err == E_OK)
      err = carryOutNext(&plans[i], rangeEnd);
    else
      giveBackRepairPlan(sgP, &plans[i]);
  }
  if (held.planP != nullptr && err == E_OK)
    err = finishHeld(nullptr);
  else if (held.planP != nullptr)
    dropHeld();
  flush.drop();
  return err;
}

bool FileRepairRun::sliceOver() const
{
  return sliceStarted && !(HiResTime::now() < deadline);
}

// One placed block: held, and either read ahead (a disk-to-disk copy,
// written with the next block's read) or carried out now; placed again
// from the start when its addresses changed since the decision.
Errno FileRepairRun::carryOutNext(RepairPlan *planP, int64_t rangeEnd)
{
  if (flush.held() && sliceOver())
  {
    Errno err = held.planP != nullptr ? finishHeld(nullptr) : E_OK;
    flush.drop();
    if (err != E_OK)
    {
      giveBackRepairPlan(sgP, planP);
      return err;
    }
  }
  if (!flush.held())
    if (Errno err = nextSlice(); err != E_OK)
    {
      giveBackRepairPlan(sgP, planP);
      return err;
    }
  const int64_t b = planP->blockNum;
  Errno err = opP->acquireBuffer(b, lm_ww, fP, fsoFetchBlock | (planP->real ? LO_CREAT : 0));
  if (err != E_OK)
  {
    giveBackRepairPlan(sgP, planP);
    if (err == E_NOENT && !planP->real)
      err = E_OK;
    return fatal(err) ? err : E_OK;
  }
  BufferDesc *bP = opP->bgP;
  if (!bP->repairStillPlanned(*planP) || !bP->repairCopiesOnDisk(*planP))
  {
    if (held.planP != nullptr)
      if (Errno herr = finishHeld(nullptr); herr != E_OK)
      {
        giveBackRepairPlan(sgP, planP);
        opP->releaseBuffer(b, 1, lm_nl, 0);
        return herr;
      }
    return carryOutNow(planP, bP, rangeEnd);
  }
  RepairBlockCopy next;
  next.from = planP->old;
  next.to = planP->copyDA;
  next.scratchPP = held.planP != nullptr && held.copy.scratchPP == &scratchP ? &scratch2P : &scratchP;
  next.inodeNum = static_cast<int>(fP->getInodeNum());
  next.blockNum = b;
  if (held.planP != nullptr)
    err = finishHeld(&next);
  else
    copyBlocks(nullptr, &next);
  held.planP = planP;
  held.bP = bP;
  held.rangeEnd = rangeEnd;
  held.copy = next;
  return err;
}

// A block held that is carried out at once (its data in memory or dirty,
// or placed again); given back, with the block, when anything stopped.
Errno FileRepairRun::carryOutNow(RepairPlan *planP, BufferDesc *bP, int64_t rangeEnd)
{
  const int64_t b = planP->blockNum;
  fsDiskAddr broken;
  Errno err = E_OK;
  beforeCommit();
  if (bP->repairStillPlanned(*planP))
    err = bP->repairCarryOut(planP, dataFlags, &scratchP, &broken);
  else
  {
    giveBackRepairPlan(sgP, planP);
    err = bP->repairBuffer(opP, pools, dataFlags, static_cast<int>(rangeEnd - b + 1), &scratchP, &broken, 0);
  }
  opP->releaseBuffer(b, 1, lm_nl, 0);
  committedInBatch++;
  if (!broken.isNULL())
    reportGivenUp(b, broken);
  if (err == E_NOENT && !planP->real)
    err = E_OK;
  return fatal(err) ? err : E_OK;
}

// The held block's write made (beside readP's read when given), then its
// map changed and its old replicas freed, and the block let go.  A fatal
// result of the held block leaves readP's block to the caller, read.
Errno FileRepairRun::finishHeld(RepairBlockCopy *readP)
{
  copyBlocks(&held.copy, readP);
  RepairPlan *planP = held.planP;
  BufferDesc *bP = held.bP;
  const int64_t b = planP->blockNum;
  fsDiskAddr broken;
  Errno err = E_OK;
  beforeCommit();
  if (bP->repairStillPlanned(*planP))
    err = bP->repairCarryOutCopied(planP, dataFlags, held.copy.readErr, held.copy.result, &broken);
  else
  {
    // Changed under the run's hold after all: the copy names nothing and
    // the block is placed again, in its own scratch buffer (the other one
    // holds the next block's data).
    giveBackRepairPlan(sgP, planP);
    err = bP->repairBuffer(opP, pools, dataFlags, static_cast<int>(held.rangeEnd - b + 1), held.copy.scratchPP,
                           &broken, 0);
  }
  opP->releaseBuffer(b, 1, lm_nl, 0);
  committedInBatch++;
  held = HeldCopy{};
  if (!broken.isNULL())
    reportGivenUp(b, broken);
  if (err == E_NOENT && !planP->real)
    err = E_OK;
  return fatal(err) ? err : E_OK;
}

// The write and the read side by side, or one after the other when no
// worker can be had.
void FileRepairRun::copyBlocks(RepairBlockCopy *writeP, RepairBlockCopy *readP)
{
  if (writeP != nullptr && readP != nullptr && overlapP == nullptr)
    overlapP = new (std::nothrow) RepairCopyOverlap(sgP);
  if (overlapP != nullptr)
    overlapP->run(writeP, readP);
  else
    RepairCopyOverlap::runInTurn(sgP, writeP, readP);
}

// The held block let go unchanged, its new replicas given back.
void FileRepairRun::dropHeld()
{
  giveBackRepairPlan(sgP, held.planP);
  opP->releaseBuffer(held.planP->blockNum, 1, lm_nl, 0);
  held = HeldCopy{};
}

void FileRepairRun::beforeCommit()
{
  if (committedInBatch == 1 && repairBatchKill.goesOff())
    repairBatchKill.abort(__FILE__, __LINE__);
}

void FileRepairRun::reportGivenUp(int64_t b, const fsDiskAddr &broken)
{
  char text[FormatFSDiskAddrBytes];
  (void)FormatFSDiskAddr(broken, text, sizeof text);
  TRACE_X(TRACE_fs, 1, 0x52464231, "repairFile: inode %u snap %d block %lld given up, was %s\n",
          static_cast<unsigned>(fP->getInodeNum()), fP->getSnapId(), static_cast<long long>(b), text);
  if (msgP != nullptr)
    (void)msgP->addDA(static_cast<int64_t>(fP->getInodeNum()), fP->getSnapId(), b, broken);
}

// An indirect block of the level (its index there) placed anew: its
// replicas written, its parent's pointer changed, the old ones freed.
Errno FileRepairRun::repairIndirect(int level, int64_t idx)
{
  if (Errno err = flush.take(); err != E_OK)
    return err;
  indBlockDesc *ibdP = nullptr;
  Errno err = m.accessNextIndBlock(level, idx, 1, &ibdP);
  if (err == E_OK && ibdP != nullptr && ibdP->getIndIndex() != idx)
  {
    m.releaseIndirectBlock(ibdP);
    ibdP = nullptr;
  }
  if (err == E_OK && ibdP != nullptr && ibdP->isAddrALLOC())
    err = moveIndirect(&ibdP, level, idx);
  if (ibdP != nullptr)
    m.releaseIndirectBlock(ibdP);
  flush.drop();
  return err;
}

Errno FileRepairRun::moveIndirect(indBlockDesc **ibdPP, int level, int64_t idx)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  indBlockDesc *ibdP = *ibdPP;
  if (Errno err = m.makeIndBufferValid(ibdP); err != E_OK)
    return err;
  fsDiskAddr old = ibdP->assignedIndDA;
  old.nSubblocks = static_cast<uint8_t>(d.subblocksPerIndBlock);
  fsDiskAddr newDA, copyDA, allocDA, freeDA;
  FileAllocator *metadataAllocP = nullptr;
  int64_t lsn = 0;
  // Dirty in this buffer with every replica on disks deleted as lost, the
  // block is not lost: the buffer is its one copy.  Its replicas are
  // placed anew like those of any disk that may not hold it, written from
  // the buffer, and its logged changes marked done, since they can never
  // be applied at the old address.
  const bool onlyCopy = __atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) != 0 &&
                        (metaFlags & REPAIR_DELETED_DISKS) != 0 && old.chkBroken(sgP);
  int placeFlags = metaFlags | REPAIR_METADATA_BLOCK;
  if (onlyCopy)
    placeFlags = (placeFlags & ~REPAIR_DELETED_DISKS) | REPAIR_REPLICATION;
  Errno err = PrepareRepair(sgP, pools, placeFlags, BlockKindMetadata, old,
                            m.getCurrentMetadataReplicas(), 1, &newDA, &copyDA, &allocDA, &freeDA, &metadataAllocP,
                            &lsn, &m);
  LOGASSERT_TEXT(metadataAllocP == nullptr, "metadataAllocP == __null");
  if (fatal(err))
    return err;
  err = E_OK;
  if (onlyCopy)
  {
    err = RepairSameAddr(newDA, old) ? E_DATA_LOST : ibdP->indLogger.doneUpdate(1);
    if (err == E_OK)
      reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get()))->seal();
  }
  else if (__atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) != 0)
    err = m.writeIndirect(ibdP, 0);
  if (err == E_OK && RepairHoldsReplicas(allocDA) && lsn != 0)
    if (LogFile *lfP = sgP->logFileP.get(); lfP != nullptr)
      err = lfP->force(lsn);
  if (err == E_OK && RepairHoldsReplicas(copyDA))
  {
    LOGASSERT_TEXT(ibdP->isValid() && ibdP->bufferP.get() != nullptr, "ibdP->isValid() && ibdP->bufferP != NULL");
    err = sgP->writeRepDA(copyDA, d.getSectorsPerIndBlock(), ibdP->bufferP.get(), 2);
    if (err == E_NO_REPLICA && copyDA.nValidDiskAddrs < newDA.nValidDiskAddrs)
      err = E_DISK_UNAVAIL;
    if (err == E_DISK_UNAVAIL)
      err = m.logMissingUpdate(static_cast<int>(IF_metaUpdateMiss), 0);
  }
  if (err == E_OK && !RepairSameAddr(newDA, old))
  {
    m.releaseIndirectBlock(ibdP);
    *ibdPP = nullptr;
    err = m.updateChildPointer(level, idx, newDA);
    if (err == E_OK)
      err = m.accessNextIndBlock(level, idx, 1, ibdPP);
    if (err == E_OK && *ibdPP != nullptr)
    {
      (*ibdPP)->assignedIndDA = newDA;
      m.setInodeDirtyAndVerify(1);
    }
  }
  if (err == E_OK)
  {
    (void)m.deallocDiskAddr(freeDA, -1, 1);
    allocDA.setNULL();
  }
  if (RepairHoldsReplicas(allocDA))
    if (BaseAllocMap *mapP = getAllocP(sgP); mapP != nullptr)
      (void)mapP->dealloc(allocDA, 0, 0);
  return fatal(err) ? err : E_OK;
}

// The indirect blocks of levels 2 to the one below the inode.
Errno FileRepairRun::repairHigherLevels()
{
  const int L = m.inode.getIndirectionLevel();
  for (int level = 2; level < L; level++)
  {
    int64_t next = 0;
    for (;;)
    {
      indBlockDesc *ibdP = nullptr;
      if (Errno err = m.accessNextIndBlock(level, next, 1, &ibdP); err != E_OK)
        return err;
      if (ibdP == nullptr)
        break;
      const int64_t idx = ibdP->getIndIndex();
      m.releaseIndirectBlock(ibdP);
      if (Errno err = goOn(); err != E_OK)
        return err;
      if (Errno err = repairIndirect(level, idx); err != E_OK)
        return err;
      next = idx + 1;
    }
  }
  return E_OK;
}

// The inode flags no block raised again cleared in the cached inode; a
// forced pool deletion leaves the file without a pool.  A settled missed
// update means the inode's own record missed the disk that was down as
// well: it is written to every replica before the repair counts the file
// done, since once the disk is trusted again its old record may be the
// one read.
Errno FileRepairRun::clearSettledFlags()
{
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_ACTIVE), "ofP->mnodeStatusIs(0x4)");
  if (Errno err = m.beginUpdate(); err != E_OK)
    return err;
  fP->mutex.acquire();
  const uint32_t settled = m.clearSettledInodeFlags();
  if ((flags & REPAIR_DELETE_POOLS_FORCED) && listHoldsFile(pools2, m))
  {
    m.inode.dataPoolIndex = 255;
    m.setInodeDirty();
  }
  fP->mutex.release();
  // Nothing of the change is logged (flags lost in a crash only make a
  // later repair look at the file again), and the update ends without a
  // record of its own, so the logger is not left listing an update it
  // never logged.
  m.inodeLogger.cancelUpdate();
  if ((settled & (IF_dataUpdateMiss | IF_metaUpdateMiss)) == 0)
    return E_OK;
  if (Errno err = flush.take(); err != E_OK)
    return err;
  Errno err = m.writeInode(nullptr, 0);
  flush.drop();
  return err;
}

Errno FileRepairRun::run(unsigned *inodeFlagsCurrentP)
{
  if (fP->getSnapId() != 0)
  {
    Errno serr = E_OK;
    (void)sgP->getSnapshotFileP(fP->getSnapId(), 1, &serr);
  }
  LOGASSERT_TEXT(m.isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(m.getDataBytesPerFileBlock() != -1, "metadata.getDataBytesPerFileBlock() != -1");
  if (!adjustFlags())
    return E_OK;
  // An inode whose own record is on no disk any more (its block lost with
  // a disk deleted as lost) can record no change: the file is lost.
  if (!m.inodeDAm.recDA.isOK() || m.inodeDAm.recDA.isDITTO())
    return E_DATA_LOST;
  LOGASSERT_TEXT(opP->lockmode == lm_xw, "ofP->inodeLk.get_token_mode() == LkObj::xw");
  clearSettling();
  perIndex = m.inode.getIndirectionLevel() <= 1 ? m.dataPtrsPerInode : m.dataBlocksPerIndirectBlock;
  int forceFlags = flags;
  uint32_t dropped = 0;
  // A file without address slots (a device) has no blocks to move.
  const bool hasBlocks = m.inode.getIndirectionLevel() != INDIRECTION_INODE;
  Errno err = !hasBlocks || perIndex > 0 ? opP->changeFileLock(lm_rf, &dropped, 0) : E_VALIDATE;
  if (err == E_OK && hasBlocks)
    err = findLastBlock();
  if (err == E_OK && hasBlocks)
    err = walkIndexes();
  if (err == E_OK && metaFlags != 0)
    err = repairHigherLevels();
  if (err == E_OK)
    err = clearSettledFlags();
  if (err == E_OK)
    forceFlags = 0;
  flush.drop();
  const int force = ((forceFlags & REPAIR_EXPOSED) ? static_cast<int>(IF_exposed) : 0) |
                    ((forceFlags & REPAIR_REPLICATION) ? static_cast<int>(IF_illReplicated) : 0) |
                    ((forceFlags & REPAIR_REBALANCE) ? static_cast<int>(IF_unbalanced) : 0);
  if (force != 0 && m.forceInodeFlags(force, 0, 0) != E_OK && inodeFlagsCurrentP != nullptr)
    *inodeFlagsCurrentP = 0;
  if (scratchP != nullptr)
    delete scratchP;
  scratchP = nullptr;
  if (scratch2P != nullptr)
    delete scratch2P;
  scratch2P = nullptr;
  delete overlapP;
  overlapP = nullptr;
  delete[] plansP;
  plansP = nullptr;
  if (err != E_OK)
    return err;
  return worst;
}

}  // namespace

Errno FileMetadata::repairFile(const SGPoolIdList &pools, const SGPoolIdList &pools2, int repairFlags,
                               FSOperation *opP, unsigned *inodeFlagsCurrentP, BrokenAddrMsg *msgP)
{
  if (opP == nullptr || opP->fsOfP != ofP.get())
    return E_INVAL;
  FileRepairRun r(*this, pools, pools2, repairFlags, opP, msgP);
  return r.run(inodeFlagsCurrentP);
}
