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
  SGDescCache *oldP = sgCacheP;
  sgCacheP = newP;
  if (oldP != nullptr)
  {
    sgP->releaseSGCopy(oldP);
    // Whatever was derived from the old descriptor is stale now.
    descVersion++;
  }
  return E_OK;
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
  if (sgCacheP != nullptr)
    sgP->releaseSGCopy(sgCacheP);
  sgCacheP = nullptr;
}
