// The storage pool table of a file system descriptor: slots in the shared
// segment, created, found and freed by name.  Descriptors of format
// version 900 and lower have no table: everything is pool 0.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/Trace.h"

static char *sharedCopy(const char *s)
{
  return StripeGroupDesc::allocSharedName(s, 0);
}

// Clears a slot's record.  The daemon's idle file allocators that wait on
// the slot stay with it: they are taken from any slot and deleted when the
// file system closes.
static void clearSlot(SGPoolData *p)
{
  FileAllocator *dataP = p->freeDataAllocP;
  FileAllocator *metaP = p->freeMetaAllocP;
  memset(static_cast<void *>(p), 0, sizeof(*p));
  p->freeDataAllocP = dataP;
  p->freeMetaAllocP = metaP;
}

static void initFreeSlot(SGPoolData *p)
{
  clearSlot(p);
  p->poolId = -1;
  p->poolStatus = PoolNotInUse;
  p->allocMapInode = -1;
  p->allocSumInode = -1;
}

Errno StripeGroupDesc::allocPoolDataItems()
{
  if (maxSGPoolItems < 1)
    return E_OK;
  poolDataP = static_cast<SGPoolData *>(sgSharedAlloc(maxSGPoolItems * sizeof(SGPoolData)));
  if (poolDataP == nullptr)
    return E_NOMEM;
  memset(static_cast<void *>(poolDataP), 0, maxSGPoolItems * sizeof(SGPoolData));
  for (int i = 0; i < maxSGPoolItems; i++)
    initFreeSlot(&poolDataP[i]);
  return E_OK;
}

Errno StripeGroupDesc::initStoragePools(int nSlots)
{
  if (poolDataP != nullptr)
    return E_OK;
  TRACE_X(TRACE_fs, 1, 0x305C3500, "initStoragePools %d\n", nSlots);
  maxSGPoolItems = nSlots;
  Errno err = allocPoolDataItems();
  if (err != E_OK || poolDataP == nullptr)
    return err;
  SGPoolData *p = &poolDataP[0];
  p->poolNameP = sharedCopy("system");
  if (p->poolNameP == nullptr)
    return E_NOMEM;
  p->nAllocRegions = nAllocRegions;
  p->nSegmentsPerRegion = nSegmentsPerRegion;
  p->bytesPerAllocSegment = bytesPerAllocSegment;
  p->blockMapType = blockMapType;
  p->subblocksPerAllocMapBlock = subblocksPerAllocMapBlock;
  p->allocMapInode = 1;
  p->allocSumInode = sumFileInode;
  p->poolId = 0;
  p->poolStatus = PoolValid;
  diskDataVersion++;
  TRACE_X(TRACE_fs, 1, 0x305C3501, "initStoragePools slot 0 \"%s\"\n", p->poolNameP);
  return E_OK;
}

void (*sgPoolCreatedHookP)(StripeGroup *sgP) = nullptr;

Errno StripeGroupDesc::createStoragePool(StripeGroup *sg, const char *name, int *poolIdP)
{
  if (curFmtVersion <= 900)
  {
    *poolIdP = 0;
    return E_OK;
  }
  int freeSlot = -1;
  for (int i = 0; poolDataP != nullptr && i < maxSGPoolItems; i++)
  {
    const SGPoolData *p = &poolDataP[i];
    if (p->poolStatus == PoolNotInUse)
    {
      if (freeSlot < 0)
        freeSlot = i;
    }
    else if (strcmpn(p->poolNameP, name) == 0)
    {
      *poolIdP = p->poolId;
      return E_OK;
    }
  }
  TRACE_X(TRACE_fs, 3, 0x305C3502, "createStoragePool %s slots %d free %d\n", name, maxSGPoolItems,
                freeSlot);
  *poolIdP = -1;
  if (freeSlot < 0)
    return E_INVAL;
  SGPoolData *p = &poolDataP[freeSlot];
  LOGASSERT(poolDataP[freeSlot].poolStatus == PoolNotInUse);
  delete p->dataDisksBitmapP;
  delete p->metadataDisksBitmapP;
  clearSlot(p);
  p->allocMapInode = -1;
  p->allocSumInode = -1;
  p->poolNameP = sharedCopy(name);
  if (p->poolNameP == nullptr)
  {
    initFreeSlot(p);
    return E_NOMEM;
  }
  // The record was just cleared: a slot above 0 starts at generation 1,
  // slot 0 stays at 0 (the system pool's id).
  uint32_t gen = freeSlot == 0 ? 0 : 1;
  p->poolId = (int32_t)(freeSlot + gen * 65536);
  p->poolStatus = PoolBeingAdded;
  p->blockMapType = blockMapType;
  *poolIdP = p->poolId;
  TRACE_X(TRACE_fs, 3, 0x305C3503, "createStoragePool %s id %d rc 0\n", name, p->poolId);
  if (sg != nullptr && sgPoolCreatedHookP != nullptr)
    sgPoolCreatedHookP(sg);
  return E_OK;
}

Errno StripeGroupDesc::deleteStoragePool(int poolId)
{
  if (curFmtVersion <= 900)
    return E_OK;
  int poolIndex = poolId & 0xFFFF;
  LOGASSERT((poolIndex >= 0) && (poolIndex < maxSGPoolItems));
  SGPoolData *p = &poolDataP[poolIndex];
  TRACE_X(TRACE_fs, 3, 0x305C3504, "deleteStoragePool %d %s nDisks %d nInUse %d\n", poolId,
                p->poolNameP ? p->poolNameP : "", p->nDisks, p->nInUse);
  StripeGroupDesc::freeSharedName(p->poolNameP);
  delete p->dataDisksBitmapP;
  delete p->metadataDisksBitmapP;
  initFreeSlot(p);
  return E_OK;
}

int StripeGroupDesc::getStoragePoolId(const char *name) const
{
  int id = -1;
  if (curFmtVersion <= 900)
    id = 0;
  else
    for (int i = 0; poolDataP != nullptr && i < maxSGPoolItems; i++)
      if (poolDataP[i].poolStatus != PoolNotInUse && strcmpn(poolDataP[i].poolNameP, name) == 0)
      {
        id = poolDataP[i].poolId;
        break;
      }
  TRACE_X(TRACE_fs, 3, 0x305C3505, "getStoragePoolId %s = %d\n", name, id);
  return id;
}

int StripeGroupDesc::getNSGPoolItems() const
{
  if (curFmtVersion <= 900)
    return 1;
  int n = 0;
  for (int i = 0; poolDataP != nullptr && i < maxSGPoolItems; i++)
  {
    if (poolDataP[i].poolStatus == PoolNotInUse)
      continue;
    int index = poolDataP[i].poolId & 0xFFFF;
    if (poolDataP[i].poolId >= 0 && index < maxSGPoolItems && poolDataP[index].poolStatus == PoolValid)
      n++;
  }
  return n;
}
