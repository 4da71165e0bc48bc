// STAND-INS for the node list loader's notices (see cfgHooksStandIn.h).
#include "qx/cfgmgr/cfgHooksStandIn.h"

int quorumChangedCalls;
int lastQuorum;
int diskQuorumChangeCalls;
int multiTMChangeCalls;

void quorumChanged(ClusterConfiguration *, int quorum)
{
  quorumChangedCalls++;
  lastQuorum = quorum;
}

[[nodiscard]] Errno diskQuorumChange(ClusterConfiguration *)
{
  diskQuorumChangeCalls++;
  return E_OK;
}

void HandleMultiTMChange()
{
  multiTMChangeCalls++;
}
