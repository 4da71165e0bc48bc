#include "qx/fs/RepairLogSteps.h"

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int RepairMsgSet = 1;

void printMigrateError(int fd, StripeGroup *sgP, Errno err)
{
  (void)eprintf(fd, RepairMsgSet, 149, "Error migrating log.\n");
  (void)printErrnoMsg(fd, err, sgP);
}

}  // namespace

Errno repairLogs(StripeGroup *sgP, int repairFlags, int fd)
{
  Errno err = sgP->migrateLog();
  if (err != E_OK)
  {
    printMigrateError(fd, sgP, err);
    // The log keeps replicas where metadata may no longer lie.
    sgP->SGPanic("qx/fs/repair", __LINE__, err, 0, 0);
    return E_PANIC;
  }
  if ((repairFlags & RepairMigratesAllLogs) == 0)
    return E_OK;
  err = chk_for_client_term(fd);
  if (err != E_OK)
    return err;
  err = migrateLogs(sgP, repairFlags & ~RepairAttention);
  if (err != E_OK)
  {
    printMigrateError(fd, sgP, err);
    return err;
  }
  return chk_for_client_term(fd);
}
