// STAND-IN for the node list loader's notice (see cfgHooksStandIn.h).
#include "qx/cfgmgr/cfgHooksStandIn.h"

int diskQuorumChangeCalls;

[[nodiscard]] Errno diskQuorumChange(ClusterConfiguration *)
{
  diskQuorumChangeCalls++;
  return E_OK;
}
