// STAND-IN until shipped prefetch exists (see DataShipPrefetchStandIn.h).
#include "qx/fs/DataShipPrefetchStandIn.h"

#include "qx/tasking/Trace.h"

Errno mhDSPrefetch(RpcContext *rctxP, char *)
{
  TRACE_X(TRACE_fs, 2, 0x44535801, "ds prefetch from 0x%X not served yet", rctxP->sender.addr.value());
  return KovaNotSupported();
}
