// Stand-ins of failure handling: the group leader's failure declaration
// and the quorum-loss clean-up only trace until they are built.
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/tasking/Trace.h"

void ClusterConfiguration::NodeFailed(uint32_t seqNo, int n, const NodeAddr *nodes)
{
  gpdMutex.acquire();
  NodeFailedM(seqNo, n, nodes);
  gpdMutex.release();
}

void ClusterConfiguration::NodeFailedM(uint32_t seqNo, int n, const NodeAddr *nodes)
{
  for (int i = 0; i < n; i++)
    TRACE_X(TRACE_msg, 1, 0x30201091, "NodeFailedM seq %u node 0x%08X (not handled yet)", seqNo, nodes[i].value());
}

void ClusterConfiguration::HandleQuorumLoss(CallingThreadType kind)
{
  TRACE_X(TRACE_msg, 1, 0x30201092, "HandleQuorumLoss kind %d (not handled yet)", (int)kind);
}

void ClusterConfiguration::StartQuorumLossShutdown()
{
  TRACE_X(TRACE_msg, 1, 0x30201093, "StartQuorumLossShutdown (not handled yet)");
}
