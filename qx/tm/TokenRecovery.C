// Token recovery after a node failure or a change of the token server
// list (see TokenClass.h): the phases that block a domain, migrate its
// server tokens, purge the failed nodes and unblock it.  The transfer of
// the survivors' holdings is TokenTransfer.C.
//
// The phases come from the file system manager, which runs each on its
// own node and sends it to every node that mounts the file system; the
// numbers and addresses in them are checked here before anything
// changes.  Every walk over the server tokens lets the domain lock go
// while it works on one token, and looks at the recovery state again
// afterwards, so that a disabled domain or a new manager ends the phase.
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmStripeGroupSeam.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/ClientRecordCount.h"

namespace {

const int WAIT_RECOVERY_PENDING = 0x2006;
// Passes of a migrate before it gives up on tokens other threads hold.
const int MIGRATE_PASS_LIMIT = 30;

bool validNodeAddr(NodeAddr a, int clusterIdx)
{
  return !a.isReserved() && a.getClusterIdx() == clusterIdx && a.getNodePart() < static_cast<uint32_t>(TC_MAX_NODES);
}

}  // namespace

// ---- the phase entry

Errno TokenClass::FailureCleanup(RpcContext *ctxP, int phase, int nFailed, const NodeAddr *failed, int nServers,
                                 const NodeAddr *servers)
{
  if (phase < 0 || phase >= TM_NPHASES || nFailed < 0 || nFailed > TM_MAX_PHASE_FAILED || nServers < 0 ||
      nServers > TM_MAX_PHASE_SERVERS || (nFailed > 0 && failed == nullptr) || (nServers > 0 && servers == nullptr))
    return E_INVAL;
  for (int i = 0; i < nFailed; i++)
    if (!validNodeAddr(failed[i], clusterIdx()))
      return E_INVAL;
  TRACE_X(TRACE_tm, 1, 0x36128001, "FailureCleanup phase %d nFailed %d nServers %d", phase, nFailed, nServers);
  switch (phase)
  {
    case TM_PHASE_BLOCK: return STM_Block(ctxP, nFailed, failed, nServers, servers);
    case TM_PHASE_FINISH:
    {
      Errno err = STM_Unblock(ctxP, failed, nFailed, 1);
      if (err != E_OK)
        return err;
      tcLock();
      tcPctMaxFilesToCache = 100;
      memset(tcClientReqCount, 0, sizeof tcClientReqCount);
      memset(tcClientActivity, 0, sizeof tcClientActivity);
      for (int32_t &pct : tcClientMaxFilesPct)
        pct = 100;
      tcRecoveringNodes.clear();
      tcUnlock();
      return E_OK;
    }
    case TM_PHASE_TRANSFER: return STM_Transfer(ctxP, 0);
    case TM_PHASE_PURGE: return STM_Unblock(ctxP, failed, nFailed, 0);
    case TM_PHASE_MIGRATE: return STM_Migrate(ctxP, 0);
    case TM_PHASE_TRANSFER_SHED: return STM_Transfer(ctxP, TM_TRANSFER_ALL | TM_TRANSFER_SHED);
    case TM_PHASE_MIGRATE_ALL: return STM_Migrate(ctxP, 1);
    default: return STM_Transfer(ctxP, TM_TRANSFER_ALL);
  }
}

int TokenClass::isRecoveryStateOk(const RpcContext *ctxP, Errno *outP)
{
  *outP = E_OK;
  if (ctxP != nullptr)
  {
    NodeAddr mgr;
    if (tmManagerAddrP == nullptr || tmManagerAddrP(uid, &mgr) != E_OK || mgr != ctxP->sender.addr)
    {
      *outP = E_NOT_MANAGER;
      return 0;
    }
  }
  return tcRecoveryState == DOMAIN_DISABLED ? 0 : 1;
}

void TokenClass::tcSGMgrTakeover()
{
  tcLock();
  LOGASSERT_TEXT(tcLockNest == 0, "tcLockNest == 0");
  while (tcFlags & TM_RECOVERY_PENDING)
    tcWait(WAIT_RECOVERY_PENDING, "Token recovery pending");
  tcUnlock();
}

// ---- block

Errno TokenClass::STM_Block(RpcContext *ctxP, int nFailed, const NodeAddr *failed, int nServers,
                            const NodeAddr *servers)
{
  tcLock();
  Errno out;
  if (!isRecoveryStateOk(ctxP, &out))
  {
    tcUnlock();
    return out;
  }
  if (tcFlags & TM_RECOVERY_PENDING)
  {
    // A migrate or transfer is still running: the manager runs one phase
    // at a time, so this one is out of order.
    tcUnlock();
    return E_BUSY;
  }
  if (nServers > 0)
  {
    int16_t ids[TM_MAX_PHASE_SERVERS];
    int nActive = 0;
    for (int i = 0; i < nServers; i++)
    {
      ids[i] = addr2NodeId(servers[i]);
      if (ids[i] >= 0)
        nActive++;
    }
    if (nActive == 0)
    {
      tcUnlock();
      return E_INVAL;
    }
    tcRecoveryState = DOMAIN_RECOVERING;
    tcServerListMutex.acquire();
    // The list clients compare with is the one before the first phase 0
    // of this recovery.
    if (tcNServersOld < 0)
    {
      memcpy(tcServersOld, tcServers, sizeof(TCServerEntry) * static_cast<size_t>(tcNServers));
      tcNServersOld = tcNServers;
    }
    changeCount++;
    for (int i = 0; i < nServers; i++)
    {
      if (i < tcNServers && ids[i] == tcServers[i].tcServerNodeId)
        continue;
      tcServers[i] = TCServerEntry{ids[i], changeCount};
    }
    tcNServers = nServers;
    tcServerListMutex.release();
  }
  for (int i = 0; i < nFailed; i++)
  {
    Errno err = tcRecoveringNodes.add(failed[i], 0, true, nullptr);
    if (err != E_OK)
    {
      tcUnlock();
      return err;
    }
  }
  tcUnlock();
  return E_OK;
}

// ---- migrate

namespace {

bool movedToken(TokenClass *tcP, Token *tokP, unsigned all)
{
  return all != 0 || tcP->tcGetServer(&tokP->id) != tcP->getnodeid();
}

}  // namespace

Errno TokenClass::STM_Migrate(RpcContext *ctxP, unsigned all)
{
  Errno result = E_OK;
  for (int pass = 0;; pass++)
  {
    tcLock();
    LOGASSERT_TEXT(tcLockNest == 0, "tcLockNest == 0");
    if (!isRecoveryStateOk(ctxP, &result))
      break;
    if (tcRecoveryState != DOMAIN_RECOVERING || (pass == 0 && (tcFlags & TM_RECOVERY_PENDING)))
    {
      // Out of order: no phase 0 ran, or another phase runs.  Its flag
      // is not this phase's to clear.
      tcUnlock();
      return tcRecoveryState != DOMAIN_RECOVERING ? E_INVAL : E_BUSY;
    }
    tcFlags |= TM_RECOVERY_PENDING;
    int moved = 0;
    TokenHashTable *htP = tcHashTableP;
    for (Token *tokP = htP->FirstObjTid(-1); tokP != nullptr && result == E_OK; tokP = htP->NextObj())
    {
      if (!movedToken(this, tokP, all))
        continue;
      moved++;
      settleServerToken(tokP, false);
      (void)isRecoveryStateOk(ctxP, &result);
      if (result == E_OK && tcRecoveryState == DOMAIN_DISABLED)
        result = 2;
    }
    htP->LastObjTid();
    if (result != E_OK || moved == 0)
      break;
    if (tcThreads > 0)
    {
      // Request threads are inside: let them leave before the tokens go.
      tcUnlock();
      sleep(1);  // "FailureCleanup: try again pause 1 sec"
      tcLock();
      if (!isRecoveryStateOk(ctxP, &result))
        break;
      if (tcThreads > 0)
      {
        // Another pass with the flag kept: this is a retry.
        tcUnlock();
        if (pass + 1 < MIGRATE_PASS_LIMIT)
          continue;
        tcLock();
        result = E_TIMEDOUT;
        break;
      }
    }
    for (Token *tokP = htP->FirstObjTid(-1); tokP != nullptr && result == E_OK; tokP = htP->NextObj())
    {
      if (!movedToken(this, tokP, all))
        continue;
      settleServerToken(tokP, true);
      (void)isRecoveryStateOk(ctxP, &result);
      if (result == E_OK && tcRecoveryState == DOMAIN_DISABLED)
        result = 2;
    }
    htP->LastObjTid();
    if (result != E_OK)
      break;
    int left = 0;
    for (Token *tokP = htP->FirstObj(-1); tokP != nullptr; tokP = htP->NextObj())
      if (movedToken(this, tokP, all))
      {
        TRACE_X(TRACE_tm, 1, 0x36128002, "STM_Migrate token %08X:%08X still held, refcount %d", tokP->id.w2,
                tokP->id.w3, tokP->tRefCount);
        left++;
      }
    tcUnlock();
    EmptyGlobalWaitQueue();
    if (left == 0)
    {
      tcLock();
      break;
    }
    if (pass + 1 >= MIGRATE_PASS_LIMIT)
    {
      // Other threads kept moved tokens for the whole limit.
      consprintf(stderr, "Token recovery: %d moved tokens still held after %d passes\n", left, pass + 1);
      tcLock();
      result = E_TIMEDOUT;
      break;
    }
    sleep(1);  // "FailureCleanup: pause 1 sec"
  }
  tcFlags &= ~TM_RECOVERY_PENDING;
  tcCond.broadcast(E_OK);
  tcUnlock();
  return result;
}

// ---- purge and unblock

namespace {

// Removes the failed node's record of a super token's or token's holders
// with its byte ranges; the designated metanode is chosen again when the
// node was it or held the file's inode token.  The token's mutex held.
void purgeClient(TokenClass *tcP, Token *tokP, ClientNode *cliP)
{
  const int node = cliP->cliNode;
  if (tokP->isSuperToken())
  {
    SuperToken *sP = static_cast<SuperToken *>(tokP);
    BRSubToken *brP = &sP->brSubToken;
    BRTree *treeP = brP->treeP.get();
    if (treeP != nullptr)
    {
      int32_t before = treeP->btNRanges;
      (void)treeP->btDowngradeRange(0, BR_INF, br_nl, node, &tcP->tcNRanges);
      chargeBRChange(cliP, treeP, before);
    }
    if (treeP == nullptr || treeP->btNRanges == 0)
    {
      tcP->clBRCleanupAll(tokP, cliP);
      tcP->brTreeEmptied(tokP, brP);
    }
    else
      cliP->clModes[ClientNode::slotOf(objTypeBR)] = br_nl;
    uint8_t &f = sP->subToken.stFlags;
    if (f & (ST_DESIG_MNODE | ST_DESIG_PENDING))
    {
      const int mslot = ClientNode::slotOf(objTypeMnode);
      const int islot = ClientNode::slotOf(objTypeInode);
      bool wasMnode = (cliP->clModes[mslot] & lm_ww) == lm_ww;
      bool heldInode = cliP->clModes[islot] != lm_nl;
      if (wasMnode || heldInode)
      {
        cliP->clModes[mslot] = lm_nl;
        cliP->clModes[islot] = lm_nl;
        // The file lost its designated metanode: the server takes the
        // part once the failed nodes are gone.
        if (wasMnode && (f & ST_DESIG_MNODE))
          f = static_cast<uint8_t>((f & ~ST_DESIG_MNODE) | ST_DESIG_PENDING);
        sP->updateDesignatedMnode(tcP, heldInode, nullptr);
      }
    }
  }
  tokP->tClients.clRemoveNoReorg(cliP);
  tokP->tClients.clResize();
  tcP->tcLock();
  tokP->tRelease(tcP);
  tcP->tcUnlock();
}

}  // namespace

Errno TokenClass::STM_Unblock(RpcContext *ctxP, const NodeAddr *failed, int nFailed, unsigned finish)
{
  tcLock();
  Errno out;
  if (!isRecoveryStateOk(ctxP, &out))
  {
    tcUnlock();
    return out;
  }
  const int16_t self = getnodeid();
  const bool server = self >= 0 && tcIsServer(self);
  TokenHashTable *htP = tcHashTableP;
  for (int k = 0; k < nFailed; k++)
  {
    const int16_t node = static_cast<int16_t>(failed[k].getNodePart());
    const NodeAddr addr = id2NodeAddr(node);
    GlobalClassTableMutex.acquire();
    for (tmMsgQueue_t &q : tcTransitionQueues)
      q.tmCleanup(this, addr);
    GlobalClassTableMutex.release();
    for (Token *tokP = htP->FirstObjTid(-1); tokP != nullptr; tokP = htP->NextObj())
    {
      tokP->tHold();
      tcUnlock();
      tokP->tLock();
      ClientNode *cliP = server ? tokP->clLocate(node) : nullptr;
      if (cliP != nullptr)
        purgeClient(this, tokP, cliP);
      SubToken *subs[6];
      int n = tokenSubTokens(tokP, subs);
      for (int i = 0; i < n; i++)
        if (subs[i]->stState() != STABLE && subs[i]->stTransNode == node)
          subs[i]->stChangeState(this, tokP, STABLE, -1);
      tokP->tUnlock();
      tcLock();
      tokP->tRelease(this);
      if (!isRecoveryStateOk(ctxP, &out))
      {
        htP->LastObjTid();
        tcUnlock();
        return out;
      }
    }
    htP->LastObjTid();
    // A node an earlier unblock (a purge) already took out, or one never
    // blocked: the phase comes from a message, so missing is fine.
    (void)tcRecoveringNodes.rm(addr, true);
  }
  Errno result = E_OK;
  if (server)
  {
    for (Token *tokP = htP->FirstObjTid(-1); tokP != nullptr; tokP = htP->NextObj())
    {
      if (!tokP->isSuperToken() || !(tokP->subToken.stFlags & ST_DESIG_PENDING))
        continue;
      tokP->tHold();
      tcUnlock();
      tokP->tLock();
      // This server is now the file's designated metanode.
      uint8_t &f = tokP->subToken.stFlags;
      if (f & ST_DESIG_PENDING)
      {
        if (static_cast<SuperToken *>(tokP)->setDesignatedMnode(this, self) != nullptr)
          f = static_cast<uint8_t>((f & ~ST_DESIG_PENDING) | ST_DESIG_MNODE);
        else
          result = E_NOMEM;  // no record for this node: the flag stays for the next purge
      }
      tokP->tUnlock();
      tcLock();
      tokP->tRelease(this);
    }
    htP->LastObjTid();
  }
  // The requests parked for the failed nodes' holdings run again; those
  // of the failed nodes themselves are answered.
  for (int k = 0; k < nFailed; k++)
    tcRecoveryQueue.tmCleanup(this, id2NodeAddr(static_cast<int16_t>(failed[k].getNodePart())));
  while (tmMsgQElement_t *eP = tcRecoveryQueue.tmDequeue())
    AppendGlobalWaitQueue(eP);
  if (finish && tcRecoveryState == DOMAIN_RECOVERING)
  {
    tcRecoveryState = DOMAIN_NORMAL;
    tcServerListMutex.acquire();
    tcNServersOld = -1;
    tcServerListMutex.release();
  }
  // A node the new list leaves out serves no tokens of the file system;
  // its manager data learns it once the domain lock is let go.
  bool stopped = finish && !tcIsServer(getnodeid());
  tcCond.broadcast(E_OK);
  tcUnlock();
  if (stopped && tmStoppedServingP != nullptr)
    tmStoppedServingP(uid);
  EmptyGlobalWaitQueue();
  return result;
}
