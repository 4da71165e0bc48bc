// STAND-INS (see reclaimStandIn.h).
#include "qx/pagemgr/reclaimStandIn.h"

namespace {
int reclaimCalls = 0;
}

void ReclaimIfNeeded(int, int)
{
  __atomic_add_fetch(&reclaimCalls, 1, __ATOMIC_RELAXED);
}

int standInReclaimCalls()
{
  return __atomic_load_n(&reclaimCalls, __ATOMIC_RELAXED);
}
