// One more level on top of a file's block tree: the inode's slots move
// into a new block 0 of the old level, and the inode's first slot points
// to it.  The new block's creation, each slot it took over and the new
// level are logged before either block is changed in a way the disk could
// see; neither is written here.
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pagemgr/PageAllocator.h"

namespace {

// Below this format a file system cannot have files of level 3.
const int FmtVersionLevel3 = 8;

}  // namespace

Errno FileMetadata::increaseIndirectionLevel()
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LOGASSERT_TEXT(fP->inodeFlushHolder != 0 && fP->inodeFlushHolder == LkObj::myWriterId(),
                 "ofP->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  const int L = inode.getIndirectionLevel();
  LOGASSERT_TEXT(L != INDIRECTION_INODE, "inode.indirectionLevel != INDIRECTION_INODE");
  indBlockDesc *lev1IbdP = pseudoIbdP.get();
  LOGASSERT_TEXT(lev1IbdP != nullptr && lev1IbdP->isValid(), "pseudoIbdP != NULL && pseudoIbdP->isValid()");
  LOGASSERT_TEXT(fP->getSnapId() == 0, "ofP->getSnapId() == SNAPID_ROOT");

  if (L >= INDIRECTION_INDIRECT_MAX || (L == 2 && d->curFmtVersion < FmtVersionLevel3))
    return E_FBIG;

  const int nR = L == INDIRECTION_DIRECT ? inode.maxDataReplicas : inode.maxMetadataReplicas;
  const int nSlots = L == INDIRECTION_DIRECT ? dataPtrsPerInode : indPtrsPerInode;
  const int daSize = d->diskAddrSize;
  const int inodeEntries = d->getDiskAddrsPerInode();
  const int indEntries = d->getDiskAddrsPerIndBlock();
  const int size = d->indirectBlockSize;
  LogFile *logP = sg->logFileP.get();
  LogReservation rsvCreate(logP, IndirectCreateLogRec);
  LogReservation rsvLevel(logP, FileIndLevelChangeLogRec);
  LogReservation rsvPtrs(logP, SnapIndirectPtrChange2LogRec);

  // The slots that the new block takes over and logs one by one.
  DiskAddrContainer top;
  blockEntries(this, lev1IbdP, &top);
  int nValid = 0;
  for (int i = 0; i < nSlots; i++)
  {
    RepDiskAddr a;
    a.getFromArray(&top, i, nR);
    nValid += a.isOK() ? 1 : 0;
  }

  fsDiskAddr newDA;
  Buffer *newBufP = nullptr;
  bool rsvDesc = false, newAllocated = false, lev1Locked = false, moved = false, lev1Begun = false,
       inodeBegun = false;
  indBlockDesc *lev2IbdP = nullptr;
  unsigned lev2New = 0;
  int64_t createLsn = 0, levelLsn = 0;

  Errno err = rsvCreate.take(1);
  if (err == E_OK)
    err = rsvLevel.take(1);
  if (err == E_OK)
    err = rsvPtrs.take(nValid);
  if (err == E_OK)
  {
    err = allocIndirect(&newDA);
    newAllocated = err == E_OK;
  }
  if (err == E_OK)
  {
    newBufP = newBuffer(size, btIndBlock, IndBlockStealIndex, lev1IbdP, 0, 0);
    if (newBufP == nullptr)
      err = E_NOMEM;
  }
  if (err == E_OK)
  {
    indBlockDesc::GetDescriptorReservation(2);
    rsvDesc = true;
    err = getIndirectDescriptor(L + 1, 0, LO_CREAT, &lev2IbdP, &lev2New);
  }
  if (err == E_OK)
  {
    LOGASSERT_TEXT(lev2IbdP->bufferP.get() == nullptr, "lev2IbdP->bufferP == NULL");
    lev1IbdP->mutex.acquire();
    int got = lm_nl;
    err = lev1IbdP->lk.lock_pelix_m(lev1IbdP, lm_lx, &got, 0, 0);
    lev1IbdP->mutex.release();
    if (err == E_OK)
    {
      lev1IbdP->indLockMode = got;
      lev1Locked = true;
      LOGASSERT_TEXT(lev1IbdP->isValid(), "lev1IbdP->isValid()");
    }
  }
  if (err == E_OK)
  {
    // The new block: the pseudo block's header (its level byte already
    // reads L - 1), the inode's entries, invalid entries after them.
    char *np = dataOf(newBufP);
    const char *op = dataOf(lev1IbdP->bufferP.get());
    memset(np + IndirectBlock::headerLen, 0, static_cast<size_t>(size - IndirectBlock::headerLen));
    memcpy(np, op, 68);
    DiskAddrContainer src, dst;
    src.init(const_cast<char *>(op) + IndirectBlock::headerLen, daSize, inodeEntries);
    dst.init(np + IndirectBlock::headerLen, daSize, indEntries);
    for (int i = 0; i < indEntries; i++)
      dst.setDA(i, i < inodeEntries ? src[i] : *DiskAddr96::invalidDiskAddrP);
    lev1IbdP->assignedIndDA = newDA;

    for (;;)
    {
      inodeDAm.waitForMigrate();
      err = lev1IbdP->indLogger.beginUpdate(logP, FileIndirectBlock, &inodeDAm, &lev1IbdP->assignedIndDA,
                                            indBlockSectors(d), 1);
      if (err == E_STALE)
        continue;
      if (err != E_OK)
        break;
      lev1Begun = true;
      err = inodeLogger.beginUpdate(logP, FileInodeBlock, &inodeDAm, nullptr, 0, 1);
      if (err == E_STALE)
      {
        lev1IbdP->indLogger.cancelUpdate();
        lev1Begun = false;
        continue;
      }
      inodeBegun = err == E_OK;
      break;
    }
  }
  if (err == E_OK)
  {
    err = logP->append(IndirectCreateLogRec, SingleLogRec, 0, 0, &createLsn, "r24rg28",
                       static_cast<const RepDiskAddr *>(&newDA), indBlockSectors(d), static_cast<int>(fP->getInodeNum()),
                       &inodeDAm.recDA, storedGeneration(inode.generation), L, 0LL);
    if (err == E_OK)
      rsvCreate.used();
    else
      checkAppend(err);
  }
  if (err == E_OK)
  {
    DiskAddrContainer dst;
    dst.init(dataOf(newBufP) + IndirectBlock::headerLen, daSize, indEntries);
    for (int i = 0; i < nSlots && err == E_OK; i++)
    {
      RepDiskAddr a;
      a.getFromArray(&dst, i, nR);
      if (!a.isOK())
        continue;
      int64_t lsn = 0;
      err = logP->append(SnapIndirectPtrChange2LogRec, SingleLogRec, 0, 0, &lsn, "r244r2842r",
                         static_cast<const RepDiskAddr *>(&newDA), indBlockSectors(d),
                         static_cast<int>(fP->getInodeNum()), 0, &inodeDAm.recDA, L, 0LL, i, nR, &a);
      if (err == E_OK)
        rsvPtrs.used();
      else
        checkAppend(err);
    }
    if (err == E_OK)
      LOGASSERT_TEXT(rsvPtrs.count() == 0, "nReserved == 0");
  }
  if (err == E_OK)
  {
    // The old inode image goes to the new top; the new block to block 0.
    lev2IbdP->bufferP = lev1IbdP->bufferP.get();
    lev1IbdP->bufferP = newBufP;
    newBufP = nullptr;
    moved = true;
    markIndDirty(lev1IbdP);
    lev1IbdP->indLogger.endUpdate(createLsn, createLsn, 0);
    lev1Begun = false;
    lev1IbdP->unlockInd();
    lev1Locked = false;

    pseudoIbdP = lev2IbdP;
    if (lev2New)
      __atomic_add_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
    inode.objectVersion++;
    IB_indirectionLevel.set(inode.statusLevel, static_cast<unsigned>(L + 1));

    err = logP->append(FileIndLevelChangeLogRec, SingleLogRec, 0, 0, &levelLsn, "r2822r", &inodeDAm.recDA,
                       static_cast<int>(inodeDAm.nSectors), static_cast<long long>(inode.objectVersion), L + 1,
                       static_cast<int>(inode.maxMetadataReplicas), static_cast<const RepDiskAddr *>(&newDA));
    if (err == E_OK)
      rsvLevel.used();
    else
    {
      // A panicked file system: the change stays in memory only, and the
      // inode update is not ended.
      checkAppend(err);
      inodeLogger.cancelUpdate();
      inodeBegun = false;
    }
    char *tp = dataOf(lev2IbdP->bufferP.get());
    reinterpret_cast<IndirectBlock *>(tp)->ibLevel = static_cast<uint8_t>(L);
    DiskAddrContainer t;
    t.init(tp + IndirectBlock::headerLen, daSize, inodeEntries);
    (void)newDA.putIntoArray(&t, 0, inode.maxMetadataReplicas);
    for (int i = inode.maxMetadataReplicas; i < inodeEntries; i++)
      t.setDA(i, *DiskAddr96::invalidDiskAddrP);
    lev2IbdP->lk.obj_status = LkObj::valid;
    markIndDirty(lev2IbdP);
    setInodeDirtyAndVerify(0);
    if (inodeBegun)
      inodeLogger.endUpdate(createLsn, levelLsn, 1);
    inodeBegun = false;
    lev2IbdP->unlockInd();
    lev2IbdP = nullptr;
    indBlockDesc::ReleaseDescriptorReservation(2);
    return err;
  }

  // Undo, in order: the begun updates, the new address, the new top, the
  // buffer and locks, the reservations (given back by their holders).
  if (lev1Begun)
    lev1IbdP->indLogger.cancelUpdate();
  if (inodeBegun)
    inodeLogger.cancelUpdate();
  if (newAllocated)
  {
    if (lev1Locked)
      (void)lev1IbdP->indLogger.doneUpdate(1);
    (void)deallocDiskAddr(newDA, lev1Locked ? lev1IbdP->indLogger.doneLsn : -1, 1);
    if (lev1Locked)
    {
      lev1IbdP->assignedIndDA.setNULL();
      lev1IbdP->assignedIndDA.nSubblocks = 0;
    }
  }
  if (lev2IbdP != nullptr && !moved)
  {
    deleteIndirectBlock(lev2IbdP);
    lev2IbdP = nullptr;
  }
  delete newBufP;
  if (lev1Locked)
    lev1IbdP->unlockInd();
  if (rsvDesc)
    indBlockDesc::ReleaseDescriptorReservation(2);
  return err;
}
