// STAND-INS for what the node list loader tells other subsystems, under
// the names of what they stand for, until those subsystems exist:
//
// - `diskQuorumChange` (the group leader: the set of quorum nodes changed
//   while quorum disks are configured);
// - `HandleMultiTMChange` (the stripe groups: the set of token manager
//   nodes changed);
// - `ConnectionBroke` (membership: the link layer reports a node whose
//   connection broke, and again while it stays broken).
//
// Each only counts its calls, which the tests read.
#ifndef QX_CFGMGR_CFGHOOKSSTANDIN_H
#define QX_CFGMGR_CFGHOOKSSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;

[[nodiscard]] Errno diskQuorumChange(ClusterConfiguration *ccP);
void HandleMultiTMChange();
void ConnectionBroke(ClusterConfiguration *ccP, NodeAddr node);

extern int diskQuorumChangeCalls;
extern int multiTMChangeCalls;
extern int connectionBrokeCalls;

#endif
