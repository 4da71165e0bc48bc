// STAND-IN until the link layer exists (qx/classes/qxcomm): this node's
// interface list, which the configuration reader's node lists and the node
// list loader consult, and this node's primary address;
// `llc_init_interfaces` reads the host's IPv4 interfaces with getifaddrs.
#ifndef QX_TASKING_LLCINTERFACESSTANDIN_H
#define QX_TASKING_LLCINTERFACESSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/IpArray.h"

// This node's IPv4 interfaces, in the order the host reports them.
extern IpArrayX llc_my_interfaces;

class ClusterConfiguration;

// This node's primary address (127.0.0.1 on a single node), chosen by the
// cluster configuration; none until then.
extern IpAddr llc_my_addr;
Errno llc_set_my_addr(IpAddr addr);
// A node of `ccP` got a new address: the connections are renamed (none
// exist without the link layer).
void llc_change_addr(ClusterConfiguration *ccP, NodeAddr oldAddr, NodeAddr newAddr);

// Fills llc_my_interfaces; E_NETDOWN when the host has no IPv4 interface,
// another error when they cannot be read.
Errno llc_init_interfaces();

#endif
