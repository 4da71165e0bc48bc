// STAND-INS for the node list loader's notices (see cfgHooksStandIn.h).
#include "qx/cfgmgr/cfgHooksStandIn.h"

int diskQuorumChangeCalls;
int multiTMChangeCalls;

[[nodiscard]] Errno diskQuorumChange(ClusterConfiguration *)
{
  diskQuorumChangeCalls++;
  return E_OK;
}

void HandleMultiTMChange()
{
  multiTMChangeCalls++;
}
