// A new hard link and a new symbolic link (NamespaceOps.h).
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// A symbolic link: its type with every permission bit.
const uint32_t symlinkMode = 0120777;

// The directory step of a create-type operation: the name must not be
// there; then the insert is prepared.  54 with *neededP: the directory
// lock to raise.
Errno prepareNewName(DirOp &dop, FSOperation &dirOp, const char *name, uint32_t fold, DirUpdateDesc *dudP,
                     int *neededP, OpenFile *dirOfP, int nfs4Mask, const ext_cred_t *credP)
{
  *neededP = dirOp.lockmode;
  if (!S_ISDIR(dirOfP->metadata.getMode()))
    return KovaErrno(ENOTDIR);
  int64_t b = -1;
  FileUID found;
  Errno err = dop.accessHashBucket(fold, &b, neededP);
  if (err == E_OK)
  {
    err = dop.lookupDirEntry(name, fold, b, &found, neededP, nullptr);
    if (err == E_OK)
      return E_EXIST;
    if (err != E_NOENT)
      return err;
  }
  else
    return err;
  err = FileMetadata_iaccess(dirOfP, nsAccessWrite | nsAccessAddEntry, nfs4Mask, credP);
  if (err != E_OK)
    return err;
  return dop.prepInsertDir(name, fold, b, dudP, neededP, false);
}

}  // namespace

Errno PVXLinkFile(StripeGroup *sgP, const FileUID &dir, const char *name, const FileUID &file,
                  const ext_cred_t *credP, OpenFile **ofPP, int flags)
{
  Errno err = checkEntryName(name);
  if (err != E_OK)
    return err;
  if (dir.inodeNum == -1 || file.inodeNum == -1)
    return E_INVAL;
  if (dir.snapId != 0 || file.snapId != 0)
    return E_SNAPSHOT_CHANGE;
  // A fileset id of -1 is one the asking node has not learnt: such a pair
  // is compared once the inodes are read.
  const bool filesets = sgP->sgDesc.curFmtVersion > 901;
  if (filesets && dir.filesetId != -1 && file.filesetId != -1 && dir.filesetId != file.filesetId)
    return KovaErrno(EXDEV);
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  FSOperation dirOp, fileOp;
  OpenFile *dirOfP = nullptr, *fOfP = nullptr;
  LockTab lt;
  lt.add(new FileLTE(file, &fileOp, &fOfP, nsExistingFileFlags), LockTab::addPermanent);
  lt.add(new DirLTE(dir, 2, lm_wf, &dirOp, &dirOfP, nsDirEntryFlags), LockTab::addPermanent);
  NsReservations rsv(lfP);
  const LogRecordType insType = nsInsertRecType(sgP);
  int64_t nlinkLsn = 0, insertLsn = 0;
  // Not again after taking the directory's whole range: that would give
  // it back.
  bool relock = true;
  for (;;)
  {
    if (relock)
    {
      err = lt.lockAll(sgP);
      if (err != E_OK)
        break;
      relock = false;
    }
    CachedDirFile df(&dirOp);
    DirOp dop(&df);
    const uint32_t fold = foldName(name);
    DirUpdateDesc dud;
    int needed = dirOp.lockmode;
    err = prepareNewName(dop, dirOp, name, fold, &dud, &needed, dirOfP, 2, credP);
    if (const NsInsertRetry r = nsRetryInsert(err, dop, lt, sgP, dir.inodeNum, needed, dirOp, relock);
        r != NsInsertRetry::proceed)
    {
      if (r == NsInsertRetry::again)
        continue;
      break;
    }
    if (err == E_OK)
      err = nsReadInode(fOfP, file.gen.get(), nsReadExactGen);
    if (err == E_OK && filesets && nsFilesetOf(dir, dirOfP) != nsFilesetOf(file, fOfP))
      err = KovaErrno(EXDEV);
    FileMetadata &fm = fOfP->metadata;
    if (err == E_OK && fm.getNlink() >= static_cast<uint32_t>(MAX_NLINK))
      err = KovaErrno(EMLINK);
    if (err == E_OK && S_ISDIR(fm.getMode()))
      err = KovaErrno(EPERM);
    if (err == E_OK && fm.getNlink() == 0)
      err = E_NOENT;
    if (err == E_OK)
      err = rsv.reserve(insType, nsNameVarLen(name));
    if (err == E_OK)
      err = rsv.reserve(SnapFileNlinkLogRec, -1);
    if (err == E_OK)
      err = nsBeginEntryAndInode(dop, df, &dud, fm);
    if (err != E_OK)
    {
      dop.releaseAll();
      break;
    }
    err = ChangeNlink(fOfP, static_cast<int>(fm.getNlink()) + 1, BeginCompoundRec, &nlinkLsn);
    if (err == E_OK)
    {
      rsv.consumed(SnapFileNlinkLogRec);
      err = dop.logInsertDir(&dud, static_cast<uint32_t>(file.inodeNum), fm.getMode(), fm.getGeneration(),
                             EndCompoundRec, &insertLsn, nullptr);
    }
    if (err == E_OK)
    {
      rsv.consumed(insType);
      err = dop.applyInsertDir(&dud);
    }
    if (err == E_OK)
    {
      nsKillPoint(PVXLinkFileForceAndKill, lfP, insertLsn, __LINE__);
      df.endUpdate(&dud, nlinkLsn, insertLsn);
      fm.inodeLogger.endUpdate(nlinkLsn, insertLsn, 1);
    }
    else
    {
      err = nsPanicAfterRecords(sgP, err, __LINE__);
      df.cancelUpdate(&dud);
      fm.inodeLogger.cancelUpdate();
    }
    dop.releaseAll();
    break;
  }
  rsv.releaseAll();
  if (err == E_OK && ofPP != nullptr)
  {
    dirOp.relAllLocks();
    *ofPP = fileOp.detachLockedFile();
  }
  lt.releaseAll();
  if (err == E_OK && (flags & nsSync))
    err = nsForceLog(lfP, insertLsn);
  return err;
}

Errno nsWriteFirstBlock(FSOperation &fileOp, OpenFile *ofP, const char *text, int32_t len, RepDiskAddr *addrP)
{
  int bufFlags = LO_CREAT | fsoFetchBlock | fsoFlushFlag | fsoRangeXw;
  Errno err = fileOp.acquireBuffer(0, lm_lx, ofP, bufFlags);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = fileOp.bgP;
  FilePosition pos{0, 0, 0};
  err = bdP->modifyBuffer(&fileOp, text, len, &pos, 0);
  if (err == E_OK)
    err = bdP->shrinkToFit();
  if (err == E_OK)
    err = bdP->flushBuffer(1);
  *addrP = bdP->assigned;
  ofP->ReleaseFlushFlag(0);
  fileOp.releaseBuffer(0, 0, lm_nl, 1);
  return err;
}

Errno PVXSymlink(StripeGroup *sgP, const FileUID &dir, const char *name, const char *text, FileUID *newIdP,
                 OpenFile **ofPP, const ext_cred_t *credP, int flags)
{
  if (newIdP != nullptr)
    *newIdP = FileUID();
  Errno err = checkEntryName(name);
  if (err != E_OK)
    return err;
  if (text == nullptr)
    return E_INVAL;
  if (dir.inodeNum == -1)
    return E_INVAL;
  if (dir.snapId != 0)
    return E_SNAPSHOT_CHANGE;
  const StripeGroupDesc &g = sgP->sgDesc;
  // The text lives in the link's one data block.
  const size_t textLen = __builtin_strnlen(text, static_cast<size_t>(g.subblocksPerFullBlock) * g.subblockSize + 1);
  if (textLen > static_cast<size_t>(g.subblocksPerFullBlock) * g.subblockSize)
    return KovaErrno(ENAMETOOLONG);
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  LOGASSERT_TEXT(sgP->fsP.get() != nullptr, "fsP != NULL");
  int fbCode = -1;
  err = GetFblockSize(g.subblocksPerFullBlock, &fbCode);
  if (err != E_OK)
    return err;
  NsNewInode ni{sgP};
  err = ni.alloc();
  if (err != E_OK)
    return err;
  FileUID newId = FileUID::anyGeneration(ni.ino);
  if (newIdP != nullptr)
    *newIdP = newId;

  FSOperation dirOp, fileOp;
  OpenFile *dirOfP = nullptr, *newOfP = nullptr;
  LockTab lt;
  FileUID dirId = dir;
  dirId.snapId = 0;
  lt.add(new FileLTE(newId, &fileOp, &newOfP, nsNewInodeFlags), LockTab::addPermanent);
  lt.add(new DirLTE(dirId, 2, lm_wf, &dirOp, &dirOfP, nsDirEntryFlags), LockTab::addPermanent);
  NsReservations rsv(lfP);
  const LogRecordType insType = nsInsertRecType(sgP);
  bool prepared = false, finished = false;
  int64_t createLsn = 0, insertLsn = 0;
  // Not again after taking the directory's whole range: that would give
  // it back.
  bool relock = true;
  for (;;)
  {
    if (relock)
    {
      err = lt.lockAll(sgP);
      if (err != E_OK)
        break;
      relock = false;
    }
    ni.takeParent(dirOfP, credP);
    err = ni.chargeQuota();
    if (err != E_OK)
      break;
    CachedDirFile df(&dirOp);
    DirOp dop(&df);
    const uint32_t fold = foldName(name);
    DirUpdateDesc dud;
    int needed = dirOp.lockmode;
    err = prepareNewName(dop, dirOp, name, fold, &dud, &needed, dirOfP, 2, credP);
    if (const NsInsertRetry r = nsRetryInsert(err, dop, lt, sgP, dir.inodeNum, needed, dirOp, relock);
        r != NsInsertRetry::proceed)
    {
      if (r == NsInsertRetry::again)
        continue;
      break;
    }
    if (err == E_OK)
      err = ni.read(newOfP);
    FileMetadata &nm = newOfP->metadata;
    if (err == E_OK)
    {
      err = nm.createFilePrepare(fbCode, g.defaultMetadataReplicas, g.defaultMaxMetadataReplicas,
                                 g.defaultMetadataReplicas, g.defaultMaxMetadataReplicas, 0,
                                 static_cast<uint32_t>(ni.filesetId), HiResTime::now(), ni.uid,
                                 ni.gid, INODE_USERFILE, symlinkMode, nullptr, 0, 0);
      prepared = err == E_OK;
    }
    if (err != E_OK)
    {
      dop.releaseAll();
      break;
    }
    newOfP->lastAllocLsn = ni.allocLsn;

    // The text on disk before any record names the inode.
    RepDiskAddr textAddr;
    if (textLen > 0)
      err = nsWriteFirstBlock(fileOp, newOfP, text, static_cast<int32_t>(textLen), &textAddr);
    if (err == E_OK && PVXSymlinkFail.goesOff())
      err = E_SYMLINK_FAIL;
    char exported[64];
    int expLen = 0;
    if (textLen > 0)
      expLen = textAddr.exportDA(exported, sizeof exported, g.diskAddrSize);
    if (err == E_OK && textLen > 0 && expLen != 2 + textAddr.nValidDiskAddrs * g.diskAddrSize)
      err = E_VALIDATE;
    if (err == E_OK)
      err = rsv.reserve(insType, nsNameVarLen(name));
    if (err == E_OK)
      err = rsv.reserve(SymlinkCreateLogRec, expLen);
    if (err == E_OK)
      err = nsBeginEntryAndInode(dop, df, &dud, nm);
    if (err != E_OK)
    {
      dop.releaseAll();
      break;
    }
    nm.createFileFinish(INODE_USERFILE, 0);
    finished = true;
    const GenNum newGen = nm.getGeneration();
    newId.gen = Be32(newGen.get());
    newId.filesetId = ni.filesetId;
    if (newIdP != nullptr)
      *newIdP = newId;
    err = nsLogCreate(newOfP, SymlinkCreateLogRec, BeginCompoundRec, expLen, exported, &createLsn);
    if (err == E_OK)
    {
      rsv.consumed(SymlinkCreateLogRec);
      err = dop.logInsertDir(&dud, static_cast<uint32_t>(ni.ino), symlinkMode, newGen, EndCompoundRec, &insertLsn,
                             nullptr);
    }
    if (err == E_OK)
    {
      rsv.consumed(insType);
      err = dop.applyInsertDir(&dud);
    }
    if (err == E_OK)
    {
      newOfP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(insertLsn);
      nsKillPoint(PVXSymlinkForceAndKill, lfP, insertLsn, __LINE__);
      df.endUpdate(&dud, createLsn, insertLsn);
      nm.inodeLogger.endUpdate(createLsn, insertLsn, 1);
    }
    else
    {
      err = nsPanicAfterRecords(sgP, err, __LINE__);
      df.cancelUpdate(&dud);
      nm.inodeLogger.cancelUpdate();
    }
    dop.releaseAll();
    break;
  }
  ni.giveBack(err, insertLsn);
  rsv.releaseAll();
  if (err != E_OK && prepared && !finished)
    newOfP->metadata.createFileCancel();
  if (err == E_OK && ofPP != nullptr)
  {
    dirOp.relAllLocks();
    *ofPP = fileOp.detachLockedFile();
  }
  lt.releaseAll();
  if (err != E_OK && newIdP != nullptr && !ni.inUse)
    *newIdP = FileUID();
  if (err == E_OK && (flags & nsSync))
    err = nsForceLog(lfP, insertLsn);
  return err;
}
