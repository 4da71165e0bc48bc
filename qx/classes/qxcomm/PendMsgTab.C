// The table of outstanding messages (see PendMsgTab.h).
#include "qx/classes/qxcomm/PendMsgTab.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/HashTab.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/tasking/Thread.h"

PendMsgTab *pending = nullptr;

namespace {

const ThreadName QxcCallbackThreadName = 25;  // "QxcCallbackThread"

const char *const statusNames[] = {"prepared", "pending", "send_failed", "recv_failed", "internal_error",
                                   "handler_error", "success", "node_failed", "ver_mismatch"};

uint32_t swapped(uint32_t w, const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder ? __builtin_bswap32(w) : w;
}

// Whether `dest`, addressed by its provisional address, is the node that
// now answers as `sender`: the address it is changing to, or has already
// taken when the change was committed while the reply was on its way.
bool isChangingTo(ClusterConfiguration *ccP, NodeAddr dest, NodeAddr sender)
{
  if (dest.isReserved() || !dest.isProvisional())
    return false;
  const NodeTableCalls &t = nodeTable();
  NodeInfo *nodeP = t.addr2NodeInfo(ccP, dest);
  return nodeP != nullptr &&
         (t.nodePendingAddr(nodeP) == sender || (t.nodeAddr(nodeP) == sender && t.nodeAddr(nodeP) != dest));
}

}  // namespace

const char *qxcStatus2Name(int status)
{
  if (status < 0 || status >= static_cast<int>(sizeof statusNames / sizeof statusNames[0]))
    return "???";
  return statusNames[status];
}

PendMsgTab::PendMsgTab() : mutex(PendMsgTabMutexName)
{
}

MsgRecord **PendMsgTab::bucketOf(uint32_t msgId)
{
  return &buckets[hash_func(msgId, PENDMSG_BUCKETS)];
}

MsgRecord *PendMsgTab::newRecord()
{
  MsgRecord *recP = MsgRecord::freeListP;
  if (recP != nullptr)
  {
    MsgRecord::freeListP = recP->link;
    MsgRecord::nFree--;
  }
  else if ((recP = new (std::nothrow) MsgRecord()) == nullptr)
    return nullptr;
  recP->msgId = nextMsgId++;
  return recP;
}

void PendMsgTab::insert(MsgRecord *recP)
{
  MsgRecord **headP = bucketOf(recP->msgId);
  recP->hashNext = *headP;
  *headP = recP;
}

void PendMsgTab::remove(MsgRecord *recP)
{
  for (MsgRecord **pp = bucketOf(recP->msgId); *pp != nullptr; pp = &(*pp)->hashNext)
    if (*pp == recP)
    {
      *pp = recP->hashNext;
      return;
    }
}

void PendMsgTab::recycle(MsgRecord *recP)
{
  if (MsgRecord::nFree < MSG_FREE_LIST_MAX)
  {
    recP->link = MsgRecord::freeListP;
    MsgRecord::freeListP = recP;
    MsgRecord::nFree++;
  }
  else
    delete recP;
}

MsgRecord *PendMsgTab::find(uint32_t msgId, NodeAddr sender, int *destIndexP)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller(), "mutex.isLockedByCaller()");
  MsgRecord *recP = *bucketOf(msgId);
  while (recP != nullptr && recP->msgId != msgId)
    recP = recP->hashNext;
  if (recP == nullptr)
    return nullptr;
  recP->mutex.acquire();
  int found = -1;
  if (recP->replyP != nullptr)
  {
    for (int i = 0; i < recP->n_dest && found < 0; i++)
      if (recP->destP[i] == sender)
        found = i;
    if (found < 0 && (qxcGetMsgHandlerFlags(recP->hdr.service, recP->hdr.msg_type) & QXC_NEVER_HOLD) != 0)
      for (int i = 0; i < recP->n_dest && found < 0; i++)
        if (isChangingTo(recP->ccP, recP->destP[i], sender))
          found = i;
  }
  if (found < 0 || recP->replyP[found].status != QxcReply::pending)
  {
    recP->mutex.release();
    return nullptr;
  }
  *destIndexP = found;
  return recP;
}

Errno PendMsgTab::HandleReply(const QxcMsgHeader *hdrP, MsgDataBuf *bufP, NodeIncarnation sender,
                              const NodeChar *ncP)
{
  int i;
  mutex.acquire();
  MsgRecord *recP = find(hdrP->msg_id, hdrP->sender, &i);
  mutex.release();
  if (recP == nullptr)
    return E_NOENT;
  LOGASSERT_TEXT(recP->n_pending > 0, "n_pending > 0");
  uint32_t flags = qxcGetMsgHandlerFlags(recP->hdr.service, recP->hdr.msg_type);
  if ((flags & QXC_FROM_FAILED_NODE) == 0 && sender.hasFailed(recP->ccP))
  {
    recP->mutex.release();
    return E_STALE_INCARNATION;
  }
  QxcReply &r = recP->replyP[i];
  if (hdrP->msg_type == MSGT_REPLY)
  {
    int len = static_cast<int>(hdrP->msg_len);
    if (r.reply_data == nullptr)
    {
      r.status = QxcReply::success;
      r.reply_len = len;
      r.reply_data = bufP->dataP;
      bufP->toBeFreed = 0;
    }
    else if (r.reply_len < len)
    {
      r.status = QxcReply::recv_failed;
      r.err = E_FBIG;
    }
    else
    {
      r.status = QxcReply::success;
      r.reply_len = len;
      if (len > 0 && bufP->dataP != r.reply_data)
        memcpy(r.reply_data, bufP->dataP, len);
    }
  }
  else
  {
    LOGASSERT_TEXT(hdrP->msg_type == MSGT_HANDLER_ERROR || hdrP->msg_type == MSGT_INTERNAL_ERROR,
                   "MSGT_IS_REPLY(msg->msg_type)");
    uint32_t code;
    if (hdrP->msg_len < sizeof code || bufP->dataP == nullptr)
    {
      // An error reply without its error code.
      r.status = QxcReply::internal_error;
      r.err = E_BADMSG;
    }
    else
    {
      memcpy(&code, bufP->dataP, sizeof code);
      r.status = hdrP->msg_type == MSGT_HANDLER_ERROR ? QxcReply::handler_error : QxcReply::internal_error;
      r.err = static_cast<Errno>(swapped(code, ncP));
    }
  }
  r.peer = ncP;
  if (--recP->n_pending == 0)
    recP->wakeSender();
  recP->release();
  return E_OK;
}

void PendMsgTab::HandleFailure(ClusterConfiguration *ccP, NodeAddr node, int status, Errno err)
{
  mutex.acquire();
  for (MsgRecord *&head : buckets)
  {
    MsgRecord **pp = &head;
    while (*pp != nullptr)
    {
      MsgRecord *recP = *pp;
      if (recP->ccP != ccP || recP->replyP == nullptr)
      {
        pp = &recP->hashNext;
        continue;
      }
      recP->mutex.acquire();
      for (int i = 0; i < recP->n_dest; i++)
        if (recP->destP[i] == node && recP->replyP[i].status == QxcReply::pending)
        {
          recP->replyP[i].status = status;
          recP->replyP[i].err = err;
          recP->n_pending--;
          LOGASSERT_TEXT(recP->n_pending >= 0, "n_pending >= 0");
          if (recP->n_pending == 0)
            recP->wakeSender();
        }
      if (recP->n_pending + recP->n_xhold <= 0)
      {
        // Finished and held by nobody: its callback runs on the callback
        // thread; the bucket's scan starts over.
        *pp = recP->hashNext;
        recP->mutex.release();
        recP->link = callbackListP;
        callbackListP = recP;
        pp = &head;
        continue;
      }
      recP->mutex.release();
      pp = &recP->hashNext;
    }
  }
  if (callbackListP != nullptr && !callbackThreadRunning)
    startCallbackThread();
  mutex.release();
}

void PendMsgTab::startCallbackThread()
{
  Thread *thP = newThread(QxcCallbackThreadName, HandleCallbacks, this);
  if (thP == nullptr)
    thP = newThread(QxcCallbackThreadName, HandleCallbacks, this, ThPoolNonCritical);
  LOGASSERT_TEXT(thP != nullptr, "thP != NULL");
  callbackThreadRunning = true;
}

void PendMsgTab::HandleCallbacks(void *arg)
{
  auto *tabP = static_cast<PendMsgTab *>(arg);
  tabP->mutex.acquire();
  while (MsgRecord *recP = tabP->callbackListP)
  {
    tabP->callbackListP = recP->link;
    if (recP->cbFn != nullptr)
    {
      tabP->mutex.release();
      recP->cbFn(recP->cbArgP, recP->ccP, recP->n_dest, recP->destArgP, recP->replyP);
      tabP->mutex.acquire();
    }
    tabP->recycle(recP);
  }
  tabP->callbackThreadRunning = false;
  tabP->mutex.release();
}

void PendMsgTab::dump()
{
  mutex.acquire();
  bool any = false;
  for (MsgRecord *recP : buckets)
    for (; recP != nullptr; recP = recP->hashNext)
    {
      recP->dump();
      any = true;
    }
  if (!any)
    dprintf("  (none)\n");
  dprintf("\n  message record free list: %d entry(ies)\n", MsgRecord::nFree);
  mutex.release();
}

[[nodiscard]] Errno getDataHandler(RpcContext *rctxP, char *dataP)
{
  const QxcMsgHeader *hdrP = rctxP->msgP;
  LOGASSERT_TEXT(hdrP->msg_type == MSGT_GETDATA, "msg->msg_type == MSGT_GETDATA");
  // The request: the message's id, the length wanted, two reserved words.
  uint32_t words[4];
  if (dataP == nullptr || hdrP->msg_len < sizeof words)
    return E_BADMSG;
  memcpy(words, dataP, sizeof words);
  uint32_t msgId = swapped(words[0], rctxP->ncP);
  int len = static_cast<int>(swapped(words[1], rctxP->ncP));

  int i;
  pending->mutex.acquire();
  MsgRecord *recP = pending->find(msgId, hdrP->sender, &i);
  pending->mutex.release();
  if (recP == nullptr)
    return E_NOENT;
  // Only data the sender kept for it, and no more than it kept.
  if (recP->srcAddrP == nullptr || len < 0 || len > recP->srcLen)
  {
    recP->mutex.release();
    return E_INVAL;
  }
  recP->n_xhold++;
  recP->mutex.release();
  qxcSendReplyVa(rctxP, nullptr, len, recP->srcAddrP, QXC_PL_END);
  recP->mutex.acquire();
  recP->n_xhold--;
  recP->release();
  return E_OK;
}
