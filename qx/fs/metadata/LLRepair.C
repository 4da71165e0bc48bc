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
#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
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
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint repairFiledatablockBeforeforce("repairFiledatablockBeforeforce",
                                            "Kill daemon before force in repairFile routine for data block");
TriggerPoint repairFiledatablockAfterforce("repairFiledatablockAfterforce",
                                           "Kill daemon after force in repairFile routine for data block");

namespace {

const int RepairBatchMax = 16;
const int FixExposed = 0x08, FixReplication = 0x10, FixBalance = 0x20;
// Replicas on a disk being replaced move whatever the file's flags say:
// the disk becomes unavailable once the replacement has run, and a block
// of a reserved file left on it could no longer be read or written.
const int FixReplacedDisks = REPAIR_REPLACE_DISKS;
// So do references to disks whose references are being removed: the slot
// is freed afterwards, and a reserved file still naming it could no longer
// be read whole (the file system would not mount again).
const int FixDeletedDisks = REPAIR_DELETED_DISKS;
// So does a start's repair of missed updates: a reserved file's block
// written while a disk was down reached only its other replicas, and
// nothing in the file's inode says so, so every block with a replica on a
// recovering disk is copied there (placement rewrites only those).
const int FixMissedUpdates = REPAIR_MISSED_UPDATES;

// The check of a block of records past those in use: copied as it is.
Errno copiedAsStored(const char *, void *)
{
  return E_OK;
}

struct RepairEntry
{
  int slot;
  fsDiskAddr oldDA, newDA, writeDA, allocDA, freeDA;
  // The block's every replica lies on disks deleted as lost: a data
  // block's records are made again from what this node holds of them, an
  // indirect block is written from its cached copy (marked dirty when
  // placed); neither is read.
  bool fromCache;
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

// The shape of the blocks of one level of the file's tree.
struct RepairLevel
{
  int ilev;          // 1: data blocks
  int ptrs;          // slots of a parent block
  int reps;          // replicas a slot holds
  int blkSubblocks;  // of a block of this level
  int blkSectors;
  int batchMax;      // blocks moved together
};

// One run of LLOpenFile::repairFile: what its steps share.  A step that
// returns false has set stopErr (or ended the walk as the caller's loop
// would have); what it holds (heldP, rangeLocked, reserved, the batch's
// new replicas) is let go by finish.
class FileRepair
{
 public:
  FileRepair(LLOpenFile *fP, LLOpenFile::LLRepairHelpers *recCheckP, unsigned *metadataLostP, int fileIndex,
             int nFiles, int *lastPctP, int cmdSock)
    : f(*fP), recCheckP(recCheckP), metadataLostP(metadataLostP), fileIndex(fileIndex), nFiles(nFiles),
      lastPctP(lastPctP), cmdSock(cmdSock)
  {
  }
  ~FileRepair()
  {
    if (bufP != nullptr)
      delete bufP;
    delete[] scratchP;
    delete batchP;
  }

  // What the inode or the descriptor says needs repair of whatToFix:
  // false when nothing does.
  bool narrow(int whatToFix, int indSectors);
  // The batch, the copy of a block's entries and the copy buffer.
  bool allocate();
  bool moveInode0();
  void walkLevels();
  // Releases what the run holds, clears or sets the inode's flags and
  // tells the other nodes: the repair's result.
  // *allFixedP cleared when the inode could not be written.
  Errno finish(bool locked, unsigned *allFixedP);

  Errno stopErr = E_OK;  // what ended the repair
  int fix = 0;

 private:
  bool walkLevel(int ilev, int dataBatch);
  // The entries of one block of level ilev at `next` copied out and the
  // batch filled from them, committed as it fills: false at the end of
  // the level or when the repair stops.
  bool repairBlock(const RepairLevel &lv, int64_t *nextP);
  // The placement of slot k of the block (the run of blocks it begins
  // when none is pending): false when the repair stops.
  bool prepareSlot(const RepairLevel &lv, int k, int *pendingRunP);
  // A data block found lost with every replica on disks deleted as lost:
  // placed anew like a block of any disk that may not hold it when the
  // records it holds can be made again here (the result of the placement),
  // else perr as it was.
  Errno placeForRebuild(RepairEntry &en, int64_t bn, int seqLen, Errno perr);
  // The same for an indirect block of level ilev - 1 whose image this node
  // caches, dirty or clean: its cached copy is the block's one copy.
  Errno placeCachedChild(RepairEntry &en, const RepairLevel &lv, int64_t bn, int seqLen, Errno perr);
  // Whether child bn of level ilev - 1 is cached here with its image, at
  // oldDA; keep: a clean one is marked dirty, so that no steal drops it.
  bool cachedChildHeld(const RepairLevel &lv, int64_t bn, const fsDiskAddr &oldDA, bool keep);
  // The new replicas of a lost block placed like those of any disk that
  // may not hold it: the result of the placement, else perr as it was.
  Errno placeAnew(RepairEntry &en, int seqLen, Errno perr);
  // The cached child bn of level ilev - 1 written to its new replicas.
  Errno writeCachedChild(const RepairLevel &lv, int64_t bn, const RepairEntry &en);
  // The records of block bn made again into the copy buffer.
  bool rebuildBlock(int64_t bn);
  bool commitBatch(const RepairLevel &lv, int64_t blockIdx, int ownReplicas);
  // The log forced past the allocations; for data blocks, the log space
  // of the parent's write and the records of the batch locked.
  bool lockBatch(const RepairLevel &lv, int64_t base, int ownReplicas);
  // Every block of the batch read (checked) and written to its new replicas.
  bool copyBatch(const RepairLevel &lv, int64_t base);
  // The parent's entries and the inode's block count changed, the parent
  // written and every node told.
  bool storeBatch(const RepairLevel &lv, int64_t base);
  // The parent block (level below the inode) or the inode written.
  bool writeParent(const RepairLevel &lv, indBlockDesc *parentP);
  // The range unlocked, the old replicas freed when the log allows.
  bool releaseBatch();
  void progress();
  void setFlags(Errno result);

  LLOpenFile &f;
  LLOpenFile::LLRepairHelpers *recCheckP;
  unsigned *metadataLostP;
  const int fileIndex, nFiles;
  int *lastPctP;
  const int cmdSock;

  Errno worst = E_OK;  // the most severe non-fatal result kept
  bool inodeChanged = false;
  bool rangeLocked = false;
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

  int ss = 0, L = 0, fullBlock = 0, indSectors = 0;
  int nWanted = 0;
  // The last block holding records in use, and how many it holds.
  int64_t lastRecBlock = -1;
  int lastRecCount = 0;
  int64_t currentBlock = 0;  // of the level being walked, whose slots are placed
  // The progress count: every data block and every indirect block.
  int64_t total = 0, counted = 0;
  time_t lastLine = 0;
};

bool FileRepair::narrow(int whatToFix, int indSectorsOfFile)
{
  const StripeGroupDesc *d = f.sgDescP;
  const Inode *iP = f.inodeP;
  ss = sectorSizeOrDefault(d->sectorSize);
  L = IB_indirectionLevel.get(iP->statusLevel);
  fullBlock = d->fullBlockSize;
  indSectors = indSectorsOfFile;
  nWanted = d->defaultMetadataReplicas;
  nWanted = f.maxMetadataReplicas < nWanted ? f.maxMetadataReplicas : nWanted;
  nWanted = f.maxDataReplicas < nWanted ? f.maxDataReplicas : nWanted;
  if (nWanted < 1)
    nWanted = 1;

  fix = whatToFix;
  if (!(IB_unbalanced.get(iP->flagBits) || d->metaFilesUnbalanced == 2))
    fix &= ~FixBalance;
  if (!(IB_illReplicated.get(iP->flagBits) || d->metaFilesIllReplicated == 2))
    fix &= ~FixReplication;
  if (!(IB_exposed.get(iP->flagBits) || d->metaFilesExposed == 2))
    fix &= ~FixExposed;
  return (fix & (FixExposed | FixReplication | FixBalance | FixReplacedDisks | FixDeletedDisks | FixMissedUpdates)) != 0;
}

bool FileRepair::allocate()
{
  batchP = new (std::nothrow) RepairBatch;
  {
    const int perInode = f.sgDescP->getDiskAddrsPerInode(), perInd = f.sgDescP->getDiskAddrsPerIndBlock();
    const int maxEntries = perInode > perInd ? perInode : perInd;
    scratchP = maxEntries > 0 ? new (std::nothrow) DiskAddr96[static_cast<size_t>(maxEntries)] : nullptr;
  }
  bufP = fullBlock > 0 ? newBuffer(fullBlock, btMetadata, 0, nullptr, 0, 0) : nullptr;
  if (batchP == nullptr || scratchP == nullptr || bufP == nullptr || pools.addToList(0) != E_OK)
  {
    stopErr = E_NOMEM;
    return false;
  }
  return true;
}

// The inode of the active inode file, at its fixed sectors.  A snapshot's
// inode file holds its own inode in its block 0, which moves with the
// other blocks.
bool FileRepair::moveInode0()
{
  if (!(f.inodeNum == INODENUM_INODE_FILE && f.snapId == SNAPID_ROOT))
    return true;
  StripeGroup *sgP = f.sgP;
  const StripeGroupDesc *d = f.sgDescP;
  fsDiskAddr oldDA, newDA, writeDA, allocDA, freeDA;
  static_cast<RepDiskAddr &>(oldDA) = f.llInode0DA;
  oldDA.nSubblocks = 1;
  Errno perr = PrepareRepair(sgP, pools, fix, BlockKindInode0, oldDA, nWanted, 1, &newDA, &writeDA, &allocDA,
                             &freeDA, nullptr, &lsn, nullptr);
  if (perr == E_DATA_LOST)
    perr = E_VITAL_LOST;
  if (IsFatalRepairError(fix, perr, &worst))
  {
    stopErr = perr;
    return false;
  }
  if (repairHasReplica(writeDA))
  {
    indBlockDesc *pP = f.pseudoIbdP.get();
    LOGASSERT_TEXT(pP != nullptr && pP->isValid(), "pseudoIbdP->isValid()");
    LOGASSERT_TEXT(pP->bufferP.get() != nullptr, "iP != NULL");
    const int perInode = d->getDiskAddrsPerInode();
    char *imageAddrs = reinterpret_cast<char *>(f.inodeP) + Inode::getHeaderLen(d);
    memcpy(imageAddrs, dataOf(pP->bufferP.get()) + IndirectBlock::headerLen,
           static_cast<size_t>(perInode * d->diskAddrSize));
    f.inodeP->reseal(d->inodeSize);
    stopErr = sgP->writeRepDA(writeDA, (d->inodeSize + ss - 1) / ss, f.inodeBufP, 2);
    // The image's addresses are stale again: the pseudo block holds them.
    memset(imageAddrs, 0xEE, static_cast<size_t>(perInode * d->diskAddrSize));
    if (stopErr == E_DISK_UNAVAIL || (stopErr == E_NO_REPLICA && writeDA.nValidDiskAddrs < oldDA.nValidDiskAddrs))
      stopErr = E_OK;
    if (stopErr != E_OK)
      return false;
  }
  if (!RepairSameAddr(newDA, oldDA))
  {
    f.llInode0DA = newDA;
    sgP->descMutex.acquire();
    sgP->sgDesc.inode0Addr = newDA;
    stopErr = sgServices.writeSGDescAndBcast(sgP, 0);
    sgP->descMutex.release();
    if (stopErr != E_OK)
      return false;
  }
  return true;
}

void FileRepair::walkLevels()
{
  LOGASSERT_TEXT(f.recordsPerBlock > 0 && f.recordSectors > 0, "recordsPerBlock > 0 && recordSectors > 0");
  lastRecBlock = recCheckP->nRecords >= 1 ? (recCheckP->nRecords - 1) / f.recordsPerBlock : -1;
  lastRecCount = lastRecBlock >= 0 ? static_cast<int>(recCheckP->nRecords - lastRecBlock * f.recordsPerBlock) : 0;
  const int64_t fileSize = static_cast<int64_t>(f.inodeP->fileSize.get());
  if (fileSize <= 0 || f.dataBytesPerFileBlock <= 0 || L < 1)
  {
    stopErr = E_VALIDATE;
    return;
  }
  total = repairCeil(fileSize, f.dataBytesPerFileBlock);
  {
    int64_t x = repairCeil(total, f.dataBlocksPerIndirectBlock);
    for (int l = 1; l <= L; l++)
    {
      total += x;
      x = repairCeil(x, f.indPtrsPerIndirectBlock);
    }
  }
  counted = 0;
  lastLine = time(nullptr);
  int dataBatch =
    f.dataBytesPerFileBlock > 0 ? ((1 << 20) + f.dataBytesPerFileBlock / 2) / f.dataBytesPerFileBlock : 1;
  dataBatch = dataBatch < 1 ? 1 : dataBatch > RepairBatchMax ? RepairBatchMax : dataBatch;
  LOGASSERT_TEXT(batchP->n == 0, "n == 0");

  for (int ilev = 1; ilev <= L && stopErr == E_OK; ilev++)
    if (!walkLevel(ilev, dataBatch))
      break;
  if (stopErr == E_OK && (fix & FixReplication) &&
      (f.inodeP->currentMetadataReplicas != nWanted || f.inodeP->currentDataReplicas != nWanted))
  {
    f.inodeP->currentMetadataReplicas = static_cast<uint8_t>(nWanted);
    f.inodeP->currentDataReplicas = static_cast<uint8_t>(nWanted);
    inodeChanged = true;
  }
}

bool FileRepair::walkLevel(int ilev, int dataBatch)
{
  const StripeGroupDesc *d = f.sgDescP;
  RepairLevel lv;
  lv.ilev = ilev;
  lv.ptrs = f.fanout(ilev);
  lv.reps = ilev == 1 ? f.maxDataReplicas : f.maxMetadataReplicas;
  lv.blkSubblocks = ilev == 1 ? f.subblocksPerFileBlock : d->subblocksPerIndBlock;
  lv.blkSectors = ilev == 1 ? f.sectorsPerFileBlock : indSectors;
  lv.batchMax = ilev == 1 ? dataBatch : RepairBatchMax;
  const int maxEntries = d->getDiskAddrsPerInode() > d->getDiskAddrsPerIndBlock() ? d->getDiskAddrsPerInode()
                                                                                  : d->getDiskAddrsPerIndBlock();
  if (lv.ptrs < 1 || static_cast<int64_t>(lv.ptrs) * lv.reps > maxEntries || lv.blkSectors * ss > fullBlock)
  {
    stopErr = E_VALIDATE;
    return false;
  }
  int64_t next = 0;
  while (repairBlock(lv, &next))
  {
  }
  return true;
}

bool FileRepair::repairBlock(const RepairLevel &lv, int64_t *nextP)
{
  indBlockDesc *ibdP = nullptr;
  if ((stopErr = f.accessNextIndBlock(lv.ilev, *nextP, 1, &ibdP)) != E_OK || ibdP == nullptr)
    return false;
  heldP = ibdP;
  if ((stopErr = f.makeIndBufferValid(ibdP)) != E_OK)
    return false;
  LOGASSERT_TEXT(ibdP->getIndLevel() == lv.ilev, "ibdP->getIndLevel() == ilev");
  const int64_t blockIdx = ibdP->getIndIndex();
  currentBlock = blockIdx;
  const int ownReplicas = ibdP->assignedIndDA.nValidDiskAddrs;
  {
    DiskAddrContainer dac;
    repairEntries(&f, ibdP, &dac);
    for (int i = 0; i < lv.ptrs * lv.reps; i++)
      scratchP[i] = dac[i];
  }
  heldP = nullptr;
  ibdP->unlockInd();
  *nextP = blockIdx + 1;

  int pendingRun = 0;
  for (int k = 0; k < lv.ptrs && stopErr == E_OK; k++)
  {
    if (!prepareSlot(lv, k, &pendingRun))
      break;
    if (batchP->n == lv.batchMax || (batchP->n > 0 && k == lv.ptrs - 1))
      if (!commitBatch(lv, blockIdx, ownReplicas))
        break;
    progress();
  }
  return stopErr == E_OK;
}

bool FileRepair::prepareSlot(const RepairLevel &lv, int k, int *pendingRunP)
{
  RepairEntry &en = batchP->e[batchP->n];
  en.slot = k;
  en.fromCache = false;
  en.oldDA.getFromArray(scratchP, k, lv.reps, 12);
  const bool real = en.oldDA.isOK() && !en.oldDA.isDITTO();
  en.oldDA.nSubblocks = static_cast<uint8_t>(real ? lv.blkSubblocks : 0);
  if (!real)
    return true;
  counted++;
  if (*pendingRunP <= 0)
  {
    *pendingRunP = 0;
    for (int j = k; j < lv.ptrs; j++)
    {
      fsDiskAddr a;
      a.getFromArray(scratchP, j, lv.reps, 12);
      if (!a.isOK() || a.isDITTO())
        break;
      (*pendingRunP)++;
    }
  }
  LOGASSERT_TEXT(*pendingRunP > 0, "seqLength > 0");
  Errno perr = PrepareRepair(f.sgP, pools, fix, BlockKindMetadata, en.oldDA, nWanted, *pendingRunP, &en.newDA,
                             &en.writeDA, &en.allocDA, &en.freeDA, &f.metadataAllocP, &lsn, nullptr);
  if (perr == E_DATA_LOST && lv.ilev == 1)
    perr = placeForRebuild(en, currentBlock * lv.ptrs + k, *pendingRunP, perr);
  else if (perr == E_DATA_LOST)
    perr = placeCachedChild(en, lv, currentBlock * lv.ptrs + k, *pendingRunP, perr);
  (*pendingRunP)--;
  if (IsFatalRepairError(fix, perr, &worst))
  {
    stopErr = perr;
    return false;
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
  return true;
}

Errno FileRepair::placeForRebuild(RepairEntry &en, int64_t bn, int seqLen, Errno perr)
{
  const LLOpenFile::LLRepairHelpers &h = *recCheckP;
  if (h.rebuildFn == nullptr || !(fix & FixDeletedDisks) || !en.oldDA.chkBroken(f.sgP) ||
      h.rebuildFn(h.rebuildArg, bn * f.recordsPerBlock, f.recordsPerBlock, ss * f.recordSectors, nullptr) != E_OK)
    return perr;
  return placeAnew(en, seqLen, perr);
}

Errno FileRepair::placeCachedChild(RepairEntry &en, const RepairLevel &lv, int64_t bn, int seqLen, Errno perr)
{
  if (!(fix & FixDeletedDisks) || !en.oldDA.chkBroken(f.sgP) || !cachedChildHeld(lv, bn, en.oldDA, false))
    return perr;
  RepairEntry placed = en;
  const Errno err = placeAnew(placed, seqLen, perr);
  if (!placed.fromCache)
    return err;
  // A clean copy's buffer may be stolen before the batch writes it: it is
  // marked dirty first, so that it stays (and would still be placed by a
  // later run if this one stopped) — or, gone already, the block is lost
  // as it was.
  if (!cachedChildHeld(lv, bn, en.oldDA, true))
  {
    repairGiveBack(f.sgP, &placed.allocDA);
    return perr;
  }
  en = placed;
  return err;
}

bool FileRepair::cachedChildHeld(const RepairLevel &lv, int64_t bn, const fsDiskAddr &oldDA, bool keep)
{
  indBlockDesc *childP = nullptr;
  if (f.getIndirectDescriptor(lv.ilev - 1, bn, 0, &childP, nullptr) != E_OK || childP == nullptr)
    return false;
  const RepDiskAddr &at = childP->assignedIndDA;
  const bool held = childP->isValid() && childP->bufferP.get() != nullptr &&
                    at == static_cast<const RepDiskAddr &>(oldDA);
  if (held && keep && __atomic_load_n(&childP->indDirty, __ATOMIC_SEQ_CST) == 0)
    __atomic_store_n(&childP->indDirty, 1u, __ATOMIC_SEQ_CST);
  childP->unlockInd();
  return held;
}

Errno FileRepair::placeAnew(RepairEntry &en, int seqLen, Errno perr)
{
  fsDiskAddr newDA, writeDA, allocDA, freeDA;
  const int placeFlags = (fix & ~FixDeletedDisks) | FixReplication;
  const Errno err = PrepareRepair(f.sgP, pools, placeFlags, BlockKindMetadata, en.oldDA, nWanted, seqLen, &newDA,
                                  &writeDA, &allocDA, &freeDA, &f.metadataAllocP, &lsn, nullptr);
  Errno ignored = E_OK;
  if (IsFatalRepairError(fix, err, &ignored) || RepairSameAddr(newDA, en.oldDA) || !repairHasReplica(writeDA))
  {
    repairGiveBack(f.sgP, &allocDA);
    return perr;
  }
  en.newDA = newDA;
  en.writeDA = writeDA;
  en.allocDA = allocDA;
  en.freeDA = freeDA;
  en.fromCache = true;
  return err;
}

bool FileRepair::rebuildBlock(int64_t bn)
{
  const LLOpenFile::LLRepairHelpers &h = *recCheckP;
  memset(dataOf(bufP), 0, static_cast<size_t>(fullBlock));
  stopErr = h.rebuildFn(h.rebuildArg, bn * f.recordsPerBlock, f.recordsPerBlock, ss * f.recordSectors, dataOf(bufP));
  TRACE_X(TRACE_fs, 2, 0x4C4C5242, "LLOpenFile::repairFile: block %lld made again from the cache, err %d\n",
          static_cast<long long>(bn), static_cast<int>(stopErr));
  return stopErr == E_OK;
}

Errno FileRepair::writeCachedChild(const RepairLevel &lv, int64_t bn, const RepairEntry &en)
{
  indBlockDesc *childP = nullptr;
  Errno err = f.getIndirectDescriptor(lv.ilev - 1, bn, 0, &childP, nullptr);
  if (err != E_OK || childP == nullptr)
    return E_DATA_LOST;
  // Still the copy the placement was made for: a descriptor dropped or
  // moved meanwhile leaves the block lost, not written from elsewhere.
  if (__atomic_load_n(&childP->indDirty, __ATOMIC_SEQ_CST) == 0 || !childP->isValid() ||
      childP->bufferP.get() == nullptr ||
      !(static_cast<const RepDiskAddr &>(childP->assignedIndDA) == static_cast<const RepDiskAddr &>(en.oldDA)))
    err = E_DATA_LOST;
  // Its logged changes can never be applied at the old place: done.
  if (err == E_OK)
    err = childP->indLogger.doneUpdate(1);
  if (err == E_OK)
  {
    reinterpret_cast<IndirectBlock *>(dataOf(childP->bufferP.get()))->seal();
    err = f.sgP->writeRepDAExt(en.writeDA, lv.blkSectors, childP->bufferP.get(), 2, 0, f.inodeNum, bn);
  }
  TRACE_X(TRACE_fs, 2, 0x4C4C5243,
          "LLOpenFile::repairFile: indirect block %lld of level %d written from the cache, err %d\n",
          static_cast<long long>(bn), lv.ilev - 1, static_cast<int>(err));
  childP->unlockInd();
  return err;
}

bool FileRepair::commitBatch(const RepairLevel &lv, int64_t blockIdx, int ownReplicas)
{
  const int64_t base = blockIdx * lv.ptrs;
  if (!lockBatch(lv, base, ownReplicas) || !copyBatch(lv, base))
    return false;
  if (batchP->nMigrate > 0 && !storeBatch(lv, base))
    return false;
  return releaseBatch();
}

bool FileRepair::lockBatch(const RepairLevel &lv, int64_t base, int ownReplicas)
{
  RepairBatch &b = *batchP;
  StripeGroup *sgP = f.sgP;
  if (b.nMigrate > 0)
  {
    if (repairFiledatablockBeforeforce.goesOff())
      repairFiledatablockBeforeforce.abort(__FILE__, __LINE__);
    if (LogFile *lfP = sgP->logFileP.get(); lfP != nullptr && lsn != 0)
      stopErr = lfP->force(lsn);
    if (repairFiledatablockAfterforce.goesOff())
      repairFiledatablockAfterforce.abort(__FILE__, __LINE__);
    if (stopErr != E_OK)
      return false;
  }
  if (lv.ilev != 1)
    return true;
  LogFile *lfP = sgP->logFileP.get();
  if (b.nMigrate > 0 && lfP != nullptr && (L == 1 || ownReplicas > 1))
  {
    reservedKind = L == 1 ? LLInodeBlock : LLIndirectBlock;
    if ((stopErr = UpdateLogger::reserveLogSpace(lfP, reservedKind)) != E_OK)
      return false;
    reserved = true;
  }
  if (!repairRecordRange(&f, base + b.e[0].slot, base + b.e[b.n - 1].slot + 1, range))
  {
    stopErr = E_VALIDATE;
    return false;
  }
  if ((stopErr = f.LockSet(-1, range, b.nMigrate > 0)) != E_OK)
    return false;
  rangeLocked = true;
  return true;
}

bool FileRepair::copyBatch(const RepairLevel &lv, int64_t base)
{
  RepairBatch &b = *batchP;
  StripeGroup *sgP = f.sgP;
  for (int i = 0; i < b.n && stopErr == E_OK; i++)
  {
    RepairEntry &x = b.e[i];
    if (!repairHasReplica(x.writeDA))
      continue;
    const int64_t bn = base + x.slot;
    if (x.fromCache && lv.ilev != 1)
      stopErr = writeCachedChild(lv, bn, x);
    else if (x.fromCache)
      (void)rebuildBlock(bn);
    else if (lv.ilev == 1)
    {
      const int nRec = bn < lastRecBlock ? f.recordsPerBlock : bn == lastRecBlock ? lastRecCount : 0;
      if (nRec > 0)
      {
        BlockRecordsValidateArgs va{nRec,
                                    ss * f.recordSectors,
                                    recCheckP->validateFn,
                                    recCheckP->validateArg,
                                    recCheckP->recordNumberP,
                                    bn * f.recordsPerBlock};
        stopErr = f.readAndValidateBlock(x.oldDA, bufP, &va);
      }
      else  // records past those in use are copied as they are
      {
        BlockCheckCall asStored{copiedAsStored, nullptr, blockCheckTypeOf(recCheckP->validateFn)};
        stopErr = sgP->readRepDA(x.oldDA, lv.blkSectors, bufP, 0, blockCheckThrough, &asStored);
      }
    }
    else
    {
      IndBlockValidateArgs va{static_cast<uint32_t>(f.inodeNum), f.inodeP->generation.gen, bn, lv.ilev - 1,
                              f.sgDescP};
      BlockCheckCall check{ValidateIndirectBlock, &va, bcIndirectBlock};
      stopErr = sgP->readRepDA(x.oldDA, lv.blkSectors, bufP, 0, blockCheckThrough, &check);
    }
    if (stopErr != E_OK)
      break;
    if (!x.fromCache || lv.ilev == 1)
      stopErr = sgP->writeRepDAExt(x.writeDA, lv.blkSectors, bufP, 2, 0, f.inodeNum, bn);
    // The inode of a snapshot's inode file lies in its block 0: its
    // writes from here on go to the block's new place, every replica of
    // it (those kept hold the same block).
    if (lv.ilev == 1 && bn == 0 && f.inodeNum == INODENUM_INODE_FILE && f.snapId != SNAPID_ROOT &&
        !RepairSameAddr(x.newDA, x.oldDA))
    {
      block0Old = f.llInode0DA;
      f.llInode0DA = x.newDA;
      block0Moving = true;
    }
    if (stopErr == E_DISK_UNAVAIL || (stopErr == E_NO_REPLICA && x.writeDA.nValidDiskAddrs < x.oldDA.nValidDiskAddrs))
      stopErr = E_OK;
  }
  return stopErr == E_OK;
}

bool FileRepair::storeBatch(const RepairLevel &lv, int64_t base)
{
  RepairBatch &b = *batchP;
  indBlockDesc *parentP = nullptr;
  if ((stopErr = f.accessParentIndBlock(lv.ilev, base, 0, &parentP, nullptr)) != E_OK)
    return false;
  LOGASSERT_TEXT(parentP != nullptr && parentP->getIndLevel() == lv.ilev,
                 "ibdP != NULL && ibdP->getIndLevel() == ilev");
  heldP = parentP;
  if ((stopErr = f.makeIndBufferValid(parentP)) != E_OK)
    return false;
  DiskAddrContainer dac;
  repairEntries(&f, parentP, &dac);
  const int64_t parentIdx = parentP->getIndIndex();
  for (int i = 0; i < b.n; i++)
  {
    RepairEntry &x = b.e[i];
    if (RepairSameAddr(x.newDA, x.oldDA))
      continue;
    (void)x.newDA.putIntoArray(&dac, x.slot, lv.reps);
    if (x.newDA.nValidDiskAddrs != x.oldDA.nValidDiskAddrs)
    {
      f.inodeP->nFullBlocks.set(static_cast<uint64_t>(static_cast<int64_t>(f.inodeP->nFullBlocks.get()) +
                                                      x.newDA.nValidDiskAddrs - x.oldDA.nValidDiskAddrs));
      inodeChanged = true;
    }
  }
  if (!writeParent(lv, parentP))
    return false;
  // The new replicas now belong to the file; every node's cached copies
  // of the addresses follow them.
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
    if (f.sgP->setSnapItem(f.snapId, SnapInvalid, f.llInode0DA, nullptr, -1) != E_OK)
    {
      stopErr = E_VITAL_LOST;
      return false;
    }
  }
  return (stopErr = f.announceMovedSlots(lv.ilev, parentIdx, k, ups)) == E_OK;
}

bool FileRepair::writeParent(const RepairLevel &lv, indBlockDesc *parentP)
{
  if (lv.ilev < L)
  {
    auto *ibP = reinterpret_cast<IndirectBlock *>(dataOf(parentP->bufferP.get()));
    ibP->checksum.set(0x42);
    // The header came from disk: a mismatch is refused, not trusted.
    if (ibP->ibLevel != parentP->getIndLevel() - 1 ||
        static_cast<int64_t>(ibP->ibBlockNum.get()) != parentP->getIndIndex() ||
        ibP->ibGeneration.get() != f.inodeP->generation.get() ||
        ibP->ibInodeNum.get() != static_cast<uint32_t>(f.inodeNum))
      stopErr = E_VALIDATE;
    else
    {
      stopErr = f.writeIndirect(parentP, reserved ? 1 : 0);
      reserved = false;
      // A parent whose every replica is on disks deleted as lost keeps the
      // new addresses in its cached copy, dirty, and moves with it at the
      // next level.
      if (parentP->keptForRepair(stopErr))
      {
        parentP->indDirty = 1;
        stopErr = E_OK;
      }
    }
  }
  else
  {
    stopErr = f.writeInode(reserved ? 1 : 0);
    reserved = false;
    if (stopErr == E_OK)
      inodeChanged = false;
  }
  if (stopErr == E_DISK_UNAVAIL)
    stopErr = E_OK;
  return stopErr == E_OK;
}

bool FileRepair::releaseBatch()
{
  RepairBatch &b = *batchP;
  if (rangeLocked)
  {
    rangeLocked = false;
    if ((stopErr = f.UnlockSet(-1, range, false)) != E_OK)
      return false;
  }
  // Records logged before the move name the old place; a replay of them
  // after a crash would write into space freed here and perhaps given to
  // another file meanwhile.  The log is wrapped past the move first (every
  // dirty record written to its new place); when it cannot be, the old
  // replicas stay allocated.
  const bool freeOld = stopErr == E_OK && repairWrapPastMove(f.sgP, b);
  for (int i = 0; i < b.n; i++)
  {
    if (freeOld)
      repairGiveBack(f.sgP, &b.e[i].freeDA);
    b.e[i].freeDA.setNULL();
    b.e[i].allocDA.setNULL();
  }
  b.n = 0;
  b.nMigrate = 0;
  return true;
}

// Progress, at most every few seconds and only when it grows.
void FileRepair::progress()
{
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

void FileRepair::setFlags(Errno result)
{
  uint8_t fb = f.inodeP->flagBits;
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
  if (fb != f.inodeP->flagBits)
  {
    f.inodeP->flagBits = fb;
    inodeChanged = true;
  }
}

Errno FileRepair::finish(bool locked, unsigned *allFixedP)
{
  Errno result = stopErr != E_OK ? stopErr : worst;
  // Block 0 copied but its new address not stored: the inode stays where
  // the snapshot's record and the file's map still name it.
  if (block0Moving)
    f.llInode0DA = block0Old;
  if (heldP != nullptr)
    heldP->unlockInd();
  if (fileIndex + 1 == nFiles && *lastPctP >= 1 && *lastPctP <= 99)
  {
    char t[32];
    (void)cprintf(cmdSock, 8, 110, " %3d %% complete on %s\n", 100, consoleTime(t));
    *lastPctP = 100;
  }
  if (reserved)
    if (LogFile *lfP = f.sgP->logFileP.get(); lfP != nullptr)
      UpdateLogger::releaseLogSpace(lfP, reservedKind);
  if (rangeLocked)
  {
    Errno uerr = f.UnlockSet(-1, range, false);
    result = result != E_OK ? result : uerr;
  }
  setFlags(result);
  if (inodeChanged && locked)
  {
    Errno werr = f.writeInode(0);
    if (werr != E_OK && werr != E_DISK_UNAVAIL)
    {
      result = werr;
      *allFixedP = 0;
    }
  }
  // The other nodes learn the flags and replica counts, changed or not.
  if (Errno serr = f.sendInodeStatUpdate(); serr != E_OK)
    result = serr;
  if (batchP != nullptr)
  {
    LOGASSERT_TEXT(batchP->n == 0 || result != E_OK, "err != E_OK");
    for (int i = 0; i < batchP->n; i++)
      repairGiveBack(f.sgP, &batchP->e[i].allocDA);
  }
  return result;
}

}  // namespace

Errno LLOpenFile::repairFile(int whatToFix, LLRepairHelpers *recCheckP, unsigned *allFixedP, unsigned *metadataLostP,
                             int fileIndex, int nFiles, int *lastPctP, int cmdSock)
{
  if (inodeP == nullptr || recCheckP == nullptr || allFixedP == nullptr || metadataLostP == nullptr ||
      lastPctP == nullptr || nFiles < 1 || fileIndex < 0 || fileIndex >= nFiles)
    return E_INVAL;
  LOGASSERT_TEXT(recordSize > 0, "recordSize > 0");

  FileRepair run(this, recCheckP, metadataLostP, fileIndex, nFiles, lastPctP, cmdSock);
  bool locked = false;
  if (run.narrow(whatToFix, indSectors()) && run.allocate())
  {
    appendTruncMutex.acquire();
    locked = true;
    // Blocks are copied from disk: what the cache holds goes there first.
    if ((run.stopErr = flushIndirects()) == E_OK && run.moveInode0())
      run.walkLevels();
  }
  const Errno result = run.finish(locked, allFixedP);
  if (locked)
    appendTruncMutex.release();
  TRACE_X(TRACE_fs, 2, 0x4C4C5250, "LLOpenFile::repairFile: inode %d snap %d fix 0x%x result %d\n", inodeNum, snapId,
          run.fix, static_cast<int>(result));
  return result;
}
