// Printing and parsing node addresses through the node tables of the
// cluster configurations.
#include "qx/classes/basic/NodeAddr.h"

#include <stdio.h>

#include "qx/cfgmgr/cfgmgr.h"

namespace {

// The record of `addr` in the configuration of its cluster, or null.
NodeInfo *findNodeInfo(NodeAddr addr)
{
  ClusterConfiguration *ccP = ClusterConfiguration::findClusterByIndex(addr.getClusterIdx());
  return ccP != nullptr ? ccP->addr2NodeInfo(addr) : nullptr;
}

}  // namespace

char *NodeAddr::tostring(char *buf) const
{
  NodeInfo *nodeP = findNodeInfo(*this);
  if (nodeP != nullptr && !nodeP->iaddr.isNone())
    return IpAddr::tostring(nodeP->iaddr, buf);
  int second = isReserved() ? static_cast<int32_t>(addr) : static_cast<int>(getNodePart());
  snprintf(buf, IPADDR_STRLEN, "<%d:%d>", getClusterIdx(), second);
  return buf;
}

IpAddr NodeAddr::toIpAddr() const
{
  NodeInfo *nodeP = findNodeInfo(*this);
  return nodeP != nullptr ? nodeP->iaddr : IpAddr();
}

Errno NodeAddr::parse(ClusterConfiguration *cfgP, const char *text)
{
  IpAddr ip;
  Errno err = ip.parse(text);
  if (err != E_OK)
    return err;
  if (cfgP == nullptr)
    return E_NOTREADY;
  NodeAddr found = cfgP->findIpAddr(ip);
  if (found == NodeAddr())
    return E_NOENT;
  *this = found;
  return E_OK;
}
