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
#include "qx/tm/token/BRTree.h"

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

// ---- byte ranges

namespace {

// The 120-byte range head of a revoke, from the parked request.
int encodeRangeHead(const tmMsgQElement_t *eP, int count, int64_t seq, char *p)
{
  RangeRequest head;
  memcpy(&head, eP->request, sizeof head);
  head.request.count = count;
  head.request.seqNum = seq;
  return rangeRequestEncode(head, p);
}

std::unique_ptr<Copyset> savedCopyset(tmMsgQElement_t *eP)
{
  std::unique_ptr<Copyset> cs(new (std::nothrow) Copyset);
  if (cs == nullptr)
    return cs;
  int used = 0;
  Errno e = cs->csImport(eP->data, eP->dataLen, &myNodeChar, &used);
  LOGASSERT_TEXT(e == E_OK && cs->head.roRC == ST_COPYSET, "ret.roRC == ST_COPYSET");
  return cs;
}

}  // namespace

void doServerSideBRRevoke1(tmMsgQElement_t *eP)
{
  const RangeRequest *rrP = reinterpret_cast<const RangeRequest *>(eP->request);
  std::unique_ptr<Copyset> cs = savedCopyset(eP);
  if (cs == nullptr)
  {
    answer(eP, E_NOMEM);
    freeElement(eP);
    return;
  }
  uint32_t ci = static_cast<uint32_t>(eP->cluster->clusterIdx) << 24;
  Errno err = E_OK;
  if (rrP->request.flags & CTM_A_DONT_MULTICAST)
  {
    // One holder at a time.
    int ctr = eP->holderIndex;
    if (ctr < 0)
    {
      for (ctr = 0; ctr < cs->csCount && cs->csEntries[ctr].node < 0; ctr++)
        ;
      LOGASSERT_TEXT(ctr < cs->csCount, "ctr < copysetP->csGetCount()");
    }
    LOGASSERT_TEXT(cs->csEntries[ctr].node >= 0, "copysetP->csEntry[ctr].csNode >= 0");
    Message *mP = new (std::nothrow) Message(eP->cluster, -1, 1, static_cast<int>(sizeof(RangeRequest)), nullptr, 0,
                                             &err);
    if (mP == nullptr || err != E_OK)
    {
      delete mP;
      answer(eP, E_BUSY);
      freeElement(eP);
      return;
    }
    (void)encodeRangeHead(eP, 0, cs->csEntries[ctr].seqNum, mP->data());
    mP->dests()[0] = NodeAddr(static_cast<int32_t>(ci | static_cast<uint16_t>(cs->csEntries[ctr].node)));
    eP->holderIndex = ctr;
    eP->msgP = mP;
    (void)mP->SendWithCallback(tmMsgBRRevoke, serverSideRevokeCB, eP);
    return;
  }
  int n = cs->csCount;
  Message *mP = new (std::nothrow) Message(eP->cluster, -1, n, static_cast<int>(sizeof(RangeRequest)) + 16 * n,
                                           nullptr, 0, &err);
  if (mP == nullptr || err != E_OK)
  {
    delete mP;
    answer(eP, E_BUSY);
    freeElement(eP);
    return;
  }
  char *p = mP->data();
  p += encodeRangeHead(eP, n, 0, p);
  for (int i = 0; i < n; i++)
  {
    const CopysetEntry &c = cs->csEntries[i];
    revokeEntry re{};
    re.node = c.node;
    if (c.node < 0)
      mP->dests()[i] = NodeAddr();
    else
    {
      mP->dests()[i] = NodeAddr(static_cast<int32_t>(ci | static_cast<uint16_t>(c.node)));
      re.mode = c.mode;
      re.seqNum = c.seqNum;
    }
    p += revokeEntryEncode(re, p);
  }
  eP->msgP = mP;
  (void)mP->SendRevokeWithCallback(tmMsgBRRevoke, serverSideRevokeCB, eP);
}

void doServerSideBRRevoke2(tmMsgQElement_t *eP)
{
  const RangeRequest *rrP = reinterpret_cast<const RangeRequest *>(eP->request);
  Message *mP = messageOf(eP);
  std::unique_ptr<Copyset> cs = savedCopyset(eP);
  if (cs == nullptr)
  {
    answer(eP, E_NOMEM);
    freeElement(eP);
    return;
  }
  if (rrP->request.flags & CTM_A_DONT_MULTICAST)
  {
    int ctr = eP->holderIndex;
    LOGASSERT_TEXT(ctr >= 0 && ctr < cs->csCount, "ctr >= 0 && ctr < copysetP->csGetCount()");
    LOGASSERT_TEXT(cs->csEntries[ctr].node >= 0, "copysetP->csEntry[ctr].csNode >= 0");
    ReturnableObject ro{};
    int code = replyCode(mP->rpHdr[0], &ro);
    if (code == RO_HOLDER_STATE)
      code = 0;
    delete mP;
    eP->msgP = nullptr;
    if (code == 0)
    {
      int next = ctr + 1;
      while (next < cs->csCount && cs->csEntries[next].node < 0)
        next++;
      if (next < cs->csCount)
      {
        eP->holderIndex = next;
        doServerSideBRRevoke1(eP);
        return;
      }
      RpcContext c = eP->context();
      c.ncP = &myNodeChar;
      (void)queuedTellServer(&c, eP->request, static_cast<int>(eP->header.msg_len), eP->retry + 1);
      delete eP;
      return;
    }
    answer(eP, code == 2 || code == 82 || code == 233 ? 82 : code);
    delete eP;
    return;
  }
  int code = 0;
  for (int i = 0; i < cs->csCount && code == 0; i++)
  {
    CopysetEntry &c = cs->csEntries[i];
    if (c.node < 0)
      continue;
    ReturnableObject ro{};
    const QxcReply &r = mP->rpHdr[i];
    int rc = replyCode(r, &ro);
    if (rc == RO_HOLDER_STATE)
    {
      ReturnableRangeRevoke rrr{};
      int used = 0;
      if (rrr.rrrImport(r.reply_data, r.reply_len, r.peer, &used) == E_OK)
      {
        c.range = rrr.range;
        c.mode = static_cast<uint8_t>(rrr.head.mode);
        c.seqNum = rrr.seqNum;
        continue;
      }
      rc = E_INVAL;
    }
    c.seqNum = 0;
    if (rc == 2)
    {
      c.range = ByteRange{0, BR_INF};
      c.mode = br_nl;
      continue;
    }
    c.range = ByteRange{0, 0};
    c.node = -1;
    if (rc == 0)
      continue;
    code = rc == 82 || rc == 233 ? 82 : rc;
  }
  delete mP;
  eP->msgP = nullptr;
  if (code != 0)
  {
    answer(eP, code);
    delete eP;
    return;
  }
  int total = static_cast<int>(sizeof(RangeRequest)) + CS_WIRE_HEAD + CS_ENTRY_WIRE * cs->csCount;
  char *second = static_cast<char *>(malloc(static_cast<size_t>(total)));
  if (second == nullptr)
  {
    answer(eP, E_NOMEM);
    delete eP;
    return;
  }
  memcpy(second, eP->request, sizeof(RangeRequest));
  reinterpret_cast<Request *>(second)->flags |= CTM_A_SECOND_TELL_REQUEST;
  cs->head = ReturnableObject{0, 0, RO_KIND_BR_COPYSET, 0xFFFFFFFFu, 0};
  cs->csExport(second + sizeof(RangeRequest));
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
    uint8_t type = reinterpret_cast<const Request *>(eP->request)->id.tokType;
    bool range = type == objTypeBR || type == objTypeFcntl;
    if (second)
      range ? doServerSideBRRevoke2(eP) : doServerSideRevoke2(eP);
    else
      range ? doServerSideBRRevoke1(eP) : doServerSideRevoke1(eP);
    EmptyGlobalWaitQueue();
  }
}

Errno tmStartThreads()
{
  Thread *thP = newThread(ServerSideRevokeThreadName, serverSideRevokeThreadBody, nullptr);
  return thP == nullptr ? E_NOMEM : E_OK;
}
