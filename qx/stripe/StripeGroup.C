// The stripe group object: construction, disk lookup, time estimates, use
// counts by thread, the SAN export and the panic counts of nodes.
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGMgrDataCalls.h"
#include "qx/stripe/sanMdcConfig.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskLock.h"
#include "qx/disk/DiskSched.h"
#include "qx/disk/fserrlog.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"

namespace {

// Mutex and condition variable names.
const MutexName ChangeSGDescName = 56;          // "Change SG desc"
const MutexName InodeScanStatName = 2;          // "Inode scan stat"
const CondvarName DescUpdateCondName = 124;     // "DescUpdateCond"
const MutexName SGDescCacheMutexName = 195;     // "SGDescCacheMutex"
const MutexName AllocMgrMutexName = 76;         // "Alloc Manager Mutex"
const CondvarName AllocMgrCondName = 48;        // "Alloc Manager Cond"
const MutexName FileAllocPoolMutexName = 166;   // "FileAllocPoolMutex"
const MutexName VfsUserMutexName = 125;         // "transitioning to newVfsUser mutex"
const CondvarName VfsUserCondName = 69;         // "transitioning to newVfsUser threads"
const CondvarName OpenSnapFileCondName = 117;   // "OpenSnapFileCond"
const MutexName IOSuspendMutexName = 18;        // "LL migrate"
const CondvarName IOSuspendCondName = 71;       // "unused"
const MutexName MountMutexName = 57;            // "Mount/unmount SG"
const CondvarName QuotaClientInitCondName = 65; // "wait on quota client initialization"
const MutexName OpenSGMutexName = 59;           // "Open SG"
const MutexName LLMetadataMutexName = 160;      // "LowLevelMetadata mutex"
const MutexName OpenCloseMutexName = 58;        // "Open/close SG FS"
const CondvarName OpenCloseCondName = 51;       // "Open/close SG FS"
const MutexName CmdConflictMutexName = 61;      // "QX command conflict"
const CondvarName CmdConflictCondName = 28;     // "QX cmd conflict"
const MutexName SanSGDataMutexName = 169;       // "Fluxar SG data mutex"
const MutexName DiscoveryMutexName = 187;       // "DiscoveryMutex"

// Fatal checks name this source, as the reports of the stripe group core
// always have.
#define SG_ASSERT(expr, text)                                                      \
  do {                                                                             \
    if (!(expr))                                                                   \
      logAssertFailed(2, "qx/stripe/stripeothr", __LINE__, 0, 0, 0, nullptr, text); \
  } while (0)

int callerThreadName()
{
  Thread *thP = Thread::currentThP();
  return thP == nullptr ? 0 : thP->name;
}

}  // namespace

// ---- Use counts by thread

void TrackSGUseCount::init()
{
  memset(counts, 0, sizeof counts);
}

int TrackSGUseCount::slotOf(int threadName)
{
  if (threadName >= 0 && threadName < nThreadNames)
    return threadName;
  int code = threadName - nThreadNames;
  int svcNo = code & 0xFF;
  int msgType = (code >> 8) & 0xFF;
  SG_ASSERT(svcNo < nServices, "svcNo < 20");
  SG_ASSERT(msgType < nMsgTypes, "msgType < 36");
  return nThreadNames + svcNo * nMsgTypes + msgType;
}

void TrackSGUseCount::add(int16_t amount)
{
  add2th(callerThreadName(), amount);
}

void TrackSGUseCount::add2th(int threadName, int16_t amount)
{
  int16_t &c = counts[slotOf(threadName)];
  c = static_cast<int16_t>(static_cast<uint16_t>(c) + static_cast<uint16_t>(amount));
}

int TrackSGUseCount::getThCount(int threadName) const
{
  return counts[slotOf(threadName)];
}

void TrackSGUseCount::dump() const
{
  dprintf("  Use count contribution by thread type:\n");
  char buf[ThreadNameBufLen];
  for (int t = 0; t < nThreadNames; t++)
    if (counts[t] != 0)
      dprintf("    %s %d\n", ThreadName2String(t, buf), counts[t]);
  for (int s = 0; s < nServices; s++)
    for (int m = 0; m < nMsgTypes; m++)
    {
      int c = counts[nThreadNames + s * nMsgTypes + m];
      if (c != 0)
        dprintf("    %s %d\n", qxcMsgName(s, m), c);
    }
}

// ---- Construction

void *StripeGroup::operator new(size_t n) noexcept
{
  return sgSharedAlloc(n);
}

void StripeGroup::operator delete(void *p)
{
  sgSharedFree(p);
}

StripeGroup::StripeGroup(const char *name, ClusterConfiguration *ccP, Errno *errP)
  : descMutex(ChangeSGDescName),
    descUpdateCond(&descMutex, DescUpdateCondName),
    sgDescCacheMutex(SGDescCacheMutexName),
    allocMgrMutex(AllocMgrMutexName),
    allocMgrCond(&allocMgrMutex, AllocMgrCondName),
    fileAllocPoolMutex(FileAllocPoolMutexName),
    pitMutex(InodeScanStatName),
    vfsUserMutex(VfsUserMutexName),
    vfsUserCond(&vfsUserMutex, VfsUserCondName),
    openSnapFileCond(&descMutex, OpenSnapFileCondName),
    ioSuspendMutex(IOSuspendMutexName),
    ioSuspendCond(&ioSuspendMutex, IOSuspendCondName),
    mountMutex(MountMutexName),
    quotaClientInitCond(&mountMutex, QuotaClientInitCondName),
    kernelGateMutex(MountMutexName),
    openSGMutex(OpenSGMutexName),
    llMetadataMutex(LLMetadataMutexName),
    openCloseLock(OpenCloseMutexName, OpenCloseCondName),
    cmdConflictMutex(CmdConflictMutexName),
    cmdConflictCond(&cmdConflictMutex, CmdConflictCondName),
    sanSGDataMutex(SanSGDataMutexName),
    discoveryMutex(DiscoveryMutexName)
{
  // Every plain field starts cleared; the initial values follow.
  nameP = localDevNameP = fullNameP = nullptr;
  sgUid = DiskUID();
  localSGId = 0;
  bxpmonStats.clear();
  devId[0] = 0xFFFFFFFFu;
  devId[1] = 0;
  mountId = 0;
  nDiskStatusChanges = nDiskSuspensions = 0;
  descUpdateFlags = 0;
  sgDescCacheListP = nullptr;
  homeClusterP = nullptr;
  dirLayoutP = nullptr;
  mountOptionsP = mountPointP = nullptr;
  pendingVfsMountP = nullptr;
  mountRpcPending = dmapiEnabled = fluxarEnabled = FluxarExport = nDmAccessRights = 0;
  fsP = nullptr;
  logFileP = nullptr;
  allocManagerP = nullptr;
  allocSetP = nullptr;
  statFreeDataSubblocks = 0;
  statFreeInodes = 0;
  statLocalInodeActivity = statInodeMgr = statfsAsked = 0;
  memset(statPoolFree, 0, sizeof statPoolFree);
  pitP = nullptr;
  quMgrP = nullptr;
  quClientP = nullptr;
  memset(quotaInodeNums, 0, sizeof quotaInodeNums);
  for (SXPtr<Disk> &d : diskPP)
    d = nullptr;
  useCount = nVfsUsers = cleanupInProgress = finalCleanupInProgress = closeRunning = keepObject = 0;
  panicked = panicReason = panicMsgPrinted = 0;
  memset(needsExceptionProcessing, 0, sizeof needsExceptionProcessing);
  memset(runningExceptionProcessing, 0, sizeof runningExceptionProcessing);
  memset(deallocErrors, 0, sizeof deallocErrors);
  memset(panicCountByNode, 0, sizeof panicCountByNode);
  nFreeSpaceDiskChanges = 1;
  beingFormatted = formatted = beingRenamed = sgOpen = mountedHere = mountedRO = 0;
  noAtime = treeQuotas = newVfsUserCount = vfsUserTransition = fsckRecoveryRunning = offlineFsckRunning = 0;
  quiesceAllOps = nQuiesceUsers = quiesceExternal = quiesceAtModuleEntry = 0;
  sgNormalIOCount = sgBenchmarkIOCount = 0;
  ioSuspendFlags = 0;
  memset(snapDirFileId, 0, sizeof snapDirFileId);
  nextSnapMountId = 0;
  snapDirLatestId = snapDirLatestMountId = -1;
  nfsSync = 0;
  aclEnabled = xattrEnabled = approxMtime = 1;
  createTime = HiResTime::now();
  mountInProgress = 0;
  memset(executingPgmsCounts, 0, sizeof executingPgmsCounts);
  pmonBytesRead = pmonBytesWritten = pmonBytesCache = nullptr;
  pmonReads = pmonWrites = nullptr;
  memset(fsOpCounters, 0, sizeof fsOpCounters);
  useCountTrack.init();
  fcvP = nullptr;
  llLockMask = 0;
  nOpenFilesCreated = 0;
  fenceIncomplete = 1;
  exclBufP = nullptr;
  exclDisksPP = nullptr;
  nExclDisks = 0;
  useNsdServer = NsdAccessUnknown;
  rootSquash = 0;
  rootSquashUid = rootSquashGid = 0;
  policyFileVersion = 1;
  policyP = nullptr;
  sanMdcConfigP = nullptr;
  lastLclAccessDiscovery = TickTime{0xFFFFFFFFu, 0x7FFFFFFFu};
  rediscoveryRunning = rediscoveryForced = 0;
  tokenDomainP = nullptr;
  fullBlockSectors = 0;
  *errP = E_OK;

  // The allocator pools: 8 free metadata allocators, a tenth of the file
  // cache's limit of data allocators.
  fileAllocPoolMutex.acquire();
  metaAllocFreeListP = dataAllocFreeListP = nullptr;
  metaAllocInUse = metaAllocMaxInUse = metaAllocFree = 0;
  metaAllocAcquired = metaAllocCreated = metaAllocDeleted = metaAllocReset = 0;
  metaAllocMaxFree = 8;
  dataAllocInUse = dataAllocMaxInUse = dataAllocFree = 0;
  dataAllocAcquired = dataAllocCreated = dataAllocDeleted = dataAllocReset = dataAllocReused = 0;
  // The file-system layer's limits once it has started; before (tools,
  // tests of the stripe group alone) the configured cache size.
  int fileCacheLimit = maxFilesToCache;
  int openFileMemSize = 0;
  if (fsCacheSizesHookP == nullptr || !fsCacheSizesHookP(&fileCacheLimit, &openFileMemSize))
  {
    fileCacheLimit = maxFilesToCache;
    openFileMemSize = 0;
  }
  dataAllocMaxFree = fileCacheLimit / 10;
  restripeAllocCreates = restripeAllocResets = restripeAllocDeletes = restripeAllocNoDisk = 0;
  fileAllocPoolMutex.release();

  // Names: "cluster:name", or ":name" when the cluster has none.
  homeClusterP = ccP;
  myAddr = ccP != nullptr ? ccP->myAddr : NodeAddr();
  NodeInfo *nodeP = ccP != nullptr ? ccP->addr2NodeInfo(myAddr) : nullptr;
  myIpAddr = nodeP != nullptr ? nodeP->iaddr : IpAddr();
  const char *clusterName = ccP != nullptr && ccP->clusterName.get() != nullptr ? ccP->clusterName.get() : "";
  nameP = sgSharedCopy(name);
  size_t fullLen = strlen(name) + strlen(clusterName) + 2;
  char *full = static_cast<char *>(sgSharedAlloc(fullLen));
  if (full != nullptr)
  {
    strcpy(full, clusterName);
    strcat(full, ":");
    strcat(full, name);
    fullNameP = full;
  }
  if (nameP.get() == nullptr || fullNameP.get() == nullptr)
    *errP = E_NOMEM;

  // The remaining defaults and the descriptor's.
  estFullBlockReadTime = estFullBlockWriteTime = 0.05;
  estMaxDiskThroughput = static_cast<double>(maxMBpS) * 1000 * 1000;
  sgDesc.prefetchBuffers = 0;
  sgDesc.sectorSize = 512;
  sgDesc.subblockSize = 8192;
  sgDesc.subblocksPerFullBlock = 32;
  sgDesc.inodeSize = 512;
  sgDesc.indirectBlockSize = 16384;
  sgDesc.stripeMethod = 1;
  sgDesc.longIOWarnLen = HiResTime(0u, 500000000u);
  sgDesc.clearedWord = 0;
  sgDesc.defaultMetadataReplicas = sgDesc.defaultMaxMetadataReplicas = 1;
  sgDesc.defaultDataReplicas = sgDesc.defaultMaxDataReplicas = 1;
  sgDesc.nNodes = 1;
  sgDesc.avgFileSize = -1;
  sgDesc.AllocBlockTime = 0;
  sgDesc.nDiskDataItems = 0;
  sgDesc.snapDataVersion = sgDesc.nSGSnapItems = sgDesc.maxSGSnapItems = sgDesc.maxSGSnapId = 0;
  sgDesc.snapDataP = nullptr;
  sgDesc.maxSGPoolItems = 0;
  sgDesc.poolDataP = nullptr;
  openFileCacheCharge = sgDesc.inodeSize + openFileMemSize;
  sgMgrDataP = nullptr;
  dmDispTableP = nullptr;
  dmDispMutexP = nullptr;
  if (mgrDataCreateP != nullptr)
  {
    sgMgrDataP = mgrDataCreateP(this);
    if (sgMgrDataP == nullptr)
      *errP = E_NOMEM;
  }
}

SGMgrData *(*StripeGroup::mgrDataCreateP)(StripeGroup *sgP) = nullptr;
Errno (*StripeGroup::closeFSPrepareP)(StripeGroup *sgP) = nullptr;
Errno (*StripeGroup::closeFSFinishP)(StripeGroup *sgP) = nullptr;
void (*StripeGroup::closeFSResumeP)(StripeGroup *sgP) = nullptr;
Errno (*StripeGroup::closeLogP)(StripeGroup *sgP, Errno closeErr) = nullptr;
void (*StripeGroup::mgrDataDestroyP)(SGMgrData *mgrP) = nullptr;
void (*StripeGroup::mgrDataDumpP)(SGMgrData *mgrP) = nullptr;
void (*StripeGroup::mgrDataCleanupP)(SGMgrData *mgrP) = nullptr;
void (*StripeGroup::policyDropP)(StripeGroup *sgP) = nullptr;
void (*StripeGroup::unflushedDropP)(const StripeGroup *sgP) = nullptr;
Errno (*StripeGroup::mgrMountDestsP)(SGMgrData *mgrP, NodeAddr *destsP, int room, int *countP,
                                    bool includeSelf) = nullptr;
Errno (*StripeGroup::addInodesP)(StripeGroup *sgP, long long nInodes) = nullptr;

bool StripeGroup::managedHere() const
{
  return sgMgrDataP != nullptr && sgMgrDataCalls().mgrAddr(sgMgrDataP) == myAddr;
}

StripeGroup::~StripeGroup()
{
  if (!policyP.isNull() && policyDropP != nullptr)
    policyDropP(this);
  if (unflushedDropP != nullptr)
    unflushedDropP(this);
  if (sgMgrDataP != nullptr && mgrDataDestroyP != nullptr)
    mgrDataDestroyP(sgMgrDataP);
  sgMgrDataP = nullptr;
  sgSharedFree(nameP.get());
  sgSharedFree(fullNameP.get());
  sgSharedFree(localDevNameP.get());
  destroyFluxarMdc(this);
  deletePerfMonItems();
  nameP = fullNameP = localDevNameP = nullptr;
  sgDesc.recycle();
  // A group never cleaned up still lets go of its disks' hold.
  DiskLock::releaseAll(this);
}

namespace {

// The layers under the stripe group (directory blocks, the disk
// scheduler, the lock manager) reach it through hooks, set before main in
// every program that has this library's stripe groups.
struct LowerLayerHooks
{
  LowerLayerHooks()
  {
    sgFullNameHookP = [](const StripeGroup *sgP) { return sgP->getFullName(); };
    sgPanicHookP = [](StripeGroup *sgP, const char *file, int line, Errno err, int reason, int msg) {
      sgP->SGPanic(file, line, err, reason, msg);
    };
    sgIsPanickedHookP = [](const StripeGroup *sgP) { return sgP->isPanicked(); };
    sgDiskIndexHookP = [](const StripeGroup *sgP, const char *diskName) { return sgP->getDiskIndex(diskName); };
    sgDiskFailedHookP = [](StripeGroup *sgP, int count, const int *diskIndices, const Errno *errs) {
      return sgP->SGDiskFailed(count, diskIndices, errs);
    };
    sgSetFenceIncompleteHookP = [](StripeGroup *sgP, int32_t incomplete) { sgP->fenceIncomplete = incomplete; };
    sgHomeClusterHookP = [](const StripeGroup *sgP) { return sgP->homeClusterP.get(); };
    sgUseNsdServerHookP = [](const StripeGroup *sgP) { return static_cast<int>(sgP->useNsdServer); };
    sgTokenDomainHookP = [](const StripeGroup *sgP) { return sgP->tokenDomainP.get(); };
    sgUseCountHookP = [](const StripeGroup *sgP) { return static_cast<int>(sgP->useCount); };
    sgCleanupInProgressHookP = [](const StripeGroup *sgP) { return sgP->cleanupInProgress != 0; };
    sgMountIdHookP = [](const StripeGroup *sgP) { return sgP->mountId; };
    sgUidHookP = [](const StripeGroup *sgP) { return sgP->sgUid; };
    sgTokenPrefetchLevelHookP = [](const StripeGroup *sgP) {
      return static_cast<int>(sgP->getSGDescP()->tokenPrefetchLevel);
    };
    // A descriptor's new token prefetch level reaches the file system's
    // token class, when it has one.
    sgTokenPrefetchLevelSetP = [](StripeGroup *sgP, int level) {
      if (TokenClass *tcP = sgP->tokenDomainP.get())
        tcP->setTokenPrefetchLevel(level);
    };
    sgDiskAddrSizeHookP = [](const StripeGroup *sgP) { return sgP->getDiskAddrSize(); };
    sgDescAreaSizeHookP = [](const StripeGroup *sgP) { return static_cast<int>(sgP->sgDesc.sgDescAreaSize); };
    sgDiskInUseHookP = [](const StripeGroup *sgP, int slot, DiskUID *uidP, int64_t *nSectorsP) {
      const SGDiskData *d = sgP->sgDesc.getDiskData(slot);
      if (d == nullptr || d->status == NotInUse)
        return false;
      *uidP = d->uid;
      *nSectorsP = d->nSectors;
      return true;
    };
    DiskSched::sgLclAccessRetryDueHookP = [](StripeGroup *sgP) { return sgP->lclAccessRetryDue(); };
    DiskSched::sgReDiscoverLocalAccessHookP = [](StripeGroup *sgP) { sgP->reDiscoverLocalAccessThread(0); };
    sgDiskUnavailableHookP = [](const StripeGroup *sgP, int diskIndex) {
      return sgP->getDiskAvailability(diskIndex) == DiskUnavailable;
    };
    sgDescMutexHeldHookP = [](const StripeGroup *sgP) { return sgP->descMutex.isLockedByCaller(); };
    sgFullBlockSectorsHookP = [](const StripeGroup *sgP) { return static_cast<int>(sgP->fullBlockSectors); };
    sgLongIOWarnLenHookP = [](const StripeGroup *sgP) { return sgP->sgDesc.longIOWarnLen; };
    sgRediscoveryRunningHookP = [](const StripeGroup *sgP) { return sgP->rediscoveryRunning != 0; };
    sgNoteLclAccessLostHookP = [](StripeGroup *sgP) {
      if (sgP->lastLclAccessDiscovery == TickTime{0xFFFFFFFFu, 0x7FFFFFFFu})
        sgP->lastLclAccessDiscovery.now();
    };
    sgRecoveryErrHookP = [](const StripeGroup *sgP, const char **stepTextP) {
      *stepTextP = nullptr;
      const SGMgrData *mgrP = sgP->sgMgrDataP;
      return mgrP != nullptr ? sgMgrDataCalls().recoveryErr(mgrP, stepTextP) : E_OK;
    };
    sgPanicReasonHookP = [](const StripeGroup *sgP) { return static_cast<Errno>(sgP->panicReason); };
    sgPanicMsgPrintedHookP = [](const StripeGroup *sgP) { return sgP->panicMsgPrinted != 0; };
    sgSetPanicMsgPrintedHookP = [](StripeGroup *sgP) { sgP->panicMsgPrinted = 1; };
    sgMountedHereHookP = [](const StripeGroup *sgP) { return sgP->mountedHere != 0; };
  }
} lowerLayerHooks;

}  // namespace

const char *StripeGroup::getFullName() const
{
  if (localDevNameP.get() != nullptr)
    return localDevNameP.get();
  ClusterConfiguration *ccP = homeClusterP.get();
  if (ccP != nullptr && ccP->clusterIdx != 0 && fullNameP.get() != nullptr)
    return fullNameP.get();
  return getName();
}

// ---- Disks

int StripeGroup::getDiskIndex(const char *diskName) const
{
  for (int i = 0; i < sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    Disk *d = diskPP[i].get();
    if (d != nullptr && strcmp(d->getName(), diskName) == 0)
      return i;
  }
  return -1;
}

Errno StripeGroup::setDiskName(int diskIndex, const char *diskName)
{
  SGDiskData *rec = diskIndex >= 0 && diskIndex < sgDesc.nDiskDataItems ? sgDesc.diskDataPP[diskIndex] : nullptr;
  LOGASSERT_TEXT(rec != nullptr, "sgDesc.diskDataPP[diskIndex] != NULL");
  // The record's copy comes from the descriptor's own heap.
  char *hint = nullptr;
  if (diskName != nullptr && (hint = strdup(diskName)) == nullptr)
    return E_NOMEM;
  if (Disk *d = diskPP[diskIndex].get())
  {
    Errno err = d->setName(diskName, "StripeGroup disk name");
    if (err != E_OK)
    {
      free(hint);
      return err;
    }
  }
  free(rec->devNameHintP);
  rec->devNameHintP = hint;
  return E_OK;
}

int StripeGroup::getDiskIndexForRead(const RepDiskAddr &rda) const
{
  if (rda.nValidDiskAddrs < 2)
    return 0;
  const SGDiskData *d0 = sgDesc.getDiskData(rda.da[0].getDiskNum());
  if (d0 != nullptr && d0->status != InUse && d0->status != Replacement)
    return 1;
  SharedSeg *seg = shSeg();
  if (seg == nullptr || seg->readReplicaPolicy == 0)
    return 0;
  Disk *disk0 = getDisk(rda.da[0].getDiskNum() - 1);
  Disk *disk1 = getDisk(rda.da[1].getDiskNum() - 1);
  if (disk1 == nullptr || getDiskAvailability(rda.da[1].getDiskNum() - 1) != DiskAvailable)
    return 0;
  if (disk0 == nullptr)
    return 1;
  // The disk's relative access time is its load figure: local before a
  // server on this subnet before any other server.
  return disk1->relAcctime < disk0->relAcctime ? 1 : 0;
}

// ---- Time estimates

double StripeGroup::getEstimatedMaxDiskThroughput()
{
  estMaxDiskThroughput = static_cast<double>(maxMBpS) * 1000000.0;
  return estMaxDiskThroughput;
}

void StripeGroup::updateFullBlockIOTimeEstimates(double *readSecP, double *writeSecP)
{
  descMutex.acquire();
  double readSum = 0, writeSum = 0;
  int nRead = 0, nWrite = 0;
  for (int i = 0; i < sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    const SGDiskData *rec = sgDesc.diskDataPP[i];
    Disk *d = diskPP[i].get();
    if (rec == nullptr || d == nullptr || !rec->holdsData || rec->status == NotInUse ||
        rec->availability != DiskAvailable)
      continue;
    double r = 0, w = 0;
    d->updateIOTimeEstimatesAndClearStats(&r, &w);
    if (r > 0)
    {
      readSum += r;
      nRead++;
    }
    if (w > 0)
    {
      writeSum += w;
      nWrite++;
    }
  }
  if (nRead > 0)
    estFullBlockReadTime = (readSum / nRead + estFullBlockReadTime) / 2;
  if (nWrite > 0)
    estFullBlockWriteTime = (writeSum / nWrite + estFullBlockWriteTime) / 2;
  *readSecP = estFullBlockReadTime;
  *writeSecP = estFullBlockWriteTime;
  descMutex.release();
}

// ---- Use counts

void StripeGroup::incrUseCount()
{
  ClusterConfiguration *ccP = homeClusterP.get();
  SG_ASSERT(ccP != nullptr && ccP->ccUseCount > 0, "homeClusterP->getCCUseCount() > 0");
  useCount++;
  useCountTrack.add(1);
}

void StripeGroup::decrUseCount()
{
  useCount--;
  useCountTrack.add(-1);
}

void StripeGroup::xferUseCountMutex(int threadName)
{
  useCountTrack.add(-1);
  useCountTrack.add2th(threadName, 1);
}

void StripeGroup::xferUseCount(int threadName)
{
  SGTableMutex().acquire();
  xferUseCountMutex(threadName);
  SGTableMutex().release();
}

int StripeGroup::getThUseCount(int threadName)
{
  SGTableMutex().acquire();
  int c = useCountTrack.getThCount(threadName);
  SGTableMutex().release();
  return c;
}

// ---- SAN export and panic counts

Errno StripeGroup::setFluxarExport(int on)
{
  Errno err = E_OK;
  if (on == 1)
  {
    if (!FluxarExport)
    {
      err = startFluxarMdc();
      if (err == 56)
        err = E_OK;
      if (err == E_OK)
        FluxarExport = 1;
    }
    if (err == E_OK)
      SG_ASSERT(FluxarExport && sanMdcConfigP.get() != nullptr,
                "FluxarExport == true && sanMdcConfigP != NULL");
  }
  else
  {
    SG_ASSERT(!FluxarExport, "FluxarExport == false");
    SG_ASSERT(sanMdcConfigP.get() == nullptr, "sanMdcConfigP == NULL");
  }
  TRACE_X(TRACE_fluxar, 4, 0x305C3560, "setFluxarExport on %d FluxarExport %d err %d", on, FluxarExport, err);
  return err;
}

int StripeGroup::getNodeFailurePlusSGPanicCount(NodeAddr addr)
{
  ClusterConfiguration *ccP = homeClusterP.get();
  if (ccP == nullptr || addr.isReserved())
    return 0;
  SG_ASSERT(addr.getClusterIdx() == ccP->clusterIdx, "addr.isReserved() || addr.getClusterIdx() == clusterIdx");
  uint32_t node = addr.getNodePart();
  if (node >= SG_MAX_NODES || ccP->addr2NodeInfo(addr) == nullptr)
    return 0;
  return ccP->getNodeFailureCount(addr) + panicCountByNode[node];
}

// ---- Dump

void StripeGroup::dump()
{
  dprintf("\nStripe group %s (full name %s) at 0x%lX:\n", getName(), getFullName(),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  dprintf("  devId %08lX localSGId %d mountId %d useCount %d vfs users %d keepObject %d\n",
          static_cast<unsigned long>(devId[0]), localSGId, mountId, useCount, nVfsUsers, keepObject);
  dprintf("  open %d formatted %d mounted %d (ro %d) cleanup %d/%d panicked %d reason %d\n", sgOpen, formatted,
          mountedHere, mountedRO, cleanupInProgress, finalCleanupInProgress, panicked, panicReason);
  dprintf("  Disk status change counts: %d total, %d suspensions\n", nDiskStatusChanges, nDiskSuspensions);
  dprintf("  DescUpdateFlags 0x%08X\n", descUpdateFlags);
  dprintf("  normal/benchmark I/Os suspended %d/%d pending I/Os %d/%d\n", (ioSuspendFlags & SG_IO_NORMAL) ? 1 : 0,
          (ioSuspendFlags & SG_IO_BENCH) ? 1 : 0, sgNormalIOCount, sgBenchmarkIOCount);
  dprintf("  useNSDserver %d rediscovery running %d forced %d\n", useNsdServer, rediscoveryRunning,
          rediscoveryForced);
  dprintf("  estimates: full block read %.4f s write %.4f s, max throughput %.0f bytes/s\n",
          estFullBlockReadTime, estFullBlockWriteTime, estMaxDiskThroughput);
  dprintf("  data Allocator: inUse %d max %d free %d max %d (%d%% fileCacheLimit)\n", dataAllocInUse,
          dataAllocMaxInUse, dataAllocFree, dataAllocMaxFree, 10);
  dprintf("  data Allocator: acquired %d created %d reset %d deleted %d reUsed %d\n", dataAllocAcquired,
          dataAllocCreated, dataAllocReset, dataAllocDeleted, dataAllocReused);
  dprintf("  metadata Allocator: inUse %d max %d free %d max %d\n", metaAllocInUse, metaAllocMaxInUse,
          metaAllocFree, metaAllocMaxFree);
  dprintf("  metadata Allocator: acquired %d created %d reset %d deleted %d\n", metaAllocAcquired,
          metaAllocCreated, metaAllocReset, metaAllocDeleted);
  dprintf("  restripe Allocator: creates %d resets %d deletes %d noDisk %d\n", restripeAllocCreates,
          restripeAllocResets, restripeAllocDeletes, restripeAllocNoDisk);
  for (int i = 0; i < sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    if (Disk *d = diskPP[i].get())
      dprintf("  disk %d: %s %s\n", i, d->getName(), d->isOnline() ? "online" : "offline");
  useCountTrack.dump();
  sgDesc.dump(-1);
}
