// The manager's handlers of stripe group exceptions, run on the
// exception threads: the forced unmount after a panic detaches the
// kernel mount, and the three stops of the quiesce before a resignation
// (spare logs, the quota manager's sync, the resignation itself).
#include "qx/cfgmgr/SGMgr.h"
#include "qx/cfgmgr/sgMgrStandIn.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/sgServicesStandIn.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int ForcedUnmountThread = 185;  // "SG Exception ForcedUnmount"
const int QuiesceResignThread = 187;  // "SG Exception QuiesceResign"
const int QuiesceQuotaThread = 188;   // "SG Exception QuiesceQuota"
const int QuiesceMakelogThread = 183; // "SG Exception QuiesceMakelog"

int clearMountInfoDefault(StripeGroup *sgP)
{
  return kxClearMountInfo(&sgP->sgUid, 0);
}

}  // namespace

SGMgrKernelCalls sgMgrKernel = {clearMountInfoDefault};

void handleForceUnmount(StripeGroup *sgP)
{
  sgP->mountMutex.acquire();
  bool wasMounted = sgP->mountedHere != 0;
  if (wasMounted)
  {
    sgP->mountedHere = 0;
    // From here on the kernel treats the mount as stale.
    (void)sgMgrKernel.clearMountInfo(sgP);
  }
  sgP->mountMutex.release();
  // The use the kernel mount held.
  if (wasMounted)
    sgP->EndUse();
}

void handleQuiesceMakelog(StripeGroup *sgP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->mgrMutex.acquire();
  LOGASSERT_TEXT(mgrP->nOpsPending[2] > 0 && mgrP->nOpsPendingTotal > 0 && mgrP->quiesceLevel <= 2,
                 "nOpsPending[2] > 0 && quiesceLevel <= 2");
  // One more group made available for the log the quiesce asks for.
  RepDiskAddr da;
  Errno err = mgrP->getLogGroup(NodeIncarnation(), nullptr, &da);
  if (err != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  mgrP->sgm_op_end(2, 0);
  mgrP->mgrMutex.release();
}

void handleQuiesceQuota(StripeGroup *sgP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->mgrMutex.acquire();
  LOGASSERT_TEXT(mgrP->nOpsPending[5] > 0 && mgrP->nOpsPendingTotal > 0 && mgrP->quiesceLevel <= 5,
                 "nOpsPending[5] > 0 && quiesceLevel <= 5");
  if (!sgP->isPanicked() && mgrP->isSGMgr() && mgrP->quiesceLevel == 5 && mgrP->nOpsPending[5] == 1 &&
      sgP->quMgrP.get() != nullptr)
  {
    mgrP->mgrMutex.release();
    Errno err = sgMgrStandIns.syncQuotaMgr(sgP);
    if (err != E_OK)
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    mgrP->mgrMutex.acquire();
  }
  mgrP->sgm_op_end(5, 0);
  mgrP->mgrMutex.release();
}

void handleQuiesceResign(StripeGroup *sgP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->mgrMutex.acquire();
  if (sgP->isPanicked() || !mgrP->isSGMgr())
  {
    mgrP->mgrMutex.release();
    return;
  }
  LOGASSERT_TEXT(mgrP->nOpsPendingTotal == 0 && mgrP->quiesceLevel == sgmOpPriMax,
                 "nOpsPendingTotal == 0 && quiesceLevel == sgmOpPriMax");
  mgrP->mgrMutex.release();
  (void)sgServices.sgResignMgr(sgP, E_OK);
}

void SGMgrExceptionsInit()
{
  StripeGroup::registerExceptionHandler(sgExceptionForcedUnmount, ForcedUnmountThread, handleForceUnmount);
  StripeGroup::registerExceptionHandler(sgExceptionQuiesceResign, QuiesceResignThread, handleQuiesceResign);
  StripeGroup::registerExceptionHandler(sgExceptionQuiesceQuota, QuiesceQuotaThread, handleQuiesceQuota);
  StripeGroup::registerExceptionHandler(sgExceptionQuiesceMakelog, QuiesceMakelogThread, handleQuiesceMakelog);
}
