// Finding the manager of a file system (every node, before it sends a
// request) and admitting operations on the manager's state (the manager
// node): priority levels 0 to 8, one exclusive operation at a time, and
// the quiesce that drains the levels from 0 upward before the manager
// resigns.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include <errno.h>
#include <string.h>

#include "qx/cfgmgr/RestoreControl.h"
#include "qx/cfgmgr/sgmgr/OpenFSForWhat.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

const int WaitNewMgr = 1 * 1024 + 53;        // "waiting for new SG mgr"
const int WaitMgrQuery = 1 * 1024 + 54;      // "waiting for pending SG mgr query"
const int WaitTakeover = 1 * 1024 + 55;      // "waiting for stripe group takeover"
const int WaitOtherOp = 1 * 1024 + 56;       // "waiting for other sg mgr operation to finish"
const int WaitQuiesce = 1 * 1024 + 57;       // "sgmgr operation waiting for quiesce"
const int WaitRecovery = 1 * 1024 + 58;      // "waiting for stripe group to recover"

bool retryableErr(Errno err)
{
  return err == E_OK || err == E_PANIC || err == E_NOT_MANAGER || err == E_NODE_FAILED || err == 215 || err == 323;
}

}  // namespace

Errno SGMgrData::sgm_rpc_start(NodeAddr *mgrP, int32_t *changeCountP, Errno prevErr, int flags)
{
  for (;;)
  {
    if (!retryableErr(prevErr))
      return prevErr;
    if (sgP->isPanicked() && !(flags & SgmRpcEvenIfPanicked))
      return E_PANIC;
    if (prevErr != E_OK)
      while (mgrChangeCount == *changeCountP)
        (void)clientCond.wait(WaitNewMgr, "waiting for new SG mgr");
    while (querySGMgrInProgress)
      (void)clientCond.wait(WaitMgrQuery, "waiting for pending SG mgr query");
    if (mgrAddr == NodeAddr(-2))
      return E_NO_MGR;
    if (mgrAddr == NodeAddr(-1))
    {
      querySGMgrInProgress = 1;
      clientMutex.release();
      Errno qerr = querySGMgr(sgP, (flags & SgmRpcQueryFlag) ? 1 : 0);
      clientMutex.acquire();
      mgrChangeCount++;
      querySGMgrInProgress = 0;
      clientCond.broadcast(E_OK);
      if (mgrAddr == NodeAddr(-1) || mgrAddr == NodeAddr(-2))
        return qerr != E_OK ? qerr : E_NO_MGR;
    }
    auto takeoverPending = [&]() {
      return mgrTakeover != noTakeover &&
             (status == sgStateUnknown || ((flags & SgmRpcWaitLogRecovery) && !initialLogRecoveryCompleted));
    };
    if (isSGMgr() && takeoverPending())
    {
      clientMutex.release();
      mgrMutex.acquire();
      while (takeoverPending() && !sgP->isPanicked())
        (void)mgrCond.wait(WaitTakeover, "waiting for stripe group takeover");
      mgrMutex.release();
      clientMutex.acquire();
      if (sgP->isPanicked())
        continue;
    }
    *mgrP = mgrAddr;
    *changeCountP = mgrChangeCount;
    return E_OK;
  }
}

Errno SGMgrData::sgm_op_start(int priorityLevel, int exclusive)
{
  if (!daemonShuttingDown())
    LOGASSERT_TEXT(mgrMutex.isLockedByCaller(), "mgrMutex.isLockedByCaller()");
  LOGASSERT_TEXT(priorityLevel >= 0 && priorityLevel < sgmOpPriMax, "priorityLevel < sgmOpPriMax");
  bool setExclusive = false;
  bool waited = false;
  Errno err = mgrStateErr();
  if (err == E_OK && !exclusive && mgrTakeover != noTakeover && status == sgStateUnknown)
    err = E_NOT_MANAGER;
  if (err == E_OK && quiesceLevel == sgmOpPriMax)
    err = E_NOT_MANAGER;
  if (err == E_OK && exclusive)
  {
    LOGASSERT_TEXT(priorityLevel <= sgmOpPriBase, "priorityLevel <= sgmOpPriBase");
    while (err == E_OK && mgrOperationInProgress)
    {
      nOpsBlockedTotal++;
      waited = true;
      (void)mgrCond.wait(WaitOtherOp, "waiting for other sg mgr operation to finish");
      nOpsBlockedTotal--;
      err = mgrStateErr();
    }
    if (err == E_OK)
    {
      mgrOperationInProgress = 1;
      setExclusive = true;
    }
  }
  if (err == E_OK && quiesceLevel >= 0)
  {
    if (priorityLevel == 0)
    {
      quiesceLevel = 0;
      mgrCond.broadcast(E_OK);
    }
    else
      while (err == E_OK && quiesceLevel >= priorityLevel)
      {
        nOpsBlockedTotal++;
        waited = true;
        (void)mgrCond.wait(WaitQuiesce, "sgmgr operation waiting for quiesce");
        nOpsBlockedTotal--;
        err = mgrStateErr();
      }
  }
  if (err == E_OK)
  {
    nOpsPendingTotal++;
    nOpsPending[priorityLevel]++;
  }
  else if (setExclusive)
    mgrOperationInProgress = 0;
  if (waited && nOpsBlockedTotal == 0)
    mgrCond.broadcast(E_OK);
  return err;
}

void SGMgrData::sgm_op_end(int priorityLevel, int exclusive)
{
  if (!daemonShuttingDown())
    LOGASSERT_TEXT(mgrMutex.isLockedByCaller(), "mgrMutex.isLockedByCaller()");
  LOGASSERT_TEXT(priorityLevel >= 0 && priorityLevel < sgmOpPriMax, "priorityLevel < sgmOpPriMax");
  LOGASSERT_TEXT(nOpsPending[priorityLevel] > 0, "nOpsPending[priorityLevel] > 0");
  LOGASSERT_TEXT(nOpsPendingTotal > 0, "nOpsPendingTotal > 0");
  nOpsPending[priorityLevel]--;
  nOpsPendingTotal--;
  if (priorityLevel == quiesceLevel && nOpsPending[priorityLevel] == 0)
  {
    quiesceLevel++;
    while (quiesceLevel < sgmOpPriMax && nOpsPending[quiesceLevel] == 0)
      quiesceLevel++;
  }
  if (!sgP->isPanicked())
  {
    if (quiesceLevel > 2 && allLogsInUse())
    {
      nOpsPending[2]++;
      nOpsPendingTotal++;
      quiesceLevel = 2;
      sgP->SGRaiseException(sgExceptionQuiesceMakelog);
    }
    if (quiesceLevel > 5 && sgMgrLayerCalls.quotaMgrNeedsClean(sgP))
    {
      nOpsPending[5]++;
      nOpsPendingTotal++;
      quiesceLevel = 5;
      sgP->SGRaiseException(sgExceptionQuiesceQuota);
    }
  }
  if (quiesceLevel == sgmOpPriMax)
  {
    LOGASSERT_TEXT(nOpsPendingTotal == 0, "nOpsPendingTotal == 0");
    sgP->SGRaiseException(sgExceptionQuiesceResign);
  }
  if (exclusive)
  {
    LOGASSERT_TEXT(mgrOperationInProgress, "mgrOperationInProgress");
    mgrOperationInProgress = 0;
    mgrCond.broadcast(E_OK);
  }
  else if (nOpsPendingTotal == 0)
    mgrCond.broadcast(E_OK);
}

Errno SGMgrData::sgm_recovery_wait(SGStatus phase)
{
  if (!daemonShuttingDown())
    LOGASSERT_TEXT(mgrMutex.isLockedByCaller(), "mgrMutex.isLockedByCaller()");
  if (status == sgStateUnknown)
    return E_NOTREADY;
  while (status <= phase)
  {
    (void)mgrCond.wait(WaitRecovery, "waiting for stripe group to recover");
    if (status == sgStateUnknown)
      return E_NOTREADY;
  }
  return status == sgRecoveryFailed ? 225 : E_OK;
}

Errno SGMgrData::waitRecovered(StripeGroup *sgP)
{
  SGMgrData *mP = SGMgrData::of(sgP);
  if (mP == nullptr)
    return E_NOTREADY;
  // The mutex is held also when the answer is that this node is not the
  // manager.
  Errno err = mP->acquireMgrMutex();
  if (err == E_OK)
    err = mP->sgm_recovery_wait(sgRecovering3);
  mP->releaseMgrMutex();
  return err;
}

Errno SGMgrData::sgm_rpc_mh_check(NodeIncarnation sender, int spareLogRequest)
{
  Errno err = isSGMgr() ? E_OK : E_NOT_MANAGER;
  if (err == E_OK && sgP->isPanicked())
    err = E_PANIC;
  if (err != E_OK)
    return err;
  mgrMutex.acquire();
  while (mgrTakeover != noTakeover &&
         (status == sgStateUnknown || (spareLogRequest && !initialLogRecoveryCompleted)) && !sgP->isPanicked())
    (void)mgrCond.wait(WaitTakeover, "waiting for stripe group takeover");
  mgrMutex.release();
  if (!isSGMgr())
    return E_NOT_MANAGER;
  if (sgP->isPanicked())
    return E_PANIC;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP != nullptr && sender.hasFailed(ccP))
    return 248;
  return E_OK;
}

Errno sgMgrOpStart(StripeGroup *sgP, int priorityLevel)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->mgrMutex.acquire();
  Errno err = mgrP->sgm_op_start(priorityLevel, 0);
  mgrP->mgrMutex.release();
  return err;
}

void sgMgrOpEnd(StripeGroup *sgP, int priorityLevel)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->mgrMutex.acquire();
  mgrP->sgm_op_end(priorityLevel, 0);
  mgrP->mgrMutex.release();
}

Errno sgmSendToMgr(StripeGroup *sgP, NodeAddr mgr, const SgmRequest &req, bool *answeredP)
{
  QxcReply r;
  r.clear();
  const int uidLen = req.withUid ? static_cast<int>(sizeof sgP->sgUid) : 0;
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(req.service, 1), req.msgType, 1, &mgr, &r, nullptr, uidLen, &sgP->sgUid,
                  req.recLen, req.recP, QXC_PL_END);
  Errno err;
  *answeredP = r.status == QxcReply::success;
  if (r.status == QxcReply::success)
  {
    // A reply of another length comes from a manager that speaks another
    // protocol; asking it again would not help.
    err = r.reply_len == req.replyLen ? E_OK : E_INVAL;
    if (err == E_OK && req.replyLen > 0)
      memcpy(req.replyP, r.reply_data, static_cast<size_t>(req.replyLen));
  }
  else if (r.status == QxcReply::node_failed)
    err = E_NODE_FAILED;
  else
    err = r.err != E_OK ? r.err : E_IO;
  qxcFreeReplyData(1, &r);
  return err;
}

Errno sgmRequestLoop(StripeGroup *sgP, const SgmRequest &req, int32_t *changeCountP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  Errno err = E_OK;
  int32_t changeCount = 0;
  for (int pass = 0;; pass++)
  {
    NodeAddr mgr;
    mgrP->clientMutex.acquire();
    err = mgrP->sgm_rpc_start(&mgr, &changeCount, err, req.rpcFlags);
    mgrP->clientMutex.release();
    if (err != E_OK)
      return err;
    if (req.passP != nullptr)
      req.passP(req.ctxP, pass);
    if (changeCountP != nullptr)
      *changeCountP = changeCount;
    if (req.localP != nullptr && mgr == sgP->myAddr)
    {
      NodeIncarnation self;
      self.init(sgP->homeClusterP.get(), sgP->myAddr);
      err = req.localP(mgrP, self, req.ctxP);
      if (err == E_OK)
        return E_OK;
      continue;
    }
    bool answered = false;
    err = sgmSendToMgr(sgP, mgr, req, &answered);
    if (err == E_OK || (answered && err == E_INVAL))
      return err;
  }
}

Errno sgmRequestToMgr(StripeGroup *sgP, int msgType, const void *extraP, int extraLen,
                      Errno (*localP)(SGMgrData *, const void *extraP))
{
  SgmRequest req;
  req.msgType = msgType;
  req.recP = extraP;
  req.recLen = extraLen;
  // The requests of this form name no requester: the local call takes the
  // record only.
  struct Plain
  {
    Errno (*fn)(SGMgrData *, const void *);
    const void *recP;
  } plain{localP, extraP};
  req.ctxP = &plain;
  if (localP != nullptr)
    req.localP = [](SGMgrData *mgrP, NodeIncarnation, void *ctxP) {
      auto *p = static_cast<Plain *>(ctxP);
      return p->fn(mgrP, p->recP);
    };
  return sgmRequestLoop(sgP, req, nullptr);
}

Errno checkAndAddInodes(StripeGroup *sgP, long long nInodes)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.nInodes >= d.maxInodes || d.curFmtVersion <= 6)
    return 1;
  uint64_t n = static_cast<uint64_t>(nInodes);
  return sgmRequestToMgr(sgP, 12, &n, static_cast<int>(sizeof n), nullptr);
}

Errno moveMetaInode(StripeGroup *sgP, int32_t inodeNum, int status)
{
  if (inodeNum < 0)
    return E_INVAL;
  // The inode (64 bits) and the status, in this node's byte order as the
  // manager's other requests are.
  const uint64_t ino = static_cast<uint64_t>(inodeNum);
  const int32_t st = status;
  char buf[12];
  memcpy(buf, &ino, 8);
  memcpy(buf + 8, &st, 4);
  return sgmRequestToMgr(sgP, 14, buf, static_cast<int>(sizeof buf), [](SGMgrData *mgrP, const void *recP) {
    uint64_t ino;
    int32_t st;
    memcpy(&ino, recP, 8);
    memcpy(&st, static_cast<const char *>(recP) + 8, 4);
    return mgrP->move_meta_inode(static_cast<int32_t>(ino), st);
  });
}

Errno SGGarbageCollectAcl(StripeGroup *sgP)
{
  return sgmRequestToMgr(sgP, 10, nullptr, 0, [](SGMgrData *mgrP, const void *) { return mgrP->garbageCollectAcl(); });
}

Errno restoreFS(StripeGroup *sgP, const kova_rcontrol *rcP)
{
  // The record comes from a restore program through the module: exactly
  // the request bits the manager knows, nothing else.
  const uint32_t known = RC_START | RC_END | RC_ENABLE | RC_DISABLE;
  if (rcP == nullptr || (rcP->flags & known) == 0 || (rcP->flags & ~known) != 0)
    return E_INVAL;
  Errno err = E_OK;
  // A restore writes through this node: it needs the file system open for
  // it before the manager records the start.
  if (rcP->flags & RC_START)
  {
    if (sgMgrFSCalls.openFS == nullptr)
      return KovaErrno(ENOSYS);
    err = sgMgrFSCalls.openFS(sgP, OpenForRestoreFS, 0, -1);
    if (err != E_OK)
      return err;
  }
  return sgmRequestToMgr(sgP, 15, rcP, static_cast<int>(sizeof *rcP), [](SGMgrData *mgrP, const void *recP) {
    return mgrP->start_end_restore(static_cast<const kova_rcontrol *>(recP));
  });
}
