// STAND-IN until the file system layer exists (see fsLayerStandIn.h).
#include "qx/brixd/fsLayerStandIn.h"

void PVXInit() {}
