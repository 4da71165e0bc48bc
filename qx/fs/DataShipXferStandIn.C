// STAND-IN until shipped transfers exist (see DataShipXferStandIn.h).
#include "qx/fs/DataShipXferStandIn.h"

#include "qx/tasking/Trace.h"

namespace {

Errno notServed(RpcContext *rctxP)
{
  TRACE_X(TRACE_fs, 2, 0x44535801, "ds service: type %d from 0x%X not served yet", rctxP->msgP->msg_type,
          rctxP->sender.addr.value());
  return KovaNotSupported();
}

}  // namespace

Errno mhReadData(RpcContext *rctxP, char *)
{
  return notServed(rctxP);
}

Errno mhWriteData(RpcContext *rctxP, char *)
{
  return notServed(rctxP);
}

Errno mhDSPrefetch(RpcContext *rctxP, char *)
{
  return notServed(rctxP);
}
