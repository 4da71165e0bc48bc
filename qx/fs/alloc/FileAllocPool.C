// The stripe group's pools of idle file allocators.  A file takes an
// allocator of its storage pool and kind (data or metadata) and gives it
// back when done; an allocator given back keeps its stripe method and disk
// list for the next file of the same pool, so that a full reset is paid
// only every FileAllocatorReuseLimit-th reuse.  Idle allocators of a file
// system with storage pools wait on their pool's list in the descriptor's
// pool entry (under descMutex); the others, and those whose pool slot no
// longer holds their pool, on the kind's free list of the stripe group.
// fileAllocPoolMutex guards the free lists and every counter; it is taken
// before descMutex.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// Whether the pool table entry of slot holds pool poolId and is valid
// (descMutex held).
bool poolSlotHolds(const StripeGroupDesc &d, int slot, int32_t poolId)
{
  return d.poolDataP != nullptr && slot >= 0 && slot < d.maxSGPoolItems && d.poolDataP[slot].poolId == poolId &&
         d.poolDataP[slot].poolStatus == PoolValid;
}

FileAllocator *&poolListHead(SGPoolData &p, int isData)
{
  return isData ? p.freeDataAllocP : p.freeMetaAllocP;
}

}  // namespace

FileAllocator *StripeGroup::getFileAllocator(int32_t poolId, int isData, int keepState, Errno *errP)
{
  *errP = E_OK;
  const int slot = poolId & 0xFFFF;
  const bool pools = sgDesc.curFmtVersion > 900;
  bool valid = poolId == 0;
  if (pools)
  {
    descMutex.acquire();
    valid = poolSlotHolds(sgDesc, slot, poolId);
    descMutex.release();
  }
  if (!valid)
  {
    *errP = E_NOSPC;
    return nullptr;
  }

  int32_t &inUse = isData ? dataAllocInUse : metaAllocInUse;
  int32_t &maxInUse = isData ? dataAllocMaxInUse : metaAllocMaxInUse;
  int32_t &nFree = isData ? dataAllocFree : metaAllocFree;
  FileAllocator *&freeList = isData ? dataAllocFreeListP : metaAllocFreeListP;

  fileAllocPoolMutex.acquire();
  (isData ? dataAllocAcquired : metaAllocAcquired)++;
  inUse++;
  if (inUse > maxInUse)
    maxInUse = inUse;

  FileAllocator *allocP = getFreeAllocatorFromPool(slot, isData);
  if (allocP == nullptr && freeList != nullptr)
  {
    allocP = freeList;
    freeList = allocP->nextFreeP;
    allocP->nextFreeP = nullptr;
  }
  if (allocP == nullptr && nFree >= 1)
    allocP = getFreeAllocatorFromAnyPool(slot, isData);

  Errno err = E_OK;
  if (allocP == nullptr)
  {
    LOGASSERT_TEXT(nFree == 0, "nFree == 0");
    (isData ? dataAllocCreated : metaAllocCreated)++;
    fileAllocPoolMutex.release();
    allocP = newFileAllocator(getAllocP(this), this, poolId, StripeRoundRobin, isData ? 1 : 0, -1, &err);
  }
  else
  {
    LOGASSERT_TEXT(nFree > 0, "nFree > 0");
    nFree--;
    if (allocP->hasRestripeData() && !keepState)
      allocP->clean();
    fileAllocPoolMutex.release();

    if (allocP->getPoolId() == poolId)
    {
      if (allocP->sgP != nullptr && ++allocP->useCount >= FileAllocatorReuseLimit)
        err = allocP->reset(allocP->sgP, poolId, isData ? 1 : 0, allocP->getStripeMethod());
    }
    else
      err = allocP->reset(this, poolId, isData ? 1 : 0, StripeRoundRobin);
  }

  if (err != E_OK)
  {
    delete allocP;
    fileAllocPoolMutex.acquire();
    LOGASSERT_TEXT(inUse > 0, "allocInUse > 0");
    inUse--;
    fileAllocPoolMutex.release();
    *errP = err;
    return nullptr;
  }
  LOGASSERT_TEXT(allocP->isDataAllocator() == (isData != 0) && allocP->getPoolId() == poolId,
                 "allocP->isDataAllocator() == isData && allocP->getPoolId() == poolId");
  return allocP;
}

void StripeGroup::freeFileAllocator(FileAllocator *allocP)
{
  if (allocP == nullptr)
    return;
  // Restricted allocators serve one disk for one caller: never pooled.
  if (allocP->isRestrictedAlloc())
  {
    delete allocP;
    return;
  }
  const bool isData = allocP->isDataAllocator();
  int32_t &inUse = isData ? dataAllocInUse : metaAllocInUse;
  int32_t &nFree = isData ? dataAllocFree : metaAllocFree;
  const int32_t maxFree = isData ? dataAllocMaxFree : metaAllocMaxFree;
  FileAllocator *&freeList = isData ? dataAllocFreeListP : metaAllocFreeListP;

  FileAllocator *deleteP = nullptr;
  fileAllocPoolMutex.acquire();
  LOGASSERT_TEXT(allocP->nextFreeP == nullptr, "allocP->nextFreeP == NULL");
  LOGASSERT_TEXT(inUse > 0, "allocInUse > 0");
  inUse--;
  if (nFree < maxFree)
  {
    if (FileAllocator *restP = putFreeAllocatorToPool(allocP); restP != nullptr)
    {
      restP->nextFreeP = freeList;
      freeList = restP;
    }
    nFree++;
  }
  else
  {
    deleteP = allocP;
    (isData ? dataAllocDeleted : metaAllocDeleted)++;
  }
  fileAllocPoolMutex.release();
  delete deleteP;
}

FileAllocator *StripeGroup::putFreeAllocatorToPool(FileAllocator *allocP)
{
  if (sgDesc.curFmtVersion <= 900)
    return allocP;
  const int32_t poolId = allocP->getPoolId();
  descMutex.acquire();
  if (!poolSlotHolds(sgDesc, poolId & 0xFFFF, poolId))
  {
    descMutex.release();
    return allocP;
  }
  FileAllocator *&head = poolListHead(sgDesc.poolDataP[poolId & 0xFFFF], allocP->isDataAllocator());
  allocP->nextFreeP = head;
  head = allocP;
  descMutex.release();
  return nullptr;
}

FileAllocator *StripeGroup::getFreeAllocatorFromPool(int poolSlot, int isData)
{
  if (sgDesc.curFmtVersion <= 900)
    return nullptr;
  descMutex.acquire();
  FileAllocator *allocP = nullptr;
  // A slot outside the table holds nothing (the table may have shrunk
  // since the caller looked).
  if (sgDesc.poolDataP != nullptr && poolSlot >= 0 && poolSlot < sgDesc.maxSGPoolItems)
  {
    FileAllocator *&head = poolListHead(sgDesc.poolDataP[poolSlot], isData);
    allocP = head;
    if (allocP != nullptr)
    {
      head = allocP->nextFreeP;
      allocP->nextFreeP = nullptr;
    }
  }
  descMutex.release();
  return allocP;
}

FileAllocator *StripeGroup::getFreeAllocatorFromAnyPool(int firstSlot, int isData)
{
  if (sgDesc.curFmtVersion <= 900)
    return nullptr;
  const int n = sgDesc.maxSGPoolItems;
  if (n <= 0)
    return nullptr;
  const int start = firstSlot >= 0 && firstSlot < n ? firstSlot : 0;
  int slot = start;
  do
  {
    if (FileAllocator *allocP = getFreeAllocatorFromPool(slot, isData); allocP != nullptr)
      return allocP;
    slot = slot + 1 < n ? slot + 1 : 0;
  } while (slot != start);
  return nullptr;
}

FileAllocator *StripeGroup::getFreeAllocatorListP(int poolSlot, int isData)
{
  if (sgDesc.curFmtVersion <= 900 || sgDesc.poolDataP == nullptr || poolSlot < 0 ||
      poolSlot >= sgDesc.maxSGPoolItems)
    return nullptr;
  return poolListHead(sgDesc.poolDataP[poolSlot], isData);
}

FileAllocator *StripeGroup::getRestrictedAllocator(int diskIndex, Errno *errP)
{
  const SGDiskData *dP = sgDesc.getDiskData(diskIndex + 1);
  if (diskIndex < 0 || dP == nullptr)
  {
    *errP = E_INVAL;
    return nullptr;
  }
  const int32_t poolId = sgDesc.diskPoolId(dP);
  return newFileAllocator(getAllocP(this), this, poolId, StripeRestricted, 0, diskIndex, errP);
}

void StripeGroup::freeFileAllocPools()
{
  fileAllocPoolMutex.acquire();
  LOGASSERT_TEXT(dataAllocInUse == 0, "dataAllocInUse == 0");
  LOGASSERT_TEXT(metaAllocInUse == 0, "metaAllocInUse == 0");
  for (FileAllocator **listPP : {&dataAllocFreeListP, &metaAllocFreeListP})
    while (FileAllocator *allocP = *listPP)
    {
      *listPP = allocP->nextFreeP;
      delete allocP;
    }
  descMutex.acquire();
  for (int slot = 0; sgDesc.poolDataP != nullptr && slot < sgDesc.maxSGPoolItems; slot++)
    for (int isData : {1, 0})
    {
      FileAllocator *&head = poolListHead(sgDesc.poolDataP[slot], isData);
      while (FileAllocator *allocP = head)
      {
        head = allocP->nextFreeP;
        delete allocP;
      }
    }
  descMutex.release();
  metaAllocMaxInUse = metaAllocFree = 0;
  metaAllocAcquired = metaAllocCreated = metaAllocDeleted = metaAllocReset = 0;
  dataAllocMaxInUse = dataAllocFree = 0;
  dataAllocAcquired = dataAllocCreated = dataAllocDeleted = dataAllocReset = dataAllocReused = 0;
  restripeAllocCreates = restripeAllocResets = restripeAllocDeletes = restripeAllocNoDisk = 0;
  fileAllocPoolMutex.release();
}

void StripeGroup::dumpFreeFileAllocators()
{
  fileAllocPoolMutex.acquire();
  for (int isData : {1, 0})
  {
    if (isData)
      dprintf("\n  Free data file allocators: (%d on free list)\n", dataAllocFree);
    else
      dprintf("\n  Free metadata file allocators: (%d in free pool)\n", metaAllocFree);
    for (FileAllocator *allocP = isData ? dataAllocFreeListP : metaAllocFreeListP; allocP != nullptr;
         allocP = allocP->nextFreeP)
      allocP->dump();
    descMutex.acquire();
    for (int slot = 0; sgDesc.poolDataP != nullptr && slot < sgDesc.maxSGPoolItems; slot++)
      for (FileAllocator *allocP = poolListHead(sgDesc.poolDataP[slot], isData); allocP != nullptr;
           allocP = allocP->nextFreeP)
        allocP->dump();
    descMutex.release();
  }
  fileAllocPoolMutex.release();
}

bool StripeGroup::isAllocSumFile(int32_t inodeNum) const
{
  if (inodeNum == 0 || inodeNum == -1)
    return false;
  if (sgDesc.curFmtVersion <= 900)
    return inodeNum == sgDesc.sumFileInode;
  for (int slot = 0; sgDesc.poolDataP != nullptr && slot < sgDesc.maxSGPoolItems; slot++)
    if (sgDesc.poolDataP[slot].allocSumInode == inodeNum)
      return true;
  return false;
}

int32_t StripeGroup::whichAllocSumFile(int32_t inodeNum) const
{
  if (inodeNum == -1)
    return -1;
  if (sgDesc.curFmtVersion <= 900)
    return inodeNum == sgDesc.sumFileInode ? 0 : -1;
  for (int slot = 0; sgDesc.poolDataP != nullptr && slot < sgDesc.maxSGPoolItems; slot++)
    if (sgDesc.poolDataP[slot].allocSumInode == inodeNum)
      return sgDesc.poolDataP[slot].poolId;
  return -1;
}
