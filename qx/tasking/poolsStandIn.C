// STAND-IN until the shared memory pools exist (see poolsStandIn.h).
#include "qx/tasking/poolsStandIn.h"

void standInInitDiscontigSource(SharedSeg *, int) {}

void standInInitPools(SharedSeg *, char *, int) {}

char *standInCopyToUnpinnedPool(const char *)
{
  return nullptr;
}

void standInInitPoolTriggers(SharedSeg *) {}
