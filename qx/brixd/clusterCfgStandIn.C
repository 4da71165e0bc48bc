// STAND-IN until the cluster configuration exists (see clusterCfgStandIn.h).
#include "qx/brixd/clusterCfgStandIn.h"

#include <new>

#include "qx/brixd/standInKnob.h"
#include "qx/tasking/SharedSegment.h"

int MyNodeNumber = -1;
NodeAddr myNodeAddr;

namespace {
NodeInfo myNodeInfo;
}

Errno ClusterConfiguration::init()
{
  Errno err = standInResult(120, "ClusterConfiguration::init");
  if (err != E_OK)
    return err;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(ClusterConfiguration), mdPermanent, muGeneral,
                                                &err, "ClusterConfiguration");
  if (p == nullptr)
    return err != E_OK ? err : E_NOMEM;
  auto *cfgP = new (p) ClusterConfiguration();
  shSeg()->clusterCfg = cfgP;
  clusterTableStandIn[0] = cfgP;
  return E_OK;
}

Errno ClusterConfiguration::changeMgr(NodeAddr mgr)
{
  Errno err = standInResult(122, "changeMgr");
  if (err == E_OK)
    mgrAddr = mgr;
  return err;
}

Errno FindNodeNumber(IpAddr, int *nodeNumberP)
{
  Errno err = standInResult(118, "FindNodeNumber");
  if (err != E_OK)
    return err;
  *nodeNumberP = 1;
  myNodeAddr = NodeAddr(0);
  if (ClusterConfiguration *cfgP = ClusterConfiguration::findClusterByIndex(0))
  {
    // No address of its own: the node prints as "<0:0>".
    cfgP->nodeSlots[0] = &myNodeInfo;
    cfgP->myAddr = myNodeAddr;
  }
  return E_OK;
}
