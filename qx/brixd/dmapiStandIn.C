// STAND-IN until DMAPI exists (see dmapiStandIn.h).
#include "qx/brixd/dmapiStandIn.h"

#include "qx/brixd/standInKnob.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/dmapi/dmSeqGen.h"
#include "qx/tasking/SharedSegment.h"

[[nodiscard]] Errno dmInitDmapi()
{
  // The identifiers' counters are real: the module hands out tokens from
  // them as soon as the daemon serves it.  The node number is known only
  // once the configuration knows this node; until then events carry -1.
  int nodeNo = -1;
  ClusterConfiguration *cfgP = shSeg()->clusterCfg.get();
  if (cfgP == nullptr || cfgP->getNodeNo(myNodeAddr, &nodeNo, false) != E_OK)
    nodeNo = -1;
  dmInitSeqCounters(shSeg(), nodeNo);
  return standInResult(129, "dmInitDmapi");
}

void ClusterConfiguration::dmGetSessRecoveryInfo() {}
