// STAND-IN until the recovery log exists (see recoveryLogStandIn.h).
#include "qx/brixd/recoveryLogStandIn.h"

void LogConfig::classInit() {}
