// Appointing a file system's manager, the file system's side: a node that
// does not know the manager asks the cluster manager (service 1, type 1),
// which names one and tells that node with an appointment message
// (service 2, type 26); the appointed node takes the role in `sg_manage`.
// A manager that gives the role up tells the cluster manager (type 2).
// The cluster manager's notices (no manager, the takeover query) reach
// the stripe groups through the calls registered here.
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/MgrSGCalls.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

// Newest descriptor format a manager of this version can take on.
const int32_t MaxManagedFmtVersion = 903;
const Errno E_INCOMPATIBLE_FORMAT = 236;

// The no-manager notice reaches the file system's manager data.
void noMgr(ClusterConfiguration *ccP, const char *name, uint32_t flag, NodeAddr lastMgr, Errno err)
{
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sgP, name, 0, nullptr, -1) != E_OK || sgP == nullptr)
    return;
  if (sgP->homeClusterP.get() == ccP)
    SGMgrData::of(sgP)->no_mgr(static_cast<int>(flag), lastMgr, err);
  sgP->EndUse();
}

// The file systems of `ccP` whose manager this node knows.
void forEachManagedFS(ClusterConfiguration *ccP, const ManagedFSVisitor &visit)
{
  SGTableMutex().acquire();
  for (StripeGroup *sgP : StripeGroupCfg::stripeGroupP)
  {
    if (sgP == nullptr || sgP->homeClusterP.get() != ccP)
      continue;
    SGMgrData *mgrP = SGMgrData::of(sgP);
    mgrP->clientMutex.acquire();
    NodeAddr mgr = mgrP->mgrAddr;
    int32_t seq = mgrP->mgrSeq;
    mgrP->clientMutex.release();
    if (mgr == NONE_APPOINTED || mgr == MGR_UNKNOWN)
      continue;
    // A copy taken under the table's mutex: the answer is built after it
    // is released.
    dmDisp table;
    mgrP->dispMutex.acquire();
    bool held = mgrP->dmDispP != nullptr;
    if (held)
      table = *static_cast<const dmDisp *>(mgrP->dmDispP);
    mgrP->dispMutex.release();
    for (dmDispEntry &e : table.entry)
      e.unused = 0;
    visit(sgP->getName(), sgP->sgUid, mgr, seq, held ? &table : nullptr);
  }
  SGTableMutex().release();
}

const MgrSGCalls mgrCalls = {noMgr, forEachManagedFS};
const bool mgrCallsRegistered = (setMgrSGCalls(&mgrCalls), true);

// The question to the cluster manager `cfgMgr` on another node: 0 with the
// answer, E_NODE_FAILED when it failed meanwhile, or its error.
Errno askCCMgr(ClusterConfiguration *ccP, NodeAddr cfgMgr, int type, uint32_t flag, const Errno *reasonP,
                const char *name, NodeAddr *mgrP, int32_t *seqP)
{
  QxcReply r;
  r.clear();
  uint32_t words[2] = {flag != 0 ? 1u : 0u, reasonP != nullptr ? static_cast<uint32_t>(*reasonP) : 0u};
  (void)qxcSendVa(ccP, QXC_SVC(CC_SERVICE, 1), type, 1, &cfgMgr, &r, nullptr,
                  static_cast<int>(reasonP != nullptr ? 8 : 4), words, static_cast<int>(strlen(name) + 1), name,
                  QXC_PL_END);
  Errno err;
  if (r.status == QxcReply::node_failed)
    err = E_NODE_FAILED;
  else if (r.status != QxcReply::success)
    err = r.err != E_OK ? r.err : E_IO;
  else
  {
    rpc_ccReplyQuerySGMgr v(r.reply_data, static_cast<size_t>(r.reply_len));
    err = v.cnvmsg(r.peer);
    if (err == E_OK)
    {
      *mgrP = setciNodeAddr(v.mgr(), r.peer);
      *seqP = v.seq();
    }
  }
  qxcFreeReplyData(1, &r);
  return err;
}

// The answer into the manager data when the cluster manager asked is still
// the one: false when it changed meanwhile.
bool storeMgr(ClusterConfiguration *ccP, NodeAddr cfgMgr, StripeGroup *sgP, NodeAddr mgr, int32_t seq)
{
  ccP->nodeTableMutex.acquire();
  bool same = ccP->cfgMgrAddr == cfgMgr;
  ccP->nodeTableMutex.release();
  if (!same)
    return false;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->clientMutex.acquire();
  mgrP->mgrAddr = mgr;
  mgrP->mgrSeq = seq;
  mgrP->clientMutex.release();
  return true;
}

// How long a query waits for a cluster manager to become known.  A node
// that is joining, or joining again after a quorum loss, learns it once
// the join is done; a mount or an open meanwhile (a file system's first
// use needs only a group under way) must not fail at once with "no new
// manager will be appointed".  Waited in slices, since a panic or the
// daemon's end wakes nobody on the node table condition.
const HiResTime CfgMgrKnownWait(60u, 0u);
const HiResTime CfgMgrKnownSlice(0u, 250000000u);

// Nothing is worth waiting for: the node is in no group and joins none
// (a join under way or done names the cluster manager), the configuration
// is being torn down or left, the daemon ends, or the file system
// panicked (its clean-up, which a quorum loss waits for, must not wait
// for this query).  The group state is only peeked at: a caller may hold
// its mutex.
bool cfgMgrWaitIsMoot(ClusterConfiguration *ccP, StripeGroup *sgP)
{
  return __atomic_load_n(&ccP->gpdStatus, __ATOMIC_RELAXED) == gpdNoQuorum ||
         __atomic_load_n(&ccP->quorumLossStarted, __ATOMIC_RELAXED) ||
         __atomic_load_n(&ccP->leavePending, __ATOMIC_RELAXED) || daemonShuttingDown() || sgP->isPanicked();
}

// The cluster manager once one is known, waiting a while for it when none
// is; NODE_NONE when none became known.
NodeAddr awaitKnownCfgMgr(ClusterConfiguration *ccP, StripeGroup *sgP)
{
  HiResTime left = CfgMgrKnownWait;
  for (;;)
  {
    bool moot = cfgMgrWaitIsMoot(ccP, sgP);
    ccP->nodeTableMutex.acquire();
    NodeAddr mgr = ccP->cfgMgrAddr;
    bool wait = mgr == NODE_NONE && !moot && left != HiResTime();
    if (wait)
    {
      HiResTime slice = left < CfgMgrKnownSlice ? left : CfgMgrKnownSlice;
      HiResTime sliceLeft = slice;
      (void)ccP->nodeTableCond.waitTimed(WaitNewCCMgr, "waiting for new cc mgr", &sliceLeft);
      left -= slice - sliceLeft;
    }
    ccP->nodeTableMutex.release();
    if (!wait)
      return mgr;
  }
}

}  // namespace

Errno querySGMgr(StripeGroup *sgP, int flag)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr)
    return E_NO_MGR;
  for (NodeAddr cfgMgr = NODE_NONE;;)
  {
    if ((cfgMgr = ccP->awaitCfgMgr(cfgMgr)) == NODE_NONE && (cfgMgr = awaitKnownCfgMgr(ccP, sgP)) == NODE_NONE)
      return E_NO_MGR;
    NodeAddr mgr = NONE_APPOINTED;
    int32_t seq = 0;
    Errno err;
    if (cfgMgr == ccP->myAddr)
      err = ccP->query_sgmgr(sgP->getName(), static_cast<uint32_t>(flag), 1, &mgr, &seq);
    else
      err = askCCMgr(ccP, cfgMgr, ccMsgQuerySGMgr, static_cast<uint32_t>(flag), nullptr, sgP->getName(), &mgr, &seq);
    // A cluster manager that failed meanwhile: its successor is asked.
    if (err == E_NODE_FAILED && cfgMgr != ccP->myAddr)
      continue;
    if (err != E_OK)
      return err;
    if (storeMgr(ccP, cfgMgr, sgP, mgr, seq))
      return E_OK;
  }
}

Errno resignSGMgr(StripeGroup *sgP, Errno reason, int newMgrNeeded)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr)
    return E_NO_MGR;
  NodeAddr cfgMgr = ccP->awaitCfgMgr(NODE_NONE);
  if (cfgMgr == NODE_NONE)
    return E_NO_MGR;
  NodeAddr mgr = NONE_APPOINTED;
  int32_t seq = 0;
  Errno err;
  if (cfgMgr == ccP->myAddr)
    err = ccP->resign_sgmgr(sgP->getName(), ccP->myAddr, static_cast<uint32_t>(newMgrNeeded), &mgr, &seq, reason);
  else
    err = askCCMgr(ccP, cfgMgr, ccMsgResignSGMgr, static_cast<uint32_t>(newMgrNeeded), &reason, sgP->getName(), &mgr,
                    &seq);
  if (newMgrNeeded && err == E_OK && !storeMgr(ccP, cfgMgr, sgP, mgr, seq))
    err = E_NOT_MANAGER;
  // The cluster manager changed or no longer knows this node as the
  // manager: whoever manages now is asked when a successor was wanted.
  if (err == E_NOENT || err == E_INVAL || err == E_NOT_MANAGER || err == E_NODE_FAILED)
  {
    err = E_OK;
    if (newMgrNeeded)
      err = querySGMgr(sgP, 0);
  }
  return err;
}

namespace {

// The table the cluster manager returned to a new manager becomes this
// node's copy (an empty one when the exchange failed), where DMAPI runs.
void installRecoveredDisp(StripeGroup *sgP, const dmDisp *tableP)
{
  if (shSeg() == nullptr || shSeg()->dmapiEnable == 0)
    return;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->dispMutex.acquire();
  auto *mineP = static_cast<dmDisp *>(mgrP->dispTableLocked());
  for (int t = 0; mineP != nullptr && t < DM_DISP_EVENTS; t++)
  {
    mineP->entry[t].sessionId = tableP != nullptr && t > 0 ? tableP->entry[t].sessionId : 0;
    mineP->entry[t].owner = tableP != nullptr && t > 0 ? tableP->entry[t].owner : NodeAddr(-1);
  }
  mgrP->dispMutex.release();
}

// A report to the cluster manager: its answer's error.
Errno reportToCfgMgr(StripeGroup *sgP, int type, const DiskUID *idP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  NodeAddr cfgMgr = ccP != nullptr ? ccP->awaitCfgMgr(NODE_NONE) : NODE_NONE;
  if (cfgMgr == NODE_NONE)
    return E_NOTREADY;
  const char *name = sgP->getName();
  if (cfgMgr == ccP->myAddr)
  {
    if (idP != nullptr)
      return ccP->update_sgid(name, ccP->myAddr, *idP);
    dmDisp table;
    Errno err = ccP->recovered_sgmgr(name, ccP->myAddr, &table);
    installRecoveredDisp(sgP, err == E_OK ? &table : nullptr);
    return err;
  }
  QxcReply r;
  r.clear();
  (void)qxcSendVa(ccP, QXC_SVC(CC_SERVICE, 1), type, 1, &cfgMgr, &r, nullptr, idP != nullptr ? 8 : 0, idP,
                  static_cast<int>(strlen(name) + 1), name, QXC_PL_END);
  Errno err = r.status == QxcReply::success ? E_OK : r.status == QxcReply::node_failed ? E_NODE_FAILED
                                                                                        : (r.err != E_OK ? r.err : E_IO);
  if (err == E_OK && idP == nullptr)
  {
    // The table's layout is checked even while no DMAPI takes it.
    rpc_ccReplySGMgrRecovered v(r.reply_data, static_cast<size_t>(r.reply_len));
    err = v.cnvmsg(r.peer);
    dmDisp table;
    if (err == E_OK)
      memcpy(static_cast<void *>(&table), v.msgDataP, sizeof table);
    installRecoveredDisp(sgP, err == E_OK ? &table : nullptr);
  }
  else if (idP == nullptr)
    installRecoveredDisp(sgP, nullptr);
  qxcFreeReplyData(1, &r);
  return err;
}

}  // namespace

Errno recoveredSgmgr(StripeGroup *sgP)
{
  return reportToCfgMgr(sgP, ccMsgSGMgrRecovered, nullptr);
}

Errno updateSgId(StripeGroup *sgP)
{
  DiskUID id = sgP->sgUid;
  return reportToCfgMgr(sgP, ccMsgUpdateSgId, &id);
}

Errno SGMgrData::sg_manage(NodeIncarnation sender, int flags, int32_t seq)
{
  if (sgP->isPanicked())
    return E_PANIC;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  // Only the local cluster's manager appoints, and only for its own file
  // systems.
  if (ccP == nullptr || ccP->clusterIdx != 0 || sender.addr != ccP->cfgMgrAddr || sender.hasFailed(ccP))
    return E_NOT_MANAGER;
  SGTableMutex().acquire();
  sgP->keepObject = 1;
  SGTableMutex().release();
  clientMutex.acquire();
  if (sgP->sgDesc.curFmtVersion != 0 && sgP->sgDesc.curFmtVersion > MaxManagedFmtVersion)
  {
    clientMutex.release();
    return E_INCOMPATIBLE_FORMAT;
  }
  // A repeated appointment is refused rather than taken twice.
  if (isSGMgr())
  {
    clientMutex.release();
    return E_ALREADY_REGISTERED;
  }
  mgrAddr = sgP->myAddr;
  mgrChangeCount++;
  mgrSeq = seq;
  mgrRecoveryReported = 0;
  Errno err = acquireMgrMutex();
  if (err == E_OK && (flags & APPOINT_TAKEOVER))
  {
    LOGASSERT_TEXT(mgrTakeover == noTakeover, "mgrTakeover == noTakeover");
    if (flags & APPOINT_START_TAKEOVER)
    {
      // The old manager lives (it moved the role here): nothing else
      // starts the takeover, so its own thread does.
      mgrTakeover = takeoverInProgress;
      err = startTakeoverThread();
    }
    else
    {
      // The takeover runs with the next manager operation that needs it,
      // the recovery of the old manager's failure.
      sgP->BeginUse();
      mgrTakeover = takeoverNeeded;
    }
  }
  clientCond.broadcast(E_OK);
  releaseMgrMutex();
  clientMutex.release();
  return err;
}
