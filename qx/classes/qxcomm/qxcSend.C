// Sending remote procedure calls (see qxcSend.h).
#include "qx/classes/qxcomm/qxcSend.h"

#include "qx/classes/qxcomm/TcpConnReceiver.h"

#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/MsgRecord.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/qxcWait.h"
#include "qx/tasking/Thread.h"

namespace {

void addPiece(struct iovec *iov, int *iovCountP, const void *p, int len, int *totalP)
{
  if (len <= 0)
    return;
  LOGASSERT_TEXT(*iovCountP < 1 + QXC_MAX_PIECES, "iovCount < (1 + 10)");
  iov[*iovCountP].iov_base = const_cast<void *>(p);
  iov[*iovCountP].iov_len = static_cast<size_t>(len);
  (*iovCountP)++;
  *totalP += len;
}

void clearReplies(int n, QxcReply *replies)
{
  for (int i = 0; i < n; i++)
    replies[i].clear();
}

// Shows, while a caller waits for replies, what it waits for.
class ReplyWait
{
 public:
  ReplyWait(const MsgRecord *recP) : thP(Thread::currentThP())
  {
    if (thP == nullptr)
      return;
    thP->waitingFor = qxcMsgName(recP->hdr.service, recP->hdr.msg_type);
    if (recP->n_dest == 1)
    {
      thP->waitNode = recP->destP[0];
      thP->prevWaitKind = thP->waitKind;
      thP->waitKind = Thread::waitKindNode;
    }
  }
  ~ReplyWait()
  {
    if (thP == nullptr)
      return;
    thP->waitingFor = nullptr;
    if (thP->waitKind == Thread::waitKindNode)
      thP->waitKind = thP->prevWaitKind;
  }

 private:
  Thread *thP;
};

}  // namespace

int qxcBuildIov(va_list ap, struct iovec *iov, int *iovCountP, int *lowP, int *limitP)
{
  int total = 0;
  *iovCountP = 1;
  *lowP = QXC_LOWEST_VERSION;
  *limitP = QXC_VERSION_LIMIT;
  for (;;)
  {
    int len = va_arg(ap, int);
    if (len == QXC_PL_END)
      break;
    if (len == QXC_PL_MIN_VERSION)
      *lowP = va_arg(ap, int);
    else if (len == QXC_PL_VERSION_LIMIT)
      *limitP = va_arg(ap, int);
    else if (len == QXC_PL_PIECE_LIST)
    {
      const auto *listP = va_arg(ap, const QxcPieceList *);
      for (int i = 0; i < listP->count; i++)
        addPiece(iov, iovCountP, listP->piece[i].ptr, listP->piece[i].len, &total);
    }
    else
    {
      const void *p = va_arg(ap, const void *);
      addPiece(iov, iovCountP, p, len, &total);
    }
  }
  return total;
}

int qxcSendInternal(ClusterConfiguration *ccP, int svcVer, int msgType, int replyBufFlag, int n,
                    NodeAddr *dests, QxcReply *replies, const void *srcAddrP, int srcLen,
                    HiResTime *timeoutP, QxcCallback cbFn, void *cbArgP, va_list ap)
{
  // A request run by a receiver's own thread may now wait for an answer
  // that comes on one of that receiver's sockets.
  receiverHandOver();
  pending->mutex.acquire();
  MsgRecord *recP = pending->newRecord();
  if (recP == nullptr)
  {
    pending->mutex.release();
    for (int i = 0; i < n && replies != nullptr; i++)
    {
      replies[i].status = QxcReply::send_failed;
      replies[i].err = E_NOMEM;
    }
    if (cbFn != nullptr)
    {
      cbFn(cbArgP, ccP, n, dests, replies);
      return 0;
    }
    return replies != nullptr ? MsgRecord::failureCount(n, replies) : 0;
  }
  QxcMsgHeader &h = recP->hdr;
  h.magic = QXCOMM_MAGIC;
  h.service = static_cast<uint16_t>(svcVer >> 16);
  h.version = static_cast<uint16_t>(svcVer & 0xFFFF);
  h.sender = nodeTable().myAddr(ccP);
  h.msg_id = recP->msgId;
  h.rsvd16 = 0;
  h.msg_type = static_cast<uint8_t>(msgType);
  h.replyBufFlag = replyBufFlag ? QXC_REPLY_BUF_FLAG : 0;
  h.groupSeq = nodeTable().groupSeq(ccP);
  h.rsvd28 = 0;
  recP->hdrP = &h;
  recP->ccP = ccP;
  recP->n_dest = n;
  recP->destArgP = dests;
  if (n == 1)
  {
    recP->singleDest = dests[0];
    recP->destP = &recP->singleDest;
  }
  else
    recP->destP = dests;
  recP->replyP = replies;
  recP->srcAddrP = static_cast<const char *>(srcAddrP);
  recP->srcLen = srcAddrP != nullptr ? srcLen : 0;
  recP->timeout = timeoutP != nullptr ? *timeoutP : *HiResTime::neverP;
  recP->cbFn = cbFn;
  recP->cbArgP = cbArgP;
  recP->n_pending = 0;
  recP->n_xhold = 0;
  recP->senderThP = Thread::currentThP();
  recP->copyAreaSize = MSG_COPY_AREA;
  recP->heapCopyP = nullptr;

  recP->iov[0].iov_base = &h;
  recP->iov[0].iov_len = sizeof h;
  h.msg_len = static_cast<uint32_t>(
    qxcBuildIov(ap, recP->iov, &recP->iovCount, &recP->lowVersion, &recP->versionLimit));
  fixIov(recP->iov, recP->iovCount, recP->copyArea, recP->copyAreaSize, static_cast<int>(h.msg_len),
         &recP->heapCopyP);

  recP->mutex.acquire();
  recP->n_xhold++;
  pending->insert(recP);
  pending->mutex.release();
  recP->send();
  // Every byte has been handed over: the copies are not needed any more.
  char *heapCopyP = recP->heapCopyP;
  recP->heapCopyP = nullptr;
  free(heapCopyP);

  if (replies != nullptr && cbFn == nullptr)
  {
    ReplyWait shown(recP);
    HiResTime remaining = recP->timeout;
    // One peer to hear from: this thread reads the answer itself while no
    // one else reads that connection, a thread hand-off less per call.
    bool ownRead = n == 1 && llcCalls.awaitReply != nullptr && replies[0].status == QxcReply::pending &&
                   !recP->destP[0].isReserved() && recP->destP[0] != nodeTable().myAddr(ccP);
    while (recP->n_pending > 0)
    {
      Errno err;
      if (ownRead)
      {
        recP->mutex.release();
        err = llcCalls.awaitReply(ccP, recP->destP[0], recP, timeoutP != nullptr ? &remaining : nullptr);
        recP->mutex.acquire();
        ownRead = false;
      }
      else
        err = recP->cond.waitTimed(WaitRpcReplies, "waiting for RPC replies",
                                   timeoutP != nullptr ? &remaining : nullptr);
      if (err != E_TIMEDOUT)
        continue;
      // The time-out bounds the whole wait.
      for (int i = 0; i < n; i++)
        if (replies[i].status == QxcReply::pending)
        {
          replies[i].status = QxcReply::send_failed;
          replies[i].err = E_TIMEDOUT;
          recP->n_pending--;
        }
    }
  }
  if (cbFn == nullptr)
    while (recP->n_xhold > 1)
    {
      recP->mutex.release();
      Thread::delayFor(HiResTime(1, 0), WaitRecordRelease, "waiting for message record release");
      recP->mutex.acquire();
    }
  recP->n_xhold--;
  recP->release();
  return replies != nullptr && cbFn == nullptr ? MsgRecord::failureCount(n, replies) : 0;
}

int qxcSendVa(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
              QxcReply *replies, HiResTime *timeoutP, ...)
{
  if (replies != nullptr)
    clearReplies(n, replies);
  va_list ap;
  va_start(ap, timeoutP);
  int rc = qxcSendInternal(ccP, svcVer, msgType, 0, n, dests, replies, nullptr, 0, timeoutP, nullptr,
                           nullptr, ap);
  va_end(ap);
  return rc;
}

int qxcResendVa(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
                QxcReply *replies, ...)
{
  LOGASSERT_TEXT(replies != nullptr, "replies != NULL");
  bool any = false;
  for (int i = 0; i < n; i++)
    if (replies[i].status == QxcReply::ver_mismatch)
    {
      replies[i].clear();
      any = true;
    }
  if (!any)
    return MsgRecord::failureCount(n, replies);
  va_list ap;
  va_start(ap, replies);
  int rc = qxcSendInternal(ccP, svcVer, msgType, 0, n, dests, replies, nullptr, 0, nullptr, nullptr,
                           nullptr, ap);
  va_end(ap);
  return rc;
}

int qxcSendWithSrcAddr(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
                       QxcReply *replies, const void *srcAddrP, int srcLen, ...)
{
  if (replies != nullptr)
    clearReplies(n, replies);
  va_list ap;
  va_start(ap, srcLen);
  int rc = qxcSendInternal(ccP, svcVer, msgType, 0, n, dests, replies, srcAddrP, srcLen, nullptr,
                           nullptr, nullptr, ap);
  va_end(ap);
  return rc;
}

int qxcSendWithReplyBuf(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
                        QxcReply *replies, const void *srcAddrP, int srcLen, ...)
{
  LOGASSERT_TEXT(replies != nullptr, "replies != NULL");
  for (int i = 0; i < n; i++)
  {
    LOGASSERT_TEXT(replies[i].reply_len > 0, "replies[i].reply_len > 0");
    LOGASSERT_TEXT(replies[i].reply_data != nullptr, "replies[i].reply_data != NULL");
    replies[i].status = QxcReply::prepared;
    replies[i].err = E_OK;
  }
  va_list ap;
  va_start(ap, srcLen);
  int rc = qxcSendInternal(ccP, svcVer, msgType, 1, n, dests, replies, srcAddrP, srcLen, nullptr,
                           nullptr, nullptr, ap);
  va_end(ap);
  return rc;
}

int qxcSendWithCallback(ClusterConfiguration *ccP, int svcVer, int msgType, int n, NodeAddr *dests,
                        QxcReply *replies, QxcCallback cbFn, void *cbArgP, ...)
{
  LOGASSERT_TEXT(cbFn != nullptr, "cbFn != NULL");
  LOGASSERT_TEXT(replies != nullptr, "replies != NULL");
  clearReplies(n, replies);
  va_list ap;
  va_start(ap, cbArgP);
  int rc = qxcSendInternal(ccP, svcVer, msgType, 0, n, dests, replies, nullptr, 0, nullptr, cbFn,
                           cbArgP, ap);
  va_end(ap);
  LOGASSERT_TEXT(rc == 0, "rc == 0");
  return rc;
}

[[nodiscard]] Errno qxcGetData(ClusterConfiguration *ccP, const QxcMsgHeader *hdrP, int len, void *buf)
{
  if (len < 0)
    return E_INVAL;
  if (len == 0)
    return E_OK;
  QxcReply reply;
  reply.reply_len = len;
  reply.reply_data = static_cast<char *>(buf);
  uint32_t request[4] = {hdrP->msg_id, static_cast<uint32_t>(len), 0, 0};
  NodeAddr dest = hdrP->sender;
  qxcSendWithReplyBuf(ccP, QXC_SVC(0, 0), MSGT_GETDATA, 1, &dest, &reply, nullptr, 0,
                      static_cast<int>(sizeof request), request, QXC_PL_END);
  return reply.err;
}

void qxcFreeReplyData(int n, QxcReply *replies)
{
  for (int i = 0; i < n; i++)
  {
    if (replies[i].reply_data == nullptr)
      continue;
    LOGASSERT_TEXT(replies[i].status == QxcReply::success, "replies[i].status == success");
    LOGASSERT_TEXT(replies[i].err == E_OK, "replies[i].err == E_OK");
    MsgBufPool::release(replies[i].reply_data);
    replies[i].reply_data = nullptr;
  }
}

void qxcNodeFailed(ClusterConfiguration *ccP, NodeAddr node)
{
  llcCalls.setError(ccP, node, E_NODE_FAILED);
  pending->HandleFailure(ccP, node, QxcReply::node_failed, E_NODE_FAILED);
}

void qxcFailPending(ClusterConfiguration *ccP, NodeAddr node)
{
  pending->HandleFailure(ccP, node, QxcReply::node_failed, E_NODE_FAILED);
}

void qxcNodeRecovered(ClusterConfiguration *ccP, NodeAddr node)
{
  llcCalls.clearError(ccP, node);
}
