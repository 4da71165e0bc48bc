// The token phases of a recovery as the manager drives them: each runs on
// the manager's own token domain first and then goes to every other node
// that mounts the file system (message 18); the first phase that fails
// ends the sequence, with no unblock, and the caller decides.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SgmBcastDests.h"
#include "qx/cfgmgr/sgmgr/SgmUpdateRecords.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"

namespace {

const int TMPhaseService = 2;
const int TMPhaseVersion = 1;
const int MsgExeTMPhase = 18;
const int TMPhaseReplyFailure = 0x10000;

// Phase 4 goes only to the nodes of the cluster's own node list.
bool phaseDest(ClusterConfiguration *ccP, int phase, NodeAddr a)
{
  if (phase != TM_PHASE_MIGRATE || ccP == nullptr)
    return true;
  return ccP->isLocalNode(a);
}

}  // namespace

Errno ExecuteTMRecPhase(RpcContext *ctxP, StripeGroup *sgP, TokenClass *tcP, int phase, int n, const NodeAddr *failedP,
                        int m, const NodeAddr *listP)
{
  if (tcP == nullptr || sgP == nullptr)
    return E_INVAL;
  if (phase == TM_PHASE_BLOCK)
  {
    Errno err = CallSGRecoveryHookScript(sgP, 0, failedP, n);
    if (err != E_OK)
      return err;
  }
  return tcP->FailureCleanup(ctxP, phase, n, failedP, m, listP);
}

Errno SGMgrData::sendExeTMPhase(int phase, int n, const NodeAddr *failedP, int m, const NodeAddr *listP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  auto *d = new (std::nothrow) SgmBcastDests;
  uint32_t size = sgmExeTMPhaseSize(static_cast<uint32_t>(n), static_cast<uint32_t>(m));
  auto *bufP = new (std::nothrow) char[size];
  if (d == nullptr || bufP == nullptr)
  {
    delete d;
    delete[] bufP;
    return E_NOMEM;
  }
  Errno err = getMountDests(d->addrs, MaxNodesPerStripeGroup, &d->n, false);
  int k = 0;
  for (int i = 0; i < d->n; i++)
    if (phaseDest(ccP, phase, d->addrs[i]))
      d->addrs[k++] = d->addrs[i];
  d->n = k;
  if (err == E_OK && sgP->isPanicked())
    err = E_PANIC;
  if (err == E_OK && d->n > 0)
  {
    LOGASSERT_TEXT(isSGMgr(), "sgP->isSGMgr()");
    (void)encodeExeTMPhase(bufP, sgP->sgUid, phase, static_cast<uint32_t>(n), failedP, static_cast<uint32_t>(m),
                           listP);
    int result = qxcSendVa(ccP, QXC_SVC(TMPhaseService, TMPhaseVersion), MsgExeTMPhase, d->n, d->addrs, d->replies,
                           nullptr, static_cast<int>(size), bufP, QXC_PL_END);
    // A node that failed meanwhile is the next recovery's; any other
    // refusal leaves the nodes' tokens in doubt.
    for (int i = 0; result >= TMPhaseReplyFailure && i < d->n && err == E_OK; i++)
    {
      const QxcReply &r = d->replies[i];
      if (r.err == E_OK || sgmDestGone(ccP, d->addrs[i]))
        continue;
      if (phase == TM_PHASE_TRANSFER && r.err == E_NOMEM)
      {
        err = E_NOMEM;
        continue;
      }
      sgP->SGPanic(__FILE__, __LINE__, r.err, result, 0);
      err = E_PANIC;
    }
    qxcFreeReplyData(d->n, d->replies);
  }
  delete d;
  delete[] bufP;
  return err;
}

Errno SGMgrData::bcastExeTMPhase(int phase, int n, const NodeAddr *failedP, int m, const NodeAddr *listP)
{
  Errno err = ExecuteTMRecPhase(nullptr, sgP, tokenDomain, phase, n, failedP, m, listP);
  if (err == E_OK)
    err = sendExeTMPhase(phase, n, failedP, m, listP);
  TRACE_X(TRACE_tm, 1, 0x4B2C0050, "bcastExeTMPhase %s phase %d nFailed %d nServers %d err %d", sgP->getFullName(),
          phase, n, m, err);
  return err;
}

// The domain's servers less those that no longer mount: -1 in their
// slots, the manager alone when none is left; 0 when none was dropped.
int SGMgrData::survivingServers(NodeAddr *listP)
{
  int change = 0;
  const int n = tokenDomain != nullptr ? tokenDomain->tcGetServerList(listP, 0, &change) : 0;
  if (n <= 0 || n > MaxTokenServerList)
    return 0;
  int nActive = 0, nRemoved = 0;
  mountListMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    if (listP[i] == NodeAddr())
      continue;
    if (listP[i] != sgP->myAddr && mounts.find(listP[i]) < 0)
    {
      listP[i] = NodeAddr();
      nRemoved++;
    }
    else
      nActive++;
  }
  mountListMutex.release();
  if (nRemoved == 0)
  {
    LOGASSERT_TEXT(nActive > 0, "nActive > 0");
    return 0;
  }
  if (nActive == 0)
  {
    listP[0] = mgrAddr;
    return 1;
  }
  return n;
}

Errno SGMgrData::BlockAndXferTM(NodeAddr *failedP, int *countP, bool force)
{
  *countP = 0;
  if (sgP->isPanicked())
    return E_PANIC;
  LOGASSERT_TEXT(isSGMgr(), "sgP->isSGMgr()");
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  int n = 0;
  if (ccP != nullptr)
    ccP->getFailedNodes(failedP, &n);
  if (n < 0 || n > TM_MAX_PHASE_FAILED)
    n = 0;
  mountListMutex.acquire();
  for (int i = 0; i < panics.count && n < TM_MAX_PHASE_FAILED; i++)
  {
    NodeAddr a = panics.entries.get()[i].addr;
    if (!isNodeInArray(a, failedP, n))
      failedP[n++] = a;
  }
  mountListMutex.release();
  *countP = n;
  NodeAddr list[MaxTokenServerList];
  int m = mgrTakeover != noTakeover ? makeTMServerList(list) : survivingServers(list);
  Errno err = bcastExeTMPhase(TM_PHASE_BLOCK, n, failedP, m, list);
  if (err == E_OK && m > 0)
    err = bcastExeTMPhase(force ? TM_PHASE_MIGRATE_ALL : TM_PHASE_MIGRATE, 0, nullptr, 0, nullptr);
  if (err == E_OK && m > 0)
    err = bcastExeTMPhase(force ? TM_PHASE_TRANSFER_ALL : TM_PHASE_TRANSFER, 0, nullptr, 0, nullptr);
  return err;
}

Errno SGMgrData::MinTransferTM()
{
  Errno err = bcastExeTMPhase(TM_PHASE_MIGRATE_ALL, 0, nullptr, 0, nullptr);
  if (err == E_OK)
    err = bcastExeTMPhase(TM_PHASE_TRANSFER_SHED, 0, nullptr, 0, nullptr);
  return err;
}

Errno SGMgrData::UnBlockTM(const NodeAddr *failedP, int n)
{
  if (sgP->isPanicked())
    return E_PANIC;
  LOGASSERT_TEXT(isSGMgr(), "sgP->isSGMgr()");
  return bcastExeTMPhase(TM_PHASE_FINISH, n, failedP, 0, nullptr);
}
