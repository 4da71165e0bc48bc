// The manager's handlers of stripe group exceptions, run on the
// exception threads: the local clean-up after a panic (the file system's
// disks closed, the manager role given up), the forced unmount that
// detaches the kernel mount, the handling of another node's failure or
// panic, and the three stops of the quiesce before a resignation
// (spare logs, the quota manager's sync, the resignation itself), the
// manager's recovery in phase 3 of a node failure and the adjustment of
// the token servers.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/Console.h"
#include "qx/disk/Disk.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/sgmgr/SgmPanicRecords.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/TokenClass.h"

namespace {

const int LocalPanicThread = 184;     // "SG Exception LocalPanic"
const int WaitDelayPanic = 1 * 1024 + 74;  // "DelayPanic trigger wait"
const int DelayPanicSeconds = 10;
const int ForcedUnmountThread = 185;  // "SG Exception ForcedUnmount"
const int QuiesceResignThread = 187;  // "SG Exception QuiesceResign"
const int QuiesceQuotaThread = 188;   // "SG Exception QuiesceQuota"
const int QuiesceMakelogThread = 183; // "SG Exception QuiesceMakelog"
const int Phase3RecoveryThread = 237;  // "BRIX group recovery phase 3"
const int RemoteFailureThread = 186;  // "SG Exception RemoteFailure"
const int AdjustServeTMThread = 273;  // "SGExceptionAdjustServeTMThread"

int clearMountInfoDefault(StripeGroup *sgP)
{
  return kxClearMountInfo(&sgP->sgUid, 0);
}

}  // namespace

SGMgrKernelCalls sgMgrKernel = {clearMountInfoDefault};

TriggerPoint delayPanicTrigger("DelayPanic", "Delay 10 sec in StripeGroup::handleLocalSGPanic");

void SGPanicExit()
{
  char path[256];
  snprintf(path, sizeof path, "%s/bin/bxcommon", "/opt/brix");
  int child = SCN.fork("SGPanicExit");
  if (child == 0)
  {
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(path, path, "preunmount", "all", "SGPanic", static_cast<char *>(nullptr));
    const int e = errno;
    fprintf(stderr, "%s: %s\n", path, strerror(e));
    _exit(e);
  }
  if (child > 0)
  {
    int status = 0;
    (void)SCN.waitpid(child, &status);
  }
}

namespace {

// Waits the trigger's delay on the manager's client condition.
void delayPanic(SGMgrData *mgrP)
{
  consprintf(stdout, "DelayPanic trigger start 10 second wait\n");
  mgrP->clientMutex.acquire();
  HiResTime left(static_cast<uint32_t>(DelayPanicSeconds), 0u);
  while (mgrP->clientCond.waitTimed(WaitDelayPanic, "DelayPanic trigger wait", &left) != E_TIMEDOUT)
  {
  }
  mgrP->clientMutex.release();
  consprintf(stdout, "DelayPanic trigger end 10 second wait\n");
}

}  // namespace

void handleLocalSGPanic(StripeGroup *sgP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  LOGASSERT_TEXT(sgP->isPanicked(), "isPanicked()");
  if (delayPanicTrigger.goesOff())
    delayPanic(mgrP);
  if (shSeg() != nullptr && shSeg()->enableNFSCluster)
    SGPanicExit();
  // The prefetches hold uses of the file system.
  if (sgMgrFSCalls.stopInodePrefetches != nullptr)
    sgMgrFSCalls.stopInodePrefetches(sgP);
  // The access rights of this node's data-management sessions on the file
  // system go; the tokens that lost some travel with the report.  Rights
  // left held here would hold the file system's locks for good.
  SgmPanicTokens dmTokens;
  if (dmPanicCleanupHookP != nullptr)
  {
    const Errno err = dmPanicCleanupHookP(sgP, &dmTokens);
    if (err != E_OK)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, err, 0, 0);
  }
  // With other nodes: their requests waiting behind this node's record
  // locks are let go while the file system is still mounted here (unless
  // the forced unmount, which runs beside this, did so already).
  if (multiNode && sgP->mountedHere && sgMgrFSCalls.resetRecordLocks != nullptr)
    sgMgrFSCalls.resetRecordLocks(sgP);
  // The disks go first, so that nothing more is written on this node;
  // the NSD table stays as it is while they close.
  if (nsdClientOps.lockConfig != nullptr)
    nsdClientOps.lockConfig();
  for (int i = 0; i < sgP->sgDesc.nDiskDataItems; i++)
  {
    Disk *diskP = sgP->getDisk(i);
    if (diskP != nullptr)
      (void)diskP->devClose(0, E_PANIC);
  }
  if (nsdClientOps.unlockConfig != nullptr)
    nsdClientOps.unlockConfig();
  if (sgMgrFSCalls.wakeAllocMgrWaiters != nullptr)
    sgMgrFSCalls.wakeAllocMgrWaiters(sgP);
  // A traversal running here ends with the panic, whether or not this
  // node manages the file system: its waits end and the other nodes are
  // told to stop.
  if (pitPanicHookP != nullptr)
    pitPanicHookP(sgP);
  // A panicked node manages the file system no longer.
  if (mgrP->isSGMgr())
  {
    mgrP->mgrMutex.acquire();
    mgrP->mgrCond.broadcast(E_PANIC);
    mgrP->mgrMutex.release();
    if (mgrP->isSGMgr())
      mgrP->sg_resign_mgr(sgP->panicReason != 0 ? sgP->panicReason : E_PANIC);
  }
  // Resigned first, so that the report goes to the next manager.
  // Without a manager to pass the tokens on (this node managed the file
  // system, or the report failed), the nodes keeping copies of the rights
  // are told from here.
  if (!reportLocalPanic(sgP, dmTokens.nTokens, dmTokens.tokensP) && dmTokens.nTokens > 0 &&
      dmPanicTellCopiesHookP != nullptr)
    dmPanicTellCopiesHookP(sgP, dmTokens);
  // The token domain goes out of use here: local requests for its tokens
  // fail, threads waiting in it wake, and the revokes withheld because
  // the file system panicked are answered, so that the nodes revoking
  // from this one stop waiting for it.  This node serves its tokens no
  // longer.
  if (TokenClass *tcP = sgP->tokenDomainP.get())
  {
    (void)tcP->DisableDomain();
    mgrP->stoppedTmServing();
  }
}

void handleForceUnmount(StripeGroup *sgP)
{
  // The record locks held here go first, while the module still knows
  // the mount: the requests of other nodes waiting behind them are told
  // to try again, which they no longer could once the mount is stale.
  if (sgP->mountedHere && sgMgrFSCalls.resetRecordLocks != nullptr)
    sgMgrFSCalls.resetRecordLocks(sgP);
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
    Errno err = sgMgrLayerCalls.syncQuotaMgr(sgP, 1);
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

// The manager's share of phase 3 of a node failure: its recovery of the
// file system, then, when it is the last, the held failure notices
// answered.
void handlePhase3Recovery(StripeGroup *sgP)
{
  (void)SGMgrData::of(sgP)->sg_node_failure_recovery();
  StripeGroupCfg::phase3RecoveryDone(sgP);
}

// More or fewer token servers wanted: the manager asks and moves.
void handleAdjustServeTM(StripeGroup *sgP)
{
  SGMgrData::of(sgP)->adjustServeTM();
}

void SGMgrExceptionsInit()
{
  StripeGroup::registerExceptionHandler(sgExceptionAdjustServeTM, AdjustServeTMThread, handleAdjustServeTM);
  StripeGroup::registerExceptionHandler(sgExceptionPhase3Recovery, Phase3RecoveryThread, handlePhase3Recovery);
  StripeGroup::registerExceptionHandler(sgExceptionLocalPanic, LocalPanicThread, handleLocalSGPanic);
  StripeGroup::registerExceptionHandler(sgExceptionForcedUnmount, ForcedUnmountThread, handleForceUnmount);
  StripeGroup::registerExceptionHandler(sgExceptionRemoteFailure, RemoteFailureThread, handleNodeFailureOrPanic);
  StripeGroup::registerExceptionHandler(sgExceptionQuiesceResign, QuiesceResignThread, handleQuiesceResign);
  StripeGroup::registerExceptionHandler(sgExceptionQuiesceQuota, QuiesceQuotaThread, handleQuiesceQuota);
  StripeGroup::registerExceptionHandler(sgExceptionQuiesceMakelog, QuiesceMakelogThread, handleQuiesceMakelog);
}
