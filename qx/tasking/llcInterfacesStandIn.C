// STAND-IN until node messaging exists (see llcInterfacesStandIn.h).
#include "qx/tasking/llcInterfacesStandIn.h"

#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

IpArrayX llc_my_interfaces;

IpArrayX::~IpArrayX()
{
  free(pairs);
}

int IpArrayX::find(IpAddr addr) const
{
  for (int i = 0; i < n; i++)
    if (pairs[i].addr == addr)
      return i;
  return -1;
}

Errno IpArrayX::addip(IpAddr addr, IpAddr netmask)
{
  if (find(addr) >= 0)
    return E_OK;
  if (n == room)
  {
    // Grows by 16 pairs at a time.
    Pair *bigger = static_cast<Pair *>(realloc(pairs, (room + 16) * sizeof(Pair)));
    if (bigger == nullptr)
      return E_NOMEM;
    pairs = bigger;
    room += 16;
  }
  pairs[n].addr = addr;
  pairs[n].mask = netmask;
  n++;
  return E_OK;
}

void IpArrayX::clear()
{
  free(pairs);
  pairs = nullptr;
  n = room = 0;
}

[[nodiscard]] Errno llc_init_interfaces()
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
