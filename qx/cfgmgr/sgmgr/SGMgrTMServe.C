// Several token servers for one file system: the manager moves token
// service to a new server list (the block, migrate, transfer and unblock
// phases on every mounting node), asks the designated manager nodes to
// serve once enough nodes mount (message 34), and a node asked agrees by
// holding a use of the stripe group for as long as it serves.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/OpenFSForWhat.h"
#include "qx/cfgmgr/sgmgr/SgmBcastDests.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"

namespace {

const int TMServeService = 2;
const int TMServeVersion = 1;
const int MsgTMServe = 34;
const int WaitCcMgrInit = 1 * 1024 + 75;  // "Waiting for ccMgr initialization"
const int WaitMgrQuery = 1 * 1024 + 54;   // "waiting for pending SG mgr query"
const int CcMgrTries = 100;
const int AdjustLevel = 2;

// The step of a migration that failed, for its trace.
enum MigrateStep
{
  migrateStepNone = 0,
  migrateStepBlock = 1,
  migrateStepMigrate = 2,
  migrateStepTransfer = 3,
  migrateStepFallbackMigrate = 4,
  migrateStepFallbackTransfer = 5,
  migrateStepUnblock = 6
};

int tokenServerLimit()
{
  return maxTokenServers >= 1 && maxTokenServers <= MaxTokenServerList ? maxTokenServers : MaxTokenServerList;
}

}  // namespace

Errno SGMgrData::sg_migrate_tm(int n, const NodeAddr *listP, bool force)
{
  if (n < 1 || n > MaxTokenServerList || listP == nullptr)
    return E_INVAL;
  // Nodes left out of the new list serve no more.
  mountListMutex.acquire();
  for (int i = 0; i < mounts.count; i++)
  {
    NodeEntry &e = mounts.entries.get()[i];
    if (!isNodeInArray(e.addr, listP, n))
      e.value &= ~MountServesTokens;
  }
  mountListMutex.release();
  MigrateStep step = migrateStepBlock;
  Errno err = bcastExeTMPhase(TM_PHASE_BLOCK, 0, nullptr, n, listP);
  if (err == E_OK)
  {
    step = migrateStepMigrate;
    err = bcastExeTMPhase(force ? TM_PHASE_MIGRATE_ALL : TM_PHASE_MIGRATE, 0, nullptr, 0, nullptr);
  }
  if (err == E_OK)
  {
    step = migrateStepTransfer;
    err = bcastExeTMPhase(force ? TM_PHASE_TRANSFER_ALL : TM_PHASE_TRANSFER, 0, nullptr, 0, nullptr);
    // A node without the memory for a normal transfer: every token moves,
    // in the form that needs the least.
    if (err == E_NOMEM)
    {
      step = migrateStepFallbackMigrate;
      err = bcastExeTMPhase(TM_PHASE_MIGRATE_ALL, 0, nullptr, 0, nullptr);
      if (err == E_OK)
      {
        step = migrateStepFallbackTransfer;
        err = bcastExeTMPhase(TM_PHASE_TRANSFER_SHED, 0, nullptr, 0, nullptr);
      }
    }
  }
  if (err == E_OK)
  {
    step = migrateStepUnblock;
    err = bcastExeTMPhase(TM_PHASE_FINISH, 0, nullptr, 0, nullptr);
  }
  if (err == E_OK)
    step = migrateStepNone;
  TRACE_X(TRACE_tm, 1, 0x4B2C0066, "sg_migrate_tm %s nServers %d force %d err %d step %d", sgP->getFullName(), n,
          force ? 1 : 0, err, static_cast<int>(step));
  return err;
}

Errno SGMgrData::migrateTM(int n, const NodeAddr *listP)
{
  // Asked of a node that does not manage the file system, or of a
  // panicked one, the command is refused: nothing was moved, nothing is
  // in doubt.
  Errno err = acquireMgrMutex();
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  err = sgm_op_start(AdjustLevel, 1);
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  NodeAddr own[MaxTokenServerList];
  if (n < 1)
  {
    n = makeTMServerList(own);
    listP = own;
  }
  err = checkServerList(n, listP);
  if (err == E_OK)
  {
    err = sg_migrate_tm(n, listP, false);
    // A migration that stopped half way leaves the tokens in doubt.
    if (err != E_OK)
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  }
  sgm_op_end(AdjustLevel, 1);
  releaseMgrMutex();
  return err;
}

// Manager mutex held: every entry of a server list the command gave is
// -1 or a node that mounts the file system here (this node included),
// named once, and at least one is a node.
Errno SGMgrData::checkServerList(int n, const NodeAddr *listP)
{
  if (n < 1 || n > MaxTokenServerList || listP == nullptr)
    return E_INVAL;
  int nActive = 0;
  Errno err = E_OK;
  mountListMutex.acquire();
  for (int i = 0; i < n && err == E_OK; i++)
  {
    if (listP[i] == NodeAddr())
      continue;
    nActive++;
    if (isNodeInArray(listP[i], listP, i) || (listP[i] != sgP->myAddr && mounts.find(listP[i]) < 0))
      err = E_INVAL;
  }
  mountListMutex.release();
  return err == E_OK && nActive == 0 ? E_INVAL : err;
}

// Sends message 34 to the n candidates; those that agree get flag 8 in
// `mounts` (nodes without an entry get none).  Neither the manager mutex
// nor a manager operation is held.
void SGMgrData::askToServe(const NodeAddr *candP, int n)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  auto *d = new (std::nothrow) SgmBcastDests;
  const char *name = sgP->getName();
  const uint32_t nameLen = static_cast<uint32_t>(strlen(name)) + 1;
  const uint32_t size = nameLen + 4;
  auto *bufP = new (std::nothrow) char[size];
  if (d == nullptr || bufP == nullptr || ccP == nullptr)
  {
    delete d;
    delete[] bufP;
    return;
  }
  memcpy(bufP, name, nameLen);
  memset(bufP + nameLen, 0, 4);
  d->n = n;
  for (int i = 0; i < n; i++)
    d->addrs[i] = candP[i];
  (void)qxcSendVa(ccP, QXC_SVC(TMServeService, TMServeVersion), MsgTMServe, d->n, d->addrs, d->replies, nullptr,
                  static_cast<int>(size), bufP, QXC_PL_END);
  mountListMutex.acquire();
  for (int i = 0; i < d->n; i++)
  {
    const bool agreed = d->replies[i].err == E_OK && d->replies[i].status == QxcReply::success;
    TRACE_X(TRACE_tm, 1, 0x4B2C0067, "adjustServeTM %s candidate %d agreed %d err %d", sgP->getFullName(),
            d->addrs[i].value(), agreed ? 1 : 0, d->replies[i].err);
    if (agreed)
      (void)mounts.update(d->addrs[i], MountServesTokens, MountServesTokens, false);
  }
  mountListMutex.release();
  qxcFreeReplyData(d->n, d->replies);
  delete d;
  delete[] bufP;
}

// One pass of the adjustment, manager mutex held inside the exclusive
// operation: true when it is over, else the candidates to ask into
// candP/*nCandP.
bool SGMgrData::adjustOnce(const NodeAddr *askedP, int nAsked, NodeAddr *candP, int *nCandP)
{
  *nCandP = 0;
  if (tokenDomain == nullptr)
    return true;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (multiTMCfgChange)
  {
    mountListMutex.acquire();
    const int nReal = mounts.getNByFlag(MountedBits).first;
    mountListMutex.release();
    multiTMWanted = distributedTokenServer && nReal >= multiTMMountThreshold ? 1 : 0;
    multiTMCfgChange = 0;
  }
  NodeAddr cur[MaxTokenServerList];
  int change = 0;
  int nCur = tokenDomain->tcGetServerList(cur, 0, &change);
  if (nCur < 0 || nCur > MaxTokenServerList)
    nCur = 0;
  Errno err = E_OK;
  if (!multiTMWanted || ccP == nullptr)
  {
    if (nCur != 1 || cur[0] != mgrAddr)
    {
      NodeAddr one = mgrAddr;
      err = sg_migrate_tm(1, &one, false);
    }
  }
  else
  {
    MNNumAddr sorted[MaxTokenServerList];
    const int nSorted = ccP->getSortedManagerNodes(sorted, tokenServerLimit());
    for (int i = 0; i < nSorted; i++)
    {
      const NodeAddr a = sorted[i].addr;
      if (a != sgP->myAddr && !isNodeInArray(a, cur, nCur) && !isNodeInArray(a, askedP, nAsked))
        candP[(*nCandP)++] = a;
    }
    int nGone = 0;
    for (int i = 0; i < nCur; i++)
      if (cur[i] != NodeAddr() && !ccP->isPreferredAdminNode(cur[i]))
        nGone++;
    if (*nCandP > 0)
      return false;
    if (nAsked > 0 || nGone > 0)
    {
      NodeAddr list[MaxTokenServerList];
      const int n = makeTMServerList(list);
      err = sg_migrate_tm(n, list, false);
    }
  }
  if (err != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return true;
}

void SGMgrData::adjustServeTM()
{
  NodeAddr asked[MaxTokenServerList];
  int nAsked = 0;
  for (;;)
  {
    Errno err = acquireMgrMutex();
    if (err == E_OK)
    {
      err = sgm_op_start(AdjustLevel, 1);
      if (err == E_OK)
      {
        NodeAddr cand[MaxTokenServerList];
        int nCand = 0;
        const bool over = adjustOnce(asked, nAsked, cand, &nCand);
        sgm_op_end(AdjustLevel, 1);
        releaseMgrMutex();
        if (over)
          return;
        // The candidates answer without the manager mutex held: a node
        // that does not mount yet joins the file system through this
        // manager first.
        askToServe(cand, nCand);
        for (int i = 0; i < nCand && nAsked < MaxTokenServerList; i++)
          asked[nAsked++] = cand[i];
        continue;
      }
    }
    TRACE_X(TRACE_tm, 1, 0x4B2C0068, "adjustServeTM %s ends with err %d", sgP->getFullName(), err);
    releaseMgrMutex();
    return;
  }
}

Errno SGMgrData::sg_serve_tm(NodeIncarnation mgr)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  for (int i = 0; i < CcMgrTries && (ccP == nullptr || ccP->cfgMgrAddr == NodeAddr()); i++)
    Thread::delayFor(HiResTime(0, 100000000), WaitCcMgrInit, "Waiting for ccMgr initialization");
  if (sgMgrFSCalls.openFS == nullptr)
    return KovaErrno(ENOSYS);
  // A request of a node that is not the manager known here opens
  // nothing: the open would join the file system through the manager
  // only to be closed again when the request's use ends.  The manager is
  // asked again after the open, which may outlast a move of the role.
  clientMutex.acquire();
  while (querySGMgrInProgress)
    (void)clientCond.wait(WaitMgrQuery, "waiting for pending SG mgr query");
  const bool known = mgr.addr == mgrAddr;
  clientMutex.release();
  if (!known)
    return E_NOT_MANAGER;
  Errno err = sgMgrFSCalls.openFS(sgP, OpenForMgmnt, 0, -1);
  if (err != E_OK)
    return err;
  clientMutex.acquire();
  while (querySGMgrInProgress)
    (void)clientCond.wait(WaitMgrQuery, "waiting for pending SG mgr query");
  if (mgr.addr != mgrAddr)
    err = E_NOT_MANAGER;
  else if (!tmServing)
  {
    // The use keeps the file system open here while this node serves.
    sgP->BeginUse();
    tmServing = 1;
  }
  clientMutex.release();
  return err;
}

void SGMgrData::wantMoreTokenServers(NodeAddr node)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (!distributedTokenServer || ccP == nullptr)
    return;
  mountListMutex.acquire();
  const int nReal = mounts.getNByFlag(MountedBits).first;
  const int m = mounts.find(node);
  const bool serves = m >= 0 && (mounts.entries.get()[m].value & MountServesTokens) != 0;
  mountListMutex.release();
  if (nReal < multiTMMountThreshold)
    return;
  if (!multiTMWanted || (!serves && ccP->isPreferredAdminNode(node)))
  {
    multiTMWanted = 1;
    sgP->SGRaiseException(sgExceptionAdjustServeTM);
  }
}
