// STAND-IN (see repairFSStandIn.h).
#include "qx/fs/repairFSStandIn.h"

#include <errno.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/fs/RepairLogSteps.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

#ifdef KOVA_TEST_HOOKS
int repairFSTestAnswer = -1;
int repairFSTestLastFlags = -1;
Errno (*repairFSTestHookP)(StripeGroup *sgP, int repairFlags) = nullptr;
#endif

Errno PVXRepairFS(StripeGroup *sgP, const SGPoolIdList *, const SGPoolIdList *, int repairFlags, int fd,
                  const NodeAddr *, int)
{
  TRACE_X(TRACE_fs, 1, 0x52465331, "stand-in PVXRepairFS reached (flags 0x%x): logs only\n", repairFlags);
#ifdef KOVA_TEST_HOOKS
  __atomic_store_n(&repairFSTestLastFlags, repairFlags, __ATOMIC_SEQ_CST);
  if (repairFSTestHookP != nullptr)
    return repairFSTestHookP(sgP, repairFlags);
#endif
  Errno err = repairLogs(sgP, repairFlags, fd);
  if (err != E_OK)
    return err;
#ifdef KOVA_TEST_HOOKS
  int answer = __atomic_load_n(&repairFSTestAnswer, __ATOMIC_SEQ_CST);
  if (answer >= 0)
    return answer;
#endif
  // Said on the tool's connection, so that the command's "not supported"
  // names what was not done rather than ending with a bare number.
  (void)eprintf(fd, 0, 0, "The repair of the files of %s is not supported: only its recovery logs were repaired.\n",
                sgP->getFullName());
  return KovaErrno(ENOSYS);
}
