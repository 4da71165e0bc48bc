// The per-mount prefetch share: the mount list kept by the page allocator
// and the division of maxPrefetchPages among the mounted file systems.
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/stripe/SGHooks.h"

namespace {
FileSystem *mountedFS(DiskUID uid)
{
  return sgMountedFSHookP == nullptr ? nullptr : sgMountedFSHookP(uid);
}
}  // namespace

void PageAllocator::updateMountList(FileSystem *fsP, unsigned add, unsigned reassign)
{
  mutex.acquire();
  POOL_ASSERT(fsP != nullptr, "fsP != __null");
  MountList *oldP = mountList();
  MountList *mlP = oldP;
  if (!add)
  {
    if (MountListElement *e = mlP->find(fsP))
    {
      mountCount[e->allocIndex] -= 1;
      mlP = mlP->remove(fsP);
    }
  }
  else
  {
    DiskUID uid{};
    int blockSize = 0;
    fsInfoHookP(fsP, &uid, &blockSize);
    int index = AllocSizeToIndex(&blockSize);
    mlP = mlP->add(fsP, uid, index, 0);
    mountCount[index] += 1;
  }
  if (mlP != oldP)
  {
    if (oldP->useCount == 0 && oldP->replaced)
      delete oldP;
    setMountList(mlP);
  }
  if (reassign)
    assignPrefetchPerMount(1);
  mutex.release();
}

void PageAllocator::assignPrefetchPerMount(unsigned lockHeld)
{
  if (!lockHeld)
    mutex.acquire();
  MountList *mlP = mountList();
  if (mlP == nullptr || mlP->arrayInUse == 0 || mlP->useCount != 0)
  {
    if (!lockHeld)
      mutex.release();
    return;
  }
  mlP->useCount += 1;
  mutex.release();

  // The list is ours: others work on a copy while useCount is set.
  for (int i = 0; i < mlP->arrayInUse; i++)
  {
    MountListElement &e = mlP->elementsP[i];
    FileSystem *fsP = mountedFS(e.sgUID);
    if (fsP == nullptr)
      e.wantBufs = 0;
    else
    {
      POOL_ASSERT(fsP == e.getFS(), "fsP == mlP->elementsP[i].fsP");
      e.wantBufs = fsDesiredBuffersHookP == nullptr ? 0 : fsDesiredBuffersHookP(fsP);
    }
  }
  mutex.acquire();
  dividePrefetchShares(mlP, maxPrefetchPages);
  mutex.release();
  for (int i = 0; i < mlP->arrayInUse; i++)
  {
    MountListElement &e = mlP->elementsP[i];
    FileSystem *fsP = mountedFS(e.sgUID);
    if (fsP != nullptr)
    {
      POOL_ASSERT(fsP == e.getFS(), "fsP == mlP->elementsP[i].fsP");
      if (fsSetBuffsForPrefetchHookP != nullptr)
        fsSetBuffsForPrefetchHookP(fsP, e.prefetchBufs);
    }
  }
  mutex.acquire();
  mlP->useCount -= 1;
  if (mlP->useCount == 0 && mlP->replaced)
  {
    POOL_ASSERT(mountList() != nullptr && mountList() != mlP, "mountListP != __null && mountListP != mlP");
    delete mlP;
  }
  if (!lockHeld)
    mutex.release();
}

double PageAllocator::rebalance(double)
{
  mutex.acquire();
  assignPrefetchPerMount(1);
  resetReaccessStats(0);
  mutex.release();
  return 60.0;
}
