// STAND-IN until the cluster configuration exists (see clusterCfgStandIn.h).
#include "qx/brixd/clusterCfgStandIn.h"

#include <string.h>

#include <new>

#include "qx/brixd/standInKnob.h"
#include "qx/tasking/llcInterfacesStandIn.h"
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

[[nodiscard]] Errno FindNodeNumber(IpAddr, int *nodeNumberP)
{
  Errno err = standInResult(118, "FindNodeNumber");
  if (err != E_OK)
    return err;
  *nodeNumberP = 1;
  myNodeAddr = NodeAddr(0);
  if (ClusterConfiguration *cfgP = ClusterConfiguration::findClusterByIndex(0))
  {
    // This node's address: its first interface that is not a loopback
    // one, else the first.
    if (llc_my_interfaces.count() == 0)
    {
      // Without its interfaces the node has no address to be known by.
      err = llc_init_interfaces();
      if (err != E_OK)
        return err;
    }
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
    myNodeInfo.iaddr = chosen;
    cfgP->nodeSlots[0] = &myNodeInfo;
    cfgP->myAddr = myNodeAddr;
  }
  return E_OK;
}
