// STAND-IN (see unmountStandIn.h).
#include "qx/fs/unmountStandIn.h"

#include <errno.h>

#include "qx/tasking/Trace.h"

Errno PVXUnmountFS(StripeGroup *, unsigned)
{
  TRACE_X(TRACE_fs, 1, 0x32105103, "stand-in PVXUnmountFS reached: not supported\n");
  return KovaErrno(ENOSYS);
}
