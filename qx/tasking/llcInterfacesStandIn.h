// STAND-IN until the link layer's connection table exists
// (qx/classes/qxcomm): `llc_change_addr`, which renames a node's connection.
// The addresses themselves are the link layer's own (llcAddr.h).
#ifndef QX_TASKING_LLCINTERFACESSTANDIN_H
#define QX_TASKING_LLCINTERFACESSTANDIN_H

#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/llcAddr.h"

class ClusterConfiguration;

// A node of `ccP` got a new address: the connections are renamed (none
// exist without the connection table).
void llc_change_addr(ClusterConfiguration *ccP, NodeAddr oldAddr, NodeAddr newAddr);

#endif
