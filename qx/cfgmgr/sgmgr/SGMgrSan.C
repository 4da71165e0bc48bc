// The SAN file-sharing export of a file system, switched on cluster-wide
// through its manager, and the count of mounting nodes where the SAN
// service is active for it: the node's requests (service 17 types 3 and
// 4, through the manager request loop), the manager's handler and its
// broadcasts (types 5 and 6), and every node's handler of those.  The
// export is only ever switched on here.  Types 0 to 2 belong to the SAN
// service itself and are refused until it exists.
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"

namespace {

const int SanService = 17;
const int SanVersion = 1;
const int SanNTypes = 7;
const int MsgReqSGSanExport = 3;
const int MsgIsSGSanActive = 4;
const int MsgFluxarExportOnOff = 5;
const int MsgFluxarActiveQuery = 6;
// Too old for SAN file sharing up to this format version.
const int LastFmtVersionWithoutSan = 699;
const Errno E_TOO_OLD = 48;
const Errno E_MGR_NOT_SET_UP = 248;
const Errno E_QUERY_FAILED = 79;
const int MaxSanDests = 4096;

// The SAN service's own types in a program without the file layer.
Errno refuseSanType(RpcContext *, char *)
{
  return KovaNotSupported();
}

QxcMsgDesc sanMsgHandlers[SanNTypes];
QxcMsgHandler sanHolderHandlers[3] = {refuseSanType, refuseSanType, refuseSanType};

bool tooOld(const StripeGroup *sgP)
{
  return sgP->sgDesc.curFmtVersion <= LastFmtVersionWithoutSan;
}

void replyWord(RpcContext *rctxP, int32_t v)
{
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof v), &v, QXC_PL_END);
}

// Switched on at every node of the list; a node that is up but refused
// makes the result its error, nodes that failed are left out.
Errno firstRefusalOfLiveNode(ClusterConfiguration *ccP, int n, const NodeAddr *destsP, const QxcReply *repliesP)
{
  for (int i = 0; i < n; i++)
  {
    const QxcReply &r = repliesP[i];
    if (r.status == QxcReply::success || r.status == QxcReply::node_failed)
      continue;
    if (ccP == nullptr || ccP->getNodeStatus(destsP[i]) == NodeInfo::nodeUp)
      return r.err != E_OK ? r.err : E_IO;
  }
  return E_OK;
}

}  // namespace

void registerSanExportService()
{
  static const char *const names[SanNTypes] = {"sanMsgQueryLockedMap", "sanMsgUnlockMap",
                                               "sanMsgFlushFile",      "sgmMsgReqSGSanExport",
                                               "sgmMsgIsSGSanActive",  "sgmMsgFluxarExportOnOff",
                                               "sgmMsgFluxarActiveQuery"};
  for (int t = 0; t < SanNTypes; t++)
  {
    QxcMsgHandler h = t <= 2 ? sanHolderHandlers[t] : t <= 4 ? StripeGroupCfg::SGHandleSanRPC : StripeGroupCfg::SGHandleSanUpdate;
    sanMsgHandlers[t] = QxcMsgDesc{h, names[t], 0};
  }
  Errno err = qxcRegisterService(SanService, SanVersion, SanNTypes, sanMsgHandlers);
  if (err != E_OK)
  {
    TRACE_X(TRACE_fluxar, 1, 0x4B2E0001, "registerSanExportService: registering service 17 failed, err %d", err);
  }
}

void setSanHolderHandlers(QxcMsgHandler query, QxcMsgHandler unlock, QxcMsgHandler flush)
{
  sanHolderHandlers[0] = query;
  sanHolderHandlers[1] = unlock;
  sanHolderHandlers[2] = flush;
  // The service may be registered already: its table is read in place.
  for (int t = 0; t < 3; t++)
    if (sanMsgHandlers[t].handler != nullptr)
      sanMsgHandlers[t].handler = sanHolderHandlers[t];
}

Errno StripeGroup::requestFluxarExport()
{
  if (tooOld(this))
  {
    TRACE_X(TRACE_fluxar, 2, 0x4B2E0002, "requestFluxarExport: %s format version %d too old", getName(),
            sgDesc.curFmtVersion);
    return E_TOO_OLD;
  }
  Errno err = setFluxarExport(1);
  if (err != E_OK)
    return err;
  SgmRequest req;
  req.service = SanService;
  req.msgType = MsgReqSGSanExport;
  err = sgmRequestLoop(this, req, nullptr);
  TRACE_X(TRACE_fluxar, 3, 0x4B2E0003, "requestFluxarExport: %s err %d", getName(), err);
  return err;
}

Errno StripeGroup::queryFluxarActive(int *countP)
{
  *countP = 0;
  if (tooOld(this))
  {
    TRACE_X(TRACE_fluxar, 2, 0x4B2E0004, "queryFluxarActive: %s format version %d too old", getName(),
            sgDesc.curFmtVersion);
    return E_OK;
  }
  int32_t count = 0;
  SgmRequest req;
  req.service = SanService;
  req.msgType = MsgIsSGSanActive;
  req.replyP = &count;
  req.replyLen = static_cast<int>(sizeof count);
  Errno err = sgmRequestLoop(this, req, nullptr);
  if (err == E_OK)
    *countP = count;
  return err;
}

Errno SGMgrData::bcastFluxarExport(int onOff, NodeAddr requester)
{
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MaxSanDests]);
  std::unique_ptr<QxcReply[]> replies(new (std::nothrow) QxcReply[MaxSanDests]);
  if (dests == nullptr || replies == nullptr)
    return E_NOMEM;
  // Never switched off through the manager.
  if (onOff == 0)
    return E_OK;
  int n = 0;
  mountListMutex.acquire();
  for (int i = 0; i < mounts.count && n < MaxSanDests; i++)
  {
    NodeAddr a = mounts.entries.get()[i].addr;
    if (a != sgP->myAddr && a != requester)
      dests[n++] = a;
  }
  mountListMutex.release();
  TRACE_X(TRACE_fluxar, 3, 0x4B2E0005, "bcastFluxarExport: %s to %d nodes", sgP->getName(), n);
  if (n > 0)
  {
    ClusterConfiguration *ccP = sgP->homeClusterP.get();
    const int32_t on = 1;
    int result = qxcSendVa(ccP, QXC_SVC(SanService, SanVersion), MsgFluxarExportOnOff, n, dests.get(), replies.get(),
                           nullptr, static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid, static_cast<int>(sizeof on), &on,
                           QXC_PL_END);
    Errno refused = result >= QXC_FAILED_OTHER ? firstRefusalOfLiveNode(ccP, n, dests.get(), replies.get()) : E_OK;
    qxcFreeReplyData(n, replies.get());
    if (refused != E_OK)
    {
      // That node would go on without the export while the others have
      // it.  The reason is the refusal, what a tool is told; the failure
      // count is traced.
      TRACE_X(TRACE_fluxar, 1, 0x4B2E0008, "bcastFluxarExport: %s failures 0x%x, refused %d", sgP->getName(),
              static_cast<unsigned>(result), refused);
      sgP->SGPanic(__FILE__, __LINE__, refused, 0, 0);
      return E_PANIC;
    }
  }
  fluxarExportDone = 1;
  if (!sgP->FluxarExport)
    return sgP->setFluxarExport(1);
  return E_OK;
}

Errno SGMgrData::bcastQueryFluxarActive(int *countP)
{
  *countP = 0;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MaxSanDests]);
  std::unique_ptr<QxcReply[]> replies(new (std::nothrow) QxcReply[MaxSanDests]);
  if (dests == nullptr || replies == nullptr)
    return E_NOMEM;
  int n = 0;
  Errno err = getMountDests(dests.get(), MaxSanDests, &n, true);
  if (err != E_OK || n == 0)
    return err;
  int result = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(SanService, SanVersion), MsgFluxarActiveQuery, n,
                         dests.get(), replies.get(), nullptr, static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid,
                         QXC_PL_END);
  if (result < QXC_FAILED_OTHER)
  {
    for (int i = 0; i < n; i++)
    {
      const QxcReply &r = replies[i];
      int32_t v = 0;
      if (r.status == QxcReply::success && r.reply_len >= static_cast<int>(sizeof v) && r.reply_data != nullptr)
        memcpy(&v, r.reply_data, sizeof v);
      if (v != 0)
        (*countP)++;
    }
  }
  else
    err = E_QUERY_FAILED;
  qxcFreeReplyData(n, replies.get());
  return err;
}

namespace {

// Types 3 and 4 on the manager, inside a non-exclusive manager operation
// of priority 2 (so that a quiesce waits for them).
Errno serveSanRequest(RpcContext *rctxP, SGMgrData *mgrP, int type)
{
  const int Priority = 2;
  Errno err = sgMgrOpStart(mgrP->sgP, Priority);
  if (err != E_OK)
    return err;
  int32_t count = 0;
  err = type == MsgReqSGSanExport ? mgrP->bcastFluxarExport(1, rctxP->sender.addr)
                                  : mgrP->bcastQueryFluxarActive(&count);
  sgMgrOpEnd(mgrP->sgP, Priority);
  if (err != E_OK)
    return err;
  if (type == MsgReqSGSanExport)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  else
  {
    TRACE_X(TRACE_fluxar, 3, 0x4B2E0006, "SGHandleSanRPC: %s active on %d nodes", mgrP->sgP->getName(), count);
    replyWord(rctxP, count);
  }
  return E_OK;
}

}  // namespace

Errno StripeGroupCfg::SGHandleSanRPC(RpcContext *rctxP, char *dataP)
{
  const int type = rctxP->msgP->msg_type;
  if (type != MsgReqSGSanExport && type != MsgIsSGSanActive)
    return E_BAD_MSG_TYPE;
  if (dataP == nullptr || rctxP->msgP->msg_len < sizeof(DiskUID))
    return E_INVAL;
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);
  StripeGroup *sgP = nullptr;
  Errno err = useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (err == E_NOENT || err == 19)
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP->sgm_rpc_mh_check(rctxP->sender, 0);
  if (err == E_OK && mgrP->status == sgStateUnknown && !mgrP->mgrRestricted)
    err = E_MGR_NOT_SET_UP;
  if (err == E_OK)
    err = serveSanRequest(rctxP, mgrP, type);
  sgP->EndUse();
  return err;
}

Errno StripeGroupCfg::SGHandleSanUpdate(RpcContext *rctxP, char *dataP)
{
  const int type = rctxP->msgP->msg_type;
  const uint32_t len = rctxP->msgP->msg_len;
  if (type != MsgFluxarExportOnOff && type != MsgFluxarActiveQuery)
    return E_BAD_MSG_TYPE;
  if (dataP == nullptr || len < sizeof(DiskUID))
    return E_INVAL;
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);
  StripeGroup *sgP = nullptr;
  Errno err = useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  // A file system still being mounted here is waited for.
  if (err == 19 || err == E_NOENT)
    err = SGMountRPCWait(&sgP, uid);
  if (err != E_OK && sgP == nullptr)
    return err;
  if (err != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    sgP->EndUse();
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
    return E_OK;
  }
  // Only the manager this node knows switches its export.
  if (sgServices.getMgrAddr(sgP) != rctxP->sender.addr)
  {
    sgP->EndUse();
    return E_NOT_MANAGER;
  }
  if (type == MsgFluxarExportOnOff)
  {
    int32_t on = 0;
    if (len < sizeof(DiskUID) + sizeof on)
    {
      sgP->EndUse();
      return E_INVAL;
    }
    // Any non-zero word is true, whatever the sender's byte order.
    memcpy(&on, dataP + sizeof(DiskUID), sizeof on);
    if (on != 0)
      (void)sgP->setFluxarExport(1);
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  }
  else
    replyWord(rctxP, sgP->isFluxarActive());
  sgP->EndUse();
  return E_OK;
}
