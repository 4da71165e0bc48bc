// STAND-INS for cluster configuration parts not built yet (see
// cfgmgrStandIns.h).
#include "qx/cfgmgr/cfgmgrStandIns.h"

#include "qx/cfgmgr/cfgmgr.h"

ClusterConfiguration *clusterTableStandIn[256];

ClusterConfiguration *ClusterConfiguration::findClusterByIndex(int clusterIdx)
{
  if (clusterIdx < 0 || clusterIdx > 255)
    return nullptr;
  return clusterTableStandIn[clusterIdx];
}

void SetDMDownStatus(ClusterConfiguration *, NodeAddr, NodeInfo::NodeStatus)
{
}
