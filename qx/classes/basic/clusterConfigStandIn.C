// STAND-IN until the cluster configuration exists (see clusterConfigStandIn.h).
#include "qx/classes/basic/clusterConfigStandIn.h"

ClusterConfiguration *clusterTableStandIn[256];

NodeAddr ClusterConfiguration::findIpAddr(IpAddr ip)
{
  for (int i = 0; i < NODEADDR_MAX_NODES; i++)
    if (nodeSlots[i] != nullptr && nodeSlots[i]->iaddr == ip)
      return NodeAddr(static_cast<int32_t>((static_cast<uint32_t>(clusterIdx) << 24) | i));
  return NodeAddr();
}

ClusterConfiguration *ClusterConfiguration::findClusterByIndex(int clusterIdx)
{
  if (clusterIdx < 0 || clusterIdx > 255)
    return nullptr;
  return clusterTableStandIn[clusterIdx];
}
