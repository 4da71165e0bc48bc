// STAND-IN until the cluster configuration's start-up exists (see
// clusterCfgStandIn.h).
#include "qx/brixd/clusterCfgStandIn.h"

#include <string.h>

#include <new>

#include "qx/brixd/standInKnob.h"
#include "qx/cfgmgr/cfgmgrStandIns.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/llcInterfacesStandIn.h"
#include "qx/tasking/SharedSegment.h"

int MyNodeNumber = -1;

Errno ClusterConfiguration::init()
{
  Errno err = standInResult(120, "ClusterConfiguration::init");
  if (err != E_OK)
    return err;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(ClusterConfiguration), mdPermanent, muGeneral,
                                                &err, "ClusterConfiguration");
  if (p == nullptr)
    return err != E_OK ? err : E_NOMEM;
  auto *cfgP = new (p) ClusterConfiguration(0, myClusterId);
  shSeg()->clusterCfg = cfgP;
  clusterTableStandIn[0] = cfgP;
  return E_OK;
}

Errno ClusterConfiguration::changeMgr(NodeAddr mgr)
{
  Errno err = standInResult(122, "changeMgr");
  if (err == E_OK)
    cfgMgrAddr = mgr;
  return err;
}

namespace {

// This node's address: its first interface that is not a loopback one,
// else the first.
IpAddr chooseMyAddress()
{
  if (llc_my_interfaces.count() == 0)
    llc_init_interfaces();
  IpAddr chosen;
  for (int i = 0; i < llc_my_interfaces.count(); i++)
  {
    IpAddr a = llc_my_interfaces.at(i);
    uint32_t word = a.value();
    unsigned char firstByte;
    memcpy(&firstByte, &word, 1);
    if (chosen.isNone())
      chosen = a;
    if (firstByte != 127)
    {
      chosen = a;
      break;
    }
  }
  return chosen;
}

}  // namespace

Errno FindNodeNumber(IpAddr, int *nodeNumberP)
{
  Errno err = standInResult(118, "FindNodeNumber");
  if (err != E_OK)
    return err;
  *nodeNumberP = 1;
  myNodeAddr = NodeAddr(0);
  ClusterConfiguration *cfgP = ClusterConfiguration::findClusterByIndex(0);
  if (cfgP == nullptr)
    return E_OK;
  NodeInfo *nodeP = cfgP->addr2NodeInfo(myNodeAddr);
  if (nodeP == nullptr)
  {
    nodeP = NodeInfo::create(&err);
    if (nodeP == nullptr)
      return err;
    nodeP->iaddr = chooseMyAddress();
    nodeP->naddr = myNodeAddr;
    nodeP->nodeNumber = *nodeNumberP;
    nodeP->local = 1;
    nodeP->hclusterID = cfgP->clusterId;
    nodeP->status = NodeInfo::nodeUp;
    cfgP->insertNodeInfo(nodeP);
  }
  cfgP->myNodeInfoP = nodeP;
  cfgP->myAddr = myNodeAddr;
  return E_OK;
}
