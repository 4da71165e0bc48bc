// Two block pointers that are only right together: a block moving from a
// file into its snapshot (the same block number in both), or two blocks of
// one file trading places.  Both slots change and both pointer changes,
// with the live file's new size, are logged as one compound record, so
// recovery replays both or neither.  New space either side names, taken
// in memory only, has its allocation end that compound record too
// (NewSpaceTail, one per side), or logged ahead of it where it cannot;
// so do the frees of the old space of one file's blocks (FreesTail).
// Every lock and log reservation is taken before any indirect block is
// locked.
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/FreesTail.h"
#include "qx/fs/metadata/NewSpaceTail.h"
#include "qx/lockmgr/ShHash/LkObj.h"

namespace {

const int AIB_VALID = 0x01;

// The pointer-change record of one side: 32 for pointers in the inode,
// else 40.
Errno appendPtrRecord(FileMetadata &m, indBlockDesc *ibdP, int64_t blockNum, const fsDiskAddr &newDA, bool oneFile,
                      bool differentIndirects, int compKind, LogFile *logP, LogReservation *rsv32P,
                      LogReservation *rsv40P, int64_t *lsnP)
{
  OpenFile *fP = m.ofP.get();
  const StripeGroupDesc *d = fP->sgP.get()->getSGDescP();
  Errno err;
  if (m.inode.getIndirectionLevel() == INDIRECTION_DIRECT)
  {
    LOGASSERT_TEXT(ibdP->getIndIndex() == 0, "ibdP->getIndIndex() == 0");
    LOGASSERT_TEXT(blockNum < m.dataPtrsPerInode && (!oneFile || !differentIndirects),
                   "(blockNum < ofP->metadata.dataPtrsPerInode) && ((of1P != of2P) || !differentIndirects)");
    LOGASSERT_TEXT(addrIsAllocated(m.inodeDAm.recDA), "ofP->metadata.inodeDAm.getDiskAddr().isALLOC()");
    LOGASSERT_TEXT(m.inode.maxDataReplicas > 0 && m.inode.maxDataReplicas <= RepDiskAddr::MAX_REPLICAS,
                   "(ofP->metadata.inode.maxDataReplicas > 0) && (ofP->metadata.inode.maxDataReplicas <= "
                   "MAX_REPLICAS)");
    m.inode.objectVersion++;
    m.setInodeDirtyAndVerify(0);
    err = logP->append(FilePtrChange1LogRec, compKind, 0, 0, lsnP, "r2842r", &m.inodeDAm.recDA,
                       static_cast<int>(m.inodeDAm.nSectors), static_cast<long long>(m.inode.objectVersion),
                       static_cast<int>(blockNum), static_cast<int>(m.inode.maxDataReplicas),
                       static_cast<const RepDiskAddr *>(&newDA));
    checkAppend(err);
    if (err == E_OK)
      rsv32P->used();
    return err;
  }
  LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
  const int64_t ptrnum = blockNum - ibdP->getIndIndex() * static_cast<int64_t>(m.dataBlocksPerIndirectBlock);
  LOGASSERT_TEXT(ptrnum >= 0 && ptrnum < m.indFanout(1), "ptrnum >= 0 && ptrnum < ofP->metadata.indFanout(INDLEV_LEAF)");
  err = logP->append(SnapIndirectPtrChange1LogRec, compKind, 0, 0, lsnP, "r244r2842r",
                     static_cast<const RepDiskAddr *>(&ibdP->assignedIndDA), indBlockSectors(d),
                     static_cast<int>(fP->getInodeNum()), static_cast<int>(fP->getSnapId()), &m.inodeDAm.recDA,
                     ibdP->getIndLevel(), static_cast<long long>(ibdP->getIndIndex()), static_cast<int>(ptrnum),
                     static_cast<int>(m.inode.maxDataReplicas), static_cast<const RepDiskAddr *>(&newDA));
  checkAppend(err);
  if (err == E_OK)
    rsv40P->used();
  return err;
}

// The updates begun by one call, cancelled unless ended.
struct Begun
{
  UpdateLogger *loggers[4] = {};
  int n = 0;
  void add(UpdateLogger *lP) { loggers[n++] = lP; }
  void cancelAll()
  {
    for (int i = n - 1; i >= 0; i--)
      loggers[i]->cancelUpdate();
    n = 0;
  }
  void endAll(int64_t first, int64_t last)
  {
    for (int i = 0; i < n; i++)
      loggers[i]->endUpdate(first, last, 1);
    n = 0;
  }
};

// Begins one file's updates: the inode's alone at level 1; else (after
// waiting out a migration of the inode's record) the indirect blocks' and
// then the inode's.  52 from any of them: the caller starts over.
Errno beginSide(FileMetadata &m, LogFile *logP, indBlockDesc *ibdA, indBlockDesc *ibdB, Begun *bP)
{
  if (m.inode.getIndirectionLevel() == INDIRECTION_DIRECT)
  {
    Errno err = m.inodeLogger.beginUpdate(logP, FileInodeBlock, &m.inodeDAm, nullptr, 0, 0);
    if (err == E_OK)
      bP->add(&m.inodeLogger);
    return err;
  }
  const StripeGroupDesc *d = m.ofP->sgP.get()->getSGDescP();
  m.inodeDAm.waitForMigrate();
  for (indBlockDesc *ibdP : {ibdA, ibdB})
  {
    if (ibdP == nullptr)
      continue;
    Errno err =
      ibdP->indLogger.beginUpdate(logP, FileIndirectBlock, &m.inodeDAm, &ibdP->assignedIndDA, indBlockSectors(d), 1);
    if (err != E_OK)
      return err;
    bP->add(&ibdP->indLogger);
  }
  Errno err = m.inodeLogger.beginUpdate(logP, FileInodeBlock, &m.inodeDAm, nullptr, 0, 1);
  if (err == E_OK)
    bP->add(&m.inodeLogger);
  return err;
}

// The two slots' indirect blocks (ibd2 the same as ibd1 within one
// indirect block of one file).
struct Sides
{
  FileMetadata *m1P, *m2P;
  indBlockDesc *ibd1, *ibd2;
  bool oneFile, differentIndirects;
};

// Begins both files' updates, starting over while one answers 52.
Errno beginSides(const Sides &s, LogFile *logP, Begun *bP)
{
  for (;;)
  {
    Errno err = beginSide(*s.m1P, logP, s.ibd1, s.oneFile && s.differentIndirects ? s.ibd2 : nullptr, bP);
    if (err == E_OK && !s.oneFile)
      err = beginSide(*s.m2P, logP, s.ibd2, nullptr, bP);
    if (err != E_STALE)
      return err;
    bP->cancelAll();
  }
}

// The allocation of a side's new space: prepared for its tail, with
// nothing of the block maps locked (the looking up may wait), *leftP when
// the tail is to be held; without a tail, or with nothing to hold, logged
// now (the commit still refuses a replica it cannot look at).
Errno prepareNewSpace(StripeGroup *sgP, const fsDiskAddr &a, NewSpaceTail *tailP, bool *leftP)
{
  *leftP = false;
  if (tailP == nullptr || !addrIsAllocated(a))
    return sgP->commitNewSpace(a, false);
  tailP->prepare(sgP, a);
  if (!tailP->pending())
    return tailP->commitRest();
  *leftP = true;
  return E_OK;
}

// The tails of the sides left held right before the slots change, both or
// neither, never waited for while updates are begun: where another thread
// has a segment, the begun updates are given up while it is waited for
// and begun again.  Where the segments stay busy through every try or
// cannot be held at all, both allocations are logged ahead of the change,
// so that no record of the change goes before an allocation it names
// (logged ahead, a force and a death before the change left the space
// owned by no file, so the wait comes first).  heldP[i]: tail i is to be
// appended.
Errno holdNewSpaceOrLogAhead(NewSpaceTail *const tails[2], const bool left[2], const Sides &s, LogFile *logP,
                             Begun *bP, bool heldP[2])
{
  for (int tries = 1;; tries++)
  {
    bool all = true;
    for (int i = 0; i < 2; i++)
    {
      heldP[i] = all && left[i] && tails[i]->hold();
      all = all && (!left[i] || heldP[i]);
    }
    if (all)
      return E_OK;
    bool busy = false;
    for (int i = 0; i < 2; i++)
    {
      if (heldP[i])
        tails[i]->release();
      busy = busy || (left[i] && !heldP[i] && tails[i]->missedBusy());
    }
    heldP[0] = heldP[1] = false;
    bP->cancelAll();
    const bool again = busy && tries < CompoundTail::BusyTries;
    Errno err = E_OK;
    for (int i = 0; i < 2 && err == E_OK; i++)
      if (left[i] && again)
        tails[i]->waitForBusy();
      else if (left[i])
        err = tails[i]->commitRest();
    if (err == E_OK)
      err = beginSides(s, logP, bP);
    if (err != E_OK || !again)
      return err;
  }
}

// The frees' segments held right before the slots change, with the
// allocations' tails: a segment another thread has is waited for with
// the begun updates and the allocations' holds given up, and all held
// again, for as long as it is missed so.  Left to the queue, the free
// followed the change only once the change was on disk, and a death in
// between left the old space owned by no file (a directory block that
// split, its old place).  leftP[i]: tail i still to be held;
// *freesHeldP: the frees are to be appended.
Errno holdAllTails(FreesTail *freesP, NewSpaceTail *const tails[2], bool leftP[2], const Sides &s, LogFile *logP,
                   Begun *bP, bool heldP[2], bool *freesHeldP)
{
  for (;;)
  {
    if (leftP[0] || leftP[1])
    {
      Errno err = holdNewSpaceOrLogAhead(tails, leftP, s, logP, bP, heldP);
      leftP[0] = heldP[0];
      leftP[1] = heldP[1];
      if (err != E_OK)
        return err;
    }
    *freesHeldP = freesP != nullptr && freesP->hold();
    if (freesP == nullptr || !freesP->missedBusy())
      return E_OK;
    if (*freesHeldP)
      freesP->release();
    *freesHeldP = false;
    for (int i = 0; i < 2; i++)
      if (heldP[i])
        tails[i]->release();
    heldP[0] = heldP[1] = false;
    bP->cancelAll();
    freesP->waitForBusy();
    Errno err = beginSides(s, logP, bP);
    if (err != E_OK)
      return err;
  }
}

// The held tails appended, the last ending the compound at *lastLsnP
// unless the frees follow.
Errno appendNewSpace(NewSpaceTail *const tails[2], const bool held[2], bool freesFollow, int64_t *lastLsnP)
{
  Errno err = E_OK;
  if (held[0])
    err = held[1] || freesFollow ? tails[0]->appendContinued(lastLsnP) : tails[0]->append(lastLsnP);
  if (err == E_OK && held[1])
    err = freesFollow ? tails[1]->appendContinued(lastLsnP) : tails[1]->append(lastLsnP);
  return err;
}

// The versions of the inodes the pair made dirty raised.
void raiseDirtyVersions(FileMetadata &m1, FileMetadata &m2, bool oneFile)
{
  if (m1.inodeDirtyCount != 0)
    m1.inode.objectVersion++;
  if (!oneFile && m2.inodeDirtyCount != 0)
    m2.inode.objectVersion++;
}

// The held tails appended: the allocations, then the frees (when given),
// the last ending the compound at *lastLsnP.
Errno appendTails(NewSpaceTail *const tails[2], const bool held[2], FreesTail *freesP, int64_t *lastLsnP)
{
  Errno err = held[0] || held[1] ? appendNewSpace(tails, held, freesP != nullptr, lastLsnP) : E_OK;
  if (err == E_OK && freesP != nullptr)
    err = freesP->append(lastLsnP);
  return err;
}

// The frees' segments given up: false, for the caller's flag.
bool releaseFrees(FreesTail *freesP)
{
  freesP->release();
  return false;
}

// The frees of the two old addresses prepared, with nothing locked:
// freesP, or null without one.
FreesTail *prepareOldSpaceFrees(StripeGroup *sgP, FreesTail *freesP, const fsDiskAddr &free1,
                                const fsDiskAddr &free2)
{
  if (freesP != nullptr)
  {
    const fsDiskAddr olds[2] = {free1, free2};
    freesP->prepareFrees(sgP, olds, 2);
  }
  return freesP;
}

// Old space a's replicas that went with the change: their quota given
// back; the others freed through the queue once the log is past lsn.
void freePairOldSpace(FileMetadata &m, const fsDiskAddr &a, const FreesTail *freesP, int index, int64_t lsn)
{
  if (!a.isOK() || a.isDITTO())
    return;
  if (freesP == nullptr)
  {
    (void)m.deallocDiskAddr(a, lsn, 0);
    return;
  }
  fsDiskAddr freed, left;
  freesP->split(a, &freed, &left, index);
  if (freed.nValidDiskAddrs > 0)
    (void)m.ofP->sgP.get()->releaseBlockQuota(freed, m.ofP.get(), 0);
  if (left.nValidDiskAddrs > 0)
    (void)m.deallocDiskAddr(left, lsn, 0);
}

}  // namespace

Errno FileMetadata::doubleUpdateDiskAddr(OpenFile *of1P, int64_t blockNum1, fsDiskAddr free1, fsDiskAddr new1,
                                         OpenFile *of2P, int64_t blockNum2, fsDiskAddr free2, fsDiskAddr new2,
                                         int64_t *lastLsnP, NewSpaceTail *alloc1P, NewSpaceTail *alloc2P,
                                         FreesTail *freesP)
{
  LOGASSERT_TEXT(((of1P == of2P) && (blockNum1 != blockNum2)) || ((of1P != of2P) && (blockNum1 == blockNum2)),
                 "((of1P == of2P) && (blockNum1 != blockNum2)) || ((of1P != of2P) && (blockNum1 == blockNum2))");
  LOGASSERT_TEXT(of1P->getInodeNum() == of2P->getInodeNum(), "of1P->getInodeNum() == of2P->getInodeNum()");
  LOGASSERT_TEXT(of1P->sgP.get() == of2P->sgP.get(), "of1P->sgP == of2P->sgP");
  LOGASSERT_TEXT(of1P == of2P || of2P->getSnapId() != 0, "(of1P == of2P) || (of2P->getSnapId() != ((SGSnapId) 0))");
  FileMetadata &m1 = of1P->metadata;
  FileMetadata &m2 = of2P->metadata;
  LOGASSERT_TEXT(m1.isInodeValid(), "of1P->isInodeValid()");
  LOGASSERT_TEXT(m2.isInodeValid(), "of2P->isInodeValid()");
  LOGASSERT_TEXT(of1P->inodeFlushHolder == LkObj::myWriterId(),
                 "of1P->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  LOGASSERT_TEXT(of2P->inodeFlushHolder == LkObj::myWriterId(),
                 "of2P->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  // Pointers kept in an inode whose own record is on no disk any more (its
  // block lost with a disk deleted as lost) can take no logged change:
  // the file is lost, and neither side is changed, before any log space
  // or new space is taken for the pair.
  for (const FileMetadata *mP : {&m1, &m2})
    if (mP->inode.getIndirectionLevel() == INDIRECTION_DIRECT && !addrIsAllocated(mP->inodeDAm.recDA))
      return E_DATA_LOST;
  const bool oneFile = of1P == of2P;
  const bool live1 = of1P->getSnapId() == 0;
  LogFile *logP = of1P->sgP.get()->logFileP.get();

  LogReservation rsv32(logP, FilePtrChange1LogRec);
  LogReservation rsv40(logP, SnapIndirectPtrChange1LogRec);
  LogReservation rsv43(logP, SnapFileSizeChangeLogRec);
  Errno err = rsv32.take(1);
  if (err == E_OK)
    err = rsv40.take(1);
  if (err == E_OK)
    err = rsv32.take(1);
  if (err == E_OK)
    err = rsv40.take(1);
  if (err == E_OK && live1)
    err = rsv43.take(1);
  // New space either side names goes in the change's compound record, or
  // is logged as taken before the change; one file's old space's frees too.
  StripeGroup *sgP = of1P->sgP.get();
  NewSpaceTail *const tails[2] = {alloc1P, alloc2P};
  bool left[2] = {false, false}, held[2] = {false, false}, freesHeld = false;
  const bool wasNew = namedNewSpaceForHold(sgP, new1) || namedNewSpaceForHold(sgP, new2);
  if (err == E_OK)
    err = prepareNewSpace(sgP, new1, alloc1P, &left[0]);
  if (err == E_OK)
    err = prepareNewSpace(sgP, new2, alloc2P, &left[1]);
  if (err != E_OK)
    return err;
  freesP = prepareOldSpaceFrees(sgP, oneFile ? freesP : nullptr, free1, free2);
  holdAfterNewSpace(logP, wasNew);
  indBlockDesc::GetDescriptorReservation(2);

  const bool differentIndirects = !oneFile || blockNum1 / m1.dataBlocksPerIndirectBlock !=
                                                blockNum2 / m1.dataBlocksPerIndirectBlock;
  indBlockDesc *ibd1 = nullptr, *ibd2 = nullptr;
  Begun begun;
  int64_t firstLsn = 0, lastLsn = 0;
  fsDiskAddr found1, found2;
  uint32_t changed1 = 0, changed2 = 0;

  err = m1.intendModifyIndirect(blockNum1, 0);
  if (err == E_OK && differentIndirects)
    err = m2.intendModifyIndirect(blockNum2, 0);
  if (err == E_OK)
    err = m1.accessIndirectBlock(blockNum1, AIB_VALID, &ibd1);
  if (err == E_OK && differentIndirects)
    err = m2.accessIndirectBlock(blockNum2, AIB_VALID, &ibd2);
  if (err == E_OK)
  {
    if (!differentIndirects)
      ibd2 = ibd1;
    err = makeBlock0PagePool(&m1, ibd1, blockNum1, 0);
    if (err == E_OK)
      err = makeBlock0PagePool(&m2, ibd2, blockNum2, 0);
  }
  const Sides sides{&m1, &m2, ibd1, ibd2, oneFile, differentIndirects};
  if (err == E_OK)
    err = beginSides(sides, logP, &begun);
  if (err == E_OK)
    err = holdAllTails(freesP, tails, left, sides, logP, &begun, held, &freesHeld);
  if (err == E_OK)
  {
    m1.setDataBlockDiskAddr(ibd1, blockNum1, new1, 0, &found1, &changed1);
    m2.setDataBlockDiskAddr(ibd2, blockNum2, new2, 0, &found2, &changed2);
    // A slot that held its new address already frees nothing: the frees
    // go to the queue as before, behind the side that changed.
    if (freesHeld && ((addrIsAllocated(free1) && changed1 == 0) || (addrIsAllocated(free2) && changed2 == 0)))
      freesHeld = releaseFrees(freesP);
    if (changed1 != 0 && live1)
      countFullBlocks(&m1, found1, new1);
    if (changed2 != 0 && of2P->getSnapId() == 0)
      countFullBlocks(&m2, found2, new2);

    // The allocations of the new space, when held, end the compound.
    const bool withTail = held[0] || held[1] || freesHeld;
    err = appendPtrRecord(m1, ibd1, blockNum1, new1, oneFile, differentIndirects, BeginCompoundRec, logP, &rsv32,
                          &rsv40, &firstLsn);
    if (err == E_OK)
      err = appendPtrRecord(m2, ibd2, blockNum2, new2, oneFile, differentIndirects,
                            live1 || withTail ? ContCompoundRec : EndCompoundRec, logP, &rsv32, &rsv40, &lastLsn);
    if (err == E_OK)
      raiseDirtyVersions(m1, m2, oneFile);
    if (err == E_OK && live1)
    {
      LOGASSERT_TEXT(rsv43.count() == 1, "undoLogReserve5 == 1");
      const int64_t last = m1.lastDataBlock;
      const int64_t size = (new1.isNULL() && blockNum1 == last) || (new2.isNULL() && blockNum2 == last)
                             ? last * m1.dataBytesPerFileBlock
                             : m1.inode.fileSize;
      lastLsn = appendSizeRecord(&m1, logP, withTail ? ContCompoundRec : EndCompoundRec, size, &err);
      if (err == E_OK)
        rsv43.used();
    }
    if (err == E_OK)
      err = appendTails(tails, held, freesHeld ? freesP : nullptr, &lastLsn);
    if (freesHeld)
      freesHeld = releaseFrees(freesP);
    if (err == E_OK)
    {
      begun.endAll(firstLsn, lastLsn);
      *lastLsnP = lastLsn;
      // Unreferenced now; not reused before the log is past the record.
      if (oneFile && changed1 != 0)
        freePairOldSpace(m1, free1, freesP, 0, lastLsn);
      if (oneFile && changed2 != 0)
        freePairOldSpace(m1, free2, freesP, 1, lastLsn);
    }
  }
  // Held and not appended (an error before): given up.
  for (int i = 0; i < 2; i++)
    if (held[i])
      tails[i]->release();
  if (freesHeld)
    (void)releaseFrees(freesP);
  begun.cancelAll();
  if (ibd1 != nullptr)
    m1.releaseIndirectBlock(ibd1);
  if (ibd2 != nullptr && ibd2 != ibd1)
    m2.releaseIndirectBlock(ibd2);
  indBlockDesc::ReleaseDescriptorReservation(2);
  checkNoNewSpaceNamed(sgP, new1, err);
  checkNoNewSpaceNamed(sgP, new2, err);
  return err;
}
