// STAND-INS for the NSDs' node-failure handling (see sgRecoveryStandIn.h).
#include "qx/cfgmgr/sgRecoveryStandIn.h"

void (*nsdServerTakeoverP)(NodeAddr failed) = nullptr;
void (*nsdNodeLeavePhaseOneP)(const NodeArray *failed) = nullptr;
