// The handlers of service 1's file system manager messages (types 1, 2,
// 4 to 9 and 11): each reads its message through its view (a short or
// malformed message is an error reply), acts only for a sender that is up
// in this configuration, and replies as its type says.
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/MgrSGCalls.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/LoadFigures.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"

namespace {

// A sender that is not an up member of the configuration.
const Errno E_NOT_MEMBER = 248;

Errno replyMgr(RpcContext *rctxP, NodeAddr mgr, int32_t seq)
{
  uint32_t words[2] = {mgr.value(), static_cast<uint32_t>(seq)};
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof words), words, QXC_PL_END);
  return E_OK;
}

// The no-manager notice, on every node.
Errno handleNoMgr(RpcContext *rctxP, rpc_ccMsgNoMgr &v)
{
  NodeAddr last = setciNodeAddr(v.lastMgr(), rctxP->ncP);
  mgrSGCalls().noMgr(rctxP->ccP, v.name(), v.flag(), last, v.error());
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

// The statistics query, on every manager node: with request 2 the token
// caches shrink first.
Errno handleNewHomeLocate(RpcContext *rctxP, char *dataP, size_t len)
{
  rpc_ccMsgNewHomeLocate v(dataP, len);
  Errno err = v.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  if (v.request() != 1 && v.request() != 2)
    return E_INVAL;
  if (v.request() == 2)
    handleNewHomeSpace();
  newHomeStats stats;
  handleNewHomeQuery(&stats);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof stats), &stats, QXC_PL_END);
  return E_OK;
}

}  // namespace

Errno ClusterConfiguration::handleMgrMsg(RpcContext *rctxP, char *dataP)
{
  const size_t len = static_cast<size_t>(rctxP->msgP->msg_len);
  const NodeAddr sender = rctxP->sender.addr;
  const bool up = getNodeStatus(sender) == NodeInfo::nodeUp;
  Errno err;
  NodeAddr mgr;
  int32_t seq = 0;
  switch (rctxP->msgP->msg_type)
  {
    case ccMsgQuerySGMgr:
    {
      rpc_ccMsgQuerySGMgr v(dataP, len);
      if ((err = v.cnvmsg(rctxP->ncP)) != E_OK)
        return err;
      if (!up)
        return E_NOT_MEMBER;
      if ((err = query_sgmgr(v.name(), v.flag(), isLocalNode(sender) ? 1 : 0, &mgr, &seq)) != E_OK)
        return err;
      return replyMgr(rctxP, mgr, seq);
    }
    case ccMsgResignSGMgr:
    {
      rpc_ccMsgResignSGMgr v(dataP, len);
      if ((err = v.cnvmsg(rctxP->ncP)) != E_OK)
        return err;
      if (!up)
        return E_NOT_MEMBER;
      mgr = NONE_APPOINTED;
      if ((err = resign_sgmgr(v.name(), sender, v.flag(), &mgr, &seq, v.reason())) != E_OK)
        return err;
      return replyMgr(rctxP, mgr, seq);
    }
    case ccMsgNoMgr:
    {
      rpc_ccMsgNoMgr v(dataP, len);
      if ((err = v.cnvmsg(rctxP->ncP)) != E_OK)
        return err;
      // Only the cluster manager tells of a file system without manager.
      if (sender != cfgMgrAddr)
        return E_NOT_MANAGER;
      return handleNoMgr(rctxP, v);
    }
    case ccMsgGetAllSGNames:
    {
      if (!isCfgMgr())
        return E_NOT_MANAGER;
      int n = 0;
      char *text = sgNamesReply(&n);
      if (text == nullptr)
        return E_NOMEM;
      qxcSendReplyVa(rctxP, nullptr, n, text, QXC_PL_END);
      free(text);
      return E_OK;
    }
    case ccMsgSGMgrRecovered:
    {
      rpc_ccMsgSGMgrRecovered v(dataP, len);
      if ((err = v.cnvmsg(rctxP->ncP)) != E_OK)
        return err;
      if (!up)
        return E_NOT_MEMBER;
      dmDisp table;
      if ((err = recovered_sgmgr(v.name(), sender, &table)) != E_OK)
        return err;
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof table), &table, QXC_PL_END);
      return E_OK;
    }
    case ccMsgUpdateSgId:
    {
      rpc_ccMsgUpdateSgId v(dataP, len);
      if ((err = v.cnvmsg(rctxP->ncP)) != E_OK)
        return err;
      if (!up)
        return E_NOT_MEMBER;
      if ((err = update_sgid(v.name(), sender, v.id())) != E_OK)
        return err;
      qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
      return E_OK;
    }
    case ccMsgNewHomeForSg:
    {
      rpc_ccMsgNewHomeForSg v(dataP, len);
      if ((err = v.cnvmsg(rctxP->ncP)) != E_OK)
        return err;
      if (!up)
        return E_NOT_MEMBER;
      qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
      findNewHomeFor(v.stats());
      return E_OK;
    }
    case ccMsgNewHomeLocate:
      return handleNewHomeLocate(rctxP, dataP, len);
    case ccMsgUpdateSgStats:
    {
      rpc_ccMsgUpdateSgStats v(dataP, len);
      if ((err = v.cnvmsg(rctxP->ncP)) != E_OK)
        return err;
      if (!up)
        return E_NOT_MEMBER;
      SgNewHomeStats s = v.sgStats();
      newHomeStats n = v.nodeStats();
      updateSgStats((v.flags() & 1) ? &s : nullptr, (v.flags() & 2) ? &n : nullptr, sender);
      qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
      return E_OK;
    }
    default:
      return E_BADMSG;
  }
}
