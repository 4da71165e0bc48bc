// STAND-INS for what the run-time configuration and the control command
// call in subsystems not built yet, under the names of what they stand
// for.  Each counts its calls for the tests and does nothing else unless
// said:
//
// - `PVXSyncWatchdogMain` (the body of the sync watchdog thread; the file
//   system core);
// - `isNodeQuorumJoined` (membership): true, with every quorum node of the
//   configuration joined, unless a test set standInQuorumJoined (>= 0: that
//   many joined, quorum reached when they are at least the quorum);
// - `printClusterNodeInfo` and `refresh_contacts` (the cluster
//   configuration's node information and contact nodes of other clusters);
// - `NsdDiskConfig::reReadConfig` (the NSD configuration), as
//   `nsdReReadConfig`;
// - `uidRemapCacheInvalidate` (user-id remapping) and `invalidateEFOptions`
//   (the file system manager's options).
#ifndef QX_CFGMGR_RUNTIMESTANDIN_H
#define QX_CFGMGR_RUNTIMESTANDIN_H

#include "qx/classes/basic/Errno.h"

class ClusterConfiguration;

void PVXSyncWatchdogMain(void *parm);
bool isNodeQuorumJoined(ClusterConfiguration *ccP, int *joinedP);
[[nodiscard]] Errno printClusterNodeInfo(ClusterConfiguration *ccP);
void refresh_contacts(ClusterConfiguration *ccP, const char *clusterName);
[[nodiscard]] Errno nsdReReadConfig();
[[nodiscard]] Errno uidRemapCacheInvalidate(int client, int argc, char **argv);
[[nodiscard]] Errno invalidateEFOptions(int client, int argc, char **argv);

extern int standInQuorumJoined;
extern int syncWatchdogStarts;
extern int otherControlCalls;  // the last five above

#endif
