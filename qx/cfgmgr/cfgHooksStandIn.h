// STAND-IN for what the node list loader tells the group leader, under the
// name of what it stands for, until the group leader's disk quorum exists:
// `diskQuorumChange` (the set of quorum nodes changed while quorum disks
// are configured).  It only counts its calls, which the tests read.
#ifndef QX_CFGMGR_CFGHOOKSSTANDIN_H
#define QX_CFGMGR_CFGHOOKSSTANDIN_H

#include "qx/classes/basic/Errno.h"

class ClusterConfiguration;

[[nodiscard]] Errno diskQuorumChange(ClusterConfiguration *ccP);

extern int diskQuorumChangeCalls;

#endif
