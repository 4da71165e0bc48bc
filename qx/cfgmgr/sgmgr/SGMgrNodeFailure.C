// The manager's recovery after nodes failed: the failed nodes fenced off
// the disks (or, where the fence cannot be confirmed, the disk leases'
// safe delay waited), every node's token traffic blocked and the failed
// token servers' state moved, the failed nodes' log groups replayed, and
// only then the tokens they held given up.  Log before tokens: a survivor
// waiting for a token the failed node held for change gets it only after
// that node's log is on the disks.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/DiskLease.h"
#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/disk/Fencing.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const int WaitTakeover = 0x4B2C0040;
const unsigned HOOK_NODE_RECOVERY_START = 0x4B2C0041;
const unsigned HOOK_NODE_RECOVERY_END = 0x4B2C0042;
const Errno E_NODE_LOG_RECOVERY_FAILED = 225;

// The steps of the recovery, traced and given to the panic.
enum RecoveryReason
{
  reasonFence = 0,
  reasonTokenDomain = 1,
  reasonTokenTransfer = 4,
  reasonReplay = 5,
  reasonAllocStart = 6,
  reasonUnblock = 7,
  reasonAllocNotify = 10,
};

}  // namespace

// The failed nodes are cut off every descriptor disk that names a device.
Errno SGMgrData::fenceFailedNodes()
{
  auto *dl = new (std::nothrow) Disklist;
  if (dl == nullptr)
    return E_NOMEM;
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 1; i <= d.nDiskDataItems; i++)
  {
    const SGDiskData *dP = d.getDiskData(i);
    if (dP != nullptr && dP->devNameHintP != nullptr && dP->devNameHintP[0] != '\0')
      (void)dl->add(dP->devNameHintP, Disk::driverType2val(dP->driverTypeP));
  }
  dl->unfence.NoNodes = 0;
  releaseMgrMutex();
  Errno err = FenceDisk(dl, sgP, 0);
  delete dl;
  Errno merr = acquireMgrMutex();
  return err != E_OK ? err : merr;
}

// Where the fence is not confirmed, the failed nodes' leases must have run
// out before their logs are read: the wait counts from the last lease
// granted to a node that has since failed.
void SGMgrData::safeRecoveryDelay()
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr || !sgP->fenceIncomplete)
    return;
  ccP->gpdMutex.acquire();
  const MyLeaseState &ls = ccP->leaseState;
  const bool leases = ls.useDiskLease;
  const int32_t wait = ls.leaseDuration + ls.recoveryWait;
  const int32_t age = ls.calcFailedLeaseAge(tickNow());
  ccP->gpdMutex.release();
  if (!leases || wait <= 0 || age == FAILED_LEASE_AGE_NONE || age >= wait)
    return;
  const int32_t delay = wait - age;
  consprintf(stdout, CatGets(1, 214, "Recovery: %s, delay %d sec. for safe recovery.\n"), sgP->getFullName(), delay);
  releaseMgrMutex();
  Thread::delayFor(HiResTime(static_cast<uint32_t>(delay), 0u), 0, "Delay for safe log recovery");
  mgrMutex.acquire();
}

// The log list after failures: a failed node's spare file is free again,
// its group waits for replay; true in *fenceP when the disks must be
// fenced first.
bool SGMgrData::markFailedLogs(bool *fenceP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  bool replay = false;
  *fenceP = false;
  for (SGLogInfo *p = logList(); p != nullptr; p = p->next)
  {
    if (p->status == logInUse && p->logUser.hasFailed(ccP))
    {
      if (p->logGroupNum == -1)
      {
        p->status = logAvailable;
        p->logUser = NodeIncarnation();
      }
      else
      {
        p->status = logStateUnknown;
        replay = true;
        *fenceP = true;
      }
      logListChangeCount++;
    }
    else if (p->status == logStateUnknown)
    {
      replay = true;
      if (mgrTakeover != noTakeover)
        *fenceP = true;
    }
  }
  return replay;
}

// The failed nodes leave the lists of mounting and unfenced nodes; the
// use the manager held for other mounts goes with the last of them.
void SGMgrData::dropFailedMounts()
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  bool endUse = false;
  mountListMutex.acquire();
  if (ccP != nullptr)
  {
    (void)mounts.rmBadNodes(ccP);
    (void)unfenced.rmBadNodes(ccP);
  }
  bool othersLeft = false;
  for (int i = 0; i < mounts.count; i++)
    if (mounts.entries.get()[i].addr != sgP->myAddr)
      othersLeft = true;
  if (didSGMgrBeginUse && !othersLeft)
  {
    didSGMgrBeginUse = 0;
    endUse = true;
  }
  mountListMutex.release();
  if (endUse)
    sgP->EndUse();
}

// The replay (none while an offline check holds the file system), or
// without one the allocation manager started; then the tokens the failed
// nodes held given up.
Errno SGMgrData::replayAndUnblock(bool replay, const NodeAddr *failedP, int nFailed, int *reasonP)
{
  Errno err = E_OK;
  // An offline check holds the file system: the logs stay as the check
  // found them (a read-only one leaves them unreplayed on purpose) for the
  // recovery the file system's next user runs after the check.  Replayed
  // now, they would change the disks under a read-only check, and the
  // recovery's opens and background stage would hold files, with their
  // tokens, that the check's close cannot give back.  No token waits for
  // these logs: nothing mounts during the check and its helper nodes
  // write no log.
  const bool checkHoldsLogs = replay && offlineFsckActive && mgrTakeover == noTakeover;
  if (checkHoldsLogs)
    TRACE_X(TRACE_fs, 1, HOOK_NODE_RECOVERY_START, "Recovery of sg %s: logs left to the offline check",
            sgP->getFullName());
  else if (!replay && mgrTakeover == noTakeover)
  {
    initialLogRecoveryCompleted = 1;
    mgrCond.broadcast(E_OK);
    if (!mgrRestricted && sgMgrFSCalls.startAllocManager != nullptr)
    {
      *reasonP = reasonAllocStart;
      err = sgMgrFSCalls.startAllocManager(sgP);
    }
  }
  else
  {
    *reasonP = reasonReplay;
    status = sgNeedsRecovery;
    err = doRecovery(-1, 0, 0);
  }
  if (err == E_OK)
  {
    *reasonP = reasonUnblock;
    err = UnBlockTM(failedP, nFailed);
  }
  if (err == E_OK && sgMgrFSCalls.notifyAllocManager != nullptr)
  {
    *reasonP = reasonAllocNotify;
    err = sgMgrFSCalls.notifyAllocManager(sgP, nFailed, failedP);
  }
  if (err == E_OK)
  {
    LOGASSERT_TEXT(mgrTakeover != takeoverNeeded, "mgrTakeover != takeoverNeeded");
    mgrTakeover = noTakeover;
    mgrCond.broadcast(E_OK);
  }
  return err;
}

Errno SGMgrData::doLogAndTMRecovery()
{
  auto *failedP = new (std::nothrow) NodeAddr[MaxNodesPerStripeGroup];
  if (failedP == nullptr)
  {
    status = sgRecoveryFailed;
    mgrCond.broadcast(E_OK);
    sgP->SGPanic(__FILE__, __LINE__, E_NOMEM, reasonFence, 0);
    return E_NOMEM;
  }
  int nFailed = 0;
  int reason = reasonTokenDomain;
  sgP->llLockSync.nodeRecoveryBegin();
  dropFailedMounts();
  TRACE_X(TRACE_fs, 1, HOOK_NODE_RECOVERY_START, "Recovery started for sg %s", sgP->getFullName());
  Errno err = createTokenDomains(0, nullptr);
  if (err == E_OK)
  {
    reason = reasonTokenTransfer;
    err = BlockAndXferTM(failedP, &nFailed, mgrTakeover != noTakeover);
    if (err == E_NOMEM)
      err = MinTransferTM();
  }
  bool replay = false;
  if (err == E_OK)
  {
    bool fence = false;
    replay = markFailedLogs(&fence);
    reason = reasonFence;
    if (fence)
    {
      err = fenceFailedNodes();
      if (err == E_OK)
        safeRecoveryDelay();
    }
  }
  if (err == E_OK)
    err = replayAndUnblock(replay, failedP, nFailed, &reason);
  sgP->llLockSync.nodeRecoveryEnd();
  TRACE_X(TRACE_fs, 1, HOOK_NODE_RECOVERY_END, "%s %s %s %d %s %d", "Recovery completed for sg", sgP->getFullName(),
          " err =", err, "rea =", reason);
  if (err != E_OK)
  {
    status = sgRecoveryFailed;
    mgrCond.broadcast(E_OK);
    sgP->SGPanic(__FILE__, __LINE__, err, reason, 0);
  }
  delete[] failedP;
  return err;
}

Errno SGMgrData::sg_node_failure_recovery()
{
  clientMutex.acquire();
  if (!isSGMgr())
  {
    clientMutex.release();
    return E_OK;
  }
  Errno err = acquireMgrMutex();
  clientMutex.release();
  int reason = 1;
  while (err == E_OK && mgrTakeover == takeoverInProgress && !sgP->isPanicked())
    (void)mgrCond.wait(WaitTakeover, "waiting for pending SG mgr takeover");
  if (err == E_OK && sgP->isPanicked())
  {
    err = E_PANIC;
    reason = 3;
  }
  bool started = false;
  if (err == E_OK)
  {
    // A refused operation (the role is going) is no reason to panic.
    started = sgm_op_start(0, 1) == E_OK;
    if (!started)
      reason = 6;
  }
  // The use the appointment took keeps the file system here until the
  // takeover is done: ended at its start, the last other user leaving
  // meanwhile (a check's helper whose manager failed) would clean the
  // manager data up under the takeover.
  bool appointUse = false;
  if (err == E_OK && started && mgrTakeover == takeoverNeeded)
  {
    mgrTakeover = takeoverInProgress;
    appointUse = true;
    err = sg_mgr_init(-1, 0, 0);
    reason = 2;
    if (err != E_OK)
      status = sgRecoveryFailed;
    else
      reportRecovered();
  }
  if (err == E_OK && started)
  {
    if (status == sgRecoveryFailed)
    {
      err = E_NODE_LOG_RECOVERY_FAILED;
      reason = 5;
    }
    else if (status != sgStateUnknown)
    {
      // Its own failure has panicked the file system already.
      Errno rerr = doLogAndTMRecovery();
      if (rerr != E_OK)
      {
        mgrCond.broadcast(E_OK);
        sgm_op_end(0, 1);
        mgrMutex.release();
        if (appointUse)
          sgP->EndUse();
        return rerr;
      }
    }
  }
  mgrCond.broadcast(E_OK);
  if (started)
    sgm_op_end(0, 1);
  mgrMutex.release();
  if (err != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, err, reason, 0);
  if (appointUse)
    sgP->EndUse();
  return err;
}
