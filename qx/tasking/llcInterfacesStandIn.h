// STAND-IN until the link layer exists (qx/classes/qxcomm): this node's
// interface list, which the configuration reader's node lists consult;
// `llc_init_interfaces` reads the host's IPv4 interfaces with getifaddrs.
#ifndef QX_TASKING_LLCINTERFACESSTANDIN_H
#define QX_TASKING_LLCINTERFACESSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/qxcomm/IpArray.h"

// This node's IPv4 interfaces, in the order the host reports them.
extern IpArrayX llc_my_interfaces;

// Fills llc_my_interfaces; E_NETDOWN when the host has no IPv4 interface,
// another error when they cannot be read.
Errno llc_init_interfaces();

#endif
