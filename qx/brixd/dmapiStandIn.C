// STAND-IN until the DMAPI events of file operations exist (see
// dmapiStandIn.h).
#include "qx/brixd/dmapiStandIn.h"

#include "qx/cfgmgr/cfgmgr.h"

void ClusterConfiguration::dmGetSessRecoveryInfo() {}
