// The gate that every quota manager operation passes on the manager node,
// and the preparation of the manager for quota administration.
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int WaitQuotaMgrRecover = 1 * 1024 + 41;  // "waiting for quota manager to recover"

}  // namespace

Errno SGMgrData::quotaMgrOpStart(int level)
{
  mgrMutex.acquire();
  // The quota manager is started by the recovery; a recovery that failed
  // or ended without it leaves no reason to wait.
  while (!sgP->isPanicked() && isSGMgr() && !quotasStarted && status <= sgRecovering3)
    (void)mgrCond.wait(WaitQuotaMgrRecover, "waiting for quota manager to recover");
  Errno err;
  if (sgP->isPanicked())
    err = E_PANIC;
  else if (!isSGMgr())
    err = E_NOT_MANAGER;
  else if (quotasStarted)
    err = sgm_op_start(level, 0);
  else if (status == sgRecoveryFailed)
    err = E_RECOVERY_FAILED;
  else
    err = E_QUOTA_MGR_NOT_READY;
  mgrMutex.release();
  return err;
}

Errno SGMgrData::setupForQuotaOnline(unsigned recoveryArg)
{
  mgrMutex.acquire();
  Errno err = setupForRun(-1, true, static_cast<int>(recoveryArg));
  mgrMutex.release();
  return err;
}
