// The allocation manager's recovery: its region and node records live only
// in memory, so a new manager, a configuration change or failed nodes make
// it read the pools' summary files once and ask every mounting node which
// regions it holds.  Regions nobody claims go to the recovery lists, and
// the regions of failed nodes stay fenced until their recovery is done.
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const int RecoveryWaitReason = 0;
const int MaxRecoveryDests = 4096;
const Errno E_NO_RECOVERY_ANSWER = 218;  // no node answered the recovery message
const Errno E_NOTHING_TO_DO = 56;        // a working node had nothing to count
const int PanicReasonAllocManager = 231;
const ThreadName AllocRecoveryThreadName = 239;  // "Alloc Recovery Helper Thread"

bool isFinalError(Errno err)
{
  return err == E_OK || err == E_NOT_MANAGER || err == E_PANIC;
}

bool contains(int n, const NodeAddr *nodesP, NodeAddr a)
{
  for (int i = 0; i < n; i++)
    if (nodesP[i] == a)
      return true;
  return false;
}

void AllocRecoveryThreadBody(void *parm)
{
  auto *sgP = static_cast<StripeGroup *>(parm);
  Errno err;
  AllocManager *amP = accessAllocManager(sgP, 1, &err);
  if (amP != nullptr)
  {
    (void)amP->recover();
    releaseAllocManager(sgP, 1);
  }
  sgP->EndUse();
}

}  // namespace

int AllocManager::nodeStatus(NodeAddr node) const
{
  const AllocManagerNode *nodeP = nodeList.findNode(node);
  return nodeP != nullptr ? nodeP->status : NodeUnavailable;
}

// ---- Driving recovery

Errno AllocManager::recover()
{
  sgP->allocMgrMutex.acquire();
  Errno err = recoverForRequest(sgP->myAddr);
  if (recoveryState == RecoveryTerminated)
    err = E_NOT_MANAGER;
  sgP->allocMgrMutex.release();
  if (!isFinalError(err))
    sgP->SGPanic(__FILE__, __LINE__, err, PanicReasonAllocManager, 0);
  return err;
}

Errno AllocManager::recoverForRequest(NodeAddr node)
{
  assertAllocManagerMutexHeld(sgP);
  Errno err = E_OK;
  while (err == E_OK && (recoveryState < RecoveryPhaseTwo || recoveryState == RecoveryTerminated ||
                         configNumber != allocDataVersion(sgP)))
    err = startRecovery(node);
  return err;
}

Errno AllocManager::startRecovery(NodeAddr node)
{
  assertAllocManagerMutexHeld(sgP);
  if (sgP->isPanicked())
    return E_PANIC;
  if (recoveryState == RecoveryTerminated)
    return E_NOT_MANAGER;
  if (recoveryState == RecoveryRequired)
  {
    Errno err = recoverAllocSumFile();
    if (err != E_OK)
      return err;
  }
  if ((recoveryState == RecoveryPhaseTwo || recoveryState == RecoveryComplete) &&
      configNumber != allocDataVersion(sgP))
    configChange();
  switch (recoveryState)
  {
    case RecoveryRequired:
    case RecoveryPhaseTwo:
      // In phase two after a configuration change only the asking node
      // is recovered.
      return recoverRegions(node, -2, 0);
    case RecoveryPhaseOne:
      (void)sgP->allocMgrCond.wait(RecoveryWaitReason, "waiting for region recovery to complete");
      return E_OK;
    case RecoveryComplete:
      return E_OK;
    default:
      return E_NOT_MANAGER;
  }
}

Errno AllocManager::recoverAllocSumFile()
{
  assertAllocManagerMutexHeld(sgP);
  for (;;)
  {
    if (allocSumRecoveryState == 2)
      return E_OK;
    if (allocSumRecoveryState == 1)
    {
      if (sgP->isPanicked())
        return E_PANIC;
      if (recoveryState == RecoveryTerminated)
        return E_NOT_MANAGER;
      (void)sgP->allocMgrCond.wait(RecoveryWaitReason, "waiting for alloc sum file recovery");
      continue;
    }
    allocSumRecoveryState = 1;
    allocSumRecoveryTime = allocMgrRealTime();
    Errno err = E_OK;
    for (int i = 0; i < MaxPools && err == E_OK; i++)
    {
      AllocManagerPool *poolP = accessPoolByIndex(i);
      if (poolP == nullptr)
        continue;
      if (poolP->sumFileP != nullptr)
      {
        // A file that cannot be read, or a damaged block, only costs its
        // figures: the regions' recovery rebuilds them from the nodes and
        // the maps.  Failing the recovery over it would fail every
        // request of the manager and panic the file system.
        Errno readErr = poolP->sumFileP->readAllocSumFile(this);
        if (readErr == E_PANIC || readErr == E_NOT_MANAGER)
          err = readErr;
        else if (readErr != E_OK)
          TRACE_X(TRACE_allocmgr, 1, 0x416D5302, "recoverAllocSumFile: summary of pool %d not read, err %d",
                  poolP->poolId, readErr);
      }
      releasePool(poolP);
    }
    // A read cut short by a panic or the manager's end is tried again by
    // the next recovery.
    allocSumRecoveryState = err == E_OK ? 2 : 0;
    allocSumRecoveryTime = allocMgrRealTime();
    sgP->allocMgrCond.broadcast(E_OK);
    return err;
  }
}

// ---- Asking the nodes

Errno AllocManager::recoverRegions(NodeAddr node, int32_t poolId, int working)
{
  assertAllocManagerMutexHeld(sgP);
  auto *destsP = new (std::nothrow) NodeAddr[MaxRecoveryDests];
  auto *answersP = new (std::nothrow) AllocRecoveryAnswer[MaxRecoveryDests];
  Errno err = E_OK;
  int n = 0;
  const bool full = recoveryState == RecoveryRequired;
  if (destsP == nullptr || answersP == nullptr)
  {
    err = E_NOMEM;
    goto done;
  }
  if (full)
  {
    setRecoveryState(RecoveryPhaseOne);
    configNumber = allocDataVersion(sgP);
    recoveryStarted = allocMgrRealTime();
  }
  if (full || working || node == NodeAddr())
  {
    sgP->allocMgrMutex.release();
    err = getAllMountDests(sgP, destsP, MaxRecoveryDests, &n);
    sgP->allocMgrMutex.acquire();
    if (err != E_OK)
      goto endFull;
  }
  else
  {
    destsP[0] = node;
    n = 1;
  }
  if (recoveryState == RecoveryTerminated)
  {
    err = E_NOT_MANAGER;
    goto done;
  }
  if (full)
  {
    for (int i = 0; i < n; i++)
    {
      LOGASSERT_TEXT(nodeStatus(destsP[i]) != NodeRecovering, "getNodeStatus(dests[i]) != NodeRecovering");
      err = updateNode(destsP[i], NodeRecovering, 0, 0, 0, nullptr, 0);
      if (err != E_OK)
        goto done;
    }
    nFullRecoveries++;
  }
  if (working)
    for (int i = 0; i < n; i++)
      addWorkingNode(destsP[i]);
  freeInodes = getTotalFreeInodes();

  {
    AllocRecoveryRequest req = {};
    const bool allPools = sgP->sgDesc.curFmtVersion <= 900 || full || poolId == -2;
    req.msgType = allPools ? allocMsgTypeBeginFullRecovery : allocMsgTypeBeginPoolRecovery;
    req.full = full ? 1 : 0;
    req.working = working ? 1 : 0;
    req.startTime = startTime;
    req.poolId = allPools ? 0 : poolId;
    if (allPools)
      req.mStatus = getAllocMStatus();
    else
      getAllocMStatusForPool(poolId, &req.mStatus);
    if (working)
      nPoolRecoveriesWorking++;
    else
      nPoolRecoveries++;
    req.amTime = nextTime();
    sgP->allocMgrMutex.release();
    allocRecoverySendP(sgP, req, n, destsP, answersP);
    sgP->allocMgrMutex.acquire();
  }
  if (recoveryState == RecoveryTerminated)
  {
    err = E_NOT_MANAGER;
    goto done;
  }

  {
    int nSuccess = 0;
    for (int i = 0; i < n; i++)
    {
      const int status = nodeStatus(destsP[i]);
      LOGASSERT_TEXT(!full || status == NodeRecovering || status == NodeUnavailable,
                     "(updateRecoveryState == 0) || (getNodeStatus(dests[i]) == NodeRecovering) || "
                     "(getNodeStatus(dests[i]) == NodeUnavailable)");
      const AllocRecoveryAnswer &a = answersP[i];
      const bool replied = a.status == QxcReply::success;
      // A node found failed meanwhile does not count, nor does a reply
      // without its status record.
      if (replied && a.err == E_OK && a.hasData && (!full || status == NodeRecovering))
      {
        nSuccess++;
        (void)updateNode(destsP[i], full ? NodeRecoveryComplete : NodeNoChange, 0, 0, 0, &a.cStatus, a.amTime);
      }
      else if (replied && a.err == E_NOTHING_TO_DO && working)
      {
        nSuccess++;
      }
      else
      {
        if (full)
        {
          (void)updateNode(destsP[i], NodeUnavailable, 0, 0, 0, nullptr, 0);
          nNodesFailed++;
        }
        if (working)
          removeWorkingNode(destsP[i]);
      }
    }
    if (nSuccess == 0)
      err = E_NO_RECOVERY_ANSWER;
  }

endFull:
  if (full)
  {
    LOGASSERT_TEXT(recoveryState == RecoveryPhaseOne || recoveryState == RecoveryPhaseTwo,
                   "(recoveryState == RecoveryPhaseOne)|| (recoveryState == RecoveryPhaseTwo)");
    if (err != E_OK)
    {
      setRecoveryState(RecoveryRequired);
      for (int i = 0; i < n; i++)
        (void)updateNode(destsP[i], NodeUnavailable, 0, 0, 0, nullptr, 0);
    }
    else
    {
      const NodeAddr unowned = NodeAddr();
      (void)doRecoveredNodes(1, &unowned);
      setRecoveryState(RecoveryPhaseTwo);
      freeInodes = getTotalFreeInodes();
      for (int i = 0; i < n; i++)
        (void)updateNode(destsP[i], nodeStatus(destsP[i]) == NodeRecoveryComplete ? NodeAllocatable : NodeUnavailable,
                         0, 0, 0, nullptr, 0);
    }
  }

done:
  sgP->allocMgrCond.broadcast(E_OK);
  delete[] destsP;
  delete[] answersP;
  if (!isFinalError(err) && (recoveryState == RecoveryRequired || recoveryState == RecoveryPhaseOne))
  {
    TRACE_X(TRACE_allocmgr, 1, 0x416D5202, "AllocManager::recoverRegions: recovery failed, err %d", err);
    sgP->SGPanic(__FILE__, __LINE__, err, PanicReasonAllocManager, 0);
  }
  return err;
}

// ---- Recovered nodes

int AllocManagerPool::doRecoveredNodes(int n, const NodeAddr *nodesP)
{
  int released = 0;
  for (int32_t r = 0; r < nRegionsTotal; r++)
  {
    AllocManagerRegion *regP = region(static_cast<RegionId>(r));
    const bool fenced = regP->status.test(AllocFlags::Failed);
    if ((regP->owner == NodeAddr() && !fenced) || !contains(n, nodesP, regP->owner))
      continue;
    AllocFlags s = regP->status;
    s.clearBits(AllocFlags::RevokePending | AllocFlags::SummaryDirty | AllocFlags::Failed);
    // Its figures are unknown until a node reports it.
    s.setBits(AllocFlags::Assigned);
    (void)updateRegionStatus(regP, s, NodeAddr());
    released++;
    if (!fenced)
      nReleasedUnfenced++;
  }
  return released;
}

Errno AllocManager::doRecoveredNodes(int n, const NodeAddr *nodesP)
{
  assertAllocManagerMutexHeld(sgP);
  int released = 0;
  for (auto *poolP : perPoolP)
    if (poolP != nullptr)
      released += poolP->doRecoveredNodes(n, nodesP);
  for (int i = 0; i < n; i++)
    if (nodesP[i] != NodeAddr())
      (void)updateNode(nodesP[i], NodeUnavailable, 0, 0, 0, nullptr, 0);
  if (released > 0)
  {
    if (recoveryState == RecoveryComplete)
      setRecoveryState(RecoveryPhaseTwo);
    sgP->allocMgrCond.broadcast(E_OK);
  }
  return E_OK;
}

Errno AllocManager::recoveredNodes(int n, const NodeAddr *nodesP)
{
  sgP->allocMgrMutex.acquire();
  (void)doRecoveredNodes(n, nodesP);
  nNodesRecovered += n;
  sgP->allocMgrMutex.release();
  return E_OK;
}

// ---- Hooks of the stripe group

Errno recoverAllocManager(StripeGroup *sgP, int recoverSumFile)
{
  Errno err;
  AllocManager *amP = accessAllocManager(sgP, 1, &err);
  if (amP == nullptr)
    return E_OK;
  sgP->allocMgrMutex.acquire();
  if (amP->recoveryState != RecoveryRequired && amP->configNumber == allocDataVersion(sgP))
  {
    sgP->allocMgrMutex.release();
    releaseAllocManager(sgP, 1);
    return E_OK;
  }
  err = E_OK;
  if (recoverSumFile)
    err = amP->recoverAllocSumFile();
  sgP->allocMgrMutex.release();
  if (err == E_OK)
  {
    // The thread holds the stripe group until it ends.
    sgP->BeginUse();
    if (newThread(AllocRecoveryThreadName, AllocRecoveryThreadBody, sgP) == nullptr)
    {
      sgP->EndUse();
      err = E_NOMEM;
    }
    else
    {
      sgP->xferUseCount(AllocRecoveryThreadName);
    }
  }
  releaseAllocManager(sgP, 1);
  return err;
}

bool waitForAllocRecovery(StripeGroup *sgP, HiResTime limit)
{
  HiResTime left = limit;
  bool done = true;
  Errno err;
  AllocManager *amP = accessAllocManager(sgP, 0, &err);
  if (amP != nullptr)
  {
    // Until the nodes answered: then each of them runs its phase 2, this
    // node's among them.
    sgP->allocMgrMutex.acquire();
    auto asking = [amP] {
      return amP->recoveryState == RecoveryRequired || amP->recoveryState == RecoveryPhaseOne;
    };
    while (asking() && !sgP->isPanicked() && left > 0u)
      (void)sgP->allocMgrCond.waitTimed(RecoveryWaitReason, "waiting for the nodes' region recovery", &left);
    done = !asking() && !sgP->isPanicked();
    sgP->allocMgrMutex.release();
  }
  SGAllocSet *setP = sgP->allocSetP.get();
  if (done && setP != nullptr)
    done = setP->waitForPhase2(&left);
  if (amP != nullptr)
  {
    // The manager is here: its figures now, as the answer to the next
    // request would bring them, with the inode server's count should the
    // recovery have come before the server counted.  Stamped as an answer
    // is: a report answered before they are taken holds a change that
    // these lack.
    allocStatCounters c;
    AllocFiguresTime made;
    if (setP != nullptr)
    {
      NodeAddr mgr;
      setP->getAllocMgrAddr(&mgr, &made.mgrChange, 0);
    }
    sgP->allocMgrMutex.acquire();
    amP->updateInodeSumRecord(amP->getTotalFreeInodes());
    amP->getAllocStatCounters(&c);
    made.amTime = amP->nextTime();
    sgP->allocMgrMutex.release();
    releaseAllocManager(sgP, 0);
    if (done && setP != nullptr)
      (void)setP->setAllocStatCounters(&c, made);
  }
  return done;
}

Errno notifyAllocManager(StripeGroup *sgP, int n, const NodeAddr *nodesP)
{
  Errno err;
  AllocManager *amP = accessAllocManager(sgP, 0, &err);
  if (amP == nullptr)
    return E_OK;
  err = amP->recoveredNodes(n, nodesP);
  releaseAllocManager(sgP, 0);
  return err;
}

Errno destroyAllocSumFile(StripeGroup *sgP, int32_t poolId)
{
  Errno err;
  AllocManager *amP = accessAllocManager(sgP, 0, &err);
  if (amP == nullptr)
    return err;
  err = amP->destroyAllocSumFile(poolId);
  releaseAllocManager(sgP, 0);
  return err;
}
