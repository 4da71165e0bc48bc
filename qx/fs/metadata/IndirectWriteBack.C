// The indirect-block side of a file's write-back on its metanode: one
// dirty indirect block written under the write-ahead rule, the indirect
// step of a flush (the log forced through the dirty blocks' last updates,
// or the blocks written), and the repair of the block tree after the file
// shrank.
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/BufferDesc.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/OpenFile.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/tm/Conflict.h"

Errno (*FileMetadata::writeIndirectAnswerP)(FileMetadata *fmP, indBlockDesc *ibdP, int options) = nullptr;
void (*FileMetadata::indWriteHookP)(FileMetadata *fmP, indBlockDesc *ibdP) = nullptr;

namespace {


// The descriptor locked lx, waiting; its mode recorded.
Errno lockLx(indBlockDesc *ibdP)
{
  ibdP->mutex.acquire();
  int got = lm_nl;
  Errno err = ibdP->lk.lock_pelix_m(ibdP, lm_lx, &got, 0, 0);
  ibdP->mutex.release();
  if (err == E_OK)
    ibdP->indLockMode = got;
  return err;
}

void dropHold(indBlockDesc *ibdP)
{
  ibdP->mutex.acquire();
  ibdP->cacheObjReleM();
}

bool signedGreater(uint64_t a, uint64_t b)
{
  return static_cast<int64_t>(a) > static_cast<int64_t>(b);
}

}  // namespace

Errno FileMetadata::writeIndirect(indBlockDesc *ibdP, int options)
{
  if (writeIndirectAnswerP != nullptr)
    return writeIndirectAnswerP(this, ibdP, options);
  LOGASSERT_TEXT(ibdP != nullptr && ibdP->assignedIndDA.isOK(), "ibdP != NULL && ibdP->assignedIndDA.isOK()");
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_ACTIVE) || (mnodeStatusIs(fP, MN_BECOMING) && indAccessFlag),
                 "ofP->mnodeStatusIs(ACTIVE_MN) || ofP->mnodeStatusIs(BECOMING_MN) && indAccessFlag");

  Buffer *bufP = ibdP->bufferP.get();
  if (bufP == nullptr || bufP->getMemArea() != Buffer::areaPagePool)
  {
    LOGASSERT_TEXT(inode.getIndirectionLevel() >= INDIRECTION_INDIRECT,
                   "inode.indirectionLevel >= INDIRECTION_INDIRECT");
    Errno err = getIndirectBuffer(ibdP, 0, 1);
    if (err != E_OK)
      return err;
    bufP = ibdP->bufferP.get();
  }

  // The header names the file the cached block belongs to; one that names
  // another inode or generation is damaged data, never written back.
  auto *ibP = reinterpret_cast<IndirectBlock *>(dataOf(bufP));
  if (ibP->ibInodeNum.get() != fP->getInodeNum() || !genSame(ibP->ibGeneration.get(), inode.generation.get()))
  {
    LogFSError(FSErrValidate, sg->getFullName(), "2 d2 r v", 7, &ibdP->assignedIndDA.da[0],
               ibdP->getIndLevel(), static_cast<const RepDiskAddr *>(&ibdP->assignedIndDA), ibP,
               IndirectBlock::headerLen);
    sg->SGPanic(__FILE__, __LINE__, E_VALIDATE, 0, 0);
    return E_VALIDATE;
  }
  ibP->seal();

  const bool unlockDuring = (options & 0x1) != 0;
  if (unlockDuring)
  {
    ibdP->beingFlushed = 1;
    ibdP->mutex.acquire();
    ibdP->cacheObjHoldM();
    ibdP->mutex.release();
    releaseIndirectBlock(ibdP);
  }

  Errno result = E_OK;
  bool endOwed = false;
  LogFile *logP = sg->logFileP.get();
  const int nSectors = indBlockSectors(d);
  if (logP != nullptr)
  {
    result = ibdP->indLogger.beginWrite(logP, FileIndirectBlock, static_cast<int>(fP->getInodeNum()), 1, 0,
                                        &inodeDAm, &ibdP->assignedIndDA, nSectors);
    endOwed = result == E_OK;
  }
  if (result == E_OK && __atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) != 0)
  {
    LOGASSERT_TEXT(__atomic_load_n(&dirtyIndBufs, __ATOMIC_SEQ_CST) > 0, "dirtyIndBufs > 0");
    if (indWriteHookP != nullptr)
      indWriteHookP(this, ibdP);
    result = sg->writeRepDA(ibdP->assignedIndDA, nSectors, bufP, 0);
    if (result == E_DISK_UNAVAIL || result == E_NO_REPLICA)
    {
      UpdateLogger &u = ibdP->indLogger;
      const bool inLog = logP != nullptr && signedGreater(u.lastUpdateLsn, u.doneLsn) &&
                         logP->getTail() <= static_cast<int64_t>(u.lastUpdateLsn);
      if (!inLog && endOwed)
      {
        (void)u.endWrite(result, 1);
        endOwed = false;
      }
      Errno missErr = logMissingUpdate(static_cast<int>(IF_metaUpdateMiss), inLog ? 1 : 0);
      if (missErr != E_OK)
        result = missErr;
      else if (result == E_DISK_UNAVAIL)
        result = E_OK;
    }
  }
  if (endOwed)
  {
    Errno e2 = ibdP->indLogger.endWrite(result, 1);
    if (result == E_OK)
      result = e2;
  }
  if (unlockDuring)
  {
    Errno e = lockLx(ibdP);
    dropHold(ibdP);
    LOGASSERT_TEXT(e == E_OK, "e == E_OK");
    ibdP->beingFlushed = 0;
  }
  return result;
}

Errno FileMetadata::flushIndirects(int options, const ByteRange &range)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  if (inode.getStatus() == 0)
  {
    LOGASSERT_TEXT(dirtyIndBufs == 0, "dirtyIndBufs == 0");
    return E_OK;
  }

  if (!mnodeStatusIs(fP, MN_ACTIVE))
  {
    LOGASSERT_TEXT(dirtyIndBufs == 0, "dirtyIndBufs == 0");
    if ((options & FLUSH_DISCARD) != 0 && dataBytesPerFileBlock > 0 && dataBlocksPerIndirectBlock > 0)
    {
      // The cached blocks whose data blocks all lie in the range.
      const int64_t D = dataBlocksPerIndirectBlock;
      const uint64_t B = static_cast<uint64_t>(dataBytesPerFileBlock);
      const int64_t first = static_cast<int64_t>(range.start / B);
      const int64_t last = range.end == ~0ULL ? INT64_MAX - 1 : static_cast<int64_t>(range.end / B);
      discardIndirects((first + D - 1) / D, (last + 1) / D - 1, 0);
    }
    if (indirectUpdateChainP == 0)
      return E_OK;
    return mnUpdateSomeDataBlockDiskAddrs(range, options);
  }

  LOGASSERT_TEXT(indirectUpdateChainP == 0, "indirectUpdateChainP == NULL");
  LOGASSERT_TEXT(indirectUpdateChainTailP == 0, "indirectUpdateChainTailP == NULL");
  int64_t forceLsn = 0;
  const int L = inode.getIndirectionLevel();
  if (L == INDIRECTION_DIRECT)
  {
    indBlockDesc *ibdP = nullptr;
    Errno err = accessIndirectBlock(0, 0, &ibdP);
    if (err == E_HOLE)
      return E_OK;
    // The flush stops with the walk's error; the inode stays dirty.
    if (err != E_OK)
      return err;
    LOGASSERT_TEXT(ibdP != nullptr, "ibdP != NULL");
    LOGASSERT_TEXT(ibdP->isValid() || mnodeStatusIs(fP, MN_NOT),
                   "ibdP->isValid() || ofP->mnodeStatusIs(NOT_MN)");
    if (__atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) != 0)
      handPseudoDirtyToInode(ibdP);
    releaseIndirectBlock(ibdP);
    forceLsn = inodeLogger.lastUpdateLsn;
  }
  else if (L >= INDIRECTION_INDIRECT)
  {
    if ((options & FLUSH_FREE_SURPLUS) != 0 && !IB_sanHyperAllocated.get(inode.summaryBits))
      (void)fixIndirects();
    const bool writeNow =
      (options & (FLUSH_DISCARD | FLUSH_WRITE_INDIRECTS)) != 0 && (options & FLUSH_SKIP_INODE) == 0;
    indBlockIterator it;
    fP->mutex.acquire();
    it.ibReset(indBlockListP(), &indChangeCount);
    for (indBlockDesc *ibdP = it.ibNext(); ibdP != nullptr; ibdP = it.ibNext())
    {
      if (ibdP == pseudoIbdP.get())
      {
        if (__atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) != 0)
          handPseudoDirtyToInode(ibdP);
        if (ibdP->mutex.kAcquire() == E_OK)
          ibdP->cacheObjReleM();
        continue;
      }
      fP->mutex.release();
      Errno err = lockLx(ibdP);
      dropHold(ibdP);
      if (err != E_OK)
        return err;
      const int level = ibdP->getIndLevel();
      LOGASSERT_TEXT(level >= 1, "indLevel >= 1");
      const uint64_t spanBytes = static_cast<uint64_t>(levelSpan(level)) * static_cast<uint64_t>(dataBytesPerFileBlock);
      const uint64_t spanStart = static_cast<uint64_t>(ibdP->getIndIndex()) * spanBytes;
      const uint64_t spanEnd = spanStart + spanBytes - 1;
      if (__atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) != 0 && range.end >= spanStart &&
          range.start <= spanEnd)
      {
        if (writeNow)
        {
          err = writeIndirect(ibdP, 0x1);
          if (err == E_OK)
            clearIndDirty(ibdP);
          else if (!ibdP->keptForRepair(err))
          {
            releaseIndirectBlock(ibdP);
            return err;
          }
        }
        else if (static_cast<int64_t>(ibdP->indLogger.lastUpdateLsn) > forceLsn)
          forceLsn = ibdP->indLogger.lastUpdateLsn;
      }
      if (ibdP->isValid() && __atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) == 0 &&
          mnodeStatusIs(fP, MN_ACTIVE) && ibdP->assignedIndDA.isNULL() && ibdP->bufferP.get() != nullptr)
      {
        // A block that has no address of its own cannot point anywhere.
        DiskAddrContainer dac;
        blockEntries(this, ibdP, &dac);
        for (int k = 0; k < dac.maxIndex; k++)
          LOGASSERT_TEXT(dac[k] == *DiskAddr96::invalidDiskAddrP, "dac[k] == NULL_DISKADDR");
      }
      releaseIndirectBlock(ibdP);
      fP->mutex.acquire();
    }
    fP->mutex.release();
  }

  LogFile *logP = sg->logFileP.get();
  if (forceLsn != 0 && logP != nullptr)
    return logP->force(forceLsn);
  return E_OK;
}

void FileMetadata::handPseudoDirtyToInode(indBlockDesc *ibdP)
{
  LOGASSERT_TEXT(mnodeStatusIs(ofP.get(), MN_BECOMING | MN_ACTIVE),
                 "ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
  if (__atomic_exchange_n(&ibdP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
  {
    __atomic_sub_fetch(&dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&inodeDirtyCount, __ATOMIC_SEQ_CST) == 0)
      setInodeDirtyAndVerify(0);
  }
}

int64_t FileMetadata::levelSpan(int level) const
{
  const int64_t cap = INT64_C(1) << 62;
  int64_t n = 1;
  for (int l = 1; l <= level && n < cap; l++)
  {
    const int64_t f = indFanout(l) > 0 ? indFanout(l) : 1;
    n = n > cap / f ? cap : n * f;
  }
  return n;
}

Errno FileMetadata::fixIndirects()
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE), "ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
  LogFile *logP = sg->logFileP.get();
  if (inode.getIndirectionLevel() == INDIRECTION_INODE || logP == nullptr)
    return E_OK;

  indBlockDesc::GetDescriptorReservation(2);
  LogReservation rsvLevel(logP, FileIndLevelChangeLogRec);
  const int64_t D = dataBlocksPerIndirectBlock > 0 ? dataBlocksPerIndirectBlock : 1;
  int64_t keep = lastDataBlock < 0 ? -1 : lastDataBlock / D;
  Errno err = E_OK;
  bool stopped = false;

  for (int L = 1; L < inode.getIndirectionLevel() && err == E_OK && !stopped; L++)
  {
    int64_t next = keep + 1;
    for (;;)
    {
      indBlockDesc *ibdP = nullptr;
      err = accessNextIndBlock(L, next, 1, &ibdP);
      if (err != E_OK || ibdP == nullptr)
        break;
      if (hasUncommittedBuffer())
      {
        releaseIndirectBlock(ibdP);
        stopped = true;
        break;
      }
      err = removeSurplusBlock(L, ibdP, &next);
      if (err != E_OK)
        break;
    }
    if (keep >= 0 && err == E_OK)
    {
      const int f = indFanout(L + 1);
      keep = keep / (f > 0 ? f : 1);
    }
  }

  if (err == E_OK && !stopped)
  {
    if (keep < 0 && inode.getIndirectionLevel() > INDIRECTION_DIRECT)
    {
      // A new top block and a new level: walks that read the level and
      // then climb to the top are kept out meanwhile (they hold the flag
      // and do not hold the flush).
      acquireIndAccessFlag();
      err = lowerEmptyFile(&rsvLevel);
      releaseIndAccessFlag();
    }
    else if (lastDataBlock == 0 && fP->getSnapId() == 0 && inode.getIndirectionLevel() == INDIRECTION_INDIRECT)
      err = lowerOneBlockFile(&rsvLevel);
  }
  indBlockDesc::ReleaseDescriptorReservation(2);
  return err;
}

bool FileMetadata::hasUncommittedBuffer()
{
  OpenFile *fP = ofP.get();
  bool found = false;
  fP->mutex.acquire();
  for (BufferDesc *bdP = fP->firstBufferP.get(); bdP != nullptr && !found; bdP = bdP->nextBgOnOpenFileP.get())
    found = bdP->bufLk.obj_status == LkObj::valid && bdP->addrDirty;
  fP->mutex.release();
  return found;
}

Errno FileMetadata::removeSurplusBlock(int level, indBlockDesc *ibdP, int64_t *nextP)
{
  const int64_t index = ibdP->getIndIndex();
  *nextP = index + 1;
  LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
  ibdP->beingDestroyed = 1;
  releaseIndirectBlock(ibdP);
  RepDiskAddr none;
  none.setNULL();
  Errno err = updateChildPointer(level, index, none);
  if (err == E_OK)
    err = getIndirectDescriptor(level, index, 0, &ibdP, nullptr);
  if (err != E_OK)
    return err;
  err = ibdP->indLogger.doneUpdate(1);
  if (err != E_OK)
  {
    ibdP->beingDestroyed = 0;
    releaseIndirectBlock(ibdP);
    return err;
  }
  LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
  (void)deallocDiskAddr(ibdP->assignedIndDA, -1, 1);
  ibdP->assignedIndDA.setNULL();
  ibdP->assignedIndDA.nSubblocks = 0;
  clearIndDirty(ibdP);
  deleteIndirectBlock(ibdP);
  return E_OK;
}

Errno FileMetadata::lowerEmptyFile(LogReservation *rsvP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  LogFile *logP = sg->logFileP.get();
  Errno err = rsvP->take(1);
  if (err != E_OK)
    return err;
  indBlockDesc *oldP = pseudoIbdP.get();
  oldP->beingDestroyed = 1;
  err = makePseudoIndirect(INDIRECTION_DIRECT, inode.generation, 1);
  if (err != E_OK)
  {
    pseudoIbdP = oldP;
    oldP->beingDestroyed = 0;
    return err;
  }
  indBlockDesc *newP = pseudoIbdP.get();
  newP->lk.obj_status = LkObj::valid;
  err = inodeLogger.beginUpdate(logP, FileInodeBlock, &inodeDAm, nullptr, 0, 0);
  if (err != E_OK)
  {
    restorePseudo(newP, oldP);
    return err;
  }
  inode.objectVersion++;
  IB_indirectionLevel.set(inode.statusLevel, INDIRECTION_DIRECT);
  RepDiskAddr none;
  none.setNULL();
  int64_t lsn = 0;
  err = appendLevelChange(logP, none, &lsn);
  if (err != E_OK)
  {
    inodeLogger.cancelUpdate();
    unlockNewPseudo(newP);
    return err;
  }
  rsvP->used();
  setInodeDirtyAndVerify(0);
  inodeLogger.endUpdate(lsn, lsn, 1);
  unlockNewPseudo(newP);

  err = lockLx(oldP);
  if (err != E_OK)
  {
    sg->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return err;
  }
  retireOldPseudo(oldP);
  return E_OK;
}

Errno FileMetadata::lowerOneBlockFile(LogReservation *rsvP)
{
  // As for an empty file, the walks stay out while the top changes; the
  // old level-1 block's space is given back after.
  fsDiskAddr freeDA;
  freeDA.setNULL();
  int64_t lsn = 0;
  acquireIndAccessFlag();
  Errno err = makeBlock0TheTop(rsvP, &freeDA, &lsn);
  releaseIndAccessFlag();
  if (err == E_OK && freeDA.isOK())
    (void)deallocDiskAddr(freeDA, lsn, 1);
  return err;
}

Errno FileMetadata::makeBlock0TheTop(LogReservation *rsvP, fsDiskAddr *freeDAP, int64_t *lsnP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LogFile *logP = sg->logFileP.get();
  Errno err = rsvP->take(1);
  if (err != E_OK)
    return err;
  indBlockDesc *lev1P = nullptr;
  // Contents valid, the metanode's road, the flag already held.
  err = accessIndirectBlock(0, 0x05, &lev1P);
  if (err != E_OK)
    return err;
  if (__atomic_load_n(&lev1P->indDirty, __ATOMIC_SEQ_CST) != 0)
  {
    err = writeIndirect(lev1P, 0x1);
    if (err != E_OK)
    {
      // A block kept for the repair stays where it is, and the level with it.
      const bool kept = lev1P->keptForRepair(err);
      releaseIndirectBlock(lev1P);
      return kept ? E_OK : err;
    }
    clearIndDirty(lev1P);
  }
  fsDiskAddr block0;
  block0.setNULL();
  block0.nSubblocks = 0;
  err = getDataBlockDiskAddr(lev1P, 0, nullptr, &block0, nullptr);
  if (err != E_OK || block0.isNULL())
  {
    releaseIndirectBlock(lev1P);
    return err;
  }

  // The new inode image: header, every slot invalid, data block 0 first.
  const int size = sg->getPseudoIndirectBlockSize();
  Buffer *newBufP = newUMALLOCBuffer(size, btIndBlock);
  if (newBufP == nullptr)
  {
    releaseIndirectBlock(lev1P);
    return E_OK;
  }
  char *p = dataOf(newBufP);
  memset(p, 0xEE, static_cast<size_t>(size));
  memset(p, 0, 68);
  auto *ibP = reinterpret_cast<IndirectBlock *>(p);
  ibP->magic.set(IndBlockMagic);
  ibP->ibGeneration = inode.generation.gen;
  ibP->ibInodeNum.set(fP->getInodeNum());
  ibP->ibLevel = 0;
  ibP->ibBlockNum.set(0);
  ibP->seal();
  DiskAddrContainer dac;
  dac.init(p + IndirectBlock::headerLen, d->diskAddrSize, d->getDiskAddrsPerInode());
  for (int i = 0; i < d->getDiskAddrsPerInode(); i++)
    dac.setDA(i, *DiskAddr96::invalidDiskAddrP);
  (void)block0.putIntoArray(&dac, 0, inode.maxDataReplicas);

  lev1P->lk.obj_status = LkObj::valid;
  err = inodeLogger.beginUpdate(logP, FileInodeBlock, &inodeDAm, nullptr, 0, 0);
  if (err != E_OK)
  {
    delete newBufP;
    releaseIndirectBlock(lev1P);
    return err;
  }
  delete lev1P->bufferP.get();
  lev1P->bufferP = newBufP;
  indBlockDesc *oldPseudoP = pseudoIbdP.get();
  oldPseudoP->beingDestroyed = 1;
  const fsDiskAddr freeDA = lev1P->assignedIndDA;
  lev1P->assignedIndDA.setNULL();
  lev1P->assignedIndDA.nSubblocks = 0;
  pseudoIbdP = lev1P;
  inode.objectVersion++;
  IB_indirectionLevel.set(inode.statusLevel, INDIRECTION_DIRECT);
  err = appendLevelChange(logP, block0, lsnP);
  if (err != E_OK)
  {
    inodeLogger.cancelUpdate();
    releaseIndirectBlock(lev1P);
    return err;
  }
  rsvP->used();
  setInodeDirtyAndVerify(0);
  inodeLogger.endUpdate(*lsnP, *lsnP, 1);
  LOGASSERT_TEXT(freeDA.isOK() && !freeDA.isDITTO(), "freeDA.isALLOC()");
  *freeDAP = freeDA;
  // The old top block leaves, under its own lock as any descriptor's
  // clean; the level-1 block's descriptor is the pseudo-indirect one in
  // its place, so the count of those stays.
  err = lockLx(oldPseudoP);
  if (err != E_OK)
  {
    releaseIndirectBlock(lev1P);
    sg->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return err;
  }
  clearIndDirty(oldPseudoP);
  oldPseudoP->cleanIndBlockDesc(1);
  oldPseudoP->unlockInd();
  releaseIndirectBlock(lev1P);
  return E_OK;
}

Errno FileMetadata::appendLevelChange(LogFile *logP, const RepDiskAddr &firstPtr, int64_t *lsnP)
{
  Errno err = logP->append(FileIndLevelChangeLogRec, SingleLogRec, 0, 0, lsnP, "r2822r", &inodeDAm.recDA,
                           static_cast<int>(inodeDAm.nSectors), static_cast<long long>(inode.objectVersion),
                           inode.getIndirectionLevel(), static_cast<int>(inode.maxMetadataReplicas), &firstPtr);
  checkAppend(err);
  return err;
}

void FileMetadata::retireOldPseudo(indBlockDesc *oldP)
{
  clearIndDirty(oldP);
  oldP->cleanIndBlockDesc(1);
  oldP->unlockInd();
  __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
}

void FileMetadata::restorePseudo(indBlockDesc *newP, indBlockDesc *oldP)
{
  newP->assignedIndDA.setNULL();
  deleteIndirectBlock(newP);
  pseudoIbdP = oldP;
  oldP->beingDestroyed = 0;
}

void FileMetadata::unlockNewPseudo(indBlockDesc *newP)
{
  LOGASSERT_TEXT(newP->indLockMode != lm_nl, "indLockMode != LkObj::nl");
  newP->unlockInd();
}
