// STAND-INS (see runTimeStandIn.h).
#include "qx/cfgmgr/runTimeStandIn.h"

#include "qx/cfgmgr/cfgmgr.h"

int otherControlCalls;

void refresh_contacts(ClusterConfiguration *, const char *)
{
  __atomic_add_fetch(&otherControlCalls, 1, __ATOMIC_SEQ_CST);
}

Errno uidRemapCacheInvalidate(int, int, char **)
{
  __atomic_add_fetch(&otherControlCalls, 1, __ATOMIC_SEQ_CST);
  return E_OK;
}
