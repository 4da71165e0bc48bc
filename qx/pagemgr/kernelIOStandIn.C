// STAND-IN (see kernelIOStandIn.h).
#include "qx/pagemgr/kernelIOStandIn.h"

#include "qx/pagemgr/poolDebug.h"

namespace {
int freeCalls = 0;
}

void cxiAllocKernelIOBuffer(cxiIOBuffer_t *iobP)
{
  POOL_ASSERT(iobP->pinCount == 0, "iobP->pinCount == 0");
  POOL_ASSERT(iobP->kernelIOBufferDescP == 0, "iobP->kernelIOBufferDescP == __null");
  iobP->pinCount = 1;
  iobP->kernelIOBufferDescP = 1;
}

void cxiFreeKernelIOBuffer(cxiIOBuffer_t *iobP)
{
  iobP->pinCount = 0;
  iobP->kernelIOBufferDescP = 0;
  __atomic_add_fetch(&freeCalls, 1, __ATOMIC_RELAXED);
}

int standInFreeKernelIOCalls()
{
  return __atomic_load_n(&freeCalls, __ATOMIC_RELAXED);
}
