// The creation of a file in a directory (Create.h).
#include "qx/fs/Create.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/Inode.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/PolicyFile.h"
#include "qx/fs/fserrlog.h"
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
  const uint32_t type = mode & S_IFMT;
  if (type != S_IFREG && type != S_IFCHR && type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK)
    return E_INVAL;
  const StripeGroupDesc &g = sgP->sgDesc;
  int fbCode = -1;
  err = GetFblockSize(g.subblocksPerFullBlock, &fbCode);
  if (err != E_OK)
    return err;
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(sgP->fsP.get() != nullptr, "fsP != NULL");
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");

  const bool device = isDevice(mode);
  char devVar[4] = {};
  if (device)
    devRecord(rdev, devVar);
  const uint16_t dev16 = static_cast<uint16_t>(rdev & 0xFFFF);
  const LogRecordType inodeType = device ? MknodCreateLogRec : FileCreateLogRec;
  const int inodeVarLen = device ? 4 : 0;
  const LogRecordType insType = nsInsertRecType(sgP);
  FileUID lastFound = FileUID::anyGeneration(-1);
  int64_t inodeLsn = 0;

  for (int pass = 0;; pass++)
  {
    NsNewInode ni{sgP};
    err = ni.alloc();
    if (err != E_OK)
      return err;
    if (PVXCreateAfterAlloc.goesOff())
    {
      TRACE_X(TRACE_fs, 1, 0x43524541, "Triggered delay for 10 second once after alloc inode");
      Thread::delayFor(HiResTime(10, 0), 0, "PVXCreateAfterAlloc");
    }
    FileUID newId = FileUID::anyGeneration(ni.ino, dir.snapId, dir.filesetId);

    FSOperation dirOp, fileOp;
    OpenFile *dirOfP = nullptr, *newOfP = nullptr;
    OpenInstance *oiP = nullptr;
    LockTab lt;
    FileUID dirId = dir;
    lt.add(new DirLTE(dirId, 2, lm_wf, &dirOp, &dirOfP, nsDirEntryFlags), LockTab::addPermanent);
    InstLTE *instP = nullptr;
    if (oiPP != nullptr)
    {
      instP = InstLTE::ILTECreate(newId, &fileOp, ni.allocLsn, oiCreateFile, &oiP, 0, nsNewInodeFlags);
      lt.add(instP, LockTab::addPermanent);
    }
    else
      lt.add(new FileLTE(newId, &fileOp, &newOfP, nsNewInodeFlags), LockTab::addPermanent);
    NsReservations rsv(lfP);
    bool prepared = false, finished = false, openExisting = false;
    int64_t insertLsn = 0;
    FileUID found;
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
      if (instP != nullptr)
        newOfP = oiP != nullptr ? oiP->ofP.get() : nullptr;
      LOGASSERT_TEXT(newOfP != nullptr, "fileOFP != NULL");
      if (!S_ISDIR(dirOfP->metadata.getMode()))
      {
        err = KovaErrno(ENOTDIR);
        break;
      }
      err = ni.read(newOfP);
      if (err != E_OK)
      {
        if (ni.inUse)
          logInodeInUse(newOfP);
        break;
      }
      LOGASSERT_TEXT(static_cast<uint32_t>(ni.ino) == newOfP->getInodeNum(), "inodeNum == fileOFP->getInodeNum()");
      ni.takeParent(dirOfP, credP);
      err = ni.chargeQuota();
      if (err != E_OK)
        break;
      CachedDirFile df(&dirOp);
      DirOp dop(&df);
      const uint32_t fold = foldName(name);
      int needed = dirOp.lockmode;
      int64_t b = -1;
      DirUpdateDesc dud;
      err = dop.accessHashBucket(fold, &b, &needed);
      if (err == E_OK)
        err = dop.lookupDirEntry(name, fold, b, &found, &needed, nullptr);
      if (err == E_OK)
      {
        dop.releaseAll();
        if (sameEntry(found, lastFound))
        {
          // The entry names a file that could not be opened twice.
          LogFSError(FSErrDirEntryConflict, sgErrLogName(sgP), "4 4 4 v", found.inodeNum, dir.inodeNum,
                     static_cast<int>(found.gen.get()), name, static_cast<int>(strlen(name)));
          err = E_VALIDATE;
          break;
        }
        lastFound = found;
        err = (openFlags & CREATE_EXCL) ? E_EXIST : E_OK;
        openExisting = err == E_OK;
        break;
      }
      if (err == E_NOENT)
      {
        err = nsReadInode(dirOfP, dir.gen.get(), nsReadExactGen);
        if (err == E_OK)
          err = FileMetadata_iaccess(dirOfP, nsAccessWrite | nsAccessAddEntry, 2, credP);
      }
      uint32_t newMode = mode;
      uint32_t accessAcl = 0, defaultAcl = 0;
      if (err == E_OK && inodeStatus != INODE_RESERVED)
        err = FileMetadata_getAclParms(dirOfP, &newMode, umask, &accessAcl, &defaultAcl);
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
        err = rsv.reserve(inodeType, inodeVarLen);
      if (err == E_OK && newOfP->firstoiP.get() != oiP)
        err = E_EXIST;
      FileMetadata &nm = newOfP->metadata;
      const HiResTime created = HiResTime::now();
      const uint32_t filesetId = static_cast<uint32_t>(ni.filesetId);
      // A new regular file's pool and replication come from the placement
      // policy; a policy that places it nowhere fails the create (244).
      int metaReplicas = g.defaultMetadataReplicas, dataReplicas = g.defaultDataReplicas, poolId = 0;
      if (err == E_OK && type == S_IFREG && inodeStatus == INODE_USERFILE && g.curFmtVersion >= 901)
        err = selectStoragePoolPolicy(sgP, name, ni.uid, ni.gid, created.tv_sec, filesetId, &metaReplicas,
                                      g.defaultMaxMetadataReplicas, &dataReplicas, g.defaultMaxDataReplicas, &poolId);
      if (err == E_OK)
      {
        nm.clearFileAllocators();
        err = nm.createFilePrepare(fbCode, metaReplicas, g.defaultMaxMetadataReplicas, dataReplicas,
                                   g.defaultMaxDataReplicas, poolId & 0xFFFF, filesetId, created, ni.uid, ni.gid,
                                   inodeStatus, newMode | 0x2000000, device ? &dev16 : nullptr, accessAcl, defaultAcl);
        prepared = err == E_OK;
      }
      if (err == E_OK)
      {
        newOfP->lastAllocLsn = ni.allocLsn;
        err = nsBeginEntryAndInode(dop, df, &dud, nm);
      }
      if (err != E_OK)
      {
        dop.releaseAll();
        break;
      }
      nm.createFileFinish(inodeStatus, 0);
      finished = true;
      const GenNum newGen = nm.getGeneration();
      newId.gen = Be32(newGen.get());
      newId.filesetId = ni.filesetId;
      // The entry first, the inode last: replay applies both or neither.
      err = dop.logInsertDir(&dud, static_cast<uint32_t>(ni.ino), newMode, newGen, BeginCompoundRec, &insertLsn,
                             nullptr);
      if (err == E_OK)
      {
        rsv.consumed(insType);
        err = nsLogCreate(newOfP, inodeType, EndCompoundRec, inodeVarLen, devVar, &inodeLsn);
      }
      if (err == E_OK)
      {
        rsv.consumed(inodeType);
        err = dop.applyInsertDir(&dud);
      }
      if (err == E_OK)
      {
        newOfP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(inodeLsn);
        df.endUpdate(&dud, insertLsn, inodeLsn);
        nm.inodeLogger.endUpdate(insertLsn, inodeLsn, 1);
        nsKillPoint(PVXCreateForceAndKill, lfP, inodeLsn, __LINE__);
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

    rsv.releaseAll();
    if (err != E_OK || openExisting)
    {
      if (prepared && !finished)
        newOfP->metadata.createFileCancel();
      // A name that exists: the new inode goes back as if never taken.
      ni.giveBack(openExisting ? E_NOENT : err, 0);
      ni.ino = -1;
    }
    else
      ni.giveBack(E_OK, inodeLsn);
    if (err == E_OK && !openExisting)
    {
      if (ofPP != nullptr)
      {
        dirOp.relAllLocks();
        *ofPP = fileOp.detachLockedFile();
      }
      if (instP != nullptr)
      {
        OpenInstance *mine = instP->extractOI();
        LOGASSERT_TEXT(mine != nullptr, "oiP != NULL");
        // A direct create's instance is direct as a direct open's is: its
        // transfers bypass the cache from the first write.
        if (openFlags & CREATE_DIRECT)
        {
          TRACE_X(TRACE_fs, 3, 0x43524543, "PVXCreate: direct I/O instance of inode %d", ni.ino);
          mine->flags |= OI_OPEND_DIRECT;
          __atomic_add_fetch(&mine->ofP.get()->dioCount, 1, __ATOMIC_SEQ_CST);
        }
        mine->handedOut = 1;
        *oiPP = mine;
      }
    }
    lt.releaseAll();
    if (!openExisting)
    {
      if (err == E_OK)
      {
        if (newIdP != nullptr)
          *newIdP = newId;
        if (createFlags & CREATE_NFS)
          err = nsForceLog(lfP, inodeLsn);
      }
      return err;
    }

    // The name exists: open that file.
    FileUID id = found;
    OpenInstance *existingOI = nullptr;
    err = PVXOpenAsCaller(sgP, &id, openFlags, credP, &existingOI, 0, 1);
    if (err == E_NOENT && pass + 1 < maxCreatePasses)
      continue;
    if (err != E_OK)
      return err;
    // A create never opens a directory (the write and truncate opens of
    // one are refused before they change it).
    if (S_ISDIR(existingOI->ofP.get()->metadata.getMode()))
    {
      (void)existingOI->deleteOpenInstance();
      return KovaErrno(EISDIR);
    }
    if (oiPP != nullptr)
      *oiPP = existingOI;
    else
      (void)existingOI->deleteOpenInstance();
    if (newIdP != nullptr)
      *newIdP = id;
    if (existedP != nullptr)
      *existedP = 1;
    return E_OK;
  }
}
