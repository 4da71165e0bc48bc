// The creation of a file in a directory (Create.h).
#include "qx/fs/Create.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <optional>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/NewFilePlacement.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint PVXCreateAfterAlloc("PVXCreateAfterAlloc",
                                 "PVXCreate: Delay 10 sec once after allocate inode but before log or write");
TriggerPoint PVXCreateForceAndKill("PVXCreateForceAndKill",
                                   "PVXCreate: Force log and kill daemon after spooling all log records");

namespace {

// A create gives up after this many restarts (a name that keeps coming
// and going between the lookup and the open): the last error.
const int maxCreatePasses = 10000;
// The answer to a change of a file system open without a log (EROFS).
const Errno E_NO_LOG_READ_ONLY = 30;

bool isDevice(uint32_t mode)
{
  return S_ISCHR(mode) || S_ISBLK(mode);
}

// The device number as the inode record logs it: major << 16 | minor of
// the number's low 16 bits, big-endian.
void devRecord(uint64_t rdev, char out[4])
{
  const uint32_t v = (static_cast<uint32_t>((rdev >> 8) & 0xFF) << 16) | static_cast<uint32_t>(rdev & 0xFF);
  StoreBe32(out, v);
}

// The inode map handed out an inode whose record is in use: the inode
// and its record's header in the error log.
void logInodeInUse(OpenFile *ofP)
{
  const int maxInodeImage = 4096;
  StripeGroup *sgP = ofP->sgP.get();
  char image[maxInodeImage];
  int len = Inode::getHeaderLen(&sgP->sgDesc) + 24;
  if (len > maxInodeImage || ofP->metadata.marshallInode(image, sizeof image) != E_OK)
    len = 0;
  LogFSError(FSErrInodeInUse, sgErrLogName(sgP), "4 v", static_cast<int>(ofP->getInodeNum()), image, len);
}

bool sameEntry(const FileUID &a, const FileUID &b)
{
  return a.inodeNum == b.inodeNum && a.gen.get() == b.gen.get();
}

// What a create is asked, and what its passes share.
struct CreateCall
{
  StripeGroup *sgP;
  const FileUID &dir;
  const char *name;
  int openFlags;
  const ext_cred_t *credP;
  int inodeStatus;
  uint32_t mode, umask;
  FileUID *newIdP;
  OpenFile **ofPP;
  OpenInstance **oiPP;
  int createFlags;
  unsigned *existedP;

  uint32_t type = 0;
  int fbCode = -1;
  LogFile *lfP = nullptr;
  bool device = false;
  char devVar[4] = {};
  uint16_t dev16 = 0;
  LogRecordType inodeType{};
  int inodeVarLen = 0;
  LogRecordType insType{};
  // The entry the last pass found and could not open.
  FileUID lastFound = FileUID::anyGeneration(-1);
  int64_t inodeLsn = 0;
};

// One pass: a new inode taken, it and the directory locked, the name
// looked up, then the entry and the inode made (or the file found opened).
struct CreatePass
{
  explicit CreatePass(StripeGroup *sgP) : ni{sgP} {}

  NsNewInode ni;
  FileUID newId;
  FSOperation dirOp, fileOp;
  OpenFile *dirOfP = nullptr, *newOfP = nullptr;
  OpenInstance *oiP = nullptr;
  LockTab lt;
  FileUID dirId;
  InstLTE *instP = nullptr;
  std::optional<NsReservations> rsv;
  bool prepared = false, finished = false, openExisting = false;
  int64_t insertLsn = 0;
  FileUID found;
  bool relock = true;
};

// The name exists: an entry that names the file the last pass could not
// open is damage; otherwise that file is opened (unless the create is
// exclusive).
void existingEntry(CreateCall &c, CreatePass &p, DirOp &dop, Errno *errP)
{
  dop.releaseAll();
  if (sameEntry(p.found, c.lastFound))
  {
    // The entry names a file that could not be opened twice.
    LogFSError(FSErrDirEntryConflict, sgErrLogName(c.sgP), "4 4 4 v", p.found.inodeNum, c.dir.inodeNum,
               static_cast<int>(p.found.gen.get()), c.name, static_cast<int>(strlen(c.name)));
    *errP = E_VALIDATE;
    return;
  }
  c.lastFound = p.found;
  *errP = (c.openFlags & CREATE_EXCL) ? E_EXIST : E_OK;
  p.openExisting = *errP == E_OK;
}

// The log space, the new file's placement and its inode prepared, the
// brackets of the entry's block and the inode begun.
Errno prepareNewFile(CreateCall &c, CreatePass &p, DirOp &dop, CachedDirFile &df, DirUpdateDesc *dudP,
                     uint32_t newMode, uint32_t accessAcl, uint32_t defaultAcl)
{
  const StripeGroupDesc &g = c.sgP->sgDesc;
  Errno err = p.rsv->reserve(c.insType, nsNameVarLen(c.name));
  if (err == E_OK)
    err = p.rsv->reserve(c.inodeType, c.inodeVarLen);
  if (err == E_OK && p.newOfP->firstoiP.get() != p.oiP)
    err = E_EXIST;
  FileMetadata &nm = p.newOfP->metadata;
  const HiResTime created = HiResTime::now();
  const uint32_t filesetId = static_cast<uint32_t>(p.ni.filesetId);
  // A new regular file's pool and replication come from the placement
  // policy; a policy that places it nowhere fails the create (244).
  int metaReplicas = g.defaultMetadataReplicas, dataReplicas = g.defaultDataReplicas, poolId = 0;
  if (err == E_OK && c.type == S_IFREG && c.inodeStatus == INODE_USERFILE && g.curFmtVersion >= 901)
    err = chooseNewFilePlacement(c.sgP, c.name, p.ni.uid, p.ni.gid, created.tv_sec, filesetId, &metaReplicas,
                                 g.defaultMaxMetadataReplicas, &dataReplicas, g.defaultMaxDataReplicas, &poolId);
  if (err == E_OK)
  {
    nm.clearFileAllocators();
    err = nm.createFilePrepare(c.fbCode, metaReplicas, g.defaultMaxMetadataReplicas, dataReplicas,
                               g.defaultMaxDataReplicas, poolId & 0xFFFF, filesetId, created, p.ni.uid, p.ni.gid,
                               c.inodeStatus, newMode | 0x2000000, c.device ? &c.dev16 : nullptr, accessAcl,
                               defaultAcl);
    p.prepared = err == E_OK;
  }
  if (err == E_OK)
  {
    p.newOfP->lastAllocLsn = p.ni.allocLsn;
    err = nsBeginEntryAndInode(dop, df, dudP, nm);
  }
  return err;
}

// The entry's and the inode's records logged (the entry first, the inode
// last: replay applies both or neither) and the entry applied.
Errno logNewFile(CreateCall &c, CreatePass &p, DirOp &dop, CachedDirFile &df, DirUpdateDesc *dudP, uint32_t newMode)
{
  FileMetadata &nm = p.newOfP->metadata;
  nm.createFileFinish(c.inodeStatus, 0);
  p.finished = true;
  const GenNum newGen = nm.getGeneration();
  p.newId.gen = Be32(newGen.get());
  p.newId.filesetId = p.ni.filesetId;
  Errno err = dop.logInsertDir(dudP, static_cast<uint32_t>(p.ni.ino), newMode, newGen, BeginCompoundRec,
                               &p.insertLsn, nullptr);
  if (err == E_OK)
  {
    p.rsv->consumed(c.insType);
    err = nsLogCreate(p.newOfP, c.inodeType, EndCompoundRec, c.inodeVarLen, c.devVar, &c.inodeLsn);
  }
  if (err == E_OK)
  {
    p.rsv->consumed(c.inodeType);
    err = dop.applyInsertDir(dudP);
  }
  if (err == E_OK)
  {
    p.newOfP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(c.inodeLsn);
    df.endUpdate(dudP, p.insertLsn, c.inodeLsn);
    nm.inodeLogger.endUpdate(p.insertLsn, c.inodeLsn, 1);
    nsKillPoint(PVXCreateForceAndKill, c.lfP, c.inodeLsn, __LINE__);
  }
  else
  {
    err = nsPanicAfterRecords(c.sgP, err, __LINE__);
    df.cancelUpdate(dudP);
    nm.inodeLogger.cancelUpdate();
  }
  return err;
}

// One round under the locks: true when the locks are to be taken or the
// directory looked up again.
bool createRound(CreateCall &c, CreatePass &p, Errno *errP)
{
  Errno &err = *errP;
  if (p.relock)
  {
    err = p.lt.lockAll(c.sgP);
    if (err != E_OK)
      return false;
    p.relock = false;
  }
  if (p.instP != nullptr)
    p.newOfP = p.oiP != nullptr ? p.oiP->ofP.get() : nullptr;
  LOGASSERT_TEXT(p.newOfP != nullptr, "fileOFP != NULL");
  if (!S_ISDIR(p.dirOfP->metadata.getMode()))
  {
    err = KovaErrno(ENOTDIR);
    return false;
  }
  err = p.ni.read(p.newOfP);
  if (err != E_OK)
  {
    if (p.ni.inUse)
      logInodeInUse(p.newOfP);
    return false;
  }
  LOGASSERT_TEXT(static_cast<uint32_t>(p.ni.ino) == p.newOfP->getInodeNum(), "inodeNum == fileOFP->getInodeNum()");
  p.ni.takeParent(p.dirOfP, c.credP);
  err = p.ni.chargeQuota();
  if (err != E_OK)
    return false;
  CachedDirFile df(&p.dirOp);
  DirOp dop(&df);
  const uint32_t fold = foldName(c.name);
  int needed = p.dirOp.lockmode;
  int64_t b = -1;
  DirUpdateDesc dud;
  err = dop.accessHashBucket(fold, &b, &needed);
  if (err == E_OK)
    err = dop.lookupDirEntry(c.name, fold, b, &p.found, &needed, nullptr);
  if (err == E_OK)
  {
    existingEntry(c, p, dop, errP);
    return false;
  }
  if (err == E_NOENT)
  {
    err = nsReadInode(p.dirOfP, c.dir.gen.get(), nsReadExactGen);
    if (err == E_OK)
      err = FileMetadata_iaccess(p.dirOfP, nsAccessWrite | nsAccessAddEntry, 2, c.credP);
  }
  uint32_t newMode = c.mode;
  uint32_t accessAcl = 0, defaultAcl = 0;
  if (err == E_OK && c.inodeStatus != INODE_RESERVED)
    err = FileMetadata_getAclParms(p.dirOfP, &newMode, c.umask, &accessAcl, &defaultAcl);
  if (err == E_OK)
    err = dop.prepInsertDir(c.name, fold, b, &dud, &needed, false);
  if (const NsInsertRetry r = nsRetryInsert(err, dop, p.lt, c.sgP, c.dir.inodeNum, needed, p.dirOp, p.relock);
      r != NsInsertRetry::proceed)
    return r == NsInsertRetry::again;
  if (err == E_OK)
    err = prepareNewFile(c, p, dop, df, &dud, newMode, accessAcl, defaultAcl);
  if (err == E_OK)
    err = logNewFile(c, p, dop, df, &dud, newMode);
  dop.releaseAll();
  return false;
}

// The new file handed out as asked: its open file, its instance.
void handOutNewFile(CreateCall &c, CreatePass &p)
{
  if (c.ofPP != nullptr)
  {
    p.dirOp.relAllLocks();
    *c.ofPP = p.fileOp.detachLockedFile();
  }
  if (p.instP != nullptr)
  {
    OpenInstance *mine = p.instP->extractOI();
    LOGASSERT_TEXT(mine != nullptr, "oiP != NULL");
    // A direct create's instance is direct as a direct open's is: its
    // transfers bypass the cache from the first write.
    if (c.openFlags & CREATE_DIRECT)
    {
      TRACE_X(TRACE_fs, 3, 0x43524543, "PVXCreate: direct I/O instance of inode %d", p.ni.ino);
      mine->flags |= OI_OPEND_DIRECT;
      __atomic_add_fetch(&mine->ofP.get()->dioCount, 1, __ATOMIC_SEQ_CST);
    }
    mine->handedOut = 1;
    *c.oiPP = mine;
  }
}

// The name exists: that file opened.  *retryP when it went meanwhile.
Errno openExistingFile(CreateCall &c, const FileUID &found, int pass, bool *retryP)
{
  FileUID id = found;
  OpenInstance *existingOI = nullptr;
  Errno err = PVXOpenAsCaller(c.sgP, &id, c.openFlags, c.credP, &existingOI, 0, 1);
  if (err == E_NOENT && pass + 1 < maxCreatePasses)
  {
    *retryP = true;
    return err;
  }
  if (err != E_OK)
    return err;
  // A create never opens a directory (the write and truncate opens of
  // one are refused before they change it).
  if (S_ISDIR(existingOI->ofP.get()->metadata.getMode()))
  {
    (void)existingOI->deleteOpenInstance();
    return KovaErrno(EISDIR);
  }
  if (c.oiPP != nullptr)
    *c.oiPP = existingOI;
  else
    (void)existingOI->deleteOpenInstance();
  if (c.newIdP != nullptr)
    *c.newIdP = id;
  if (c.existedP != nullptr)
    *c.existedP = 1;
  return E_OK;
}

// One pass; *retryP when another is to follow.
Errno createPass(CreateCall &c, int pass, bool *retryP)
{
  CreatePass p(c.sgP);
  Errno err = p.ni.alloc();
  if (err != E_OK)
    return err;
  if (PVXCreateAfterAlloc.goesOff())
  {
    TRACE_X(TRACE_fs, 1, 0x43524541, "Triggered delay for 10 second once after alloc inode");
    Thread::delayFor(HiResTime(10, 0), 0, "PVXCreateAfterAlloc");
  }
  p.newId = FileUID::anyGeneration(p.ni.ino, c.dir.snapId, c.dir.filesetId);
  p.dirId = c.dir;
  p.lt.add(new DirLTE(p.dirId, 2, lm_wf, &p.dirOp, &p.dirOfP, nsDirEntryFlags), LockTab::addPermanent);
  if (c.oiPP != nullptr)
  {
    p.instP = InstLTE::ILTECreate(p.newId, &p.fileOp, p.ni.allocLsn, oiCreateFile, &p.oiP, 0, nsNewInodeFlags);
    p.lt.add(p.instP, LockTab::addPermanent);
  }
  else
    p.lt.add(new FileLTE(p.newId, &p.fileOp, &p.newOfP, nsNewInodeFlags), LockTab::addPermanent);
  p.rsv.emplace(c.lfP);
  while (createRound(c, p, &err))
  {
  }

  p.rsv->releaseAll();
  if (err != E_OK || p.openExisting)
  {
    if (p.prepared && !p.finished)
      p.newOfP->metadata.createFileCancel();
    // A name that exists: the new inode goes back as if never taken.
    p.ni.giveBack(p.openExisting ? E_NOENT : err, 0);
    p.ni.ino = -1;
  }
  else
    p.ni.giveBack(E_OK, c.inodeLsn);
  if (err == E_OK && !p.openExisting)
    handOutNewFile(c, p);
  p.lt.releaseAll();
  if (!p.openExisting)
  {
    if (err == E_OK)
    {
      if (c.newIdP != nullptr)
        *c.newIdP = p.newId;
      if (c.createFlags & CREATE_NFS)
        err = nsForceLog(c.lfP, c.inodeLsn);
    }
    return err;
  }
  return openExistingFile(c, p.found, pass, retryP);
}

}  // namespace

Errno PVXCreate(StripeGroup *sgP, const FileUID &dir, const char *name, int openFlags, const ext_cred_t *credP,
                int inodeStatus, uint32_t mode, uint32_t umask, uint64_t rdev, FileUID *newIdP, OpenFile **ofPP,
                OpenInstance **oiPP, int createFlags, int recordSize, unsigned *existedP)
{
  if (existedP != nullptr)
    *existedP = 0;
  if (ofPP != nullptr)
    *ofPP = nullptr;
  if (oiPP != nullptr)
    *oiPP = nullptr;
  Errno err = checkEntryName(name);
  if (err != E_OK)
    return err;
  if (dir.inodeNum == -1 || (inodeStatus != INODE_USERFILE && inodeStatus != INODE_RESERVED))
    return E_INVAL;
  if (dir.snapId != 0)
    return E_SNAPSHOT_CHANGE;
  // Record-oriented files are not built: refused rather than made plain.
  if (recordSize != 0)
    return KovaErrno(ENOSYS);
  CreateCall c{sgP, dir, name, openFlags, credP, inodeStatus, mode, umask, newIdP, ofPP, oiPP, createFlags, existedP};
  c.type = mode & S_IFMT;
  if (c.type != S_IFREG && c.type != S_IFCHR && c.type != S_IFBLK && c.type != S_IFIFO && c.type != S_IFSOCK)
    return E_INVAL;
  err = GetFblockSize(sgP->sgDesc.subblocksPerFullBlock, &c.fbCode);
  if (err != E_OK)
    return err;
  c.lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(sgP->fsP.get() != nullptr, "fsP != NULL");
  // A file system open without a log (a restricted mount) takes no
  // change: refused as read-only, whoever asks.
  if (c.lfP == nullptr)
    return E_NO_LOG_READ_ONLY;

  c.device = isDevice(mode);
  if (c.device)
    devRecord(rdev, c.devVar);
  c.dev16 = static_cast<uint16_t>(rdev & 0xFFFF);
  c.inodeType = c.device ? MknodCreateLogRec : FileCreateLogRec;
  c.inodeVarLen = c.device ? 4 : 0;
  c.insType = nsInsertRecType(sgP);

  for (int pass = 0;; pass++)
  {
    bool retry = false;
    err = createPass(c, pass, &retry);
    if (!retry)
      return err;
  }
}
