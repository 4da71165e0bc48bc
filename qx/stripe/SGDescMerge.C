// Merging a newer file system descriptor into the one a stripe group
// holds, section by section, and bringing what hangs off it in line: the
// Disk objects, the open files of snapshots, the shared names, the change
// counters the allocation maps watch.  Each section is merged only when its
// trigger field changed; configVersion is taken last, so a merge that
// fails part way is done again from the start with the next descriptor.
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/LLFileCalls.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGFilesetCalls.h"

namespace {

const char MsgIncompatible[] = "Incompatible file system descriptor version or not formatted.\n";
const int MinFmtVersion = 5;
const int MaxFmtVersion = 903;

bool recordInUse(const SGDiskData *d)
{
  return (d->holdsData || d->holdsMetadata) && d->status != NotInUse &&
         (d->status == InUse || d->status == Replacement);
}

bool inUseStatus(int s)
{
  return s == InUse || s == Replacement;
}

// The newer descriptor must be whole: every slot it claims holds a record
// the suballocator can lay out, and its snapshots are in id order.
Errno checkNewer(const StripeGroupDesc &mine, const StripeGroupDesc &n)
{
  if (n.nDiskDataItems < mine.nDiskDataItems || n.nDiskDataItems > MAX_DISKS_PER_SG)
    return E_INVAL;
  for (int i = 0; i < n.nDiskDataItems; i++)
  {
    const SGDiskData *d = n.diskDataPP[i];
    if (d == nullptr || d->allocBitsPerRegion > MaxAllocBitsPerRegion)
      return E_INVAL;
  }
  if (n.nLogDataItems < 0 || (n.nLogDataItems > 0 && n.logDataP == nullptr))
    return E_INVAL;
  if (n.nSGSnapItems < 0 || n.nSGSnapItems > n.maxSGSnapItems || n.maxSGSnapItems > MaxSGSnapItems ||
      (n.nSGSnapItems > 0 && n.snapDataP == nullptr))
    return E_INVAL;
  for (int i = 1; i < n.nSGSnapItems; i++)
    if (n.snapDataP[i].snapId <= n.snapDataP[i - 1].snapId)
      return E_INVAL;
  if (n.maxSGPoolItems < 0 || n.maxSGPoolItems > MaxSGPoolItems || (n.maxSGPoolItems > 0 && n.poolDataP == nullptr))
    return E_INVAL;
  if (n.subblocksPerFullBlock <= 0)
    return E_INVAL;
  return E_OK;
}

}  // namespace

Errno StripeGroupDesc::update(const StripeGroupDesc &n)
{
  StripeGroup *sgP = sgServices.getStripeGroup(uid);
  LOGASSERT(sgP != nullptr && &sgP->sgDesc == this);
  LOGASSERT(sgP->descMutex.isLockedByCaller());
  // The other descriptor was read from the disks or sent by another node:
  // contents that differ where they must not are damaged data, answered
  // rather than asserted.
  if (configVersion == n.configVersion)
    return *this == n ? E_OK : E_VALIDATE;
  Errno err = checkNewer(*this, n);
  if (err != E_OK)
    return err;

  // General settings.
  if (qxchfsVersion != n.qxchfsVersion)
  {
    if (n.curFmtVersion < MinFmtVersion || n.curFmtVersion > MaxFmtVersion)
    {
      consprintf(stdout, "%s", CatGets(SGMsgSet, 1, MsgIncompatible));
      return E_SGDESC_VERSION;
    }
    userFilesUnbalanced = n.userFilesUnbalanced;
    metaFilesUnbalanced = n.metaFilesUnbalanced;
    userFilesIllReplicated = n.userFilesIllReplicated;
    metaFilesIllReplicated = n.metaFilesIllReplicated;
    userFilesExposed = n.userFilesExposed;
    metaFilesExposed = n.metaFilesExposed;
    if (stripeMethod != n.stripeMethod)
    {
      stripeMethod = n.stripeMethod;
      sgP->nDiskStatusChanges++;
    }
    if (prefetchBuffers != n.prefetchBuffers)
    {
      prefetchBuffers = n.prefetchBuffers;
      if (PagePoolP != nullptr)
        (void)newHelperThread(0);  // no thread now: the next adjustment takes the new value
    }
    defaultMetadataReplicas = n.defaultMetadataReplicas;
    defaultMaxMetadataReplicas = n.defaultMaxMetadataReplicas;
    defaultDataReplicas = n.defaultDataReplicas;
    defaultMaxDataReplicas = n.defaultMaxDataReplicas;
    longIOWarnLen = n.longIOWarnLen;
    AllocBlockTime = n.AllocBlockTime;
    ioParallelism = n.ioParallelism;
    maxInodes = n.maxInodes;
    nAddReservedInodes = n.nAddReservedInodes;
    addReservedInodeNum = n.addReservedInodeNum;
    curFmtVersion = n.curFmtVersion;
    curSGMgrVersion = n.curSGMgrVersion;
    curHelperVersion = n.curHelperVersion;
    curMNodeVersion = n.curMNodeVersion;
    xAttrFileInode = n.xAttrFileInode;
    sumFileInode = n.sumFileInode;
    bool hadFilesets = filesetMetadataFileInode != 0 && filesetMetadataFileInode != -1;
    bool hasFilesets = n.filesetMetadataFileInode != 0 && n.filesetMetadataFileInode != -1;
    if (!hadFilesets && hasFilesets && sgP->fsP.get() != nullptr)
    {
      LOGASSERT(sgFilesetCalls.activeFile(sgP) == nullptr);
      err = sgFilesetCalls.openMetadata(sgP);
      if (err != E_OK)
        return err;
    }
    filesetMetadataFileInode = n.filesetMetadataFileInode == 0 ? -1 : n.filesetMetadataFileInode;
    policyInode = n.policyInode;
    qxchfsVersion = n.qxchfsVersion;
    tokenPrefetchLevel = n.tokenPrefetchLevel;
    SMBCIFSSemantic = n.SMBCIFSSemantic;
    AclSupport = n.AclSupport;
    if (sgP->tokenDomainP.get() != nullptr)
      sgServices.setTokenPrefetchLevel(sgP, tokenPrefetchLevel);
    maxAllowedReplicas = n.maxAllowedReplicas;
    sgDescAreaSize = n.sgDescAreaSize;
  }

  // The inode file's address.
  if (inode0Addr != n.inode0Addr)
  {
    inode0Addr = n.inode0Addr;
    if (sgP->fsP.get() != nullptr)
      if (LLOpenFile *fileP = sgServices.fsInodeFile(sgP))
        if (llSetInode0AddrHookP != nullptr)
          llSetInode0AddrHookP(fileP, inode0Addr);
  }

  // The log table.
  if (logDataVersion != n.logDataVersion)
  {
    SGLogData *logs = nullptr;
    if (n.nLogDataItems > 0)
    {
      logs = static_cast<SGLogData *>(calloc(static_cast<size_t>(n.nLogDataItems), sizeof(SGLogData)));
      if (logs == nullptr)
        return E_NOMEM;
      memcpy(static_cast<void *>(logs), n.logDataP, static_cast<size_t>(n.nLogDataItems) * sizeof(SGLogData));
    }
    maxLogGroupNum = n.maxLogGroupNum;
    free(logDataP);
    logDataP = logs;
    nLogDataItems = n.nLogDataItems;
    logDataVersion = n.logDataVersion;
  }

  // Snapshots.
  if (snapDataVersion != n.snapDataVersion)
  {
    err = mergeSnapshots(sgP, n);
    if (err != E_OK)
      return err;
  }

  // The restore id.
  if (resIdFlags != n.resIdFlags)
  {
    memcpy(resIdVersion, n.resIdVersion, sizeof resIdVersion);
    memcpy(resIdSnapId, n.resIdSnapId, sizeof resIdSnapId);
    resIdStripeId = n.resIdStripeId;
    memcpy(resIdTime, n.resIdTime, sizeof resIdTime);
    resIdFlags = n.resIdFlags;
  }

  descMigratePending = n.descMigratePending;

  // Disks and pools.
  if (diskDataVersion != n.diskDataVersion)
  {
    err = mergeDisks(sgP, n);
    if (err != E_OK)
      return err;
  }
  else
    takePoolFiles(n);

  nSegmentsPerRegion = n.nSegmentsPerRegion;
  nSegmentsPerIRegion = n.nSegmentsPerIRegion;
  nInodes = n.nInodes;
  surplusInodes = n.surplusInodes;
  calcActiveInodesPerISegment();
  EnableDmapi = n.EnableDmapi;
  dmSGEventList = n.dmSGEventList;
  EnableFluxar = n.EnableFluxar;
  diskConfigVersion = n.diskConfigVersion;
  sgnameChgInProgress = n.sgnameChgInProgress;
  const int32_t oldVersion = configVersion;
  configVersion = n.configVersion;
  if (*this == n)
    return E_OK;
  // What no section carries differs: the newer descriptor is damaged.
  configVersion = oldVersion;
  return E_VALIDATE;
}

Errno StripeGroupDesc::mergeSnapshots(StripeGroup *sgP, const StripeGroupDesc &n)
{
  SGSnapData *table = nullptr;
  if (n.maxSGSnapItems > 0)
  {
    table = allocSnapData(n.maxSGSnapItems);
    if (table == nullptr)
      return E_NOMEM;
    memset(static_cast<void *>(table), 0, static_cast<size_t>(n.maxSGSnapItems) * sizeof(SGSnapData));
  }
  for (int i = 0; i < n.nSGSnapItems; i++)
  {
    table[i] = n.snapDataP[i];
    table[i].snapDirNameP = nullptr;
    table[i].snapInode0FileP = nullptr;
    table[i].filesetFileP = nullptr;
    table[i].snapInode0FileOpen = 0;
    table[i].snapInode0FileReopen = 0;
    if (n.snapDataP[i].snapDirNameP != nullptr &&
        (table[i].snapDirNameP = allocSharedName(n.snapDataP[i].snapDirNameP, 0)) == nullptr)
    {
      for (int k = 0; k < i; k++)
        freeSharedName(table[k].snapDirNameP);
      freeSnapData(table);
      return E_NOMEM;
    }
  }

  // Node-local state moves to the record of the same snapshot; the files
  // of snapshots that are gone are closed.
  int cursor = 0;
  for (int i = 0; i < nSGSnapItems && snapDataP != nullptr; i++)
  {
    SGSnapData &old = snapDataP[i];
    if (cursor < n.nSGSnapItems && table[cursor].snapId == old.snapId)
    {
      SGSnapData &now = table[cursor];
      if (now.snapInodeDA != old.snapInodeDA && old.snapInode0FileP.get() != nullptr && llSetInode0AddrHookP != nullptr)
        llSetInode0AddrHookP(old.snapInode0FileP.get(), now.snapInodeDA);
      now.snapInode0FileP = old.snapInode0FileP;
      now.filesetFileP = old.filesetFileP;
      now.snapInode0FileOpen = old.snapInode0FileOpen;
      now.snapInode0FileReopen = old.snapInode0FileReopen;
      cursor++;
    }
    else
    {
      sgFilesetCalls.cacheCleanup(sgP, old.snapId);
      // The fileset metadata file first: its inode's record lies in the
      // snapshot's inode file.
      for (SXPtr<LLOpenFile> *f : {&old.filesetFileP, &old.snapInode0FileP})
        if (f->get() != nullptr)
          llFileCalls.deleteLLFile(f->get());
    }
    old.snapInode0FileP = nullptr;
    old.filesetFileP = nullptr;
    old.snapInode0FileOpen = 0;
    old.snapInode0FileReopen = 0;
  }
  for (int i = 0; i < maxSGSnapItems && snapDataP != nullptr; i++)
    freeSharedName(snapDataP[i].snapDirNameP);
  freeSnapData(snapDataP);
  snapDataP = table;
  nSGSnapItems = n.nSGSnapItems;
  maxSGSnapItems = n.maxSGSnapItems;
  maxSGSnapId = n.maxSGSnapId;
  snapDataVersion = n.snapDataVersion;

  if (strcmpn(snapDirLatestP, n.snapDirLatestP) != 0)
  {
    char *copy = nullptr;
    if (n.snapDirLatestP != nullptr && (copy = allocSharedName(n.snapDirLatestP, 0)) == nullptr)
      return E_NOMEM;
    freeSharedName(snapDirLatestP);
    snapDirLatestP = copy;
    sgP->invalidateSnapDirLatest();
  }
  int mask = 0;
  if (strcmpn(snaplinkNameP, n.snaplinkNameP) != 0)
  {
    char *copy = nullptr;
    if (n.snaplinkNameP != nullptr && (copy = allocSharedName(n.snaplinkNameP, 0)) == nullptr)
      return E_NOMEM;
    freeSharedName(snaplinkNameP);
    snaplinkNameP = copy;
    mask |= 1;
  }
  if (snaplinkEnabled != n.snaplinkEnabled)
  {
    snaplinkEnabled = n.snaplinkEnabled;
    mask |= 1;
  }
  if (snaplinkAllDirs != n.snaplinkAllDirs)
  {
    snaplinkAllDirs = n.snaplinkAllDirs;
    mask |= 2;
  }
  if (snaplinkMTime != n.snaplinkMTime)
  {
    snaplinkMTime = n.snaplinkMTime;
    mask |= 4;
  }
  if (mask != 0)
    sgP->invalidateSnaplinkDir(mask);
  return E_OK;
}

void StripeGroupDesc::takePoolFiles(const StripeGroupDesc &n)
{
  // The manager names a pool's map file, or takes it out, while the pool
  // is being added or deleted, without a new diskDataVersion: the other
  // nodes would otherwise refuse the descriptor as damaged and panic.
  if (poolDataP == nullptr || n.poolDataP == nullptr || maxSGPoolItems != n.maxSGPoolItems)
    return;
  for (int i = 0; i < maxSGPoolItems; i++)
  {
    SGPoolData &p = poolDataP[i];
    const SGPoolData &q = n.poolDataP[i];
    if (p.poolId != q.poolId || p.poolStatus != q.poolStatus || p.poolStatus == PoolValid)
      continue;
    p.allocMapInode = q.allocMapInode;
    p.allocSumInode = q.allocSumInode;
  }
}

Errno StripeGroupDesc::mergeDisks(StripeGroup *sgP, const StripeGroupDesc &n)
{
  for (int k = 0; k < 2; k++)
  {
    catQuorumWeight[k] = n.catQuorumWeight[k];
    readQuorum[k] = n.readQuorum[k];
    writeQuorum[k] = n.writeQuorum[k];
  }
  userFilesUnbalanced = n.userFilesUnbalanced;
  metaFilesUnbalanced = n.metaFilesUnbalanced;
  userFilesIllReplicated = n.userFilesIllReplicated;
  metaFilesIllReplicated = n.metaFilesIllReplicated;
  userFilesExposed = n.userFilesExposed;
  metaFilesExposed = n.metaFilesExposed;

  bool freeSpaceChanged = false;
  Errno err = E_OK;
  for (int i = 0; i < nDiskDataItems; i++)
  {
    SGDiskData *o = diskDataPP[i];
    const SGDiskData *nw = n.diskDataPP[i];
    LOGASSERT(o != nullptr);
    Disk *diskP = sgP->getDisk(i);
    bool wasInUse = recordInUse(o);

    if (o->availability != nw->availability)
    {
      if (o->availability == DiskUnavailable)
      {
        if (diskP != nullptr)
          diskP->cameBack();
        DescIoMutex.acquire();
        if (diskP == nullptr)
          err = sgP->makeDisk(nw->devNameHintP, nw->driverTypeP, nw->pSectorSize, i, -1, nw->availability);
        else if (!diskP->isOnline())
          err = diskP->devOpen(sgP, DOPEN_READ_DESC | DOPEN_QUIET, DescIoBufferP, nullptr, nullptr);
        else if (nw->availability == DiskRecovering)
          diskP->resetIOifQuiescing();
        DescIoMutex.release();
      }
      else if (nw->availability == DiskUnavailable && diskP != nullptr && diskP->isOnline())
      {
        err = diskP->devClose(1, E_OK);
        if (err == E_DISK_QUIESCING)
          err = E_OK;
      }
      if (err != E_OK)
        return err;
      o->availability = nw->availability;
      diskP = sgP->getDisk(i);
    }

    if (o->status != nw->status)
    {
      if (nw->status == NotInUse)
      {
        free(o->devNameHintP);
        free(o->driverTypeP);
        o->devNameHintP = o->driverTypeP = nullptr;
        if (diskP != nullptr)
        {
          if (diskP->isOnline())
            (void)diskP->devClose(0, E_OK);  // the disk leaves the file system either way
          delete diskP;
          sgP->diskPP[i] = nullptr;
          diskP = nullptr;
        }
      }
      else if (nw->status == ReferencesBeingRemoved)
      {
        free(o->devNameHintP);
        free(o->driverTypeP);
        o->devNameHintP = o->driverTypeP = nullptr;
      }
      else if (nw->status == BeingFormatted || nw->status == BeingAdded)
      {
        int32_t keepStatus = o->status;
        err = copyDiskData(o, nw);
        if (err != E_OK)
          return err;
        o->status = keepStatus;
        if (diskP != nullptr && !diskP->notFormatted)
          diskP->diskSize = o->nSectors;
      }
      else if (inUseStatus(nw->status) && !inUseStatus(o->status))
      {
        err = sgP->makeDisk(nw->devNameHintP, nw->driverTypeP, nw->pSectorSize, i, -1, nw->availability);
        if (err != E_OK)
          return err;
        diskP = sgP->getDisk(i);
      }
      else if (o->status == NotInUse)
      {
        err = copyDiskData(o, nw);
        if (err != E_OK)
          return err;
        o->status = NotInUse;
      }
      o->status = nw->status;
      sgP->nDiskStatusChanges++;
    }

    err = sgP->setDiskName(i, nw->devNameHintP);
    if (err == E_OK)
      err = replaceString(&o->driverTypeP, nw->driverTypeP);
    if (err != E_OK)
      return err;
    o->quorumWeight[0] = nw->quorumWeight[0];
    o->quorumWeight[1] = nw->quorumWeight[1];
    o->failureConfigVersion = nw->failureConfigVersion;
    o->allocBitsPerRegion = nw->allocBitsPerRegion;
    o->allocSegOffset = nw->allocSegOffset;
    o->allocSegNum = nw->allocSegNum;
    o->failureGroupId = nw->failureGroupId;
    o->holdsMetadata = nw->holdsMetadata;
    o->holdsData = nw->holdsData;
    o->storagePoolId = nw->storagePoolId;
    o->allocRegionLen = static_cast<int32_t>(o->allocBitsPerRegion / static_cast<uint32_t>(subblocksPerFullBlock)) * 8 + 72;
    if (recordInUse(o) != wasInUse)
      freeSpaceChanged = true;
    o->suballoc.subInit(static_cast<int>(o->allocBitsPerRegion), blockMapType == 0 ? 1 : 0,
                        static_cast<int>(o->allocSegOffset + 4));
  }

  for (int i = nDiskDataItems; i < n.nDiskDataItems; i++)
  {
    if (diskDataPP[i] == nullptr)
    {
      auto *r = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
      if (r == nullptr)
        return E_NOMEM;
      memset(static_cast<void *>(r), 0, sizeof *r);
      diskDataPP[i] = r;
    }
    err = copyDiskData(diskDataPP[i], n.diskDataPP[i]);
    if (err != E_OK)
      return err;
    // Counted from here on, so that a later failure frees the record.
    nDiskDataItems = i + 1;
    const SGDiskData *nw = n.diskDataPP[i];
    err = sgP->makeDisk(nw->devNameHintP, nw->driverTypeP, nw->pSectorSize, i, -1, nw->availability);
    if (err != E_OK)
      return err;
    freeSpaceChanged = true;
  }
  nDiskDataItems = n.nDiskDataItems;

  if (maxSGPoolItems != n.maxSGPoolItems)
  {
    if (poolDataP != nullptr)
      return E_SGDESC_VERSION;
    maxSGPoolItems = n.maxSGPoolItems;
    if (maxSGPoolItems > 0)
    {
      err = allocPoolDataItems();
      if (err != E_OK)
        return err;
    }
  }
  for (int i = 0; i < maxSGPoolItems && poolDataP != nullptr; i++)
  {
    SGPoolData &p = poolDataP[i];
    const SGPoolData &q = n.poolDataP[i];
    if (p.poolNameP != nullptr && (q.poolNameP == nullptr || strcmp(p.poolNameP, q.poolNameP) != 0))
    {
      freeSharedName(p.poolNameP);
      p.poolNameP = nullptr;
    }
    if (p.poolNameP == nullptr && q.poolNameP != nullptr && (p.poolNameP = allocSharedName(q.poolNameP, 0)) == nullptr)
      return E_NOMEM;
    p.poolId = q.poolId;
    p.nAllocRegions = q.nAllocRegions;
    p.nSegmentsPerRegion = q.nSegmentsPerRegion;
    p.bytesPerAllocSegment = q.bytesPerAllocSegment;
    p.blockMapType = q.blockMapType;
    p.allocMapInode = q.allocMapInode;
    p.allocSumInode = q.allocSumInode;
    p.poolStatus = q.poolStatus;
  }
  err = calcStripeGroupParms2(1);
  if (err != E_OK)
    return err;
  if (freeSpaceChanged)
    sgP->nFreeSpaceDiskChanges++;
  diskDataVersion = n.diskDataVersion;
  return E_OK;
}
