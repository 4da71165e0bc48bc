// STAND-IN until the file system check exists (see fsckStandIn.h).
#include "qx/brixd/fsckStandIn.h"

void AllocMsgQueues::init() {}
void pfsckInitMH() {}
void PIT_init() {}
