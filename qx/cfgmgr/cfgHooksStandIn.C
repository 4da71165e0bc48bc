// STAND-INS for the node list loader's notices (see cfgHooksStandIn.h).
#include "qx/cfgmgr/cfgHooksStandIn.h"

#include "qx/tasking/Trace.h"

int diskQuorumChangeCalls;
int multiTMChangeCalls;
int connectionBrokeCalls;

[[nodiscard]] Errno diskQuorumChange(ClusterConfiguration *)
{
  diskQuorumChangeCalls++;
  return E_OK;
}

void HandleMultiTMChange()
{
  multiTMChangeCalls++;
}

void ConnectionBroke(ClusterConfiguration *, NodeAddr node)
{
  __atomic_add_fetch(&connectionBrokeCalls, 1, __ATOMIC_RELAXED);
  TRACE_X(TRACE_msg, 1, 0x30201090, "ConnectionBroke node 0x%08X (not handled yet)", node.value());
}
