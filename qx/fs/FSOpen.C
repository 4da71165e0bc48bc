// Opening a file system for a purpose: the join through the manager when
// it is needed, then, one builder at a time, every piece the purpose
// needs that no earlier open built.
#include "qx/fs/FSOpen.h"

#include <errno.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/acl/AclDataFile.h"
#include "qx/fs/FilesetKernelLookup.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/FSOpenCalls.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/RecLock/RecLockHooks.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGHooks.h"
#include "qx/stripe/SGOpen.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

// Defined below, with the walk over every reserved file.
template <class Fn>
Errno forEachInodeFile(StripeGroup *sgP, Fn fn);

QuotaClientCalls quotaClientCalls = {nullptr, nullptr};

namespace {

const int MsgSet = 8;
const int LogOpenBuffers = 3;
const int LogOpenBufferBytes = 65536;
// The inode allocation map's reserved file.
const int InodeAllocMapInode = 2;
// The first format version with fileset metadata.
const int FilesetMetadataFmtVersion = 902;
const int MaxMountNodes = 4096;
// How long an open waits for the regions' recovery reports of a new
// allocation manager (a 4 GiB file system takes well under a second).
const uint32_t AllocRecoveryWaitSeconds = 30;

// The purposes that build no allocation set, inode map or inode-file
// allocator and never create the fileset metadata.
bool buildsNoAllocation(int what)
{
  return what == OpenForRestrictedMount || what == OpenForDebug;
}

bool isManagerNode(StripeGroup *sgP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  return mgrP != nullptr && mgrP->isSGMgr();
}

// The manager data's own log group: its index (-1 none) and address.
int assignedLogIndex(StripeGroup *sgP)
{
  return sgP->sgMgrDataP != nullptr ? sgP->sgMgrDataP->logGroupNum : -1;
}

// The recovery log: 224 when the assigned address is not usable,
// the open's error with the file system panicked.
Errno openRecoveryLog(StripeGroup *sgP, int logIndex)
{
  const RepDiskAddr addr = sgP->sgMgrDataP->logGroupDA;
  if (!addr.isOK())
    return 224;
  auto *lfP = new LogFile();
  if (lfP == nullptr)
    return E_NOMEM;
  Errno err = lfP->openForAppend(sgP, logIndex, addr, LogOpenBuffers, LogOpenBufferBytes);
  if (err != E_OK)
  {
    delete lfP;
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return err;
  }
  sgP->logFileP = lfP;
  if (SGAllocSet *setP = sgP->allocSetP.get())
    setP->setLogFile(lfP);
  if (FileSystem *fsP = sgP->fsP.get(); fsP != nullptr && fsP->inodeMapP != nullptr)
    fsP->inodeMapP->lfP = lfP;
  return E_OK;
}

// A repair that lost unreplicated metadata leaves the file system usable
// in restricted mode: a snapshot whose inode file was lost (226) then
// stays closed, with a line saying so, instead of failing the open of the
// whole file system.  The offline check passes over a snapshot without an
// open inode file, and the manager's recovery and the commands go on
// without it too: the deletion of such a snapshot is the way back to a
// file system every open accepts, and what needs the snapshot fails on
// its own.  Read-only and read-write mounts and the restore fail on it,
// naming it: writes of the active file system would copy into such a
// snapshot.
bool passesLostSnapshots(OpenFSForWhat what)
{
  return what != OpenForROMount && what != OpenForRWMount && what != OpenForRestoreFS;
}

// Every snapshot's inode file not open yet opened, one lost passed over:
// *lostP counts them, *firstP is the first.  With the "LowLevelMetadata
// mutex" held.
Errno openSnapshots(StripeGroup *sgP, int *lostP, SGSnapId *firstP)
{
  *lostP = 0;
  *firstP = -1;
  return sgP->openSnapshotFiles(lostP, firstP);
}

// The inode file's first open: snapshots lost said on the console (a
// mount's terminal shows only what a failed mount printed) and to the
// command when the purpose goes on without them.
Errno openSnapshotsFirst(StripeGroup *sgP, OpenFSForWhat what, int msgDest)
{
  int lost = 0;
  SGSnapId firstLost = -1;
  const Errno err = openSnapshots(sgP, &lost, &firstLost);
  if (err != E_OK || lost == 0)
    return err;
  const char *fmt = "Attention: %d snapshot(s) of %s cannot be opened: their metadata has been lost (the first: "
                    "Snapshot Id %d).\n";
  if (passesLostSnapshots(what))
    (void)cprintf(msgDest, 0, 0, fmt, lost, sgP->getFullName(), static_cast<int>(firstLost));
  consprintf(stdout, fmt, lost, sgP->getFullName(), static_cast<int>(firstLost));
  return E_OK;
}

// Any open after the inode file's: 226 for a purpose that does not pass
// over a lost snapshot while one is left, whichever open first met it.
Errno refuseLostSnapshots(StripeGroup *sgP, OpenFSForWhat what, int msgDest)
{
  if (passesLostSnapshots(what))
    return E_OK;
  int lost = 0;
  SGSnapId firstLost = -1;
  sgP->llMetadataMutex.acquire();
  const Errno err = openSnapshots(sgP, &lost, &firstLost);
  sgP->llMetadataMutex.release();
  if (err != E_OK || lost == 0)
    return err;
  (void)eprintf(msgDest, 0, 0,
                "Snapshot Id %d of %s cannot be opened: its metadata has been lost.  Mount the file system with -o "
                "rs, or delete the snapshot.\n",
                static_cast<int>(firstLost), sgP->getFullName());
  return E_DATA_LOST;
}

// The inode file, with the "LowLevelMetadata mutex" held by the
// caller; *mutexHeldP cleared when this releases it.
Errno openInodeFile(StripeGroup *sgP, FileSystem *fsP, OpenFSForWhat what, int msgDest)
{
  if (isManagerNode(sgP))
    sgP->llLockMask = 0;
  Errno err = E_OK;
  LLOpenFile *fileP = LLOpenFile::New(sgP, &err);
  if (fileP == nullptr)
    return err != E_OK ? err : E_NOMEM;
  if (err != E_OK)
  {
    delete fileP;
    return err;
  }
  fsP->inodeFileP = fileP;
  err = fileP->open(0, 0, sgP->sgDesc.inodeSize, nullptr);
  if (err != E_OK)
  {
    if (err == E_DATA_LOST)
      (void)eprintf(msgDest, MsgSet, 169, "Unable to access vital system metadata. File system corrupted.\n");
    else
      (void)eprintf(msgDest, MsgSet, 168,
                    "Unable to access vital system metadata. Too many disks are unavailable.\n");
    delete fileP;
    fsP->inodeFileP = nullptr;
    return 228;
  }
  return openSnapshotsFirst(sgP, what, msgDest);
}

// The largest replication factor, from the inode file when the
// descriptor records none.
Errno recordMaxReplicas(StripeGroup *sgP, LLOpenFile *inodeFileP)
{
  if (sgP->sgDesc.maxAllowedReplicas != 0)
    return E_OK;
  sgP->descMutex.acquire();
  sgP->sgDesc.maxAllowedReplicas = inodeFileP->maxMetadataReplicas;
  sgP->sgDesc.qxchfsVersion++;
  Errno err = writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  return err;
}

// Bytes of one allocation segment of the system pool.
int32_t systemPoolSegmentBytes(const StripeGroupDesc &d)
{
  int32_t regions, segs, segBytes;
  SGAllocSet::poolMapGeometry(d, 0, &regions, &segs, &segBytes);
  return segBytes;
}

// The allocation set over every pool with a map file: each
// pool's map with its allocation-map file opened over the inode file and
// its regions cached in the node's table of allocation regions.
Errno buildAllocSet(StripeGroup *sgP, FileSystem *fsP)
{
  auto *setP = new (std::nothrow) SGAllocSet(sgP);
  if (setP == nullptr)
    return E_NOMEM;
  const StripeGroupDesc &d = sgP->sgDesc;
  LogFile *lfP = sgP->logFileP.get();
  Errno err = setP->openAllocMap(0, lfP, fsP->inodeFileP);
  if (d.curFmtVersion > 900 && d.poolDataP != nullptr)
    for (int i = 1; err == E_OK && i < d.maxSGPoolItems && i < MaxAllocPools; i++)
      if ((d.poolDataP[i].poolId & 0xFFFF) == i && d.poolDataP[i].poolStatus != PoolNotInUse)
      {
        err = setP->openAllocMap(d.poolDataP[i].poolId, lfP, fsP->inodeFileP);
        // A creation of a pool's map that ended after the descriptor named
        // the inode may have left no file there: that pool has no map
        // until its creation runs again and takes the inode up.
        if (err != E_OK && err != E_NOMEM && d.poolDataP[i].poolStatus == PoolBeingAdded)
          err = E_OK;
      }
  if (err != E_OK)
  {
    delete setP;
    return err;
  }
  SharedHashTab *cacheP = gblFS() != nullptr ? gblFS()->AllocRegionHTP.get() : nullptr;
  for (SGAllocMap *mapP : setP->poolMapP)
    if (mapP != nullptr && mapP->regionCacheP == nullptr)
      mapP->regionCacheP = cacheP;
  fsP->blockAllocFileP = setP->getLLFileP(0);
  sgP->allocSetP = setP;
  (void)fsOpenCalls.initAllocMsgs(sgP);
  return E_OK;
}

// The inode allocation map over its reserved file.
Errno buildInodeMap(StripeGroup *sgP, FileSystem *fsP)
{
  Errno err = E_OK;
  LLOpenFile *mapFileP = fsP->inodeAllocFileP;
  if (mapFileP == nullptr)
  {
    mapFileP = LLOpenFile::New(sgP, &err);
    if (mapFileP == nullptr)
      return E_NOMEM;
    if (err == E_OK)
    {
      mapFileP->inode0FileP = fsP->inodeFileP;
      err = mapFileP->open(InodeAllocMapInode, 0,
                           IAllocCalcBytesPerSegment(sgP->sgDesc.imapLayout.nBitsPerSegment), nullptr);
    }
    if (err != E_OK)
    {
      delete mapFileP;
      return err;
    }
    fsP->inodeAllocFileP = mapFileP;
  }
  auto *mapP = new (std::nothrow) SGInodeMap();
  if (mapP == nullptr)
    return E_NOMEM;
  err = mapP->build(sgP, sgP->logFileP.get(), mapFileP);
  if (err != E_OK)
  {
    delete mapP;
    return err;
  }
  // The map reports its segments' counts to the file system's server.
  mapP->serverP = fsP->allocMgrServerP;
  if (mapP->serverP != nullptr)
    mapP->serverP->imP = mapP;
  fsP->inodeMapP = mapP;
  // From now on the module's statfs counts free inodes.
  __atomic_store_n(&sgP->statInodeMgr, 1, __ATOMIC_RELAXED);
  return E_OK;
}

// The fileset metadata.
Errno openFilesetMetaOnce(StripeGroup *sgP, FileSystem *fsP, int what, int msgDest)
{
  Errno err = E_OK;
  FilesetMetadata *fmP = fsP->filesetMetaP;
  if (fmP != nullptr && !fmP->mdFileOpen)
    err = fmP->openMetadataFile(-1);
  else if (fmP == nullptr && !buildsNoAllocation(what))
    err = FilesetMetadata::openFilesetMetadata(sgP, fsP->inodeFileP, 0, 0);
  else if (fmP == nullptr && what == OpenForRestrictedMount)
  {
    // A restricted mount reads the file the descriptor names, as any
    // mount does (the open only reads; it creates nothing): without it
    // such a file system could never be mounted so.  None named is said
    // below.
    err = FilesetMetadata::openFilesetMetadata(sgP, fsP->inodeFileP, 0, 0);
    if (err == E_NOENT)
      err = E_OK;
  }
  if (err != E_OK)
    return err;
  fmP = fsP->filesetMetaP;
  // The debugger reads the disks below the file layer: on a file system
  // no node has open it works without the fileset metadata.
  if (fmP == nullptr && what == OpenForDebug)
    return E_OK;
  if (fmP == nullptr)
  {
    // These purposes do not create the fileset metadata, yet the file
    // system has some: it must be open already.
    (void)eprintf(msgDest, -1, -1, "The fileset metadata of %s is not open; %s cannot open it.\n",
                  sgP->getFullName(), OpenFSForWhatName(what));
    return 19;
  }
  if (fmP->headerIsStale)
    err = fmP->readHeader();
  return err;
}

// The offline check, and the recovery before it, open a file system whose
// fileset metadata file may be missing or unreadable: the check reads the
// records itself, reports what it cannot read and makes a new file on
// consent.
Errno openFilesetMeta(StripeGroup *sgP, FileSystem *fsP, int what, int msgDest)
{
  const bool forCheck = what == OpenForOffLineFSCK || what == OpenNoLogForOffLineFSCK ||
                        (what == OpenForRecovery && sgP->sgMgrDataP != nullptr &&
                         sgP->sgMgrDataP->offlineFsckActive != 0);
  if (!forCheck)
    return openFilesetMetaOnce(sgP, fsP, what, msgDest);
  (void)openFilesetMetaOnce(sgP, fsP, what, -1);
  return E_OK;
}

// A file system's stripe group id and block size, for the page pool's
// mount list.
void fileSystemInfo(FileSystem *fsP, DiskUID *uidP, int *blockSizeP)
{
  StripeGroup *sgP = fsP->sgP.get();
  *uidP = sgP != nullptr ? sgP->sgUid : DiskUID{};
  *blockSizeP = sgP != nullptr ? sgP->sgDesc.fullBlockSize : 0;
}

// The stripe group's last use closes through this layer; the page pool's
// mount list learns a file system's id and block size from its stripe
// group.
struct CloseHooks
{
  CloseHooks()
  {
    StripeGroup::closeFSPrepareP = PVXCloseFSPrepare;
    StripeGroup::closeFSFinishP = PVXCloseFSFinish;
    StripeGroup::closeLogP = PVXCloseLog;
    fsInfoHookP = fileSystemInfo;
  }
} closeHooks;

// The manager's recovery opens the file system and writes its allocation
// through this layer.
struct RecoveryCalls
{
  RecoveryCalls()
  {
    sgMgrFSCalls.openFS = [](StripeGroup *sgP, int what, unsigned noLog, int msgDest) {
      return PVXOpenFS(sgP, static_cast<OpenFSForWhat>(what), noLog, msgDest);
    };
    sgMgrFSCalls.completeFilesetOps = PVXCompleteFilesetOps;
    sgMgrFSCalls.filesetOpsLeft = PVXFilesetOpsLeft;
    sgMgrFSCalls.openLog = PVXOpenLogForFsck;
    sgMgrFSCalls.flushIAlloc = [](StripeGroup *sgP) {
      FileSystem *fsP = sgP->fsP.get();
      return fsP != nullptr && fsP->inodeMapP != nullptr ? fsP->inodeMapP->flushIAlloc() : E_OK;
    };
    sgMgrFSCalls.flushAllocSet = [](StripeGroup *sgP) {
      SGAllocSet *setP = sgP->allocSetP.get();
      if (setP == nullptr)
        return E_OK;
      return setP->forEachPool(nullptr, fShared, true, [](SGAllocMap *mapP) { return mapP->flush(); });
    };
    sgMgrFSCalls.initAllocServerData = [](StripeGroup *sgP) {
      FileSystem *fsP = sgP->fsP.get();
      if (fsP == nullptr || fsP->inodeMapP == nullptr || fsP->inodeMapP->serverP == nullptr)
        return E_OK;
      return fsP->inodeMapP->serverP->initServerDataStructures(1);
    };
    sgMgrFSCalls.wakeAllocMgrWaiters = [](StripeGroup *sgP) {
      SGAllocSet *setP = sgP->allocSetP.get();
      if (setP != nullptr)
        setP->signalAllocMgrChange(0);
    };
    sgMgrFSCalls.stopInodePrefetches = InodePrefetchInstance::StopAllPrefetchesForSG;
    sgMgrFSCalls.resetRecordLocks = [](StripeGroup *sgP) {
      if (recLockResetFileSystemP != nullptr)
        recLockResetFileSystemP(sgP);
    };
    sgMgrFSCalls.updateReservedFiles = updateReservedFilesMetadata;
    sgMgrFSCalls.takeoverInvalidate = [](StripeGroup *sgP, const NodeIncarnation &newMgr) {
      (void)forEachInodeFile(sgP, [&newMgr](LLOpenFile *fileP, int32_t, int32_t) {
        fileP->invalidateIndCache(newMgr);
        return E_OK;
      });
    };
    sgMgrFSCalls.takeoverClearSetLocks = [](StripeGroup *sgP, const NodeIncarnation &newMgr) {
      // A file whose lock the new manager does not hold keeps its state.
      (void)forEachInodeFile(sgP, [&newMgr](LLOpenFile *fileP, int32_t, int32_t) {
        (void)fileP->ClearSetLock(newMgr);
        return E_OK;
      });
    };
    sgMgrFSCalls.getLLMigrateRange = getLLMigrateRange;
    sgMgrFSCalls.aclFileOpen = [](StripeGroup *sgP) {
      FileSystem *fsP = sgP->fsP.get();
      return fsP != nullptr && fsP->aclDataFileP != nullptr;
    };
    sgMgrFSCalls.aclGarbageCollector = [](StripeGroup *sgP) {
      FileSystem *fsP = sgP->fsP.get();
      auto *aclP = fsP != nullptr ? static_cast<AclDataFile *>(fsP->aclDataFileP) : nullptr;
      return aclP != nullptr ? aclP->garbageCollector() : E_NOENT;
    };
    sgMgrFSCalls.updateOrInvalidateAclData = AclDataFile::UpdateOrInvalidateAclData;
    sgMgrFSCalls.startAllocManager = startAllocManager;
    sgMgrFSCalls.notifyAllocManager = notifyAllocManager;
    sgMgrFSCalls.stopAllocManagers = [](StripeGroup *sgP) {
      FileSystem *fsP = sgP->fsP.get();
      if (fsP != nullptr && fsP->inodeMapP != nullptr && fsP->inodeMapP->serverP != nullptr)
        fsP->inodeMapP->serverP->deallocISSI();
      (void)stopAllocManager(sgP);
      waitForStoppedAllocManager(sgP);
    };
  }
} recoveryCalls;

Errno realJoin(StripeGroup *sgP, int what, int wantsLog, int *statsDeliveredP, allocStatCounters *statsP, int msgDest)
{
  return sgP->SGMount(what, wantsLog, statsDeliveredP, statsP, msgDest);
}

}  // namespace

FSOpenJoin fsOpenJoin = {realJoin};

void resetFSOpenJoin()
{
  fsOpenJoin.SGMount = realJoin;
}

// The inode files of the mounted file system with their inode number (0)
// and snapshot id: the active file system's, then each snapshot's.  The
// first error of fn ends the walk.
template <class Fn>
Errno forEachInodeFile(StripeGroup *sgP, Fn fn)
{
  FileSystem *fsP = sgP->fsP.get();
  if (!sgP->mountedHere || fsP == nullptr)
    return E_OK;
  Errno err = fsP->inodeFileP != nullptr ? fn(fsP->inodeFileP, 0, 0) : E_OK;
  StripeGroupDesc &d = sgP->sgDesc;
  sgP->descMutex.acquire();
  for (int i = 0; err == E_OK && i < d.nSGSnapItems && d.snapDataP != nullptr; i++)
    if (LLOpenFile *fP = d.snapDataP[i].snapInode0FileP.get(); fP != nullptr)
      err = fn(fP, 0, d.snapDataP[i].snapId);
  sgP->descMutex.release();
  return err;
}

// Every reserved file of the mounted file system that may be locked or
// moved by the manager, with its inode number and snapshot id: the inode
// files, each pool's allocation map file and the inode allocation file.
// The first error of fn ends the walk.
template <class Fn>
Errno forEachReservedFile(StripeGroup *sgP, Fn fn)
{
  FileSystem *fsP = sgP->fsP.get();
  if (!sgP->mountedHere || fsP == nullptr)
    return E_OK;
  Errno err = forEachInodeFile(sgP, fn);
  StripeGroupDesc &d = sgP->sgDesc;
  if (err == E_OK && (d.curFmtVersion <= 900 || d.poolDataP == nullptr))
    err = fsP->blockAllocFileP != nullptr ? fn(fsP->blockAllocFileP, 1, 0) : E_OK;
  else if (SGAllocSet *setP = sgP->allocSetP.get(); err == E_OK && setP != nullptr)
    for (int p = 0; err == E_OK && p < d.maxSGPoolItems; p++)
      if (d.poolDataP[p].poolId >= 0 && d.poolDataP[p].poolStatus != PoolNotInUse)
        if (LLOpenFile *fP = setP->getLLFileP(d.poolDataP[p].poolId); fP != nullptr)
          err = fn(fP, d.poolDataP[p].allocMapInode, 0);
  if (err == E_OK && fsP->inodeMapP != nullptr && fsP->inodeMapP->llFileP != nullptr)
    err = fn(fsP->inodeMapP->llFileP, InodeAllocMapInode, 0);
  return err;
}

void getLLMigrateRange(StripeGroup *sgP, LLMigrateRange *mrP)
{
  const uint64_t none = ~0ull;
  *mrP = LLMigrateRange{none, -1, 0, 0, 0};
  (void)forEachReservedFile(sgP, [mrP, none](LLOpenFile *fileP, int32_t inodeNum, int32_t snapId) {
    int64_t from = 0, to = 0;
    if (!fileP->getLLMigrateRange(&from, &to))
      return E_OK;
    // One migration at a time on a node.
    LOGASSERT_TEXT(mrP->inodeNum == none, "mrP->inodeNum == INVALID_INODE_NUMBER");
    *mrP = LLMigrateRange{static_cast<uint64_t>(inodeNum), snapId, 0, from, to};
    return E_OK;
  });
}

Errno updateReservedFilesMetadata(StripeGroup *sgP, const LLMigrateRange &range)
{
  return forEachReservedFile(sgP, [sgP, &range](LLOpenFile *fileP, int32_t inodeNum, int32_t snapId) {
    if (range.inodeNum != static_cast<uint64_t>(inodeNum) || range.snapId != snapId)
      return fileP->updateOrInvalidateMetadata(0, 0, 0);
    // The range came from the node that was migrating: its blocks lie in
    // one level-1 block of the file, or the report is wrong.
    const int64_t n = range.toBlock - range.fromBlock;
    if (range.fromBlock < 0 || n <= 0 || n >= fileP->dataBlocksPerIndirectBlock ||
        range.fromBlock / fileP->dataBlocksPerIndirectBlock != (range.toBlock - 1) / fileP->dataBlocksPerIndirectBlock)
    {
      consprintf(stdout, "File system %s: the interrupted migration of blocks %lld to %lld of inode %d cannot be "
                 "recovered: they do not lie in one indirect block\n", sgP->getName(),
                 static_cast<long long>(range.fromBlock), static_cast<long long>(range.toBlock), inodeNum);
      return E_INVAL;
    }
    return fileP->updateOrInvalidateMetadata(LLIMAddrsUpdated, range.fromBlock, range.toBlock);
  });
}

const char *OpenFSForWhatName(int what)
{
  switch (what)
  {
    case OpenForRecovery: return "OpenForRecovery";
    case OpenForROMount: return "OpenForROMount";
    case OpenForRWMount: return "OpenForRWMount";
    case OpenForRestrictedMount: return "OpenForRestrictedMount";
    case OpenForMgmnt: return "OpenForMgmnt";
    case OpenNoLog: return "OpenNoLog";
    case OpenNoLogForOffLineFSCK: return "OpenNoLogForOffLineFSCK";
    case OpenForOffLineFSCK: return "OpenForOffLineFSCK";
    case OpenForRestoreFS: return "OpenForRestoreFS";
    case OpenForOffLineFSCKHelper: return "OpenForOffLineFSCKHelper";
    case OpenForDebug: return "OpenForDebug";
    default: return "OpenFSForUNKNOWN";
  }
}

bool isMountPurpose(int what)
{
  return what == OpenForROMount || what == OpenForRWMount || what == OpenForRestrictedMount;
}

bool openWantsLog(int what, unsigned noLog)
{
  if (noLog != 0)
    return false;
  return what == OpenForRecovery || what == OpenForROMount || what == OpenForRWMount || what == OpenForMgmnt ||
         what == OpenForOffLineFSCK || what == OpenForRestoreFS;
}

Errno (*fsOpenInstallPolicyP)(StripeGroup *sgP) = nullptr;

namespace {

Errno openAclDataFile(StripeGroup *sgP, FileSystem *fsP)
{
  // Only this open puts a file system's ACL data file in place.
  auto *aclP = static_cast<AclDataFile *>(fsP->aclDataFileP);
  if (aclP == nullptr)
  {
    if ((aclP = new (std::nothrow) AclDataFile(sgP)) == nullptr)
      return E_NOMEM;
    fsP->aclDataFileP = aclP;
  }
  Errno err = aclP->initAclFile();
  if (err == E_OK)
    fsP->dataBytesPerAclBlock = aclP->dataBytesPerBlock();
  return err;
}

}  // namespace

Errno (*fsOpenAclFileP)(StripeGroup *sgP, FileSystem *fsP) = openAclDataFile;

Errno PVXOpenLogForFsck(StripeGroup *sgP)
{
  (void)sgP->openCloseLock.acquireShared();
  sgP->openCloseLock.upgradeToWeakExcl();
  Errno err = E_OK;
  if (sgP->logFileP.isNull() && assignedLogIndex(sgP) != -1)
    err = openRecoveryLog(sgP, assignedLogIndex(sgP));
  sgP->openCloseLock.releaseWeakExcl();
  return err;
}

Errno PVXOpenFS(StripeGroup *sgP, OpenFSForWhat what, unsigned noLog, int msgDest)
{
  // Opens share the open lock; the purpose decides the join and the log.
  const bool mountPurpose = isMountPurpose(what);
  auto *statsP = new (std::nothrow) allocStatCounters();
  if (statsP == nullptr)
    return E_NOMEM;
  (void)sgP->openCloseLock.acquireShared();
  const bool wantsLog = openWantsLog(what, noLog);

  // The join, decided again after another thread's join.
  Errno err = E_OK;
  bool joined = false;
  int statsDelivered = 0;
  if (what != OpenNoLogForOffLineFSCK && what != OpenForOffLineFSCK)
    for (;;)
    {
      err = E_OK;
      bool join = mountPurpose || sgP->sgDesc.curFmtVersion == 0 || (wantsLog && assignedLogIndex(sgP) == -1) ||
                  (tokensInUse() && sgP->tokenDomainP.isNull());
      if (!join)
        break;
      err = fsOpenJoin.SGMount(sgP, what, wantsLog, &statsDelivered, statsP, msgDest);
      if (err == E_INPROGRESS)
        continue;
      if (err == E_OK)
        joined = true;
      break;
    }

  bool weakExcl = false;
  bool llMutexHeld = false;
  bool startedAllocMgr = false;
  bool aclPending = false;
  bool quotaPending = false;
  FileSystem *fsP = nullptr;
  if (err != E_OK)
    goto release;

  // The stripe group and the file system's record, opened once.
  sgP->openCloseLock.upgradeToWeakExcl();
  weakExcl = true;
  {
    int flags = OpenSGReadDesc;
    if (mountPurpose || isManagerNode(sgP))
      flags |= OpenSGListUnavailable;
    if ((err = sgP->openSG(msgDest, flags)) != E_OK)
      goto release;
  }
  fsP = sgP->fsP.get();
  if (fsP == nullptr)
  {
    fsP = FileSystem::newFileSystem(sgP);
    if (fsP == nullptr)
    {
      err = E_NOMEM;
      goto release;
    }
    if (PagePoolP != nullptr)
      PagePoolP->updateMountList(fsP, 1, 1);
  }

  if (wantsLog && sgP->logFileP.isNull() && assignedLogIndex(sgP) != -1)
    if ((err = openRecoveryLog(sgP, assignedLogIndex(sgP))) != E_OK)
      goto release;

  if (fsP->inodeFileP == nullptr)
  {
    sgP->llMetadataMutex.acquire();
    llMutexHeld = true;
    if ((err = openInodeFile(sgP, fsP, what, msgDest)) != E_OK)
      goto release;
    sgP->llMetadataMutex.release();
    llMutexHeld = false;
    if ((err = recordMaxReplicas(sgP, fsP->inodeFileP)) != E_OK)
      goto release;
  }
  if ((err = refuseLostSnapshots(sgP, what, msgDest)) != E_OK)
    goto release;

  // The system pool's geometry (the pool record's on formats with
  // pools) comes from disk: refused rather than asserted.
  if (systemPoolSegmentBytes(sgP->sgDesc) <= 0)
  {
    err = E_VALIDATE;
    goto release;
  }

  // The file system manager's node runs the allocation manager.
  if (sgP->allocManagerP.isNull() && isManagerNode(sgP) && what != OpenForRestrictedMount && what != OpenNoLog &&
      what != OpenNoLogForOffLineFSCK && what != OpenForDebug)
  {
    if ((err = startAllocManager(sgP)) != E_OK)
      goto release;
    startedAllocMgr = true;
  }

  if (!buildsNoAllocation(what))
  {
    if (sgP->allocSetP.isNull() && (err = buildAllocSet(sgP, fsP)) != E_OK)
      goto release;
    if (fsP->inodeMapP == nullptr && (err = buildInodeMap(sgP, fsP)) != E_OK)
      goto release;
  }

  if (sgP->sgDesc.curFmtVersion >= FilesetMetadataFmtVersion &&
      (err = openFilesetMeta(sgP, fsP, what, msgDest)) != E_OK)
    goto release;

  // The inode file allocates through the set; a client starts from the manager's counts.
  if (!buildsNoAllocation(what))
  {
    SGAllocSet *setP = sgP->allocSetP.get();
    if (!isManagerNode(sgP) && statsDelivered && setP != nullptr &&
        (err = fsOpenCalls.setAllocStatCounters(setP, statsP)) != E_OK)
      goto release;
    if ((err = fsP->inodeFileP->useAllocator(setP)) != E_OK)
      goto release;
  }

  // The ACL file and the quota client wait until the open lock is released.
  if (!sgP->beingFormatted && (what == OpenForROMount || what == OpenForRWMount || what == OpenForRestrictedMount ||
                               what == OpenForMgmnt || what == OpenNoLog || what == OpenForRestoreFS))
  {
    aclPending = true;
  }
  {
    char value[256];
    if (parseOptions(sgP->mountOptionsP.get(), "quota", value, sizeof value) != nullptr &&
        (what == OpenForROMount || what == OpenForRWMount || what == OpenForMgmnt || what == OpenNoLog))
      quotaPending = true;
  }

release:
  if (llMutexHeld)
    sgP->llMetadataMutex.release();
  if (weakExcl)
    sgP->openCloseLock.releaseWeakExcl();
  else
    sgP->openCloseLock.releaseShared();

  // A join that installed an online check's new routing table on a file
  // system open here: what its cached files hold in memory is reported
  // to the check now that no lock is held (the report asks the manager).
  // A report that fails stays due for the check's fake sync, which then
  // fails the check's compare rather than the open.
  if (err == E_OK)
    (void)AllocMsgQueues::reportAfterJoin(sgP);
  // A newly started allocation manager recovers its regions.
  if (err == E_OK && startedAllocMgr && !sgP->isOfflineFsckRunning() && what != OpenNoLogForOffLineFSCK &&
      what != OpenForOffLineFSCK && what != OpenForOffLineFSCKHelper)
    err = recoverAllocManager(sgP, 0);
  // A new manager's totals start from the summary files (or from 0
  // without one) and take in the regions as the nodes report them: a
  // mount returns once they did, so that its first statfs shows the free
  // space there is, not a part of it.  (The file system manager's own
  // open, which starts the manager, goes on meanwhile: the inode
  // server's count follows it.)  Past the limit the figures grow into
  // place as before.
  if (err == E_OK && (what == OpenForRWMount || what == OpenForROMount) && !sgP->allocManagerP.isNull() &&
      !waitForAllocRecovery(sgP, HiResTime(AllocRecoveryWaitSeconds, 0)))
    (void)eprintf(msgDest, -1, -1, "The free space of %s is still being counted; df shows it once it is.\n",
                  sgP->getFullName());
  if (err == E_OK && quotaPending)
  {
    err = quotaClientCalls.start != nullptr ? quotaClientCalls.start(sgP) : KovaErrno(ENOSYS);
    if (err == E_ALREADY_REGISTERED)
      err = E_OK;
  }
  if (err == E_OK && aclPending)
  {
    err = fsOpenAclFileP(sgP, fsP);
  }
  // A read-write mount places its new files by the installed policy.
  if (err == E_OK && what == OpenForRWMount && !sgP->beingFormatted && sgP->sgDesc.curFmtVersion > 900 &&
      fsOpenInstallPolicyP != nullptr)
    err = fsOpenInstallPolicyP(sgP);

  // A failed open leaves the file system it joined and says why.
  if (err != E_OK)
  {
    if (mountPurpose && joined)
      (void)sgServices.SGUmount(sgP, 0);
    if (FileSystem *p = sgP->fsP.get(); p != nullptr && PagePoolP != nullptr)
      PagePoolP->updateMountList(p, 0, 1);
    if (err == 247)
      (void)eprintf(msgDest, MsgSet, 176, "No more than %d nodes can mount a file system.\n", MaxMountNodes);
    (void)eprintf(msgDest, MsgSet, 137, "Failed to open %s.\n", sgP->getFullName());
    (void)printErrnoMsg(msgDest, err, sgP);
  }
  delete statsP;
  return err;
}
