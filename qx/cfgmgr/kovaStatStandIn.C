// STAND-IN (see kovaStatStandIn.h).
#include "qx/cfgmgr/kovaStatStandIn.h"

#include <errno.h>

#include "qx/tasking/Trace.h"

namespace {
const unsigned HOOK_KOVA_STAT_NOT_BUILT = 0x30401480;
}

int kova_stat(const char *path, struct stat *)
{
  TRACE_X(TRACE_cmd, 1, HOOK_KOVA_STAT_NOT_BUILT, "stand-in kova_stat %s reached: not supported",
          path != nullptr ? path : "");
  errno = ENOSYS;
  return -1;
}
