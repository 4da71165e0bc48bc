// STAND-IN until the lock manager exists (see lockMgrStandIn.h).
#include "qx/brixd/lockMgrStandIn.h"

#include "qx/brixd/standInKnob.h"
#include "qx/lockmgr/RecLock/recLockStandIn.h"

[[nodiscard]] Errno RecLockInitialize()
{
  return standInResult(125, "RecLockInitialize");
}

[[nodiscard]] Errno RecLockInit()
{
  return standInResult(119, "RecLockInit");
}

