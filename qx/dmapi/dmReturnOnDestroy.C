// The return-on-destroy setting of a file system (dmReturnOnDestroy.h).
#include "qx/dmapi/dmReturnOnDestroy.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"

namespace {

// The file system is failing on this node.
const Errno kFailingHere = 666;

// Types 12 and 13.
struct AttrnameRec
{
  dmAttrName name;
  uint32_t enable;
  DiskUID fsId;
};
static_assert(sizeof(AttrnameRec) == 20 && offsetof(AttrnameRec, fsId) == 12);

// Type 15.
struct ReturnOnDestroyRec
{
  DiskUID fsId;
  dmAttrName name;
  uint32_t enable;
};
static_assert(sizeof(ReturnOnDestroyRec) == 20 && offsetof(ReturnOnDestroyRec, enable) == 16);

bool rodSwappedPeer(const RpcContext *rctxP)
{
  return rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
}

AttrnameRec takeAttrname(const RpcContext *rctxP, const char *dataP)
{
  AttrnameRec rec;
  memcpy(&rec, dataP, sizeof rec);
  if (rodSwappedPeer(rctxP))
    dmConvert32(rec.enable);
  return rec;
}

// The stripe group of `fsId` open here with DMAPI: EBADF when unknown or
// not open, EPERM without DMAPI.  A use is taken on success.
Errno useOpenDmapiSG(const DiskUID &fsId, StripeGroup **sgPP)
{
  DiskUID id = fsId;
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &id, 0, 0, -1) != E_OK || sgP == nullptr)
    return E_BADF;
  Errno err = sgP->sgOpen == 0 ? E_BADF : !sgP->dmapiIsEnabled() ? E_NOT_DMAPI_FS : E_OK;
  if (err != E_OK)
    sgP->EndUse();
  else
    *sgPP = sgP;
  return err;
}

// Stored on the manager, under the manager mutex: false when this node is
// no longer the manager or the file system is failing.
bool storeAtMgr(SGMgrData *mgrP, const dmAttrName &name, uint32_t enable)
{
  const bool stored = mgrP->acquireMgrMutex() == E_OK;
  if (stored)
    dmSetAttrname(mgrP, name, enable);
  mgrP->releaseMgrMutex();
  return stored;
}

// The stored setting to every mounting node but this one; their answers
// are not waited for beyond the send.
void pushToMountingNodes(SGMgrData *mgrP, const dmAttrName &name, uint32_t enable)
{
  StripeGroup *sgP = mgrP->sgP;
  auto *dests = static_cast<NodeAddr *>(malloc(MaxNodesPerStripeGroup * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MaxNodesPerStripeGroup, sizeof(QxcReply)));
  int n = 0;
  Errno err = dests == nullptr || replies == nullptr ? E_NOMEM
                                                     : mgrP->getMountDests(dests, MaxNodesPerStripeGroup, &n, false);
  if (err == E_OK && n > 0)
  {
    AttrnameRec rec = {name, enable, sgP->sgUid};
    (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(DmService, DmVersion), mountMsgDmSetAttrname, n, dests, replies,
                    nullptr, static_cast<int>(sizeof rec), &rec, QXC_PL_END);
    qxcFreeReplyData(n, replies);
  }
  if (err != E_OK)
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0501, "dmUpdateSgmgrAttrname: %s not pushed to the mounting nodes (%d)",
            sgP->getFullName(), err);
  free(dests);
  free(replies);
}

Errno localUpdate(SGMgrData *mgrP, NodeIncarnation, void *ctxP)
{
  const auto *recP = static_cast<const AttrnameRec *>(ctxP);
  if (mgrP->sgP->isPanicked())
    return kFailingHere;
  dmUpdateSgmgrAttrname(mgrP, recP->name, recP->enable);
  return E_OK;
}

void HandleMBdmSetReturnOnDestroy(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmSetReturnOnDestroyParm *>(mbP);
  p->result = PVXdmSetReturnOnDestroy(p->sid.get(), p->fsHandle, p->attrName, p->enable);
}

}  // namespace

void dmSetAttrname(SGMgrData *mgrP, const dmAttrName &name, uint32_t enable)
{
  mgrP->dispMutex.acquire();
  memcpy(mgrP->dmAttrName, name.name, sizeof mgrP->dmAttrName);
  mgrP->dmAttrEnabled = static_cast<int32_t>(enable);
  mgrP->dmAttrChanges++;
  mgrP->dispMutex.release();
}

void dmGetAttrname(SGMgrData *mgrP, dmAttrName *nameP, uint32_t *enableP)
{
  mgrP->dispMutex.acquire();
  *enableP = static_cast<uint32_t>(mgrP->dmAttrEnabled);
  if (*enableP != 0)
    memcpy(nameP->name, mgrP->dmAttrName, sizeof nameP->name);
  mgrP->dispMutex.release();
}

void dmDumpDmAttr(SGMgrData *mgrP)
{
  dmAttrName name = {};
  uint32_t enable = 0;
  dmGetAttrname(mgrP, &name, &enable);
  if (enable != 1)
  {
    dprintf("    DMAPI dmAttrName Disabled\n");
    return;
  }
  char text[sizeof name.name + 1];
  for (size_t i = 0; i < sizeof name.name; i++)
    text[i] = name.name[i] >= 0x20 && name.name[i] < 0x7F ? name.name[i] : ' ';
  text[sizeof name.name] = '\0';
  dprintf("    DMAPI dmAttrName Enabled, attribute name \"%s\"\n", text);
}

void dmUpdateSgmgrAttrname(SGMgrData *mgrP, const dmAttrName &name, uint32_t enable)
{
  if (storeAtMgr(mgrP, name, enable))
    pushToMountingNodes(mgrP, name, enable);
}

Errno dmSendAttrname(StripeGroup *sgP, const dmAttrName &name, uint32_t enable)
{
  AttrnameRec rec = {name, enable, sgP->sgUid};
  SgmRequest req;
  req.service = DmService;
  req.msgType = sgmMsgDmSetAttrname;
  req.recP = &rec;
  req.recLen = static_cast<int>(sizeof rec);
  req.withUid = false;
  req.localP = localUpdate;
  req.ctxP = &rec;
  return sgmRequestLoop(sgP, req, nullptr);
}

Errno PVXdmSetReturnOnDestroy(uint64_t sid, const dmHandleRec &fsHandle, const dmAttrName &name, uint32_t enable)
{
  TRACE_X(TRACE_dmapi, 2, 0x1E0E0502, "PVXdmSetReturnOnDestroy: sid 0x%llX enable %u",
          static_cast<unsigned long long>(sid), enable);
  DiskUID fsId = fsHandle.fsId;
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &fsId, 0, 0, -1) == E_OK && sgP != nullptr)
  {
    if (sgP->sgOpen != 0)
    {
      Errno err = sgP->dmapiIsEnabled() ? dmSendAttrname(sgP, name, enable) : E_NOT_DMAPI_FS;
      sgP->EndUse();
      return err;
    }
    sgP->EndUse();
  }
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (ccP == nullptr)
    return E_NOTREADY;
  ReturnOnDestroyRec rec = {fsHandle.fsId, name, enable};
  QxcReply r;
  Errno err = dmToSessionMgr(ccP, ccMsgDmSetReturnOnDestroy, &r, static_cast<int>(sizeof rec), &rec);
  if (err == E_OK)
    qxcFreeReplyData(1, &r);
  return err;
}

Errno dmHandleSgmgrSetAttrname(RpcContext *rctxP, char *dataP)
{
  const AttrnameRec rec = takeAttrname(rctxP, dataP);
  StripeGroup *sgP = nullptr;
  Errno err = useOpenDmapiSG(rec.fsId, &sgP);
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP->sgm_rpc_mh_check(rctxP->sender, 0);
  // Stored before the answer, pushed after it.
  const bool stored = err == E_OK && storeAtMgr(mgrP, rec.name, rec.enable);
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  if (stored)
    pushToMountingNodes(mgrP, rec.name, rec.enable);
  sgP->EndUse();
  return err;
}

Errno dmHandleMountSetAttrname(RpcContext *rctxP, char *dataP)
{
  const AttrnameRec rec = takeAttrname(rctxP, dataP);
  StripeGroup *sgP = nullptr;
  Errno err = useOpenDmapiSG(rec.fsId, &sgP);
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  // The manager keeps the copy it sent; only the manager's settings are
  // taken.
  if (!mgrP->isSGMgr())
  {
    if (rctxP->sender.addr != mgrP->mgrAddr)
      err = E_INVAL;
    else
      dmSetAttrname(mgrP, rec.name, rec.enable);
  }
  sgP->EndUse();
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

Errno dmHandleCcSetReturnOnDestroy(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP)
{
  ReturnOnDestroyRec in;
  memcpy(&in, dataP, sizeof in);
  if (rodSwappedPeer(rctxP))
    dmConvert32(in.enable);
  if (!ccP->isCfgMgr())
    return E_INVAL;
  SGInfo *sgiP = nullptr;
  if (ccP->acquireSGInfo(nullptr, &in.fsId, false, &sgiP) != E_OK)
    return E_BADF;
  NodeAddr mgr = sgiP->sgMgr;
  ccP->releaseSGInfo(sgiP);
  if (mgr == NONE_APPOINTED || mgr == MGR_UNKNOWN)
    return E_BADF;
  AttrnameRec out = {in.name, in.enable, in.fsId};
  QxcReply r;
  r.clear();
  (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), sgmMsgDmSetAttrname, 1, &mgr, &r, nullptr,
                  static_cast<int>(sizeof out), &out, QXC_PL_END);
  Errno err = r.status == QxcReply::success       ? E_OK
              : r.status == QxcReply::node_failed ? E_SGMGR_FAILED
                                                  : (r.err != E_OK ? r.err : E_BADF);
  qxcFreeReplyData(1, &r);
  if (err != E_OK)
    return err == E_NOT_DMAPI_FS ? err : E_BADF;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

void dmRegisterReturnOnDestroyRequest()
{
  dmRequestHooks[kDmSetReturnOnDestroy] = HandleMBdmSetReturnOnDestroy;
}
