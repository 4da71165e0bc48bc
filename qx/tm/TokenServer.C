// The token server's decision on one whole-object request (see
// TokenServer.h).  A conflicting request is answered with the copyset of
// holders, which the requesting node revokes itself before it asks again
// with SECOND_TELL_REQUEST and the revoke results; only a holder of
// another remote cluster, or the server node as the only holder, is
// revoked by the server's own revoke thread.  A request of another node
// never blocks a worker thread: it is parked and run again later.
#include "qx/tm/TokenServer.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/Copyset.h"

uint64_t tmBadRequests = 0;

namespace {

const int SERVER_REVOKE_RETRIES = 10;

int replyObject(char *bufP, int rc, int mode, uint32_t node)
{
  ReturnableObject ro = {rc, static_cast<int16_t>(mode), RO_KIND_OBJECT, node, 0};
  return ro.roExport(bufP);
}

bool hasAll(int mode, int bits)
{
  return (mode & bits) == bits;
}

// A node record of the domain's cluster, or null.
NodeInfo *nodeRecord(TokenClass *tcP, int node)
{
  if (tcP->tcClusterP == nullptr || node < 0 || node >= TC_MAX_NODES)
    return nullptr;
  return tcP->tcClusterP->findNodeInfo(tcP->id2NodeAddr(static_cast<int16_t>(node)));
}

// Whether holder H belongs to another remote cluster than the requester.
bool otherRemoteCluster(TokenClass *tcP, int node, bool haveRequesterCluster, uint64_t requesterCluster)
{
  NodeInfo *nP = nodeRecord(tcP, node);
  if (nP == nullptr || nP->local)
    return false;
  return !haveRequesterCluster || nP->hclusterID != requesterCluster;
}

void countBad(TokenClass *tcP)
{
  __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
  if (tcP != nullptr)
    __atomic_add_fetch(&tcP->tcStats.badRequests, 1, __ATOMIC_RELAXED);
}

// The six prefetch sequence numbers behind a MULTIACQUIRE request, in
// host order: they travel in the sender's order until they are used, and
// are converted in place once, just before the request is granted or
// handed to the revoke thread (which runs the copy as this node's own).
int64_t *prefetchSeqs(const RpcContext *ctxP, Request *reqP)
{
  int64_t *seqs = reinterpret_cast<int64_t *>(reinterpret_cast<char *>(reqP) + sizeof(Request));
  bool other = ctxP != nullptr && ctxP->ncP != nullptr && ctxP->ncP->otherByteOrder != 0;
  if (other)
    for (int i = 0; i < SUBTOKEN_SLOTS; i++)
      seqs[i] = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(seqs[i])));
  return seqs;
}

int liveEntries(const Copyset *csP)
{
  int n = 0;
  for (int i = 0; i < csP->csCount; i++)
    if (csP->csEntries[i].node >= 0)
      n++;
  return n;
}

}  // namespace

void dprintreq(const Request *reqP, int len)
{
  dprintf("              request: mode %s node %s flags 0x%X seqNum %lld\n", lockmode_tostring(reqP->mode),
          NodeIdToString(reqP->node), reqP->flags, static_cast<long long>(reqP->seqNum));
  const TokenID_t &t = reqP->id;
  dprintf("                majType %d minType %d tokType %s key %08X:%08X:%08X:%08X\n", t.majType, t.minType,
          t.tokType < objTypeMax ? ObjTypeNameTab[t.tokType] : "?", t.key.w[0], t.key.w[1], t.key.w[2], t.key.w[3]);
  if ((t.tokType == objTypeBR || t.tokType == objTypeFcntl) && len >= static_cast<int>(sizeof(RangeRequest)))
  {
    const RangeRequest *rP = reinterpret_cast<const RangeRequest *>(reqP);
    dprintf("                range 0x%llX-0x%llX, desRange 0x%llX-0x%llX\n",
            static_cast<unsigned long long>(rP->range.start), static_cast<unsigned long long>(rP->range.end),
            static_cast<unsigned long long>(rP->desRange.start), static_cast<unsigned long long>(rP->desRange.end));
  }
}

void TokenClass::dropIfUnused(Token *tokP, ClientNode *cliP)
{
  if (!cliP->clIsUnused())
    return;
  tokP->tClients.clRemoveNoReorg(cliP);
  tokP->tClients.clResize();
  tcLock();
  tokP->tRelease(this);
  tcUnlock();
}

int HandleTellRequestInterface(RpcContext *ctxP, char *requestP, int reqLen, char **replyPP, int retryCount)
{
  if (reqLen < static_cast<int>(sizeof(Request)))
  {
    countBad(nullptr);
    return replyObject(*replyPP, E_INVAL, 0, 0xFFFFFFFFu);
  }
  Request *reqP = reinterpret_cast<Request *>(requestP);
  if (checkRequestShape(reqP, reqLen) != E_OK)
  {
    countBad(nullptr);
    return replyObject(*replyPP, E_INVAL, 0, 0xFFFFFFFFu);
  }
  DiskUID uid;
  memcpy(uid.word, reqP->domain, sizeof uid.word);
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return replyObject(*replyPP, 2, 0, 0xFFFFFFFFu);
  int len;
  if (tcP->tcRecoveryState == DOMAIN_DISABLED)
    len = replyObject(*replyPP, 82, 0, 0xFFFFFFFFu);
  else if (reqP->id.tokType == objTypeBR || reqP->id.tokType == objTypeFcntl)
    len = tcP->HandleBRTellRequest(ctxP, reqP, reqLen, replyPP, retryCount);
  else
    len = tcP->HandleTellRequest(ctxP, reqP, reqLen, replyPP, retryCount);
  tcReleaseSlot(tcP);
  return len;
}

// What a request says of itself, before its domain is looked up: 0 or
// 22.
Errno checkRequestShape(const Request *reqP, int reqLen)
{
  const TokenID_t &t = reqP->id;
  if (t.tokType >= objTypeMax || SubTokTypeToIndex[t.tokType] == 15 || t.tokType == objTypeNone)
    return E_INVAL;
  uint8_t maj, min;
  tokenFamily(t.tokType, &maj, &min);
  if (t.majType != maj || t.minType != min)
    return E_INVAL;
  int maxMode = t.tokType == objTypeSMBOpen ? 127 : 63;
  if (reqP->mode < 0 || reqP->mode > maxMode)
    return E_INVAL;
  if (reqP->node < 0 || reqP->node >= TC_MAX_NODES)
    return E_INVAL;
  uint32_t f = reqP->flags;
  if ((f & CTM_A_RELEASE) && reqP->mode != lm_nl)
    return E_INVAL;
  bool range = t.tokType == objTypeBR || t.tokType == objTypeFcntl;
  if ((f & CTM_A_GIVEUP) && !range)
    return E_INVAL;
  if ((f & CTM_A_OPLOCK_READER) && (f & CTM_A_OPLOCK_WRITER))
    return E_INVAL;
  if ((f & CTM_A_DESIGNATED_MNODE_CHECK) && t.tokType != objTypeMnode)
    return E_INVAL;
  if ((f & CTM_A_METANODE_ACQUIRE) && t.tokType != objTypeMnode)
    return E_INVAL;
  if ((f & (CTM_A_MULTIACQUIRE | CTM_A_MULTIRELEASE)) && t.majType != 1)
    return E_INVAL;
  if ((f & CTM_A_MULTIRELEASE) && (f >> 24) >= static_cast<uint32_t>(TM_REL_ROWS))
    return E_INVAL;
  if ((f & CTM_A_MULTIACQUIRE) && (f >> 24) >= static_cast<uint32_t>(TM_OP_ROWS))
    return E_INVAL;
  int base = range ? static_cast<int>(sizeof(RangeRequest))
                   : static_cast<int>(sizeof(Request)) + ((f & CTM_A_MULTIACQUIRE) ? 48 : 0);
  if (reqLen < base)
    return E_INVAL;
  return E_OK;
}

// The request's key names this domain's file system, and its requester
// is the node that sent it (or this node, for a request the server runs
// again on the requester's behalf): 0 or 22.
Errno TokenClass::checkRequest(const RpcContext *ctxP, const Request *reqP, int reqLen)
{
  (void)reqLen;
  const TokenID_t &t = reqP->id;
  if (t.key.w[0] != uid.word[0] || t.key.w[1] != uid.word[1])
    return E_INVAL;
  if (ctxP != nullptr && ctxP->msgP != nullptr && !ctxP->msgP->sender.isReserved())
  {
    int16_t sender = addr2NodeId(ctxP->msgP->sender);
    if (sender != reqP->node && sender != getnodeid())
      return E_INVAL;
  }
  return E_OK;
}

int TokenClass::HandleTellRequest(RpcContext *ctxP, Request *reqP, int reqLen, char **replyPP, int retryCount)
{
  char *replyP = *replyPP;
  if (checkRequest(ctxP, reqP, reqLen) != E_OK)
  {
    countBad(this);
    return replyObject(replyP, E_INVAL, 0, 0xFFFFFFFFu);
  }
  const int node = reqP->node;
  const int self = getnodeid();
  uint32_t flags = reqP->flags;
  int reqMode = reqP->mode;
  ReturnableObject ret = {0, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
  std::unique_ptr<Copyset> cs;
  int err = 0;

  tcLock();
  __atomic_add_fetch(&tcStats.requests, 1, __ATOMIC_RELAXED);
  tcClientReqCount[node]++;
  bool recovering = tcRecoveringNodes.find(id2NodeAddr(static_cast<int16_t>(node))) >= 0;
  if ((tcRecoveryState == DOMAIN_RECOVERING) != ((flags & CTM_A_RECOVERY_REQ) != 0))
  {
    tcUnlock();
    return replyObject(replyP, 82, 0, 0xFFFFFFFFu);
  }
  if (tcGetServer(&reqP->id) != self || self < 0)
  {
    tcUnlock();
    return replyObject(replyP, 301, 0, 0xFFFFFFFFu);
  }
  bool secondTell = (flags & CTM_A_SECOND_TELL_REQUEST) != 0;
  Token *tokP = tcFindToken(&reqP->id);
  SubToken *stP;
  if (tokP != nullptr)
  {
    stP = tokP->getSubToken(reqP->id);
    if (stP->stState() != COPYSET)
      secondTell = false;
  }
  else
  {
    secondTell = false;
    if (reqMode == lm_nl)
    {
      tcUnlock();
      return replyObject(replyP, 0, 0, 0xFFFFFFFFu);
    }
    tokP = tcGetToken(&reqP->id);
    if (tokP == nullptr)
    {
      tcUnlock();
      return replyObject(replyP, E_NOMEM, 0, 0xFFFFFFFFu);
    }
    stP = tokP->getSubToken(reqP->id);
  }
  addThreads(1);
  const int stType = stP->stType();
  const int slot = ClientNode::slotOf(stType);

  ClientNode *cliP = nullptr;
  ClientNode *mnodeCliP = nullptr;  // the metanode holder (Inode requests)
  bool xwSeen = false;
  bool designationNeeded = false;
  bool earlyGrant = false;
  bool serverRevokes = false;
  bool done = false;  // finished through the grant path
  int len = 0;

  tcUnlock();
  tokP->tLock();

  if (recovering)
    err = 5;
  else if (ctxP != nullptr && ctxP->ccP != nullptr && !ctxP->sender.addr.isReserved() &&
           ctxP->sender.hasFailed(ctxP->ccP))
    err = 248;

  if (err == 0 && (flags & CTM_A_MULTIRELEASE))
  {
    static_cast<SuperToken *>(tokP)->releaseAllTokens(this, reqP);
    goto exitNoChange;
  }

  if (err == 0 && !(flags & (CTM_A_DESIGNATED_MNODE_CHECK | CTM_A_RELEASE)))
  {
    err = stP->stAwaitStable(tokP, ctxP, node, reqP, reqLen, this, flags);
    if (err == 5 && node != self)
      err = 82;
  }

  if (err == 0)
  {
    cliP = tokP->clLocate(node);
    if (cliP == nullptr)
    {
      if (reqMode == lm_nl)
      {
        ret.roRC = 0;
        ret.mode = 0;
        goto exitNoChange;
      }
      cliP = tokP->clAdd(node);
      if (cliP == nullptr)
      {
        err = E_NOMEM;
        goto exitNoChange;
      }
    }

    if (flags & CTM_A_RESET_STATE)
    {
      cliP->clStates[slot] = STABLE;
      dropIfUnused(tokP, cliP);
      stP->stChangeState(this, tokP, STABLE, -1);
      len = replyObject(replyP, 0, 0, 0xFFFFFFFFu);
      goto finish;
    }

    if (reqMode == lm_nl)
    {
      if (reqP->seqNum < cliP->getClSeqNum(stType))
      {
        // An older release than the record: nothing a holder sends.
        err = E_INVAL;
        countBad(this);
        goto exitNoChange;
      }
      cliP->clModes[slot] = lm_nl;
      if ((tokP->subToken.stFlags & ST_DESIG_MNODE) && tokP->isSuperToken())
        static_cast<SuperToken *>(tokP)->updateDesignatedMnode(
          this, cliP->getClMode(objTypeInode) != lm_nl,
          hasAll(cliP->getClMode(objTypeMnode), lm_ww) ? cliP : nullptr);
      dropIfUnused(tokP, cliP);
      ret.roRC = 0;
      ret.mode = 0;
      goto exitNoChange;
    }

    if (secondTell)
    {
      std::unique_ptr<CopysetRevoke> res(new (std::nothrow) CopysetRevoke);
      if (res == nullptr)
      {
        err = E_NOMEM;
        goto exitNoChange;
      }
      int off = static_cast<int>(sizeof(Request)) + ((flags & CTM_A_MULTIACQUIRE) ? 48 : 0);
      int used = 0;
      const NodeChar *ncP = ctxP != nullptr ? ctxP->ncP : &myNodeChar;
      if (res->csrImport(reinterpret_cast<char *>(reqP) + off, reqLen - off, ncP, &used) != E_OK)
      {
        err = E_INVAL;
        countBad(this);
        goto exitNoChange;
      }
      err = fixClientModeChecked(tokP, stType, reqMode, node, res.get());
      if (err != 0)
      {
        countBad(this);
        goto exitNoChange;
      }
      __atomic_add_fetch(&tcStats.secondTells, 1, __ATOMIC_RELAXED);
    }

    if (!(flags & CTM_A_RECOVERY_REQ))
    {
      if (cliP->getClSeqNum(stType) >= reqP->seqNum)
      {
        err = 242;
        goto exitNoChange;
      }
    }
    else if (reqP->seqNum < cliP->getClSeqNum(stType))
    {
      err = E_INVAL;
      countBad(this);
      goto exitNoChange;
    }

    if (flags & CTM_A_DESIGNATED_MNODE_CHECK)
    {
      int16_t picked = tcPickDesignatedMetanodeTM(&reqP->id);
      if (!(tokP->subToken.stFlags & ST_DESIG_MNODE) || !hasAll(cliP->getClMode(objTypeMnode), lm_ww) ||
          picked != node || cliP->getClMode(objTypeInode) == lm_nl)
      {
        __atomic_add_fetch(&tcStats.dmQueryNo, 1, __ATOMIC_RELAXED);
        err = 235;
        goto exitNoChange;
      }
      if (tokP->subToken.stState() == COPYSET)
        tokP->subToken.stFlags |= ST_DESIG_QUERY_CS;
      __atomic_add_fetch(&tcStats.dmQueryYes, 1, __ATOMIC_RELAXED);
      goto grant;
    }

    if (tokP->tClients.size == 0)
    {
      err = E_INVAL;
      goto exitNoChange;
    }
    if (!(tokP->tClients.size == 1 && tokP->tClients.clLocate(node) == cliP))
    {
      // The holder scan.
      const int firstMode = reqMode;
      NodeInfo *reqInfoP = nodeRecord(this, node);
      bool haveReqCluster = reqInfoP != nullptr;
      uint64_t reqCluster = haveReqCluster ? reqInfoP->hclusterID : 0;
      bool routeDecided = reqInfoP != nullptr && reqInfoP->local;
      bool secondOplockOrMnode = (flags & (CTM_A_OPLOCK_READER | CTM_A_OPLOCK_WRITER | CTM_A_METANODE_ACQUIRE)) &&
                                 secondTell && cliP->clStates[slot] == COPYSET;
      // Inode holders of more than one remote cluster need a designated
      // metanode: undecided for an Inode request of a remote node while
      // none is in force, else not needed.
      bool undecided = stType == objTypeInode && reqInfoP != nullptr && !reqInfoP->local &&
                       !(tokP->subToken.stFlags & (ST_DESIG_MNODE | ST_DESIG_PENDING)) && !designationNeeded;
      tcLock();
      ClientNodeListTraversal tr(&tokP->tClients);
      for (ClientNode *hP = tr.traverseNext(); hP != nullptr; hP = tr.traverseNext())
      {
        int hMode = hP->clModes[slot];
        if (stType == objTypeInode && hasAll(hP->getClMode(objTypeMnode), lm_ww))
          mnodeCliP = hP;
        if (undecided && hP != cliP && (hMode != lm_nl || hP == mnodeCliP))
        {
          NodeInfo *hInfoP = nodeRecord(this, hP->cliNode);
          if (hInfoP != nullptr && !hInfoP->local && hInfoP->hclusterID != reqCluster)
          {
            designationNeeded = true;
            undecided = false;
          }
        }
        if (hMode == lm_xw)
          xwSeen = true;
        if (hP == cliP)
          continue;
        if (!IsConflict(firstMode, hMode))
        {
          if (UpgradeTest(firstMode, hMode))
            continue;
          if (!designationNeeded || mnodeCliP != nullptr)
          {
            earlyGrant = true;
            LOGASSERT_TEXT(cs == nullptr || cs->csCount == 0, "csP == __null || csP->csGetCount() == 0");
            break;
          }
          continue;
        }
        if (cs == nullptr)
        {
          cs.reset(new (std::nothrow) Copyset);
          if (cs == nullptr)
          {
            tcUnlock();
            err = E_NOMEM;
            goto exitNoChange;
          }
        }
        if (tcRecoveringNodes.find(id2NodeAddr(hP->cliNode)) >= 0)
        {
          // A holder whose failure is being recovered: wait for the
          // recovery (this node), or park on the recovery queue.
          if (node != self)
          {
            err = EnqueueMsg(ctxP, ctxP != nullptr ? ctxP->ccP : tcClusterP, reinterpret_cast<char *>(reqP),
                             reqLen, &tcRecoveryQueue, nullptr, nullptr, nullptr, 0, 0);
            tcUnlock();
            if (err == 0)
              err = MSG_QUEUED;
            goto exitNoChange;
          }
          tcUnlock();
          err = 82;
          goto exitNoChange;
        }
        if (secondOplockOrMnode)
        {
          if (flags & CTM_A_METANODE_ACQUIRE)
          {
            if (hMode == lm_ro)
            {
              if (reqMode == lm_xw)
                reqMode = lm_ww;
            }
            else if (hMode == lm_ww)
            {
              reqMode = lm_ro;
              ret.node = id2NodeAddr(hP->cliNode).value();
            }
            else if (hMode == lm_xw)
            {
              tcUnlock();
              err = E_BUSY;
              goto exitNoChange;
            }
            else
            {
              // No mode a metanode holder can have: the records disagree
              // with what the requester revoked.
              tcUnlock();
              err = E_INVAL;
              countBad(this);
              goto exitNoChange;
            }
          }
          else if (flags & CTM_A_OPLOCK_READER)
          {
            if (IsConflict(lm_ro, hMode))
            {
              tcUnlock();
              err = E_BUSY;
              goto exitNoChange;
            }
            if ((firstMode == lm_xw || firstMode == lm_rf) && !IsConflict(lm_rf, hMode))
              reqMode = lm_rf;
            else if (firstMode == lm_wf && !IsConflict(lm_wf, hMode))
              reqMode = lm_wf;
            else
              reqMode = lm_ro;
          }
          else
          {
            if (IsConflict(lm_wf, hMode))
            {
              tcUnlock();
              err = E_BUSY;
              goto exitNoChange;
            }
            if (firstMode != lm_wa && firstMode != lm_xw)
            {
              tcUnlock();
              err = E_INVAL;
              countBad(this);
              goto exitNoChange;
            }
            reqMode = lm_wf;
          }
          continue;
        }
        if ((flags & CTM_A_METANODE_ACQUIRE) && hMode == lm_ww && reqMode == lm_ww &&
            !((flags & CTM_A_METANODE_DO_REVOKE) &&
              (!(tokP->subToken.stFlags & ST_DESIG_MNODE) || hP->cliNode != tcPickDesignatedMetanodeTM(&reqP->id))))
        {
          reqMode = lm_ro;
          continue;
        }
        cs->csAddClient(hP, stType);
        if (!routeDecided && otherRemoteCluster(this, hP->cliNode, haveReqCluster, reqCluster))
        {
          serverRevokes = true;
          routeDecided = true;
        }
      }
      tcUnlock();
    }

    if (designationNeeded && tokP->isSuperToken() &&
        !(tokP->subToken.stFlags & (ST_DESIG_MNODE | ST_DESIG_PENDING)))
    {
      SuperToken *sP = static_cast<SuperToken *>(tokP);
      if (flags & CTM_A_RECOVERY_REQ)
        tokP->subToken.stFlags |= mnodeCliP != nullptr ? ST_DESIG_MNODE : ST_DESIG_PENDING;
      else if (!(cs != nullptr && cs->csCount > 0 && (mnodeCliP != nullptr || xwSeen)))
      {
        int16_t d = tcPickDesignatedMetanodeTM(&reqP->id);
        NodeInfo *mInfoP = mnodeCliP != nullptr ? nodeRecord(this, mnodeCliP->cliNode) : nullptr;
        if (mnodeCliP == nullptr)
        {
          mnodeCliP = sP->setDesignatedMnode(this, d);
          if (mnodeCliP == nullptr)
          {
            err = E_NOMEM;
            goto exitNoChange;
          }
          tokP->subToken.stFlags |= ST_DESIG_MNODE;
          __atomic_add_fetch(&tcStats.dmAppointed, 1, __ATOMIC_RELAXED);
        }
        else if (mnodeCliP->cliNode == d || ((flags & CTM_A_METANODE_FORCE) && mInfoP != nullptr && mInfoP->local))
        {
          tokP->subToken.stFlags |= ST_DESIG_MNODE;
          __atomic_add_fetch(&tcStats.dmAppointed, 1, __ATOMIC_RELAXED);
        }
        else
        {
          // A remote node other than the designated one holds the
          // metanode: the server revokes it first.
          if (cs == nullptr)
          {
            cs.reset(new (std::nothrow) Copyset);
            if (cs == nullptr)
            {
              err = E_NOMEM;
              goto exitNoChange;
            }
          }
          for (int i = 0; i < cs->csCount; i++)
            if (cs->csEntries[i].node >= 0)
              cs->csDel(cs->csEntries[i].node);
          cs->csClear();
          cs->csAddClient(mnodeCliP, stType);
          if (cs->csEntries[0].seqNum == 0)
            cs->csEntries[0].seqNum = 1;
          serverRevokes = true;
          earlyGrant = false;
          flags |= CTM_A_METANODE_FORCE;
          reqP->flags = flags;
          __atomic_add_fetch(&tcStats.dmRevoke, 1, __ATOMIC_RELAXED);
        }
      }
    }
    if ((tokP->subToken.stFlags & ST_DESIG_MNODE) && stType == objTypeInode && cs != nullptr &&
        cs->csCount > 1 && reqMode == lm_xw && mnodeCliP != nullptr)
      cs->csDel(mnodeCliP->cliNode);

    if (cs != nullptr && cs->csCount > 0 && liveEntries(cs.get()) > 0)
    {
      // The copyset answer.
      LOGASSERT_TEXT(!earlyGrant, "!earlyGrant");
      if (flags & CTM_A_RECOVERY_REQ)
      {
        err = E_INVAL;
        countBad(this);
        goto exitNoChange;
      }
      int need = CS_WIRE_HEAD + CS_ENTRY_WIRE * cs->csCount;
      if (need > TM_REPLY_BUF)
      {
        char *bigP = static_cast<char *>(malloc(static_cast<size_t>(need)));
        if (bigP == nullptr)
        {
          err = E_NOMEM;
          goto exitNoChange;
        }
        *replyPP = replyP = bigP;
      }
      cliP->clStates[slot] = COPYSET;
      stP->stChangeState(this, tokP, COPYSET, node);
      if (stType == objTypeInode && reqMode == lm_xw && cs->csCount > 1)
        tokP->subToken.stFlags |= ST_XW_MANY;
      int live = 0, liveNode = -1;
      for (int i = 0; i < cs->csCount; i++)
        if (cs->csEntries[i].node >= 0)
        {
          live++;
          liveNode = cs->csEntries[i].node;
        }
      if (live == 1 && liveNode == self)
        serverRevokes = true;
      len = cs->csExport(replyP);
      if (secondTell && stType == objTypeInode)
        tokP->subToken.stFlags &= static_cast<uint8_t>(~ST_DESIG_QUERY_CS);
      __atomic_add_fetch(&tcStats.copysets, 1, __ATOMIC_RELAXED);
      tokP->tUnlock();
      tcLock();
      tokP->tRelease(this);
      tcUnlock();
      addThreads(-1);
      if (!serverRevokes)
        return len;
      if (retryCount <= SERVER_REVOKE_RETRIES)
      {
        // The revoke thread runs the copy again in host order.
        if (flags & CTM_A_MULTIACQUIRE)
          (void)prefetchSeqs(ctxP, reqP);
        GlobalRevokeQueueMutex.acquire();
        Errno qerr = EnqueueMsg(ctxP, ctxP != nullptr ? ctxP->ccP : tcClusterP, reinterpret_cast<char *>(reqP),
                                reqLen, &GlobalRevokeQueue1, nullptr, nullptr, replyP, len, retryCount);
        if (qerr == E_OK)
          GlobalRevokeQueueCond.broadcast(E_OK);
        GlobalRevokeQueueMutex.release();
        if (qerr == E_OK)
        {
          __atomic_add_fetch(&tcStats.serverSideRevokes, 1, __ATOMIC_RELAXED);
          return MSG_QUEUED;
        }
        return replyObject(replyP, qerr, 0, 0xFFFFFFFFu);
      }
      return replyObject(replyP, 82, 0, 0xFFFFFFFFu);
    }

  grant:
    {
      if ((flags & CTM_A_METANODE_ACQUIRE) && reqMode == lm_ww && (tokP->subToken.stFlags & ST_XW_MANY) &&
          tokP->isSuperToken())
      {
        // The metanode moves back and forth: the server designates one.
        int16_t d = tcPickDesignatedMetanodeTM(&reqP->id);
        if (static_cast<SuperToken *>(tokP)->setDesignatedMnode(this, d) != nullptr)
        {
          tokP->subToken.stFlags |= ST_DESIG_MNODE;
          __atomic_add_fetch(&tcStats.dmAppointed, 1, __ATOMIC_RELAXED);
          __atomic_add_fetch(&tcStats.dmThrash, 1, __ATOMIC_RELAXED);
        }
        reqMode = lm_ro;
      }
      int newMode = cliP->clModes[slot] | reqMode;
      cliP->clStates[slot] = STABLE;
      cliP->clModes[slot] = static_cast<uint8_t>(newMode);
      cliP->clSeqNums[slot] = reqP->seqNum;
      if ((flags & CTM_A_RECOVERY_REQ) && (tokP->subToken.stFlags & ST_DESIG_PENDING) && stType == objTypeMnode &&
          hasAll(newMode, lm_ww) && tcRecoveryState == DOMAIN_RECOVERING)
      {
        tokP->subToken.stFlags &= static_cast<uint8_t>(~ST_DESIG_PENDING);
        tokP->subToken.stFlags |= ST_DESIG_MNODE;
      }
      ret.roRC = 0;
      ret.mode = static_cast<int16_t>(newMode);
      if ((flags & CTM_A_MULTIACQUIRE) && tokP->isSuperToken())
      {
        ReturnableMultiAcquire rma{};
        rma.head = ReturnableObject{0, 0, RO_KIND_MULTI_ACQUIRE, 0xFFFFFFFFu, 0};
        int64_t *seqs = prefetchSeqs(ctxP, reqP);
        static_cast<SuperToken *>(tokP)->getMoreTokens(this, reqP, seqs, cliP, stType, &rma);
        rma.head.mode = static_cast<int16_t>(newMode);
        if (ret.node != 0xFFFFFFFFu)
          rma.head.node = ret.node;
        len = rma.rmaExport(replyP);
      }
      else
        len = ret.roExport(replyP);
      stP->stChangeState(this, tokP, STABLE, -1);
      done = true;
    }
  }

exitNoChange:
  if (!done)
  {
    if (secondTell && stType == objTypeInode)
      tokP->subToken.stFlags &= static_cast<uint8_t>(~ST_DESIG_QUERY_CS);
    stP->stChangeState(this, tokP, NO_CHANGE, -1);
  }
finish:
  tokP->tUnlock();
  tcLock();
  tokP->tRelease(this);
  tcUnlock();
  addThreads(-1);
  if (done || len > 0)
    return len;
  if (err == MSG_QUEUED)
    return MSG_QUEUED;
  LOGASSERT_TEXT(err >= 0, "err == MSG_QUEUED");
  ret.roRC = err;
  if (err != 0)
    ret.mode = 0;
  return ret.roExport(replyP);
}

Errno TokenClass::fixClientModeChecked(Token *tokP, int reqType, int reqMode, int node, const CopysetRevoke *resP)
{
  (void)reqMode;
  (void)node;
  LOGASSERT_TEXT(reqType != objTypeBR && reqType != objTypeFcntl, "reqType != objTypeBR && reqType != objTypeFcntl");
  LOGASSERT_TEXT(resP != nullptr, "csRevP != __null");
  const int slot = ClientNode::slotOf(reqType);
  // Check every entry before any record changes: what a requester sends
  // about the holders it revoked must not make a holder stronger or older.
  for (int i = 0; i < resP->csCount; i++)
  {
    const CopysetRevokeEntry &e = resP->csrEntries[i];
    if (e.node < 0)
      continue;
    if (e.node >= TC_MAX_NODES || e.opIndex >= TM_REL_ROWS)
      return E_INVAL;
    ClientNode *hP = tokP->clLocate(e.node);
    if (hP == nullptr)
      continue;
    if (e.seqNums[slot] != 0 && e.seqNums[slot] < hP->getClSeqNum(reqType))
      return E_INVAL;
    int old = hP->clModes[slot];
    if (UpgradeTest(e.mode, old) && UpgradeTest(old, e.mode))
      return E_INVAL;
  }
  bool desig = (tokP->subToken.stFlags & (ST_DESIG_MNODE | ST_DESIG_QUERY_CS)) != 0 && tokP->isSuperToken();
  bool droppedInode = false;
  int16_t candidateNode = -1;
  for (int i = 0; i < resP->csCount; i++)
  {
    const CopysetRevokeEntry &e = resP->csrEntries[i];
    if (e.node < 0)
      continue;
    ClientNode *hP = tokP->clLocate(e.node);
    if (hP == nullptr)
      continue;
    bool notedInode = false;
    if (desig)
    {
      notedInode = hP->getClMode(objTypeInode) != lm_nl;
      if (hasAll(hP->getClMode(objTypeMnode), lm_ww))
      {
        hP->clFlags |= CLI_KEEP;
        candidateNode = hP->cliNode;
      }
    }
    int old = hP->clModes[slot];
    if (!UpgradeTest(e.mode, old))
      hP->clModes[slot] = e.mode;
    if (e.opIndex != 0 && tokP->isSuperToken())
      static_cast<SuperToken *>(tokP)->applyReleaseRow(this, e.opIndex, reqType, hP, e.node, e.seqNums);
    hP = tokP->clLocate(e.node);
    if (hP == nullptr)
      continue;
    if (notedInode && hP->getClMode(objTypeInode) == lm_nl)
      droppedInode = true;
    if (hP->cliNode != candidateNode)
      dropIfUnused(tokP, hP);
  }
  if (desig)
  {
    ClientNode *candP = candidateNode >= 0 ? tokP->clLocate(candidateNode) : nullptr;
    static_cast<SuperToken *>(tokP)->updateDesignatedMnode(this, droppedInode, candP);
    if (candP != nullptr)
    {
      candP->clFlags &= static_cast<uint8_t>(~CLI_KEEP);
      dropIfUnused(tokP, candP);
    }
  }
  return E_OK;
}

void TokenClass::fixClientMode(Token *tokP, int reqType, int reqMode, int node, const CopysetRevoke *resP)
{
  (void)fixClientModeChecked(tokP, reqType, reqMode, node, resP);
}
