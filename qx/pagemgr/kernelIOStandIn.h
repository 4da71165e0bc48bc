// STAND-INS for what buffer headers use of the pool-memory pinning, which
// is not built yet.  Their callers switch to the real one when that exists.
#ifndef QX_PAGEMGR_KERNELIOSTANDIN_H
#define QX_PAGEMGR_KERNELIOSTANDIN_H

#include "qx/pagemgr/Buffer.h"

// Pool-memory pinning, `cxiAllocKernelIOBuffer`: pins a buffer's memory
// for kernel I/O.  Here the buffer only records a pin (description 1).
void cxiAllocKernelIOBuffer(cxiIOBuffer_t *iobP);
// Pool-memory pinning, `cxiFreeKernelIOBuffer`: gives up the kernel's pin
// of a buffer's memory.  Here only the buffer's record of the pin is
// cleared; the calls are counted for tests.
void cxiFreeKernelIOBuffer(cxiIOBuffer_t *iobP);
int standInFreeKernelIOCalls();

#endif
