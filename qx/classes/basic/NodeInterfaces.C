// This node's interfaces (see NodeInterfaces.h).
#include "qx/classes/basic/NodeInterfaces.h"

#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"

IpArrayX llc_my_interfaces;

[[nodiscard]] Errno llc_init_interfaces()
{
  struct ifaddrs *list;
  Errno err = E_OK;
  if (getifaddrs(&list) != 0)
    err = KovaErrno(errno);
  else
  {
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
  }
  if (err != E_OK)
  {
    const char *text = strerror(err);
    consprintf(stderr, "%s: %s\n",
               CatGets(5, 1, "Could not retrieve the network interface configuration"),
               text != nullptr ? text : "unknown error");
  }
  return err;
}
