// STAND-IN until shipped prefetch exists: the agent's handler of the
// shipped prefetch request (service 4, type 11) answers "not supported";
// nothing is prefetched in the agent's place (the module sends no
// prefetch lists yet).
#ifndef QX_FS_DATASHIPPREFETCHSTANDIN_H
#define QX_FS_DATASHIPPREFETCHSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

Errno mhDSPrefetch(RpcContext *rctxP, char *dataP);

#endif
