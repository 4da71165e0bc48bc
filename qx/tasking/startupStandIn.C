// STAND-IN until the daemon's start-up exists (see startupStandIn.h).
#include "qx/tasking/startupStandIn.h"

char *LinuxPoolUpperBoundary = nullptr;
HiResTime launchTime;
