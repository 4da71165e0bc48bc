// The server-side revoke thread.  When the holders that must give way
// belong to another remote cluster than the requester, or the only one is
// the server node itself, the server parks the request with its copyset
// answer on GlobalRevokeQueue1 instead of answering.  This thread sends
// the revokes, collects the answers (GlobalRevokeQueue2, filled by the
// messaging callback) and runs the request again as a second tell whose
// answer goes to the requesting node.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/ServerSideRevoke.h"
#include "qx/tm/tmMessage.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/Copyset.h"

namespace {

const ThreadName ServerSideRevokeThreadName = 271;  // "tmServerSideRevokeThread"
const int WAIT_REVOKE_WORK = 0x2003;

// The revoke in flight of each element, by element.
Message *messageOf(tmMsgQElement_t *eP)
{
  return static_cast<Message *>(eP->msgP);
}

void answer(tmMsgQElement_t *eP, int code)
{
  RpcContext c = eP->context();
  ReturnableObject ro = {code, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
  char buf[RO_WIRE];
  int len = ro.roExport(buf);
  qxcSendReplyVa(&c, nullptr, len, buf, QXC_PL_END);
}

void freeElement(tmMsgQElement_t *eP)
{
  delete messageOf(eP);
  eP->msgP = nullptr;
  delete eP;
}

void serverSideRevokeCB(void *argP, ClusterConfiguration *, int, NodeAddr *, QxcReply *replies)
{
  tmMsgQElement_t *eP = static_cast<tmMsgQElement_t *>(argP);
  LOGASSERT_TEXT(replies == &messageOf(eP)->rpHdr[0], "replies == &msgP->rpHdr[0]");
  GlobalRevokeQueueMutex.acquire();
  GlobalRevokeQueue2.tmAppendOne(eP);
  GlobalRevokeQueueCond.broadcast(E_OK);
  GlobalRevokeQueueMutex.release();
}

// The code of one holder's answer.
int replyCode(const QxcReply &r, ReturnableObject *roP)
{
  if (r.status == QxcReply::node_failed)
    return 233;
  if (r.status == QxcReply::handler_error || r.status == QxcReply::internal_error)
    return r.err != E_OK ? r.err : 82;
  if (r.status != QxcReply::success || r.reply_data == nullptr)
    return 82;
  int used = 0;
  if (roP->roImport(r.reply_data, r.reply_len, r.peer, &used) != E_OK)
    return E_INVAL;
  return roP->roRC;
}

}  // namespace

void doServerSideRevoke1(tmMsgQElement_t *eP)
{
  const Request *reqP = reinterpret_cast<const Request *>(eP->request);
  int code = 0;
  auto csr = std::unique_ptr<CopysetRevoke>(new (std::nothrow) CopysetRevoke);
  int used = 0;
  if (csr == nullptr)
    code = E_NOMEM;
  else
  {
    Errno e = csr->csrImportCopyset(eP->data, eP->dataLen, &myNodeChar, &used);
    LOGASSERT_TEXT(e == E_OK && csr->head.roRC == ST_COPYSET, "ret.roRC == ST_COPYSET");
  }
  Message *mP = nullptr;
  if (code == 0)
  {
    int n = csr->csCount;
    Errno err = E_OK;
    mP = new (std::nothrow) Message(eP->cluster, -1, n, static_cast<int>(sizeof(Request)) + 16 * n, nullptr, 0, &err);
    if (mP == nullptr || err != E_OK)
    {
      delete mP;
      mP = nullptr;
      code = E_BUSY;
    }
  }
  if (code == 0)
  {
    Request head = *reqP;
    head.flags |= CTM_A_SECOND_TELL_REQUEST;
    head.count = csr->csCount;
    head.seqNum = 0;
    if (reqP->flags & CTM_A_METANODE_FORCE)
    {
      LOGASSERT_TEXT(!eP->cluster->myAddr.isProvisional(), "!myAddr.isProvisional()");
      head.mode = lm_xw;
      head.node = static_cast<int16_t>(eP->cluster->myAddr.value() & 0xFFFF);
    }
    char *p = mP->data();
    p += requestEncode(head, p);
    NodeAddr *dests = mP->dests();
    uint32_t ci = static_cast<uint32_t>(eP->cluster->clusterIdx) << 24;
    for (int i = 0; i < csr->csCount; i++)
    {
      const CopysetRevokeEntry &c = csr->csrEntries[i];
      revokeEntry re{};
      if (c.node < 0)
      {
        dests[i] = NodeAddr();
        re.node = -1;
      }
      else
      {
        dests[i] = NodeAddr(static_cast<int32_t>(ci | static_cast<uint16_t>(c.node)));
        re.node = c.node;
        re.mode = c.mode;
        re.seqNum = c.seqNums[0];
      }
      p += revokeEntryEncode(re, p);
    }
    eP->msgP = mP;
    (void)mP->SendRevokeWithCallback(tmMsgRevoke, serverSideRevokeCB, eP);
    return;
  }
  answer(eP, code);
  freeElement(eP);
}

void doServerSideRevoke2(tmMsgQElement_t *eP)
{
  const Request *reqP = reinterpret_cast<const Request *>(eP->request);
  Message *mP = messageOf(eP);
  uint32_t newFlags = reqP->flags & ~CTM_A_METANODE_FORCE;
  auto csr = std::unique_ptr<CopysetRevoke>(new (std::nothrow) CopysetRevoke);
  int code = 0;
  bool dropped = false;
  if (csr == nullptr)
    code = E_NOMEM;
  else
  {
    int used = 0;
    Errno e = csr->csrImportCopyset(eP->data, eP->dataLen, &myNodeChar, &used);
    LOGASSERT_TEXT(e == E_OK && csr->head.roRC == ST_COPYSET, "ret.roRC == ST_COPYSET");
    int busy = 0;
    bool saw708 = false;
    NodeAddr self = eP->cluster->myAddr;
    for (int i = 0; i < csr->csCount && code == 0; i++)
    {
      CopysetRevokeEntry &c = csr->csrEntries[i];
      if (c.node < 0)
        continue;
      ReturnableObject ro{};
      const QxcReply &r = mP->rpHdr[i];
      int rc = replyCode(r, &ro);
      if (rc == RO_HOLDER_STATE)
      {
        ReturnableSeq rs{};
        int used2 = 0;
        if (rs.rsImport(r.reply_data, r.reply_len, r.peer, &used2) == E_OK)
        {
          c.mode = static_cast<uint8_t>(rs.head.mode);
          c.opIndex = rs.opIndex;
          memcpy(c.seqNums, rs.seqNums, sizeof c.seqNums);
          rc = 0;
        }
        else
          rc = E_INVAL;
      }
      else
      {
        c.opIndex = 0;
        memset(c.seqNums, 0, sizeof c.seqNums);
      }
      switch (rc)
      {
        case 0:
          break;
        case 2:
          c.mode = lm_nl;
          break;
        case 16:
          busy++;
          break;
        case 708:
          saw708 = true;
          break;
        case 254:
        case 318:
          if ((reqP->flags & CTM_A_METANODE_FORCE) && mP->dests()[i] == self)
            newFlags |= CTM_A_METANODE_FORCE;
          else
            code = rc;
          break;
        case 82:
        case 233:
          code = 82;
          break;
        default:
          code = rc;
          break;
      }
    }
    if (code == 0)
      code = busy > 0 ? E_BUSY : saw708 ? 708 : 0;
    if (code == 302)
    {
      dropped = true;
      code = 0;
    }
  }
  delete mP;
  eP->msgP = nullptr;
  if (code != 0)
  {
    answer(eP, code);
    delete eP;
    return;
  }
  int base = static_cast<int>(sizeof(Request)) + ((reqP->flags & CTM_A_MULTIACQUIRE) ? 48 : 0);
  int total = base + (dropped ? 0 : CS_WIRE_HEAD + CSR_ENTRY_WIRE * csr->csCount);
  char *second = static_cast<char *>(malloc(static_cast<size_t>(total)));
  if (second == nullptr)
  {
    answer(eP, E_NOMEM);
    delete eP;
    return;
  }
  memcpy(second, eP->request, static_cast<size_t>(base));
  Request *sP = reinterpret_cast<Request *>(second);
  sP->flags = newFlags;
  if (!dropped)
  {
    sP->flags |= CTM_A_SECOND_TELL_REQUEST;
    csr->head = ReturnableObject{0, 0, RO_KIND_COPYSET_REVOKE, 0xFFFFFFFFu, 0};
    csr->csrExport(second + base);
  }
  else
    sP->flags &= ~CTM_A_SECOND_TELL_REQUEST;
  // The copy is in host order: this node's characteristics.
  RpcContext c = eP->context();
  c.ncP = &myNodeChar;
  (void)queuedTellServer(&c, second, total, eP->retry + 1);
  free(second);
  delete eP;
}

void serverSideRevokeThreadBody(void *)
{
  for (;;)
  {
    GlobalRevokeQueueMutex.acquire();
    while (GlobalRevokeQueue1.isEmpty() && GlobalRevokeQueue2.isEmpty())
      (void)GlobalRevokeQueueCond.wait(WAIT_REVOKE_WORK, "serverSideRevokeThreadBody waiting for work");
    bool second = !GlobalRevokeQueue2.isEmpty();
    tmMsgQElement_t *eP = second ? GlobalRevokeQueue2.tmDequeue() : GlobalRevokeQueue1.tmDequeue();
    GlobalRevokeQueueMutex.release();
    if (second)
      doServerSideRevoke2(eP);
    else
      doServerSideRevoke1(eP);
    EmptyGlobalWaitQueue();
  }
}

Errno tmStartThreads()
{
  Thread *thP = newThread(ServerSideRevokeThreadName, serverSideRevokeThreadBody, nullptr);
  return thP == nullptr ? E_NOMEM : E_OK;
}
