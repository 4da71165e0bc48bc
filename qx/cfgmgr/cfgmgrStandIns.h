// STAND-INS for the parts of the cluster configuration that are not built
// yet, under the names of what they stand for:
//
// - the table of configurations by cluster index, which
//   `ClusterConfiguration::findClusterByIndex` reads: here a plain array
//   that the start-up's stand-in and the tests fill, without `SGTableMutex`
//   and use counts;
// - `SetDMDownStatus` (remote commands and DMAPI down handling), which a
//   node status change calls: here it does nothing.
#ifndef QX_CFGMGR_CFGMGRSTANDINS_H
#define QX_CFGMGR_CFGMGRSTANDINS_H

#include "qx/cfgmgr/NodeInfo.h"

class ClusterConfiguration;

extern ClusterConfiguration *clusterTableStandIn[256];

void SetDMDownStatus(ClusterConfiguration *ccP, NodeAddr node, NodeInfo::NodeStatus status);

#endif
