// STAND-INS for what the run-time configuration and the control command
// call in subsystems not built yet, under the names of what they stand
// for.  Each counts its calls for the tests and answers "not supported":
// no contact nodes of other clusters are kept and no remapping cache
// exists, so a success would be false.
//
// - `refresh_contacts` (the contact nodes of other clusters);
// - `uidRemapCacheInvalidate` (user-id remapping).
#ifndef QX_CFGMGR_RUNTIMESTANDIN_H
#define QX_CFGMGR_RUNTIMESTANDIN_H

#include "qx/classes/basic/Errno.h"

class ClusterConfiguration;

[[nodiscard]] Errno refresh_contacts(ClusterConfiguration *ccP, const char *clusterName);
[[nodiscard]] Errno uidRemapCacheInvalidate(int client, int argc, char **argv);

extern int otherControlCalls;  // the two above

#endif
