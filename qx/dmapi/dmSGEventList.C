// The event lists of file systems (dmSGEventList.h).
#include "qx/dmapi/dmSGEventList.h"

#include <stddef.h>
#include <string.h>

#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/dmConvert.h"
#include "qx/dmapi/dmEventListCalls.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno kFsFailingHere = 666;
// The types a file system's list covers.
const uint32_t kFsListTypes = 23;

// Types 6 and 14: set flag, the file system, the list (0 for a get).
struct SGEventListRec
{
  uint32_t set;
  DiskUID fsId;
  uint32_t list;
};
static_assert(sizeof(SGEventListRec) == 16 && offsetof(SGEventListRec, list) == 12);

SGEventListRec takeRec(const RpcContext *rctxP, const char *dataP)
{
  SGEventListRec rec = {};
  memcpy(&rec, dataP, 12);
  const bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
  if (swap)
    dmConvert32(rec.set);
  // A get carries no list.
  if (rec.set != 0)
  {
    memcpy(&rec.list, dataP + 12, 4);
    if (swap)
      dmConvert32(rec.list);
  }
  return rec;
}

uint32_t replyWord(const QxcReply &r)
{
  uint32_t v = 0;
  memcpy(&v, r.reply_data, sizeof v);
  if (r.peer != nullptr && r.peer->otherByteOrder != 0)
    dmConvert32(v);
  return v;
}

// On the manager: the descriptor's word changed and the descriptor written
// and sent to the mounting nodes (the write's own failure is the
// descriptor's, not the call's).
Errno storeAtMgr(StripeGroup *sgP, uint32_t list)
{
  if (sgP->isPanicked())
    return kFsFailingHere;
  if (sgP->sgOpen == 0)
    return E_BADF;
  if (!sgP->dmapiIsEnabled())
    return E_NOT_DMAPI_FS;
  sgP->descMutex.acquire();
  sgP->sgDesc.dmSGEventList = list;
  const Errno err = writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  if (err != E_OK)
    TRACE_X(TRACE_dmapi, 1, 0x1E0E2601, "dmSendSGEventList: %s descriptor not written (%d)", sgP->getFullName(),
            err);
  return E_OK;
}

Errno localSet(SGMgrData *mgrP, NodeIncarnation, void *ctxP)
{
  return storeAtMgr(mgrP->sgP, static_cast<const SGEventListRec *>(ctxP)->list);
}

// Through the manager of a file system this node knows, found again
// when it moves or fails.
Errno dmSendSGEventList(StripeGroup *sgP, uint32_t list)
{
  SGEventListRec rec = {1, sgP->sgUid, list};
  SgmRequest req;
  req.service = DmService;
  req.msgType = sgmMsgDmSetSGEventlist;
  req.recP = &rec;
  req.recLen = static_cast<int>(sizeof rec);
  req.withUid = false;
  req.localP = localSet;
  req.ctxP = &rec;
  return sgmRequestLoop(sgP, req, nullptr);
}

// Through the session manager, which knows every file system's manager.
Errno viaSessionMgr(uint32_t set, const DiskUID &fsId, uint32_t *listP)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (ccP == nullptr)
    return E_NOTREADY;
  SGEventListRec rec = {set, fsId, set != 0 ? *listP : 0};
  QxcReply r;
  Errno err = dmToSessionMgr(ccP, ccMsgDmSetOrGetEventlist, &r, static_cast<int>(sizeof rec), &rec);
  if (err != E_OK)
    return err;
  if (set == 0)
  {
    if (r.reply_data == nullptr || r.reply_len != 4)
      err = E_INVAL;
    else
      *listP = replyWord(r);
  }
  qxcFreeReplyData(1, &r);
  return err;
}

void traceCall(const char *what, uint64_t sid, const DiskUID &fsId, uint32_t list, Errno err)
{
  TRACE_X(TRACE_dmapi, 2, 0x1E0E2602, "%s: sid 0x%llX sgId %08X:%08X eventlist 0x%X: err %d", what,
          static_cast<unsigned long long>(sid), fsId.word[0], fsId.word[1], list, err);
}

}  // namespace

Errno PVXdmSetSGEventlist(uint64_t sid, const DiskUID &fsId, uint32_t list)
{
  DiskUID id = fsId;
  StripeGroup *sgP = nullptr;
  Errno err;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &id, 0, 0, -1) == E_OK && sgP != nullptr)
  {
    err = sgP->sgOpen == 0 ? E_BADF : !sgP->dmapiIsEnabled() ? E_NOT_DMAPI_FS : dmSendSGEventList(sgP, list);
    sgP->EndUse();
  }
  else
    err = viaSessionMgr(1, fsId, &list);
  traceCall("PVXdmSetSGEventlist", sid, fsId, list, err);
  return err;
}

Errno PVXdmGetSGEventlist(uint64_t sid, const DiskUID &fsId, uint32_t *listP, uint32_t *nelemP)
{
  *listP = 0;
  *nelemP = 0;
  DiskUID id = fsId;
  StripeGroup *sgP = nullptr;
  Errno err;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &id, 0, 0, -1) == E_OK && sgP != nullptr &&
      sgP->mountedHere != 0)
  {
    // Every mounting node's descriptor carries the manager's last list.
    err = sgP->dmapiIsEnabled() ? E_OK : E_NOT_DMAPI_FS;
    if (err == E_OK)
    {
      sgP->descMutex.acquire();
      *listP = sgP->sgDesc.dmSGEventList;
      sgP->descMutex.release();
    }
  }
  else
    err = viaSessionMgr(0, fsId, listP);
  if (sgP != nullptr)
    sgP->EndUse();
  if (err == E_OK)
    *nelemP = kFsListTypes;
  traceCall("PVXdmGetSGEventlist", sid, fsId, *listP, err);
  return err;
}

Errno dmHandleSgmgrSetSGEventlist(RpcContext *rctxP, char *dataP)
{
  const SGEventListRec rec = takeRec(rctxP, dataP);
  if (rec.set > 1)
    return E_INVAL;
  DiskUID id = rec.fsId;
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &id, 0, 0, -1) != E_OK || sgP == nullptr)
    return E_BADF;
  Errno err = sgP->sgOpen == 0 ? E_BADF : !sgP->dmapiIsEnabled() ? E_NOT_DMAPI_FS : E_OK;
  if (err == E_OK)
    err = SGMgrData::of(sgP)->sgm_rpc_mh_check(rctxP->sender, 0);
  uint32_t list = 0;
  if (err == E_OK && rec.set != 0)
    err = storeAtMgr(sgP, rec.list);
  else if (err == E_OK)
  {
    sgP->descMutex.acquire();
    list = sgP->sgDesc.dmSGEventList;
    sgP->descMutex.release();
  }
  sgP->EndUse();
  if (err != E_OK)
    return err;
  if (rec.set != 0)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  else
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof list), &list, QXC_PL_END, nullptr);
  return E_OK;
}

Errno dmHandleCcSetOrGetEventlist(RpcContext *rctxP, ClusterConfiguration *ccP, char *dataP)
{
  const SGEventListRec in = takeRec(rctxP, dataP);
  if (!ccP->isCfgMgr() || in.set > 1)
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
                  static_cast<int>(sizeof in), &in, QXC_PL_END);
  Errno err = r.status == QxcReply::success       ? E_OK
              : r.status == QxcReply::node_failed ? E_SGMGR_FAILED
                                                  : (r.err != E_OK ? r.err : E_BADF);
  uint32_t list = 0;
  if (err == E_OK && in.set == 0)
  {
    if (r.reply_data == nullptr || r.reply_len != 4)
      err = E_INVAL;
    else
      list = replyWord(r);
  }
  qxcFreeReplyData(1, &r);
  // Every failure but a file system without DMAPI is one the caller
  // cannot tell apart from an unknown file system.
  if (err != E_OK)
    return err == E_NOT_DMAPI_FS ? err : E_BADF;
  if (in.set != 0)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  else
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof list), &list, QXC_PL_END, nullptr);
  return E_OK;
}

void dmRegisterSGEventListCalls()
{
  dmSGEventListHooks.set = PVXdmSetSGEventlist;
  dmSGEventListHooks.get = PVXdmGetSGEventlist;
}
