// Mount information from a node that does not mount the file system
// (dmMountinfo.h).
#include "qx/dmapi/dmMountinfo.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/mbTables.h"

namespace {

// The manager failed during the request; DMAPI off for the file system.
const Errno kManagerFailed = 233;
const Errno kNotDmapiFs = 1;
const uint32_t kMountedAtOthers = 8;
const char kDevText[] = "/dev/";
const uint32_t kDevTextLen = sizeof(kDevText) - 1;

// Type 19's and 20's request.
struct MountinfoAsk
{
  DiskUID fsId;
  dmWord64 bufLen;
};
static_assert(sizeof(MountinfoAsk) == 16);

dmVardata placePart(uint32_t len, uint32_t *at)
{
  dmVardata v = {len != 0 ? *at : 0, len};
  *at += len;
  return v;
}

const char *textOr(const char *p, const char *other)
{
  return p != nullptr ? p : other;
}

bool swappedPeer(const RpcContext *rctxP)
{
  return rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
}

// A reply of type 19 or 20 read: the length, the count, and the record
// copied to `buf` when it came and fits `bufLen`.
Errno takeReply(const QxcReply &r, uint64_t bufLen, char *buf, uint64_t *lenP, uint32_t *countP)
{
  if (r.reply_data == nullptr || r.reply_len < static_cast<int>(sizeof(dmMountinfoReply)))
    return E_INVAL;
  const bool swap = r.peer != nullptr && r.peer->otherByteOrder != 0;
  dmMountinfoReply head;
  memcpy(&head, r.reply_data, sizeof head);
  if (swap)
  {
    dmConvert(head.neededLen);
    uint32_t n = static_cast<uint32_t>(head.numMountNodes);
    dmConvert32(n);
    head.numMountNodes = static_cast<int32_t>(n);
  }
  *lenP = head.neededLen.get();
  *countP = head.numMountNodes < 0 ? 0 : static_cast<uint32_t>(head.numMountNodes);
  if (buf == nullptr || bufLen == 0 || *lenP > bufLen)
    return E_OK;
  // The record must have come whole, and its parts lie inside it.
  const uint64_t carried = static_cast<uint64_t>(r.reply_len) - sizeof head;
  if (*lenP != carried || *lenP > DM_MOUNTINFO_MAX)
    return E_INVAL;
  memcpy(buf, r.reply_data + sizeof head, static_cast<size_t>(*lenP));
  return dmConvertMountRecord(reinterpret_cast<uint8_t *>(buf), static_cast<uint32_t>(*lenP), swap) ? E_OK : E_INVAL;
}

void HandleMBdmGetMountinfo(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetMountinfoParm *>(mbP);
  char *bufP = p->bufP != 0 ? static_cast<char *>(fromKernelForm(p->bufP)) : nullptr;
  uint64_t len = 0;
  uint32_t count = 0;
  p->result = PVXdmGetMountinfo(p->fsHandle, bufP != nullptr ? p->bufLen.get() : 0, bufP, &len, &count);
  p->retLen.set(len);
  p->nnodes = count;
}

// Request 63: whether the file system is mounted at this node; one not
// known here is not.
void HandleMBdmIsMountedSG(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmIsMountedSGParm *>(mbP);
  const DiskUID fsId = p->fsId;
  StripeGroup *sgP = nullptr;
  p->mounted = 0;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &fsId, 0, 0, -1) == E_OK && sgP != nullptr)
  {
    p->mounted = sgP->mountedHere != 0 ? 1 : 0;
    sgP->EndUse();
  }
  p->result = E_OK;
}

}  // namespace

void dmBuildMountRecord(StripeGroup *sgP, uint8_t *buf, uint64_t bufLen, uint32_t *lenP)
{
  // The file system's handle in the form the calls take back as one.
  dmHandleRec fsH = {};
  fsH.fsId = sgP->sgUid;
  fsH.generation = 0xFFFFFFFFu;
  uint8_t fsBytes[DM_HANDLE_LONG_LEN] = {};
  uint64_t hanp = 0;
  uint32_t fsLen = 0;
  if (dmExportHandle(fsH, &hanp, &fsLen, fsBytes) != E_OK)
    fsLen = 0;
  const char *mountPoint = textOr(sgP->mountPointP.get(), "");
  const char *devName = textOr(sgP->localDevNameP.get(), textOr(sgP->nameP.get(), ""));
  const uint32_t mountPointLen = static_cast<uint32_t>(strlen(mountPoint)) + 1;
  const uint32_t devNameLen = static_cast<uint32_t>(strlen(devName)) + 1;
  dmMountEventRec hdr = {};
  hdr.mode = kMountedAtOthers;
  uint32_t at = sizeof hdr;
  hdr.handle1 = placePart(fsLen, &at);
  hdr.handle2 = placePart(0, &at);
  hdr.name1 = placePart(mountPointLen, &at);
  hdr.name2 = placePart(kDevTextLen + devNameLen, &at);
  hdr.rootHandle = placePart(0, &at);
  *lenP = at;
  if (buf == nullptr || at > bufLen)
    return;
  memcpy(buf, &hdr, sizeof hdr);
  memcpy(buf + hdr.handle1.offset, fsBytes, fsLen);
  memcpy(buf + hdr.name1.offset, mountPoint, mountPointLen);
  memcpy(buf + hdr.name2.offset, kDevText, kDevTextLen);
  memcpy(buf + hdr.name2.offset + kDevTextLen, devName, devNameLen);
}

bool dmConvertMountRecord(uint8_t *rec, uint32_t len, bool swap)
{
  dmMountEventRec hdr;
  if (len < sizeof hdr)
    return false;
  memcpy(&hdr, rec, sizeof hdr);
  uint32_t *words = reinterpret_cast<uint32_t *>(&hdr);
  if (swap)
    for (size_t i = 0; i < sizeof hdr / sizeof(uint32_t); i++)
      dmConvert32(words[i]);
  for (const dmVardata &v : {hdr.handle1, hdr.handle2, hdr.name1, hdr.name2, hdr.rootHandle})
    if (v.length != 0 && (v.offset < sizeof hdr || v.offset > len || v.length > len - v.offset))
      return false;
  memcpy(rec, &hdr, sizeof hdr);
  return true;
}

Errno dmHandleCcGetMountinfo(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP)
{
  MountinfoAsk req;
  memcpy(&req, dataP, sizeof req);
  if (swappedPeer(rctxP))
    dmConvert(req.bufLen);
  if (!ccP->isCfgMgr())
    return E_INVAL;
  SGInfo *sgiP = nullptr;
  if (ccP->acquireSGInfo(nullptr, &req.fsId, false, &sgiP) != E_OK)
    return E_BADF;
  NodeAddr mgr = sgiP->sgMgr;
  ccP->releaseSGInfo(sgiP);
  // A peer's length is no allocation size: the manager is asked with
  // what this node takes.
  const uint64_t room = req.bufLen.get() < DM_MOUNTINFO_MAX ? req.bufLen.get() : DM_MOUNTINFO_MAX;
  req.bufLen.set(room);
  if (mgr == NONE_APPOINTED || mgr == MGR_UNKNOWN)
    return E_BADF;
  QxcReply r;
  r.clear();
  (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), sgmMsgDmGetMountinfo, 1, &mgr, &r, nullptr,
                  static_cast<int>(sizeof req), &req, QXC_PL_END);
  Errno err = r.status == QxcReply::success       ? E_OK
              : r.status == QxcReply::node_failed ? kManagerFailed
                                                  : (r.err != E_OK ? r.err : E_BADF);
  uint64_t len = 0;
  uint32_t count = 0;
  char *recP = nullptr;
  if (err == E_OK && room > 0)
  {
    recP = static_cast<char *>(malloc(static_cast<size_t>(room)));
    if (recP == nullptr)
      err = E_NOMEM;
  }
  if (err == E_OK)
    err = takeReply(r, room, recP, &len, &count);
  qxcFreeReplyData(1, &r);
  if (err != E_OK)
  {
    free(recP);
    return err == kNotDmapiFs ? err : E_BADF;
  }
  dmMountinfoReply head = {{}, static_cast<int32_t>(count)};
  head.neededLen.set(len);
  const bool withRecord = recP != nullptr && len > 0 && len <= room;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof head), &head, withRecord ? static_cast<int>(len) : 0,
                 recP, QXC_PL_END, nullptr);
  free(recP);
  return E_OK;
}

Errno PVXdmGetMountinfo(const dmHandleRec &fsHandle, uint64_t buflen, char *buf, uint64_t *lenP, uint32_t *countP)
{
  *lenP = 0;
  *countP = 0;
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (ccP == nullptr)
    return E_NOTREADY;
  MountinfoAsk req = {fsHandle.fsId, {}};
  req.bufLen.set(buf != nullptr ? buflen : 0);
  QxcReply r;
  Errno err = dmToSessionMgr(ccP, ccMsgDmGetMountinfo, &r, static_cast<int>(sizeof req), &req);
  if (err != E_OK)
    return err;
  err = takeReply(r, buf != nullptr ? buflen : 0, buf, lenP, countP);
  qxcFreeReplyData(1, &r);
  return err;
}

void dmRegisterMountinfoRequest()
{
  dmRequestHooks[kDmGetMountinfo] = HandleMBdmGetMountinfo;
  dmRequestHooks[kDmIsMountedSG] = HandleMBdmIsMountedSG;
}
