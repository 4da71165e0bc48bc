// STAND-IN until the parallel check exists (see fsckStandIn.h).
#include "qx/brixd/fsckStandIn.h"

void pfsckInitMH() {}
void PIT_init() {}
