// The server-side revoke thread.  When the holders that must give way
// belong to another remote cluster than the requester, or the only one is
// the server node itself, the server parks the request with its copyset
// answer on GlobalRevokeQueue1 instead of answering.  This thread sends
// the revokes, collects the answers (GlobalRevokeQueue2, filled by the
// messaging callback) and runs the request again as a second tell whose
// answer goes to the requesting node.
//
// The steps are the same for whole-object and byte-range tokens: the
// saved copyset loaded, one revoke sent to all its holders, their answers
// taken into it and the second request made of the parked one and the
// copyset.  What a kind keeps of its own (its copyset's entries, the head
// of its revoke, how a holder's answer is read and what ends the request)
// is its RevokeKind; a byte-range request that may not multicast revokes
// one holder at a time.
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

// The request ends with `code`: the requester is answered and the element
// (with a revoke it still has) freed.
void answerAndFree(tmMsgQElement_t *eP, int code)
{
  answer(eP, code);
  freeElement(eP);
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

// The address of holder `node` in the element's cluster.
NodeAddr holderAddr(const tmMsgQElement_t *eP, int node)
{
  uint32_t ci = static_cast<uint32_t>(eP->cluster->clusterIdx) << 24;
  return NodeAddr(static_cast<int32_t>(ci | static_cast<uint16_t>(node)));
}

// The second request's head: the parked request's first `length` bytes
// with `flags`; it carries the copyset unless `withCopyset` is false.
struct SecondHead
{
  int length;
  uint32_t flags;
  bool withCopyset;
};

// What a kind of token keeps of its own in a server-side revoke.
class RevokeKind
{
 public:
  virtual ~RevokeKind() = default;
  // The copyset the server saved with the request: false when memory is
  // short.
  virtual bool load(const tmMsgQElement_t *eP) = 0;
  virtual int count() const = 0;
  virtual int holder(int i) const = 0;  // negative: no holder
  // The revoke message: its type, its head's length and the head, and
  // the entry of copyset entry i.
  virtual int messageType() const = 0;
  virtual int headLength() const = 0;
  virtual int encodeHead(const tmMsgQElement_t *eP, char *p) const = 0;
  virtual revokeEntry entry(int i) const = 0;
  // Holder i, sent to at `dest`, answered `rc` with reply `r`: what the
  // request ends with (0: the next holder).
  virtual int takeAnswer(const tmMsgQElement_t *eP, int i, NodeAddr dest, const QxcReply &r, int rc) = 0;
  // What the request ends with once the holders are taken, `code` the
  // end a holder's answer made (0: none).
  virtual int finish(int code) { return code; }
  virtual SecondHead secondHead(const tmMsgQElement_t *eP) const = 0;
  virtual int copysetLength() const = 0;
  // The copyset with the holders' answers, as the second request's tail.
  virtual void exportCopyset(char *p) = 0;
};

// Loads the kind's copyset: false when the request ended here.
bool loadCopyset(tmMsgQElement_t *eP, RevokeKind &kind)
{
  if (kind.load(eP))
    return true;
  answerAndFree(eP, E_NOMEM);
  return false;
}

// One revoke to every holder of the loaded copyset, answered through the
// callback.
void sendRevokes(tmMsgQElement_t *eP, const RevokeKind &kind)
{
  int n = kind.count();
  Errno err = E_OK;
  Message *mP = new (std::nothrow) Message(eP->cluster, -1, n, kind.headLength() + 16 * n, nullptr, 0, &err);
  if (mP == nullptr || err != E_OK)
  {
    delete mP;
    answerAndFree(eP, E_BUSY);
    return;
  }
  char *p = mP->data();
  p += kind.encodeHead(eP, p);
  NodeAddr *dests = mP->dests();
  for (int i = 0; i < n; i++)
  {
    int node = kind.holder(i);
    dests[i] = node < 0 ? NodeAddr() : holderAddr(eP, node);
    p += revokeEntryEncode(kind.entry(i), p);
  }
  eP->msgP = mP;
  (void)mP->SendRevokeWithCallback(kind.messageType(), serverSideRevokeCB, eP);
}

// Runs the request again, in host order as this node's, with `total`
// bytes of `second`.
void queueSecond(tmMsgQElement_t *eP, char *second, int total)
{
  RpcContext c = eP->context();
  c.ncP = &myNodeChar;
  (void)queuedTellServer(&c, second, total, eP->retry + 1);
}

// The holders' answers to the revoke taken into the copyset, and the
// request run again with it, or answered with what ended it.
void runSecondTell(tmMsgQElement_t *eP, RevokeKind &kind)
{
  Message *mP = messageOf(eP);
  int code = 0;
  for (int i = 0; i < kind.count() && code == 0; i++)
  {
    if (kind.holder(i) < 0)
      continue;
    ReturnableObject ro{};
    const QxcReply &r = mP->rpHdr[i];
    code = kind.takeAnswer(eP, i, mP->dests()[i], r, replyCode(r, &ro));
  }
  code = kind.finish(code);
  if (code != 0)
  {
    answerAndFree(eP, code);
    return;
  }
  delete mP;
  eP->msgP = nullptr;
  SecondHead h = kind.secondHead(eP);
  int total = h.length + (h.withCopyset ? kind.copysetLength() : 0);
  char *second = static_cast<char *>(malloc(static_cast<size_t>(total)));
  if (second == nullptr)
  {
    answerAndFree(eP, E_NOMEM);
    return;
  }
  memcpy(second, eP->request, static_cast<size_t>(h.length));
  Request *sP = reinterpret_cast<Request *>(second);
  sP->flags = h.flags;
  if (h.withCopyset)
  {
    sP->flags |= CTM_A_SECOND_TELL_REQUEST;
    kind.exportCopyset(second + h.length);
  }
  else
    sP->flags &= ~CTM_A_SECOND_TELL_REQUEST;
  queueSecond(eP, second, total);
  free(second);
  delete eP;
}

// ---- whole objects

class ObjectRevoke : public RevokeKind
{
 public:
  // `secondFlags`: the flags the second request starts from.
  explicit ObjectRevoke(uint32_t secondFlags = 0) : newFlags(secondFlags) {}
  bool load(const tmMsgQElement_t *eP) override
  {
    csr.reset(new (std::nothrow) CopysetRevoke);
    if (csr == nullptr)
      return false;
    int used = 0;
    Errno e = csr->csrImportCopyset(eP->data, eP->dataLen, &myNodeChar, &used);
    LOGASSERT_TEXT(e == E_OK && csr->head.roRC == ST_COPYSET, "ret.roRC == ST_COPYSET");
    return true;
  }
  int count() const override { return csr->csCount; }
  int holder(int i) const override { return csr->csrEntries[i].node; }
  int messageType() const override { return tmMsgRevoke; }
  int headLength() const override { return static_cast<int>(sizeof(Request)); }
  // The parked request as a second tell of the copyset's holders; a
  // metanode request forced on the server asks for xw as the server.
  int encodeHead(const tmMsgQElement_t *eP, char *p) const override
  {
    const Request *reqP = request(eP);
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
    return requestEncode(head, p);
  }
  revokeEntry entry(int i) const override
  {
    const CopysetRevokeEntry &c = csr->csrEntries[i];
    revokeEntry re{};
    if (c.node < 0)
      re.node = -1;
    else
    {
      re.node = c.node;
      re.mode = c.mode;
      re.seqNum = c.seqNums[0];
    }
    return re;
  }
  int takeAnswer(const tmMsgQElement_t *eP, int i, NodeAddr dest, const QxcReply &r, int rc) override;
  // A busy holder makes the request busy, one that answered 708 makes it
  // 708; 302 drops the copyset from the second request.
  int finish(int code) override
  {
    if (code == 0)
      code = busy > 0 ? E_BUSY : saw708 ? 708 : 0;
    if (code == 302)
    {
      dropped = true;
      code = 0;
    }
    return code;
  }
  SecondHead secondHead(const tmMsgQElement_t *eP) const override
  {
    uint32_t flags = request(eP)->flags;
    int length = static_cast<int>(sizeof(Request)) + ((flags & CTM_A_MULTIACQUIRE) ? 48 : 0);
    return SecondHead{length, newFlags, !dropped};
  }
  int copysetLength() const override { return CS_WIRE_HEAD + CSR_ENTRY_WIRE * csr->csCount; }
  void exportCopyset(char *p) override
  {
    csr->head = ReturnableObject{0, 0, RO_KIND_COPYSET_REVOKE, 0xFFFFFFFFu, 0};
    csr->csrExport(p);
  }

 private:
  static const Request *request(const tmMsgQElement_t *eP) { return reinterpret_cast<const Request *>(eP->request); }
  // The holder's state in its answer taken into its entry: the answer's
  // code.
  static int takeHolderState(const QxcReply &r, int rc, CopysetRevokeEntry *cP);

  std::unique_ptr<CopysetRevoke> csr;
  // The flags of the second request (a forced metanode request stays one
  // only when the server itself still holds).
  uint32_t newFlags;
  int busy = 0;
  bool saw708 = false;
  bool dropped = false;
};

int ObjectRevoke::takeHolderState(const QxcReply &r, int rc, CopysetRevokeEntry *cP)
{
  if (rc != RO_HOLDER_STATE)
  {
    cP->opIndex = 0;
    memset(cP->seqNums, 0, sizeof cP->seqNums);
    return rc;
  }
  ReturnableSeq rs{};
  int used = 0;
  if (rs.rsImport(r.reply_data, r.reply_len, r.peer, &used) != E_OK)
    return E_INVAL;
  cP->mode = static_cast<uint8_t>(rs.head.mode);
  cP->opIndex = rs.opIndex;
  memcpy(cP->seqNums, rs.seqNums, sizeof cP->seqNums);
  return 0;
}

int ObjectRevoke::takeAnswer(const tmMsgQElement_t *eP, int i, NodeAddr dest, const QxcReply &r, int rc)
{
  CopysetRevokeEntry &c = csr->csrEntries[i];
  int code = takeHolderState(r, rc, &c);
  switch (code)
  {
    case 0:
      return 0;
    case 2:
      c.mode = lm_nl;
      return 0;
    case 16:
      busy++;
      return 0;
    case 708:
      saw708 = true;
      return 0;
    case 254:
    case 318:
      if ((request(eP)->flags & CTM_A_METANODE_FORCE) && dest == eP->cluster->myAddr)
      {
        newFlags |= CTM_A_METANODE_FORCE;
        return 0;
      }
      return code;
    case 82:
    case 233:
      return 82;
    default:
      return code;
  }
}

// ---- byte ranges

class RangeRevoke : public RevokeKind
{
 public:
  bool load(const tmMsgQElement_t *eP) override
  {
    cs.reset(new (std::nothrow) Copyset);
    if (cs == nullptr)
      return false;
    int used = 0;
    Errno e = cs->csImport(eP->data, eP->dataLen, &myNodeChar, &used);
    LOGASSERT_TEXT(e == E_OK && cs->head.roRC == ST_COPYSET, "ret.roRC == ST_COPYSET");
    return true;
  }
  int count() const override { return cs->csCount; }
  int holder(int i) const override { return cs->csEntries[i].node; }
  int messageType() const override { return tmMsgBRRevoke; }
  int headLength() const override { return static_cast<int>(sizeof(RangeRequest)); }
  int encodeHead(const tmMsgQElement_t *eP, char *p) const override { return encodeRangeHead(eP, cs->csCount, 0, p); }
  revokeEntry entry(int i) const override
  {
    const CopysetEntry &c = cs->csEntries[i];
    revokeEntry re{};
    re.node = c.node;
    if (c.node >= 0)
    {
      re.mode = c.mode;
      re.seqNum = c.seqNum;
    }
    return re;
  }
  int takeAnswer(const tmMsgQElement_t *eP, int i, NodeAddr dest, const QxcReply &r, int rc) override;
  SecondHead secondHead(const tmMsgQElement_t *eP) const override
  {
    const Request *reqP = reinterpret_cast<const Request *>(eP->request);
    return SecondHead{static_cast<int>(sizeof(RangeRequest)), reqP->flags, true};
  }
  int copysetLength() const override { return CS_WIRE_HEAD + CS_ENTRY_WIRE * cs->csCount; }
  void exportCopyset(char *p) override
  {
    cs->head = ReturnableObject{0, 0, RO_KIND_BR_COPYSET, 0xFFFFFFFFu, 0};
    cs->csExport(p);
  }

  // The 120-byte range head of a revoke, from the parked request.
  static int encodeRangeHead(const tmMsgQElement_t *eP, int count, int64_t seq, char *p)
  {
    RangeRequest head;
    memcpy(&head, eP->request, sizeof head);
    head.request.count = count;
    head.request.seqNum = seq;
    return rangeRequestEncode(head, p);
  }

  std::unique_ptr<Copyset> cs;
};

int RangeRevoke::takeAnswer(const tmMsgQElement_t *, int i, NodeAddr, const QxcReply &r, int rc)
{
  CopysetEntry &c = cs->csEntries[i];
  if (rc == RO_HOLDER_STATE)
  {
    ReturnableRangeRevoke rrr{};
    int used = 0;
    if (rrr.rrrImport(r.reply_data, r.reply_len, r.peer, &used) == E_OK)
    {
      c.range = rrr.range;
      c.mode = static_cast<uint8_t>(rrr.head.mode);
      c.seqNum = rrr.seqNum;
      return 0;
    }
    rc = E_INVAL;
  }
  c.seqNum = 0;
  if (rc == 2)
  {
    c.range = ByteRange{0, BR_INF};
    c.mode = br_nl;
    return 0;
  }
  c.range = ByteRange{0, 0};
  c.node = -1;
  if (rc == 0)
    return 0;
  return rc == 82 || rc == 233 ? 82 : rc;
}

bool oneHolderAtATime(const tmMsgQElement_t *eP)
{
  return (reinterpret_cast<const RangeRequest *>(eP->request)->request.flags & CTM_A_DONT_MULTICAST) != 0;
}

// The revoke of the element's current holder (the first one at the
// start).
void sendToOneHolder(tmMsgQElement_t *eP, const Copyset &cs)
{
  int ctr = eP->holderIndex;
  if (ctr < 0)
  {
    for (ctr = 0; ctr < cs.csCount && cs.csEntries[ctr].node < 0; ctr++)
      ;
    LOGASSERT_TEXT(ctr < cs.csCount, "ctr < copysetP->csGetCount()");
  }
  LOGASSERT_TEXT(cs.csEntries[ctr].node >= 0, "copysetP->csEntry[ctr].csNode >= 0");
  Errno err = E_OK;
  Message *mP = new (std::nothrow) Message(eP->cluster, -1, 1, static_cast<int>(sizeof(RangeRequest)), nullptr, 0,
                                           &err);
  if (mP == nullptr || err != E_OK)
  {
    delete mP;
    answerAndFree(eP, E_BUSY);
    return;
  }
  (void)RangeRevoke::encodeRangeHead(eP, 0, cs.csEntries[ctr].seqNum, mP->data());
  mP->dests()[0] = holderAddr(eP, cs.csEntries[ctr].node);
  eP->holderIndex = ctr;
  eP->msgP = mP;
  (void)mP->SendWithCallback(tmMsgBRRevoke, serverSideRevokeCB, eP);
}

// The current holder's answer: the next holder's revoke, or the request
// run again as it was once none is left.
void takeOneHolderAnswer(tmMsgQElement_t *eP, const Copyset &cs)
{
  Message *mP = messageOf(eP);
  int ctr = eP->holderIndex;
  LOGASSERT_TEXT(ctr >= 0 && ctr < cs.csCount, "ctr >= 0 && ctr < copysetP->csGetCount()");
  LOGASSERT_TEXT(cs.csEntries[ctr].node >= 0, "copysetP->csEntry[ctr].csNode >= 0");
  ReturnableObject ro{};
  int code = replyCode(mP->rpHdr[0], &ro);
  if (code == RO_HOLDER_STATE)
    code = 0;
  if (code != 0)
  {
    answerAndFree(eP, code == 2 || code == 82 || code == 233 ? 82 : code);
    return;
  }
  delete mP;
  eP->msgP = nullptr;
  int next = ctr + 1;
  while (next < cs.csCount && cs.csEntries[next].node < 0)
    next++;
  if (next < cs.csCount)
  {
    eP->holderIndex = next;
    sendToOneHolder(eP, cs);
    return;
  }
  queueSecond(eP, eP->request, static_cast<int>(eP->header.msg_len));
  delete eP;
}

}  // namespace

void doServerSideRevoke1(tmMsgQElement_t *eP)
{
  ObjectRevoke kind;
  if (loadCopyset(eP, kind))
    sendRevokes(eP, kind);
}

void doServerSideRevoke2(tmMsgQElement_t *eP)
{
  ObjectRevoke kind(reinterpret_cast<const Request *>(eP->request)->flags & ~CTM_A_METANODE_FORCE);
  if (loadCopyset(eP, kind))
    runSecondTell(eP, kind);
}

void doServerSideBRRevoke1(tmMsgQElement_t *eP)
{
  RangeRevoke kind;
  if (!loadCopyset(eP, kind))
    return;
  if (oneHolderAtATime(eP))
    sendToOneHolder(eP, *kind.cs);
  else
    sendRevokes(eP, kind);
}

void doServerSideBRRevoke2(tmMsgQElement_t *eP)
{
  RangeRevoke kind;
  if (!loadCopyset(eP, kind))
    return;
  if (oneHolderAtATime(eP))
    takeOneHolderAnswer(eP, *kind.cs);
  else
    runSecondTell(eP, kind);
}
void serverSideRevokeThreadBody(void *)
{
  for (;;)
  {
    GlobalRevokeQueueMutex.acquire();
    {
      ExpectedWait idle;
      while (GlobalRevokeQueue1.isEmpty() && GlobalRevokeQueue2.isEmpty())
        (void)GlobalRevokeQueueCond.wait(WAIT_REVOKE_WORK, "serverSideRevokeThreadBody waiting for work");
    }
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
