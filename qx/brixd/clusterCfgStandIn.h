// STAND-IN until the cluster configuration's start-up exists: the
// start-up calls of that subsystem and this node's number.  The
// configuration object is the real one (qx/cfgmgr/cfgmgr.h); what it does
// at start is stood in for here (init, changeMgr, FindNodeNumber) and in
// membershipStandIn.C and dmapiStandIn.C.
//
// The local configuration holds this node alone: node index 0 of cluster
// 0, up, with its first interface address that is not a loopback one (else
// the loopback address), in place of the node list.
#ifndef QX_BRIXD_CLUSTERCFGSTANDIN_H
#define QX_BRIXD_CLUSTERCFGSTANDIN_H

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/llcomm.h"

// This node's number (-1 until known).
extern int MyNodeNumber;

// `FindNodeNumber`: the node number of `addr` (this node's link-layer
// address): here always 1, and myNodeAddr becomes node 0 of the local
// cluster, entered into its node table.  Knob: 118:FindNodeNumber.
Errno FindNodeNumber(IpAddr addr, int *nodeNumberP);

#endif
