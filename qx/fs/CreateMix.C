// Inodes and directory entries made from given attributes, for restore
// programs that rebuild a tree inode by inode and link the files in
// afterwards (request 11).  The inode with the number the record names is
// made, brought up to date or destroyed without any directory entry; an
// entry is inserted without allocating or charging anything.
#include "qx/fs/CreateMix.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/FileLifeCalls.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

Errno (*createMoveMetaInodeHookP)(StripeGroup *sgP, int32_t inodeNum, int status) = nullptr;

namespace {

// A log file that keeps coming back under the inode after this many moves
// is given up.
const int maxLogFileMoves = 102;
// A directory insertion that keeps needing a higher lock or the byte
// range gives up after this many tries with the last answer.
const int maxDirEntryPasses = 10000;
const uint32_t modeValid = 0x2000000;
// A symbolic link's target: at most a path's length, its NUL within.
const size_t maxSymlinkTarget = 4096;

bool inAddedReservedRange(const StripeGroupDesc &g, int32_t ino)
{
  return g.addReservedInodeNum >= 0 && ino >= g.addReservedInodeNum &&
         static_cast<int64_t>(ino) < static_cast<int64_t>(g.addReservedInodeNum) + g.nAddReservedInodes;
}

// The checks of the inode number; the inode file grown to hold it.
Errno checkInodeNumber(StripeGroup *sgP, int32_t ino)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  if (ino < 0 || (ino <= 5 && ino != 3 && ino != g.xAttrFileInode))
    return E_INVAL;
  if (g.isAllocMapInode(ino) || inAddedReservedRange(g, ino))
    return E_INVAL;
  if (ino >= g.maxInodes)
    return KovaErrno(ENOSPC);
  // Each round grows the file or answers why not; the bound keeps a
  // manager that answers 0 without growing it from holding the caller.
  for (int round = 0; ino >= sgP->sgDesc.nInodes; round++)
  {
    if (StripeGroup::addInodesP == nullptr || round >= 4)
      return KovaErrno(ENOSPC);
    Errno err = StripeGroup::addInodesP(sgP, static_cast<long long>(ino) + 1);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

// The inode locked xw and read; the kernel's cached node of it forgotten.
Errno lockInode(StripeGroup *sgP, FSOperation &op, int32_t ino, OpenFile **ofPP)
{
  const FileUID id = FileUID::anyGeneration(ino, 0, 0);
  Errno err = op.createLockedFile(sgP, id, 0, lm_xw, ofPP, nullptr, 0);
  if (err != E_OK)
    return err;
  OpenFile *ofP = *ofPP;
  err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x26, nullptr);
  if (err == E_OK)
  {
    LOGASSERT_TEXT(static_cast<uint32_t>(ino) == ofP->getInodeNum(), "inodeNum == fileOFP->getInodeNum()");
    err = ofP->invalidateVFSReference(0);
  }
  if (err == E_OK && !mnodeStatusIs(ofP, MN_ACTIVE))
    (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
  if (err == E_OK && !mnodeStatusIs(ofP, MN_ACTIVE))
    err = E_NO_MNODE;
  if (err != E_OK)
    op.relAllLocks();
  return err;
}

bool sameFile(const FileMetadata &m, int flags, const kova_iattr &r)
{
  return (flags & CI_DIFFERENT) == 0 && r.ia_nlink != 0 && S_ISREG(r.ia_mode) && S_ISREG(m.getMode()) &&
         m.getInodeStatus() == INODE_USERFILE && m.getGeneration().get() == r.ia_generation;
}

// The in-use file destroyed: its blocks freed, the inode logged deleted.
Errno destroyInUse(OpenFile *ofP)
{
  FileMetadata &m = ofP->metadata;
  Errno err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  fileLifeCalls.DiscardData(ofP, 3);
  // The data blocks go in the destroy's own record where they can.
  FreeWithChange withDestroy;
  err = m.destroyFile(&withDestroy);
  m.clearFileAllocators();
  ofP->ReleaseFlushFlag(0);
  return err;
}

// The same file brought up to date: cut to the record's size when that
// is smaller, then the record's attributes.
Errno updateInPlace(FSOperation &op, OpenFile *ofP, int status, const kova_iattr &r)
{
  FileMetadata &m = ofP->metadata;
  const int64_t size = iattrFileSize(r);
  if (size < 0)
    return E_INVAL;
  if (size < m.getFileSize())
  {
    const bool hyper = IB_sanHyperAllocated.get(m.inode.summaryBits) != 0;
    if (hyper)
    {
      const int64_t allocSize = m.sanRetrieveAllocSize(&op);
      Errno err = op.sanTruncFile(ofP, 2, m.getFileSize(), allocSize, 1);
      if (err != E_OK)
        return err;
    }
    // The snapshot copy was settled before: the truncation skips it.
    Errno err = op.truncFile(ofP, 2, size, 0, 1, 0);
    if (err != E_OK)
      return err;
    if (hyper)
    {
      IB_sanHyperAllocated.set(m.inode.summaryBits, 0);
      m.setInodeDirty();
    }
  }
  m.createInodeFinish(status, &r);
  return E_OK;
}

// A free inode made the record's file: its first block for a directory or
// a symbolic link, and the inode written.
Errno makeFree(StripeGroup *sgP, FSOperation &op, OpenFile *ofP, int status, kova_iattr &r, const char *symlinkP,
               bool skipFilesetTest, bool *preparedP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  FileMetadata &m = ofP->metadata;
  const int32_t ino = static_cast<int32_t>(r.ia_inode);
  const bool dir = S_ISDIR(r.ia_mode), link = S_ISLNK(r.ia_mode);
  int fbCode = -1;
  Errno err = GetFblockSize(dir ? g.subblocksPerDirBlock : g.subblocksPerFullBlock, &fbCode);
  if (err != E_OK)
    return err;
  if (!skipFilesetTest && static_cast<int32_t>(r.ia_fileset) != m.getFilesetId())
    return E_INVAL;
  err = sgP->fsP->inodeMapP->markAllocated(ino, 0);
  if (err == E_OK)
    err = nsCopyInodeToSnapshot(sgP, ofP);
  if (err != E_OK)
    return err;
  r.ia_mode |= modeValid;
  m.clearFileAllocators();
  const bool metaData = dir || link;
  const uint16_t dev16 = static_cast<uint16_t>(r.ia_devnum & 0xFFFF);
  const bool device = S_ISCHR(r.ia_mode) || S_ISBLK(r.ia_mode);
  err = m.createFilePrepare(fbCode, g.defaultMetadataReplicas, g.defaultMaxMetadataReplicas,
                            metaData ? g.defaultMetadataReplicas : g.defaultDataReplicas,
                            metaData ? g.defaultMaxMetadataReplicas : g.defaultMaxDataReplicas,
                            r.ia_pool < 0 ? 0 : (r.ia_pool & 0xFF), r.ia_fileset, HiResTime::now(), r.ia_uid,
                            r.ia_gid, status, r.ia_mode, device ? &dev16 : nullptr, 0, 0);
  if (err != E_OK)
    return err;
  *preparedP = true;
  RepDiskAddr addr;
  if (link && symlinkP != nullptr && symlinkP[0] != '\0')
    err = nsWriteFirstBlock(op, ofP, symlinkP, static_cast<int32_t>(strnlen(symlinkP, maxSymlinkTarget)), &addr);
  if (err == E_OK && dir)
  {
    FileUID self;
    self.inodeNum = ino;
    const FileUID unknownParent = FileUID::anyGeneration(-1);
    int sectors = 0;
    err = nsInitDirBlock(sgP, op, self, unknownParent, &addr, &sectors);
  }
  if (err != E_OK)
    return err;
  m.createInodeFinish(status, &r);
  *preparedP = false;
  return m.writeInode(nullptr, 0);
}

// One pass over the locked inode; *againP when the lock was given up for
// a step that changes what is there and the inode must be looked at anew.
Errno createInodeLocked(StripeGroup *sgP, FSOperation &op, OpenFile *ofP, int flags, int status, kova_iattr &r,
                        const char *symlinkP, bool skipFilesetTest, bool *copiedP, int *movesP, bool *againP)
{
  const int32_t ino = static_cast<int32_t>(r.ia_inode);
  const StripeGroupDesc &g = sgP->sgDesc;
  Errno err = E_OK;
  FileMetadata &m = ofP->metadata;
  const bool inUse = m.getInodeStatus() != INODE_DELETED;
  const bool same = inUse && sameFile(m, flags, r);

  // A file the newest snapshot has not copied yet: its data first.
  if ((flags & 0x642) != 0 && !*copiedP && static_cast<int64_t>(m.getDataCopiedSnapId()) < sgP->getMaxSnapId())
  {
    FileUID id;
    id.inodeNum = ino;
    id.gen = Be32(m.getGeneration().get());
    const int copyFlags = !same && m.getInodeStatus() != INODE_LOGFILE ? 1 : 0;
    op.relAllLocks();
    err = PVXCopyDataOnWrite(sgP, id, copyFlags, 0, INT64_MAX);
    if (err != E_OK)
      return err;
    *copiedP = true;
    *againP = true;
    return E_OK;
  }

  if ((flags & (CI_MAKE | CI_DIFFERENT)) != 0 && inUse)
  {
    if (m.getInodeStatus() == INODE_LOGFILE)
    {
      op.relAllLocks();
      if (++*movesP > maxLogFileMoves)
        return KovaErrno(EAGAIN);
      // This node's manager moves it itself; another node's is asked.
      SGMgrData *mgrP = SGMgrData::of(sgP);
      err = mgrP != nullptr && mgrP->isSGMgr() ? mgrP->move_meta_inode(ino, status)
            : createMoveMetaInodeHookP != nullptr ? createMoveMetaInodeHookP(sgP, ino, status)
                                                  : moveMetaInode(sgP, ino, status);
      if (err != E_OK && err != E_NOENT)
        return err;
      *againP = true;
      return E_OK;
    }
    if (sgP->isAllocSumFile(ino))
    {
      op.relAllLocks();
      err = destroyAllocSumFile(sgP, sgP->whichAllocSumFile(ino));
      if (err != E_OK)
        return err;
      // The summary file is gone or the inode is another file's now.
      if (sgP->isAllocSumFile(ino))
        return E_VALIDATE;
      *againP = true;
      return E_OK;
    }
    if (ino == g.policyInode || (g.curFmtVersion > 900 && ino == g.filesetMetadataFileInode))
      return E_EXIST;
    if (!same)
    {
      const uint32_t uid = m.getOwnerUid(), gid = m.getOwnerGid();
      const uint32_t fileset = static_cast<uint32_t>(m.getFilesetId());
      err = destroyInUse(ofP);
      if (err != E_OK)
        return err;
      if ((flags & CI_MAKE) == 0 || r.ia_nlink == 0)
        return sgP->deallocInode(ino, 0, 0, sgP->fsP.get(), uid, gid, fileset);
    }
  }
  if ((flags & CI_MAKE) == 0)
    return E_OK;
  if (m.getInodeStatus() != INODE_DELETED)
  {
    if ((flags & CI_UPDATE) == 0)
      return KovaErrno(EACCES);
    return updateInPlace(op, ofP, status, r);
  }

  bool prepared = false;
  err = makeFree(sgP, op, ofP, status, r, symlinkP, skipFilesetTest, &prepared);
  if (err != E_OK)
  {
    if (prepared)
      m.createFileCancel();
    if (m.getInodeStatus() == INODE_DELETED)
    {
      int wasFree = 0;
      (void)sgP->fsP->inodeMapP->deallocInode(ino, 1, &wasFree);
    }
  }
  return err;
}

}  // namespace

Errno PVXCreateInode(StripeGroup *sgP, int flags, int status, const kova_iattr *iattrP, const char *symlinkP,
                     int skipFilesetTest)
{
  kova_iattr r = *iattrP;
  const int32_t ino = static_cast<int32_t>(r.ia_inode);
  TRACE_X(TRACE_fs, 3, 0x43494e4f, "PVXCreateInode: inode %d flags 0x%x status %d", ino, flags, status);
  if (status < 0 || status > 7)
    return E_INVAL;
  Errno err = checkInodeNumber(sgP, ino);
  if (err != E_OK)
    return err;
  if (status == INODE_DELETED)
    r.ia_mode = 0;

  bool copied = false;
  int moves = 0;
  for (;;)
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    err = lockInode(sgP, op, ino, &ofP);
    if (err != E_OK)
      return err;
    bool again = false;
    err = createInodeLocked(sgP, op, ofP, flags, status, r, symlinkP, skipFilesetTest != 0, &copied, &moves, &again);
    op.relAllLocks();
    if (!again)
      return err;
  }
}

Errno PVXCreateDirEntry(StripeGroup *sgP, const FileUID &dir, const char *name, const kova_iattr *iattrP)
{
  // A restore links a directory to its parent itself: ".." is a name
  // here, "." never.
  const bool dotDot = name != nullptr && strcmp(name, "..") == 0;
  Errno err = dotDot ? E_OK : checkEntryName(name);
  if (err != E_OK)
    return err;
  // The entry stays inside its directory's fileset, names a real one and
  // an inode the file system can hold (any entry form holds those).
  if (dir.inodeNum == -1 || static_cast<int32_t>(iattrP->ia_fileset) != dir.filesetId || dir.snapId != 0)
    return E_INVAL;
  if (iattrP->ia_inode >= static_cast<uint32_t>(sgP->sgDesc.maxInodes) || iattrP->ia_inode > DirInum28Mask)
    return E_INVAL;
  LogFile *lfP = sgP->logFileP.get();
  if (lfP == nullptr)
    return E_XVFS_STALE;
  FSOperation dirOp;
  OpenFile *dirOfP = nullptr;
  LockTab lt;
  lt.add(new DirLTE(dir, 2, lm_wf, &dirOp, &dirOfP, nsDirEntryFlags), LockTab::addPermanent);
  NsReservations rsv(lfP);
  const LogRecordType insType = nsInsertRecType(sgP);
  const uint32_t mode = iattrP->ia_mode | modeValid;
  bool relock = true;
  err = E_AGAIN;
  for (int pass = 0; pass < maxDirEntryPasses; pass++)
  {
    if (relock)
    {
      err = lt.lockAll(sgP);
      if (err != E_OK)
        break;
      relock = false;
    }
    if (!S_ISDIR(dirOfP->metadata.getMode()))
    {
      err = KovaErrno(ENOTDIR);
      break;
    }
    CachedDirFile df(&dirOp);
    DirOp dop(&df);
    const uint32_t fold = foldName(name);
    int needed = dirOp.lockmode;
    int64_t b = -1;
    FileUID found;
    err = dop.accessHashBucket(fold, &b, &needed);
    if (err == E_OK)
      err = dop.lookupDirEntry(name, fold, b, &found, &needed, nullptr);
    if (err == E_OK)
    {
      dop.releaseAll();
      // Restoring a parent link that is there already.
      err = dotDot && found.inodeNum == 3 ? E_OK : E_EXIST;
      break;
    }
    if (err == E_NOENT)
    {
      // Into a directory without any entry only its ".." goes first.
      DirBlock *bP = nullptr;
      Direct dv;
      err = dop.accessDir(0, false, &bP, &dv, true);
      if (err == E_OK)
      {
        int cursor = 0;
        FileUID u;
        char entryName[MAX_DIR_NAME + 1];
        const bool empty = dv.getEntry(&cursor, &u, entryName, nullptr) != E_OK;
        if (empty && !dotDot)
          err = E_EXIST;
      }
    }
    if (err == E_OK)
      err = nsReadInode(dirOfP, dir.gen.get(), nsReadExactGen);
    DirUpdateDesc dud;
    if (err == E_OK)
      err = dop.prepInsertDir(name, fold, b, &dud, &needed, false);
    if (const NsInsertRetry r = nsRetryInsert(err, dop, lt, sgP, dir.inodeNum, needed, dirOp, relock);
        r != NsInsertRetry::proceed)
    {
      if (r == NsInsertRetry::again)
        continue;
      break;
    }
    if (err == E_OK)
      err = rsv.reserve(insType, nsNameVarLen(name));
    if (err == E_OK)
      err = dop.lockBufDesc(&dud);
    if (err == E_OK)
      err = df.beginUpdate(&dud);
    if (err != E_OK)
    {
      dop.releaseAll();
      break;
    }
    int64_t lsn = 0;
    err = dop.logInsertDir(&dud, iattrP->ia_inode, mode, GenNum(iattrP->ia_generation), SingleLogRec, &lsn,
                           nullptr);
    if (err == E_OK)
    {
      rsv.consumed(insType);
      err = dop.applyInsertDir(&dud);
    }
    if (err == E_OK)
      df.endUpdate(&dud, lsn, lsn);
    else
    {
      err = nsPanicAfterRecords(sgP, err, __LINE__);
      df.cancelUpdate(&dud);
    }
    dop.releaseAll();
    break;
  }
  rsv.releaseAll();
  lt.releaseAll();
  return err;
}

void HandleMBCreateMix(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBCreateMixParms>(mbP);
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  StripeGroup *sgP = p->sgP.get();
  const char *nameP = p->nameP.get();
  const char *symlinkP = p->symlinkP.get();
  kova_iattr r;
  Errno err = decodeIattr(reinterpret_cast<const char *>(p->iattr), sizeof p->iattr, &r);
  if (err == E_OK && sgP == nullptr)
    err = E_INVAL;
  if (err == E_OK && nameP != nullptr && !mbNameTerminated(nameP, MB_NAME_BYTES))
    err = KovaErrno(ENAMETOOLONG);
  if (err == E_OK && symlinkP != nullptr && strnlen(symlinkP, maxSymlinkTarget) == maxSymlinkTarget)
    err = KovaErrno(ENAMETOOLONG);
  if (err != E_OK)
  {
    p->result = err;
    return;
  }
  if (const ext_cred_t *credP = p->credP.get())
    setQuotaFlags(quotaFlagsOfCred(credP));
  p->result = nameP != nullptr ? PVXCreateDirEntry(sgP, fileUIDFrom(p->dirUID), nameP, &r)
                               : PVXCreateInode(sgP, p->requestFlags, INODE_USERFILE, &r, symlinkP, 0);
}
