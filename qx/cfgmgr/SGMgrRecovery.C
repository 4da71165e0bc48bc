// The manager's replay of the log groups that need it: each group's state
// in the log list while it is replayed and after.
#include "qx/cfgmgr/SGLogList.h"
#include "qx/cfgmgr/SGMgr.h"
#include "qx/cfgmgr/SGMgrRecovery.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const Errno E_LOG_RECOVERY_FAILED = 225;

}  // namespace

Errno SGMgrData::recoverLog(LogRecoveryWork *workP, SGLogInfo *liP)
{
  mgrMutex.acquire();
  liP->status = logRecovering;
  const int groupNum = liP->logGroupNum;
  mgrMutex.release();
  RepDiskAddr addr;
  Errno err = constructLogGroupDA(&sgP->sgDesc, groupNum, &addr);
  if (err == E_OK)
    err = replayOneLog(workP, groupNum, addr);
  mgrMutex.acquire();
  if (err == E_OK)
  {
    liP->status = logAvailable;
    liP->logUser = NodeIncarnation();
    logListChangeCount++;
    mgrMutex.release();
    return E_OK;
  }
  // The first error of a recovery is the one reported.
  if (recoveryErr == E_OK)
    recoveryErr = err;
  if (!workP->panicOnFailure)
  {
    liP->status = logRecoveryFailed;
    logListChangeCount++;
    mgrMutex.release();
    workP->runMutex.acquire();
    workP->failed = true;
    workP->failErr = err;
    workP->runMutex.release();
    return E_OK;
  }
  liP->status = logStateUnknown;
  logListChangeCount++;
  mgrMutex.release();
  sgP->SGPanic(__FILE__, __LINE__, err, E_LOG_RECOVERY_FAILED, 0);
  return E_PANIC;
}
