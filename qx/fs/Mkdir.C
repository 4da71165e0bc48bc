// The creation of a directory (NamespaceOps.h).
#include <errno.h>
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
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// Once armed, every mkdir forces the log right after its new directory's
// first block is built and committed into its block map, as another
// thread's fsync may, and then waits there until the point is disarmed
// (count -1), so that a test can kill the daemon in between.
TriggerPoint holdMkdirAfterFirstBlock("holdMkdirAfterFirstBlock",
                                      "Force the log after a new directory's first block and hold the mkdir");
// The same right before the create's records, its updates begun and the
// first block's segment held (or its allocation logged ahead).
TriggerPoint holdMkdirBeforeRecords("holdMkdirBeforeRecords",
                                    "Force the log right before a mkdir's records and hold the mkdir");

void holdAfterFirstBlock(LogFile *lfP)
{
  forceAndHold(lfP, &holdMkdirAfterFirstBlock, "holdMkdirAfterFirstBlock trigger");
}

void holdBeforeRecords(LogFile *lfP)
{
  forceAndHold(lfP, &holdMkdirBeforeRecords, "holdMkdirBeforeRecords trigger");
}

}  // namespace

Errno nsBuildDirBlock(StripeGroup *sgP, CachedDirFile &ndf, const FileUID &newId, const FileUID &parent,
                      FirstBlockWrite when, DirBlock **heldPP, RepDiskAddr *addrP, int *sectorsP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  const DirLayout *ndlP = ndf.layout();
  const int subSize = g.subblockSize;
  const int size = dirFirstBlockSize(ndlP, subSize);
  DirBlock *nbP = nullptr;
  Errno err = ndf.acquireFlushFlag();
  const bool flushFlag = err == E_OK;
  if (err == E_OK)
    err = ndf.acquireNew(0, size, &nbP);
  if (err == E_OK)
  {
    Direct dv;
    err = dv.dinitContig(ndlP, sgP, newId, 0, nbP->dataP, size, 0, 0);
    if (err == E_OK)
    {
      dv.dmkdir(size, parent);
      err = ndf.newDiskBlock(nbP, size / subSize);
    }
    // Built in the buffer: only a dirty block is written.  Nothing on
    // disk names it until a later flush point (the creation's record, the
    // new inode), which makes it durable first: no flush of its own.
    // Left to the caller, it stays dirty under the bracket of the records
    // that name it.
    if (err == E_OK)
      ndf.markDirty(nbP);
    if (err == E_OK && when == FirstBlockWrite::now)
      err = ndf.writeFirstBlock(nbP);
    if (err == E_OK)
    {
      // A fragment as the last block: the directory is as long as it.
      ndf.setSize(size, 0);
      err = ndf.commitAddrs(nbP, nullptr);
      // No record will build it: written as it stands, its commit left
      // to the next flush as when it was written first.
      if (err != E_OK && when == FirstBlockWrite::withRecords)
        (void)ndf.writeFirstBlock(nbP);
    }
  }
  *sectorsP = 0;
  *heldPP = nullptr;
  if (nbP != nullptr)
  {
    *addrP = nbP->assigned;
    *sectorsP = nbP->subblocks * g.sectorsPerSubblock;
    if (err == E_OK && when == FirstBlockWrite::withRecords)
    {
      ndf.descOf(nbP)->freshUntilWritten = 1;
      *heldPP = nbP;
    }
    else
      ndf.release(nbP);
  }
  if (flushFlag)
    ndf.releaseFlushFlag();
  return err;
}

Errno nsInitDirBlock(StripeGroup *sgP, FSOperation &fileOp, const FileUID &newId, const FileUID &parent,
                     RepDiskAddr *addrP, int *sectorsP)
{
  CachedDirFile ndf(&fileOp);
  DirBlock *heldP = nullptr;
  return nsBuildDirBlock(sgP, ndf, newId, parent, FirstBlockWrite::now, &heldP, addrP, sectorsP);
}

namespace {

// One mkdir once its inode is taken: the parent and the new inode locked
// in rounds until the entry can be inserted, the first block written,
// then the compound record of the nlink change, the first block, the new
// inode and the entry.
class DirMaker
{
 public:
  DirMaker(StripeGroup *sgP, const FileUID &parent, const char *name, int fileStatus, uint32_t mode, uint32_t umask,
           void *devP, FileUID *newIdP, const ext_cred_t *credP, LogFile *lfP, int fbCode, NsNewInode &ni)
    : sgP(sgP), parent(parent), name(name), fileStatus(fileStatus), mode(mode), umask(umask), devP(devP),
      newIdP(newIdP), credP(credP), lfP(lfP), fbCode(fbCode), ni(ni),
      newId(FileUID::anyGeneration(ni.ino, 0, parent.filesetId)), parentId(parent), rsv(lfP),
      insType(nsInsertRecType(sgP))
  {
  }
  Errno run(OpenFile **ofPP, int flags);

 private:
  // One round under the locks: true when another is to follow.
  bool round();
  // The entry's place is reserved: the inode, the first block, the log
  // space, the brackets, the records.
  void makeDirectory(OpenFile *pP, DirOp &dop, CachedDirFile &df, DirUpdateDesc *dudP, uint32_t newMode,
                     uint32_t accessAcl, uint32_t defaultAcl);
  void buildFirstBlock(OpenFile *pP, CachedDirFile &ndf, RepDiskAddr *blockAddrP, int *blockSectorsP,
                       fsDiskAddr *blockP);
  void giveUpBeforeRecords(CachedDirFile &ndf);
  void reserve(DirOp &dop, DirUpdateDesc *dudP, int expLen);
  bool beginBrackets(CachedDirFile &df, DirUpdateDesc *dudP, FileMetadata &nm, CachedDirFile &ndf);
  [[nodiscard]] Errno openBrackets(CachedDirFile &df, DirUpdateDesc *dudP, FileMetadata &nm, CachedDirFile &ndf);
  void cancelBrackets(CachedDirFile &df, DirUpdateDesc *dudP, FileMetadata &nm, CachedDirFile &ndf);
  void logRecords(OpenFile *pP, DirOp &dop, DirUpdateDesc *dudP, FileMetadata &nm, uint32_t newMode,
                  const RepDiskAddr &blockAddr, int blockSectors, const char *exported, int expLen, bool withAlloc);

  StripeGroup *const sgP;
  const FileUID &parent;
  const char *const name;
  const int fileStatus;
  const uint32_t mode, umask;
  void *const devP;
  FileUID *const newIdP;
  const ext_cred_t *const credP;
  LogFile *const lfP;
  const int fbCode;
  NsNewInode &ni;

  FileUID newId;
  FSOperation dirOp, fileOp;
  OpenFile *dirOfP = nullptr, *newOfP = nullptr;
  LockTab lt;
  FileUID parentId;
  NsReservations rsv;
  // The first block's allocation, logged with the create (or, where that
  // cannot be, ahead of it before the scope ends).
  AllocWithChange blockAlloc;
  // The first block, held dirty in the new directory's view until the
  // end, bracketed with the records that name it.
  DirUpdateDesc firstBlock;
  bool prepared = false, finished = false;
  int64_t nlinkLsn = 0, insertLsn = 0, lastLsn = 0;
  const LogRecordType insType;
  // Not again after taking the directory's whole range: that would give
  // it back.
  bool relock = true;
  Errno err = E_OK;
};

Errno DirMaker::run(OpenFile **ofPP, int flags)
{
  if (newIdP != nullptr)
    *newIdP = newId;
  parentId.snapId = 0;
  lt.add(new DirLTE(parentId, 2, lm_xw, &dirOp, &dirOfP, nsParentFlags), LockTab::addPermanent);
  lt.add(new FileLTE(newId, &fileOp, &newOfP, nsNewInodeFlags), LockTab::addPermanent);
  while (round())
  {
  }

  blockAlloc.finish();
  ni.giveBack(err, lastLsn);
  rsv.releaseAll();
  if (err != E_OK && prepared && !finished && newOfP != nullptr)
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
    err = nsForceLog(lfP, lastLsn);
  return err;
}

bool DirMaker::round()
{
  if (relock)
  {
    err = lt.lockAll(sgP);
    if (err != E_OK)
      return false;
    relock = false;
  }
  OpenFile *pP = dirOfP;
  uint32_t newMode = mode;
  ni.takeParent(pP, credP);
  newId.filesetId = ni.filesetId;
  if (pP->metadata.getMode() & S_ISGID)
    newMode |= S_ISGID;
  if (!S_ISDIR(pP->metadata.getMode()))
  {
    err = KovaErrno(ENOTDIR);
    return false;
  }
  err = ni.chargeQuota();
  if (err != E_OK)
    return false;
  CachedDirFile df(&dirOp);
  DirOp dop(&df);
  uint32_t fold = foldName(name);
  int needed = dirOp.lockmode;
  int64_t b = -1;
  FileUID found;
  DirUpdateDesc dud;
  err = dop.accessHashBucket(fold, &b, &needed);
  if (err == E_OK)
  {
    err = dop.lookupDirEntry(name, fold, b, &found, &needed, nullptr);
    if (err == E_OK)
      err = E_EXIST;
    else if (err == E_NOENT)
      err = E_OK;
  }
  if (err == E_OK)
    err = FileMetadata_iaccess(pP, nsAccessWrite | nsAccessAddEntry, 4, credP);
  uint32_t accessAcl = 0, defaultAcl = 0;
  if (err == E_OK)
    err = FileMetadata_getAclParms(pP, &newMode, umask, &accessAcl, &defaultAcl);
  if (err == E_OK && pP->metadata.getNlink() >= static_cast<uint32_t>(MAX_NLINK))
    err = KovaErrno(EMLINK);
  if (err == E_OK)
    err = dop.prepInsertDir(name, fold, b, &dud, &needed, false);
  if (const NsInsertRetry r = nsRetryInsert(err, dop, lt, sgP, parent.inodeNum, needed, dirOp, relock);
      r != NsInsertRetry::proceed)
    return r == NsInsertRetry::again;
  makeDirectory(pP, dop, df, &dud, newMode, accessAcl, defaultAcl);
  dop.releaseAll();
  return false;
}

void DirMaker::makeDirectory(OpenFile *pP, DirOp &dop, CachedDirFile &df, DirUpdateDesc *dudP, uint32_t newMode,
                             uint32_t accessAcl, uint32_t defaultAcl)
{
  if (err == E_OK)
    err = ni.read(newOfP);
  if (err != E_OK)
    return;
  FileMetadata &nm = newOfP->metadata;
  const StripeGroupDesc &g = sgP->sgDesc;
  err = nm.createFilePrepare(fbCode, g.defaultMetadataReplicas, g.defaultMaxMetadataReplicas,
                             g.defaultMetadataReplicas, g.defaultMaxMetadataReplicas, 0,
                             static_cast<uint32_t>(ni.filesetId), HiResTime::now(), ni.uid, ni.gid, fileStatus,
                             newMode, static_cast<const uint16_t *>(devP), accessAcl, defaultAcl);
  if (err != E_OK)
    return;
  prepared = true;
  newOfP->lastAllocLsn = ni.allocLsn;
  LOGASSERT_TEXT(nm.getNlink() == 2, "ofP->getNlink() == 2");

  RepDiskAddr blockAddr;
  int blockSectors = 0;
  fsDiskAddr block;
  CachedDirFile ndf(&fileOp);
  buildFirstBlock(pP, ndf, &blockAddr, &blockSectors, &block);
  if (err == E_OK)
    holdAfterFirstBlock(lfP);
  char exported[64];
  const int expLen = blockAddr.exportDA(exported, sizeof exported, g.diskAddrSize);
  if (err == E_OK && expLen != 2 + blockAddr.nValidDiskAddrs * g.diskAddrSize)
    err = E_VALIDATE;
  reserve(dop, dudP, expLen);
  if (err != E_OK)
  {
    giveUpBeforeRecords(ndf);
    return;
  }
  const bool withAlloc = beginBrackets(df, dudP, nm, ndf);
  if (err != E_OK)
  {
    giveUpBeforeRecords(ndf);
    return;
  }
  holdBeforeRecords(lfP);
  logRecords(pP, dop, dudP, nm, newMode, blockAddr, blockSectors, exported, expLen, withAlloc);
  checkNoNewSpaceNamed(sgP, block, err);
  if (err == E_OK)
  {
    newOfP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(lastLsn);
    df.endUpdate(dudP, nlinkLsn, lastLsn);
    nm.inodeLogger.endUpdate(nlinkLsn, lastLsn, 1);
    pP->metadata.inodeLogger.endUpdate(nlinkLsn, lastLsn, 1);
    if (firstBlock.bdP != nullptr)
      ndf.endUpdate(&firstBlock, nlinkLsn, lastLsn);
  }
  else
  {
    err = nsPanicAfterRecords(sgP, err, __LINE__);
    cancelBrackets(df, dudP, nm, ndf);
  }
}

// The new directory's first block: "..", built and committed, not
// written: the bracket of the create's records holds it dirty, so that
// the log is forced through them before its write and the log's tail
// stays at the directory-initialisation record until it is written.
// That record's replay formats the block whatever the disk holds and the
// records after it (the directory's own inserts and deletes) follow in
// order: every image of the block on disk, none, an older or a newer,
// comes back as the log has it.  Its space is taken in memory and its
// allocation goes in the create's compound record: logged on its own
// ahead of it, a force in between and a death left the block owned by no
// file.  No entry names the directory yet: its size is the module's to
// learn from the answer.
void DirMaker::buildFirstBlock(OpenFile *pP, CachedDirFile &ndf, RepDiskAddr *blockAddrP, int *blockSectorsP,
                               fsDiskAddr *blockP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  FileUID parentGen = parentId;
  parentGen.gen = Be32(pP->metadata.getGeneration().get());
  NewSpaceLoggedByCaller logged(newOfP);
  {
    OSNodeRefreshUnneeded unnamed(&newOfP->metadata);
    DirBlock *heldP = nullptr;
    err = nsBuildDirBlock(sgP, ndf, newId, parentGen, FirstBlockWrite::withRecords, &heldP, blockAddrP,
                          blockSectorsP);
    firstBlock.blockNum = heldP != nullptr ? 0 : -1;
    firstBlock.bdP = heldP;
  }
  static_cast<RepDiskAddr &>(*blockP) = *blockAddrP;
  blockP->nSubblocks = static_cast<uint8_t>(g.sectorsPerSubblock > 0 ? *blockSectorsP / g.sectorsPerSubblock : 0);
  if (blockAddrP->isOK())
    blockAlloc.prepare(sgP, *blockP);
  if (err != E_OK)
    (void)blockAlloc.commitRest();
}

// Given up before any record: the block written as it stands (no record
// will build it), and the allocation logged ahead of the scope's end.
void DirMaker::giveUpBeforeRecords(CachedDirFile &ndf)
{
  if (firstBlock.bdP != nullptr)
    (void)ndf.writeFirstBlock(firstBlock.bdP);
  (void)blockAlloc.commitRest();
}

void DirMaker::reserve(DirOp &dop, DirUpdateDesc *dudP, int expLen)
{
  if (err == E_OK)
    err = rsv.reserve(insType, nsNameVarLen(name));
  if (err == E_OK)
    err = rsv.reserve(SnapFileNlinkLogRec, -1);
  if (err == E_OK)
    err = rsv.reserve(DirCreateLogRec, expLen);
  if (err == E_OK)
    err = rsv.reserve(DirInitLogRec, -1);
  if (err == E_OK)
    err = dop.lockBufDesc(dudP);
}

// Brackets: the parent's block, the new inode, the parent's inode.  The
// first block's segment is held from here to the compound's end, taken
// without waiting; when another thread has it, the brackets are given up
// while it is waited for, and taken again.  Logged ahead of the compound,
// the allocation reached the disk with a force and a death before the
// create left the block owned by no file: only when the segment stays
// busy through every try, or cannot be held at all, is it logged ahead
// (as a directory's growth logs its space with its block held).  Whether
// the allocation goes in the compound.
bool DirMaker::beginBrackets(CachedDirFile &df, DirUpdateDesc *dudP, FileMetadata &nm, CachedDirFile &ndf)
{
  bool withAlloc = false;
  for (int tries = 1; err == E_OK; tries++)
  {
    err = openBrackets(df, dudP, nm, ndf);
    withAlloc = err == E_OK && blockAlloc.hold();
    if (err != E_OK || withAlloc)
      break;
    cancelBrackets(df, dudP, nm, ndf);
    if (blockAlloc.missedBusy() && tries < CompoundTail::BusyTries)
    {
      blockAlloc.waitForBusy();
      continue;
    }
    err = blockAlloc.commitRest();
    if (err == E_OK)
      err = openBrackets(df, dudP, nm, ndf);
    break;
  }
  return withAlloc;
}

// The parent's block, the new inode and the parent's inode as one unit,
// then the first block's; when the new inode's record is moving, all of
// them given up while it is waited for.
Errno DirMaker::openBrackets(CachedDirFile &df, DirUpdateDesc *dudP, FileMetadata &nm, CachedDirFile &ndf)
{
  for (;;)
  {
    Errno e = df.beginUpdates(dudP, &nm, true);
    if (e != E_OK || firstBlock.bdP == nullptr)
      return e;
    e = ndf.beginUpdate(&firstBlock);
    if (e == E_OK)
      return E_OK;
    df.cancelUpdates(dudP, &nm, true);
    if (e != E_STALE)
      return e;
    waitForInodeRecord(&nm);
  }
}

void DirMaker::cancelBrackets(CachedDirFile &df, DirUpdateDesc *dudP, FileMetadata &nm, CachedDirFile &ndf)
{
  if (firstBlock.bdP != nullptr)
    ndf.cancelUpdate(&firstBlock);
  df.cancelUpdates(dudP, &nm, true);
}

void DirMaker::logRecords(OpenFile *pP, DirOp &dop, DirUpdateDesc *dudP, FileMetadata &nm, uint32_t newMode,
                          const RepDiskAddr &blockAddr, int blockSectors, const char *exported, int expLen,
                          bool withAlloc)
{
  nm.createFileFinish(fileStatus, 0);
  finished = true;
  const GenNum newGen = nm.getGeneration();
  newId.gen = Be32(newGen.get());
  if (newIdP != nullptr)
    *newIdP = newId;

  err = ChangeNlink(pP, static_cast<int>(pP->metadata.getNlink()) + 1, BeginCompoundRec, &nlinkLsn);
  if (err == E_OK)
  {
    rsv.consumed(SnapFileNlinkLogRec);
    int64_t lsn = 0;
    // The parent's generation as its inode stores it, as every 'g' field:
    // the replay's ".." of the new directory names it.
    err = lfP->append(DirInitLogRec, ContCompoundRec, 0, 0, &lsn, "r24g4r", &blockAddr, blockSectors,
                      parent.inodeNum, storedGeneration(pP->metadata.getGeneration()), ni.ino, &nm.inodeDAm.recDA);
  }
  if (err == E_OK)
  {
    rsv.consumed(DirInitLogRec);
    int64_t lsn = 0;
    err = nsLogCreate(newOfP, DirCreateLogRec, ContCompoundRec, expLen, exported, &lsn);
  }
  if (err == E_OK)
  {
    rsv.consumed(DirCreateLogRec);
    err = dop.logInsertDir(dudP, static_cast<uint32_t>(ni.ino), newMode, newGen,
                           withAlloc ? ContCompoundRec : EndCompoundRec, &insertLsn, nullptr);
  }
  lastLsn = insertLsn;
  if (err == E_OK)
  {
    rsv.consumed(insType);
    if (withAlloc)
      err = blockAlloc.append(&lastLsn);
  }
  if (err == E_OK)
  {
    nsKillPoint(PVXMkdirForceAndKill, lfP, lastLsn, __LINE__);
    err = dop.applyInsertDir(dudP);
  }
}

}  // namespace

Errno PVXMkdir(StripeGroup *sgP, const FileUID &parent, const char *name, int fileStatus, uint32_t mode,
               uint32_t umask, void *devP, FileUID *newIdP, OpenFile **ofPP, const ext_cred_t *credP, int flags)
{
  LOGASSERT_TEXT(fileStatus == 1, "fileStatus == 1");
  if (newIdP != nullptr)
    *newIdP = FileUID();
  Errno err = checkEntryName(name);
  if (err != E_OK)
    return err;
  if (parent.inodeNum == -1)
    return E_INVAL;
  if (parent.snapId != 0)
    return E_SNAPSHOT_CHANGE;
  if (!S_ISDIR(mode))
    return E_INVAL;
  LogFile *lfP = sgP->logFileP.get();
  FileSystem *fsP = sgP->fsP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  LOGASSERT_TEXT(fsP != nullptr, "fsP != NULL");
  int fbCode = -1;
  err = GetFblockSize(sgP->sgDesc.subblocksPerDirBlock, &fbCode);
  if (err != E_OK)
    return err;
  NsNewInode ni{sgP};
  err = ni.alloc();
  if (err != E_OK)
    return err;
  DirMaker maker(sgP, parent, name, fileStatus, mode, umask, devP, newIdP, credP, lfP, fbCode, ni);
  return maker.run(ofPP, flags);
}
