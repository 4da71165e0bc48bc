// Taking a name out of a directory: rmdir, remove, and the check and the
// merge around them (NamespaceOps.h).
#include <errno.h>
#include <sys/stat.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/NamespaceShareLock.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/fs/SanClients.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// The file a remove-type operation takes out, with the instance that keeps
// it open while it works.
Errno lockTarget(LockTab *ltP, const FileUID &id, FSOperation *opP, OpenInstance **oiPP, uint32_t skipOplock)
{
  InstLTE *eP = InstLTE::ILTECreate(id, opP, 0, oiAffectedFile, oiPP, skipOplock, nsTargetFlags);
  ltP->add(eP, LockTab::addPermanent);
  return E_OK;
}

// Whether the caller may take the name out: the parent lets it delete
// entries, or the file itself allows its deletion through an NFSv4 ACL.
Errno deleteAllowed(bool parentAllows, OpenFile *tgtP, const ext_cred_t *credP)
{
  if (parentAllows)
    return E_OK;
  Errno err = FileMetadata_iaccess(tgtP, 0, 0x10000, credP);
  if (err == E_OK && FileMetadata_getAclVersion(tgtP) == 4)
    return E_OK;
  return err != E_OK ? err : KovaErrno(EACCES);
}

// A sticky directory: only uid 0, its owner or the file's owner.
bool stickyRefuses(OpenFile *dirOfP, OpenFile *tgtP, const ext_cred_t *credP)
{
  if (credP == nullptr || credP->uid == 0 || (dirOfP->metadata.getMode() & S_ISVTX) == 0)
    return false;
  return credP->uid != dirOfP->metadata.getOwnerUid() && credP->uid != tgtP->metadata.getOwnerUid();
}

bool isQuotaFile(const StripeGroup *sgP, int32_t ino)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  return ino > 0 && (ino == g.userQFInode || ino == g.groupQFInode || ino == g.filesetQFInode);
}

}  // namespace

Errno checkDeleteDir(FSOperation *opP, OpenFile *dirOfP, int parentInode)
{
  LOGASSERT_TEXT(dirOfP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.get_obj_status() == LkObj::valid");
  if (dirOfP->metadata.getNlink() != 2)
    return E_EXIST;
  CachedDirFile df(opP);
  DirOp dop(&df);
  const int64_t last = dirOfP->metadata.getLastDataBlock();
  for (int64_t b = 0; b <= last; b++)
  {
    DirBlock *bP = nullptr;
    Direct dv;
    Errno err = dop.accessDir(b, false, &bP, &dv, true);
    if (err == E_HOLE)
      continue;
    if (err != E_OK)
      return err;
    const int empty = dv.dempty(Direct::DemptyIgnoreOverflow, parentInode);
    dop.releaseAll();
    if (!empty)
      return E_EXIST;
  }
  // Every present block empty: a missing last block does not keep the
  // directory.
  return E_OK;
}

void mergeDir(StripeGroup *sgP, const FileUID &dir, int64_t b)
{
  FSOperation op;
  LockTab lt;
  lt.add(new DirLTE(dir, 2, lm_wf, &op, nullptr, 0x4002000), LockTab::addPermanent);
  if (lt.lockAll(sgP) == E_OK)
  {
    CachedDirFile df(&op);
    DirOp dop(&df);
    // A merge asks for the directory's whole range: taken, and the blocks
    // looked at again under it.
    if (dop.compactDir(b) == E_NEED_RANGE)
    {
      dop.releaseAll();
      if (op.lockRange(br_xw) == E_OK)
        (void)dop.compactDir(b);
    }
    dop.releaseAll();
  }
  lt.releaseAll();
}

Errno PVXRmdir(StripeGroup *sgP, const FileUID &parent, const char *name, int *inodeNumP, const ext_cred_t *credP,
               unsigned dropKernelRef)
{
  Errno err = checkEntryName(name);
  if (err != E_OK)
    return err;
  if (parent.inodeNum == -1 || inodeNumP == nullptr || *inodeNumP == -1)
    return E_INVAL;
  if (parent.snapId != 0)
    return E_SNAPSHOT_CHANGE;
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  FSOperation dirOp, tgtOp;
  OpenFile *dirOfP = nullptr;
  OpenInstance *oiP = nullptr;
  LockTab lt;
  FileUID parentId = parent;
  parentId.snapId = 0;
  lt.add(new DirLTE(parentId, 2, lm_xw, &dirOp, &dirOfP, nsParentFlags), LockTab::addPermanent);
  // The target's fileset is left to its inode: a junction names the root
  // of another fileset, which must be found to be refused as a fileset
  // root rather than taken for a file that is gone.  Any other entry of
  // the directory is of the parent's fileset.
  FileUID tgtId = FileUID::anyGeneration(*inodeNumP, 0, DirOtherFileset);
  (void)lockTarget(&lt, tgtId, &tgtOp, &oiP, 0);
  NsReservations rsv(lfP);
  int64_t firstLsn = 0, lastLsn = 0;
  int64_t emptied = -1;
  for (;;)
  {
    err = lt.lockAll(sgP);
    if (err != E_OK)
      break;
    OpenFile *tgtP = tgtOp.fsOfP;
    if (tgtP != nullptr && tgtP->metadata.isInodeValid())
      tgtP->inodeLk.obj_status = LkObj::valid;
    if (tgtP != nullptr && tgtP->metadata.isInodeValid() && S_ISDIR(tgtP->metadata.getMode()) &&
        tgtP->metadata.isFilesetRoot())
    {
      err = E_FILESET_ROOT;
      break;
    }
    const bool parentAllows =
      FileMetadata_iaccess(dirOfP, nsAccessWrite | nsAccessDeleteEntry, 0x40, credP) == E_OK;
    err = FileMetadata_iaccess(dirOfP, nsAccessSearch, 1, credP);
    if (err != E_OK)
      break;
    CachedDirFile df(&dirOp);
    DirOp dop(&df);
    const uint32_t fold = foldName(name);
    int needed = dirOp.lockmode;
    int64_t b = -1;
    FileUID entry;
    DirUpdateDesc dud;
    err = dop.accessHashBucket(fold, &b, &needed);
    if (err == E_OK)
      err = dop.prepDeleteDir(name, fold, b, &dud, &entry, &needed, false);
    if (err == E_WOULDBLOCK)
    {
      dop.releaseAll();
      err = lt.upgradeLock(sgP, parent.inodeNum, needed);
      if (err != E_OK)
        break;
      continue;
    }
    if (err == E_OK && entry.inodeNum != *inodeNumP)
    {
      // The name denotes another directory now: that one is locked and
      // everything checked again.
      dop.releaseAll();
      lt.del(*inodeNumP);
      *inodeNumP = entry.inodeNum;
      tgtId.inodeNum = entry.inodeNum;
      tgtId.snapId = entry.snapId;
      tgtId.filesetId = entry.filesetId;
      (void)lockTarget(&lt, tgtId, &tgtOp, &oiP, 0);
      continue;
    }
    tgtP = tgtOp.fsOfP;
    if (err == E_OK && (oiP == nullptr || tgtP == nullptr || !tgtP->metadata.isInodeValid() ||
                        !genSame(entry.gen.get(), tgtP->metadata.getGeneration().get()) ||
                        dirOfP->metadata.getNlink() == 0))
      err = E_NOENT;
    if (err == E_OK && !S_ISDIR(tgtP->metadata.getMode()))
      err = KovaErrno(ENOTDIR);
    if (err == E_OK)
      err = deleteAllowed(parentAllows, tgtP, credP);
    if (err == E_OK && stickyRefuses(dirOfP, tgtP, credP))
      err = KovaErrno(EPERM);
    if (err == E_OK && entry.snapId != 0)
      err = E_SNAPSHOT_CHANGE;
    if (err == E_OK)
      err = checkDeleteDir(&tgtOp, tgtP, parent.inodeNum);
    if (err == E_OK)
      err = nsCopyInodeToSnapshot(sgP, tgtP);
    if (err == E_OK)
      err = sgP->fsP->inodeMapP->markToBeDeleted(entry.inodeNum);
    if (err == E_OK)
      err = rsv.reserve(DirEntryDeleteLogRec, -1);
    if (err == E_OK)
      err = rsv.reserve(SnapFileNlinkLogRec, -1);
    if (err == E_OK)
      err = rsv.reserve(SnapFileNlinkLogRec, -1);
    if (err == E_OK)
      err = dop.lockBufDesc(&dud);
    FileMetadata *tmP = tgtP != nullptr ? &tgtP->metadata : nullptr;
    if (err == E_OK)
      err = df.beginUpdates(&dud, tmP, true);
    if (err != E_OK)
    {
      dop.releaseAll();
      break;
    }
    err = dop.logDeleteDir(&dud, BeginCompoundRec, &firstLsn);
    int blockEmptied = 0;
    if (err == E_OK)
    {
      rsv.consumed(DirEntryDeleteLogRec);
      err = dop.applyDeleteDir(&dud, &blockEmptied);
    }
    int64_t lsn = 0;
    if (err == E_OK)
      err = ChangeNlink(dirOfP, static_cast<int>(dirOfP->metadata.getNlink()) - 1, ContCompoundRec, &lsn);
    if (err == E_OK)
    {
      rsv.consumed(SnapFileNlinkLogRec);
      err = ChangeNlink(tgtP, 0, EndCompoundRec, &lastLsn);
    }
    if (err == E_OK)
    {
      rsv.consumed(SnapFileNlinkLogRec);
      if (dropKernelRef)
        (void)tgtP->invalidateVFSReference(0x80000);
      nsKillPoint(PVXRmdirForceAndKill, lfP, lastLsn, __LINE__);
      df.endUpdate(&dud, firstLsn, lastLsn);
      tmP->inodeLogger.endUpdate(firstLsn, lastLsn, 1);
      dirOfP->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, 1);
      tgtP->destroyOnLastClose = 1;
      if (blockEmptied)
        emptied = dud.blockNum;
    }
    else
    {
      err = nsPanicAfterRecords(sgP, err, __LINE__);
      df.cancelUpdate(&dud);
      tmP->inodeLogger.cancelUpdate();
      dirOfP->metadata.inodeLogger.cancelUpdate();
    }
    dop.releaseAll();
    break;
  }
  rsv.releaseAll();
  lt.releaseAll();
  if (err == E_OK && emptied > 0)
    mergeDir(sgP, parentId, emptied);
  return err;
}

namespace {

// One remove of a file's name: the directory and the file locked in
// rounds until the entry found names the file locked, then the checks,
// the compound record of the entry's delete and the file's link count.
class Remover
{
 public:
  Remover(StripeGroup *sgP, const FileUID &dir, const char *name, FileUID *targetP, int smbMode,
          unsigned skipOplockCheck, const ext_cred_t *credP, LogFile *lfP)
    : sgP(sgP), dir(dir), name(name), targetP(targetP), smbMode(smbMode), credP(credP), lfP(lfP), rsv(lfP)
  {
    lt.add(new DirLTE(dir, 2, lm_wf, &dirOp, &dirOfP, nsDirEntryFlags), LockTab::addPermanent);
    tgtId = *targetP;
    tgtId.gen = AnyFileGen;
    (void)lockTarget(&lt, tgtId, &tgtOp, &oiP, skipOplockCheck);
  }
  Errno run();

 private:
  // One round: true when another is to follow.
  bool round();
  // The locks taken (read only, with the code, when another node serves
  // the file), the caller's share mode and access checked: false when
  // the remove ends (err set).
  bool lockAndCheck();
  // The entry found names another file than the one locked: that file
  // locked instead (true), or the remove ends (false).
  bool retarget(const FileUID &entry);
  // The entry's file checked as the one to remove.
  void checkEntry(const FileUID &entry, OpenFile *tgtP);
  void logRemove(DirOp &dop, CachedDirFile &df, DirUpdateDesc *dudP, OpenFile *tgtP, bool lastLink);

  StripeGroup *const sgP;
  const FileUID &dir;
  const char *const name;
  FileUID *const targetP;
  const int smbMode;
  const ext_cred_t *const credP;
  LogFile *const lfP;
  FSOperation dirOp, tgtOp;
  OpenFile *dirOfP = nullptr, *readOfP = nullptr;
  OpenInstance *oiP = nullptr;
  LockTab lt;
  NsShareLock share;
  FileUID tgtId;
  NsReservations rsv;
  int64_t firstLsn = 0, lastLsn = 0;
  int64_t emptied = -1;
  Errno fallback = E_OK;
  Errno err = E_OK;
};

Errno Remover::run()
{
  while (round())
  {
  }
  rsv.releaseAll();
  share.release();
  lt.releaseAll();
  if (err == E_OK && emptied > 0)
    mergeDir(sgP, dir, emptied);
  return err;
}

bool Remover::lockAndCheck()
{
  err = lt.lockAll(sgP);
  if ((err == E_DATA_SHIPPING || err == E_FLUXAR_LOCK) && fallback == E_OK)
  {
    // Another node serves the file: every check runs, nothing changes,
    // and the caller forwards the request with the code.
    fallback = err;
    lt.del(tgtId.inodeNum);
    lt.add(new ReadLTE(tgtId, &tgtOp, &readOfP, nsTargetFlags), LockTab::addPermanent);
    err = lt.lockAll(sgP);
    if (err == E_DATA_SHIPPING || err == E_FLUXAR_LOCK)
      err = E_INVAL;
    if (err == E_OK)
      err = nsReadInode(readOfP, 0xFFFFFFFFu, 0x02);
  }
  if (err != E_OK)
    return false;
  OpenFile *tgtP = tgtOp.fsOfP;
  if (tgtP != nullptr && tgtP->metadata.isInodeValid())
    tgtP->inodeLk.obj_status = LkObj::valid;
  // The caller's share mode on the file, held to the end: 708 (every deny
  // in the way is a share reservation) holds nothing and goes on.
  if (oiP != nullptr && tgtP != nullptr)
  {
    err = share.take(tgtP, smbMode, oiP);
    if (err == E_SHARE_CONFLICT)
      err = E_OK;
    if (err != E_OK)
      return false;
  }
  // SAN clients reading or writing the file's blocks under a live lease
  // keep it: the metanode refuses its removal until the lease ran out
  // (a state whose lease ran out is cleared on the way).
  if (fallback == E_OK && tgtP != nullptr && tgtP->metadata.isInodeValid() && sanClientsActive(tgtP))
  {
    err = E_FLUXAR_LOCK;
    return false;
  }
  bool parentAllows = true;
  if (credP != nullptr)
  {
    parentAllows = FileMetadata_iaccess(dirOfP, nsAccessWrite | nsAccessDeleteEntry, 0x40, credP) == E_OK;
    err = FileMetadata_iaccess(dirOfP, nsAccessSearch, 1, credP);
    if (err == E_OK && tgtP != nullptr && tgtP->metadata.isInodeValid())
      err = deleteAllowed(parentAllows, tgtP, credP);
    if (err != E_OK)
      return false;
  }
  return true;
}

bool Remover::retarget(const FileUID &entry)
{
  if (targetP->gen != AnyFileGen)
  {
    // The caller's file no longer has this name: nothing to remove.
    err = fallback;
    return false;
  }
  share.release();
  lt.del(tgtId.inodeNum);
  targetP->inodeNum = entry.inodeNum;
  tgtId.inodeNum = entry.inodeNum;
  tgtId.snapId = entry.snapId;
  tgtId.filesetId = entry.filesetId;
  fallback = E_OK;
  (void)lockTarget(&lt, tgtId, &tgtOp, &oiP, 0);
  return true;
}

bool Remover::round()
{
  if (!lockAndCheck())
    return false;
  CachedDirFile df(&dirOp);
  DirOp dop(&df);
  const uint32_t fold = foldName(name);
  int needed = dirOp.lockmode;
  int64_t b = -1;
  FileUID entry;
  DirUpdateDesc dud;
  if (!S_ISDIR(dirOfP->metadata.getMode()))
    err = KovaErrno(ENOTDIR);
  if (err == E_OK)
    err = dop.accessHashBucket(fold, &b, &needed);
  if (err == E_OK)
    err = dop.prepDeleteDir(name, fold, b, &dud, &entry, &needed, false);
  if (err == E_WOULDBLOCK)
  {
    dop.releaseAll();
    err = lt.upgradeLock(sgP, dir.inodeNum, needed);
    return err == E_OK;
  }
  if (err == E_OK && entry.inodeNum != tgtId.inodeNum)
  {
    dop.releaseAll();
    return retarget(entry);
  }
  OpenFile *tgtP = tgtOp.fsOfP;
  checkEntry(entry, tgtP);
  FileMetadata *tmP = tgtP != nullptr ? &tgtP->metadata : nullptr;
  const bool lastLink = err == E_OK && tmP->getNlink() == 1;
  if (err == E_OK && lastLink)
    err = sgP->fsP->inodeMapP->markToBeDeleted(entry.inodeNum);
  if (err == E_OK)
    err = rsv.reserve(DirEntryDeleteLogRec, -1);
  if (err == E_OK)
    err = rsv.reserve(SnapFileNlinkLogRec, -1);
  if (err == E_OK)
    err = nsBeginEntryAndInode(dop, df, &dud, *tmP);
  if (err == E_OK)
    logRemove(dop, df, &dud, tgtP, lastLink);
  dop.releaseAll();
  return false;
}

void Remover::checkEntry(const FileUID &entry, OpenFile *tgtP)
{
  if (err == E_OK && ((oiP == nullptr && fallback == E_OK) || tgtP == nullptr || !tgtP->metadata.isInodeValid() ||
                      !genSame(entry.gen.get(), tgtP->metadata.getGeneration().get()) ||
                      tgtP->metadata.getNlink() == 0))
    err = E_NOENT;
  // The caller's generation names the entry's file, and, when both are
  // whole, that very file: a stale handle whose low half happens to equal
  // the entry's does not remove the file that reused its inode.
  if (err == E_OK && (!genMatches(targetP->gen.get(), entry.gen.get()) ||
                      !genMatches(targetP->gen.get(), tgtP->metadata.getGeneration().get())))
    err = E_NOENT;
  if (err == E_OK && entry.snapId != 0)
    err = E_SNAPSHOT_CHANGE;
  if (err == E_OK)
    targetP->gen = entry.gen;
  if (err == E_OK && S_ISDIR(tgtP->metadata.getMode()))
    err = KovaErrno(EPERM);
  // Quota files go only with the recovery that replaces them, which does
  // not run through here yet.
  if (err == E_OK && isQuotaFile(sgP, entry.inodeNum))
    err = KovaErrno(EPERM);
  if (err == E_OK && stickyRefuses(dirOfP, tgtP, credP))
    err = KovaErrno(EPERM);
  if (err == E_OK && fallback != E_OK)
    err = fallback;
  if (err == E_OK)
    err = nsCopyInodeToSnapshot(sgP, tgtP);
}

void Remover::logRemove(DirOp &dop, CachedDirFile &df, DirUpdateDesc *dudP, OpenFile *tgtP, bool lastLink)
{
  FileMetadata *tmP = &tgtP->metadata;
  err = dop.logDeleteDir(dudP, BeginCompoundRec, &firstLsn);
  int blockEmptied = 0;
  if (err == E_OK)
  {
    rsv.consumed(DirEntryDeleteLogRec);
    err = dop.applyDeleteDir(dudP, &blockEmptied);
  }
  if (err == E_OK)
    err = ChangeNlink(tgtP, static_cast<int>(tmP->getNlink()) - 1, EndCompoundRec, &lastLsn);
  if (err == E_OK)
  {
    rsv.consumed(SnapFileNlinkLogRec);
    nsKillPoint(PVXRemoveForceAndKill, lfP, lastLsn, __LINE__);
    if (PVXRemoveForceFlushAndKill.goesOff())
    {
      (void)nsForceLog(lfP, lastLsn);
      BufferDesc *bdP = df.descOf(dudP->bdP);
      if (bdP != nullptr)
        (void)bdP->writeForLogWrap();
      PVXRemoveForceFlushAndKill.abort("qx/fs/direct", __LINE__);
    }
    df.endUpdate(dudP, firstLsn, lastLsn);
    tmP->inodeLogger.endUpdate(firstLsn, lastLsn, 1);
    if (lastLink)
      tgtP->destroyOnLastClose = 1;
    if (blockEmptied)
      emptied = dudP->blockNum;
  }
  else
  {
    err = nsPanicAfterRecords(sgP, err, __LINE__);
    df.cancelUpdate(dudP);
    tmP->inodeLogger.cancelUpdate();
  }
}

}  // namespace

Errno PVXRemove(StripeGroup *sgP, const FileUID &dir, const char *name, FileUID *targetP, int smbMode,
                unsigned skipOplockCheck, const ext_cred_t *credP)
{
  Errno err = checkEntryName(name);
  if (err != E_OK)
    return err;
  if (dir.inodeNum == -1 || targetP == nullptr || targetP->inodeNum == -1)
    return E_INVAL;
  if (dir.snapId != 0)
    return E_SNAPSHOT_CHANGE;
  if (!nsShareModeValid(smbMode))
    return E_INVAL;
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  Remover remove(sgP, dir, name, targetP, smbMode, skipOplockCheck, credP, lfP);
  return remove.run();
}
