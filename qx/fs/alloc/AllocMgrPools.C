// The allocation manager's pools: their creation with every region fenced,
// the list a region belongs on, their figures for clients, and how the
// manager reaches them and follows the descriptor's pool table.
#include <stdio.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocCursor.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The region count the descriptor gives a pool, 0 for none.
int32_t poolRegionCount(const StripeGroup *sgP, int32_t poolId)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.curFmtVersion <= 900)
    return d.nAllocRegions;
  int index = poolId & 0xFFFF;
  if (index >= 8 || index >= d.maxSGPoolItems || d.poolDataP == nullptr)
    return 0;
  const SGPoolData &p = d.poolDataP[index];
  return p.poolId == poolId && p.poolStatus != PoolNotInUse ? p.nAllocRegions : 0;
}

}  // namespace

AllocManagerPool::AllocManagerPool(AllocManager *managerP, int32_t id, Errno *errP)
  : amP(managerP), sgP(managerP->sgP), poolId(id), configNumber(allocDataVersion(managerP->sgP) - 1)
{
  *errP = E_OK;
  int32_t n = poolRegionCount(sgP, poolId);
  if (n <= 0)
  {
    *errP = E_INVAL;
    return;
  }
  regionsP = new (std::nothrow) AllocManagerRegion[static_cast<size_t>(n)];
  if (regionsP == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  nRegionsTotal = n;

  recoverList.countP = &nRegionsAvailable;
  for (auto &l : dataBlockList)
    l.countP = &nRegionsAvailable;
  for (auto &l : metaBlockList)
    l.countP = &nRegionsAvailable;
  for (auto &l : unbalBlockList)
    l.countP = &nRegionsAvailable;
  activeList.countP = &nRegionsAssigned;
  fullList.countP = &nRegionsFull;
  failedList.countP = &nRegionsUnavailable;
  brokenList.countP = &nRegionsUnavailable;

  // Until recovery has heard from the nodes, no region is handed out.
  for (int32_t r = 0; r < n; r++)
  {
    regionsP[r].status.setBits(AllocFlags::Failed);
    failedList.enqueueTail(regionsP, &regionsP[r]);
  }

  if (sgP->sgDesc.curFmtVersion > 800)
  {
    sumFileP = new (std::nothrow) AllocSummaryFile(amP, poolId);
    if (sumFileP == nullptr)
    {
      *errP = E_NOMEM;
      return;
    }
    sumFileP->reset();
    if (!sumFileP->hasFile())
      sumWritePending = 1;
  }
}

AllocManagerPool::~AllocManagerPool()
{
  freeInfoRunning = 0;
  deleteFreeInfoData();
  delete[] regionsP;
  delete sumFileP;
}

AllocManagerList *AllocManagerPool::determineList(AllocFlags status, NodeAddr owner)
{
  if (status.test(AllocFlags::Broken))
    return &brokenList;
  if (status.test(AllocFlags::Failed))
    return &failedList;
  if (owner != NodeAddr())
    return &activeList;
  if (status.test(AllocFlags::Assigned))
    return &recoverList;
  int i = status.unbalance();
  if (i > 0)
  {
    LOGASSERT_TEXT(i <= 3, "i <= 3");
    return &unbalBlockList[i - 1];
  }
  i = status.dataLevel();
  if (i > 0)
  {
    LOGASSERT_TEXT(i <= 7, "i <= 7");
    return &dataBlockList[i - 1];
  }
  i = status.metaLevel();
  if (i > 0)
  {
    LOGASSERT_TEXT(i <= 7, "i <= 7");
    return &metaBlockList[i - 1];
  }
  if (status.test(AllocFlags::MetaPartial))
    return &metaBlockList[0];
  return &fullList;
}

AllocManagerList *AllocManagerPool::listAt(int i)
{
  if (i == 0)
    return &recoverList;
  if (i <= 7)
    return &dataBlockList[i - 1];
  if (i <= 14)
    return &metaBlockList[i - 8];
  if (i <= 17)
    return &unbalBlockList[i - 15];
  AllocManagerList *const rest[] = {&activeList, &fullList, &failedList, &brokenList};
  LOGASSERT(i >= 18 && i < NLists);
  return rest[i - 18];
}

const char *AllocManagerPool::listName(int i)
{
  static const char *const names[NLists] = {
      "recoverList",      "dataBlockList[0]", "dataBlockList[1]", "dataBlockList[2]", "dataBlockList[3]",
      "dataBlockList[4]", "dataBlockList[5]", "dataBlockList[6]", "metaBlockList[0]", "metaBlockList[1]",
      "metaBlockList[2]", "metaBlockList[3]", "metaBlockList[4]", "metaBlockList[5]", "metaBlockList[6]",
      "unbalBlockList[0]", "unbalBlockList[1]", "unbalBlockList[2]", "activeList", "fullList",
      "failedList",       "brokenList"};
  return i >= 0 && i < NLists ? names[i] : "??";
}

Errno AllocManagerPool::updateRegionStatus(AllocManagerRegion *regP, AllocFlags status, NodeAddr owner)
{
  assertAllocManagerMutexHeld(sgP);
  determineList(regP->status, regP->owner)->dequeueItem(regionsP, regP);
  return updateAndEnqueueRegion(regP, status, owner, nullptr, regP->cursorAccess);
}

void AllocManagerPool::configChange()
{
  for (int32_t r = 0; r < nRegionsTotal; r++)
  {
    AllocManagerRegion *regP = &regionsP[r];
    AllocFlags s = regP->status;
    s.setBits(AllocFlags::Assigned);
    s.clearBits(AllocFlags::Broken);
    // The owner stays, so no node record is touched.
    (void)updateRegionStatus(regP, s, regP->owner);
  }
}

void AllocManagerPool::adoptVersion(int32_t from, int32_t to)
{
  if (configNumber == from)
    configNumber = to;
  if (freeInfoDoneConfig == from)
    freeInfoDoneConfig = to;
}

void AllocManagerPool::newStatPeriod()
{
  nRegionsPrior = nRegionsActive;
  nRegionsActive = 0;
  newHistPeriod();
}

AllocMask AllocManagerPool::getMaxDataFGMask() const
{
  return allocPoolFGMask(sgP, poolId, 1);
}

AllocMask AllocManagerPool::getMaxMetaFGMask() const
{
  return allocPoolFGMask(sgP, poolId, 0);
}

AllocMask AllocManagerPool::getMaxFGMask(int type, int diskIndex) const
{
  LOGASSERT(poolIndex() < 8);
  switch (type)
  {
    case 1:
      return getMaxDataFGMask();
    case 2:
      return getMaxMetaFGMask();
    case 4:
    {
      AllocMask m;
      int g = allocFGIndex(sgP, diskIndex);
      if (g >= 0)
        m.setBitTrue(g);
      return m;
    }
    default:
    {
      AllocMask m = getMaxDataFGMask();
      m.mask |= getMaxMetaFGMask().mask;
      return m;
    }
  }
}

// The pool's name in the descriptor (descMutex held), null for none.
const char *AllocManagerPool::descriptorName() const
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.curFmtVersion <= 900)
    return "system";
  const int slot = poolIndex();
  if (d.poolDataP == nullptr || slot >= d.maxSGPoolItems || d.poolDataP[slot].poolId != poolId)
    return nullptr;
  return d.poolDataP[slot].poolNameP;
}

void AllocManagerPool::display(int level)
{
  // The dump runs with the manager mutex when it could be had; the
  // descriptor is read only when its mutex is free at once.
  const char *name = nullptr;
  char nameBuf[64] = "NULL";
  if (sgP != nullptr && sgP->descMutex.tryAcquire())
  {
    name = descriptorName();
    if (name != nullptr)
      snprintf(nameBuf, sizeof nameBuf, "%s", name);
    sgP->descMutex.release();
  }
  dprintf("\n----- Storage pool %d \"%s\" -----\n", poolId, nameBuf);
  dprintf("  freeData %lld freeMeta %lld\n", static_cast<long long>(freeData), static_cast<long long>(freeMeta));
  dprintf("  AllocManagerPool use count %d being deleted %d\n", useCount, beingDeleted);
  dprintf("  Regions: total %d avail %d unavail %d assign %d full %d\n", nRegionsTotal, nRegionsAvailable,
          nRegionsUnavailable, nRegionsAssigned, nRegionsFull);
  dprintf("  Regions: free %d active %d prior %d\n", nRegionsFree, nRegionsActive, nRegionsPrior);
  dprintf("  fenced %d brokenReports %d statusReports %d releases %d revokes %d reduces %d\n", nRegionsFenced,
          nBrokenReports, nStatusReports, nReleases, nRevokesSent, nReduceSent);

  struct Shown
  {
    const char *name;
    AllocManagerList *listP;
  };
  Shown shown[NLists];
  int n = 0;
  shown[n++] = {"Full", &fullList};
  shown[n++] = {"Failed", &failedList};
  shown[n++] = {"Broken", &brokenList};
  shown[n++] = {"Active", &activeList};
  shown[n++] = {"Recovery", &recoverList};
  static const char *const dataNames[NDataLists] = {"Data[0]", "Data[1]", "Data[2]", "Data[3]",
                                                    "Data[4]", "Data[5]", "Data[6]"};
  static const char *const metaNames[NMetaLists] = {"Meta[0]", "Meta[1]", "Meta[2]", "Meta[3]",
                                                    "Meta[4]", "Meta[5]", "Meta[6]"};
  static const char *const unbalNames[NUnbalLists] = {"Unbal[0]", "Unbal[1]", "Unbal[2]"};
  for (int i = 0; i < NDataLists; i++)
    shown[n++] = {dataNames[i], &dataBlockList[i]};
  for (int i = 0; i < NMetaLists; i++)
    shown[n++] = {metaNames[i], &metaBlockList[i]};
  for (int i = 0; i < NUnbalLists; i++)
    shown[n++] = {unbalNames[i], &unbalBlockList[i]};
  int counted = 0;
  for (int i = 0; i < n; i++)
  {
    const AllocManagerList *listP = shown[i].listP;
    const int count = listP->countItems(regionsP, nRegionsTotal);
    counted += count;
    dprintf("%s: first %d last %d count %d of %d\n", shown[i].name, static_cast<int>(listP->firstItem),
            static_cast<int>(listP->lastItem), count, listP->countP != nullptr ? *listP->countP : 0);
  }
  if (level >= 1)
  {
    char own[40], st[16], d[12], m[12], ca[12];
    for (int32_t r = 0; r < nRegionsTotal; r++)
    {
      const AllocManagerRegion &g = regionsP[r];
      dprintf("  regNo %d own %s stat %s act %d free d %lld m %lld fg %s %s ca %s\n", r, g.owner.tostring(own),
              g.status.printValue(st, sizeof st), g.act, static_cast<long long>(g.freeData),
              static_cast<long long>(g.freeMeta), g.dataFGAvail.printValue(d, sizeof d),
              g.metaFGAvail.printValue(m, sizeof m), g.cursorAccess.printValue(ca, sizeof ca));
    }
  }
  if (counted != nRegionsTotal)
    dprintf("!!! Missing Regions! %d regions != %d counted !!!\n", nRegionsTotal, counted);
  if (sumFileP != nullptr)
    sumFileP->display(sumWritePending);
}

// ---- Reaching pools

AllocManagerPool *AllocManager::accessPoolById(int32_t poolId)
{
  assertAllocManagerMutexHeld(sgP);
  int index = poolId & 0xFFFF;
  if (poolId < 0 || index >= MaxPools)
    return nullptr;
  AllocManagerPool *poolP = perPoolP[index];
  if (poolP == nullptr || poolP->poolId != poolId || poolP->beingDeleted)
    return nullptr;
  poolP->useCount++;
  return poolP;
}

AllocManagerPool *AllocManager::accessPoolByIndex(int index)
{
  assertAllocManagerMutexHeld(sgP);
  if (index < 0 || index >= MaxPools)
    return nullptr;
  AllocManagerPool *poolP = perPoolP[index];
  if (poolP == nullptr || poolP->beingDeleted)
    return nullptr;
  poolP->useCount++;
  return poolP;
}

void AllocManager::releasePool(AllocManagerPool *poolP)
{
  assertAllocManagerMutexHeld(sgP);
  int poolIndex = poolP->poolIndex();
  LOGASSERT_TEXT((poolIndex >= 0) && (poolIndex < 8) && (perPoolP[poolIndex] == poolP),
                 "(poolIndex >= 0) && (poolIndex < 8) && (perPoolP[poolIndex] == poolP)");
  LOGASSERT_TEXT(poolP->useCount > 0, "poolP->useCount > 0");
  poolP->useCount--;
  if (poolP->beingDeleted && poolP->useCount == 0)
  {
    perPoolP[poolIndex] = nullptr;
    delete poolP;
  }
}

Errno AllocManager::reopenPools()
{
  assertAllocManagerMutexHeld(sgP);
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int slot = 1; slot < MaxPools; slot++)
  {
    int32_t id = -1;
    int32_t state = PoolInvalid;
    if (d.curFmtVersion >= 901 && slot < d.maxSGPoolItems && d.poolDataP != nullptr &&
        d.poolDataP[slot].poolStatus != PoolNotInUse && (d.poolDataP[slot].poolId & 0xFFFF) == slot)
    {
      id = d.poolDataP[slot].poolId;
      state = d.poolDataP[slot].poolStatus;
    }
    AllocManagerPool *poolP = perPoolP[slot];
    if (poolP != nullptr && !poolP->beingDeleted && (id == -1 || state != PoolValid || poolP->poolId != id))
    {
      // Its holders keep it; it goes with the last release.
      poolP->useCount++;
      poolP->beingDeleted = 1;
      releasePool(poolP);
    }
    if (perPoolP[slot] == nullptr && id != -1 && state == PoolValid)
    {
      Errno err = E_OK;
      poolP = new (std::nothrow) AllocManagerPool(this, id, &err);
      if (poolP == nullptr)
        return E_NOMEM;
      if (err != E_OK)
      {
        delete poolP;
        return err;
      }
      perPoolP[slot] = poolP;
      if (nPools < slot + 1)
        nPools = slot + 1;
      setRecoveryState(RecoveryRequired);
    }
  }
  return E_OK;
}
