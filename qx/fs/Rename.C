// Moving a name from one directory to another, possibly onto an existing
// name (NamespaceOps.h).
#include <errno.h>
#include <sys/stat.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/BufferStaging.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GenNum.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceShareLock.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint PVXRenameForceAndKill("PVXRenameForceAndKill",
                                   "PVXRename: Force log and kill daemon after spooling all log records");
TriggerPoint TestCompoundLogRecords("TestCompoundLogRecords",
                                    "PVXRename: Force log and kill daemon after spooling some log records");
TriggerPoint UseSpare("UseSpare", "PVXRename: force use of spare buffer");

namespace {

// The ".." entry of the directory held in opP: its parent's id.
Errno parentOf(FSOperation *opP, FileUID *uidP)
{
  CachedDirFile df(opP);
  DirOp dop(&df);
  const uint32_t fold = foldName("..");
  int needed = opP->lockmode;
  int64_t b = -1;
  Errno err = dop.accessHashBucket(fold, &b, &needed);
  if (err == E_OK)
    err = dop.lookupDirEntry("..", fold, b, uidP, &needed, nullptr);
  dop.releaseAll();
  return err == E_NOENT ? E_VALIDATE : err;
}

// The spare data buffer of a rename's apply steps: as large as a block of
// the larger of the two directories' blocks.  12 when the pool has none.
Errno renameSpareBuffer(OpenFile *srcDirP, OpenFile *dstDirP, Buffer **spareBufPP)
{
  LOGASSERT_TEXT(*spareBufPP == nullptr, "spareBufP == __null");
  const int sbs = srcDirP->sgP.get()->sgDesc.subblockSize;
  int bytes = 0;
  for (OpenFile *dirP : {srcDirP, dstDirP})
  {
    const int n = dirP->metadata.getSubblocksPerFileBlock();
    LOGASSERT_TEXT(n != -1, "metadata.getSubblocksPerFileBlock() != -1");
    if (n * sbs > bytes)
      bytes = n * sbs;
  }
  if (bytes > bufstaging::MaxDirBlockSize)
    bytes = bufstaging::MaxDirBlockSize;
  *spareBufPP = newBuffer(bytes, 3, 1, nullptr, 0, 0);
  return *spareBufPP == nullptr ? KovaErrno(ENOMEM) : E_OK;
}

bool sticky(OpenFile *dirP, OpenFile *fileP, const ext_cred_t *credP)
{
  if (credP == nullptr || credP->uid == 0 || (dirP->metadata.getMode() & S_ISVTX) == 0)
    return false;
  return credP->uid != dirP->metadata.getOwnerUid() && credP->uid != fileP->metadata.getOwnerUid();
}

}  // namespace

// Whether the destination (held in dstOpP) lies below the directory being
// moved: 22 when it does, 0 when the walk up the ".." chain reaches the
// root or the old parent first, 54 when an ancestor's lock would wait
// (the ancestors are then in the table, to be locked in order), 214 for a
// directory without "..".  At most two ancestors are held at a time.
Errno checkAncestors(int movedIno, int oldParentIno, StripeGroup *sgP, LockTab *ltP, FSOperation *dstOpP)
{
  const int mode = sgP->sgDesc.subblocksPerDirBlock == 1 ? lm_ro : lm_rf;
  FSOperation ops[2];
  int held = -1;  // the slot of the temporary ancestor held
  FSOperation *curP = dstOpP;
  FileUID prevId;
  Errno err = E_OK;
  for (int steps = 0;; steps++)
  {
    FileUID up;
    err = parentOf(curP, &up);
    if (err != E_OK)
      break;
    if (up.inodeNum == movedIno)
    {
      err = E_INVAL;
      break;
    }
    // A chain longer than the inodes can hold loops: damage.
    if (up.inodeNum == 3 || up.inodeNum == oldParentIno || steps > sgP->sgDesc.maxInodes)
    {
      err = steps > sgP->sgDesc.maxInodes ? E_VALIDATE : E_OK;
      break;
    }
    LockTabEntry *eP = ltP->lookup(up.inodeNum);
    if (eP != nullptr && eP->locked && eP->opP != nullptr)
    {
      if (held >= 0)
        ops[held].relAllLocks();
      held = -1;
      curP = eP->opP;
      continue;
    }
    const int slot = held == 0 ? 1 : 0;
    OpenFile *ofP = nullptr;
    up.gen = AnyFileGen;
    err = ops[slot].createLockedFile(sgP, up, 1, mode, &ofP, nullptr, LK_NOWAIT);
    if (err == E_OK)
      err = nsReadInode(ofP, 0xFFFFFFFFu, 0);
    if (err == E_WOULDBLOCK)
    {
      // Both ancestors go into the table, to be locked in order.
      ops[slot].relAllLocks();
      if (held >= 0)
        ltP->add(new DirLTE(prevId, 1, mode, nullptr, nullptr, 0), LockTab::addTransient);
      ltP->add(new DirLTE(up, 1, mode, nullptr, nullptr, 0), LockTab::addTransient);
      break;
    }
    if (err != E_OK)
    {
      ops[slot].relAllLocks();
      break;
    }
    if (held >= 0)
      ops[held].relAllLocks();
    held = slot;
    prevId = up;
    curP = &ops[slot];
  }
  if (held >= 0)
    ops[held].relAllLocks();
  return err;
}

Errno PVXRename(StripeGroup *sgP, const FileUID &srcDir, const char *srcName, int srcIno, const FileUID &dstDir,
                const char *dstName, int tgtIno, int smbMode, const ext_cred_t *credP)
{
  Errno err = checkEntryName(srcName);
  if (err == E_OK)
    err = checkEntryName(dstName);
  if (err != E_OK)
    return err;
  if (srcDir.inodeNum == -1 || srcIno == -1 || dstDir.inodeNum == -1)
    return E_INVAL;
  if (srcDir.snapId != 0 || dstDir.snapId != 0)
    return E_SNAPSHOT_CHANGE;
  const StripeGroupDesc &g = sgP->sgDesc;
  if (tgtIno > 0 && (tgtIno == g.userQFInode || tgtIno == g.groupQFInode || tgtIno == g.filesetQFInode))
    return KovaErrno(EPERM);
  if (!nsShareModeValid(smbMode))
    return E_INVAL;
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  const bool sameDir = srcDir.inodeNum == dstDir.inodeNum;
  if (tgtIno == srcIno)
    tgtIno = -1;
  FSOperation srcOp, dstOpOwn, fileOp, tgtOp;
  FSOperation &dstOp = sameDir ? srcOp : dstOpOwn;
  OpenFile *srcDirP = nullptr, *dstDirP = nullptr, *srcP = nullptr;
  OpenInstance *oiP = nullptr;
  LockTab lt;
  NsShareLock share;
  FileUID srcId = FileUID::anyGeneration(srcIno, srcDir.snapId, srcDir.filesetId);
  FileUID tgtId = FileUID::anyGeneration(-1, dstDir.snapId, dstDir.filesetId);
  lt.add(new DirLTE(srcDir, 2, lm_wf, &srcOp, &srcDirP, nsDirEntryFlags), LockTab::addPermanent);
  lt.add(new FileLTE(srcId, &fileOp, &srcP, nsExistingFileFlags), LockTab::addPermanent);
  if (!sameDir)
    lt.add(new DirLTE(dstDir, 2, lm_wf, &dstOpOwn, &dstDirP, nsDirEntryFlags), LockTab::addPermanent);
  auto addTarget = [&](int ino) {
    tgtId.inodeNum = ino;
    lt.add(InstLTE::ILTECreate(tgtId, &tgtOp, 0, oiAffectedFile, &oiP, 0, nsTargetFlags), LockTab::addPermanent);
  };
  if (tgtIno != -1)
    addTarget(tgtIno);
  NsReservations rsv(lfP);
  int64_t firstLsn = 0, lastLsn = 0, emptied = -1;
  // The apply steps run after the records are logged and may not fail:
  // the buffer descriptors and a data buffer they could need are taken
  // before anything is logged.
  int reservedBufDesc = 0;
  Buffer *spareBufP = nullptr;
  // Every round locks the table again, except after taking a directory's
  // whole range (that would give it back).
  bool keepLocks = false;
  for (;;)
  {
    if (!keepLocks)
    {
      err = lt.lockAll(sgP);
      if (err != E_OK)
        break;
    }
    keepLocks = false;
    if (sameDir)
      dstDirP = srcDirP;
    if (g.curFmtVersion > 901 && nsFilesetOf(srcDir, srcDirP) != nsFilesetOf(dstDir, dstDirP))
    {
      err = KovaErrno(EXDEV);
      break;
    }
    const bool parentAllows =
      FileMetadata_iaccess(srcDirP, nsAccessWrite | nsAccessDeleteEntry, 0x40, credP) == E_OK;
    err = FileMetadata_iaccess(srcDirP, nsAccessSearch, 1, credP);
    if (err == E_OK)
      err = FileMetadata_iaccess(dstDirP, nsAccessWrite | nsAccessAddEntry | (sameDir ? 0 : nsAccessSearch), 1,
                                 credP);
    if (err == E_OK && (!S_ISDIR(srcDirP->metadata.getMode()) || !S_ISDIR(dstDirP->metadata.getMode())))
      err = KovaErrno(ENOTDIR);
    if (err == E_OK)
      err = nsReadInode(srcP, 0xFFFFFFFFu, 0x02);
    if (err != E_OK)
      break;
    FileMetadata &sm = srcP->metadata;
    const bool srcIsDir = S_ISDIR(sm.getMode());
    const bool moving = srcIsDir && !sameDir && sm.getNlink() != 0;
    OpenFile *tgtP = tgtIno != -1 ? tgtOp.fsOfP : nullptr;
    if (tgtP != nullptr && tgtP->metadata.isInodeValid())
      tgtP->inodeLk.obj_status = LkObj::valid;
    const bool tgtIsDir = tgtP != nullptr && tgtP->metadata.isInodeValid() && S_ISDIR(tgtP->metadata.getMode());
    // A directory that moves or is replaced changes its parents' link
    // counts: they are held xw.
    if ((moving || tgtIsDir) && srcOp.lockmode != lm_xw)
    {
      err = lt.upgradeLock(sgP, srcDir.inodeNum, lm_xw);
      if (err != E_OK)
        break;
      continue;
    }
    if (moving && dstOp.lockmode != lm_xw)
    {
      err = lt.upgradeLock(sgP, dstDir.inodeNum, lm_xw);
      if (err != E_OK)
        break;
      continue;
    }
    bool loopFound = false;
    if (moving && dstDir.inodeNum != 3)
    {
      err = checkAncestors(srcIno, srcDir.inodeNum, sgP, &lt, &dstOp);
      if (err == E_WOULDBLOCK)
        continue;
      if (err == E_INVAL)
      {
        loopFound = true;
        err = E_OK;
      }
      if (err != E_OK)
        break;
    }
    lt.releaseTransients();
    const uint32_t srcFold = foldName(srcName), dstFold = foldName(dstName);
    CachedDirFile srcDf(&srcOp);
    DirOp srcDop(&srcDf);
    CachedDirFile dstDfOwn(&dstOp);
    DirOp dstDopOwn(&dstDfOwn);
    CachedDirFile &dstDf = sameDir ? srcDf : dstDfOwn;
    DirOp &dstDop = sameDir ? srcDop : dstDopOwn;
    DirUpdateDesc srcDud, dstDud, dotDud;
    auto releaseBlocks = [&] {
      srcDop.releaseAll();
      if (!sameDir)
        dstDopOwn.releaseAll();
    };
    // The directory steps: the smaller directory first, the source first
    // in one directory, then re-aimed after the target's step.
    int srcNeed = srcOp.lockmode, dstNeed = dstOp.lockmode;
    bool restart = false, targetFound = false;
    FileUID srcEntry, tgtEntry;
    auto sourceStep = [&]() -> Errno {
      int64_t b = -1;
      Errno e = srcDop.accessHashBucket(srcFold, &b, &srcNeed);
      if (e == E_OK)
        e = srcDop.prepDeleteDir(srcName, srcFold, b, &srcDud, &srcEntry, &srcNeed, true);
      if (e != E_OK)
        return e;
      if (srcEntry.inodeNum != srcIno)
      {
        lt.del(srcIno);
        srcIno = srcEntry.inodeNum;
        srcId.inodeNum = srcIno;
        lt.add(new FileLTE(srcId, &fileOp, &srcP, nsExistingFileFlags), LockTab::addPermanent);
        restart = true;
        return E_OK;
      }
      if (!genSame(srcEntry.gen.get(), sm.getGeneration().get()) || sm.getNlink() == 0)
        return E_NOENT;
      return loopFound ? E_INVAL : E_OK;
    };
    auto targetStep = [&]() -> Errno {
      int64_t b = -1;
      Errno e = dstDop.accessHashBucket(dstFold, &b, &dstNeed);
      if (e == E_OK)
        e = dstDop.prepDeleteDir(dstName, dstFold, b, &dstDud, &tgtEntry, &dstNeed, true);
      if (e == E_NOENT)
      {
        if (tgtIno != -1)
        {
          lt.del(tgtIno);
          tgtIno = -1;
        }
        dstDud = DirUpdateDesc();
        return dstDop.prepInsertDir(dstName, dstFold, b, &dstDud, &dstNeed, true);
      }
      if (e != E_OK)
        return e;
      // Another name of the source file itself: nothing to move.
      if (tgtEntry.inodeNum == srcIno)
        return E_NOENT;
      if (tgtEntry.inodeNum != tgtIno)
      {
        if (tgtIno != -1)
          lt.del(tgtIno);
        tgtIno = tgtEntry.inodeNum;
        addTarget(tgtIno);
        restart = true;
        return E_OK;
      }
      OpenFile *tP = tgtOp.fsOfP;
      if (oiP == nullptr || tP == nullptr || !tP->metadata.isInodeValid() ||
          !genSame(tgtEntry.gen.get(), tP->metadata.getGeneration().get()) || tP->metadata.getNlink() == 0)
        return E_NOENT;
      targetFound = true;
      return E_OK;
    };
    const bool srcFirst = sameDir || srcDir.inodeNum < dstDir.inodeNum;
    err = srcFirst ? sourceStep() : targetStep();
    if (err == E_OK && !restart)
      err = srcFirst ? targetStep() : sourceStep();
    if (err == E_OK && !restart && sameDir)
      err = srcDop.adjustDeleteDir(&srcDud);
    // Both entries in one directory but in two of its blocks: the change
    // holds both blocks at once from here on, which only the directory's
    // whole range allows (each block's own range would answer 240 once
    // the other's is held).
    if (err == E_OK && !restart && sameDir && srcDud.blockNum != dstDud.blockNum && srcOp.brLock == br_nl)
      err = E_NEED_RANGE;
    if (err == E_NEED_RANGE)
    {
      // Two blocks of one directory at once (a split, a merge, or the two
      // entries of a rename within it): its whole range instead, the
      // target's first.
      releaseBlocks();
      FSOperation &whole = dstOp.brLock == br_nl ? dstOp : srcOp;
      err = whole.brLock == br_nl ? whole.lockRange(br_xw) : E_NEED_RANGE;
      if (err != E_OK)
        break;
      keepLocks = true;
      continue;
    }
    if (err == E_WOULDBLOCK)
    {
      releaseBlocks();
      const bool dstAsked = dstNeed != dstOp.lockmode;
      err = lt.upgradeLock(sgP, dstAsked ? dstDir.inodeNum : srcDir.inodeNum, dstAsked ? dstNeed : srcNeed);
      if (err != E_OK)
        break;
      continue;
    }
    if (err == E_OK && restart)
    {
      releaseBlocks();
      continue;
    }
    tgtP = targetFound ? tgtOp.fsOfP : nullptr;
    FileMetadata *tmP = tgtP != nullptr ? &tgtP->metadata : nullptr;
    const bool tgtDir = tmP != nullptr && S_ISDIR(tmP->getMode());
    // The move's permissions.
    if (err == E_OK)
      err = FileMetadata_iaccess(dstDirP, 0, moving ? 4 : 2, credP);
    if (err == E_OK && !parentAllows)
    {
      err = FileMetadata_iaccess(srcP, 0, 0x10000, credP);
      if (err == E_OK && FileMetadata_getAclVersion(srcP) != 4)
        err = KovaErrno(EACCES);
    }
    if (err == E_OK)
      err = FileMetadata_iaccess(srcP, 0, 0x80, credP);
    // A directory that changes parents has its ".." entry rewritten: the
    // caller must be allowed to write that directory itself.
    if (err == E_OK && moving)
      err = FileMetadata_iaccess(srcP, nsAccessWrite, 2, credP);
    bool replacingDir = false;
    if (err == E_OK && tmP != nullptr)
    {
      if (tgtDir && srcIsDir)
      {
        err = checkDeleteDir(&tgtOp, tgtP, dstDir.inodeNum);
        replacingDir = err == E_OK;
      }
      else if (tgtDir)
        err = KovaErrno(EISDIR);
      else if (srcIsDir)
        err = KovaErrno(ENOTDIR);
    }
    CachedDirFile fileDf(&fileOp);
    DirOp fileDop(&fileDf);
    if (err == E_OK && moving)
    {
      FileUID oldParent = srcDir;
      oldParent.gen = Be32(srcDirP->metadata.getGeneration().get());
      err = fileDop.prepChangeDotDot(oldParent, &dotDud, true);
      if (err == E_OK && !replacingDir && dstDirP->metadata.getNlink() >= static_cast<uint32_t>(MAX_NLINK))
        err = KovaErrno(EMLINK);
    }
    if (err == E_OK && sticky(srcDirP, srcP, credP))
      err = KovaErrno(EPERM);
    // The caller's share mode on the file that moves, held to the end; any
    // refusal ends the rename.
    if (err == E_OK && !srcIsDir)
      err = share.take(srcP, smbMode, nullptr);
    if (err == E_OK && tmP != nullptr && sticky(dstDirP, tgtP, credP))
      err = KovaErrno(EPERM);
    if (err == E_OK && tmP != nullptr && static_cast<int32_t>(tmP->getInodeCopiedSnapId()) < g.maxSGSnapId)
      err = tmP->copyInodeToPrevSnapshot();
    const uint32_t tgtLast = replacingDir ? 2 : 1;
    if (err == E_OK && tmP != nullptr && tmP->getNlink() == tgtLast)
      err = sgP->fsP->inodeMapP->markToBeDeleted(tgtIno);
    const LogRecordType insType = nsInsertRecType(sgP);
    if (err == E_OK)
      err = rsv.reserve(DirEntryDeleteLogRec, -1);
    if (err == E_OK && moving)
    {
      err = rsv.reserve(SnapFileNlinkLogRec, -1);
      if (err == E_OK && !replacingDir)
        err = rsv.reserve(SnapFileNlinkLogRec, -1);
      if (err == E_OK)
        err = rsv.reserve(insType, 2);
    }
    else if (err == E_OK && replacingDir)
      err = rsv.reserve(SnapFileNlinkLogRec, -1);
    if (err == E_OK && tmP != nullptr)
      err = rsv.reserve(SnapFileNlinkLogRec, -1);
    if (err == E_OK)
      err = rsv.reserve(insType, nsNameVarLen(dstName));
    if (err == E_OK)
    {
      LOGASSERT_TEXT(reservedBufDesc == 0, "reservedBufDesc == 0");
      BufferDesc::GetDescriptorReservation(3);
      reservedBufDesc = 3;
      err = srcDop.lockBufDesc(&srcDud);
    }
    if (err == E_OK)
      err = dstDop.lockBufDesc(&dstDud);
    if (err == E_OK && moving)
      err = fileDop.lockBufDesc(&dotDud);
    if (err == E_OK)
      err = renameSpareBuffer(srcDirP, dstDirP, &spareBufP);
    if (err == E_OK && UseSpare.goesOff())
      err = srcDf.dropDataBuffer(srcDud.bdP);
    if (err != E_OK)
    {
      fileDop.releaseAll();
      releaseBlocks();
      break;
    }

    // Brackets: the blocks and inodes the records describe.
    const bool dstBlockToo = !sameDir || dstDud.bdP != srcDud.bdP;
    const bool srcInode = moving || replacingDir;
    const bool dstInode = moving && !replacingDir;
    int opened = 0;
    auto closeBrackets = [&](bool cancel, int n) {
      if (n > 0)
        cancel ? srcDf.cancelUpdate(&srcDud) : srcDf.endUpdate(&srcDud, firstLsn, lastLsn);
      if (n > 1 && dstBlockToo)
        cancel ? dstDf.cancelUpdate(&dstDud) : dstDf.endUpdate(&dstDud, firstLsn, lastLsn);
      if (n > 2 && srcInode)
        cancel ? srcDirP->metadata.inodeLogger.cancelUpdate()
               : srcDirP->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, 1);
      if (n > 3 && dstInode)
        cancel ? dstDirP->metadata.inodeLogger.cancelUpdate()
               : dstDirP->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, 1);
      if (n > 4 && moving)
        cancel ? fileDf.cancelUpdate(&dotDud) : fileDf.endUpdate(&dotDud, firstLsn, lastLsn);
      if (n > 5 && tmP != nullptr)
        cancel ? tmP->inodeLogger.cancelUpdate() : tmP->inodeLogger.endUpdate(firstLsn, lastLsn, 1);
    };
    // Retried as a whole while an inode record they name is being moved,
    // waited for with none of them open.
    for (;;)
    {
      waitForInodeRecord(&srcDirP->metadata);
      if (!sameDir)
        waitForInodeRecord(&dstDirP->metadata);
      if (moving)
        waitForInodeRecord(&sm);
      waitForInodeRecord(tmP);
      opened = 0;
      err = srcDf.beginUpdate(&srcDud);
      if (err == E_OK && ++opened && dstBlockToo)
        err = dstDf.beginUpdate(&dstDud);
      if (err == E_OK && ++opened && srcInode)
        err = srcDirP->metadata.beginUpdate();
      if (err == E_OK && ++opened && dstInode)
        err = dstDirP->metadata.beginUpdate();
      if (err == E_OK && ++opened && moving)
        err = fileDf.beginUpdate(&dotDud);
      if (err == E_OK && ++opened && tmP != nullptr)
        err = tmP->beginUpdate();
      if (err == E_OK)
        ++opened;
      if (err != E_STALE)
        break;
      closeBrackets(true, opened);
    }
    if (err != E_OK)
    {
      closeBrackets(true, opened);
      fileDop.releaseAll();
      releaseBlocks();
      break;
    }

    int64_t lsn = 0;
    err = srcDop.logDeleteDir(&srcDud, BeginCompoundRec, &firstLsn);
    if (err == E_OK)
      rsv.consumed(DirEntryDeleteLogRec);
    if (err == E_OK && moving)
    {
      err = ChangeNlink(srcDirP, static_cast<int>(srcDirP->metadata.getNlink()) - 1, ContCompoundRec, &lsn);
      if (err == E_OK)
        rsv.consumed(SnapFileNlinkLogRec);
      if (err == E_OK && !replacingDir)
      {
        err = ChangeNlink(dstDirP, static_cast<int>(dstDirP->metadata.getNlink()) + 1, ContCompoundRec, &lsn);
        if (err == E_OK)
          rsv.consumed(SnapFileNlinkLogRec);
      }
      if (err == E_OK)
        err = fileDop.logReplaceDir(&dotDud, static_cast<uint32_t>(dstDir.inodeNum), dstDirP->metadata.getMode(),
                                    dstDirP->metadata.getGeneration(), ContCompoundRec, &lsn, nullptr);
      if (err == E_OK)
        rsv.consumed(insType);
    }
    else if (err == E_OK && replacingDir)
    {
      err = ChangeNlink(dstDirP, static_cast<int>(dstDirP->metadata.getNlink()) - 1, ContCompoundRec, &lsn);
      if (err == E_OK)
        rsv.consumed(SnapFileNlinkLogRec);
    }
    if (err == E_OK)
      nsKillPoint(TestCompoundLogRecords, lfP, firstLsn, __LINE__);
    DirUpdateDesc *otherP = sameDir ? &srcDud : nullptr;
    if (err == E_OK && tmP == nullptr)
      err = dstDop.logInsertDir(&dstDud, static_cast<uint32_t>(srcIno), sm.getMode(), sm.getGeneration(),
                                EndCompoundRec, &lastLsn, otherP);
    else if (err == E_OK)
    {
      const int n = replacingDir ? 0 : static_cast<int>(tmP->getNlink()) - 1;
      LOGASSERT_TEXT(!replacingDir || tmP->getNlink() == 2, "nlink == 2");
      err = ChangeNlink(tgtP, n, ContCompoundRec, &lsn);
      if (err == E_OK)
      {
        rsv.consumed(SnapFileNlinkLogRec);
        err = dstDop.logReplaceDir(&dstDud, static_cast<uint32_t>(srcIno), sm.getMode(), sm.getGeneration(),
                                   EndCompoundRec, &lastLsn, otherP);
      }
    }
    if (err == E_OK)
    {
      rsv.consumed(insType);
      nsKillPoint(PVXRenameForceAndKill, lfP, lastLsn, __LINE__);
    }
    int blockEmptied = 0;
    if (err == E_OK)
      err = srcDop.applyDeleteDir(&srcDud, &blockEmptied, &spareBufP, 1);
    if (err == E_OK && moving)
      err = fileDop.applyReplaceDir(&dotDud, &spareBufP, 1);
    if (err == E_OK)
      err = tmP == nullptr ? dstDop.applyInsertDir(&dstDud, &spareBufP, 1)
                           : dstDop.applyReplaceDir(&dstDud, &spareBufP, 1);
    if (err == E_OK)
    {
      closeBrackets(false, opened);
      // The moved file changed too (its name, a directory's ".."): its
      // change time is the rename's, written with its inode.
      sm.setTimes(FileMetadata::ST_ctime, nullptr);
      if (tmP != nullptr && tmP->getNlink() == 0)
        tgtP->destroyOnLastClose = 1;
      if (blockEmptied)
        emptied = srcDud.blockNum;
    }
    else
    {
      err = nsPanicAfterRecords(sgP, err, __LINE__);
      closeBrackets(true, opened);
    }
    fileDop.releaseAll();
    releaseBlocks();
    break;
  }
  if (spareBufP != nullptr)
    delete spareBufP;
  if (reservedBufDesc != 0)
    BufferDesc::ReleaseDescriptorReservation(reservedBufDesc);
  rsv.releaseAll();
  share.release();
  lt.releaseAll();
  if (err == E_OK && emptied > 0)
    mergeDir(sgP, srcDir, emptied);
  return err;
}
