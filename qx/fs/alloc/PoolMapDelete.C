// Deleting the allocation map of a pool being deleted, and finishing the
// deletions a manager finds pending (SGAllocSet.h).  Nothing is undone
// when a step fails: the pool stays PoolBeingDeleted and the next
// completeDeletePools goes on from what the descriptor still names.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/fs/alloc/poolMapTriggers.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint StopDestroyAllocMap1("StopDestroyAllocMap1", "Stop while deleting an alloc map");
TriggerPoint StopDestroyAllocMap2("StopDestroyAllocMap2", "Stop while deleting an alloc map");
TriggerPoint StopDestroyAllocMap3("StopDestroyAllocMap3", "Stop while deleting an alloc map");
TriggerPoint StopDestroyAllocMap4("StopDestroyAllocMap4", "Stop while deleting an alloc map");
TriggerPoint StopDestroyAllocMap5("StopDestroyAllocMap5", "Stop while deleting an alloc map");
TriggerPoint StopDestroyAllocMap6("StopDestroyAllocMap6", "Stop while deleting an alloc map");
TriggerPoint StopDestroyAllocMap7("StopDestroyAllocMap7", "Stop while deleting an alloc map");
TriggerPoint StopDestroyAllocMap8("StopDestroyAllocMap8", "Stop while deleting an alloc map");
TriggerPoint IntrDestroyAllocMap2("IntrDestroyAllocMap2", "Interrupt deleting an alloc map");
TriggerPoint IntrDestroyAllocMap3("IntrDestroyAllocMap3", "Interrupt deleting an alloc map");
TriggerPoint IntrDestroyAllocMap4("IntrDestroyAllocMap4", "Interrupt deleting an alloc map");
TriggerPoint IntrDestroyAllocMap5("IntrDestroyAllocMap5", "Interrupt deleting an alloc map");
TriggerPoint IntrDestroyAllocMap6("IntrDestroyAllocMap6", "Interrupt deleting an alloc map");
TriggerPoint IntrDestroyAllocMap7("IntrDestroyAllocMap7", "Interrupt deleting an alloc map");
TriggerPoint IntrDestroyAllocMap8("IntrDestroyAllocMap8", "Interrupt deleting an alloc map");
TriggerPoint SleepDestroyAllocMap1("SleepDestroyAllocMap1", "Sleep when deleting an alloc map");
TriggerPoint SleepDestroyAllocMap2("SleepDestroyAllocMap2", "Sleep when deleting an alloc map");
TriggerPoint SleepDestroyAllocMap3("SleepDestroyAllocMap3", "Sleep when deleting an alloc map");

SGPoolData *SGAllocSet::poolEntry(StripeGroupDesc &desc, int32_t poolId)
{
  int idx = poolId & 0xFFFF;
  if (desc.curFmtVersion <= 900 || desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems ||
      desc.poolDataP[idx].poolId != poolId)
    return nullptr;
  return &desc.poolDataP[idx];
}

int32_t SGAllocSet::poolStatusOf(const StripeGroupDesc &desc, int32_t poolId)
{
  if (desc.curFmtVersion <= 900)
    return (poolId & 0xFFFF) == 0 ? PoolValid : PoolNotInUse;
  int idx = poolId & 0xFFFF;
  if (desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems || desc.poolDataP[idx].poolId != poolId)
    return PoolInvalid;
  return desc.poolDataP[idx].poolStatus;
}

Errno SGAllocSet::destroyAllocMap(int32_t poolId)
{
  FileSystem *fsP = sgP->fsP.get();
  LLOpenFile *inodeFileP = fsP != nullptr ? fsP->inodeFileP : nullptr;
  if (fsP == nullptr || fsP->inodeMapP == nullptr || inodeFileP == nullptr || sgP->allocManagerP.get() == nullptr)
    return E_OK;
  StripeGroupDesc &desc = sgP->sgDesc;
  if (poolStatusOf(desc, poolId) != PoolBeingDeleted)
    return E_OK;
  SGPoolData *poolP = poolEntry(desc, poolId);
  if (poolP == nullptr)
    return E_OK;
  const int idx = poolId & 0xFFFF;

  // Nobody uses the map from here on.
  Errno err = E_OK;
  if (SGAllocMap *mapP = idx < MaxAllocPools ? accessAllocMapByIndex(idx, fExclusive, &err) : nullptr)
  {
    // Regions this node holds of the map (a pool whose disks were just
    // added and taken out again) are written and given up first: the map
    // goes with nothing of it cached or listed.
    (void)mapP->flush();
    (void)mapP->relinquishAll();
    setMutex.acquire();
    poolAccess[idx].state = PoolBeingDeleted;
    closeAllocMap(idx);
    setMutex.release();
  }
  err = E_OK;
  (void)passPoolMapPoints(nullptr, StopDestroyAllocMap1, nullptr, __FILE__, __LINE__);

  if (poolP->allocSumInode != -1)
  {
    err = destroyAllocSumFile(sgP, poolId);
    if (err != E_OK)
      return err;
    if ((err = passPoolMapPoints(&IntrDestroyAllocMap2, StopDestroyAllocMap2, nullptr, __FILE__, __LINE__)) != E_OK)
      return err;
  }

  const int32_t mapInode = idx == 0 ? 1 : poolP->allocMapInode;
  if (mapInode != -1)
  {
    if ((err = passPoolMapPoints(&IntrDestroyAllocMap3, StopDestroyAllocMap3, nullptr, __FILE__, __LINE__)) != E_OK)
      return err;
    LLOpenFile *fileP = nullptr;
    if ((err = LLOpenFile::openWithAllocator(sgP, inodeFileP, mapInode, poolP->bytesPerAllocSegment, getAllocP(sgP),
                                             &fileP)) != E_OK)
      return err;
    err = fileP->destroy();
    delete fileP;
    if (err != E_OK)
      return err;
    if ((err = passPoolMapPoints(&IntrDestroyAllocMap4, StopDestroyAllocMap4, &SleepDestroyAllocMap1, __FILE__,
                                 __LINE__)) != E_OK)
      return err;

    sgP->descMutex.acquire();
    poolP->allocMapInode = -1;
    err = sgServices.writeSGDescAndBcast(sgP, 0);
    sgP->descMutex.release();
    if (err != E_OK)
      return err;
    if ((err = passPoolMapPoints(&IntrDestroyAllocMap5, StopDestroyAllocMap5, &SleepDestroyAllocMap2, __FILE__,
                                 __LINE__)) != E_OK)
      return err;

    err = fsP->inodeMapP->markToBeDeleted(mapInode);
    if (err != E_OK)
      return err;
    if ((err = passPoolMapPoints(&IntrDestroyAllocMap6, StopDestroyAllocMap6, &SleepDestroyAllocMap3, __FILE__,
                                 __LINE__)) != E_OK)
      return err;
    int wasFree = 0;
    err = fsP->inodeMapP->deallocInode(mapInode, 0, &wasFree);
    if (err != E_OK)
      return err;
  }
  if ((err = passPoolMapPoints(&IntrDestroyAllocMap7, StopDestroyAllocMap7, nullptr, __FILE__, __LINE__)) != E_OK)
    return err;

  LOGASSERT_TEXT(poolP->poolStatus == PoolBeingDeleted, "poolStatus == PoolBeingDeleted");
  LOGASSERT_TEXT(poolP->allocMapInode == -1 || idx == 0, "allocMapInode == -1");
  LOGASSERT_TEXT(poolP->allocSumInode == -1, "allocSumInode == -1");
  sgP->descMutex.acquire();
  poolP->poolStatus = PoolNotInUse;
  desc.diskDataVersion++;
  err = sgServices.writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  if (err != E_OK)
    return err;
  return passPoolMapPoints(&IntrDestroyAllocMap8, StopDestroyAllocMap8, nullptr, __FILE__, __LINE__);
}

Errno SGAllocSet::completeDeletePools()
{
  NodeAddr mgr = sgServices.getMgrAddr(sgP);
  if (mgr.isReserved() || mgr != sgP->myAddr)
    return E_OK;
  const StripeGroupDesc &desc = sgP->sgDesc;
  Errno first = E_OK;
  for (int i = 0; i < MaxAllocPools; i++)
  {
    int32_t poolId;
    if (desc.curFmtVersion <= 900)
    {
      if (i != 0)
        break;
      poolId = 0;
    }
    else
    {
      if (desc.poolDataP == nullptr || i >= desc.maxSGPoolItems || desc.poolDataP[i].poolStatus == PoolNotInUse)
        continue;
      poolId = desc.poolDataP[i].poolId;
    }
    if (poolStatusOf(desc, poolId) != PoolBeingDeleted)
      continue;
    Errno err = destroyAllocMap(poolId);
    if (first == E_OK)
      first = err;
  }
  return first;
}
