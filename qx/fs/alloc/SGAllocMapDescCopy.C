// A pool map's read-only descriptor copy: taken, refreshed after a
// descriptor change and given back.

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGDescCache.h"
#include "qx/stripe/StripeGroup.h"

Errno SGAllocMap::refreshSGCache()
{
  LOGASSERT_TEXT(allocMutex.isLockedByCaller(), "allocMutex.isLockedByCaller()");
  if (sgCacheP != nullptr && sgCacheP->version == sgP->getAllocDataVersion(0))
    return E_OK;
  SGDescCache *newP = nullptr;
  Errno err = sgP->acquireSGCopy(&newP);
  if (err != E_OK)
    return err;
  // The new copy's version makes whatever was derived from the old
  // descriptor stale.
  SGDescCache *oldP = sgCacheP;
  __atomic_store_n(&sgCacheVersion, newP->version, __ATOMIC_RELEASE);
  __atomic_store_n(&sgCacheP, newP, __ATOMIC_RELEASE);
  if (oldP != nullptr)
    sgP->releaseSGCopy(oldP);
  return E_OK;
}

int SGAllocMap::currentDataVersion() const
{
  if (__atomic_load_n(&sgCacheP, __ATOMIC_ACQUIRE) != nullptr)
    return __atomic_load_n(&sgCacheVersion, __ATOMIC_ACQUIRE);
  if (sgP == nullptr)
    return 0;
  return sgP->getAllocDataVersion(sgP->descMutex.isLockedByCaller() ? 1 : 0);
}

Errno SGAllocMap::resetConfig()
{
  allocMutex.acquire();
  Errno err = refreshSGCache();
  allocMutex.release();
  return err;
}

void SGAllocMap::releaseSGCache()
{
  SGDescCache *oldP = sgCacheP;
  __atomic_store_n(&sgCacheP, static_cast<SGDescCache *>(nullptr), __ATOMIC_RELEASE);
  if (oldP != nullptr)
    sgP->releaseSGCopy(oldP);
}
