// Revoke messages at a holder (see RevokeReq.h): each becomes a RevokeReq
// on its domain's list and goes to the lock manager, which answers it once
// the local locks allow the token to be lowered.
#include "qx/tm/RevokeReq.h"

#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

// The number of the grant a revoke takes back from node `me`, from the
// message's `count` entries at `entriesP` (unaligned): false when none
// names the node, or its number is 0.
bool ownGrant(const char *entriesP, int count, int16_t me, int64_t *seqP)
{
  for (int i = 0; i < count; i++)
  {
    revokeEntry e;
    memcpy(&e, entriesP + sizeof(revokeEntry) * static_cast<size_t>(i), sizeof e);
    if (e.node == me)
    {
      *seqP = e.seqNum;
      return e.seqNum != 0;
    }
  }
  return false;
}

int32_t revokeMsgCounter = 0;

int answer(char *replyP, Errno code)
{
  ReturnableObject ro = {code, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
  return ro.roExport(replyP);
}

void dispose(RevokeReq *rrP)
{
  if (rrP->tcP != nullptr)
    rrP->Remove(rrP->tcP);
  free(rrP);
}

}  // namespace

RpcContext RevokeReq::context()
{
  RpcContext c;
  c.msgP = &header;
  c.sender = incarnation;
  c.ncP = &peer;
  c.ccP = cluster;
  c.replied = 0;
  return c;
}

void RevokeReq::Insert(TokenClass *tcP)
{
  tcP->tcLock();
  prev = nullptr;
  next = static_cast<RevokeReq *>(tcP->tcRevokeReqListP);
  if (next != nullptr)
    next->prev = this;
  tcP->tcRevokeReqListP = this;
  tcP->tcUnlock();
  TRACE_X(TRACE_tm, 3, 0x36126001, "RevokeReq::Insert 0x%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

RevokeReq *RevokeReq::RemoveNext(TokenClass *tcP)
{
  RevokeReq *n = next;
  if (next != nullptr)
    next->prev = prev;
  if (prev != nullptr)
    prev->next = next;
  else if (tcP->tcRevokeReqListP == this)
    tcP->tcRevokeReqListP = next;
  next = prev = nullptr;
  TRACE_X(TRACE_tm, 3, 0x36126002, "RevokeReq::Remove 0x%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  return n;
}

void RevokeReq::Remove(TokenClass *tcP)
{
  tcP->tcLock();
  (void)RemoveNext(tcP);
  tcP->tcUnlock();
}

void RevokeReq::dprint() const
{
  dprintf("         RevokeReq 0x%lX Mode %s Flags 0x%X rc %d\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), lockmode_tostring(mode), flags, rc);
  dprintf("           msg type %d from 0x%08X id %u\n", header.msg_type, incarnation.addr.value(), header.msg_id);
}

void RevokeReq::dprintList() const
{
  for (const RevokeReq *p = this; p != nullptr; p = p->next)
    p->dprint();
}

void replyRevokeReq(RevokeReq *rrP, Errno err)
{
  if (err == E_PANIC && rrP->tcP != nullptr && rrP->tcP->tcRecoveryState != DOMAIN_DISABLED)
  {
    // Withheld: the revoking node learns the outcome through recovery, and
    // the domain's teardown discards the request.
    rrP->rc = E_PANIC;
    return;
  }
  // Once the domain is disabled the revoke is answered as the withheld
  // ones were at the disable: 5 makes the revoking node try again until
  // the servers no longer list this node's holdings, where 666 would
  // fail its operation with a stale file handle.
  RpcContext c = rrP->context();
  int32_t code = err == E_PANIC ? 5 : err;
  qxcSendReplyVa(&c, nullptr, 4, &code, QXC_PL_END);
  dispose(rrP);
}

void answerWithheldRevokes(TokenClass *tcP)
{
  RevokeReq *rrP = static_cast<RevokeReq *>(tcP->tcRevokeReqListP);
  while (rrP != nullptr)
  {
    RevokeReq *nextP = rrP->next;
    if (rrP->rc == E_PANIC)
    {
      RpcContext c = rrP->context();
      int32_t code = 5;
      qxcSendReplyVa(&c, nullptr, 4, &code, QXC_PL_END);
      dispose(rrP);
    }
    rrP = nextP;
  }
}

void revokeReplySeq(RevokeReq *rrP, const ReturnableSeq *rsP)
{
  char buf[RS_WIRE];
  int n = rsP->rsExport(buf);
  RpcContext c = rrP->context();
  qxcSendReplyVa(&c, nullptr, n, buf, QXC_PL_END);
  dispose(rrP);
}

int HandleRevokeRequest(RpcContext *ctxP, char *dataP, int len, char *replyP)
{
  Request req;
  memcpy(&req, dataP, sizeof req);
  DiskUID uid;
  memcpy(uid.word, req.id.key.w, sizeof uid.word);
  if (!revokeRequestFits(req, len))
  {
    __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
    return answer(replyP, E_INVAL);
  }
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return answer(replyP, 2);
  StripeGroup *sg = tcP->sgP.get();
  tcP->tcClientStats.revokes++;
  // The number of the grant the revoke takes back: this node's entry, or
  // the header's when the message has none.
  int64_t seq = req.seqNum;
  if (req.count > 0 && !ownGrant(dataP + sizeof(Request), req.count, tcP->getnodeid(), &seq))
  {
    // A peer that names no grant of this node is not trusted.
    tcP->tcClientStats.badRevokes++;
    tcReleaseSlot(tcP);
    return answer(replyP, E_INVAL);
  }
  if (seq == 0)
  {
    tcP->tcClientStats.badRevokes++;
    tcReleaseSlot(tcP);
    return answer(replyP, E_INVAL);
  }
  auto *rrP = static_cast<RevokeReq *>(calloc(1, sizeof(RevokeReq)));
  if (rrP == nullptr)
  {
    tcReleaseSlot(tcP);
    return answer(replyP, E_NOMEM);
  }
  rrP->Insert(tcP);
  rrP->header = *ctxP->msgP;
  rrP->incarnation = ctxP->sender;
  if (ctxP->ncP != nullptr)
    rrP->peer = *ctxP->ncP;
  rrP->cluster = ctxP->ccP;
  rrP->mode = static_cast<uint8_t>(req.mode & 0xFF);
  rrP->rc = E_OK;
  rrP->flags = static_cast<int32_t>(req.flags);
  rrP->sgP = sg;
  rrP->tcP = tcP;

  RevokeMsg m;
  m.revokeReqP = rrP;
  m.tcP = tcP;
  m.id = req.id;
  m.reqAddr = tcP->id2NodeAddr(req.node);
  m.fromAddr = ctxP->sender.addr;
  m.mode = req.mode;
  m.msgNum = __atomic_fetch_add(&revokeMsgCounter, 1, __ATOMIC_RELAXED);
  m.flags = static_cast<int32_t>(req.flags);
  m.revSeqNum = seq;
  tcReleaseSlot(tcP);
  TokenRevokeHandler(&m);
  return -1;
}

void revokeReplyRange(RevokeReq *rrP, const ReturnableRangeRevoke *rrrP)
{
  char buf[RRR_WIRE];
  int n = rrrP->rrrExport(buf);
  RpcContext c = rrP->context();
  qxcSendReplyVa(&c, nullptr, n, buf, QXC_PL_END);
  dispose(rrP);
}

int HandleRangeRevoke(RpcContext *ctxP, char *dataP, int len, char *replyP)
{
  RangeRequest req;
  memcpy(&req, dataP, sizeof req);
  const Request &r = req.request;
  DiskUID uid;
  memcpy(uid.word, r.id.key.w, sizeof uid.word);
  if (!rangeRevokeRequestFits(req, len))
  {
    __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
    return answer(replyP, E_INVAL);
  }
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return answer(replyP, 2);
  StripeGroup *sg = tcP->sgP.get();
  tcP->tcClientStats.revokes++;
  // The number of the grant the revoke takes back: this node's entry, or
  // the header's when the message has none (one holder at a time).
  int64_t seq = r.seqNum;
  if (r.count > 0 && !ownGrant(dataP + sizeof(RangeRequest), r.count, tcP->getnodeid(), &seq))
  {
    // A peer that names no grant of this node is not trusted.
    tcP->tcClientStats.badRevokes++;
    tcReleaseSlot(tcP);
    return answer(replyP, E_INVAL);
  }
  auto *rrP = static_cast<RevokeReq *>(calloc(1, sizeof(RevokeReq)));
  if (rrP == nullptr)
  {
    tcReleaseSlot(tcP);
    return answer(replyP, E_NOMEM);
  }
  rrP->Insert(tcP);
  rrP->header = *ctxP->msgP;
  rrP->incarnation = ctxP->sender;
  if (ctxP->ncP != nullptr)
    rrP->peer = *ctxP->ncP;
  rrP->cluster = ctxP->ccP;
  rrP->mode = static_cast<uint8_t>(r.mode & 0xFF);
  rrP->rc = E_OK;
  rrP->flags = static_cast<int32_t>(r.flags);
  rrP->sgP = sg;
  rrP->tcP = tcP;

  static int32_t rangeRevokeMsgCounter = 0;
  RangeRevokeMsg m;
  m.m.revokeReqP = rrP;
  m.m.tcP = tcP;
  m.m.id = r.id;
  m.m.reqAddr = tcP->id2NodeAddr(r.node);
  m.m.fromAddr = ctxP->sender.addr;
  m.m.mode = r.mode;
  m.m.msgNum = __atomic_fetch_add(&rangeRevokeMsgCounter, 1, __ATOMIC_RELAXED);
  m.m.flags = static_cast<int32_t>(r.flags);
  m.m.revSeqNum = seq;
  m.required = req.range;
  m.desired = req.desRange;
  memcpy(m.data, req.callerData, sizeof m.data);
  tcReleaseSlot(tcP);
  RangeRevokeHandler(&m);
  return -1;
}
