// The defragmentation of one file (FileMetadata::defragFile): those of
// its blocks that lie on disks of the run's current pass moved where the
// pass places them, first the data blocks through the buffer cache
// (BufferDesc::defragBuffer), then the indirect blocks level by level
// through the block map.
//
// The caller holds the file open with its inode token in xw; the file
// lock goes down to rf at the start, so the file's other users go on.
// The data blocks one level-1 block maps are moved under an xw byte-range
// lock of their bytes, each block with the flush flag and its buffer in
// ww; the chunk is flushed before its range is unlocked.  Indirect blocks
// move with the flush flag held over the whole walk, each written to its
// destinations, its parent's pointer changed under the log (with the
// destinations' allocation), and only then its old space freed.  A reservation not committed is given back on
// every way out.
#include <errno.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DefragPrepare.h"
#include "qx/fs/FlushFlagHold.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/alloc/SGAllocSet.h"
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

#ifdef KOVA_TEST_HOOKS
// The log forced once an indirect block's pointer change is logged (as
// another thread's fsync may force it), then the daemon stopped, before
// the block's old space is freed.
TriggerPoint afterPointerChange("defragIndirectForceAndKill",
                                "Force the log and kill the daemon after a moved indirect block's pointer change");

void killAfterPointerChange(StripeGroup *sgP)
{
  if (!afterPointerChange.goesOff())
    return;
  if (LogFile *logP = sgP->logFileP.get(); logP != nullptr)
    (void)logP->force(logP->getLastLsn());
  afterPointerChange.abort(__FILE__, __LINE__);
}
#endif

// One run of defragFile: what the steps share, and what step 9 of every
// way out gives back.
class FileDefragRun
{
 public:
  FileDefragRun(FileMetadata &mArg, FSOperation *opArgP, defragData *ddArgP)
    : m(mArg), fP(mArg.ofP.get()), sgP(fP->sgP.get()), opP(opArgP), ddP(ddArgP)
  {
  }
  ~FileDefragRun();
  Errno run();

 private:
  FileMetadata &m;
  OpenFile *fP;
  StripeGroup *sgP;
  FSOperation *opP;
  defragData *ddP;
  int64_t lastBlock = -1;
  int64_t perIndex = 0;
  int64_t allocSize = 0;
  Buffer *scratchP = nullptr;
  FlushFlagHold flush{fP};
  indBlockDesc *heldIbdP = nullptr;
  BRLock *rangeHandleP = nullptr;
  ByteRange range{0, 0};
  fsDiskAddr reserved;  // an indirect block's destinations not yet committed

  void dropIndirect();
  Errno findLastBlock();
  Errno dataChunk(int64_t chunk, int64_t first);
  Errno dataBlock(int64_t b);
  Errno indirectLevel(int level);
  Errno moveIndirect(int level, int64_t idx);
};

FileDefragRun::~FileDefragRun()
{
  dropIndirect();
  flush.drop();
  if (scratchP != nullptr)
    delete scratchP;
  releaseDefragReservation(sgP, &reserved);
  if (rangeHandleP != nullptr)
    fP->brl.brUnlock(range, br_xw, rangeHandleP);
}

void FileDefragRun::dropIndirect()
{
  if (heldIbdP != nullptr)
    m.releaseIndirectBlock(heldIbdP);
  heldIbdP = nullptr;
}

// L: the last data block, raised to the highest cached one once every
// cached buffer's assigned address is committed.
Errno FileDefragRun::findLastBlock()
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

// Block b handed to the buffer's move when a replica of it lies on a disk
// of the pass; a failed acquisition or move is only traced.
Errno FileDefragRun::dataBlock(int64_t b)
{
  fsDiskAddr da;
  da.setNULL();
  Errno err = m.accessIndirectBlock(b, 1, &heldIbdP);
  if (err != E_OK)
  {
    heldIbdP = nullptr;
    return err == E_HOLE ? E_OK : err;
  }
  if (heldIbdP->isValid())
    err = m.getDataBlockDiskAddr(heldIbdP, b, nullptr, &da, nullptr);
  dropIndirect();
  if (err != E_OK)
    return err;
  TRACE_X(TRACE_defrag, 5, 0x44464631, "defragFile: block %lld replicas in pass %d\n", static_cast<long long>(b),
          da.isOK() && !da.isDITTO() ? ddP->hasDiskBeingDefraged(da) : 0);
  if (!da.isOK() || da.isDITTO() || ddP->hasDiskBeingDefraged(da) < 1)
    return E_OK;
  if (Errno ferr = flush.take(); ferr != E_OK)
    return ferr;
  err = opP->acquireBuffer(b, lm_ww, fP, fsoFetchBlock | LO_CREAT);
  if (err == E_OK)
  {
    const Errno merr = opP->bgP->defragBuffer(opP, &scratchP, ddP, allocSize);
    TRACE_X(TRACE_defrag, 1, 0x44464632, "defragFile: inode %u block %lld defragBuffer %d\n",
            static_cast<unsigned>(fP->getInodeNum()), static_cast<long long>(b), static_cast<int>(merr));
    opP->releaseBuffer(1, lm_nl);
    err = merr == E_PANIC ? merr : E_OK;
  }
  else
  {
    TRACE_X(TRACE_defrag, 1, 0x44464633, "defragFile: inode %u block %lld not acquired %d\n",
            static_cast<unsigned>(fP->getInodeNum()), static_cast<long long>(b), static_cast<int>(err));
    err = E_OK;
  }
  flush.drop();
  return err;
}

// The data blocks of one level-1 block's range from `first`, under an xw
// byte-range lock of their bytes; the file flushed before the unlock.
Errno FileDefragRun::dataChunk(int64_t chunk, int64_t first)
{
  const int64_t bs = m.getDataBytesPerFileBlock();
  range = ByteRange{static_cast<uint64_t>(chunk * perIndex * bs),
                    static_cast<uint64_t>((chunk + 1) * perIndex * bs - 1)};
  if (Errno err = fP->brl.brLock(range, br_xw, &rangeHandleP, 0, 0, nullptr); err != E_OK)
  {
    rangeHandleP = nullptr;
    return err;
  }
  Errno err = E_OK;
  const int64_t end = (chunk + 1) * perIndex;
  for (int64_t b = first; b < end && b <= lastBlock && err == E_OK; b++)
    err = dataBlock(b);
  (void)m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
  fP->brl.brUnlock(range, br_xw, rangeHandleP);
  rangeHandleP = nullptr;
  return err;
}

Errno FileDefragRun::moveIndirect(int level, int64_t idx)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  indBlockDesc *ibdP = heldIbdP;
  if (Errno err = m.makeIndBufferValid(ibdP); err != E_OK)
    return err;
  LOGASSERT_TEXT(ibdP->bufferP.get() != nullptr, "ibdP->bufferP != __null");
  fsDiskAddr old = ibdP->assignedIndDA;
  old.nSubblocks = static_cast<uint8_t>(d.subblocksPerIndBlock);
  TRACE_X(TRACE_defrag, 1, 0x44464634, "defragFile: indirect level %d block %lld inode %u valid %d\n", level,
          static_cast<long long>(idx), static_cast<unsigned>(fP->getInodeNum()), ibdP->isValid() ? 1 : 0);
  if (!old.isOK() || old.isDITTO() || ddP->hasDiskBeingDefraged(old) < 1)
    return E_OK;
  DefragTargets t;
  int64_t lsn = 0;
  Errno err = PrepareDefrag(old, &t, &lsn, ddP);
  reserved = t.reservedDA;
  if (err == E_PANIC)
    return err;
  if (!RepairHoldsReplicas(t.movedDA) || !RepairHoldsReplicas(t.newDA))
  {
    releaseDefragReservation(sgP, &reserved);
    return E_OK;
  }
  // A dirty block goes to its own place first: a block is written only
  // once the log holds its changes, and the copy below must carry them.
  err = E_OK;
  if (__atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) != 0)
    err = m.writeIndirect(ibdP, 0);
  if (err == E_OK && !t.movedDA.da[0].isPhantom())
  {
    LOGASSERT_TEXT(ibdP->isValid() && ibdP->bufferP.get() != nullptr, "ibdP->isValid() && ibdP->bufferP != NULL");
    err = sgP->writeRepDA(t.movedDA, d.getSectorsPerIndBlock(), ibdP->bufferP.get(), 0);
    if (err == E_NO_REPLICA && t.movedDA.nValidDiskAddrs < t.newDA.nValidDiskAddrs)
      err = E_DISK_UNAVAIL;
    if (err == E_DISK_UNAVAIL)
      err = m.logMissingUpdate(static_cast<int>(IF_metaUpdateMiss), 0);
  }
  if (err != E_OK)
    return err;
  // The moved-from replicas go in the pointer change's own record, as a
  // data block's do (BufferDefrag.C); the rest to the queue.
  FreeWithChange withChange;
  fsDiskAddr oldLeft = t.oldDA;
  if (!RepairSameAddr(t.newDA, old))
  {
    dropIndirect();
    withChange.prepare(sgP, t.oldDA);
    // The destinations, taken in memory only, are logged as taken in the
    // same record: the pointer change alone left them unlogged until their
    // segment's next write, and a death meanwhile left the block free.
    AllocWithChange destAlloc;
    destAlloc.prepare(sgP, t.newDA);
    err = m.updateChildPointer(level, idx, t.newDA, &withChange, &destAlloc);
    destAlloc.finish();
    withChange.finish();
    if (err != E_OK)
      return err;
    fsDiskAddr freed;
    withChange.split(t.oldDA, &freed, &oldLeft, 0);
    reserved.setNULL();
#ifdef KOVA_TEST_HOOKS
    killAfterPointerChange(sgP);
#endif
    if ((err = m.accessNextIndBlock(level, idx, 1, &heldIbdP)) != E_OK)
    {
      heldIbdP = nullptr;
      return err;
    }
    if (heldIbdP != nullptr)
    {
      heldIbdP->assignedIndDA = t.newDA;
      m.setInodeDirtyAndVerify(1);
    }
  }
  if (oldLeft.nValidDiskAddrs > 0)
    (void)m.deallocDiskAddr(oldLeft, -1, 1);
  reserved.setNULL();
  return E_OK;
}

// The indirect blocks of one level in block-number order.
Errno FileDefragRun::indirectLevel(int level)
{
  int64_t next = 0;
  for (;;)
  {
    if (Errno err = m.accessNextIndBlock(level, next, 1, &heldIbdP); err != E_OK)
    {
      heldIbdP = nullptr;
      return err;
    }
    if (heldIbdP == nullptr)
      return E_OK;
    const int64_t idx = heldIbdP->getIndIndex();
    if (Errno err = moveIndirect(level, idx); err != E_OK)
      return err;
    dropIndirect();
    next = idx + 1;
  }
}

Errno FileDefragRun::run()
{
  if (fP->getSnapId() != 0)
  {
    Errno serr = E_OK;
    (void)sgP->getSnapshotFileP(fP->getSnapId(), 1, &serr);
  }
  LOGASSERT_TEXT(m.isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(ddP->curInode == static_cast<int32_t>(fP->getInodeNum()) && ddP->curFragmFlags != NO_FRAGM,
                 "ddP->curInode == ofP->getInodeNum() && ddP->curFragmFlags != NO_FRAGM");
  LOGASSERT_TEXT(opP->lockmode == lm_xw, "ofP->inodeLk.get_token_mode() == LkObj::xw");
  LOGASSERT_TEXT(m.getDataBytesPerFileBlock() != -1, "metadata.getDataBytesPerFileBlock() != -1");
  const int L = m.inode.getIndirectionLevel();
  // A file without address slots (a device) has no blocks to move.
  if (L == INDIRECTION_INODE)
    return E_OK;
  perIndex = L <= 1 ? m.dataPtrsPerInode : m.dataBlocksPerIndirectBlock;
  if (perIndex <= 0)
    return E_VALIDATE;
  uint32_t dropped = 0;
  if (Errno err = opP->changeFileLock(lm_rf, &dropped, 0); err != E_OK)
    return err;
  if (Errno err = findLastBlock(); err != E_OK)
    return err;
  if (IB_sanHyperAllocated.get(m.inode.summaryBits))
    allocSize = m.sanRetrieveAllocSize(opP);
  TRACE_X(TRACE_defrag, 5, 0x44464635, "defragFile: inode %u snap %d last block %lld\n",
          static_cast<unsigned>(fP->getInodeNum()), fP->getSnapId(), static_cast<long long>(lastBlock));
  if (ddP->curFragmFlags != FRAGM_IN_FULL_BLK && lastBlock >= 0)
  {
    // With 32 subblocks or more per block only the last block can be a
    // fragment worth moving; with fewer every block can.
    const int64_t start = m.getSubblocksPerFileBlock() < 32 ? 0 : lastBlock;
    for (int64_t c = start / perIndex, b = start; c <= lastBlock / perIndex && b <= lastBlock; c++)
    {
      if (Errno err = dataChunk(c, b); err != E_OK)
        return err;
      b = (c + 1) * perIndex;
    }
  }
  if (L > 1)
  {
    if (Errno err = flush.take(); err != E_OK)
      return err;
    for (int v = 1; v < L; v++)
      if (Errno err = indirectLevel(v); err != E_OK)
        return err;
    flush.drop();
  }
  LOGASSERT_TEXT(heldIbdP == nullptr, "!indBlockLocked");
  LOGASSERT_TEXT(!flush.held(), "!gotFlushFlag");
  return m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
}

}  // namespace

Errno FileMetadata::defragFile(FSOperation *opP, defragData *ddP)
{
  if (opP == nullptr || ddP == nullptr || opP->fsOfP != ofP.get())
    return E_INVAL;
  FileDefragRun r(*this, opP, ddP);
  const Errno err = r.run();
  TRACE_X(TRACE_defrag, 5, 0x44464636, "defragFile: inode %u exit %d\n", static_cast<unsigned>(ofP->getInodeNum()),
          static_cast<int>(err));
  return err;
}
