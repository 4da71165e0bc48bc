// Printing node addresses through the node tables of the cluster
// configurations, which the hook reaches.
#include "qx/classes/basic/NodeAddr.h"

#include <stdio.h>

IpAddr (*NodeAddr::ipAddrHookP)(NodeAddr addr) = nullptr;

char *NodeAddr::tostring(char *buf) const
{
  IpAddr ip = toIpAddr();
  if (!ip.isNone())
    return IpAddr::tostring(ip, buf);
  int second = isReserved() ? static_cast<int32_t>(addr) : static_cast<int>(getNodePart());
  snprintf(buf, IPADDR_STRLEN, "<%d:%d>", getClusterIdx(), second);
  return buf;
}

IpAddr NodeAddr::toIpAddr() const
{
  return ipAddrHookP != nullptr ? ipAddrHookP(*this) : IpAddr();
}
