// Handling received messages and sending replies (see qxcRecv.h).
#include "qx/classes/qxcomm/qxcRecv.h"

#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/MsgRecord.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/classes/qxcomm/qxcWait.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

uint32_t qxcRepliesUnwaited;
uint32_t qxcRepliesBadService;

namespace {

TriggerPoint messageHandlerDelay("MessageHandlerDelay", "Add short delay in message handlers");

void initContext(RpcContext *rctxP, ClusterConfiguration *ccP, QxcMsgHeader *hdrP, NodeIncarnation sender,
                 const NodeChar *ncP)
{
  rctxP->msgP = hdrP;
  rctxP->sender = sender;
  rctxP->ncP = ncP;
  rctxP->ccP = ccP;
  rctxP->replied = 0;
}

// Dispatches through the registry and checks the reply contract.
[[nodiscard]] Errno dispatch(RpcContext *rctxP, MsgDataBuf *bufP, Errno *errP)
{
  char *dataP = rctxP->msgP->msg_len != 0 ? bufP->dataP : nullptr;
  *errP = E_OK;
  Errno e = services->handleMsg(rctxP, dataP, errP);
  LOGASSERT_TEXT((e == E_OK && *errP == E_OK) == (rctxP->replied != 0),
                 "(e == E_OK && err == E_OK) == rctx.replied");
  if (*errP == E_NO_REPLY || *errP == E_REPLY_LATER)
    *errP = E_OK;
  return e;
}

// The flags of a received message's type; a service number beyond the
// registry (a peer's word) has none, and its dispatch answers 62.
uint32_t receivedFlags(const QxcMsgHeader *hdrP)
{
  return qxcReceivedFlags(hdrP);
}

// A reply that no request of this node waits for, or one for a service
// this daemon does not have: dropped and counted.
void dropReply(const QxcMsgHeader *hdrP)
{
  if (hdrP->service >= MAX_SERVICES)
    __atomic_add_fetch(&qxcRepliesBadService, 1, __ATOMIC_RELAXED);
  else
    __atomic_add_fetch(&qxcRepliesUnwaited, 1, __ATOMIC_RELAXED);
}

bool senderFailed(const RpcContext *rctxP)
{
  return (receivedFlags(rctxP->msgP) & QXC_FROM_FAILED_NODE) == 0 && rctxP->sender.hasFailed(rctxP->ccP);
}

// A reply header for the context's message.
void replyHeader(const RpcContext *rctxP, QxcMsgHeader *h, int type, uint16_t flag, uint32_t len)
{
  const QxcMsgHeader *req = rctxP->msgP;
  h->magic = QXCOMM_MAGIC;
  h->service = req->service;
  h->version = req->version;
  h->sender = nodeTable().myAddr(rctxP->ccP);
  h->msg_id = req->msg_id;
  h->rsvd16 = 0;
  h->msg_type = static_cast<uint8_t>(type);
  h->replyBufFlag = flag;
  h->msg_len = len;
  h->groupSeq = 0;
  h->rsvd28 = 0;
}

bool toSelf(const RpcContext *rctxP)
{
  return rctxP->msgP->sender == nodeTable().myAddr(rctxP->ccP);
}

// Applies a reply to a request this node sent itself.
void applyLocally(RpcContext *rctxP, const QxcMsgHeader *h, MsgDataBuf *bufP)
{
  NodeIncarnation self;
  self.init(rctxP->ccP, nodeTable().myAddr(rctxP->ccP));
  // A reply nobody waits for any more is dropped.
  (void)pending->HandleReply(h, bufP, self, myNodeCharIn(rctxP->ccP));
}

}  // namespace

Errno ServiceRegister::handleMsg(RpcContext *rctxP, char *dataP, Errno *errP) const
{
  const QxcMsgHeader *hdrP = rctxP->msgP;
  int type = hdrP->msg_type;
  if (type == MSGT_GETDATA)
  {
    *errP = getDataHandler(rctxP, dataP);
    return E_OK;
  }
  if (type > MSGT_LAST_ORDINARY)
    return E_BAD_MSG_TYPE;
  const ServiceRegister::ServiceRecord *recP = newest(hdrP->service);
  while (recP != nullptr && recP->version != hdrP->version)
    recP = recP->next;
  if (recP == nullptr)
    return E_BAD_SERVICE;
  if (type >= recP->nTypes || recP->table[type].handler == nullptr)
    return E_BAD_MSG_TYPE;
  *errP = recP->table[type].handler(rctxP, dataP);
  return E_OK;
}

[[nodiscard]] Errno qxcDecodeHeader(QxcMsgHeader *h, bool otherByteOrder)
{
  if (otherByteOrder)
  {
    h->magic = ByteSwap32(h->magic);
    h->service = ByteSwap16(h->service);
    h->version = ByteSwap16(h->version);
    h->msg_id = ByteSwap32(h->msg_id);
    h->replyBufFlag = ByteSwap16(h->replyBufFlag);
    h->msg_len = ByteSwap32(h->msg_len);
    h->groupSeq = ByteSwap32(h->groupSeq);
  }
  if (h->magic != QXCOMM_MAGIC)
    return E_BADMSG;
  if (h->msg_len > MAX_MSG_LEN)
    return E_MSGSIZE;
  return E_OK;
}

void qxcHandleMsg(ClusterConfiguration *ccP, QxcMsgHeader *hdrP, MsgDataBuf *bufP, NodeIncarnation sender,
                  const NodeChar *ncP)
{
  // Replies are applied on the receiver thread; one that gets here
  // anyway came from a peer and is nobody's.
  if (MSGT_IS_REPLY(hdrP->msg_type))
  {
    dropReply(hdrP);
    return;
  }
  RpcContext rctx;
  initContext(&rctx, ccP, hdrP, sender, ncP);
  if (messageHandlerDelay.goesOff())
    Thread::delayFor(HiResTime(1, 0), WaitHandlerDelay, "message handler trigger delay");
  Errno result;
  if (senderFailed(&rctx))
    result = E_STALE_INCARNATION;
  else
  {
    // The worker carries the handler's name while it runs.
    Thread *thP = Thread::currentThP();
    ThreadName oldName = thP != nullptr ? thP->name : 0;
    if (thP != nullptr)
      Thread::changeThName(thP, FirstMsgHandlerThread + qxcMsgCode(hdrP->service, hdrP->msg_type));
    Errno err;
    Errno e = dispatch(&rctx, bufP, &err);
    if (thP != nullptr)
      Thread::changeThName(thP, oldName);
    result = e != E_OK ? e : err;
  }
  if (result != E_OK)
    qxcErrorReply(&rctx, result, 0);
}

[[nodiscard]] Errno qxcHandleMsgDirectly(ClusterConfiguration *ccP, QxcMsgHeader *hdrP, MsgDataBuf *bufP,
                           NodeIncarnation sender, const NodeChar *ncP)
{
  RpcContext rctx;
  initContext(&rctx, ccP, hdrP, sender, ncP);
  if (MSGT_IS_REPLY(hdrP->msg_type))
  {
    if (hdrP->service >= MAX_SERVICES || pending->HandleReply(hdrP, bufP, sender, ncP) == E_NOENT)
      dropReply(hdrP);
    return E_OK;
  }
  LOGASSERT_TEXT((receivedFlags(hdrP) & QXC_HANDLE_DIRECTLY) != 0, "handlerFlags & 0x01");
  if (senderFailed(&rctx))
    return E_STALE_INCARNATION;
  Errno err;
  Errno e = dispatch(&rctx, bufP, &err);
  return e != E_OK ? e : err;
}

void qxcSendReplyVa(RpcContext *rctxP, HiResTime *timeoutP, ...)
{
  va_list ap;
  va_start(ap, timeoutP);
  qxcSendReplyInternal(rctxP, timeoutP, ap);
  va_end(ap);
}

void qxcSendReplyInternal(RpcContext *rctxP, HiResTime *timeoutP, va_list ap)
{
  struct
  {
    QxcMsgHeader hdr;
    char copyArea[MSG_COPY_AREA];
  } r;
  struct iovec iov[1 + QXC_MAX_PIECES];
  int iovCount, low, limit;
  iov[0].iov_base = &r.hdr;
  iov[0].iov_len = sizeof r.hdr;
  int total = qxcBuildIov(ap, iov, &iovCount, &low, &limit);
  replyHeader(rctxP, &r.hdr, MSGT_REPLY, rctxP->msgP->replyBufFlag & QXC_REPLY_BUF_FLAG,
              static_cast<uint32_t>(total));

  if (toSelf(rctxP))
  {
    // A version window without this daemon delivers nothing; the request
    // then stays pending.
    if (low <= QXC_DAEMON_VERSION && limit > QXC_DAEMON_VERSION)
    {
      MsgDataBuf buf;
      Errno err = buf.allocBuf(&r.hdr);
      if (err != E_OK)
      {
        // Longer than any message may be.
        qxcErrorReply(rctxP, err, 1);
        rctxP->replied = 1;
        return;
      }
      char *p = buf.dataP;
      for (int i = 1; i < iovCount; i++)
      {
        memcpy(p, iov[i].iov_base, iov[i].iov_len);
        p += iov[i].iov_len;
      }
      applyLocally(rctxP, &r.hdr, &buf);
    }
  }
  else
  {
    char *heapP = nullptr;
    fixIov(iov, iovCount, r.copyArea, MSG_COPY_AREA, total, &heapP);
    llcCalls.sendMsg(rctxP->ccP, rctxP->msgP->sender, iov, iovCount, low, limit, timeoutP);
    free(heapP);
  }
  rctxP->replied = 1;
}

void qxcErrorReply(RpcContext *rctxP, Errno code, int internal)
{
  struct
  {
    QxcMsgHeader hdr;
    int32_t code;
  } msg;
  static_assert(sizeof msg == 36);
  replyHeader(rctxP, &msg.hdr, internal ? MSGT_INTERNAL_ERROR : MSGT_HANDLER_ERROR, 0, sizeof msg.code);
  msg.code = code;
  if (toSelf(rctxP))
  {
    MsgDataBuf buf;
    buf.dataP = static_cast<char *>(qxcAllocRetry(sizeof msg.code, WaitAllocBuf,
                                                  "MsgDataBuf::allocBuf waiting for memory"));
    buf.toBeFreed = 1;
    memcpy(buf.dataP, &msg.code, sizeof msg.code);
    applyLocally(rctxP, &msg.hdr, &buf);
    return;
  }
  struct iovec iov = {&msg, sizeof msg};
  llcCalls.sendMsg(rctxP->ccP, rctxP->msgP->sender, &iov, 1, QXC_LOWEST_VERSION, QXC_VERSION_LIMIT, nullptr);
}
