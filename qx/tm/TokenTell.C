// The steps every tell request takes at the token server (see
// TokenTell.h).  A request of another node never blocks a worker thread:
// it is parked and run again later.
#include "qx/tm/TokenTell.h"

#include <stdlib.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMsgQueue.h"

namespace {

// The copies the revoke thread runs of one request before it answers 82.
const int SERVER_REVOKE_RETRIES = 10;

int replyError(char *bufP, int rc, uint32_t node)
{
  ReturnableObject ro = {rc, 0, RO_KIND_OBJECT, node, 0};
  return ro.roExport(bufP);
}

// Takes the domain's view of the request and its server token: false with
// *lenP the reply when the request ends here.  The token is held and
// locked on true.
bool enterTell(TellRequest &t, int *lenP)
{
  TokenClass *tcP = t.tcP;
  Request *reqP = t.reqP;
  t.node = reqP->node;
  t.self = tcP->getnodeid();
  t.flags = reqP->flags;
  tcP->tcLock();
  __atomic_add_fetch(&tcP->tcStats.requests, 1, __ATOMIC_RELAXED);
  tcP->tcClientReqCount[t.node]++;
  t.recovering = tcP->tcRecoveringNodes.find(tcP->id2NodeAddr(static_cast<int16_t>(t.node))) >= 0;
  int rc = -1;
  if ((tcP->tcRecoveryState == DOMAIN_RECOVERING) != ((t.flags & CTM_A_RECOVERY_REQ) != 0))
    rc = 82;
  else if (t.self < 0 || tcP->tcGetServer(&reqP->id) != t.self)
    rc = 301;
  else
  {
    t.secondTell = (t.flags & CTM_A_SECOND_TELL_REQUEST) != 0;
    t.tokP = tcP->tcFindToken(&reqP->id);
    if (t.tokP == nullptr)
    {
      t.secondTell = false;
      // Nothing held, nothing to release.
      if (reqP->mode == lm_nl)
        rc = 0;
      else if ((t.tokP = tcP->tcGetToken(&reqP->id)) == nullptr)
        rc = E_NOMEM;
    }
  }
  if (rc >= 0)
  {
    tcP->tcUnlock();
    *lenP = replyError(t.replyP(), rc, 0xFFFFFFFFu);
    return false;
  }
  t.stP = t.tokP->getSubToken(reqP->id);
  if (t.stP->stState() != COPYSET)
    t.secondTell = false;
  tcP->addThreads(1);
  tcP->tcUnlock();
  t.tokP->tLock();
  if (t.recovering)
    t.err = 5;
  else if (t.ctxP != nullptr && t.ctxP->ccP != nullptr && !t.ctxP->sender.addr.isReserved() &&
           t.ctxP->sender.hasFailed(t.ctxP->ccP))
    t.err = 248;
  return true;
}

// Lets the token go: its lock, the hold of this request and the thread
// count.
void leaveTell(TellRequest &t)
{
  t.tokP->tUnlock();
  t.tcP->tcLock();
  t.tokP->tRelease(t.tcP);
  t.tcP->tcUnlock();
  t.tcP->addThreads(-1);
}

// The copyset the kind exported: the requester revokes it, or the
// server's revoke thread runs a copy of the request that does.
int sendCopyset(TellRequest &t, TellKind &kind)
{
  TokenClass *tcP = t.tcP;
  __atomic_add_fetch(&tcP->tcStats.copysets, 1, __ATOMIC_RELAXED);
  leaveTell(t);
  if (!t.serverRevokes)
    return t.len;
  if (t.retryCount > SERVER_REVOKE_RETRIES)
    return replyError(t.replyP(), 82, 0xFFFFFFFFu);
  kind.beforeServerRevoke(t);
  GlobalRevokeQueueMutex.acquire();
  Errno qerr = EnqueueMsg(t.ctxP, t.ctxP != nullptr ? t.ctxP->ccP : tcP->tcClusterP, reinterpret_cast<char *>(t.reqP),
                          t.reqLen, &GlobalRevokeQueue1, nullptr, nullptr, t.replyP(), t.len, t.retryCount);
  if (qerr == E_OK)
    GlobalRevokeQueueCond.broadcast(E_OK);
  GlobalRevokeQueueMutex.release();
  if (qerr != E_OK)
    return replyError(t.replyP(), qerr, 0xFFFFFFFFu);
  __atomic_add_fetch(&tcP->tcStats.serverSideRevokes, 1, __ATOMIC_RELAXED);
  return MSG_QUEUED;
}

}  // namespace

int runTell(TellRequest &t, TellKind &kind)
{
  if (t.tcP->checkRequest(t.ctxP, t.reqP, t.reqLen) != E_OK || kind.checkKind(t) != E_OK)
  {
    t.countBad();
    return replyError(t.replyP(), E_INVAL, 0xFFFFFFFFu);
  }
  int len = 0;
  if (!enterTell(t, &len))
    return len;
  TellEnd end = t.err == 0 ? kind.decide(t) : TellEnd::NoChange;
  if (end == TellEnd::Copyset)
    return sendCopyset(t, kind);
  if (end == TellEnd::NoChange)
  {
    if (t.secondTell && t.stP->stType() == objTypeInode)
      t.tokP->subToken.stFlags &= static_cast<uint8_t>(~ST_DESIG_QUERY_CS);
    t.stP->stChangeState(t.tcP, t.tokP, NO_CHANGE, -1);
  }
  leaveTell(t);
  if (end == TellEnd::Settled || t.len > 0)
    return t.len;
  if (t.err == MSG_QUEUED)
    return MSG_QUEUED;
  LOGASSERT_TEXT(t.err >= 0, "err == MSG_QUEUED");
  return replyError(t.replyP(), t.err, t.replyNode);
}

void TellRequest::countBad()
{
  __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&tcP->tcStats.badRequests, 1, __ATOMIC_RELAXED);
}

void TellRequest::awaitStable()
{
  err = stP->stAwaitStable(tokP, ctxP, node, reqP, reqLen, tcP, flags);
  if (err == 5 && node != self)
    err = 82;
}

ClientNode *TellRequest::addClient()
{
  cliP = tokP->clAdd(node);
  if (cliP == nullptr)
    err = E_NOMEM;
  return cliP;
}

TellEnd TellRequest::resetState(int slot)
{
  cliP->clStates[slot] = STABLE;
  tcP->dropIfUnused(tokP, cliP);
  stP->stChangeState(tcP, tokP, STABLE, -1);
  len = replyError(replyP(), 0, 0xFFFFFFFFu);
  return TellEnd::Settled;
}

bool TellRequest::growReply(int need)
{
  if (need <= TM_REPLY_BUF)
    return true;
  char *bigP = static_cast<char *>(malloc(static_cast<size_t>(need)));
  if (bigP == nullptr)
    return false;
  *replyPP = bigP;
  return true;
}

bool TellRequest::onlyServerHolds() const
{
  int live = 0, liveNode = -1;
  for (int i = 0; i < cs->csCount; i++)
    if (cs->csEntries[i].node >= 0)
    {
      live++;
      liveNode = cs->csEntries[i].node;
    }
  return live == 1 && liveNode == self;
}

NodeInfo *tellNodeRecord(TokenClass *tcP, int node)
{
  if (tcP->tcClusterP == nullptr || node < 0 || node >= TC_MAX_NODES)
    return nullptr;
  return tcP->tcClusterP->findNodeInfo(tcP->id2NodeAddr(static_cast<int16_t>(node)));
}

bool otherRemoteCluster(TokenClass *tcP, int node, bool haveRequesterCluster, uint64_t requesterCluster)
{
  NodeInfo *nP = tellNodeRecord(tcP, node);
  if (nP == nullptr || nP->local)
    return false;
  return !haveRequesterCluster || nP->hclusterID != requesterCluster;
}
