// STAND-IN (see listDiskStandIn.h).
#include "qx/fs/listDiskStandIn.h"

#include <errno.h>
#include <string.h>

#include "qx/cfgmgr/RunPermission.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

#ifdef KOVA_TEST_HOOKS
ListDiskStandInRecord listDiskStandInRecord;
#endif

Errno runQXListDisk(int, StripeGroup *sgP, int argc, char **argv)
{
#ifdef KOVA_TEST_HOOKS
  ListDiskStandInRecord &r = listDiskStandInRecord;
  r.calls++;
  r.args[0] = '\0';
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++)
  {
    if (i > 0)
      strncat(r.args, "|", sizeof r.args - strlen(r.args) - 1);
    strncat(r.args, argv[i], sizeof r.args - strlen(r.args) - 1);
  }
  r.mountMutexHeld = sgP != nullptr && sgP->mountMutex.isLockedByCaller();
  r.createsRunning = sgP != nullptr ? sgP->executingPgmsCounts[RunReqQxcrfs] : 0;
#else
  (void)sgP;
  (void)argc;
  (void)argv;
#endif
  TRACE_X(TRACE_fs, 1, 0x4C534453, "stand-in runQXListDisk reached: not supported\n");
  return KovaErrno(ENOSYS);
}
