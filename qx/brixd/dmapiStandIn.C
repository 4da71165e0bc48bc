// STAND-IN until DMAPI exists (see dmapiStandIn.h).
#include "qx/brixd/dmapiStandIn.h"

#include "qx/brixd/standInKnob.h"
#include "qx/cfgmgr/cfgmgr.h"

Errno dmInitDmapi()
{
  return standInResult(129, "dmInitDmapi");
}

void ClusterConfiguration::dmGetSessRecoveryInfo() {}
