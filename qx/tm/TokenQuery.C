// Holder queries: a node asks an object's token server which nodes hold
// its token and in which mode, without acquiring anything (service 13,
// type 2).
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMessage.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/token/BRTree.h"

namespace {

int replyStatus(char *bufP, int rc)
{
  ReturnableObject ro = {rc, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
  return ro.roExport(bufP);
}

}  // namespace

int HandleQueryRequestInterface(RpcContext *ctxP, char *requestP, int reqLen, char *replyP)
{
  if (reqLen < static_cast<int>(sizeof(Request)))
    return replyStatus(replyP, E_INVAL);
  Request *reqP = reinterpret_cast<Request *>(requestP);
  const TokenID_t &t = reqP->id;
  bool range = t.tokType == objTypeBR || t.tokType == objTypeFcntl;
  if (t.tokType >= objTypeMax || t.tokType == objTypeNone || SubTokTypeToIndex[t.tokType] == 15 ||
      reqP->node < 0 || reqP->node >= TC_MAX_NODES || (range && reqLen < static_cast<int>(sizeof(RangeRequest))))
  {
    __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
    return replyStatus(replyP, E_INVAL);
  }
  tokenFamily(t.tokType, &reqP->id.majType, &reqP->id.minType);
  DiskUID uid;
  memcpy(uid.word, reqP->domain, sizeof uid.word);
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return replyStatus(replyP, 2);
  int len;
  if (tcP->tcRecoveryState == DOMAIN_DISABLED)
    len = replyStatus(replyP, 82);
  else if (tcP->checkRequest(ctxP, reqP, reqLen) != E_OK)
  {
    __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
    len = replyStatus(replyP, E_INVAL);
  }
  else if (range)
    len = tcP->HandleBRQueryRequest(reinterpret_cast<RangeRequest *>(reqP), replyP);
  else
    len = tcP->HandleQueryRequest(reqP, replyP);
  tcReleaseSlot(tcP);
  return len;
}

int TokenClass::HandleQueryRequest(Request *reqP, char *replyP)
{
  tcLock();
  if (tcRecoveringNodes.find(id2NodeAddr(reqP->node)) >= 0)
  {
    tcUnlock();
    return replyStatus(replyP, 5);
  }
  Token *tokP = tcFindToken(&reqP->id);
  if (tokP == nullptr)
  {
    tcUnlock();
    return replyStatus(replyP, 0);
  }
  SubToken *stP = tokP->getSubToken(reqP->id);
  tcUnlock();
  auto cs = std::unique_ptr<Copyset>(new (std::nothrow) Copyset);
  int len;
  tokP->tLock();
  if (cs == nullptr)
    len = replyStatus(replyP, E_NOMEM);
  else
  {
    int slot = ClientNode::slotOf(stP->stType());
    ClientNodeListTraversal tr(&tokP->tClients);
    for (ClientNode *cP = tr.traverseNext(); cP != nullptr; cP = tr.traverseNext())
      if (cP->clModes[slot] != lm_nl)
        cs->csAddClient(cP, stP->stType());
    len = cs->csCount > 0 ? cs->csExport(replyP) : replyStatus(replyP, 0);
  }
  tokP->tUnlock();
  tcLock();
  tokP->tRelease(this);
  tcUnlock();
  return len;
}

int TokenClass::HandleBRQueryRequest(RangeRequest *rrP, char *replyP)
{
  Request *reqP = &rrP->request;
  if (reqP->mode < 0 || reqP->mode > br_xw || rrP->range.start > rrP->range.end)
  {
    __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
    return replyStatus(replyP, E_INVAL);
  }
  tcLock();
  if (tcRecoveringNodes.find(id2NodeAddr(reqP->node)) >= 0)
  {
    tcUnlock();
    return replyStatus(replyP, 5);
  }
  Token *tokP = tcFindToken(&reqP->id);
  if (tokP == nullptr)
  {
    tcUnlock();
    return replyStatus(replyP, 0);
  }
  BRSubToken *stP = static_cast<BRSubToken *>(tokP->getSubToken(reqP->id));
  tcUnlock();
  tokP->tLock();
  int mode = reqP->mode;
  bool shareExcl = (reqP->flags & CTM_A_BR_SHARE_EXCL) != 0;
  if (shareExcl != ((stP->stFlags & ST_XW_MANY) != 0))
    mode = br_xw;
  std::unique_ptr<Copyset> cs(CheckRange(stP->treeP.get(), rrP->range, rrP->range, mode, reqP->node, nullptr));
  int len;
  if (cs != nullptr && cs->csCount > 0)
  {
    cs->head.kind = RO_KIND_BR_COPYSET;
    len = cs->csExport(replyP);
  }
  else
    len = replyStatus(replyP, 0);
  tokP->tUnlock();
  tcLock();
  tokP->tRelease(this);
  tcUnlock();
  return len;
}

Errno TokenClass::QueryHolders(TokenID_t *idP, HolderSet *outP)
{
  outP->count = 0;
  tokenFamily(idP->tokType, &idP->majType, &idP->minType);
  if (idP->tokType == objTypeBR || idP->tokType == objTypeFcntl)
    return E_INVAL;
  for (;;)
  {
    tcLock();
    int16_t server = tcGetServer(idP);
    tcUnlock();
    RangeRequest q{};
    memcpy(q.request.domain, uid.word, 8);
    q.request.id = *idP;
    q.request.node = getnodeid();
    q.request.flags = 0;
    Errno err = E_OK;
    Message m(tcClusterP, server, 1, static_cast<int>(sizeof(RangeRequest)), nullptr, 0, &err);
    if (err != E_OK)
      return E_NOMEM;
    (void)rangeRequestEncode(q, m.data());
    err = m.Send(tmMsgQueryServer);
    int status = 82;
    if (err == E_OK && m.firstReplyData != nullptr)
    {
      ReturnableObject ro{};
      int used = 0;
      if (ro.roImport(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) != E_OK)
        return E_INVAL;
      status = ro.roRC;
      if (status == 0)
        return E_OK;
      if (status == ST_COPYSET)
      {
        auto cs = std::unique_ptr<Copyset>(new (std::nothrow) Copyset);
        if (cs == nullptr)
          return E_NOMEM;
        if (cs->csImport(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) != E_OK)
          return E_INVAL;
        for (int i = 0; i < cs->csCount; i++)
        {
          if (cs->csEntries[i].node < 0)
            continue;
          outP->entries[outP->count].holder = id2NodeAddr(cs->csEntries[i].node);
          outP->entries[outP->count].mode = cs->csEntries[i].mode;
          outP->count++;
        }
        return E_OK;
      }
      if (status != 82)
        return E_INVAL;
    }
    else if (err != 82)
      return err;
    tcLock();
    tcAwaitRecovery();
    bool disabled = tcRecoveryState == DOMAIN_DISABLED;
    tcUnlock();
    if (disabled)
      return 5;
  }
}

Errno GetTokenDests(TokenClass *tcP, const ObjKey &key, int objType, NodeAddr *destsP, int maxDests, int *countP,
                    int includeSelf)
{
  *countP = 0;
  if (!multiNode)
    return E_OK;
  std::unique_ptr<HolderSet> holdersP(new (std::nothrow) HolderSet);
  if (!holdersP)
    return E_NOMEM;
  TokenID_t id{};
  id.key = key;
  id.tokType = static_cast<uint8_t>(objType);
  Errno err = tcP->QueryHolders(&id, holdersP.get());
  if (err != E_OK)
    return err;
  NodeAddr self = tcP->id2NodeAddr(tcP->getnodeid());
  int n = 0;
  for (int i = 0; i < holdersP->count && i < 4096 && n < maxDests; i++)
  {
    const NodeAddr a = holdersP->entries[i].holder;
    if (a == self && !includeSelf)
      continue;
    destsP[n++] = a;
  }
  *countP = n;
  return E_OK;
}
