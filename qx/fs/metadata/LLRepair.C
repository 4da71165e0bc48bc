// The repair of a reserved metadata file's replicas (LLOpenFile::repairFile):
// every block, level by level, through the repair's placement decision;
// new replicas written, the parent block or inode rewritten, the cached
// addresses of this node moved, the old replicas freed.
//
// A block's replicas change in this order, so that a crash leaves at worst
// unreferenced new replicas (before the parent write) or leaked old ones
// (after it): allocation, log forced past it, records locked on every
// mounting node, contents copied, parent written, every node's cached
// addresses moved, records unlocked, old replicas freed.
//
// The inode of the inode file lies at fixed sectors of metadata disks that
// the descriptor names: a new place is written there and the descriptor
// written and sent.
//
// The repair runs on the file system manager: the record range of a batch
// of data blocks is its range lock (LockSet), and the new addresses and
// the inode's flags go to every other mounting node.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/fs/IndirectBlock.h"
#include "qx/fs/Inode.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sgServicesStandIn.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint repairFiledatablockBeforeforce("repairFiledatablockBeforeforce",
                                            "Kill daemon before force in repairFile routine for data block");
TriggerPoint repairFiledatablockAfterforce("repairFiledatablockAfterforce",
                                           "Kill daemon after force in repairFile routine for data block");

namespace {

const int RepairBatchMax = 16;
const int FixExposed = 0x08, FixReplication = 0x10, FixBalance = 0x20;

struct RepairEntry
{
  int slot;
  fsDiskAddr oldDA, newDA, writeDA, allocDA, freeDA;
};

struct RepairBatch
{
  RepairEntry e[RepairBatchMax];
  int n = 0;
  int nMigrate = 0;
};

bool repairHasReplica(const fsDiskAddr &a) { return a.nValidDiskAddrs > 0 && !a.isBroken(); }

// The address entries of a locked, valid descriptor's block.
void repairEntries(const LLOpenFile *fP, indBlockDesc *ibdP, DiskAddrContainer *dacP)
{
  const StripeGroupDesc *d = fP->sgDescP;
  const int n = ibdP == fP->pseudoIbdP.get() ? d->getDiskAddrsPerInode() : d->getDiskAddrsPerIndBlock();
  dacP->init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, d->diskAddrSize, n);
}

void repairGiveBack(StripeGroup *sgP, fsDiskAddr *daP)
{
  if (repairHasReplica(*daP))
    if (BaseAllocMap *allocP = getAllocP(sgP); allocP != nullptr)
      (void)allocP->dealloc(*daP, 0, 0);
  daP->setNULL();
}

// The records of blocks [firstBlock, endBlock) as a range lock names them:
// false when record numbers do not reach so far.
bool repairRecordRange(const LLOpenFile *fP, int64_t firstBlock, int64_t endBlock, uint32_t range[2])
{
  const int64_t perBlock = fP->recordsPerBlock;
  if (firstBlock < 0 || endBlock <= firstBlock || endBlock > static_cast<int64_t>(UINT32_MAX) / perBlock)
    return false;
  range[0] = static_cast<uint32_t>(firstBlock * perBlock);
  range[1] = static_cast<uint32_t>(endBlock * perBlock);
  return true;
}

int64_t repairCeil(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

// Whether the old replicas of the batch may be freed: none to free, or
// this node's log wrapped past the move so that no record it still
// replays names them.
bool repairWrapPastMove(StripeGroup *sgP, const RepairBatch &b)
{
  bool any = false;
  for (int i = 0; i < b.n && !any; i++)
    any = repairHasReplica(b.e[i].freeDA);
  LogFile *lfP = sgP->logFileP.get();
  if (!any || lfP == nullptr)
    return true;
  const Errno err = lfP->advanceLogTail(0);
  TRACE_X(TRACE_fs, 3, 0x4C4C5257, "LLOpenFile::repairFile: log wrapped past a move, err %d\n",
          static_cast<int>(err));
  return err == E_OK;
}

}  // namespace

Errno LLOpenFile::repairFile(int whatToFix, LLRepairHelpers *recCheckP, unsigned *allFixedP, unsigned *metadataLostP,
                             int fileIndex, int nFiles, int *lastPctP, int cmdSock)
{
  Errno worst = E_OK;   // the most severe non-fatal result kept
  Errno stopErr = E_OK; // what ended the repair
  bool inodeChanged = false;
  bool locked = false, rangeLocked = false;
  uint32_t range[2] = {0, 0};  // the records of the batch locked on every node
  // A snapshot's inode file whose block 0 (holding its inode) is being
  // moved: where the inode was, until the snapshot's record names the new
  // place.
  bool block0Moving = false;
  RepDiskAddr block0Old;
  // Log space for the parent's write, taken before the records are locked
  // (a wrap waiting for them would otherwise wait for this repair).
  bool reserved = false;
  DiskBlockType reservedKind = LLInodeBlock;
  indBlockDesc *heldP = nullptr;
  int64_t lsn = 0;
  SGPoolIdList pools;
  RepairBatch *batchP = nullptr;
  DiskAddr96 *scratchP = nullptr;
  Buffer *bufP = nullptr;

  if (inodeP == nullptr || recCheckP == nullptr || allFixedP == nullptr || metadataLostP == nullptr ||
      lastPctP == nullptr || nFiles < 1 || fileIndex < 0 || fileIndex >= nFiles)
    return E_INVAL;
  LOGASSERT_TEXT(recordSize > 0, "recordSize > 0");

  const int ss = sectorSizeOrDefault(sgDescP->sectorSize);
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  const int fullBlock = sgDescP->fullBlockSize;
  int nWanted = sgDescP->defaultMetadataReplicas;
  nWanted = maxMetadataReplicas < nWanted ? maxMetadataReplicas : nWanted;
  nWanted = maxDataReplicas < nWanted ? maxDataReplicas : nWanted;
  if (nWanted < 1)
    nWanted = 1;

  // Narrowed to what the inode or the descriptor says needs repair.
  int fix = whatToFix;
  if (!(IB_unbalanced.get(inodeP->flagBits) || sgDescP->metaFilesUnbalanced == 2))
    fix &= ~FixBalance;
  if (!(IB_illReplicated.get(inodeP->flagBits) || sgDescP->metaFilesIllReplicated == 2))
    fix &= ~FixReplication;
  if (!(IB_exposed.get(inodeP->flagBits) || sgDescP->metaFilesExposed == 2))
    fix &= ~FixExposed;
  if ((fix & (FixExposed | FixReplication | FixBalance)) == 0)
    goto finish;

  batchP = new (std::nothrow) RepairBatch;
  {
    const int perInode = sgDescP->getDiskAddrsPerInode(), perInd = sgDescP->getDiskAddrsPerIndBlock();
    const int maxEntries = perInode > perInd ? perInode : perInd;
    scratchP = maxEntries > 0 ? new (std::nothrow) DiskAddr96[static_cast<size_t>(maxEntries)] : nullptr;
  }
  bufP = fullBlock > 0 ? newBuffer(fullBlock, btMetadata, 0, nullptr, 0, 0) : nullptr;
  if (batchP == nullptr || scratchP == nullptr || bufP == nullptr || pools.addToList(0) != E_OK)
  {
    stopErr = E_NOMEM;
    goto finish;
  }
  appendTruncMutex.acquire();
  locked = true;
  // Blocks are copied from disk: what the cache holds goes there first.
  if ((stopErr = flushIndirects()) != E_OK)
    goto finish;

  // The inode of the active inode file, at its fixed sectors.  A
  // snapshot's inode file holds its own inode in its block 0, which moves
  // with the other blocks.
  if (inodeNum == INODENUM_INODE_FILE && snapId == SNAPID_ROOT)
  {
    fsDiskAddr oldDA, newDA, writeDA, allocDA, freeDA;
    static_cast<RepDiskAddr &>(oldDA) = llInode0DA;
    oldDA.nSubblocks = 1;
    Errno perr = PrepareRepair(sgP, pools, fix, BlockKindInode0, oldDA, nWanted, 1, &newDA, &writeDA, &allocDA,
                               &freeDA, nullptr, &lsn, nullptr);
    if (perr == E_DATA_LOST)
      perr = E_VITAL_LOST;
    if (IsFatalRepairError(fix, perr, &worst))
    {
      stopErr = perr;
      goto finish;
    }
    if (repairHasReplica(writeDA))
    {
      indBlockDesc *pP = pseudoIbdP.get();
      LOGASSERT_TEXT(pP != nullptr && pP->isValid(), "pseudoIbdP->isValid()");
      LOGASSERT_TEXT(pP->bufferP.get() != nullptr, "iP != NULL");
      const int perInode = sgDescP->getDiskAddrsPerInode();
      char *imageAddrs = reinterpret_cast<char *>(inodeP) + Inode::getHeaderLen(sgDescP);
      memcpy(imageAddrs, dataOf(pP->bufferP.get()) + IndirectBlock::headerLen,
             static_cast<size_t>(perInode * sgDescP->diskAddrSize));
      inodeP->reseal(sgDescP->inodeSize);
      stopErr = sgP->writeRepDA(writeDA, (sgDescP->inodeSize + ss - 1) / ss, inodeBufP, 2);
      // The image's addresses are stale again: the pseudo block holds them.
      memset(imageAddrs, 0xEE, static_cast<size_t>(perInode * sgDescP->diskAddrSize));
      if (stopErr == E_DISK_UNAVAIL ||
          (stopErr == E_NO_REPLICA && writeDA.nValidDiskAddrs < oldDA.nValidDiskAddrs))
        stopErr = E_OK;
      if (stopErr != E_OK)
        goto finish;
    }
    if (!RepairSameAddr(newDA, oldDA))
    {
      llInode0DA = newDA;
      sgP->descMutex.acquire();
      sgP->sgDesc.inode0Addr = newDA;
      stopErr = sgServices.writeSGDescAndBcast(sgP, 0);
      sgP->descMutex.release();
      if (stopErr != E_OK)
        goto finish;
    }
  }

  {
    LOGASSERT_TEXT(recordsPerBlock > 0 && recordSectors > 0, "recordsPerBlock > 0 && recordSectors > 0");
    const int64_t lastRecBlock = recCheckP->nRecords >= 1 ? (recCheckP->nRecords - 1) / recordsPerBlock : -1;
    const int lastRecCount =
      lastRecBlock >= 0 ? static_cast<int>(recCheckP->nRecords - lastRecBlock * recordsPerBlock) : 0;
    const int64_t fileSize = static_cast<int64_t>(inodeP->fileSize.get());
    if (fileSize <= 0 || dataBytesPerFileBlock <= 0 || L < 1)
    {
      stopErr = E_VALIDATE;
      goto finish;
    }
    // The progress count: every data block and every indirect block.
    int64_t total = repairCeil(fileSize, dataBytesPerFileBlock);
    {
      int64_t x = repairCeil(total, dataBlocksPerIndirectBlock);
      for (int l = 1; l <= L; l++)
      {
        total += x;
        x = repairCeil(x, indPtrsPerIndirectBlock);
      }
    }
    int64_t counted = 0;
    time_t lastLine = time(nullptr);
    int dataBatch = dataBytesPerFileBlock > 0 ? ((1 << 20) + dataBytesPerFileBlock / 2) / dataBytesPerFileBlock : 1;
    dataBatch = dataBatch < 1 ? 1 : dataBatch > RepairBatchMax ? RepairBatchMax : dataBatch;
    LOGASSERT_TEXT(batchP->n == 0, "n == 0");

    for (int ilev = 1; ilev <= L && stopErr == E_OK; ilev++)
    {
      const int ptrs = fanout(ilev);
      const int reps = ilev == 1 ? maxDataReplicas : maxMetadataReplicas;
      const int blkSubblocks = ilev == 1 ? subblocksPerFileBlock : sgDescP->subblocksPerIndBlock;
      const int blkSectors = ilev == 1 ? sectorsPerFileBlock : indSectors();
      const int batchMax = ilev == 1 ? dataBatch : RepairBatchMax;
      if (ptrs < 1 || static_cast<int64_t>(ptrs) * reps > (sgDescP->getDiskAddrsPerInode() > sgDescP->getDiskAddrsPerIndBlock()
                                                               ? sgDescP->getDiskAddrsPerInode()
                                                               : sgDescP->getDiskAddrsPerIndBlock()) ||
          blkSectors * ss > fullBlock)
      {
        stopErr = E_VALIDATE;
        break;
      }
      int64_t next = 0;
      for (;;)
      {
        indBlockDesc *ibdP = nullptr;
        if ((stopErr = accessNextIndBlock(ilev, next, 1, &ibdP)) != E_OK || ibdP == nullptr)
          break;
        heldP = ibdP;
        if ((stopErr = makeIndBufferValid(ibdP)) != E_OK)
          break;
        LOGASSERT_TEXT(ibdP->getIndLevel() == ilev, "ibdP->getIndLevel() == ilev");
        const int64_t blockIdx = ibdP->getIndIndex();
        const int ownReplicas = ibdP->assignedIndDA.nValidDiskAddrs;
        {
          DiskAddrContainer dac;
          repairEntries(this, ibdP, &dac);
          for (int i = 0; i < ptrs * reps; i++)
            scratchP[i] = dac[i];
        }
        heldP = nullptr;
        ibdP->unlockInd();
        next = blockIdx + 1;

        int pendingRun = 0;
        for (int k = 0; k < ptrs && stopErr == E_OK; k++)
        {
          RepairEntry &en = batchP->e[batchP->n];
          en.slot = k;
          en.oldDA.getFromArray(scratchP, k, reps, 12);
          const bool real = en.oldDA.isOK() && !en.oldDA.isDITTO();
          en.oldDA.nSubblocks = static_cast<uint8_t>(real ? blkSubblocks : 0);
          if (real)
          {
            counted++;
            if (pendingRun <= 0)
            {
              pendingRun = 0;
              for (int j = k; j < ptrs; j++)
              {
                fsDiskAddr a;
                a.getFromArray(scratchP, j, reps, 12);
                if (!a.isOK() || a.isDITTO())
                  break;
                pendingRun++;
              }
            }
            LOGASSERT_TEXT(pendingRun > 0, "seqLength > 0");
            Errno perr = PrepareRepair(sgP, pools, fix, BlockKindMetadata, en.oldDA, nWanted, pendingRun, &en.newDA,
                                       &en.writeDA, &en.allocDA, &en.freeDA, &metadataAllocP, &lsn, nullptr);
            pendingRun--;
            if (IsFatalRepairError(fix, perr, &worst))
            {
              stopErr = perr;
              break;
            }
            if (en.newDA.isBroken())
              *metadataLostP = 1;
            const bool moved = !RepairSameAddr(en.newDA, en.oldDA);
            if (repairHasReplica(en.writeDA) || moved)
            {
              batchP->n++;
              if (moved)
                batchP->nMigrate++;
            }
          }
          if (batchP->n == batchMax || (batchP->n > 0 && k == ptrs - 1))
          {
            // ---- Committing the batch.
            RepairBatch &b = *batchP;
            const int64_t base = blockIdx * ptrs;
            if (b.nMigrate > 0)
            {
              if (repairFiledatablockBeforeforce.goesOff())
                repairFiledatablockBeforeforce.abort(__FILE__, __LINE__);
              if (LogFile *lfP = sgP->logFileP.get(); lfP != nullptr && lsn != 0)
                stopErr = lfP->force(lsn);
              if (repairFiledatablockAfterforce.goesOff())
                repairFiledatablockAfterforce.abort(__FILE__, __LINE__);
              if (stopErr != E_OK)
                break;
            }
            if (ilev == 1)
            {
              LogFile *lfP = sgP->logFileP.get();
              if (b.nMigrate > 0 && lfP != nullptr && (L == 1 || ownReplicas > 1))
              {
                reservedKind = L == 1 ? LLInodeBlock : LLIndirectBlock;
                if ((stopErr = UpdateLogger::reserveLogSpace(lfP, reservedKind)) != E_OK)
                  break;
                reserved = true;
              }
              if (!repairRecordRange(this, base + b.e[0].slot, base + b.e[b.n - 1].slot + 1, range))
              {
                stopErr = E_VALIDATE;
                break;
              }
              if ((stopErr = LockSet(-1, range, b.nMigrate > 0)) != E_OK)
                break;
              rangeLocked = true;
            }
            for (int i = 0; i < b.n && stopErr == E_OK; i++)
            {
              RepairEntry &x = b.e[i];
              if (!repairHasReplica(x.writeDA))
                continue;
              const int64_t bn = base + x.slot;
              if (ilev == 1)
              {
                const int nRec = bn < lastRecBlock ? recordsPerBlock : bn == lastRecBlock ? lastRecCount : 0;
                if (nRec > 0)
                {
                  BlockRecordsValidateArgs va{nRec, ss * recordSectors, recCheckP->validateFn,
                                              recCheckP->validateArg, recCheckP->recordNumberP,
                                              bn * recordsPerBlock};
                  stopErr = readAndValidateBlock(x.oldDA, bufP, &va);
                }
                else  // records past those in use are copied as they are
                  stopErr = sgP->readRepDA(x.oldDA, blkSectors, bufP, 0, [](char *, void *) { return E_OK; }, nullptr);
              }
              else
              {
                IndBlockValidateArgs va{static_cast<uint32_t>(inodeNum), inodeP->generation.gen, bn, ilev - 1,
                                        sgDescP};
                stopErr = sgP->readRepDA(x.oldDA, blkSectors, bufP, 0,
                                         [](char *p, void *a) { return ValidateIndirectBlock(p, a); }, &va);
              }
              if (stopErr != E_OK)
                break;
              stopErr = sgP->writeRepDAExt(x.writeDA, blkSectors, bufP, 2, 0, inodeNum, bn);
              // The inode of a snapshot's inode file lies in its block 0:
              // its writes from here on go to the block's new place, every
              // replica of it (those kept hold the same block).
              if (ilev == 1 && bn == 0 && inodeNum == INODENUM_INODE_FILE && snapId != SNAPID_ROOT &&
                  !RepairSameAddr(x.newDA, x.oldDA))
              {
                block0Old = llInode0DA;
                llInode0DA = x.newDA;
                block0Moving = true;
              }
              if (stopErr == E_DISK_UNAVAIL ||
                  (stopErr == E_NO_REPLICA && x.writeDA.nValidDiskAddrs < x.oldDA.nValidDiskAddrs))
                stopErr = E_OK;
            }
            if (stopErr != E_OK)
              break;
            if (b.nMigrate > 0)
            {
              indBlockDesc *parentP = nullptr;
              if ((stopErr = accessParentIndBlock(ilev, base, 0, &parentP, nullptr)) != E_OK)
                break;
              LOGASSERT_TEXT(parentP != nullptr && parentP->getIndLevel() == ilev,
                             "ibdP != NULL && ibdP->getIndLevel() == ilev");
              heldP = parentP;
              if ((stopErr = makeIndBufferValid(parentP)) != E_OK)
                break;
              DiskAddrContainer dac;
              repairEntries(this, parentP, &dac);
              const int64_t parentIdx = parentP->getIndIndex();
              for (int i = 0; i < b.n; i++)
              {
                RepairEntry &x = b.e[i];
                if (RepairSameAddr(x.newDA, x.oldDA))
                  continue;
                (void)x.newDA.putIntoArray(&dac, x.slot, reps);
                if (x.newDA.nValidDiskAddrs != x.oldDA.nValidDiskAddrs)
                {
                  inodeP->nFullBlocks.set(static_cast<uint64_t>(static_cast<int64_t>(inodeP->nFullBlocks.get()) +
                                                                x.newDA.nValidDiskAddrs - x.oldDA.nValidDiskAddrs));
                  inodeChanged = true;
                }
              }
              if (ilev < L)
              {
                auto *ibP = reinterpret_cast<IndirectBlock *>(dataOf(parentP->bufferP.get()));
                ibP->checksum.set(0x42);
                // The header came from disk: a mismatch is refused, not trusted.
                if (ibP->ibLevel != parentP->getIndLevel() - 1 ||
                    static_cast<int64_t>(ibP->ibBlockNum.get()) != parentP->getIndIndex() ||
                    ibP->ibGeneration.get() != inodeP->generation.get() ||
                    ibP->ibInodeNum.get() != static_cast<uint32_t>(inodeNum))
                  stopErr = E_VALIDATE;
                else
                {
                  stopErr = writeIndirect(parentP, reserved ? 1 : 0);
                  reserved = false;
                }
              }
              else
              {
                stopErr = writeInode(reserved ? 1 : 0);
                reserved = false;
                if (stopErr == E_OK)
                  inodeChanged = false;
              }
              if (stopErr == E_DISK_UNAVAIL)
                stopErr = E_OK;
              if (stopErr != E_OK)
                break;
              // The new replicas now belong to the file; every node's
              // cached copies of the addresses follow them.
              LLAddrUpdate ups[RepairBatchMax];
              int k = 0;
              for (int i = 0; i < b.n; i++)
              {
                RepairEntry &x = b.e[i];
                x.allocDA.setNULL();
                if (!RepairSameAddr(x.newDA, x.oldDA))
                  ups[k++] = LLAddrUpdate{x.slot, x.newDA};
              }
              LOGASSERT_TEXT(k == b.nMigrate, "k == nMigrate");
              heldP = nullptr;
              parentP->unlockInd();
              if (block0Moving)
              {
                // The snapshot's record names its inode file's block 0.
                block0Moving = false;
                if (sgP->setSnapItem(snapId, SnapInvalid, llInode0DA, nullptr, -1) != E_OK)
                {
                  stopErr = E_VITAL_LOST;
                  break;
                }
              }
              if ((stopErr = announceMovedSlots(ilev, parentIdx, k, ups)) != E_OK)
                break;
            }
            if (rangeLocked)
            {
              rangeLocked = false;
              if ((stopErr = UnlockSet(-1, range, false)) != E_OK)
                break;
            }
            // Records logged before the move name the old place; a replay
            // of them after a crash would write into space freed here and
            // perhaps given to another file meanwhile.  The log is wrapped
            // past the move first (every dirty record written to its new
            // place); when it cannot be, the old replicas stay allocated.
            const bool freeOld = stopErr == E_OK && repairWrapPastMove(sgP, b);
            for (int i = 0; i < b.n; i++)
            {
              if (freeOld)
                repairGiveBack(sgP, &b.e[i].freeDA);
              b.e[i].freeDA.setNULL();
              b.e[i].allocDA.setNULL();
            }
            b.n = 0;
            b.nMigrate = 0;
          }
          // Progress, at most every few seconds and only when it grows.
          if (time_t now = time(nullptr); now - lastLine > 2 && total > 0)
          {
            lastLine = now;
            const int pct = static_cast<int>(static_cast<float>(counted + static_cast<int64_t>(fileIndex) * total) *
                                             100.0f / (static_cast<float>(nFiles) * static_cast<float>(total)));
            if (pct > *lastPctP)
            {
              char t[32];
              (void)cprintf(cmdSock, 8, 110, " %3d %% complete on %s\n", pct, consoleTime(t));
              *lastPctP = pct;
            }
          }
        }
        if (stopErr != E_OK)
          break;
      }
    }
    if (stopErr == E_OK && (fix & FixReplication) &&
        (inodeP->currentMetadataReplicas != nWanted || inodeP->currentDataReplicas != nWanted))
    {
      inodeP->currentMetadataReplicas = static_cast<uint8_t>(nWanted);
      inodeP->currentDataReplicas = static_cast<uint8_t>(nWanted);
      inodeChanged = true;
    }
  }

finish:
  Errno result = stopErr != E_OK ? stopErr : worst;
  // Block 0 copied but its new address not stored: the inode stays where
  // the snapshot's record and the file's map still name it.
  if (block0Moving)
    llInode0DA = block0Old;
  if (heldP != nullptr)
    heldP->unlockInd();
  if (fileIndex + 1 == nFiles && *lastPctP >= 1 && *lastPctP <= 99)
  {
    char t[32];
    (void)cprintf(cmdSock, 8, 110, " %3d %% complete on %s\n", 100, consoleTime(t));
    *lastPctP = 100;
  }
  if (reserved)
    if (LogFile *lfP = sgP->logFileP.get(); lfP != nullptr)
      UpdateLogger::releaseLogSpace(lfP, reservedKind);
  if (rangeLocked)
  {
    Errno uerr = UnlockSet(-1, range, false);
    result = result != E_OK ? result : uerr;
  }
  {
    uint8_t fb = inodeP->flagBits;
    if (fix & FixBalance)
    {
      if (result != E_OK)
        IB_unbalanced.set(fb, 1);
      else
      {
        IB_unbalanced.set(fb, 0);
        IB_illReplicated.set(fb, 0);
        IB_exposed.set(fb, 0);
      }
    }
    if (fix & FixReplication)
    {
      if (result != E_OK)
        IB_illReplicated.set(fb, 1);
      else
      {
        IB_illReplicated.set(fb, 0);
        IB_exposed.set(fb, 0);
      }
    }
    if (fb != inodeP->flagBits)
    {
      inodeP->flagBits = fb;
      inodeChanged = true;
    }
  }
  if (inodeChanged && locked)
  {
    Errno werr = writeInode(0);
    if (werr != E_OK && werr != E_DISK_UNAVAIL)
    {
      result = werr;
      *allFixedP = 0;
    }
  }
  // The other nodes learn the flags and replica counts, changed or not.
  if (Errno serr = sendInodeStatUpdate(); serr != E_OK)
    result = serr;
  if (batchP != nullptr)
  {
    LOGASSERT_TEXT(batchP->n == 0 || result != E_OK, "err != E_OK");
    for (int i = 0; i < batchP->n; i++)
      repairGiveBack(sgP, &batchP->e[i].allocDA);
  }
  if (locked)
    appendTruncMutex.release();
  if (bufP != nullptr)
    delete bufP;
  delete[] scratchP;
  delete batchP;
  TRACE_X(TRACE_fs, 2, 0x4C4C5250, "LLOpenFile::repairFile: inode %d snap %d fix 0x%x result %d\n", inodeNum, snapId,
          fix, static_cast<int>(result));
  return result;
}
