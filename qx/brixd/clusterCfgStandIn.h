// STAND-IN until the cluster configuration exists: the start-up calls of
// that subsystem and this node's identity.  The ClusterConfiguration class
// itself is the stand-in of qx/classes/basic/clusterConfigStandIn.h; its
// start-up methods are defined here (init, changeMgr) and in
// membershipStandIn.C and dmapiStandIn.C.
//
// The local configuration holds this node alone: node index 0 of cluster
// 0, with its first interface address that is not a loopback one (else
// the loopback address).
#ifndef QX_BRIXD_CLUSTERCFGSTANDIN_H
#define QX_BRIXD_CLUSTERCFGSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/clusterConfigStandIn.h"

// This node's number (-1 until known) and address.
extern int MyNodeNumber;
extern NodeAddr myNodeAddr;

// `FindNodeNumber`: the node number of `addr` (this node's link-layer
// address): here always 1, and myNodeAddr becomes node 0 of the local
// cluster.  Knob: 118:FindNodeNumber.
[[nodiscard]] Errno FindNodeNumber(IpAddr addr, int *nodeNumberP);

#endif
