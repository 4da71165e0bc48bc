// A file system's event list between nodes (dmSGEventListMsgs.h).
#include "qx/dmapi/dmSGEventListMsgs.h"

#include <string.h>

#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

namespace {

// The file system is failing on this node.
const Errno kSgelFailingHere = 666;

// Types 6 and 14; the list is sent only when setting.
struct EventListRec
{
  uint32_t set;
  DiskUID fsId;
  uint32_t list;
};
static_assert(sizeof(EventListRec) == 16 && offsetof(EventListRec, fsId) == 4 && offsetof(EventListRec, list) == 12);
const int kHeadLen = 12;

bool sgelSwappedPeer(const RpcContext *rctxP)
{
  return rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
}

// The record as received; the service's length check has made sure the
// list is there when `set` says so.
EventListRec takeRec(const RpcContext *rctxP, const char *dataP)
{
  EventListRec rec = {};
  memcpy(&rec, dataP, kHeadLen);
  if (sgelSwappedPeer(rctxP))
    dmConvert32(rec.set);
  rec.set = rec.set != 0 ? 1 : 0;
  if (rec.set != 0)
  {
    memcpy(&rec.list, dataP + kHeadLen, sizeof rec.list);
    if (sgelSwappedPeer(rctxP))
      dmConvert32(rec.list);
  }
  return rec;
}

// On the manager: 9 not open, 1 without DMAPI; the list read, or stored
// and the descriptor written and sent to the mounting nodes.  A failed
// write panics the file system, which its own path reports; the change
// itself is made.
Errno setOrGetAtMgr(StripeGroup *sgP, bool set, uint32_t *listP)
{
  if (sgP->sgOpen == 0)
    return E_BADF;
  if (!sgP->dmapiIsEnabled())
    return E_NOT_DMAPI_FS;
  sgP->descMutex.acquire();
  if (!set)
  {
    *listP = sgP->sgDesc.dmSGEventList;
    sgP->descMutex.release();
    return E_OK;
  }
  sgP->sgDesc.dmSGEventList = *listP;
  const Errno werr = writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  TRACE_X(TRACE_dmapi, 1, 0x1E0E1101, "dmSGEventList of %s set to 0x%08X (write %d)", sgP->getFullName(), *listP,
          werr);
  return E_OK;
}

Errno localSet(SGMgrData *mgrP, NodeIncarnation, void *ctxP)
{
  StripeGroup *sgP = mgrP->sgP;
  if (sgP->isPanicked())
    return kSgelFailingHere;
  return setOrGetAtMgr(sgP, true, static_cast<uint32_t *>(ctxP));
}

// The reply's list word, in the receiver's order.
Errno takeListReply(QxcReply &r, uint32_t *listP)
{
  if (r.reply_len < 4 || r.reply_data == nullptr)
    return E_INVAL;
  memcpy(listP, r.reply_data, sizeof *listP);
  if (r.peer != nullptr && r.peer->otherByteOrder != 0)
    dmConvert32(*listP);
  return E_OK;
}

}  // namespace

Errno dmSendSGEventList(StripeGroup *sgP, uint32_t list)
{
  EventListRec rec = {1, sgP->sgUid, list};
  SgmRequest req;
  req.service = DmService;
  req.msgType = sgmMsgDmSetSGEventlist;
  req.recP = &rec;
  req.recLen = static_cast<int>(sizeof rec);
  req.withUid = false;
  req.localP = localSet;
  req.ctxP = &list;
  return sgmRequestLoop(sgP, req, nullptr);
}

Errno dmSessMgrSetOrGetEventList(bool set, const DiskUID &fsId, uint32_t *listP)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (ccP == nullptr)
    return E_NOTREADY;
  EventListRec rec = {set ? 1u : 0u, fsId, set ? *listP : 0};
  QxcReply r;
  Errno err = dmToSessionMgr(ccP, ccMsgDmSetOrGetEventlist, &r, set ? static_cast<int>(sizeof rec) : kHeadLen, &rec);
  if (err != E_OK)
    return err;
  if (!set)
    err = takeListReply(r, listP);
  qxcFreeReplyData(1, &r);
  return err;
}

Errno dmHandleSgmgrSetSGEventlist(RpcContext *rctxP, char *dataP)
{
  EventListRec rec = takeRec(rctxP, dataP);
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &rec.fsId, 0, 0, -1);
  if (err == E_NOENT || err == 19 || (err == E_OK && sgP == nullptr))
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP->sgm_rpc_mh_check(rctxP->sender, 0);
  if (err == E_OK)
    err = setOrGetAtMgr(sgP, rec.set != 0, &rec.list);
  sgP->EndUse();
  if (err != E_OK)
    return err;
  if (rec.set != 0)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  else
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof rec.list), &rec.list, QXC_PL_END);
  return E_OK;
}

Errno dmHandleCcSetOrGetEventlist(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP)
{
  EventListRec in = takeRec(rctxP, dataP);
  if (!ccP->isCfgMgr())
    return E_INVAL;
  SGInfo *sgiP = nullptr;
  if (ccP->acquireSGInfo(nullptr, &in.fsId, false, &sgiP) != E_OK)
    return E_BADF;
  NodeAddr mgr = sgiP->sgMgr;
  ccP->releaseSGInfo(sgiP);
  if (mgr == NONE_APPOINTED || mgr == MGR_UNKNOWN)
    return E_BADF;
  QxcReply r;
  r.clear();
  (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), sgmMsgDmSetSGEventlist, 1, &mgr, &r, nullptr,
                  in.set != 0 ? static_cast<int>(sizeof in) : kHeadLen, &in, QXC_PL_END);
  Errno err = r.status == QxcReply::success       ? E_OK
              : r.status == QxcReply::node_failed ? E_SGMGR_FAILED
                                                  : (r.err != E_OK ? r.err : E_BADF);
  uint32_t list = 0;
  if (err == E_OK && in.set == 0)
    err = takeListReply(r, &list);
  qxcFreeReplyData(1, &r);
  if (err != E_OK)
    return err == E_NOT_DMAPI_FS ? err : E_BADF;
  if (in.set != 0)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  else
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof list), &list, QXC_PL_END);
  return E_OK;
}
