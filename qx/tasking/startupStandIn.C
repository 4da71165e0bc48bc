// STAND-IN until the daemon's start-up exists (see startupStandIn.h).
#include "qx/tasking/startupStandIn.h"

int DaemonShuttingDown = 0;
char *LinuxPoolUpperBoundary = nullptr;
char *ConfigDirP = const_cast<char *>("/var/brix/etc");
HiResTime launchTime;
