// STAND-INS (see cacheObjStandIn.h).
#include "qx/pagemgr/cacheObjStandIn.h"

namespace {
bool holdGranted(CacheObj *)
{
  return true;
}
void noRele(CacheObj *) {}
}  // namespace

bool (*standInCacheObjHold)(CacheObj *ownerP) = holdGranted;
void (*standInCacheObjRele)(CacheObj *ownerP) = noRele;
