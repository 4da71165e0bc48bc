// STAND-INS for what membership asks of the stripe groups and of the
// network shared disks when nodes fail, until those subsystems exist:
//
// - `StripeGroupCfg::HandleNodeFailurePhase1` (takes the cluster manager
//   role through changeMgr when the leader is this node and it is not the
//   manager yet), `HandleNodeFailurePhase2` (the cluster configuration's
//   node-failure recovery, DoNodeFailureRecovery), `HandleNodeFailurePhase3`
//   (no failure is pending: answers the leave at once and prints the end
//   of the recovery, with a trace record, class msg level 1; the cluster's
//   node-failure recovery waits for that answer, and with no stripe group
//   there is nothing it would wait for), `HandleQuorumLoss` (nothing is mounted: nothing to
//   do), `hasFSMounted` (0), `isSGExceptionPending` (false); declared with
//   the class in qx/brixd/stripeGroupStandIn.h.
#ifndef QX_CFGMGR_SGRECOVERYSTANDIN_H
#define QX_CFGMGR_SGRECOVERYSTANDIN_H

#include "qx/brixd/stripeGroupStandIn.h"
#include "qx/cfgmgr/NodeArray.h"

// The NSD layer's steps when nodes fail (`doNsdServerTakeover`,
// `NsdNodeLeavePhaseOne`), set when it starts: this library does not link
// it.  Null: no NSD layer runs, nothing to take over.
extern void (*nsdServerTakeoverP)(NodeAddr failed);
extern void (*nsdNodeLeavePhaseOneP)(const NodeArray *failed);

#endif
