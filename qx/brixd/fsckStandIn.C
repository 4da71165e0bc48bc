// STAND-IN until the parallel inode traversal exists (see fsckStandIn.h).
#include "qx/brixd/fsckStandIn.h"

void PIT_init() {}
