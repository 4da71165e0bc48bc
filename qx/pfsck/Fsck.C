// Construction, tear-down and reinitialisation of the check object
// (Fsck.h); its output and questions are in FsckOutput.C, its dumps in
// FsckDump.C.
#include "qx/pfsck/Fsck.h"

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pfsck/BlockSegmentCache.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/pfsck/FsckInodeMap.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/InodeSegmentCache.h"
#include "qx/pfsck/ParallelFsck.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName CmdSocketWatcherThread = 17;  // "Cmd Socket Watcher"

}  // namespace

Fsck::Fsck(int cmdSock, StripeGroup *sgP_, int flags, const char *scratchDir, unsigned isWorker_,
           unsigned needNewLogs_, int nThreads_, NodeAddr cmdNode_, Errno *errP, int regionsAsked, int singleINum_,
           int windowBytes)
  : sgP(sgP_), descP(&sgP_->sgDesc), fsckFlags(static_cast<unsigned>(flags)), sock(cmdSock),
    needNewLogs(static_cast<int>(needNewLogs_)), nThreads(nThreads_), singleINum(singleINum_), cmdNode(cmdNode_),
    isWorker(isWorker_)
{
  this->regionsAsked = regionsAsked > 0 ? regionsAsked : 0;
  *errP = construct(scratchDir, isWorker_, windowBytes, regionsAsked);
}

Errno Fsck::construct(const char *scratchDir, unsigned worker, int windowBytes, int regionsAsked)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP == nullptr)
    return E_INVAL;
  Errno err = mgrP->setFsckCreated(this, 1);
  if (err != E_OK)
    return err;
  fsckCreated = 1;

  const StripeGroupDesc &d = *descP;
  const int sectorSize = d.sectorSize > 0 ? d.sectorSize : 512;
  nDisks = d.nDiskDataItems;
  sectorsPerSubblock = d.sectorsPerSubblock;
  bytesPerSubblock = sectorSize * d.sectorsPerSubblock;
  sectorsPerIndBlock = d.sectorsPerIndBlock;
  subblocksPerBlock = d.subblocksPerFullBlock;
  subblocksPerIndBlock = d.subblocksPerIndBlock;
  nInodes = d.nInodes;
  inodeSize = d.inodeSize;
  nInodeRegions = d.imapLayout.nRegions;
  maxInodesPerSegment = getMaxInodesPerSegment(sgP, FsckInodeAllocMap);
  segmentsPerIRegion = d.nSegmentsPerIRegion;
  if (d.curFmtVersion < 6)
    bytesPerISegment = (maxInodesPerSegment * 2 + 31) / 32 * 4 + 40;
  else
    bytesPerISegment = d.subblockSize * d.subblocksPerIAllocMapBlock;

  if ((err = openInodeFiles()) != E_OK)
    return err;
  int64_t maxBlockMapNeed = 0;
  if ((err = memoryBudget(regionsAsked, worker, &maxBlockMapNeed)) != E_OK)
    return err;
  if ((err = buildParts(maxBlockMapNeed)) != E_OK)
    return err;
  if (inodeSize <= 0 || inodeSize % sectorSize != 0)
    return E_INVAL;
  if (!worker && (fsckFlags & FsckOnline) == 0 && (err = makeDirCheckArray(scratchDir, windowBytes)) != E_OK)
    return err;

  parallelP = new (std::nothrow) ParallelFsck(this, sgP, &err);
  if (parallelP == nullptr)
    return E_NOMEM;
  if (err != E_OK)
    return err;
  threadInfoP = new FsckThreadInfo(&nThreads, &inode0, sgP, fsckFlags & FsckNoChanges,
                                   fsckFlags & FsckCompareReplicas, &err);
  if (err != E_OK)
    return err;

  watcherState = WATCHER_STOPPED;
  if (!worker)
  {
    // The watcher sets its state itself; until then it counts as running,
    // so that a destruction right after waits for it.
    watcherState = WATCHER_RUNNING;
    watcherP = newThread(CmdSocketWatcherThread, watchForSocketTerm, this);
    if (watcherP == nullptr)
    {
      watcherState = WATCHER_STOPPED;
      return E_NOMEM;
    }
  }
  mgrP->setFsckReady(this, 1);
  fsckReady = 1;
  fsckCreated = 0;
  return E_OK;
}

Errno Fsck::openInodeFiles()
{
  Errno err = E_OK;
  LLOpenFile *fileP = InodeToOpenFile(sgP, INODENUM_INODE_FILE, 0, 0, &err);
  bool owned = false;
  if (fileP == nullptr)
  {
    if ((fsckFlags & FsckOnline) != 0)
      return E_INVAL;
    err = E_OK;
    fileP = new LLOpenFile(sgP, &err);
    if (fileP == nullptr)
      return E_NOMEM;
    if (err == E_OK)
      err = fileP->open(INODENUM_INODE_FILE, 0, descP->inodeSize, nullptr);
    if (err != E_OK)
    {
      delete fileP;
      return err;
    }
    owned = true;
  }
  (void)inode0.add(0, fileP, owned);
  // At most 31 snapshots next to the active file system, each checked
  // with it: a snapshot's blocks are its own, neither lost nor free.  Its
  // inode file is the stripe group's when the file system has it open,
  // else one of the check's own read from the snapshot's record.
  const int nSnaps = descP->nSGSnapItems;
  for (int i = 0; i < nSnaps && inode0.count() < FsckInodeFiles::MaxFiles; i++)
  {
    SGSnapId id = 0;
    RepDiskAddr da;
    if (sgP->getSnapIdViaIndex(i, &id, &da) != E_OK || id <= 0)
      continue;
    Errno snapErr = E_OK;
    LLOpenFile *snapP = sgP->getSnapshotFileP(id, 1, &snapErr);
    bool snapOwned = false;
    if (snapP == nullptr && (fsckFlags & FsckOnline) == 0)
    {
      snapErr = E_OK;
      snapP = new LLOpenFile(sgP, &snapErr);
      if (snapP == nullptr)
        return E_NOMEM;
      if (snapErr == E_OK)
        snapErr = snapP->open(INODENUM_INODE_FILE, id, descP->inodeSize, &da);
      snapOwned = true;
    }
    if (snapErr == E_DATA_LOST)
    {
      // Every replica of it is on disks deleted as lost: it can never be
      // read again, so the check goes on without it (a snapshot without
      // an inode file has no files to check), and what only it held
      // counts as lost blocks.  Deleting the snapshot removes its record.
      if (snapOwned)
        delete snapP;
      if (mayTell())
        (void)rprintf(RemoteStderr, -1, -1,
                      "Attention: the inode file of snapshot Id %d has been lost; its files are not checked and "
                      "the blocks only it held count as lost.\n",
                      static_cast<int>(id));
      continue;
    }
    if (snapP == nullptr || snapErr != E_OK)
    {
      if (snapOwned)
        delete snapP;
      snapErr = snapErr != E_OK ? snapErr : E_INVAL;
      // The snapshot is named: the check's own failure to start says no
      // more than that it could not be set up.
      if (mayTell())
      {
        (void)rprintf(RemoteStderr, FsckMsgSet, 16, "Error accessing inode %s.\n", inodeName(0, 0, id));
        (void)printErrnoMsg(sock, snapErr, sgP);
      }
      return snapErr;
    }
    if (!inode0.add(id, snapP, snapOwned) && snapOwned)
      delete snapP;
  }
  return E_OK;
}

Errno Fsck::buildParts(int64_t maxBlockMapNeed)
{
  Errno err = E_OK;
  LLOpenFile *activeP = inode0.find(0);
  const unsigned online = fsckFlags & FsckOnline;
  const unsigned readOnly = fsckFlags & FsckNoChanges;
  diskInfoP = new FsckDiskInfo(sgP, &err);
  if (err == E_OK)
    blockSegCacheP = new BlockSegmentCache(sgP, diskInfoP, activeP, online, readOnly, &err);
  if (err == E_OK)
    inodeSegCacheP = new InodeSegmentCache(sgP, activeP, online, readOnly, &err);
  if (err == E_OK)
    inodeMapP = new FsckInodeMap(nInodes, sgP, &err);
  if (err == E_OK)
    err = inodeMapP->iInit(0, nInodes - 1);
  if (err == E_OK)
    subblockMapP = new FsckSubblockMap(sgP, diskInfoP, maxBlockMapNeed, &err);
  if (err == E_OK)
    problemListP = new InodeProblemList(ProblemCapacity, &err);
  if (err == E_OK)
    dupFragListP = new DupFragList(sgP, &err);
  return err;
}

Errno Fsck::makeDirCheckArray(const char *scratchDir, int windowBytes)
{
  int64_t needed = 0;
  Errno err = dotdotArray.init(nInodeRegions, nInodes, scratchDir, &needed, 1, windowBytes);
  if (err == E_OK || !mayTell())
    return err;
  char addr[IPADDR_STRLEN + 16];
  const char *node = nullptr;
  if (ClusterConfiguration *cfgP = myClusterCfg())
    node = cfgP->getNodeName(sgP->myAddr);
  (void)rprintf(RemoteStderr, FsckMsgSet, 186,
                "Unable to allocate sufficient scratch space of %lld bytes\nin directory \"%s\" on node \"%s\".  "
                "Either free up space\nin this directory or specify an alternate directory via the -t option.\n",
                static_cast<long long>(needed), scratchDir, node != nullptr ? node : sgP->myAddr.tostring(addr));
  return err;
}

DirCheckEntry *Fsck::getDirCheckEntry(int64_t n, Errno *errP)
{
  DirCheckEntry *eP = n >= 0 && n < nInodes ? dotdotArray.getEntry(n) : nullptr;
  *errP = E_OK;
  if (eP == nullptr)
  {
    // A number outside the file system, or the array's window could not
    // move (the mapping failed): this check cannot judge the inode.
    *errP = n >= 0 && n < nInodes ? E_NOMEM : E_INVAL;
    setFsckStatus(FsckUncorrectable);
  }
  return eP;
}

void Fsck::putDirCheckEntry(int64_t n)
{
  if (n >= 0 && n < nInodes)
    dotdotArray.putEntry(n);
}

Fsck::~Fsck()
{
  // Also when the watcher stopped on its own: taking its mutex once more
  // makes sure it has let go of it before the mutex goes.
  if (watcherP != nullptr)
    waitForWatcher();
  // At most one of the two is set: a check that never became ready is
  // unregistered as created; a ready one once its uses are back (none is
  // handed out meanwhile), before its parts go.
  if (sgP != nullptr && sgP->sgMgrDataP != nullptr)
  {
    if (fsckCreated)
      (void)sgP->sgMgrDataP->setFsckCreated(this, 0);
    if (fsckReady)
      sgP->sgMgrDataP->setFsckReady(this, 0);
  }
  fsckCreated = fsckReady = 0;
  inode0.clear();
  delete diskInfoP;
  delete threadInfoP;
  delete blockSegCacheP;
  delete inodeSegCacheP;
  delete inodeMapP;
  delete subblockMapP;
  delete problemListP;
  delete dupFragListP;
  delete parallelP;
  freeFilesetTables();
  dotdotArray.pa.releaseBackingFile();
  sgP = nullptr;
}

void Fsck::reinit()
{
  if (blockSegCacheP != nullptr)
    blockSegCacheP->reinit();
  if (inodeSegCacheP != nullptr)
    inodeSegCacheP->reinit();
  if (threadInfoP != nullptr)
    threadInfoP->reinit();
  if (inodeMapP != nullptr)
    (void)inodeMapP->iInit(0, nInodes - 1);
  if (problemListP != nullptr)
    problemListP->reinit();
  if (dupFragListP != nullptr)
    dupFragListP->reinit();
  repStats.reinit();
  stats.reinit();
  for (int &c : mapUpdateCounts)
    c = 0;
  fsckStatus.reinit();
}
