// Parked token requests and the global queues (see tmMsgQueue.h).
#include "qx/tm/tmMsgQueue.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"

StaticThMutex GlobalClassTableMutex;
StaticThCond GlobalClassTableCond;
StaticThMutex GlobalRevokeQueueMutex;
StaticThCond GlobalRevokeQueueCond;
tmMsgQueue_t GlobalWaitQueue = {nullptr, nullptr};
tmMsgQueue_t GlobalRevokeQueue1 = {nullptr, nullptr};
tmMsgQueue_t GlobalRevokeQueue2 = {nullptr, nullptr};

namespace {

const MutexName GlobalClassTableMutexName = 95;   // "aGlobalClassTableMutex"
const CondvarName GlobalClassTableCondName = 54;  // "aGlobalClassTableThCond"
const MutexName GlobalRevokeQueueMutexName = 107; // "aGlobalRevokeQueueMutex"
const CondvarName GlobalRevokeQueueCondName = 59; // "aGlobalRevokeQueueCond"

bool queuesReady = false;

}  // namespace

void tmQueuesInit()
{
  if (!queuesReady)
  {
    GlobalClassTableMutex.init(GlobalClassTableMutexName);
    GlobalClassTableCond.init(&GlobalClassTableMutex, GlobalClassTableCondName);
    GlobalRevokeQueueMutex.init(GlobalRevokeQueueMutexName);
    GlobalRevokeQueueCond.init(&GlobalRevokeQueueMutex, GlobalRevokeQueueCondName);
    queuesReady = true;
  }
  GlobalWaitQueue.init();
  GlobalRevokeQueue1.init();
  GlobalRevokeQueue2.init();
}

tmMsgQElement_t::tmMsgQElement_t()
{
  header.sender = NodeAddr();
  incarnation.addr = NodeAddr();
  incarnation.incarnation = 0;
}

tmMsgQElement_t::~tmMsgQElement_t()
{
  free(request);
  free(data);
}

RpcContext tmMsgQElement_t::context()
{
  RpcContext c;
  c.msgP = &header;
  c.sender = incarnation;
  c.ncP = &peer;
  c.ccP = cluster;
  c.replied = 0;
  return c;
}

void tmMsgQueue_t::tmAppendOne(tmMsgQElement_t *eP)
{
  eP->next = nullptr;
  if (tail == nullptr)
    head = eP;
  else
    tail->next = eP;
  tail = eP;
}

tmMsgQElement_t *tmMsgQueue_t::tmDequeue()
{
  tmMsgQElement_t *eP = head;
  if (eP == nullptr)
    return nullptr;
  head = eP->next;
  if (head == nullptr)
    tail = nullptr;
  eP->next = nullptr;
  return eP;
}

tmMsgQElement_t *tmMsgQueue_t::tmDequeueFirstMatch(const Token *tokP, const SubToken *stP)
{
  tmMsgQElement_t *prevP = nullptr;
  for (tmMsgQElement_t *eP = head; eP != nullptr; prevP = eP, eP = eP->next)
  {
    if (eP->tokP != tokP || eP->stP != stP)
      continue;
    if (prevP == nullptr)
      head = eP->next;
    else
      prevP->next = eP->next;
    if (tail == eP)
      tail = prevP;
    eP->next = nullptr;
    return eP;
  }
  return nullptr;
}

void tmMsgQueue_t::tmCleanup(TokenClass *tcP, NodeAddr node)
{
  tmMsgQElement_t *prevP = nullptr;
  tmMsgQElement_t *eP = head;
  while (eP != nullptr)
  {
    tmMsgQElement_t *nextP = eP->next;
    if (eP->header.sender != node)
    {
      prevP = eP;
      eP = nextP;
      continue;
    }
    RpcContext c = eP->context();
    c.ncP = &myNodeChar;
    int32_t code = 5;
    qxcSendReplyVa(&c, nullptr, 4, &code, QXC_PL_END);
    if (prevP == nullptr)
      head = nextP;
    else
      prevP->next = nextP;
    if (tail == eP)
      tail = prevP;
    if (eP->tokP != nullptr)
      eP->tokP->tRelease(tcP);
    delete eP;
    eP = nextP;
  }
}

int tmMsgQueue_t::count() const
{
  int n = 0;
  for (tmMsgQElement_t *eP = head; eP != nullptr; eP = eP->next)
    n++;
  return n;
}

void tmMsgQueue_t::dprintq() const
{
  for (tmMsgQElement_t *eP = head; eP != nullptr; eP = eP->next)
  {
    char from[IPADDR_STRLEN];
    dprintf("            msgHdr: magic %08X from %s msg_id %d type %d len %d\n", eP->header.magic,
            eP->header.sender.tostring(from), static_cast<int>(eP->header.msg_id), eP->header.msg_type,
            static_cast<int>(eP->header.msg_len));
    if (eP->request != nullptr && eP->header.msg_len >= sizeof(Request))
      dprintreq(reinterpret_cast<const Request *>(eP->request), static_cast<int>(eP->header.msg_len));
    if (eP->tokP != nullptr || eP->stP != nullptr)
      dprintf("                tokP 0x%lX stP 0x%lX\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(eP->tokP)),
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(eP->stP)));
  }
}

char *CopyMsg(const QxcMsgHeader *hdrP, const char *requestP)
{
  size_t n = hdrP->msg_len;
  char *p = static_cast<char *>(malloc(n == 0 ? 1 : n));
  if (p != nullptr && n != 0)
    memcpy(p, requestP, n);
  return p;
}

Errno EnqueueMsg(RpcContext *ctxP, ClusterConfiguration *ccP, const char *requestP, int reqLen, tmMsgQueue_t *queueP,
                 Token *tokP, SubToken *stP, const char *dataP, int size, int retry)
{
  tmMsgQElement_t *eP = new (std::nothrow) tmMsgQElement_t;
  if (eP == nullptr)
    return E_NOMEM;
  if (ctxP != nullptr)
  {
    eP->header = *ctxP->msgP;
    eP->incarnation = ctxP->sender;
    if (eP->incarnation.addr == NodeAddr())
      eP->incarnation.init(ccP, eP->header.sender);
    if (ctxP->ncP != nullptr)
      eP->peer = *ctxP->ncP;
  }
  else
  {
    eP->header.magic = QXCOMM_MAGIC;
    eP->peer = myNodeChar;
  }
  if (reqLen >= 0)
    eP->header.msg_len = static_cast<uint32_t>(reqLen);
  eP->request = CopyMsg(&eP->header, requestP);
  eP->cluster = ccP;
  eP->tokP = tokP;
  eP->stP = stP;
  eP->retry = retry;
  eP->holderIndex = -1;
  bool ok = eP->request != nullptr;
  if (ok && size != 0)
  {
    eP->data = static_cast<char *>(malloc(static_cast<size_t>(size)));
    ok = eP->data != nullptr;
    if (ok)
    {
      memcpy(eP->data, dataP, static_cast<size_t>(size));
      eP->dataLen = size;
    }
  }
  if (!ok)
  {
    delete eP;
    return E_NOMEM;
  }
  queueP->tmAppendOne(eP);
  return E_OK;
}

void AppendGlobalWaitQueue(tmMsgQElement_t *eP)
{
  GlobalClassTableMutex.acquire();
  GlobalWaitQueue.tmAppendOne(eP);
  GlobalClassTableMutex.release();
}

void EmptyGlobalWaitQueue()
{
  for (;;)
  {
    GlobalClassTableMutex.acquire();
    tmMsgQElement_t *eP = GlobalWaitQueue.tmDequeue();
    GlobalClassTableMutex.release();
    if (eP == nullptr)
      return;
    RpcContext c = eP->context();
    (void)queuedTellServer(&c, eP->request, static_cast<int>(eP->header.msg_len), 0);
    delete eP;
  }
}

Errno queuedTellServer(RpcContext *ctxP, char *requestP, int reqLen, int retry)
{
  char buf[TM_REPLY_BUF];
  char *replyP = buf;
  int len = HandleTellRequestInterface(ctxP, requestP, reqLen, &replyP, retry);
  Errno rc = E_REPLY_LATER;
  if (len > 0)
  {
    qxcSendReplyVa(ctxP, nullptr, len, replyP, QXC_PL_END);
    rc = E_OK;
  }
  if (replyP != buf)
    free(replyP);
  return rc;
}
