// The end of the manager role on this node (`sg_resign_mgr`): after a
// quiesce that the cluster manager asked for (`sg_quiesce`, message 27)
// has drained every operation level, after a panic of the file
// system here, or when the last use of a stripe group that is not kept
// ends.  The role's state goes back to unknown, the clients of this node
// wait for the new manager, and the cluster manager is told.
#include <stdlib.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Logger.h"

namespace {

const int ResignWaitPending = 1 * 1024 + 46;  // "sg_resign_mgr waiting for pending ops to complete"
const int ResignWaitBlocked = 1 * 1024 + 47;  // "sg_resign_mgr wait for blocked ops"
const int QuiesceWaitTakeover = 1 * 1024 + 45;  // "quiesce waiting for stripe group takeover"
const Errno ResignStaleMgr = 215;
const Errno E_SENDER_NOT_CFGMGR = 248;
const Errno ResignLostDisks = 323;

}  // namespace

Errno SGMgrData::sg_quiesce(NodeIncarnation sender)
{
  // The mutex is held whatever the answer.
  Errno err = acquireMgrMutex();
  while (err == E_OK && mgrTakeover != noTakeover && status == sgStateUnknown && !sgP->isPanicked())
    (void)mgrCond.wait(QuiesceWaitTakeover, "quiesce waiting for stripe group takeover");
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  // Only the cluster manager of this node's own cluster moves the role.
  if (err == E_OK && (ccP == nullptr || ccP->clusterIdx != 0))
    err = E_INVAL;
  if (err == E_OK && (sender.hasFailed(ccP) || sender.addr != ccP->cfgMgrAddr))
    err = E_SENDER_NOT_CFGMGR;
  // An exclusive operation of the first level waits for the others
  // started before; its end lets the quiesce climb level by level, and
  // the last level resigns on the exception thread.
  if (err == E_OK)
    err = sgm_op_start(0, 1);
  if (err == E_OK)
  {
    quiesceLevel = 0;
    sgm_op_end(0, 1);
  }
  releaseMgrMutex();
  return err;
}

void SGMgrData::sg_resign_mgr(Errno reason)
{
  // A move finds everything quiet; otherwise pending operations end first.
  LOGASSERT_TEXT(isSGMgr(), "sgP->isSGMgr()");
  const bool quiesced = !sgP->isPanicked() && sgP->keepObject;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  mgrMutex.acquire();
  if (quiesced)
    LOGASSERT_TEXT(quiesceLevel == sgmOpPriMax && nOpsPendingTotal == 0,
                   "quiesceLevel == sgmOpPriMax && nOpsPendingTotal == 0");
  else if (ccP != nullptr && ccP->isNodeQuorumJoined(nullptr))
    while (nOpsPendingTotal > 0)
      (void)mgrCond.wait(ResignWaitPending, "sg_resign_mgr waiting for pending ops to complete");
  mgrMutex.release();

  // No manager known from now on; a move keeps token service on this node.
  clientMutex.acquire();
  mgrMutex.acquire();
  sgP->descMutex.acquire();
  mgrAddr = NodeAddr(-1);
  querySGMgrInProgress = 1;
  sgP->descMutex.release();
  if (quiesced && multiTMWanted && ccP != nullptr && ccP->clusterIdx == 0 && ccP->isPreferredAdminNode(sgP->myAddr))
  {
    sgP->BeginUse();
    tmServing = 1;
  }
  clientMutex.release();

  // The allocation managers stop here even while the file system stays
  // mounted: kept, the block allocation manager would go on answering
  // its clients as if it still managed (they would never look for the
  // next one), and the role coming back would find it and the inode
  // server's counts as they were and recover nothing.  The nodes given
  // disk access are forgotten.
  if (sgMgrFSCalls.stopAllocManagers != nullptr)
    sgMgrFSCalls.stopAllocManagers(sgP);
  unfenced.clear();

  // The mount list goes unless the role moves; panicked nodes are forgotten.
  mountListMutex.acquire();
  const bool others = mounts.getN(sgP->myAddr) > 0;
  if (!quiesced)
  {
    mounts.clear();
    oldestDaemonVersion = SGMgrOldestDaemonVersion;
  }
  mountListMutex.release();
  panics.clear();

  // A new manager is wanted while nodes still mount or the role moves.
  const Errno panicErr = sgP->isPanicked() ? static_cast<Errno>(sgP->panicReason) : E_OK;
  const int newMgrNeeded =
      quiesced || mgrTakeover != noTakeover || others || panicErr == ResignStaleMgr || panicErr == ResignLostDisks ? 1 : 0;

  status = sgStateUnknown;
  const bool endTakeoverUse = mgrTakeover == takeoverNeeded;
  mgrTakeover = noTakeover;

  // A move or a panic starts the next manager from a clean state.
  const bool freshState = quiesced || panicErr == E_PANIC;
  if (freshState)
  {
    LOGASSERT_TEXT(nOpsPendingTotal == 0, "nOpsPendingTotal == 0");
    recoveryErr = E_OK;
    recoveryErrStep = recoveryStepNone;
    mgrRestricted = initialLogRecoveryCompleted = onetimeRecoveryDone = quotasStarted = 0;
    quiesceLevel = -1;
    LOGASSERT_TEXT(!logFileAssignmentInProgress, "!logFileAssignmentInProgress");
    freeLogList();
    logListChangeCount++;
    LOGASSERT_TEXT(!quotacheckRunning, "!quotacheckRunning");
    unfenced.clear();
    FenceDone = 0;
    LOGASSERT_TEXT(!aclGarbageCollectInProgress, "!aclGarbageCollectInProgress");
    multiTMWanted = multiTMCfgChange = 0;
    // The descriptor's log data come afresh with the next manager.
    sgP->descMutex.acquire();
    StripeGroupDesc &d = sgP->sgDesc;
    d.maxLogGroupNum = d.nLogDataItems = d.logDataVersion = 0;
    free(d.logDataP);
    d.logDataP = nullptr;
    sgP->descMutex.release();
    mgrCond.broadcast(E_OK);
    while (nOpsBlockedTotal > 0)
      (void)mgrCond.wait(ResignWaitBlocked, "sg_resign_mgr wait for blocked ops");
    LOGASSERT_TEXT(!mgrOperationInProgress, "!mgrOperationInProgress");
  }
  else
    mgrCond.broadcast(E_OK);

  // The uses the role took end outside the manager mutex, once the
  // resignation is told and over: on a node that does not mount the file
  // system the last of them closes it there and leaves through the
  // manager, which must be the next one, not this resignation.
  const bool endMgrUse = didSGMgrBeginUse != 0;
  didSGMgrBeginUse = 0;
  mgrMutex.release();

  // The quota manager goes with the role (its quiesce left it clean),
  // before anyone is told: the next manager, here or elsewhere, loads
  // the files afresh, and a kept one would write stale entries over its.
  if (freshState)
    sgMgrLayerCalls.deleteQuotaMgr(sgP);

  // A cluster manager that cannot be told leaves the role undecided
  // everywhere; the daemon stops rather than go on beside it.
  Errno err = resignSGMgr(sgP, reason, newMgrNeeded);
  if (err != E_OK && err != E_NO_MGR)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, err, 0, 0);

  LOGASSERT_TEXT(!isSGMgr() || quiesced, "!sgP->isSGMgr() || isSGMgrMigrate");

  // Token service kept for a move ends once it is moot; waiting clients learn of the change.
  clientMutex.acquire();
  if (tmServing && (sgP->isPanicked() || isSGMgr() || mgrAddr == NodeAddr(-2)))
  {
    tmServing = 0;
    clientMutex.release();
    sgP->EndUse();
    clientMutex.acquire();
  }
  mgrChangeCount++;
  querySGMgrInProgress = 0;
  clientCond.broadcast(E_OK);
  clientMutex.release();
  if (endTakeoverUse)
    sgP->EndUse();
  if (endMgrUse)
    sgP->EndUse();
}

void SGMgrData::stoppedTmServing()
{
  clientMutex.acquire();
  bool was = tmServing != 0;
  tmServing = 0;
  clientMutex.release();
  if (was)
    sgP->EndUse();
}
