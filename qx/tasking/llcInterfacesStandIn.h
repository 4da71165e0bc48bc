// STAND-IN until node messaging exists (qx/classes/qxcomm): this node's
// interface list, which the configuration reader's node lists consult.
// `IpArrayX` here has only what the reader uses; `llc_init_interfaces`
// reads the host's IPv4 interfaces with getifaddrs.
#ifndef QX_TASKING_LLCINTERFACESSTANDIN_H
#define QX_TASKING_LLCINTERFACESSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"

// A growable list of address and netmask pairs.
class IpArrayX
{
 public:
  ~IpArrayX();
  int count() const { return n; }
  // The address of pair i (0 <= i < count()).
  IpAddr at(int i) const { return pairs[i].addr; }
  // The index of the pair with `addr`, or -1.
  int find(IpAddr addr) const;
  // Adds a pair unless the address is present; 0 or E_NOMEM.
  [[nodiscard]] Errno addip(IpAddr addr, IpAddr netmask);
  // Empties the list (tests).
  void clear();

 private:
  struct Pair
  {
    IpAddr addr;
    IpAddr mask;
  };
  int n = 0;
  int room = 0;
  Pair *pairs = nullptr;
};

// This node's IPv4 interfaces, in the order the host reports them.
extern IpArrayX llc_my_interfaces;

// Fills llc_my_interfaces; E_NETDOWN when the host has no IPv4 interface,
// another error when they cannot be read.
[[nodiscard]] Errno llc_init_interfaces();

#endif
