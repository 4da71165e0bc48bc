// STAND-INS (see runTimeStandIn.h).
#include "qx/cfgmgr/runTimeStandIn.h"

#include "qx/cfgmgr/cfgmgr.h"

int otherControlCalls;

Errno uidRemapCacheInvalidate(int, int, char **)
{
  __atomic_add_fetch(&otherControlCalls, 1, __ATOMIC_SEQ_CST);
  return KovaNotSupported();
}
