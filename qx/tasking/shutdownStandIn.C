// STAND-IN until start-up and clean-up exist (see shutdownStandIn.h).
#include "qx/tasking/shutdownStandIn.h"

int DaemonShuttingDown = 0;
