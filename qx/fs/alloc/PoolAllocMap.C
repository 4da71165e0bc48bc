// A pool map's layout from the descriptor, its two allocation entry
// points, the allocations it ships to and serves for other nodes, and its
// cleanliness (SGAllocMap.h).
#include <new>
#include <vector>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/FileSystem.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"

TriggerPoint StopIfAllocENOSPC("StopIfAllocENOSPC", "Assert if allocRestricted/Replica return E_NOSPC");
TriggerPoint token_revokeBeforeforce("token_revokeBeforeforce", "Kill daemon before force in token_revoke routine");
TriggerPoint token_revokeAfterforce("token_revokeAfterforce", "Kill daemon after force in token_revoke routine");
TriggerPoint ForceAllocShippingAtAllocClient("ForceAllocShippingAtAllocClient",
                                             "Force AllocClient to ship all allocation requests");

namespace {

inline bool takesAllocations(const SGDiskData *dP) { return dP->status == InUse || dP->status == Replacement; }

// The pool's record of a new-format descriptor, when it is valid.
const SGPoolData *poolRecord(const StripeGroupDesc &desc, int32_t pool)
{
  int idx = pool & 0xFFFF;
  if (desc.curFmtVersion <= 900 || desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems)
    return nullptr;
  const SGPoolData &p = desc.poolDataP[idx];
  return p.poolId == pool && p.poolStatus != PoolNotInUse ? &p : nullptr;
}

void poolLayout(const StripeGroupDesc &desc, int32_t pool, int32_t *regionsP, int32_t *segsP)
{
  if (desc.curFmtVersion <= 900)
  {
    bool pool0 = (pool & 0xFFFF) == 0;
    *regionsP = pool0 ? desc.nAllocRegions : 0;
    *segsP = pool0 ? desc.nSegmentsPerRegion : 0;
    return;
  }
  const SGPoolData *p = poolRecord(desc, pool);
  *regionsP = p != nullptr ? p->nAllocRegions : 0;
  *segsP = p != nullptr ? p->nSegmentsPerRegion : 0;
}

inline void countIn(int32_t *v, int32_t *maxP)
{
  int32_t n = __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST);
  int32_t m = __atomic_load_n(maxP, __ATOMIC_RELAXED);
  while (n > m && !__atomic_compare_exchange_n(maxP, &m, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
  {
  }
}

inline void add(int32_t *v, int32_t n) { __atomic_add_fetch(v, n, __ATOMIC_SEQ_CST); }

// The counters and the trigger point at the end of either entry point.
void endEntry(SGAllocMap::EntryStats *s, Errno err)
{
  if (err == E_NOSPC)
    add(&s->noSpace, 1);
  else if (err == E_TOO_HARD)
    add(&s->tooHard, 1);
  else if (err != E_OK)
    add(&s->errors, 1);
  add(&s->inProgress, -1);
  if (StopIfAllocENOSPC.goesOffStanding())
    LOGASSERT(err != E_NOSPC);
}

}  // namespace

int32_t SGAllocMap::allocMapFileInode(const StripeGroupDesc &desc, int32_t pool)
{
  int32_t ino = -1;
  if ((pool & 0xFFFF) == 0)
    ino = 1;
  else if (const SGPoolData *p = poolRecord(desc, pool); p != nullptr)
    ino = p->allocMapInode;
  LOGASSERT_TEXT(ino != -1, "ino != ((InodeNumber)-1)");
  return ino;
}

Errno SGAllocMap::openMap(StripeGroup *sg, int32_t pool, LogFile *log)
{
  Errno err = createCursors();
  if (err != E_OK)
    return err;
  allocMapInode = allocMapFileInode(sg->sgDesc, pool);
  err = initGeometry(sg, pool);
  if (err != E_OK)
    return err;
  lfP = log;
  return init(1);
}

Errno SGAllocMap::openMapFile(LLOpenFile *inodeFileP)
{
  Errno err = E_OK;
  LLOpenFile *fileP = LLOpenFile::New(sgP, &err);
  if (fileP == nullptr)
    return E_NOMEM;
  if (err == E_OK)
  {
    fileP->inode0FileP = inodeFileP;
    sgP->llMetadataMutex.acquire();
    err = fileP->open(allocMapInode, 0, bytesPerAllocSegment, nullptr);
    sgP->llMetadataMutex.release();
  }
  if (err != E_OK)
  {
    delete fileP;
    return err;
  }
  allocFileP = fileP;
  ownsAllocFile = true;
  return E_OK;
}

bool SGAllocMap::diskInPool(const SGDiskData *dP) const
{
  if (sgP->sgDesc.curFmtVersion <= 900)
    return poolIndex() == 0;
  return dP->storagePoolId == poolId;
}

void SGAllocMap::countPoolDisks(unsigned int isData, int *nDisksP, int *nFGsP) const
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  std::vector<char> seen(static_cast<size_t>(desc.nDiskDataItems), 0);
  int nd = 0, ng = 0;
  for (int i = 0; i < desc.nDiskDataItems; i++)
  {
    const SGDiskData *dP = desc.diskDataPP[i];
    if (dP == nullptr || !diskInPool(dP) || !takesAllocations(dP) || (isData ? !dP->holdsData : !dP->holdsMetadata))
      continue;
    nd++;
    int g = dP->fgIndex;
    if (g >= 0 && g < desc.nDiskDataItems && !seen[static_cast<size_t>(g)])
    {
      seen[static_cast<size_t>(g)] = 1;
      ng++;
    }
  }
  *nDisksP = nd;
  *nFGsP = ng;
}

Errno SGAllocMap::init(unsigned first)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  allocMutex.acquire();
  int32_t regions, segsPerRegion;
  poolLayout(desc, poolId, &regions, &segsPerRegion);
  sectorsPerSubblock = desc.sectorsPerSubblock;
  subblocksPerFullBlock = desc.subblocksPerFullBlock;
  nDisksMap = desc.nDiskDataItems;
  nRegions = regions;

  if (nDiskSubblocks < nDisksMap)
  {
    auto *p = new (std::nothrow) int64_t[static_cast<size_t>(nDisksMap)];
    if (p == nullptr)
    {
      allocMutex.release();
      return E_NOMEM;
    }
    delete[] diskSubblocks;
    diskSubblocks = p;
    nDiskSubblocks = nDisksMap;
  }
  for (int i = 0; i < nDiskSubblocks; i++)
  {
    const SGDiskData *dP = i < nDisksMap ? desc.diskDataPP[i] : nullptr;
    bool counts = dP != nullptr && dP->allocSegNum != 0xFFFFFFFFu && diskInPool(dP) && dP->status != NotInUse &&
                  dP->status != ReferencesBeingRemoved && dP->status != BeingFormatted && sectorsPerSubblock > 0;
    diskSubblocks[i] =
      counts ? static_cast<int64_t>(static_cast<uint64_t>(dP->nSectors) / static_cast<uint64_t>(sectorsPerSubblock))
             : 0;
  }

  // A disk still being added at construction has no segments written yet.
  int32_t segs = 0, valid = 0;
  for (int i = 0; i < nDisksMap; i++)
  {
    const SGDiskData *dP = desc.diskDataPP[i];
    if (dP == nullptr || !diskInPool(dP) || dP->allocRegionLen == 0 || dP->allocSegNum == 0xFFFFFFFFu)
      continue;
    int32_t top = static_cast<int32_t>(dP->allocSegNum) + 1;
    if (top > segs && !(first && dP->status == BeingAdded))
      segs = top;
    switch (dP->status)
    {
      case InUse:
      case Suspended:
      case BeingEmptied:
      case BeingReplaced:
      case Replacement:
        if (top > valid)
          valid = top;
        break;
      default:
        break;
    }
  }
  LOGASSERT_TEXT(valid <= segsPerRegion, "nSegmentsValid <= sgP->getNSegmentsPerRegion(getPoolId())");
  nSegments = segs;

  int fgs;
  countPoolDisks(1, &nData, &fgs);
  countPoolDisks(0, &nMeta, &fgs);
  replicaStats = EntryStats();
  restrictedStats = EntryStats();
  cursorStats = CursorStats();
  HiResTime now;
  statsStartTime = kxGetTimeOfDay(&now) == 0 ? static_cast<AMRealTime>(now.tv_sec) : 0;
  deltaList.clearCounters();
  resetHist();
  resetFreeInfo();
  if (amStatus.maxRegs < 1)
    amStatus.maxRegs = amStatus.freeRegs = amStatus.availRegs = nRegions;
  allocMutex.release();
  // The mounted file system's free-inode figures start with its first map.
  FileSystem *fsP = sgP->fsP.get();
  return fsP != nullptr ? AllocMgrServer::ensureForFileSystem(fsP) : E_OK;
}

int SGAllocMap::isClean()
{
  // Queued frees still wait to be applied.
  deallocMutex.acquire();
  bool queued = deallocList.nRegions != 0;
  deallocMutex.release();
  if (queued)
    return 0;
  allocMutex.acquire();
  int clean = 1;
  for (const AllocRegionList *l : {&ownedRegions, &remoteRegions})
    for (AllocRegion *r = l->headP; r != nullptr && clean; r = r->nextAllocP.get())
      if (!r->isDataClean())
        clean = 0;
  allocMutex.release();
  return clean;
}

void SGAllocMap::allocMapCheckBegin(NodeAddr node, RegionId low, RegionId high, AllocCheckRtn rtn)
{
  allocMutex.acquire();
  checkNode = node;
  checkLowRegNo = low;
  checkHighRegNo = high;
  checkRtnP = rtn;
  allocMutex.release();
}

void SGAllocMap::allocMapCheckEnd()
{
  allocMutex.acquire();
  checkRtnP = nullptr;
  checkNode = NodeAddr();
  checkLowRegNo = checkHighRegNo = NoRegion;
  allocMutex.release();
}

int SGAllocMap::callNotifyRtn(int diskIndex, int64_t sector, int n)
{
  AllocCheckRtn rtn = nullptr;
  NodeAddr node;
  int pool = 0, subblock = 0;
  RegionId regNo = NoRegion;
  allocMutex.acquire();
  // The same region number of another pool's disk is not checked here.
  if (SGAllocSet::diskSector2AllocSubblk(sector, diskIndex + 1, sgP, &pool, &regNo, &subblock) == E_OK &&
      (pool & 0xFFFF) == (poolId & 0xFFFF) && checkCovers(regNo))
  {
    rtn = checkRtnP;
    node = checkNode;
  }
  allocMutex.release();
  // The routine takes disk numbers, as every other caller gives them.
  return rtn != nullptr ? rtn(node, sgP, diskIndex + 1, regNo, subblock, n) : 0;
}

Errno SGAllocMap::allocReplica(int32_t cacheVersion, const fsDiskAddr &fsDA, int diskIndex, int nSubblocks,
                               unsigned isData, DiskAddr96 *daP, int64_t *lsnP)
{
  int32_t V = currentDataVersion();
  add(&replicaStats.calls, 1);
  add(&replicaStats.subblocks, nSubblocks);
  countIn(&replicaStats.inProgress, &replicaStats.maxInProgress);
  AllocCursor *cursorP = nullptr;
  Errno err;
  for (;;)
  {
    add(&entryAttempts, 1);
    if (cacheVersion != V)
    {
      err = E_CONFIGCHANGE;
      break;
    }
    // The index may come from an address read from disk: one that names
    // no disk of the table is refused, not asserted.
    if (diskIndex < -1 || diskIndex >= nDisksMap)
    {
      *daP = *DiskAddr96::invalidDiskAddrP;
      err = E_INVAL;
      break;
    }
    if (diskIndex != -1)
    {
      const SGDiskData *dP = diskData(diskIndex);
      if (dP == nullptr || !takesAllocations(dP) || !diskInPool(dP))
      {
        err = E_CONFIGCHANGE;
        break;
      }
    }
    // Replicas already placed on usable disks of the kind; an address
    // naming no disk of the table does not count.
    int n = 0;
    for (int i = 0; i < fsDA.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
    {
      const SGDiskData *dP = diskData(fsDA.da[i].getDiskNum() - 1);
      if (dP != nullptr && takesAllocations(dP) && diskInPool(dP) &&
          (isData ? dP->holdsData != 0 : dP->holdsMetadata != 0) && dP->status != NotInUse)
        n++;
    }
    int nKindDisks, nKindFGs;
    countPoolDisks(isData ? 1 : 0, &nKindDisks, &nKindFGs);
    if (n >= nKindDisks || n >= nKindFGs)
    {
      err = cacheVersion != V ? E_CONFIGCHANGE : E_NOSPC;
      break;
    }
    err = allocLocalReplica(cacheVersion, 1, poolId, fsDA, diskIndex, nSubblocks, isData, daP, lsnP, &cursorP);
    if (err != E_ALLOC_SHIPPING)
      break;
    err = allocShip(cursorP, poolId, diskIndex, nSubblocks, isData, daP, 1, &fsDA);
    if (err != E_AGAIN)
      break;
  }
  if (cursorP != nullptr)
    closeCursor(cursorP, 1, 0, 0);
  LOGASSERT((err != E_OK) || (fsDA.nValidDiskAddrs == 0) || (fsDA.da[0].getDiskNum() != daP->getDiskNum()));
  endEntry(&replicaStats, err);
  return err;
}

Errno SGAllocMap::allocRestricted(int32_t cacheVersion, int diskIndex, int nSubblocks, unsigned type, DiskAddr96 *daP,
                                  int64_t *lsnP)
{
  (void)type;  // the disk decides the kind of space
  *daP = *DiskAddr96::invalidDiskAddrP;
  add(&restrictedStats.calls, 1);
  add(&restrictedStats.subblocks, nSubblocks);
  countIn(&restrictedStats.inProgress, &restrictedStats.maxInProgress);
  AllocCursor *cursorP = nullptr;
  Errno err;
  for (;;)
  {
    add(&entryAttempts, 1);
    // The restricted disk may come from an address read from disk.
    if (diskIndex < 0 || diskIndex >= nDisksMap)
    {
      err = E_INVAL;
      break;
    }
    const SGDiskData *dP = diskData(diskIndex);
    if (cacheVersion != currentDataVersion() || dP == nullptr || !takesAllocations(dP) || !diskInPool(dP))
    {
      err = E_CONFIGCHANGE;
      break;
    }
    unsigned kind;
    if (dP->holdsData && dP->status != NotInUse)
      kind = 1;
    else if (dP->holdsMetadata && dP->status != NotInUse)
      kind = 0;
    else
    {
      err = E_CONFIGCHANGE;
      break;
    }
    err = allocLocalRestricted(cacheVersion, 1, diskIndex, nSubblocks, kind, daP, lsnP, &cursorP);
    if (err != E_ALLOC_SHIPPING)
      break;
    err = allocShip(cursorP, poolId, diskIndex, nSubblocks, kind, daP, 0, nullptr);
    if (err != E_AGAIN)
      break;
  }
  if (cursorP != nullptr)
    closeCursor(cursorP, 1, 0, 0);
  LOGASSERT((err != E_OK) || (daP->getDiskNum() == diskIndex + 1));
  endEntry(&restrictedStats, err);
  return err;
}

// ---- Allocations between nodes

Errno SGAllocMap::allocShip(AllocCursor *cursorP, int32_t pool, int diskIndex, int nSubblocks, unsigned isData,
                            DiskAddr96 *daP, unsigned replica, const fsDiskAddr *fsDAP)
{
  LOGASSERT_TEXT(cursorP != nullptr && cursorP->inUseCount > 0, "aCursorP->isActive()");
  const fsDiskAddr others = fsDAP != nullptr ? *fsDAP : fsDiskAddr();
  allocMutex.acquire();
  countIn(&shipsInProgress, &maxShipsInProgress);
  NodeAddr shipNode = cursorP->allocShipNode;
  NodeAddr previous;
  Errno err;
  for (;;)
  {
    if (shipNode != NodeAddr())
    {
      previous = shipNode;
      const AMCursorId amId = cursorP->amCursorId;
      const int cDisk = cursorP->disk;
      const AllocMask mask = cursorP->fgMask;
      allocMutex.release();
      err = sendAllocRequest(shipNode, amId, cDisk, mask, pool, diskIndex, nSubblocks, isData, daP, replica,
                             &others);
      allocMutex.acquire();
      // The node failed, had no room, or was told to ship further: the
      // manager is asked again.
      if (err != E_NODE_FAILED && err != E_TOO_HARD && err != E_ALLOC_SHIPPING)
        break;
    }
    AllocRegion *regP = nullptr;
    err = requestRegionForCursor(cursorP, 1, previous, &regP);
    if (err == E_OK)
    {
      // The region is this node's now: the caller allocates here.
      LOGASSERT_TEXT(regP != nullptr && regP->isMagic() && regP->isLocked(),
                     "isMagic() && allocRegLockMode != LkObj::nl");
      regP->unlock();
      err = E_AGAIN;
      break;
    }
    if (err != E_ALLOC_SHIPPING)
      break;
    LOGASSERT_TEXT(cursorP->allocShipNode != NodeAddr(),
                   "aCursorP->allocShipNode != NodeAddr(-1U, 0, NodeAddr::naNormal)");
    shipNode = cursorP->allocShipNode;
    previous = NodeAddr();
  }
  add(&shipsInProgress, -1);
  allocMutex.release();
  return err;
}

Errno SGAllocMap::allocRemote(const SGDescCache *cacheP, const AMTime &t, AMCursorId cursorId, int cursorDisk,
                              AllocMask fgMask, int diskIndex, int nSub, unsigned isData, unsigned isReplica,
                              const fsDiskAddr &others, DiskAddr96 *daP)
{
  (void)t;  // the requester's time is only traced
  *daP = *DiskAddr96::invalidDiskAddrP;
  add(&remoteStats.calls, 1);
  countIn(&remoteStats.inProgress, &remoteStats.maxInProgress);
  const int32_t version = cacheP != nullptr ? cacheP->version : currentDataVersion();
  const unsigned kind = isData != 0 ? 1 : 0;
  Errno err = E_OK;
  // The request is another node's: what the local paths assert is
  // refused here.
  if (nSub < 1 || nSub > subblocksPerFullBlock || diskIndex < -1 || diskIndex >= nDisksMap ||
      (isReplica == 0 && diskIndex < 0) || cursorDisk < -1 || cursorDisk >= nDisksMap ||
      others.isBroken() || others.nValidDiskAddrs > RepDiskAddr::MAX_REPLICAS)
    err = E_INVAL;
  for (int i = 0; err == E_OK && isReplica != 0 && i < others.nValidDiskAddrs; i++)
    if (others.da[i].getDiskNum() - 1 == diskIndex)
      err = E_INVAL;
  if (err != E_OK)
  {
    add(&remoteStats.errors, 1);
    add(&remoteStats.inProgress, -1);
    return err;
  }
  add(&remoteStats.subblocks, nSub);

  AllocCursor *cursorP = nullptr;
  if (cursorId != NoAMCursor)
  {
    allocMutex.acquire();
    err = openCursor(cursorId, cursorDisk, nSub, kind, fgMask, &cursorP);
    allocMutex.release();
  }
  int64_t lsn = 0;
  if (err == E_OK)
    err = isReplica != 0 ? allocLocalReplica(version, AccessRemoteAlloc, poolId, others, diskIndex, nSub, kind, daP,
                                             &lsn, &cursorP)
                         : allocLocalRestricted(version, AccessRemoteAlloc, diskIndex, nSub, kind, daP, &lsn,
                                                &cursorP);
  // Not here either: the requester asks its manager again rather than
  // ship further.
  if (err == E_NOSPC || err == E_ALLOC_SHIPPING)
    err = E_TOO_HARD;
  // The answer leaves only once the allocation is durable.
  if (err == E_OK && lfP != nullptr && lsn != 0)
    err = lfP->force(lsn);
  if (cursorP != nullptr)
    closeCursor(cursorP, 1, 0, 0);
  endEntry(&remoteStats, err);
  return err;
}
