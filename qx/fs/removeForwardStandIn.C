// STAND-IN: the remove sent to a metanode (see removeForwardStandIn.h).
#include "qx/fs/removeForwardStandIn.h"

#include <errno.h>

Errno mnMsgRemoveFile(StripeGroup *, NodeAddr, const FileUID &, const FileUID &, uint32_t, uint32_t, const char *,
                      int32_t *removedInoP)
{
  *removedInoP = -1;
  return KovaErrno(ENOSYS);
}
