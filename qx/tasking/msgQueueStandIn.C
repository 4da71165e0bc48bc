// STAND-IN until the main-process message queue exists (see
// msgQueueStandIn.h).
#include "qx/tasking/msgQueueStandIn.h"

void CreateMsgQueue() {}

void startMsgQueueThreadStandIn() {}
