// STAND-IN until the link layer exists (see llcInterfacesStandIn.h).
#include "qx/tasking/llcInterfacesStandIn.h"

#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

IpArrayX llc_my_interfaces;
IpAddr llc_my_addr;

Errno llc_set_my_addr(IpAddr addr)
{
  llc_my_addr = addr;
  return E_OK;
}

void llc_change_addr(ClusterConfiguration *, NodeAddr, NodeAddr)
{
}

Errno llc_init_interfaces()
{
  struct ifaddrs *list;
  if (getifaddrs(&list) != 0)
    return KovaErrno(errno);
  Errno err = E_OK;
  for (struct ifaddrs *ifP = list; ifP != nullptr && err == E_OK; ifP = ifP->ifa_next)
  {
    if (ifP->ifa_addr == nullptr || ifP->ifa_addr->sa_family != AF_INET)
      continue;
    IpAddr addr(reinterpret_cast<struct sockaddr_in *>(ifP->ifa_addr)->sin_addr.s_addr);
    IpAddr mask;
    if (ifP->ifa_netmask != nullptr)
      mask = IpAddr(reinterpret_cast<struct sockaddr_in *>(ifP->ifa_netmask)->sin_addr.s_addr);
    err = llc_my_interfaces.addip(addr, mask);
  }
  freeifaddrs(list);
  if (err == E_OK && llc_my_interfaces.count() == 0)
    err = E_NETDOWN;
  return err;
}
