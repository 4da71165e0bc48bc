// STAND-IN until the configuration file reader exists (see configStandIn.h).
#include "qx/tasking/configStandIn.h"

int SharedMemLimit = 0;
int TokenMemLimit = 268435456;
int CrashDumpLevel = 0;
