// Sending one outstanding message, and freeing it once it is finished (see
// MsgRecord.h).
#include "qx/classes/qxcomm/MsgRecord.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/qxcWait.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/daemonGlobals.h"

MsgRecord *MsgRecord::freeListP = nullptr;
int MsgRecord::nFree = 0;

MsgRecord::MsgRecord() : mutex(MsgRecordMutexName), cond(&mutex, MsgRecordCondName)
{
}

int MsgRecord::failureCount(int n, const QxcReply *replies)
{
  int count = 0;
  for (int i = 0; i < n; i++)
    if (replies[i].status != QxcReply::success)
      count += replies[i].status == QxcReply::node_failed ? QXC_FAILED_NODE : QXC_FAILED_OTHER;
  return count;
}

void fixIov(struct iovec *iov, int iovCount, char *area, int areaSize, int totalLen, char **heapPP)
{
  int used = 0;
  char *heapP = nullptr;
  int heapUsed = 0;
  for (int i = 1; i < iovCount; i++)
  {
    if (KernelBoundary == 0 || reinterpret_cast<uintptr_t>(iov[i].iov_base) < KernelBoundary)
      continue;
    int len = static_cast<int>(iov[i].iov_len);
    char *to;
    if (heapP == nullptr && used + len <= areaSize)
    {
      to = area + used;
      used += len;
    }
    else
    {
      if (heapP == nullptr)
        heapP = static_cast<char *>(qxcAllocRetry(totalLen, WaitFixIov, "fix_iov waiting for memory"));
      to = heapP + heapUsed;
      heapUsed += len;
    }
    memcpy(to, iov[i].iov_base, len);
    iov[i].iov_base = to;
  }
  *heapPP = heapP;
}

void MsgRecord::send()
{
  int self = -1;
  uint32_t flags = qxcGetMsgHandlerFlags(hdr.service, hdr.msg_type);
  if (replyP != nullptr)
    n_pending = n_dest;
  for (int i = 0; i < n_dest; i++)
  {
    if (replyP != nullptr && replyP[i].status != QxcReply::prepared)
    {
      n_pending--;
      continue;
    }
    NodeAddr dest = destP[i];
    if (dest == NODE_NONE)
    {
      if (replyP != nullptr)
      {
        replyP[i].status = QxcReply::success;
        replyP[i].err = E_OK;
        n_pending--;
      }
      continue;
    }
    if (dest == nodeTable().myAddr(ccP))
    {
      LOGASSERT_TEXT(self == -1, "self == -1");
      self = i;
      continue;
    }
    if (replyP != nullptr)
      replyP[i].status = QxcReply::pending;
    mutex.release();
    HiResTime t = timeout;
    Errno rc = llcCalls.sendMsg(ccP, dest, iov, iovCount, lowVersion, versionLimit,
                                t == *HiResTime::neverP ? nullptr : &t);
    mutex.acquire();
    if (rc == E_OK || replyP == nullptr || replyP[i].status != QxcReply::pending)
      continue;
    if (rc == E_CONN_BROKEN && (flags & QXC_FROM_FAILED_NODE) == 0)
      continue;  // completes when the node is declared failed or answers
    replyP[i].err = rc;
    replyP[i].status = rc == E_VERSION_RANGE ? QxcReply::ver_mismatch : QxcReply::node_failed;
    n_pending--;
  }
  if (self != -1)
    sendLocal(self);
}

void MsgRecord::sendLocal(int self)
{
  if (lowVersion > QXC_DAEMON_VERSION || versionLimit <= QXC_DAEMON_VERSION)
  {
    if (replyP != nullptr)
    {
      replyP[self].status = QxcReply::ver_mismatch;
      replyP[self].err = E_VERSION_RANGE;
      n_pending--;
    }
    return;
  }
  if (replyP != nullptr)
    replyP[self].status = QxcReply::pending;
  mutex.release();

  char *dataP = nullptr;
  char *joinedP = nullptr;
  if (iovCount == 1)
    LOGASSERT_TEXT(hdr.msg_len == 0, "msg_len == 0");
  else if (iovCount == 2)
    dataP = static_cast<char *>(iov[1].iov_base);
  else
  {
    joinedP = static_cast<char *>(
      qxcAllocRetry(hdr.msg_len, WaitSendMemory, "MsgRecord::send waiting for memory"));
    char *p = joinedP;
    for (int i = 1; i < iovCount; i++)
    {
      memcpy(p, iov[i].iov_base, iov[i].iov_len);
      p += iov[i].iov_len;
    }
    dataP = joinedP;
  }

  // Handler flags, holding back and worker threads play no part here: the
  // handler runs in the sending thread.
  RpcContext rctx;
  rctx.msgP = hdrP;
  rctx.sender.init(ccP, nodeTable().myAddr(ccP));
  rctx.ncP = myNodeCharIn(ccP);
  rctx.ccP = ccP;
  rctx.replied = 0;
  Errno err = E_OK;
  Errno e = services->handleMsg(&rctx, dataP, &err);
  free(joinedP);
  LOGASSERT_TEXT((e == E_OK && err == E_OK) == (rctx.replied != 0),
                 "(e == E_OK && err == E_OK) == rctx.replied");
  mutex.acquire();

  if (replyP == nullptr || replyP[self].status != QxcReply::pending)
    return;
  if (e != E_OK)
  {
    replyP[self].status = QxcReply::internal_error;
    replyP[self].err = e;
    n_pending--;
  }
  else if (err != E_OK && err != E_NO_REPLY && err != E_REPLY_LATER)
  {
    replyP[self].status = QxcReply::handler_error;
    replyP[self].err = err;
    n_pending--;
  }
}

void MsgRecord::wakeSender()
{
  cond.signal();
  if (wakeFd >= 0 && llcOwnReplyRecord() != this)
  {
    uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter (EAGAIN): the sender is woken already
  }
}

void MsgRecord::release()
{
  if (n_xhold + n_pending > 0)
  {
    mutex.release();
    return;
  }
  if (!pending->mutex.tryAcquire())
  {
    // The table's mutex comes first: hold the record while taking both.
    n_xhold++;
    mutex.release();
    pending->mutex.acquire();
    mutex.acquire();
    n_xhold--;
    if (n_xhold + n_pending > 0)
    {
      mutex.release();
      pending->mutex.release();
      return;
    }
  }
  pending->remove(this);
  QxcCallback fn = cbFn;
  void *arg = cbArgP;
  ClusterConfiguration *cfgP = ccP;
  int n = n_dest;
  NodeAddr *dests = destArgP;
  QxcReply *replies = replyP;
  mutex.release();
  pending->recycle(this);
  pending->mutex.release();
  if (fn != nullptr)
    fn(arg, cfgP, n, dests, replies);
}

void MsgRecord::dump() const
{
  char name[ThreadNameBufLen];
  dprintf("  msg_id %4d, service %d.%d, msg_type %2d '%s', n_dest %d, n_pending %d\n",
          static_cast<int>(msgId), hdr.service, hdr.version, hdr.msg_type,
          qxcMsgName(hdr.service, hdr.msg_type), n_dest, n_pending);
  dprintf("  this 0x%lX, n_xhold %d, ccP 0x%lX cbFn 0x%lX\n", reinterpret_cast<unsigned long>(this),
          n_xhold, reinterpret_cast<unsigned long>(ccP), reinterpret_cast<unsigned long>(cbFn));
  dprintf("    sent by '%s' (0x%lX)\n",
          senderThP != nullptr ? ThreadName2String(senderThP->name, name) : "",
          reinterpret_cast<unsigned long>(senderThP));
  char text[IPADDR_STRLEN];
  if (replyP == nullptr)
  {
    dprintf("    [no replies]\n");
    for (int i = 0; i < n_dest; i++)
      dprintf("    dest %-15s\n", destP[i].tostring(text));
    return;
  }
  for (int i = 0; i < n_dest; i++)
    dprintf("    dest %-15s status %-10s, err %d, reply len %d\n", destP[i].tostring(text),
            qxcStatus2Name(replyP[i].status), replyP[i].err, replyP[i].reply_len);
}
