// Moving a name from one directory to another, possibly onto an existing
// name (NamespaceOps.h).
#include <errno.h>
#include <sys/stat.h>

#include <optional>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/BufferStaging.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/classes/basic/GenNum.h"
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

namespace {

// What the checks of a round of a rename found before its directory steps.
struct RenameChecks
{
  bool parentAllows = false;  // the source directory lets the entry go
  bool srcIsDir = false;
  bool moving = false;  // a directory changing parents
  bool loopFound = false;  // the destination lies below the moved directory
};

// The directory blocks and entries of one round of a rename.
struct RenameRound
{
  RenameRound(const RenameChecks &c, FSOperation *srcOpP, FSOperation *dstOpP, bool sameDir, const char *srcName,
              const char *dstName)
    : chk(c), srcFold(foldName(srcName)), dstFold(foldName(dstName)), srcDf(srcOpP), srcDop(&srcDf),
      dstDfOwn(dstOpP), dstDopOwn(&dstDfOwn), dstDf(sameDir ? srcDf : dstDfOwn),
      dstDop(sameDir ? srcDop : dstDopOwn), sameDir(sameDir), srcNeed(srcOpP->lockmode), dstNeed(dstOpP->lockmode)
  {
  }
  void releaseBlocks()
  {
    srcDop.releaseAll();
    if (!sameDir)
      dstDopOwn.releaseAll();
  }
  // The moved directory's block, the other blocks let go.
  void releaseAll()
  {
    fileDop->releaseAll();
    releaseBlocks();
  }

  const RenameChecks chk;
  const uint32_t srcFold, dstFold;
  CachedDirFile srcDf;
  DirOp srcDop;
  CachedDirFile dstDfOwn;
  DirOp dstDopOwn;
  CachedDirFile &dstDf;
  DirOp &dstDop;
  const bool sameDir;
  DirUpdateDesc srcDud, dstDud, dotDud;
  // The directory steps: the locks they ask for, whether the round starts
  // again (an entry names another file than the one locked), the entries.
  int srcNeed, dstNeed;
  bool restart = false, targetFound = false;
  FileUID srcEntry, tgtEntry;
  // The target found, and whether a directory replaces a directory.
  OpenFile *tgtP = nullptr;
  FileMetadata *tmP = nullptr;
  bool replacingDir = false;
  LogRecordType insType{};
  // The moved file's own directory blocks (its ".."), made once the
  // directory steps found it.
  std::optional<CachedDirFile> fileDf;
  std::optional<DirOp> fileDop;
  // The brackets open: their count, and which there are.
  int opened = 0;
  bool dstBlockToo = false, srcInode = false, dstInode = false;
};

// One rename: the locks of the two directories, the file and the target,
// taken in rounds until the entries found match the files locked; then
// the checks, the log records and their apply steps.
class Renamer
{
 public:
  Renamer(StripeGroup *sgP, const FileUID &srcDir, const char *srcName, int srcIno, const FileUID &dstDir,
          const char *dstName, int tgtIno, int smbMode, const ext_cred_t *credP, LogFile *lfP)
    : sgP(sgP), g(sgP->sgDesc), srcDir(srcDir), srcName(srcName), srcIno(srcIno), dstDir(dstDir),
      dstName(dstName), tgtIno(tgtIno), smbMode(smbMode), credP(credP), lfP(lfP),
      sameDir(srcDir.inodeNum == dstDir.inodeNum), dstOp(sameDir ? srcOp : dstOpOwn),
      srcId(FileUID::anyGeneration(srcIno, srcDir.snapId, srcDir.filesetId)),
      tgtId(FileUID::anyGeneration(-1, dstDir.snapId, DirOtherFileset)), rsv(lfP)
  {
  }
  Errno run();

 private:
  void addTarget(int ino);
  // One round: true when another is to follow.
  bool round();
  // The access checks and the locks they need: Go, or another round, or
  // the end (err set).
  enum class Next { Go, Again, Stop };
  Next checkRound(RenameChecks *cP);
  Errno sourceStep(RenameRound &r);
  Errno targetStep(RenameRound &r);
  Next directorySteps(RenameRound &r);
  // The entries found: the move's permissions, the target's kind and the
  // state the records need (share mode, snapshot copy, deletion mark).
  void checkMove(RenameRound &r);
  // The log space, buffer descriptors and spare buffer of the apply steps.
  void reserve(RenameRound &r);
  void openBrackets(RenameRound &r);
  void closeBrackets(RenameRound &r, bool cancel, int n);
  void logRecords(RenameRound &r);
  void apply(RenameRound &r);

  StripeGroup *const sgP;
  const StripeGroupDesc &g;
  const FileUID srcDir;
  const char *const srcName;
  int srcIno;
  const FileUID dstDir;
  const char *const dstName;
  int tgtIno;
  const int smbMode;
  const ext_cred_t *const credP;
  LogFile *const lfP;
  const bool sameDir;
  FSOperation srcOp, dstOpOwn, fileOp, tgtOp;
  FSOperation &dstOp;
  OpenFile *srcDirP = nullptr, *dstDirP = nullptr, *srcP = nullptr;
  OpenInstance *oiP = nullptr;
  LockTab lt;
  NsShareLock share;
  FileUID srcId;
  FileUID tgtId;
  NsReservations rsv;
  int64_t firstLsn = 0, lastLsn = 0, emptied = -1;
  // The apply steps run after the records are logged and may not fail:
  // the buffer descriptors and a data buffer they could need are taken
  // before anything is logged.
  int reservedBufDesc = 0;
  Buffer *spareBufP = nullptr;
  // Every round locks the table again, except after taking a directory's
  // whole range (that would give it back).
  bool keepLocks = false;
  Errno err = E_OK;
};

void Renamer::addTarget(int ino)
{
  tgtId.inodeNum = ino;
  lt.add(InstLTE::ILTECreate(tgtId, &tgtOp, 0, oiAffectedFile, &oiP, 0, nsTargetFlags), LockTab::addPermanent);
}

Errno Renamer::run()
{
  lt.add(new DirLTE(srcDir, 2, lm_wf, &srcOp, &srcDirP, nsDirEntryFlags), LockTab::addPermanent);
  lt.add(new FileLTE(srcId, &fileOp, &srcP, nsExistingFileFlags), LockTab::addPermanent);
  if (!sameDir)
    lt.add(new DirLTE(dstDir, 2, lm_wf, &dstOpOwn, &dstDirP, nsDirEntryFlags), LockTab::addPermanent);
  if (tgtIno != -1)
    addTarget(tgtIno);
  while (round())
  {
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

bool Renamer::round()
{
  if (!keepLocks)
  {
    err = lt.lockAll(sgP);
    if (err != E_OK)
      return false;
  }
  keepLocks = false;
  if (sameDir)
    dstDirP = srcDirP;
  RenameChecks chk;
  if (Next n = checkRound(&chk); n != Next::Go)
    return n == Next::Again;
  lt.releaseTransients();
  RenameRound r(chk, &srcOp, &dstOp, sameDir, srcName, dstName);
  if (Next n = directorySteps(r); n != Next::Go)
    return n == Next::Again;
  checkMove(r);
  reserve(r);
  if (err != E_OK)
  {
    r.releaseAll();
    return false;
  }
  openBrackets(r);
  if (err != E_OK)
  {
    closeBrackets(r, true, r.opened);
    r.releaseAll();
    return false;
  }
  logRecords(r);
  apply(r);
  r.releaseAll();
  return false;
}

Renamer::Next Renamer::checkRound(RenameChecks *cP)
{
  if (g.curFmtVersion > 901 && nsFilesetOf(srcDir, srcDirP) != nsFilesetOf(dstDir, dstDirP))
  {
    err = KovaErrno(EXDEV);
    return Next::Stop;
  }
  cP->parentAllows = FileMetadata_iaccess(srcDirP, nsAccessWrite | nsAccessDeleteEntry, 0x40, credP) == E_OK;
  err = FileMetadata_iaccess(srcDirP, nsAccessSearch, 1, credP);
  if (err == E_OK)
    err = FileMetadata_iaccess(dstDirP, nsAccessWrite | nsAccessAddEntry | (sameDir ? 0 : nsAccessSearch), 1, credP);
  if (err == E_OK && (!S_ISDIR(srcDirP->metadata.getMode()) || !S_ISDIR(dstDirP->metadata.getMode())))
    err = KovaErrno(ENOTDIR);
  if (err == E_OK)
    err = nsReadInode(srcP, 0xFFFFFFFFu, 0x02);
  if (err != E_OK)
    return Next::Stop;
  FileMetadata &sm = srcP->metadata;
  cP->srcIsDir = S_ISDIR(sm.getMode());
  cP->moving = cP->srcIsDir && !sameDir && sm.getNlink() != 0;
  OpenFile *tgtP = tgtIno != -1 ? tgtOp.fsOfP : nullptr;
  if (tgtP != nullptr && tgtP->metadata.isInodeValid())
    tgtP->inodeLk.obj_status = LkObj::valid;
  const bool tgtIsDir = tgtP != nullptr && tgtP->metadata.isInodeValid() && S_ISDIR(tgtP->metadata.getMode());
  // A directory that moves or is replaced changes its parents' link
  // counts: they are held xw.
  if ((cP->moving || tgtIsDir) && srcOp.lockmode != lm_xw)
  {
    err = lt.upgradeLock(sgP, srcDir.inodeNum, lm_xw);
    return err != E_OK ? Next::Stop : Next::Again;
  }
  if (cP->moving && dstOp.lockmode != lm_xw)
  {
    err = lt.upgradeLock(sgP, dstDir.inodeNum, lm_xw);
    return err != E_OK ? Next::Stop : Next::Again;
  }
  if (cP->moving && dstDir.inodeNum != 3)
  {
    err = checkAncestors(srcIno, srcDir.inodeNum, sgP, &lt, &dstOp);
    if (err == E_WOULDBLOCK)
      return Next::Again;
    if (err == E_INVAL)
    {
      cP->loopFound = true;
      err = E_OK;
    }
    if (err != E_OK)
      return Next::Stop;
  }
  return Next::Go;
}

Errno Renamer::sourceStep(RenameRound &r)
{
  int64_t b = -1;
  Errno e = r.srcDop.accessHashBucket(r.srcFold, &b, &r.srcNeed);
  if (e == E_OK)
    e = r.srcDop.prepDeleteDir(srcName, r.srcFold, b, &r.srcDud, &r.srcEntry, &r.srcNeed, true);
  if (e != E_OK)
    return e;
  if (r.srcEntry.inodeNum != srcIno)
  {
    lt.del(srcIno);
    srcIno = r.srcEntry.inodeNum;
    srcId.inodeNum = srcIno;
    lt.add(new FileLTE(srcId, &fileOp, &srcP, nsExistingFileFlags), LockTab::addPermanent);
    r.restart = true;
    return E_OK;
  }
  FileMetadata &sm = srcP->metadata;
  if (!genSame(r.srcEntry.gen.get(), sm.getGeneration().get()) || sm.getNlink() == 0)
    return E_NOENT;
  return r.chk.loopFound ? E_INVAL : E_OK;
}

Errno Renamer::targetStep(RenameRound &r)
{
  int64_t b = -1;
  Errno e = r.dstDop.accessHashBucket(r.dstFold, &b, &r.dstNeed);
  if (e == E_OK)
    e = r.dstDop.prepDeleteDir(dstName, r.dstFold, b, &r.dstDud, &r.tgtEntry, &r.dstNeed, true);
  if (e == E_NOENT)
  {
    if (tgtIno != -1)
    {
      lt.del(tgtIno);
      tgtIno = -1;
    }
    r.dstDud = DirUpdateDesc();
    return r.dstDop.prepInsertDir(dstName, r.dstFold, b, &r.dstDud, &r.dstNeed, true);
  }
  if (e != E_OK)
    return e;
  // Another name of the source file itself: nothing to move.
  if (r.tgtEntry.inodeNum == srcIno)
    return E_NOENT;
  if (r.tgtEntry.inodeNum != tgtIno)
  {
    if (tgtIno != -1)
      lt.del(tgtIno);
    tgtIno = r.tgtEntry.inodeNum;
    addTarget(tgtIno);
    r.restart = true;
    return E_OK;
  }
  OpenFile *tP = tgtOp.fsOfP;
  if (oiP == nullptr || tP == nullptr || !tP->metadata.isInodeValid() ||
      !genSame(r.tgtEntry.gen.get(), tP->metadata.getGeneration().get()) || tP->metadata.getNlink() == 0)
    return E_NOENT;
  r.targetFound = true;
  return E_OK;
}

// The directory steps: the smaller directory first, the source first in
// one directory, then re-aimed after the target's step.
Renamer::Next Renamer::directorySteps(RenameRound &r)
{
  const bool srcFirst = sameDir || srcDir.inodeNum < dstDir.inodeNum;
  err = srcFirst ? sourceStep(r) : targetStep(r);
  if (err == E_OK && !r.restart)
    err = srcFirst ? targetStep(r) : sourceStep(r);
  if (err == E_OK && !r.restart && sameDir)
    err = r.srcDop.adjustDeleteDir(&r.srcDud);
  // Both entries in one directory but in two of its blocks: the change
  // holds both blocks at once from here on, which only the directory's
  // whole range allows (each block's own range would answer 240 once the
  // other's is held).
  if (err == E_OK && !r.restart && sameDir && r.srcDud.blockNum != r.dstDud.blockNum && srcOp.brLock == br_nl)
    err = E_NEED_RANGE;
  if (err == E_NEED_RANGE)
  {
    // Two blocks of one directory at once (a split, a merge, or the two
    // entries of a rename within it): its whole range instead, the
    // target's first.
    r.releaseBlocks();
    FSOperation &whole = dstOp.brLock == br_nl ? dstOp : srcOp;
    err = whole.brLock == br_nl ? whole.lockRange(br_xw) : E_NEED_RANGE;
    if (err != E_OK)
      return Next::Stop;
    keepLocks = true;
    return Next::Again;
  }
  if (err == E_WOULDBLOCK)
  {
    r.releaseBlocks();
    const bool dstAsked = r.dstNeed != dstOp.lockmode;
    err = lt.upgradeLock(sgP, dstAsked ? dstDir.inodeNum : srcDir.inodeNum, dstAsked ? r.dstNeed : r.srcNeed);
    return err != E_OK ? Next::Stop : Next::Again;
  }
  if (err == E_OK && r.restart)
  {
    r.releaseBlocks();
    return Next::Again;
  }
  return Next::Go;
}

void Renamer::checkMove(RenameRound &r)
{
  const bool moving = r.chk.moving, srcIsDir = r.chk.srcIsDir;
  r.tgtP = r.targetFound ? tgtOp.fsOfP : nullptr;
  r.tmP = r.tgtP != nullptr ? &r.tgtP->metadata : nullptr;
  OpenFile *tgtP = r.tgtP;
  FileMetadata *tmP = r.tmP;
  const bool tgtDir = tmP != nullptr && S_ISDIR(tmP->getMode());
  // The move's permissions.
  if (err == E_OK)
    err = FileMetadata_iaccess(dstDirP, 0, moving ? 4 : 2, credP);
  if (err == E_OK && !r.chk.parentAllows)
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
  // A junction names the root of another fileset, which is no directory
  // to replace, as it is none to remove.
  if (err == E_OK && tgtDir && tmP->isFilesetRoot())
    err = E_FILESET_ROOT;
  if (err == E_OK && tmP != nullptr)
  {
    if (tgtDir && srcIsDir)
    {
      err = checkDeleteDir(&tgtOp, tgtP, dstDir.inodeNum);
      r.replacingDir = err == E_OK;
    }
    else if (tgtDir)
      err = KovaErrno(EISDIR);
    else if (srcIsDir)
      err = KovaErrno(ENOTDIR);
  }
  r.fileDf.emplace(&fileOp);
  r.fileDop.emplace(&*r.fileDf);
  if (err == E_OK && moving)
  {
    FileUID oldParent = srcDir;
    oldParent.gen = Be32(srcDirP->metadata.getGeneration().get());
    err = r.fileDop->prepChangeDotDot(oldParent, &r.dotDud, true);
    if (err == E_OK && !r.replacingDir && dstDirP->metadata.getNlink() >= static_cast<uint32_t>(MAX_NLINK))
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
  const uint32_t tgtLast = r.replacingDir ? 2 : 1;
  if (err == E_OK && tmP != nullptr && tmP->getNlink() == tgtLast)
    err = sgP->fsP->inodeMapP->markToBeDeleted(tgtIno);
}

void Renamer::reserve(RenameRound &r)
{
  const bool moving = r.chk.moving;
  r.insType = nsInsertRecType(sgP);
  if (err == E_OK)
    err = rsv.reserve(DirEntryDeleteLogRec, -1);
  if (err == E_OK && moving)
  {
    err = rsv.reserve(SnapFileNlinkLogRec, -1);
    if (err == E_OK && !r.replacingDir)
      err = rsv.reserve(SnapFileNlinkLogRec, -1);
    if (err == E_OK)
      err = rsv.reserve(r.insType, 2);
  }
  else if (err == E_OK && r.replacingDir)
    err = rsv.reserve(SnapFileNlinkLogRec, -1);
  if (err == E_OK && r.tmP != nullptr)
    err = rsv.reserve(SnapFileNlinkLogRec, -1);
  if (err == E_OK)
    err = rsv.reserve(r.insType, nsNameVarLen(dstName));
  if (err == E_OK)
  {
    LOGASSERT_TEXT(reservedBufDesc == 0, "reservedBufDesc == 0");
    BufferDesc::GetDescriptorReservation(3);
    reservedBufDesc = 3;
    err = r.srcDop.lockBufDesc(&r.srcDud);
  }
  if (err == E_OK)
    err = r.dstDop.lockBufDesc(&r.dstDud);
  if (err == E_OK && moving)
    err = r.fileDop->lockBufDesc(&r.dotDud);
  if (err == E_OK)
    err = renameSpareBuffer(srcDirP, dstDirP, &spareBufP);
  if (err == E_OK && UseSpare.goesOff())
    err = r.srcDf.dropDataBuffer(r.srcDud.bdP);
}

// Brackets: the blocks and inodes the records describe.  Retried as a
// whole while an inode record they name is being moved, waited for with
// none of them open.
void Renamer::openBrackets(RenameRound &r)
{
  const bool moving = r.chk.moving;
  FileMetadata *tmP = r.tmP;
  r.dstBlockToo = !sameDir || r.dstDud.bdP != r.srcDud.bdP;
  r.srcInode = moving || r.replacingDir;
  r.dstInode = moving && !r.replacingDir;
  for (;;)
  {
    waitForInodeRecord(&srcDirP->metadata);
    if (!sameDir)
      waitForInodeRecord(&dstDirP->metadata);
    if (moving)
      waitForInodeRecord(&srcP->metadata);
    waitForInodeRecord(tmP);
    int &opened = r.opened;
    opened = 0;
    err = r.srcDf.beginUpdate(&r.srcDud);
    if (err == E_OK && ++opened && r.dstBlockToo)
      err = r.dstDf.beginUpdate(&r.dstDud);
    if (err == E_OK && ++opened && r.srcInode)
      err = srcDirP->metadata.beginUpdate();
    if (err == E_OK && ++opened && r.dstInode)
      err = dstDirP->metadata.beginUpdate();
    if (err == E_OK && ++opened && moving)
      err = r.fileDf->beginUpdate(&r.dotDud);
    if (err == E_OK && ++opened && tmP != nullptr)
      err = tmP->beginUpdate();
    if (err == E_OK)
      ++opened;
    if (err != E_STALE)
      break;
    closeBrackets(r, true, opened);
  }
}

void Renamer::closeBrackets(RenameRound &r, bool cancel, int n)
{
  if (n > 0)
    cancel ? r.srcDf.cancelUpdate(&r.srcDud) : r.srcDf.endUpdate(&r.srcDud, firstLsn, lastLsn);
  if (n > 1 && r.dstBlockToo)
    cancel ? r.dstDf.cancelUpdate(&r.dstDud) : r.dstDf.endUpdate(&r.dstDud, firstLsn, lastLsn);
  if (n > 2 && r.srcInode)
    cancel ? srcDirP->metadata.inodeLogger.cancelUpdate()
           : srcDirP->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, 1);
  if (n > 3 && r.dstInode)
    cancel ? dstDirP->metadata.inodeLogger.cancelUpdate()
           : dstDirP->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, 1);
  if (n > 4 && r.chk.moving)
    cancel ? r.fileDf->cancelUpdate(&r.dotDud) : r.fileDf->endUpdate(&r.dotDud, firstLsn, lastLsn);
  if (n > 5 && r.tmP != nullptr)
    cancel ? r.tmP->inodeLogger.cancelUpdate() : r.tmP->inodeLogger.endUpdate(firstLsn, lastLsn, 1);
}

void Renamer::logRecords(RenameRound &r)
{
  const bool moving = r.chk.moving, replacingDir = r.replacingDir;
  FileMetadata &sm = srcP->metadata;
  FileMetadata *tmP = r.tmP;
  int64_t lsn = 0;
  err = r.srcDop.logDeleteDir(&r.srcDud, BeginCompoundRec, &firstLsn);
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
      err = r.fileDop->logReplaceDir(&r.dotDud, static_cast<uint32_t>(dstDir.inodeNum), dstDirP->metadata.getMode(),
                                     dstDirP->metadata.getGeneration(), ContCompoundRec, &lsn, nullptr);
    if (err == E_OK)
      rsv.consumed(r.insType);
  }
  else if (err == E_OK && replacingDir)
  {
    err = ChangeNlink(dstDirP, static_cast<int>(dstDirP->metadata.getNlink()) - 1, ContCompoundRec, &lsn);
    if (err == E_OK)
      rsv.consumed(SnapFileNlinkLogRec);
  }
  if (err == E_OK)
    nsKillPoint(TestCompoundLogRecords, lfP, firstLsn, __LINE__);
  DirUpdateDesc *otherP = sameDir ? &r.srcDud : nullptr;
  // The new name of a fileset's root is its junction as the old one was.
  const int junction = sm.isFilesetRoot() ? 1 : 0;
  if (err == E_OK && tmP == nullptr)
    err = r.dstDop.logInsertDir(&r.dstDud, static_cast<uint32_t>(srcIno), sm.getMode(), sm.getGeneration(),
                                EndCompoundRec, &lastLsn, otherP, junction);
  else if (err == E_OK)
  {
    const int n = replacingDir ? 0 : static_cast<int>(tmP->getNlink()) - 1;
    LOGASSERT_TEXT(!replacingDir || tmP->getNlink() == 2, "nlink == 2");
    err = ChangeNlink(r.tgtP, n, ContCompoundRec, &lsn);
    if (err == E_OK)
    {
      rsv.consumed(SnapFileNlinkLogRec);
      err = r.dstDop.logReplaceDir(&r.dstDud, static_cast<uint32_t>(srcIno), sm.getMode(), sm.getGeneration(),
                                   EndCompoundRec, &lastLsn, otherP, junction);
    }
  }
  if (err == E_OK)
  {
    rsv.consumed(r.insType);
    nsKillPoint(PVXRenameForceAndKill, lfP, lastLsn, __LINE__);
  }
}

void Renamer::apply(RenameRound &r)
{
  int blockEmptied = 0;
  if (err == E_OK)
    err = r.srcDop.applyDeleteDir(&r.srcDud, &blockEmptied, &spareBufP, 1);
  if (err == E_OK && r.chk.moving)
    err = r.fileDop->applyReplaceDir(&r.dotDud, &spareBufP, 1);
  if (err == E_OK)
    err = r.tmP == nullptr ? r.dstDop.applyInsertDir(&r.dstDud, &spareBufP, 1)
                           : r.dstDop.applyReplaceDir(&r.dstDud, &spareBufP, 1);
  if (err == E_OK)
  {
    closeBrackets(r, false, r.opened);
    // The moved file changed too (its name, a directory's ".."): its
    // change time is the rename's, written with its inode.
    srcP->metadata.setTimes(FileMetadata::ST_ctime, nullptr);
    if (r.tmP != nullptr && r.tmP->getNlink() == 0)
      r.tgtP->destroyOnLastClose = 1;
    if (blockEmptied)
      emptied = r.srcDud.blockNum;
  }
  else
  {
    err = nsPanicAfterRecords(sgP, err, __LINE__);
    closeBrackets(r, true, r.opened);
  }
}

}  // namespace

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
  if (tgtIno == srcIno)
    tgtIno = -1;
  Renamer rename(sgP, srcDir, srcName, srcIno, dstDir, dstName, tgtIno, smbMode, credP, lfP);
  return rename.run();
}
