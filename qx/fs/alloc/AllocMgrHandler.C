// The allocation manager's message handler and the relays of a node
// (AllocMgrHandler.h).
#include "qx/fs/alloc/AllocMgrHandler.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/allocMsgReceive.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int HdrLen = static_cast<int>(sizeof(allocMsgHeader));
// Newer message forms (with a pool id) from this format version on.
const int PoolFormatVersion = 901;

bool isUpdateType(int t)
{
  return (t >= allocMsgTypeOldUpdateRegion && t <= allocMsgTypeOldRelinquishRegion) ||
         (t >= allocMsgTypeUpdateRegion && t <= allocMsgTypeRelinquishRegion);
}

// One call being taken apart.
struct Call
{
  AllocMgrService *svcP;
  RpcContext *rctxP;
  const NodeChar *ncP;
  StripeGroup *sgP;
  AllocManager *amP;
  NodeAddr sender;
  int fmt;
  char *buf;
  int used;
  int prevType;  // of the message before, -1 for none

  bool room(int need) const { return need <= AllocReplyBufLen - used; }

  // Appends a reply of `len` bytes (its record holds them).
  void append(const void *recP, int len)
  {
    LOGASSERT_TEXT(len >= 20 && room(len), "bufFreeLen >= replyGenericP->msgLength");
    memcpy(buf + used, recP, static_cast<size_t>(len));
    used += len;
  }

  // A newer form on a file system too old for it: the operation is not
  // called and the reply carries 22 and time 0.
  bool tooOld(int type) const { return type >= allocMsgTypeRequestRegion && fmt < PoolFormatVersion; }
};

// A record of fixed size read through its view: checked against the bytes
// received, converted in place once, then copied out.  22 when short.
template <typename View, typename T>
Errno readFixed(char *p, int avail, const NodeChar *ncP, T *outP)
{
  if (avail < 0)
    return E_INVAL;
  View v(p, static_cast<uint32_t>(avail));
  Errno err = v.cnvmsg(ncP);
  if (err == E_OK)
    *outP = v.record();
  return err;
}

void startReply(allocReplyGeneric *r, int type)
{
  r->msgType = type;
  r->msgLength = AllocReplyShortLen;
  r->amTime = 0;
  r->err = E_OK;
  r->pad = 0;
}

// A type the manager does not serve here: 24 bytes with 22.
Errno refuse(Call &c, int type)
{
  if (!c.room(AllocReplyShortLen))
    return E_INVAL;
  allocReplyGeneric r;
  startReply(&r, type);
  r.err = E_INVAL;
  c.append(&r, AllocReplyShortLen);
  return E_OK;
}

Errno requestRegion(Call &c, int type, AMTime reqTime, char *body, int bodyLen)
{
  bool old = type == allocMsgTypeOldRequestRegion;
  allocMsgRequestRegion m;
  if ((old ? readFixed<rpc_allocMsgOldRequestRegion>(body, bodyLen, c.ncP, &m)
           : readFixed<rpc_allocMsgRequestRegion>(body, bodyLen, c.ncP, &m)) != E_OK)
    return E_INVAL;
  if (old)
    m.poolId = 0;
  setciallocMsgRequestRegion(&m, c.ncP);
  if (!c.room(static_cast<int>(sizeof(allocReplyRequestRegion))))
    return E_INVAL;
  allocReplyRequestRegion *r = new (std::nothrow) allocReplyRequestRegion;
  if (r == nullptr)
    return E_NOMEM;
  memset(static_cast<void *>(r), 0, sizeof *r);
  startReply(&r->hdr, type);
  r->shipNode = NodeAddr();
  if (c.tooOld(type))
    r->hdr.err = E_INVAL;
  else
  {
    AllocRegionRequest req = {m.cursorId, m.shipNode, m.type, m.size, m.fgAvail, m.disk, m.poolId, m.max};
    // The reply has room for this many; asking for more is asking for all
    // it can carry.
    if (req.max > AllocMsgMaxRegions)
      req.max = AllocMsgMaxRegions;
    AMCursorId cursorId = m.cursorId;
    NodeAddr shipNode = m.shipNode;
    int n = 0;
    AMTime t = 0;
    r->hdr.err = c.svcP->requestRegion(c.amP, c.sender, reqTime, req, &cursorId, &shipNode, &n, r->regions, &t);
    LOGASSERT_TEXT(n >= 0 && n <= AllocMsgMaxRegions, "nRegions <= 128");
    r->setCursorId(cursorId);
    r->shipNode = shipNode;
    r->nRegions = n;
    r->hdr.amTime = t;
  }
  r->hdr.msgLength = 32 + 40 * r->nRegions;
  c.append(r, r->hdr.msgLength);
  delete r;
  return E_OK;
}

Errno queryRegions(Call &c, int type, AMTime t, char *body, int bodyLen)
{
  bool old = type == allocMsgTypeOldQueryRegion;
  allocMsgQueryRegion m = {};
  RegionId ids[AllocMsgMaxRegions];
  if (bodyLen < 0)
    return E_INVAL;
  if (old)
  {
    rpc_allocMsgOldQueryRegion v(body, static_cast<uint32_t>(bodyLen));
    if (v.cnvmsg(c.ncP) != E_OK || v.elements(ids, AllocMsgMaxRegions) != E_OK)
      return E_INVAL;
    m.nRegions = v.count();
  }
  else
  {
    rpc_allocMsgQueryRegion v(body, static_cast<uint32_t>(bodyLen));
    if (v.cnvmsg(c.ncP) != E_OK || v.elements(ids, AllocMsgMaxRegions) != E_OK)
      return E_INVAL;
    m = v.fixed();
  }
  if (!c.room(static_cast<int>(sizeof(allocReplyQueryRegion))))
    return E_INVAL;
  allocReplyQueryRegion *r = new (std::nothrow) allocReplyQueryRegion;
  if (r == nullptr)
    return E_NOMEM;
  memset(static_cast<void *>(r), 0, sizeof *r);
  startReply(&r->hdr, type);
  r->hdr.pad = m.nRegions;
  if (c.tooOld(type))
    r->hdr.err = E_INVAL;
  else
    r->hdr.err = c.svcP->queryRegions(c.amP, c.sender, t, m.poolId, m.nRegions, ids, r->regions, &r->hdr.amTime);
  r->hdr.msgLength = 24 + 40 * m.nRegions;
  c.append(r, r->hdr.msgLength);
  delete r;
  return E_OK;
}

Errno updateRegion(Call &c, int type, AMTime t, char *body, int bodyLen)
{
  bool old = type <= allocMsgTypeOldRelinquishRegion;
  int fixed = old ? allocMsgOldUpdateRegionLen : static_cast<int>(sizeof(allocMsgUpdateRegion));
  allocMsgUpdateRegion m;
  if ((old ? readFixed<rpc_allocMsgOldUpdateRegion>(body, bodyLen, c.ncP, &m)
           : readFixed<rpc_allocMsgUpdateRegion>(body, bodyLen, c.ncP, &m)) != E_OK)
    return E_INVAL;
  if (old)
    m.poolId = 0;
  int n = m.nRegions;
  if (n < 0 || n > AllocMsgMaxRegions)
    return E_INVAL;
  if (!c.room(static_cast<int>(sizeof(allocReplyUpdateRegion))))
    return E_INVAL;

  // Every entry is walked by its own disk count; all of them must lie in
  // the body before any is used.
  AllocUpdateEntry entries[AllocMsgMaxRegions];
  int maxDisks = bodyLen / static_cast<int>(sizeof(freeInfoPerDisk)) + 1;
  freeInfoPerDisk *disks = new (std::nothrow) freeInfoPerDisk[static_cast<size_t>(maxDisks)];
  allocReplyUpdateRegion *r = new (std::nothrow) allocReplyUpdateRegion;
  if (disks == nullptr || r == nullptr)
  {
    delete[] disks;
    delete r;
    return E_NOMEM;
  }
  Errno err = E_OK;
  int off = fixed, nDisks = 0;
  for (int i = 0; i < n && err == E_OK; i++)
  {
    // The record and its per-disk entries, all within the body.
    rpc_allocMsgUpdateRegionData v(body + off, static_cast<uint32_t>(bodyLen - off));
    err = v.cnvmsg(c.ncP);
    if (err == E_OK)
      err = v.elements(disks + nDisks, maxDisks - nDisks);
    if (err != E_OK)
      break;
    allocMsgUpdateRegionData d = v.fixed();
    off += static_cast<int>(sizeof d);
    setciAllocRegionInfo(&d.info, c.ncP);
    entries[i] = {d.info, d.nDisksFreeInfo, disks + nDisks};
    nDisks += d.nDisksFreeInfo;
    off += d.nDisksFreeInfo * static_cast<int>(sizeof(freeInfoPerDisk));
  }
  if (err == E_OK)
  {
    memset(static_cast<void *>(r), 0, sizeof *r);
    startReply(&r->hdr, type);
    r->hdr.pad = n;
    if (c.tooOld(type))
      r->hdr.err = E_INVAL;
    else
      r->hdr.err = c.svcP->updateRegion(c.amP, c.sender, t, type, m.poolId, m.cStatus, n, m.nDisksInMsg, entries,
                                        r->regErr, &r->mStatus, &r->hdr.amTime);
    r->hdr.msgLength = 88 + 4 * n;
    c.append(r, r->hdr.msgLength);
  }
  else
    err = E_INVAL;
  delete[] disks;
  delete r;
  return err;
}

Errno requestFreeInfo(Call &c, int type, AMTime t, char *body, int bodyLen)
{
  allocMsgRequestFreeSpace m;
  if ((type == allocMsgTypeOldRequestFreeSpace ? readFixed<rpc_allocMsgOldRequestFreeSpace>(body, bodyLen, c.ncP, &m)
                                               : readFixed<rpc_allocMsgRequestFreeSpace>(body, bodyLen, c.ncP, &m)) !=
      E_OK)
    return E_INVAL;
  if (type == allocMsgTypeOldRequestFreeSpace)
    m.poolId = -2;  // every pool
  const int fixed = static_cast<int>(sizeof(allocReplyRequestFreeSpace));
  if (!c.room(fixed + static_cast<int>(sizeof(freeInfoPerDisk))))
    return E_INVAL;
  allocReplyRequestFreeSpace r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  startReply(&r.hdr, type);
  int n = 0;
  freeInfoPerDisk *disks = nullptr;
  if (c.tooOld(type))
    r.hdr.err = E_INVAL;
  else
  {
    int maxDisks = (AllocReplyBufLen - c.used - fixed) / static_cast<int>(sizeof(freeInfoPerDisk));
    disks = new (std::nothrow) freeInfoPerDisk[static_cast<size_t>(maxDisks)];
    if (disks == nullptr)
      return E_NOMEM;
    int32_t nBroken = 0;
    r.hdr.err = c.svcP->requestFreeInfo(c.amP, c.sender, t, m.poolId, m.acceptCached != 0, maxDisks, disks, &n,
                                        &nBroken, &r.completed, &r.hdr.amTime);
    // More disks than one call's replies can carry: no reply rather than
    // a cut one.
    if (n < 0 || n > maxDisks)
    {
      delete[] disks;
      return E_INVAL;
    }
    r.hdr.pad = nBroken;
  }
  r.nDisks = n;
  r.hdr.msgLength = fixed + 16 * n;
  memcpy(c.buf + c.used, &r, sizeof r);
  if (n > 0)
    memcpy(c.buf + c.used + fixed, disks, static_cast<size_t>(n) * sizeof(freeInfoPerDisk));
  c.used += r.hdr.msgLength;
  delete[] disks;
  return E_OK;
}

Errno requestOwnership(Call &c, int type, AMTime t, char *body, int bodyLen)
{
  bool old = type == allocMsgTypeOldRequestOwnership;
  allocMsgRequestOwnership m;
  if ((old ? readFixed<rpc_allocMsgOldRequestOwnership>(body, bodyLen, c.ncP, &m)
           : readFixed<rpc_allocMsgRequestOwnership>(body, bodyLen, c.ncP, &m)) != E_OK)
    return E_INVAL;
  if (old)
    m.poolId = 0;
  if (!c.room(static_cast<int>(sizeof(allocReplyRequestOwnership))))
    return E_INVAL;
  allocReplyRequestOwnership r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  startReply(&r.hdr, type);
  if (c.tooOld(type))
    r.hdr.err = E_INVAL;
  else
    r.hdr.err = c.svcP->requestOwnership(c.amP, c.sender, t, m.poolId, m.regionId, m.force != 0, &r.region,
                                         &r.hdr.amTime);
  r.hdr.msgLength = static_cast<int32_t>(sizeof r);
  c.append(&r, r.hdr.msgLength);
  return E_OK;
}

Errno updateISegment(Call &c, int type, AMTime t, char *body, int bodyLen)
{
  // Inode figures ride only behind a region update.
  if (!isUpdateType(c.prevType))
    return refuse(c, type);
  if (bodyLen < 0)
    return E_INVAL;
  rpc_allocMsgUpdateISegment v(body, static_cast<uint32_t>(bodyLen));
  if (v.cnvmsg(c.ncP) != E_OK)
    return E_INVAL;
  allocMsgUpdateISegment m = v.fixed();
  if (m.nSegments < 0 || !v.arrayFits(sizeof m, sizeof(InodeSegmentInfo), m.nSegments))
    return E_INVAL;
  if (!c.room(AllocReplyShortLen))
    return E_INVAL;
  InodeSegmentInfo *segs = new (std::nothrow) InodeSegmentInfo[static_cast<size_t>(m.nSegments) + 1];
  if (segs == nullptr)
    return E_NOMEM;
  Errno err = v.elements(segs, m.nSegments);
  LOGASSERT(err == E_OK);
  allocReplyGeneric r;
  startReply(&r, type);
  r.err = c.svcP->updateISegment(c.amP, c.sender, t, m.nSegments, segs, &r.amTime);
  c.append(&r, AllocReplyShortLen);
  delete[] segs;
  return E_OK;
}

Errno closeCursor(Call &c, int type, AMTime t, char *body, int bodyLen)
{
  allocMsgCloseCursor m;
  if (readFixed<rpc_allocMsgCloseCursor>(body, bodyLen, c.ncP, &m) != E_OK)
    return E_INVAL;
  if (!c.room(AllocReplyShortLen))
    return E_INVAL;
  allocReplyGeneric r;
  startReply(&r, type);
  r.err = c.svcP->closeCursor(c.amP, c.sender, t, m.cursorId, m.keepAccess != 0, &r.amTime);
  c.append(&r, AllocReplyShortLen);
  return E_OK;
}

// One message: E_OK with its reply appended, else the call ends with the
// error and no reply data.
Errno handleOne(Call &c, const allocMsgHeader &h, char *body, int bodyLen)
{
  switch (h.msgType)
  {
    case allocMsgTypeOldRequestRegion:
    case allocMsgTypeRequestRegion:
      return requestRegion(c, h.msgType, h.amTime, body, bodyLen);
    case allocMsgTypeOldQueryRegion:
    case allocMsgTypeQueryRegion:
      return queryRegions(c, h.msgType, h.amTime, body, bodyLen);
    case allocMsgTypeOldUpdateRegion:
    case allocMsgTypeOldDeclareRegion:
    case allocMsgTypeOldRelinquishRegion:
    case allocMsgTypeUpdateRegion:
    case allocMsgTypeDeclareRegion:
    case allocMsgTypeRelinquishRegion:
      return updateRegion(c, h.msgType, h.amTime, body, bodyLen);
    case allocMsgTypeOldRequestFreeSpace:
    case allocMsgTypeRequestFreeSpace:
      return requestFreeInfo(c, h.msgType, h.amTime, body, bodyLen);
    case allocMsgTypeOldRequestOwnership:
    case allocMsgTypeRequestOwnership:
      return requestOwnership(c, h.msgType, h.amTime, body, bodyLen);
    case allocMsgTypeUpdateISegment:
      return updateISegment(c, h.msgType, h.amTime, body, bodyLen);
    case allocMsgTypeCloseCursor:
      return closeCursor(c, h.msgType, h.amTime, body, bodyLen);
    default:
      return refuse(c, h.msgType);
  }
}

Errno walkMessages(Call &c, char *dataP, int len)
{
  int off = static_cast<int>(sizeof(DiskUID));
  while (len - off >= HdrLen)
  {
    allocMsgHeader h;
    Errno err = readFixed<rpc_allocMsgGeneric>(dataP + off, len - off, c.ncP, &h);
    LOGASSERT(err == E_OK);
    if (h.msgLength < HdrLen || h.msgLength > len - off)
      return E_INVAL;
    err = handleOne(c, h, dataP + off + HdrLen, h.msgLength - HdrLen);
    if (err != E_OK)
      return err;
    c.prevType = h.msgType;
    off += h.msgLength;
  }
  // A partial header at the end ends the call.
  return E_OK;
}

int payloadLen(const RpcContext *rctxP, const char *dataP)
{
  return dataP == nullptr ? 0 : static_cast<int>(rctxP->msgP->msg_len);
}

AllocMgrService defaultService;

}  // namespace

Errno allocMgrHandleCall(AllocMgrService *svcP, RpcContext *rctxP, char *dataP)
{
  int len = payloadLen(rctxP, dataP);
  if (len < static_cast<int>(sizeof(DiskUID)))
    return E_INVAL;
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);  // an identifier, compared as stored

  StripeGroup *sgP = nullptr;
  Errno err = svcP->useStripeGroup(uid, &sgP);
  if (err != E_OK)
    return err;
  int callType = rctxP->msgP->msg_type;
  int level = callType >= allocMsgTypeUpdateRegion && callType <= allocMsgTypeRelinquishRegion ? 7 : 6;
  err = svcP->opStart(sgP, level);
  if (err != E_OK)
  {
    svcP->endUseStripeGroup(sgP);
    return err;
  }
  AllocManager *amP = nullptr;
  if (!svcP->servesAllocation(sgP))
    err = E_NOTREADY;
  if (err == E_OK)
    err = svcP->checkMember(sgP, rctxP->sender);
  if (err == E_OK)
    err = svcP->accessManager(sgP, &amP);
  if (err == E_OK)
  {
    char *buf = new (std::nothrow) char[AllocReplyBufLen];
    if (buf == nullptr)
      err = E_NOMEM;
    else
    {
      Call c = {svcP, rctxP, rctxP->ncP, sgP, amP, rctxP->sender.addr, svcP->formatVersion(sgP), buf, 0, -1};
      err = walkMessages(c, dataP, len);
      if (err == E_OK)
        svcP->sendReply(rctxP, buf, c.used);
      delete[] buf;
    }
    svcP->releaseManager(sgP, amP);
  }
  svcP->opEnd(sgP, level);
  svcP->endUseStripeGroup(sgP);
  return err;
}

Errno AllocManagerHandleMsg(RpcContext *rctxP, char *dataP)
{
  return allocMgrHandleCall(&defaultService, rctxP, dataP);
}

// ---- Relays

Errno allocRelayCall(AllocMgrService *svcP, RpcContext *rctxP, char *dataP)
{
  const NodeChar *ncP = rctxP->ncP;
  int len = payloadLen(rctxP, dataP);
  const int lead = static_cast<int>(AllocRelayHdrOff);
  if (len < lead + HdrLen)
    return E_INVAL;
  NodeAddr owner;
  memcpy(&owner, dataP, sizeof owner);
  if (allocPeerSwapped(ncP))
    cnvInt32(reinterpret_cast<int32_t *>(&owner));
  owner = rewriteNodeAddr(owner, ncP);

  // The inner message in this node's byte order: DiskUID, header, body.
  allocMsgHeader h;
  Errno err = decodeAllocRecord(dataP + lead, len - lead, HdrLen, ncP, &h, cnvAllocMsgHeader);
  LOGASSERT(err == E_OK);
  int innerType = rctxP->msgP->msg_type == allocMsgRelayDealloc ? allocMsgTypeDeallocBlock : allocMsgTypeAllocBlock;
  if (h.msgType != innerType || h.msgLength < HdrLen || h.msgLength > len - lead)
    return E_INVAL;
  const char *body = dataP + lead + HdrLen;
  int bodyLen = h.msgLength - HdrLen;

  allocMsgAllocBlock alloc;
  allocMsgDeallocBlock dealloc;
  const void *fixedP;
  int fixedLen;
  int nElems = 0;
  if (innerType == allocMsgTypeAllocBlock)
  {
    fixedP = &alloc;
    fixedLen = static_cast<int>(sizeof alloc);
    if (decodeAllocRecord(body, bodyLen, fixedLen, ncP, &alloc, cnvallocMsgAllocBlock) != E_OK)
      return E_INVAL;
  }
  else
  {
    fixedP = &dealloc;
    fixedLen = static_cast<int>(sizeof dealloc);
    if (decodeAllocRecord(body, bodyLen, fixedLen, ncP, &dealloc, cnvallocMsgDeallocBlock) != E_OK)
      return E_INVAL;
    nElems = dealloc.nElements;
    int maxN = (bodyLen - fixedLen) / static_cast<int>(sizeof(deallocFuncshipElement));
    if (nElems < 0 || nElems > maxN)
      return E_INVAL;
  }
  const int uidLen = static_cast<int>(sizeof(DiskUID));
  int elemsLen = nElems * static_cast<int>(sizeof(deallocFuncshipElement));
  int outLen = uidLen + HdrLen + fixedLen + elemsLen;
  char *out = new (std::nothrow) char[static_cast<size_t>(outLen)];
  deallocFuncshipElement *elems = new (std::nothrow) deallocFuncshipElement[static_cast<size_t>(nElems) + 1];
  if (out == nullptr || elems == nullptr)
  {
    delete[] out;
    delete[] elems;
    return E_NOMEM;
  }
  err = decodeAllocArray(body + fixedLen, bodyLen - fixedLen, nElems, nElems, ncP, elems, cnvdeallocFuncshipElement);
  LOGASSERT(err == E_OK);
  h.msgLength = outLen - uidLen;
  memcpy(out, dataP + sizeof(NodeAddr), static_cast<size_t>(uidLen));
  memcpy(out + uidLen, &h, static_cast<size_t>(HdrLen));
  memcpy(out + uidLen + HdrLen, fixedP, static_cast<size_t>(fixedLen));
  if (elemsLen > 0)
    memcpy(out + uidLen + HdrLen + fixedLen, elems, static_cast<size_t>(elemsLen));
  delete[] elems;

  QxcReply reply;
  reply.clear();
  reply.peer = nullptr;
  int failures = svcP->sendToOwner(rctxP->ccP, owner, innerType, out, outLen, &reply);
  delete[] out;
  if (failures != 0 || reply.status != QxcReply::success)
  {
    if (reply.status == QxcReply::handler_error && reply.err != E_OK)
      return reply.err;
    return E_NODE_FAILED;
  }
  // The owner's reply, in this node's byte order, becomes the relay's.
  err = E_INVAL;
  if (reply.reply_data != nullptr && reply.reply_len >= 20)
  {
    allocReplyGeneric r;
    err = decodeAllocRecord(reply.reply_data, reply.reply_len, 20, reply.peer, &r, cnvAllocReplyGeneric);
    LOGASSERT(err == E_OK);
    memcpy(reply.reply_data, &r, 20);
    err = r.err;
    if (err == E_OK)
      svcP->sendReply(rctxP, reply.reply_data, reply.reply_len);
  }
  svcP->freeReply(&reply);
  return err;
}

Errno AllocClientHandleRelayDeallocMsg(RpcContext *rctxP, char *dataP)
{
  return allocRelayCall(&defaultService, rctxP, dataP);
}

Errno AllocClientHandleRelayAllocMsg(RpcContext *rctxP, char *dataP)
{
  return allocRelayCall(&defaultService, rctxP, dataP);
}

// ---- What exists of the service

Errno AllocMgrService::useStripeGroup(const DiskUID &uid, StripeGroup **sgPP)
{
  return StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, 0, -1);
}

void AllocMgrService::endUseStripeGroup(StripeGroup *sgP)
{
  sgP->EndUse();
}

bool AllocMgrService::servesAllocation(StripeGroup *sgP)
{
  return sgP->allocSetP.get() != nullptr && sgP->allocManagerP.get() != nullptr;
}

int AllocMgrService::formatVersion(StripeGroup *sgP)
{
  return sgP->sgDesc.curFmtVersion;
}

void AllocMgrService::sendReply(RpcContext *rctxP, const char *dataP, int len)
{
  qxcSendReplyVa(rctxP, nullptr, len, dataP, QXC_PL_END);
}

int AllocMgrService::sendToOwner(ClusterConfiguration *ccP, NodeAddr owner, int msgType, const char *dataP, int len,
                                 QxcReply *replyP)
{
  return qxcSendVa(ccP, QXC_SVC(AllocMsgService, AllocMsgVersion), msgType, 1, &owner, replyP, nullptr, len, dataP,
                   QXC_PL_END);
}

void AllocMgrService::freeReply(QxcReply *replyP)
{
  qxcFreeReplyData(1, replyP);
}
