// Who may use which pool's map and how, and opening and closing the maps
// (SGAllocSet.h).
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGDiskDeleteCalls.h"
#include "qx/stripe/SGServices.h"

namespace {

bool admits(int state, AccessMapMode mode)
{
  if (state == PoolBeingAdded || state == PoolValid)
    return true;
  return mode == fExclusive && state == PoolBeingDeleted;
}

// The pool id of a pool index and its status: PoolInvalid when the index
// names no pool.  Old formats have only pool 0, always valid.
int poolOfIndex(const StripeGroupDesc &desc, int i, int *poolIdP)
{
  *poolIdP = i;
  if (desc.curFmtVersion <= 900)
    return i == 0 ? PoolValid : PoolInvalid;
  if (desc.poolDataP == nullptr || i >= desc.maxSGPoolItems || (desc.poolDataP[i].poolId & 0xFFFF) != i)
    return PoolInvalid;
  *poolIdP = desc.poolDataP[i].poolId;
  return desc.poolDataP[i].poolStatus;
}

// What the stripe group asks of its set when disks are deleted: every
// program that makes sets has it.
struct SetHooks
{
  SetHooks()
  {
    sgDiskDeleteCalls.completeDeletePools = [](StripeGroup *sgP) -> Errno {
      SGAllocSet *setP = sgP->allocSetP.get();
      return setP != nullptr ? setP->completeDeletePools() : E_OK;
    };
    // The maps of the pools that lose disks follow the descriptor; a file
    // system without a set here has no map to rewrite.
    sgDiskDeleteCalls.rewriteAllocMaps = [](StripeGroup *sgP, int outFd, const SGPoolIdList *pools) -> Errno {
      SGAllocSet *setP = sgP->allocSetP.get();
      return setP != nullptr ? setP->rewriteAllocMaps(pools, outFd) : E_OK;
    };
    sgDiskDeleteCalls.flushDeallocQueues = [](StripeGroup *sgP, const SGPoolIdList *pools) -> Errno {
      return sgP->flushDeallocQueues(*pools);
    };
  }
} setHooks;

}  // namespace

SGAllocSet::SGAllocSet(StripeGroup *sg) : sgP(sg)
{
  syncPeriodStart = secondsNow();
  setMutex.acquire();
  poolVersion = sg->sgDesc.diskDataVersion;
  setMutex.release();
}

SGAllocSet::~SGAllocSet()
{
  for (int i = 0; i < MaxAllocPools; i++)
  {
    LOGASSERT_TEXT(poolAccess[i].sharedInUse == 0 && poolAccess[i].exclusiveInUse == 0,
                   "alloc map in use at SGAllocSet destruction");
    delete poolMapP[i];
    poolMapP[i] = nullptr;
  }
}

SGAllocMap *SGAllocSet::accessAllocMapByIndex(int poolIndex, AccessMapMode mode, Errno *errP)
{
  SGAllocMap *mapP = nullptr;
  bool beingDeleted = false;
  *errP = E_NO_POOL_MAP;
  setMutex.acquire();
  if (mapsToReconcile())
    (void)reopenAllocMaps(nullptr);
  if (poolIndex >= 0 && poolIndex < MaxAllocPools && poolMapP[poolIndex] != nullptr)
  {
    PoolAccess &a = poolAccess[poolIndex];
    if (mode == fExclusive)
    {
      a.exclusiveWait++;
      while (a.sharedInUse > 0 || a.exclusiveInUse > 0)
        (void)setCond.wait(0, "Waiting for shared alloc/dealloc threads to terminate");
      a.exclusiveWait--;
      if (poolMapP[poolIndex] != nullptr && admits(a.state, mode))
        a.exclusiveInUse++;
    }
    else
    {
      a.sharedWait++;
      while (a.exclusiveInUse > 0 || (mode == fShared && a.exclusiveWait > 0))
        (void)setCond.wait(0, "Waiting for exclusive alloc/dealloc threads to terminate");
      a.sharedWait--;
      if (poolMapP[poolIndex] != nullptr && admits(a.state, mode))
        a.sharedInUse++;
    }
    if (poolMapP[poolIndex] != nullptr && admits(a.state, mode))
    {
      mapP = poolMapP[poolIndex];
      *errP = E_OK;
      LOGASSERT((a.sharedInUse > 0) != (a.exclusiveInUse > 0));
      beingDeleted = a.state == PoolBeingDeleted;
    }
  }
  setMutex.release();
  // A map handed out works from a copy of the current descriptor.  The
  // common path reads the version without the descriptor mutex; the
  // refresh reads it again under the mutex.
  if (mapP != nullptr && !beingDeleted &&
      (mapP->sgCacheP == nullptr || mapP->sgCacheP->version != sgP->getAllocDataVersion(1)))
  {
    Errno err = mapP->resetConfig();
    if (err != E_OK)
    {
      releaseAllocMap(mapP);
      *errP = err;
      return nullptr;
    }
  }
  return mapP;
}

int32_t &SGAllocSet::heldUseCount(SGAllocMap *mapP)
{
  int i = mapP->poolIndex();
  LOGASSERT(i < MaxAllocPools && poolMapP[i] == mapP);
  PoolAccess &a = poolAccess[i];
  LOGASSERT((a.sharedInUse > 0) != (a.exclusiveInUse > 0));
  return a.sharedInUse > 0 ? a.sharedInUse : a.exclusiveInUse;
}

void SGAllocSet::releaseAllocMap(SGAllocMap *mapP)
{
  setMutex.acquire();
  heldUseCount(mapP)--;
  const int i = mapP->poolIndex();
  PoolAccess &a = poolAccess[i];
  if (a.closeAtRelease && a.sharedInUse == 0 && a.exclusiveInUse == 0)
  {
    delete poolMapP[i];
    poolMapP[i] = nullptr;
    a.state = -1;
    a.closeAtRelease = false;
    // The pool may have become valid again meanwhile.
    reconcileAgain = true;
  }
  setCond.broadcast(E_OK);
  setMutex.release();
}

void SGAllocSet::beginUseOfMap(SGAllocMap *mapP)
{
  setMutex.acquire();
  heldUseCount(mapP)++;
  setMutex.release();
}

Errno SGAllocSet::openAllocMap(int poolId, LogFile *log, LLOpenFile *inodeFileP)
{
  int i = poolId & 0xFFFF;
  // Pool ids come from the descriptor.
  if (i >= MaxAllocPools)
    return E_INVAL;
  const StripeGroupDesc &desc = sgP->sgDesc;
  bool hasFile = i == 0;
  if (!hasFile && desc.curFmtVersion > 900 && desc.poolDataP != nullptr && i < desc.maxSGPoolItems)
  {
    const SGPoolData &p = desc.poolDataP[i];
    hasFile = p.poolId == poolId && p.poolStatus != PoolNotInUse && p.allocMapInode != -1;
  }
  if (!hasFile)
    return E_OK;

  setMutex.acquire();
  PoolAccess &a = poolAccess[i];
  LOGASSERT(a.sharedInUse == 0 && a.exclusiveInUse == 0 && poolMapP[i] == nullptr);
  a.state = PoolBeingAdded;
  a.exclusiveInUse = 1;
  SGAllocMap *mapP = new (std::nothrow) SGAllocMap();
  Errno err = mapP != nullptr ? mapP->openMap(sgP, poolId, log) : E_NOMEM;
  if (err == E_OK && inodeFileP != nullptr)
  {
    // The map file is opened, and takes its blocks from this set, without
    // setMutex: the low-level metadata mutex is never taken under it.
    setMutex.release();
    err = mapP->openMapFile(inodeFileP);
    if (err == E_OK)
      err = mapP->useAllocator(this);
    setMutex.acquire();
  }
  if (err != E_OK)
  {
    delete mapP;
    a.state = -1;
    a.exclusiveInUse = 0;
    setCond.broadcast(E_OK);
    setMutex.release();
    return err;
  }
  poolMapP[i] = mapP;
  a.exclusiveInUse = 0;
  a.state = PoolValid;
  if (i > maxPoolIndex)
    maxPoolIndex = i;
  setCond.broadcast(E_OK);
  setMutex.release();
  return E_OK;
}

void SGAllocSet::closeAllocMap(int poolIndex)
{
  LOGASSERT(poolIndex >= 0 && poolIndex < MaxAllocPools);
  PoolAccess &a = poolAccess[poolIndex];
  a.state = PoolBeingDeleted;
  if (a.exclusiveInUse == 0)
  {
    setMutex.release();
    Errno err;
    (void)accessAllocMapByIndex(poolIndex, fExclusive, &err);
    setMutex.acquire();
  }
  if (poolMapP[poolIndex] == nullptr || a.state != PoolBeingDeleted)
    return;
  delete poolMapP[poolIndex];
  poolMapP[poolIndex] = nullptr;
  a.state = -1;
  a.exclusiveInUse = 0;
  setCond.broadcast(E_OK);
}

Errno SGAllocSet::reopenAllocMaps(LogFile *log)
{
  const StripeGroupDesc &desc = sgP->sgDesc;
  // On the manager node maps come and go only with the pools' creation
  // and deletion.
  NodeAddr mgr = sgServices.getMgrAddr(sgP);
  if (!mgr.isReserved() && mgr == sgP->myAddr)
  {
    poolVersion = desc.diskDataVersion;
    reconcileAgain = false;
    return E_OK;
  }
  while (mapsToReconcile())
  {
    poolVersion = desc.diskDataVersion;
    reconcileAgain = false;
    for (int i = 0; i < MaxAllocPools; i++)
    {
      int poolId;
      int status = poolOfIndex(desc, i, &poolId);
      PoolAccess &a = poolAccess[i];
      if (poolMapP[i] != nullptr && status != PoolValid && (a.sharedInUse > 0 || a.exclusiveInUse > 0))
      {
        // Waiting for the use to end could wait for good: its holder may
        // wait for the manager (a recovery's phase 2 asking for regions),
        // whose recovery waits for this very thread (phase 1 declares this
        // node's regions through here).
        a.state = PoolBeingDeleted;
        a.closeAtRelease = true;
      }
      else if (poolMapP[i] == nullptr && status == PoolValid)
      {
        if (log == nullptr)
          log = sgP->logFileP.get();
        setMutex.release();
        Errno err = openAllocMap(poolId, log);
        setMutex.acquire();
        if (err != E_OK)
          return err;
      }
      else if (poolMapP[i] != nullptr && status != PoolValid)
        closeAllocMap(i);
    }
  }
  return E_OK;
}
