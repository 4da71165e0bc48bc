// Taking a token domain down (see TokenClass.h): disabling it, so that
// requests fail and waiting threads wake, dropping its server tokens, and
// the cleanup requests with which a node that leaves tells the servers to
// purge what it holds, as recovery purges a failed node.  The domain
// object stays in its class-table slot, disabled, until the file system
// is mounted again.
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMessage.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"

namespace {

// Passes of the trash before it gives up on tokens other threads keep,
// and tries of DeleteDomain for the exclusive slot.
const int TRASH_PASS_LIMIT = 30;

bool nfsCluster()
{
  return shSeg() != nullptr && shSeg()->enableNFSCluster;
}

}  // namespace

int TokenClass::tokenSubTokens(Token *tokP, SubToken **outPP)
{
  if (!tokP->isSuperToken())
  {
    outPP[0] = &tokP->subToken;
    return 1;
  }
  SuperToken *sP = static_cast<SuperToken *>(tokP);
  SubToken *all[6] = {&sP->subToken,      &sP->mnodeSubToken,   &sP->brSubToken,
                      &sP->dmapiSubToken, &sP->smbOpenSubToken, &sP->smbOpLkSubToken};
  memcpy(outPP, all, sizeof all);
  return 6;
}

void TokenClass::settleServerToken(Token *tokP, bool drop)
{
  tokP->tHold();
  tcUnlock();
  tokP->tLock();
  SubToken *subs[6];
  int n = tokenSubTokens(tokP, subs);
  for (int i = 0; i < n; i++)
  {
    if (!drop)
      subs[i]->wakeToken(this, tokP, true);
    else if (i == 2)
    {
      // The byte-range sub-token: its ranges go with it, whoever still
      // holds them (nodes that unmount after this one share ro ranges).
      if (BRTree *treeP = static_cast<BRSubToken *>(subs[i])->treeP.get())
        treeP->btDropAll(&tcNRanges);
      subs[i]->cleanTokenBR(this, tokP);
    }
    else
      subs[i]->cleanToken(this, tokP);
  }
  int removed = drop ? tokP->tClients.clEmptyList() : 0;
  tokP->tUnlock();
  tcLock();
  // Each record held the token once, as does this walk.
  for (int i = 0; i < removed; i++)
    tokP->tRelease(this);
  tokP->tRelease(this);
}

void TokenClass::endTeardownPhase()
{
  tcServerListMutex.acquire();
  if (tcNServers > 0)
  {
    memcpy(tcServersOld, tcServers, sizeof(TCServerEntry) * static_cast<size_t>(tcNServers));
    tcNServersOld = tcNServers;
  }
  tcNServers = 0;
  changeCount = 0;
  tcServerListMutex.release();
}

void TokenClass::quiesceDomain()
{
  tcLock();
  tcRecoveryState = DOMAIN_DISABLED;
  tcCond.broadcast(E_OK);
  TokenHashTable *htP = tcHashTableP;
  for (Token *tokP = htP->FirstObjTid(-1); tokP != nullptr; tokP = htP->NextObj())
    settleServerToken(tokP, false);
  htP->LastObjTid();
  answerWithheldRevokes(this);
  tcUnlock();
  EmptyGlobalWaitQueue();
  wakeClientTokens();
  endTeardownPhase();
}

Errno TokenClass::trashPass(bool *doneP)
{
  *doneP = false;
  if (tcSlotP == nullptr || !tcSlotP->lock.tryExclusive())
    return E_AGAIN;
  tcLock();
  tcRecoveringNodes.clear();
  TokenHashTable *htP = tcHashTableP;
  for (Token *tokP = htP->FirstObjTid(-1); tokP != nullptr; tokP = htP->NextObj())
    settleServerToken(tokP, true);
  htP->LastObjTid();
  while (tmMsgQElement_t *eP = tcRecoveryQueue.tmDequeue())
    AppendGlobalWaitQueue(eP);
  int left = 0;
  for (Token *tokP = htP->FirstObj(-1); tokP != nullptr; tokP = htP->NextObj())
  {
    TRACE_X(TRACE_tm, 1, 0x36128005, "Trash_Domain token %08X:%08X still held, refcount %d", tokP->id.w2,
            tokP->id.w3, tokP->tRefCount);
    left++;
  }
  answerWithheldRevokes(this);
  if (left == 0)
  {
    tcTokenCount = 0;
    tcNRanges = 0;
  }
  tcUnlock();
  tcSlotP->lock.releaseExclusive();
  EmptyGlobalWaitQueue();
  *doneP = left == 0;
  return E_OK;
}

Errno TokenClass::Trash_Domain(int phase)
{
  TRACE_X(TRACE_tm, 1, 0x36128006, "Trash_Domain %s", (phase & TM_TRASH_QUIESCE) ? "QUIESCE" : "TRASH");
  if (phase & TM_TRASH_QUIESCE)
  {
    quiesceDomain();
    return E_OK;
  }
  for (int pass = 1;; pass++)
  {
    bool done = false;
    Errno err = trashPass(&done);
    if (err != E_OK)
      return err;
    if (done)
      break;
    if (pass == TRASH_PASS_LIMIT)
    {
      // Other threads kept server tokens of the domain throughout: they
      // go with their last release.
      consprintf(stderr, "Token domain teardown: server tokens still held after %d passes\n", pass);
      break;
    }
    sleep(1);  // "TokenClass::Delete_Domain pause 1 sec"
  }
  endTeardownPhase();
  return E_OK;
}

Errno TokenClass::DisableDomain()
{
  if (nfsCluster())
    return E_OK;
  tcLock();
  if (tcRecoveryState == DOMAIN_DISABLED)
  {
    tcUnlock();
    return E_OK;
  }
  tcRecoveryState = DOMAIN_DISABLED;
  tcUnlock();
  return Trash_Domain(TM_TRASH_QUIESCE);
}

void TokenClass::DeleteDomain()
{
  if (nfsCluster())
    return;
  tcLock();
  tcRecoveryState = DOMAIN_DISABLED;
  tcUnlock();
  (void)Trash_Domain(TM_TRASH_QUIESCE);
  for (int tries = 0; Trash_Domain(TM_TRASH_TRASH) == E_AGAIN; tries++)
  {
    if (tries == TRASH_PASS_LIMIT)
    {
      TRACE_X(TRACE_tm, 0, 0x36128007, "DeleteDomain: the domain's slot stayed in use");
      break;
    }
    sleep(1);  // "DeleteDomain pause 1 sec"
    (void)Trash_Domain(TM_TRASH_QUIESCE);
  }
  sendCleanups();
}

void TokenClass::sendCleanups()
{
  const int16_t self = getnodeid();
  tcServerListMutex.acquire();
  int n = tcNServersOld > 0 ? tcNServersOld : 0;
  int16_t ids[MAX_TM_SERVERS];
  for (int i = 0; i < n; i++)
    ids[i] = tcServersOld[i].tcServerNodeId;
  tcServerListMutex.release();
  if (n == 0 || self < 0 || tcClusterP == nullptr)
    return;
  // A node that is losing its cluster counts as failed with the others,
  // which purge its holdings in their recovery; they no longer hear it,
  // and a request they drop would hold this teardown, and with it the
  // end of the quorum loss, for good.
  if (__atomic_load_n(&tcClusterP->quorumLossStarted, __ATOMIC_ACQUIRE))
  {
    TRACE_X(TRACE_tm, 1, 0x36128010, "DeleteDomain: no cleanup requests while the quorum is lost");
    return;
  }
  Errno err = E_OK;
  Message m(tcClusterP, -1, n, static_cast<int>(sizeof(Request)), nullptr, 0, &err);
  if (err != E_OK)
  {
    TRACE_X(TRACE_tm, 0, 0x36128008, "DeleteDomain: no cleanup message, %d", err);
    return;
  }
  Request r{};
  memcpy(r.domain, uid.word, sizeof r.domain);
  r.id.key = ObjKey{{uid.word[0], uid.word[1], 0, 0}};
  r.node = self;
  r.flags = 0;
  (void)requestEncode(r, m.data());
  for (int i = 0; i < n; i++)
    m.dests()[i] = ids[i] < 0 ? NodeAddr() : id2NodeAddr(ids[i]);
  if (m.SendRevoke(tmMsgCleanup) != E_OK)
    TRACE_X(TRACE_tm, 0, 0x36128009, "DeleteDomain: a cleanup request found its server failed");
}

// ---- the server's side of a cleanup request

int TokenClass::HandleCleanupRequest(const RpcContext *ctxP, const Request *reqP)
{
  NodeAddr node = id2NodeAddr(reqP->node);
  if (reqP->node < 0 || addr2NodeId(node) < 0)
    return E_GROUP_MISMATCH;
  if (ctxP != nullptr && !ctxP->sender.addr.isReserved() &&
      (ctxP->sender.addr.getNodePart() != static_cast<uint32_t>(reqP->node) ||
       ctxP->sender.addr.getClusterIdx() != clusterIdx()))
    return E_GROUP_MISMATCH;  // a node purges its own holdings only
  tcLock();
  while (tcRecoveryState == DOMAIN_RECOVERING)
    tcAwaitRecovery();
  tcUnlock();
  Errno err = FailureCleanup(nullptr, TM_PHASE_BLOCK, 1, &node, 0, nullptr);
  if (err != E_OK)
    TRACE_X(TRACE_tm, 1, 0x3612800A, "HandleCleanupRequest block of node %d: %d", reqP->node, err);
  err = FailureCleanup(nullptr, TM_PHASE_PURGE, 1, &node, 0, nullptr);
  if (err != E_OK)
    TRACE_X(TRACE_tm, 1, 0x3612800B, "HandleCleanupRequest purge of node %d: %d", reqP->node, err);
  return E_OK;
}

int HandleCleanupRequestInterface(const RpcContext *ctxP, const Request *reqP)
{
  DiskUID uid;
  memcpy(uid.word, reqP->domain, sizeof uid.word);
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return 2;
  int rc = tcP->tcRecoveryState == DOMAIN_DISABLED ? 82 : tcP->HandleCleanupRequest(ctxP, reqP);
  tcReleaseSlot(tcP);
  return rc;
}
