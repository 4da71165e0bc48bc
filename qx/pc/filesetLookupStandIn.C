// STAND-IN (see filesetLookupStandIn.h).
#include "qx/pc/filesetLookupStandIn.h"

#include <errno.h>

#include "qx/tasking/Trace.h"

Errno findFilesetById(const StripeGroupDesc *, uint32_t filesetId, char *name, int size)
{
  if (name != nullptr && size > 0)
    name[0] = '\0';
  TRACE_X(TRACE_fs, 3, 0x32101010, "stand-in findFilesetById %u reached: not supported\n",
          filesetId);
  return KovaErrno(ENOSYS);
}
