// STAND-IN until the shared segment exists (see sharedSegStandIn.h).
#include "qx/tasking/sharedSegStandIn.h"

namespace {
char *rootStandIn = nullptr;
}

char *sharedSegRoot()
{
  return __atomic_load_n(&rootStandIn, __ATOMIC_ACQUIRE);
}

void setSharedSegRootStandIn(char *rootP)
{
  __atomic_store_n(&rootStandIn, rootP, __ATOMIC_RELEASE);
}
