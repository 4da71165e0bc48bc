// This node's IPv4 interfaces, as the host reports them: the link layer
// chooses its addresses among them, and the configuration file's lines for
// some nodes only apply where one of them is named.  Filled on first need,
// at start-up or on a configuration change.
#ifndef QX_CLASSES_BASIC_NODEINTERFACES_H
#define QX_CLASSES_BASIC_NODEINTERFACES_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpArray.h"

// The interfaces with their netmasks, in the order the host reports them.
extern IpArrayX llc_my_interfaces;

// Fills llc_my_interfaces; E_NETDOWN when the host has no IPv4 interface,
// another error when they cannot be read.
[[nodiscard]] Errno llc_init_interfaces();

#endif
