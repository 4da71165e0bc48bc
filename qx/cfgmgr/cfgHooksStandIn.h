// STAND-INS for what the node list loader tells other subsystems, under
// the names of what they stand for, until those subsystems exist:
//
// - `diskQuorumChange` (the group leader: the set of quorum nodes changed
//   while quorum disks are configured);
// - `HandleMultiTMChange` (the stripe groups: the set of token manager
//   nodes changed).
//
// Each only counts its calls, which the tests read.
#ifndef QX_CFGMGR_CFGHOOKSSTANDIN_H
#define QX_CFGMGR_CFGHOOKSSTANDIN_H

#include "qx/classes/basic/Errno.h"

class ClusterConfiguration;

[[nodiscard]] Errno diskQuorumChange(ClusterConfiguration *ccP);
void HandleMultiTMChange();

extern int diskQuorumChangeCalls;
extern int multiTMChangeCalls;

#endif
