// The phase driver of one check (Fsck.h): the reserved files first, the
// allocation passes of each storage pool, the inode map, the prompting
// pass with the file system open for the check, the directory part, the
// replication indicators, the deletion of fatal inodes, then the
// statistics and the verdict.
#include <stdio.h>

#include <algorithm>
#include <new>
#include <string>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/RestoreControl.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pfsck/BlockSegmentCache.h"
#include "qx/pfsck/CheckInodesWork.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/FsckInodeMap.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/InodeSegmentCache.h"
#include "qx/pfsck/ParallelFsck.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// Tests hold an online pass between its scan and its map compare, to
// have a node mount and allocate while no scan can see what it writes.
TriggerPoint holdFsckMapCompare("holdFsckMapCompare",
                                "An online pass waits before its map compare while armed, until the check is ended");

struct PoolPass
{
  int poolId;
  const char *name;
  int nRegions;
  int64_t bytesPerRegion;
};

// The storage pools of the passes: pool 0 alone before pools existed.
int passPools(StripeGroup *sgP, PoolPass *outP, int room)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.curFmtVersion <= 900 || d.poolDataP == nullptr)
  {
    outP[0] = {0, "system", d.nAllocRegions, static_cast<int64_t>(d.nSegmentsPerRegion) * d.bytesPerAllocSegment};
    return 1;
  }
  int n = 0;
  for (int i = 0; i < d.maxSGPoolItems && n < room; i++)
  {
    const SGPoolData &p = d.poolDataP[i];
    if (p.poolStatus == PoolNotInUse)
      continue;
    outP[n++] = {i, p.poolNameP != nullptr ? p.poolNameP : "", p.nAllocRegions,
                 static_cast<int64_t>(p.nSegmentsPerRegion) * p.bytesPerAllocSegment};
  }
  return n;
}

// The snapshot a restore comes from, by its name, or by its id when the
// record gives none.
std::string restoreName(StripeGroup *sgP, SGSnapId id)
{
  SGSnapInfo info{};
  if (sgP->getSnapItemViaId(id, &info) == E_OK && info.snapDirNameP != nullptr && info.snapDirNameP[0] != '\0')
    return info.snapDirNameP;
  char buf[32];
  snprintf(buf, sizeof buf, "Id %d", static_cast<int>(id));
  return buf;
}

}  // namespace

Errno Fsck::checkRegions(CheckPhase phase, int poolId, int lowRegion, int highRegion, int startInode, int endInode,
                         NodeAddr owner)
{
  if (!(owner == sgP->myAddr))
  {
    Errno err = subblockMapP->init(poolId, lowRegion, highRegion, 0);
    if (err == E_OK)
      err = inodeMapP->iInit(startInode, endInode);
    if (err != E_OK)
      return err;
  }
  CheckInodesWork work(sgP, sock);
  work.init(this, nThreads, startInode, endInode, -1, phase, descP->inodesPerBlock);
  return work.start(nThreads);
}

// One pool's allocation passes: code 0, or the code to stop with.
int Fsck::poolPasses(int poolId, const char *poolName, int total, int64_t bytesPerRegion, Errno *errP,
                     int *lastDupCountP)
{
  if (regionsAsked > 0)
  {
    // The count asked for (-xr), which the construction found to fit.
    regionsPerPass = regionsAsked;
  }
  else if (memAvailPerPass > 0 && bytesPerRegion > 0)
  {
    const int64_t r = memAvailPerPass / bytesPerRegion;
    regionsPerPass = r > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(r);
  }
  if (regionsPerPass <= 0 && total > 0)
  {
    // Not even one region of the pool fits the memory of a pass: refused
    // here, as the pass loop would make no progress.
    (void)rprintf(RemoteStderr, FsckMsgSet, 214,
                  "Insufficient free pagepool memory available for use by bxfsck.\nFile system check would need "
                  "a minimum available\npagepool memory of %lld bytes.  The currently available\nmemory for use "
                  "by bxfsck is %lld bytes.\n",
                  static_cast<long long>(bytesPerRegion), static_cast<long long>(memAvailPerPass));
    setFsckStatus(FsckUncorrectable);
    *errP = E_NOMEM;
    return 4;
  }
  for (int low = 0; low < total; low += regionsPerPass)
  {
    const int high = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(low) + regionsPerPass - 1, total - 1));
    if (regionsPerPass < total)
      (void)rprintf(RemoteStdout, FsckMsgSet, 229, "Regions %d to %d of total %d in storage pool \"%s\".\n", low,
                    high, total, poolName);
    Errno err = subblockMapP->init(poolId, low, high, 1);
    if (err != E_OK)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 180, "Unable to complete inode scan.\n");
      *errP = err;
      return 4;
    }
    if ((fsckFlags & FsckOnline) != 0)
    {
      const int code = onlinePass(poolId, low, high, errP);
      if (code != 0)
        return code;
      continue;
    }
    if ((err = scanPass(PhaseAllocScan, poolId, low, high)) != E_OK)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 180, "Unable to complete inode scan.\n");
      *errP = err;
      return 4;
    }
    if ((err = checkAndFixBlockMap(poolId)) != E_OK)
    {
      *errP = err;
      return 8;
    }
    if (dupFragListP->getUsed() != *lastDupCountP || (fsckFlags & FsckFirstRefScan) != 0)
    {
      dupFragListP->clearRefs();
      (void)rprintf(RemoteStdout, FsckMsgSet, 187, "Checking for the first reference to a duplicate fragment.\n");
      *lastDupCountP = dupFragListP->getUsed();
      if ((err = scanPass(PhaseFirstRef, poolId, low, high)) != E_OK)
      {
        (void)rprintf(RemoteStderr, FsckMsgSet, 180, "Unable to complete inode scan.\n");
        *errP = err;
        return 9;
      }
    }
  }
  return 0;
}

int Fsck::onlineProblems()
{
  int n = 0;
  for (int k = 0; InodeProblem *pP = problemListP->getByIndex(k); k++)
    if (pP->errors.isError())
      n++;
  return n;
}

// An inode whose tree the online scan could not follow may only have had
// its newest indirect blocks in a node's log when its window was locked
// (an inode written just before the lock names them).  Each such inode
// is checked again after every node wrote what it holds, a few times;
// what stays is a fault.  Nothing is counted twice.
Errno Fsck::recheckOnlineProblems()
{
  const int Rounds = 3;
  for (int round = 0; round < Rounds && onlineProblems() > 0; round++)
  {
    Errno err = AllocMsgQueues::FakeSyncAllNodes(sgP);
    if (err != E_OK)
      return err;
    __atomic_store_n(&stats.suppress, 1, __ATOMIC_SEQ_CST);
    for (int k = 0; InodeProblem *pP = problemListP->getByIndex(k); k++)
    {
      if (!pP->errors.isError() || pP->snapId != 0)
        continue;
      const int iNum = static_cast<int>(pP->iNum);
      pP->init(iNum, 0, pP->status);
      if ((err = checkInodeRange(iNum, iNum, PhaseAllocScan)) != E_OK)
        break;
    }
    __atomic_store_n(&stats.suppress, 0, __ATOMIC_SEQ_CST);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

// One online pass: the mounting nodes report what they allocate in the
// pass's regions while the inodes are scanned, every report is in before
// the map compare, and the reporting ends however the pass ends.
int Fsck::onlinePass(int poolId, int low, int high, Errno *errP)
{
  Errno err = bcastAllocCheckBegin(poolId, low, high);
  if (err != E_OK)
  {
    // A start some nodes took is undone on every node: the terminate,
    // which a node that refused the start (it holds no table) takes as
    // well, carries the start's error.
    (void)bcastAllocCheckTerminate(static_cast<uint32_t>(err));
    (void)rprintf(RemoteStderr, FsckMsgSet, 28, "Unable to broadcast allocation messages.\n");
    *errP = err;
    return 3;
  }
  int code = 0;
  if ((err = scanPass(PhaseAllocScan, poolId, low, high)) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 180, "Unable to complete inode scan.\n");
    code = 4;
  }
  if (code == 0 && (err = recheckOnlineProblems()) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 180, "Unable to complete inode scan.\n");
    code = 4;
  }
  if (code == 0 && onlineProblems() > 0)
  {
    setFsckStatus(FsckUncorrectable);
    if ((fsckFlags & FsckNoChanges) == 0)
      code = 5;
  }
  if (code == 0 && holdFsckMapCompare.goesOffStanding())
  {
    while (holdFsckMapCompare.isEnabled() && (err = checkTerminated()) == E_OK)
      Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdFsckMapCompare trigger");
    if (err != E_OK)
      code = 4;
  }
  if (code == 0 && (err = AllocMsgQueues::FakeSyncAllNodes(sgP)) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 28, "Unable to broadcast allocation messages.\n");
    code = 6;
  }
  if (code == 0 && (err = checkAndFixBlockMap(poolId)) != E_OK)
    code = 7;
  const Errno endErr = bcastAllocCheckEnd();
  if (endErr != E_OK)
  {
    // A node that did not take the end would go on reporting to a check
    // that has moved on, and refuse the next check's start while it holds
    // this pass's table: the terminate, which a node without a table
    // takes as well, drops it everywhere.
    (void)bcastAllocCheckTerminate(static_cast<uint32_t>(endErr));
  }
  if (code == 0 && endErr != E_OK)
  {
    // Nodes left reporting to a check that has moved on: the pass's
    // result is not one to trust either.
    (void)rprintf(RemoteStderr, FsckMsgSet, 28, "Unable to broadcast allocation messages.\n");
    err = endErr;
    code = 3;
  }
  *errP = err;
  return code;
}

Errno Fsck::scanPass(CheckPhase phase, int poolId, int low, int high)
{
  if (singleINum != -1)
    return checkInodeRange(singleINum, singleINum, phase);
  // The scan in steps over this node and the other nodes of the check.
  return parallelP->doCheckRegions(phase, poolId, low, high, nInodes, descP->inodesPerBlock, fsckFlags, nThreads,
                                   nOtherNodes, otherNodesP);
}

// Steps 9 to 15: the passes, the inode map, the file system opened, the
// prompting pass.  Code 0, or the code to stop with.
int Fsck::inodePart(Errno *errP, bool *openedP)
{
  (void)rprintf(RemoteStdout, FsckMsgSet, 20, "Checking inodes\n");
  PoolPass pools[FsckDiskInfo::MaxPools];
  const int nPools = passPools(sgP, pools, FsckDiskInfo::MaxPools);
  int lastDupCount = 0;
  for (int i = 0; i < nPools; i++)
  {
    int code = poolPasses(pools[i].poolId, pools[i].name, pools[i].nRegions, pools[i].bytesPerRegion, errP,
                          &lastDupCount);
    if (code != 0)
      return code;
  }
  if ((fsckFlags & FsckOnline) != 0)
  {
    // The online check ends with the allocation passes.
    if ((fsckFlags & FsckNoChanges) != 0)
      (void)promptInodeProblems(PhaseAllocScan, 0, 0);
    printStats();
    maskFsckStatus(FsckEndedEarly);
    return 10;
  }
  (void)rprintf(RemoteStdout, FsckMsgSet, 24, "Checking inode map file\n");
  if ((*errP = checkAndFixInodeMap()) != E_OK)
    return 11;
  return 0;
}

int Fsck::openAndPrompt(Errno *errP, bool *openedP)
{
  if ((*errP = createNewLogs()) != E_OK)
    return 12;
  // The map caches let go of the map files they opened themselves while
  // the file system was closed; once it is open they work through its
  // files.
  blockSegCacheP->closePool();
  delete inodeSegCacheP;
  inodeSegCacheP = nullptr;
  // Without the log: the first repair opens it.
  Errno err = PVXOpenFS(sgP, OpenForOffLineFSCK, 1, sock);
  const Errno cacheErr = reopenMapCaches();
  if (err == E_OK && cacheErr != E_OK)
  {
    *openedP = true;
    (void)rprintf(RemoteStderr, FsckMsgSet, 1, "Error creating internal storage.\n");
    *errP = cacheErr;
    return 13;
  }
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 92, "File system could not be opened for maintenance.\n");
    *errP = err;
    return 13;
  }
  *openedP = true;
  repairLogPending = (fsckFlags & FsckNoChanges) == 0;
  if ((*errP = makePendingLogs()) != E_OK)
    return 12;
  // The records are read through the file system's own fileset file,
  // which only the open gives the check.
  if ((*errP = initFilesetMetadata()) != E_OK)
    return 200;
  if ((*errP = readFilesetMetadata(1)) != E_OK)
    return 201;
  if ((*errP = promptInodeProblems(PhaseAllocScan, 0, 0)) != E_OK)
    return 14;
  if ((*errP = checkOrFixFilesetRootInodes()) != E_OK)
    return 202;
  return 0;
}

// The file system closed at the end: the map caches first let go of its
// map files, so that nothing of the check holds it open.
void Fsck::closeForCheck()
{
  __atomic_store_n(&repairLogPending, false, __ATOMIC_RELEASE);
  blockSegCacheP->closePool();
  delete inodeSegCacheP;
  inodeSegCacheP = nullptr;
  if (threadInfoP != nullptr)
    threadInfoP->reinit();
  Errno err = PVXCloseFSForFsck(sgP);
  if (err != E_OK)
  {
    (void)printErrnoMsg(sock, err, sgP);
    setFsckStatus(FsckDamageLeft);
  }
}

Errno Fsck::reopenMapCaches()
{
  Errno err = E_OK;
  inodeSegCacheP = new (std::nothrow) InodeSegmentCache(sgP, inode0.find(0), fsckFlags & FsckOnline,
                                                        fsckFlags & FsckNoChanges, &err);
  if (inodeSegCacheP == nullptr)
    return E_NOMEM;
  return err;
}

Errno Fsck::dirPass(CheckPhase phase, int snapId)
{
  CheckInodesWork work(sgP, sock);
  work.init(this, nThreads, 0, nInodes - 1, snapId, phase, descP->inodesPerBlock);
  return work.start(nThreads);
}

// Steps 17 to 23: the two directory passes, each with its prompting pass,
// the circles of parents, the descriptor's references to the reserved
// files and their contents, the log list, the filesets and the link
// counts.
int Fsck::directoryPart(Errno *errP)
{
  const int snapId = inode0.snapIdAt(0);
  (void)rprintf(RemoteStdout, FsckMsgSet, 21, "Checking directories and files\n");
  if ((*errP = dirPass(PhaseDirScan1, snapId)) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 181, "Unable to complete directory scan.\n");
    return 15;
  }
  if ((*errP = reconcileFilesetMetadata()) != E_OK)
    return 203;
  if ((*errP = promptInodeProblems(PhaseDirScan1, 0, 0)) != E_OK)
    return 16;
  if ((*errP = dirPass(PhaseDirScan2, snapId)) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 181, "Unable to complete directory scan.\n");
    return 17;
  }
  if ((*errP = promptInodeProblems(PhaseDirScan2, 0, 0)) != E_OK)
    return 18;
  (void)checkAndFixCycles(snapId);
  (void)rprintf(RemoteStdout, FsckMsgSet, 22, "Checking log files\n");
  if (snapId == 0)
    (void)checkAndFixLogPtr();
  if ((*errP = checkTerminated()) != E_OK)
    return 19;
  (void)rprintf(RemoteStdout, FsckMsgSet, 23, "Checking extended attributes file\n");
  (void)checkAndFixXAttrPtr(snapId);
  if (snapId == 0)
    (void)checkAndFixXAttr();
  if ((*errP = checkTerminated()) != E_OK)
    return 20;
  if (snapId == 0)
    (void)checkAndFixBlockMapPtr(0);
  (void)rprintf(RemoteStdout, FsckMsgSet, 211, "Checking allocation summary file\n");
  (void)checkAndFixSumFilePtr(snapId);
  if (descP->curFmtVersion > 900)
  {
    (void)rprintf(RemoteStdout, FsckMsgSet, 216, "Checking policy file\n");
    (void)checkAndFixPolicyFilePtr(snapId);
    if (snapId == 0)
      (void)checkAndFixPolicyFile();
  }
  if (descP->curFmtVersion > 901)
  {
    (void)rprintf(RemoteStdout, FsckMsgSet, 225, "Checking filesets metadata\n");
    checkAndFixFilesets(snapId);
  }
  (void)rprintf(RemoteStdout, FsckMsgSet, 26, "Checking file reference counts\n");
  (void)checkAndFixLinkAndOrphans(snapId);
  if ((fsckFlags & FsckVeryVerbose) != 0)
    dumpDirCheckArray(sock, snapId);
  return snapshotDirectories(errP);
}

int Fsck::begin(const char *fsName, const NodeAddr *nodesP, int nNodes, int startPhase)
{
  otherNodesP = nodesP;
  nOtherNodes = nodesP != nullptr && nNodes > 0 ? nNodes : 0;
  setFsckStatus(FsckEndedEarly);
  int code = 0;
  Errno err = E_OK;
  bool opened = false;
  (void)rprintf(RemoteStdout, FsckMsgSet, 19, "Checking \"%s\"\n", fsName);
  if (needNewLogs)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 7,
                  "Log recovery failed.  In order to continue, the old logs\nmust be removed and new logs must be "
                  "created.\n");
    if (getAnswer(FsckMsgSet, 8, "Create new logs? ") == 0)
    {
      setFsckStatus(FsckDamageLeft);
      (void)rprintf(RemoteStderr, FsckMsgSet, 10, "Unable to continue.\n");
      return printExit(E_OK, 1);
    }
  }
  if ((fsckFlags & FsckVerbose) != 0)
    dump(sock);
  if ((fsckFlags & FsckVeryVerbose) != 0)
    diskInfoP->dump(sock);
  do
  {
    // An online check is its allocation passes alone, whatever phase is
    // asked to start with.
    if (startPhase != PhaseDirectory || (fsckFlags & FsckOnline) != 0)
    {
      if ((err = phaseZero()) != E_OK)
      {
        code = 2;
        break;
      }
      if ((err = checkForRestore()) != E_OK)
      {
        code = 100;
        break;
      }
      if ((err = initFilesetMetadata()) != E_OK)
      {
        code = 200;
        break;
      }
      if ((code = inodePart(&err, &opened)) != 0)
        break;
    }
    if ((code = openAndPrompt(&err, &opened)) != 0)
      break;
    if (singleINum == -1 && (code = directoryPart(&err)) != 0)
      break;
    (void)rprintf(RemoteStdout, FsckMsgSet, 27, "Checking file system replication status\n");
    (void)checkAndFixSGRepFlags();
    if ((err = checkTerminated()) != E_OK)
    {
      code = 22;
      break;
    }
    fixFatalInodes();
    printStats();
    maskFsckStatus(FsckEndedEarly);
  } while (false);
  if (opened)
    closeForCheck();
  if ((fsckFlags & FsckVerbose) != 0)
  {
    problemListP->dump(sock, 1);
    dupFragListP->dump(sock);
  }
  return printExit(err, code);
}

Errno Fsck::phaseZero()
{
  // The reserved files of a mounted file system are the file system's
  // own to keep.
  if ((fsckFlags & FsckOnline) != 0)
    return E_OK;
  Errno err = checkInodeRange(0, 4, PhaseReserved);
  if (err != E_OK)
    return err;
  PoolPass pools[FsckDiskInfo::MaxPools];
  const int nPools = passPools(sgP, pools, FsckDiskInfo::MaxPools);
  for (int i = 0; i < nPools && descP->curFmtVersion > 900 && descP->poolDataP != nullptr; i++)
  {
    const int mapInode = descP->poolDataP[pools[i].poolId].allocMapInode;
    if (pools[i].poolId == 0 || mapInode <= 1 || mapInode >= nInodes)
      continue;
    if ((err = checkInodeRange(mapInode, mapInode, PhaseReserved)) != E_OK)
      return err;
  }
  Errno result = E_OK;
  static const struct
  {
    int msgNo;
    const char *text;
  } access[5] = {{12, "Error accessing inode file.\n"},
                 {0, nullptr},
                 {14, "Error accessing inode allocation map file.\n"},
                 {15, "Error accessing root directory.\n"},
                 {182, "Error accessing access control list file.\n"}};
  for (int k = 0; k <= 4; k++)
  {
    InodeProblem *pP = problemListP->findProblem(k, 0, 1);
    if (pP == nullptr)
      continue;
    if (k == 0 && pP->errors.isFatal())
    {
      setFsckStatus(FsckUncorrectable);
      (void)rprintf(RemoteStderr, FsckMsgSet, 12, "Error accessing inode file.\n");
      return E_INVAL;
    }
    if (!pP->errors.isError())
      continue;
    if (access[k].text != nullptr)
      (void)rprintf(RemoteStderr, FsckMsgSet, access[k].msgNo, "%s", access[k].text);
    if (k == INODENUM_BLOCKALLOC_FILE)
      (void)rprintf(RemoteStderr, FsckMsgSet, 228, "Error accessing allocation map file for storage pool \"%s\".\n",
                    "system");
    // The ACL file is repaired or made again by the prompting pass, which
    // must be reached: it alone does not stop a repairing check.
    if ((fsckFlags & FsckNoChanges) == 0 && k != INODENUM_ACLDATA_FILE)
    {
      setFsckStatus(FsckUncorrectable);
      result = E_INVAL;
    }
  }
  return result;
}

Errno Fsck::checkForRestore()
{
  SGSnapId id = 0;
  if (sgP->isBeingRestored(&id))
  {
    const std::string name = restoreName(sgP, id);
    (void)rprintf(RemoteStderr, FsckMsgSet, 190,
                  "The file system is being restored by snapshot %s.\nThis may leave the directory structure "
                  "inconsistent making many files unreachable.\n",
                  name.c_str());
    if (getAnswer(FsckMsgSet, 191, "Do you wish to continue? ") == 0)
    {
      setFsckStatus(FsckDamageLeft);
      return E_INVAL;
    }
    if (getAnswer(FsckMsgSet, 192, "Do you wish to mark the snapshot restore as complete? ") != 0)
    {
      RepDiskAddr noAddr;
      Errno err = sgP->setSnapItem(id, SnapValid, noAddr, nullptr, -1);
      if (err != E_OK)
      {
        (void)rprintf(RemoteStderr, FsckMsgSet, 193, "Update to snapshot %s failed, error %d.\n", name.c_str(),
                      static_cast<int>(err));
        return err;
      }
      noteRepair();
    }
  }
  sgP->descMutex.acquire();
  const bool offlineRestore = (descP->resIdFlags & RESTORE_STARTED) != 0;
  sgP->descMutex.release();
  if (offlineRestore)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 194,
                  "The file system is being restored from an offline backup.\nThis may leave the directory "
                  "structure inconsistent making many files unreachable.\n");
    if (getAnswer(FsckMsgSet, 191, "Do you wish to continue? ") == 0)
    {
      setFsckStatus(FsckDamageLeft);
      return E_INVAL;
    }
    if (getAnswer(FsckMsgSet, 195, "Do you wish to mark the offline restore as complete? ") != 0)
    {
      sgP->descMutex.acquire();
      descP->resIdFlags &= ~RESTORE_STARTED;
      sgP->descMutex.release();
      Errno err = writeSGDescAndBcast(sgP, 0);
      if (err != E_OK)
      {
        (void)rprintf(RemoteStderr, FsckMsgSet, 196, "Update to stripe group descriptor failed, error %d.\n",
                      static_cast<int>(err));
        return err;
      }
      noteRepair();
    }
  }
  return E_OK;
}
