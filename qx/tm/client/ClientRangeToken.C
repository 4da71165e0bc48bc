// The byte-range token client (see ClientToken.h): the ranges of a file
// this node holds, kept in a client tree; acquires and releases of ranges
// at the file's token server, the revoke pass against the holders of
// conflicting ranges, the holder's give-up when it is revoked, the cache
// test of the lock path and the expansion of the compact form (the form
// itself is ClientTokenState.C).
//
// As for whole-object tokens the object's mutex is held on entry and
// released around every message, pause and revoke pass.  Unlike them a
// range acquire that finds another acquire of the same token in flight
// waits for it instead of failing.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/pagemgr/ReclaimRequest.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/client/HolderRevoke.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/client/ServerTell.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMessage.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"

namespace {

const int RANGE_MSG_LOCAL_BUF = 1024;
const int RANGE_IMMEDIATE_RETRIES = 10;
const int CTM_RELEASE = static_cast<int>(CTM_A_RELEASE);
const int CTM_RELINQUISH = static_cast<int>(CTM_A_RELINQUISH);
const int CTM_NO_RELINQUISH = static_cast<int>(CTM_A_NO_RELINQUISH);
const int CTM_SECOND = static_cast<int>(CTM_A_SECOND_TELL_REQUEST);

void noRecLockReclaim(CacheObj *, ByteRange)
{
}

int brTellType(int flags)
{
  switch (static_cast<uint32_t>(flags) &
          (CTM_A_RELEASE | CTM_A_GIVEUP | CTM_A_SECOND_TELL_REQUEST | CTM_A_RESET_STATE | CTM_A_RELINQUISH))
  {
    case 0: return tmMsgBRTellAcquire1;
    case CTM_A_SECOND_TELL_REQUEST: return tmMsgBRTellAcquire2;
    case CTM_A_GIVEUP:
    case CTM_A_RELINQUISH: return tmMsgBRTellRelinquish;
    case CTM_A_RELEASE: return tmMsgBRTellRelease;
    case CTM_A_RESET_STATE: return tmMsgBRTellReset;
    default: break;
  }
  logAssertFailed(2, __FILE__, __LINE__, flags, 0, 0, nullptr, "Unexpected tmFlags combination");
}

void fillRangeRequest(RangeRequest *rP, TokenClass *tcP, const CacheObj *cP, int tokType, int mode, int flags,
                      int64_t seq, ByteRange required, ByteRange desired, const void *dataP, int dataLen)
{
  memset(rP, 0, sizeof *rP);
  memcpy(rP->request.domain, tcP->uid.word, sizeof rP->request.domain);
  rP->request.id.key = cP->key;
  tokenFamily(tokType, &rP->request.id.majType, &rP->request.id.minType);
  rP->request.id.tokType = static_cast<uint8_t>(tokType);
  rP->request.mode = static_cast<int16_t>(mode);
  rP->request.node = tcP->getnodeid();
  rP->request.flags = static_cast<uint32_t>(flags);
  rP->request.seqNum = seq;
  rP->range = required;
  rP->desRange = desired;
  if (dataP != nullptr && dataLen > 0)
    memcpy(rP->callerData, dataP, static_cast<size_t>(dataLen));
}

// Drops the holders the domain lists as recovering from the copyset.
void dropRecovering(TokenClass *tcP, Copyset *csP)
{
  tcP->tcLock();
  for (int i = 0; i < csP->csCount; i++)
  {
    CopysetEntry &e = csP->csEntries[i];
    if (e.node >= 0 && tcP->tcRecoveringNodes.find(tcP->id2NodeAddr(e.node)) >= 0)
    {
      csP->csDel(e.node);
      e.node = -1;
    }
  }
  tcP->tcUnlock();
}

// The holder's answer to a range revoke: its state after giving up (code
// 0), or the code it answered.
Errno importRangeAnswer(const QxcReply &r, CopysetEntry *eP)
{
  if (r.status == QxcReply::node_failed)
    return 233;
  if (r.status != QxcReply::success)
    // The holder's daemon refused the message: it gave nothing up.
    return r.err != E_OK ? r.err : E_BUSY;
  ReturnableRangeRevoke rrr{};
  int used = 0;
  if (r.reply_data == nullptr || rrr.head.roImport(r.reply_data, r.reply_len, r.peer, &used) != E_OK)
    return E_INVAL;
  if (rrr.head.roRC != RO_HOLDER_STATE)
    return rrr.head.roRC;
  if (rrr.rrrImport(r.reply_data, r.reply_len, r.peer, &used) != E_OK || rrr.range.end < rrr.range.start ||
      rrr.head.mode < br_nl || rrr.head.mode > br_xw)
    return E_INVAL;
  eP->range = rrr.range;
  eP->mode = static_cast<uint8_t>(rrr.head.mode);
  eP->seqNum = rrr.seqNum;
  return E_OK;
}

// A holder that did not answer with its state: one without a domain holds
// nothing, any other is dropped from what the next request carries.
void markUnanswered(Copyset *csP, CopysetEntry *eP, Errno code)
{
  eP->seqNum = 0;
  if (code == 2)
  {
    eP->range = ByteRange{0, BR_INF};
    eP->mode = br_nl;
  }
  else
  {
    eP->range = ByteRange{0, 0};
    if (eP->node >= 0)
      csP->csDel(eP->node);
    eP->node = -1;
  }
}

}  // namespace

void (*crtRecLockReclaim)(CacheObj *cP, ByteRange range) = noRecLockReclaim;

// ---- small services

bool ClientRangeToken::crtIsTreeEmpty() const
{
  BRTree *tP = treeP.get();
  return tP == nullptr || tP->root() == tP->nil();
}

int ClientRangeToken::crtGetNRanges() const
{
  BRTree *tP = treeP.get();
  return tP == nullptr ? 0 : tP->btNRanges;
}

void ClientRangeToken::crtUpSeq(CacheObj *)
{
  seqNo++;
  // Lockers and revokes waiting on the token look at the new number.
  ctTransitionWake();
}

void ClientRangeToken::crtWaitSeqNo(int64_t seq, ByteRange range, int m)
{
  TRACE_X(TRACE_tm, 3, 0x36127010, "crtWaitSeqNo seq %lld range %llu-%llu mode %d state %d",
          static_cast<long long>(seq), static_cast<unsigned long long>(range.start),
          static_cast<unsigned long long>(range.end), m, state);
  while ((state == ACQUIRING || state == COPYSET) && seqNo == seq)
    ctTransitionWait();
}

namespace {

// What the state transfer's traversal carries from node to node.
struct TransferStateBRContext
{
  int16_t me;
  ObjKey key;
  ClientRangeToken *tokP;
  uint64_t *resumeP;
  MultiRequest **cursorPP;
  int *roomP;
  bool shareExcl;
};

}  // namespace

void crtTransferStateBRNode(BRTreeNode *nP, void *argP, int)
{
  auto *c = static_cast<TransferStateBRContext *>(argP);
  if (*c->roomP <= 0)
    return;
  // 0 after a range that reaches the end: the whole tree has been seen.
  *c->resumeP = nP->btnEnd == BR_INF ? 0 : nP->btnEnd + 1;
  int m = nP->btnGetMode(c->me);
  if (m == br_nl)
    return;
  MultiRequest *rP = *c->cursorPP;
  memset(rP, 0, sizeof *rP);
  rP->node = c->me;
  rP->mode = static_cast<uint8_t>(m);
  rP->marker = MULTI_REQUEST_MARKER;
  rP->flags = c->shareExcl ? static_cast<uint32_t>(CTM_A_BR_SHARE_EXCL) : 0u;
  rP->seqNum = c->tokP->seqNo;
  rP->id.key = c->key;
  rP->id.tokType = c->tokP->objType;
  tokenFamily(c->tokP->objType, &rP->id.majType, &rP->id.minType);
  rP->range = ByteRange{nP->btnStart, nP->btnEnd};
  (*c->roomP)--;
  (*c->cursorPP)++;
}

Errno ClientRangeToken::crtTransferStateBR(CacheObj *cP, TokenClass *tcP, uint64_t *resumeP, MultiRequest **cursorPP,
                                           int *roomP)
{
  BRTree *tP = treeP.get();
  Errno err = E_OK;
  if (tP != nullptr && *roomP > 0)
  {
    TransferStateBRContext c{tcP->getnodeid(), cP->key, this, resumeP, cursorPP, roomP, (flags & CTF_SHARE_EXCL) != 0};
    err = tP->btTraverse(*resumeP, BR_INF, crtTransferStateBRNode, &c, 0);
  }
  // Room left over: nothing of the tree is waiting for another batch.
  if (err != E_OK || *roomP > 0)
    *resumeP = 0;
  return err;
}

void ClientRangeToken::crtIncUseStats(TokenClass *tcP, int used)
{
  uint8_t mark = used == br_ro ? CTF_PREFETCH_MODE : used == br_xw ? CTF_PREFETCH_UNUSED : 0;
  if (mark == 0 || (flags & mark) == 0)
    return;
  flags &= static_cast<uint8_t>(~mark);
  tcP->tcClientStats.hits++;
  if (objType < objTypeMax)
    tcP->tcClientStats.typeHits[objType]++;
}

void ClientRangeToken::crtIncRelinquishStats(int m)
{
  if (m != br_nl)
    flags &= static_cast<uint8_t>(~CTF_PREFETCH_UNUSED);
  else
    flags &= static_cast<uint8_t>(~(CTF_PREFETCH_MODE | CTF_PREFETCH_UNUSED));
}

char *crtToString(char *buf, int compact)
{
  if (compact == 0)
    strcpy(buf, "-");
  else if ((compact & 0xFF) == 0)
    sprintf(buf, "[%s]", crtTreeStateName((compact >> 8) & 0xFF));
  else
    sprintf(buf, "[%s 0x%X]", crtTreeStateName((compact >> 8) & 0xFF), compact & 0xFF);
  return buf;
}

void ClientRangeToken::crtPrint() const
{
  ctPrint();
  BRTree *tP = treeP.get();
  if (tP == nullptr)
    return;
  dprintf("        ranges %d%s\n", tP->btNRanges, (flags & CTF_SHARE_EXCL) ? " share-exclusive" : "");
  // Ascending: the minimum, then each successor.
  for (BRTreeNode *nP = tP->root() == tP->nil() ? nullptr : tP->btMinimum(tP->root()); nP != nullptr && nP != tP->nil();
       nP = tP->btSuccessor(nP))
    nP->btnPrint();
}

// ---- the cache test

int IsRangeCached(BRTree *tP, int16_t node, ByteRange range, int m)
{
  if (tP == nullptr)
    return 0;
  ClientCachedRangeInfo info{range.start, range.end, m, node, 0, 0};
  (void)tP->btTraverse(range.start, range.end, btnCheckClientCachedRange, &info, 0);
  if (info.coveredEnd != 0 && info.coveredEnd >= range.end)
    return 1;
  return info.nodesSeen > 0 && info.position > range.end ? 1 : 0;
}

Errno ClientRangeToken::crtTestRange(CacheObj *cP, ByteRange range, int m)
{
  if (m < br_nl || m > br_sx || range.end < range.start)
    return E_INVAL;
  bool shareExcl = m == br_sx;
  int tested = shareExcl ? br_ro : m;
  if (shareExcl != ((flags & CTF_SHARE_EXCL) != 0))
    return E_RANGE_NOT_CACHED;
  TokenClass *tcP = cP->get_stcP();
  int16_t me = tcP != nullptr ? tcP->getnodeid() : 0;
  if (IsRangeCached(treeP.get(), me, range, tested) != 1)
    return E_RANGE_NOT_CACHED;
  if (tcP != nullptr)
    crtIncUseStats(tcP, tested);
  return E_OK;
}

// ---- expanding a compacted token (it takes this node's id in the domain)

Errno ClientRangeToken::crtExpand(CacheObj *cP, uint16_t form)
{
  flags = static_cast<uint8_t>(form & 0xFF);
  int s = form >> 8;
  switch (s)
  {
    case TREE_NO_BR: return E_OK;
    case TREE_RO:
    case TREE_XW: {
      if (treeP.isNull())
      {
        BRTree *tP = new (1) BRTree(1);
        if (tP == nullptr)
          return E_NOMEM;
        treeP = tP;
      }
      // The domain's count of client ranges is not changed: the ranges
      // were counted when they were granted.
      int32_t own = 0;
      TokenClass *tcP = cP->get_stcP();
      int16_t me = tcP != nullptr ? tcP->getnodeid() : 0;
      return treeP.get()->btInsertRange(0, BR_INF, s == TREE_RO ? br_ro : br_xw, me, &own);
    }
    case TREE_MIX: cP->cacheObjFlags |= crtOldRangesBit(); return E_OK;
    default: break;
  }
  logAssertFailed(2, __FILE__, __LINE__, form, flags, 0,
                  logAssertData("crtExpand state %s flags 0x%X mode 0x%X\n", "CL_STABLE", flags, s),
                  "crtExpand bad mode");
}

// ---- telling the server

namespace {

// The mode and range of a tell's grant: 0, or 22 when they are not
// sound (a grant without a sound range cannot be recorded).
Errno readGrant(Message &m, const ReturnableObject &head, int *modeP, ByteRange *grantedP)
{
  if (head.mode < br_nl || head.mode > br_xw)
    return E_INVAL;
  *modeP = head.mode;
  if (grantedP != nullptr)
  {
    ReturnableRange rr{};
    int used = 0;
    if (rr.rrImport(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) != E_OK ||
        rr.range.end < rr.range.start)
      return E_INVAL;
    *grantedP = rr.range;
  }
  return E_OK;
}

// The copyset of a tell's answer: ST_COPYSET with *csPP set, 12 when
// there is no room for it, 22 when none was asked for or it does not
// parse or names nobody (it cannot be acted on).
Errno importRangeCopyset(Message &m, Copyset **csPP)
{
  if (csPP == nullptr)
    return E_INVAL;
  auto *csP = new (std::nothrow) Copyset;
  if (csP == nullptr)
    return E_NOMEM;
  int used = 0;
  if (csP->csImport(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) != E_OK || csP->csCount <= 0)
  {
    delete csP;
    return E_INVAL;
  }
  *csPP = csP;
  return ST_COPYSET;
}

// A tell of a byte-range token: the request and any copyset it carries
// are in msgBuf (the request encoded afresh for every send).  A recovery
// request (recoveryReq) is not retried: a server that cannot be reached
// or answers 82 or 301 ends it at once.
class RangeTell : public ServerTell
{
 public:
  RangeTell(CacheObj *c, ClientRangeToken &k, int *m, const int16_t *s, ByteRange *g, Copyset **cs, char *buf,
            int l)
    : cP(c), tok(k), modeP(m), serverP(s), grantedP(g), csPP(cs), msgBuf(buf), len(l)
  {
  }
  RangeRequest req{};
  bool recoveryReq = false;
  int kindType = 0;

  int type() const override { return kindType; }
  int length() const override { return len; }
  void encode(char *p) const override
  {
    (void)rangeRequestEncode(req, msgBuf);
    memcpy(p, msgBuf, static_cast<size_t>(len));
  }
  int answerCode(Message &m) override
  {
    head = ReturnableObject{0, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
    int used = 0;
    if (m.firstReplyData == nullptr ||
        head.roImport(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) != E_OK)
      return E_INVAL;
    return head.roRC;
  }
  bool endsUnsettled(int code) const override { return recoveryReq && (code == 82 || code == 301); }
  void trace(int code) const override
  {
    TRACE_X(TRACE_tm, 3, 0x36127003, "crtTellServer type %d mode %d server %d seq %lld code %d", kindType,
            *modeP, *serverP, static_cast<long long>(req.request.seqNum), code);
  }
  Errno granted(Message &m) override { return readGrant(m, head, modeP, grantedP); }
  Errno copyset(Message &m) override
  {
    LOGASSERT_TEXT(!recoveryReq, "!(tellFlags & 0x000040)");
    return importRangeCopyset(m, csPP);
  }
  Errno refresh(bool reacquire) override
  {
    if (cP->mutex.kAcquire() != E_OK)
      return 82;
    if (reacquire && tok.state == COPYSET)
      tok.state = ACQUIRING;
    tok.crtUpSeq(cP);
    req.request.seqNum = tok.seqNo;
    cP->mutex.release();
    req.request.flags &= ~static_cast<uint32_t>(CTM_A_SECOND_TELL_REQUEST);
    if (kindType == tmMsgBRTellAcquire2)
      kindType = tmMsgBRTellAcquire1;
    len = static_cast<int>(sizeof(RangeRequest));
    return E_OK;
  }
  const char *pauseReason() const override { return "crtTellServer: pause 1 sec"; }

 private:
  CacheObj *cP;
  ClientRangeToken &tok;
  int *modeP;
  const int16_t *serverP;
  ByteRange *grantedP;
  Copyset **csPP;
  char *msgBuf;
  int len;
  ReturnableObject head = {0, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
};

}  // namespace

Errno ClientRangeToken::crtTellServer(CacheObj *cP, int *modeP, int16_t *serverP, int32_t *changeP,
                                      ByteRange required, ByteRange desired, const void *dataP, int dataLen,
                                      ByteRange *grantedP, Copyset **csPP, int tellFlags)
{
  TokenClass *tcP = cP->get_stcP();
  bool withCs = (tellFlags & CTM_SECOND) && csPP != nullptr && *csPP != nullptr;
  int csLen = withCs ? CS_WIRE_HEAD + CS_ENTRY_WIRE * (*csPP)->csCount : 0;
  int len = static_cast<int>(sizeof(RangeRequest)) + csLen;
  char stackBuf[RANGE_MSG_LOCAL_BUF];
  char *msgBuf = len <= RANGE_MSG_LOCAL_BUF ? stackBuf : static_cast<char *>(malloc(static_cast<size_t>(len)));
  if (msgBuf != nullptr && withCs)
    (void)(*csPP)->csExport(msgBuf + sizeof(RangeRequest));
  if (csPP != nullptr && *csPP != nullptr)
  {
    delete *csPP;
    *csPP = nullptr;
  }
  if (msgBuf == nullptr)
    return E_NOMEM;
  // A record-lock release while this node transfers its token state is
  // part of the transfer.
  if ((tellFlags & CTM_RELEASE) && objType == objTypeFcntl && tcP->tcRecoveryState == DOMAIN_RECOVERING &&
      (tcP->tcFlags & TM_CACHE_SHRINK_TRANSFER))
  {
    if (msgBuf != stackBuf)
      free(msgBuf);
    return E_OK;
  }
  RangeTell tell(cP, *this, modeP, serverP, grantedP, csPP, msgBuf, len);
  fillRangeRequest(&tell.req, tcP, cP, objType, *modeP, tellFlags, seqNo, required, desired, dataP, dataLen);
  tell.recoveryReq = (tellFlags & CTM_A_RECOVERY_REQ) != 0;
  tell.kindType = brTellType(tellFlags);
  Errno result = runServerTell(tcP, cP->key, serverP, changeP, !tell.recoveryReq, tell);
  if (msgBuf != stackBuf)
    free(msgBuf);
  return result;
}

// ---- the revoke pass

namespace {

// The revoke of a byte-range token's copyset sent to all holders at once:
// an answer with the holder's state goes into its entry, any other drops
// the holder from what the next request carries; a holder's error ends
// the pass, as does the domain's end while waiting for its recovery.
class RangeHolderRevoke : public HolderRevoke
{
 public:
  RangeHolderRevoke(TokenClass *t, Copyset *cs, const RangeRequest &r) : tcP(t), csP(cs), req(r) {}
  int count() const override { return csP->csCount; }
  int holder(int i) const override { return csP->csEntries[i].node; }
  revokeEntry entry(int i) const override
  {
    const CopysetEntry &ce = csP->csEntries[i];
    revokeEntry e{};
    e.node = ce.node < 0 ? -1 : ce.node;
    e.mode = ce.mode;
    e.seqNum = ce.seqNum;
    return e;
  }
  int headLength() const override { return static_cast<int>(sizeof(RangeRequest)); }
  void encodeHead(char *p) const override { (void)rangeRequestEncode(req, p); }
  // A send that failed otherwise than by a holder's failure ends the
  // revoke at once (sendFailed).
  Errno afterSend(Errno sendRc) override
  {
    if (sendRc == 82)
      return awaitDomainRecovery(tcP) != E_OK ? 2 : E_OK;
    sendFailed = sendRc != E_OK;
    return sendRc;
  }
  bool takeAnswer(int i, const QxcReply &r) override
  {
    CopysetEntry &ce = csP->csEntries[i];
    Errno rc = importRangeAnswer(r, &ce);
    if (rc != E_OK)
      markUnanswered(csP, &ce, rc);
    switch (rc)
    {
      case E_OK:
      case 2:
      case 233: return true;
      case 82:
        if (awaitDomainRecovery(tcP) == E_OK)
          return true;
        code = 2;
        return false;
      default:
        TRACE_X(TRACE_tm, 1, 0x36128001, "crtRevokeFromClients holder answered %d", rc);
        code = rc;
        return false;
    }
  }
  Errno result() const override { return code; }

  bool sendFailed = false;

 private:
  TokenClass *tcP;
  Copyset *csP;
  const RangeRequest &req;
  Errno code = E_OK;
};

}  // namespace

Errno ClientRangeToken::crtRevokeFromClients(CacheObj *cP, int wanted, Copyset **csPP, ByteRange required,
                                             ByteRange desired, int tmFlags, const void *dataP, int dataLen)
{
  TokenClass *tcP = cP->get_stcP();
  int16_t server;
  int32_t change;
  tcP->tcGetServer(cP->key, &server, &change);
  Copyset *csP = *csPP;
  if (csP == nullptr || csP->csCount <= 0)
    return E_INVAL;
  int n = csP->csCount;
  Errno code = E_OK;
  if (!(tmFlags & CTM_A_DONT_MULTICAST))
  {
    dropRecovering(tcP, csP);
    RangeRequest req;
    fillRangeRequest(&req, tcP, cP, objType, wanted, tmFlags, 0, required, desired, dataP, dataLen);
    req.request.count = n;
    RangeHolderRevoke kind(tcP, csP, req);
    code = runHolderRevoke(tcP, tmMsgBRRevoke, kind, E_NOMEM);
    if (kind.sendFailed)
      return code;
  }
  else
  {
    for (int i = 0; code == E_OK && i < n; i++)
    {
      dropRecovering(tcP, csP);
      if (tcP->tcServerChanged(cP->key, server, change))
        break;
      CopysetEntry &ce = csP->csEntries[i];
      if (ce.node < 0)
        continue;
      Errno err = E_OK;
      Message m(tcP->tcClusterP, ce.node, 1, static_cast<int>(sizeof(RangeRequest)), nullptr, 0, &err);
      if (err != E_OK)
      {
        code = E_NOMEM;
        break;
      }
      RangeRequest req;
      fillRangeRequest(&req, tcP, cP, objType, wanted, tmFlags, ce.seqNum, required, desired, dataP, dataLen);
      (void)rangeRequestEncode(req, m.data());
      Errno sendRc = m.Send(tmMsgBRRevoke);
      if (sendRc == 5)
      {
        if (tcP->tcRecoveryState == DOMAIN_DISABLED)
          return 5;
        continue;
      }
      if (sendRc == 82)
      {
        if (awaitDomainRecovery(tcP) != E_OK)
          return 2;
        continue;
      }
      if (sendRc != E_OK)
        return sendRc;
      ReturnableObject head = {0, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
      int used = 0;
      Errno rc = m.firstReplyData == nullptr ||
                     head.roImport(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) != E_OK
                   ? E_INVAL
                   : head.roRC;
      if (rc == 2 || rc == 82)
      {
        if (awaitDomainRecovery(tcP) != E_OK)
          return 2;
        continue;
      }
      if (rc != E_OK)
        code = rc;
    }
  }
  if (tcP->tcServerChanged(cP->key, server, change))
  {
    tcP->tcGetServer(cP->key, &server, &change);
    return 301;
  }
  return code;
}

// ---- acquire, release, relinquish

namespace {

// One call of crtAcquire past its checks: what it was asked and the
// server it talks to (the object's mutex held, released around every
// message).
struct RangeAcquire
{
  ClientRangeToken &tok;
  CacheObj *cP;
  TokenClass *tcP;
  int newMode;
  int tmFlags;
  ByteRange required;
  ByteRange desired;
  const void *dataP;
  int dataLen;
  int16_t me;  // this node
  int16_t server = -1;
  int32_t change = 0;
  Copyset *csP = nullptr;  // the holders to revoke
  ByteRange granted{0, 0};
  int grantedMode = br_nl;

  // The revoke request's answer: the range given up, by the reply or by
  // a give-up at the server.
  Errno relinquish(RevokeReq *revokeP, int *newModeP);
  // The required range given back.
  Errno release(int *newModeP);
  // Tell, revoke, tell again, until granted; then the grant goes into the
  // client tree.
  Errno acquire(ByteRange *grantedP, int *newModeP);

 private:
  Errno tellServer(int *modeP, ByteRange req, ByteRange des, ByteRange *grantedP, Copyset **csPP, int tellFlags);
  void reset();
  Errno finish(Errno rc);
  [[nodiscard]] bool tellUntilGranted(Errno *rcP);
  Errno recordGrant(ByteRange *grantedP, int *newModeP);
};

// One request to the server, the object's mutex let go meanwhile.
Errno RangeAcquire::tellServer(int *modeP, ByteRange req, ByteRange des, ByteRange *grantedP, Copyset **csPP,
                               int tellFlags)
{
  cP->mutex.release();
  Errno rc = tok.crtTellServer(cP, modeP, &server, &change, req, des, dataP, dataLen, grantedP, csPP, tellFlags);
  (void)cP->mutex.kAcquire();
  return rc;
}

Errno RangeAcquire::relinquish(RevokeReq *revokeP, int *newModeP)
{
  if (tok.flags & (ClientToken::CTF_PREFETCH_MODE | ClientToken::CTF_PREFETCH_UNUSED))
  {
    if (tok.objType < objTypeMax)
      tcP->tcClientStats.typeRevokesBeforeUse[tok.objType]++;
  }
  tok.crtIncRelinquishStats(newMode);
  ByteRange give = required;
  int keep = newMode;
  if (tmFlags & CTM_A_BR_DELETE_OLD_BR)
  {
    LOGASSERT_TEXT(tok.crtGetTreeState() == TREE_NO_BR, "crtGetTreeState() == TREE_NO_BR");
    give = ByteRange{0, BR_INF};
    keep = br_nl;
  }
  if (!tok.treeP.isNull())
    (void)tok.treeP.get()->btDowngradeRange(give.start, give.end, keep, me, &tcP->tcClientNRanges);
  TRACE_X(TRACE_tm, 3, 0x36128002, "crtAcquire relinquish ino %u 0x%llX-0x%llX mode %d seq %lld", cP->key.w[2],
          static_cast<unsigned long long>(give.start), static_cast<unsigned long long>(give.end), keep,
          static_cast<long long>(tok.seqNo));
  Errno result = E_OK;
  if (!((tmFlags | revokeP->flags) & static_cast<int>(CTM_A_DONT_MULTICAST)))
  {
    ReturnableRangeRevoke rrr{};
    rrr.head = ReturnableObject{RO_HOLDER_STATE, static_cast<int16_t>(keep), RO_KIND_RANGE_REVOKE, 0xFFFFFFFFu, 0};
    rrr.range = give;
    rrr.seqNum = tok.seqNo;
    cP->mutex.release();
    revokeReplyRange(revokeP, &rrr);
    (void)cP->mutex.kAcquire();
  }
  else
  {
    bool ownAcquire = tok.state == ACQUIRING || tok.state == COPYSET;
    if (!ownAcquire)
      tok.state = RELINQUISHING;
    int m = keep;
    result = tellServer(&m, give, give, nullptr, nullptr, static_cast<int>(CTM_A_GIVEUP));
    if (tok.state != ACQUIRING && tok.state != COPYSET)
      tok.state = STABLE;
    cP->mutex.release();
    replyRevokeReq(revokeP, result);
    (void)cP->mutex.kAcquire();
  }
  tok.ctTransitionWake();
  if (newModeP != nullptr)
    *newModeP = keep;
  return result;
}

Errno RangeAcquire::release(int *newModeP)
{
  tok.flags &= static_cast<uint8_t>(~(ClientToken::CTF_PREFETCH_MODE | ClientToken::CTF_PREFETCH_UNUSED));
  if (tok.treeP.isNull())
    return E_OK;
  Errno d = tok.treeP.get()->btDowngradeRange(required.start, required.end, br_nl, me, &tcP->tcClientNRanges);
  if (d == -2)
    return E_OK;
  tok.state = ACQUIRING;
  int m = br_nl;
  Errno rc = tellServer(&m, required, desired, nullptr, nullptr, tmFlags);
  tok.state = STABLE;
  tok.ctTransitionWake();
  if (newModeP != nullptr)
    *newModeP = br_nl;
  return rc;
}

Errno RangeAcquire::acquire(ByteRange *grantedP, int *newModeP)
{
  StripeGroup *sg = cP->sgP.get();
  if (sg != nullptr && sgIsPanickedHookP(sg))
    return E_PANIC;
  if (tok.treeP.isNull())
  {
    BRTree *tP = new (1) BRTree(1);
    if (tP == nullptr)
      return E_NOMEM;
    tok.treeP = tP;
  }
  tcP->tcClientStats.acquires++;
  tok.flags &= static_cast<uint8_t>(~(ClientToken::CTF_PREFETCH_MODE | ClientToken::CTF_PREFETCH_UNUSED));
  tok.state = ACQUIRING;
  tok.crtUpSeq(cP);
  granted = required;
  grantedMode = newMode;
  Errno rc = E_OK;
  if (!tellUntilGranted(&rc))
    return rc;
  return recordGrant(grantedP, newModeP);
}

// The server forgets the request in transition.
void RangeAcquire::reset()
{
  int m = newMode;
  Errno r = tellServer(&m, required, desired, nullptr, &csP, static_cast<int>(CTM_A_RESET_STATE));
  TRACE_X(TRACE_tm, 2, 0x36127005, "crtAcquire reset result %d", r);
}

// The acquire ends without a grant.
Errno RangeAcquire::finish(Errno rc)
{
  delete csP;
  csP = nullptr;
  tok.state = STABLE;
  tok.ctTransitionWake();
  return rc;
}

// Tell, revoke, tell again: true once granted; false with *rcP the
// acquire's result when it ends without a grant.
bool RangeAcquire::tellUntilGranted(Errno *rcP)
{
  int retries = 0;
  for (;;)
  {
    grantedMode = newMode;
    granted = required;
    Errno result = tellServer(&grantedMode, required, desired, &granted, &csP, tmFlags);
    int nextFlags = (tmFlags & static_cast<int>(CTM_A_DONT_MULTICAST)) ? tmFlags : (tmFlags | CTM_SECOND);
    if (result == E_OK)
    {
      tok.holdGrantAtTrigger(cP, tmFlags);
      if (!tcP->tcServerChanged(cP->key, server, change))
        return true;
      tcP->tcGetServer(cP->key, &server, &change);
      tok.crtUpSeq(cP);
      tmFlags &= ~CTM_SECOND;
      tok.state = ACQUIRING;
      continue;
    }
    if (result != ST_COPYSET)
    {
      if (result != 2)
        reset();
      *rcP = finish(result);
      return false;
    }
    tok.state = COPYSET;
    LOGASSERT_TEXT(csP != nullptr, "crtAcquire no copyset");
    int revokeMode = csP->csFlag == br_xw ? br_xw : newMode;
    cP->mutex.release();
    result = tok.crtRevokeFromClients(cP, revokeMode, &csP, required, desired, nextFlags, dataP, dataLen);
    (void)cP->mutex.kAcquire();
    tmFlags = nextFlags;
    if (result != E_OK)
    {
      tmFlags &= ~CTM_SECOND;
      delete csP;
      csP = nullptr;
      if (result == 302)
        result = E_OK;
    }
    if (result == 301)
    {
      tok.crtUpSeq(cP);
      tok.state = ACQUIRING;
      continue;
    }
    bool retry = (result == 5 && tcP->tcRecoveryState != DOMAIN_DISABLED) ||
                 (result == E_OK && !(tmFlags & static_cast<int>(CTM_A_RECLOCK_GETLK)));
    if (!retry)
    {
      if (tcP->tcRecoveryState == DOMAIN_DISABLED)
        result = 5;
      else
        reset();
      *rcP = finish(result);
      return false;
    }
    tcP->tcClientStats.retries++;
    if (++retries > RANGE_IMMEDIATE_RETRIES)
    {
      cP->mutex.release();
      tmClientPause("ClientRangeToken::Acquire pause 1 sec");
      (void)cP->mutex.kAcquire();
    }
  }
}

// The granted range into the client tree.  An fcntl token over its limit
// of ranges gives back what record locks do not use, and the grant itself
// when that is not enough (49).
Errno RangeAcquire::recordGrant(ByteRange *grantedP, int *newModeP)
{
  if (!(tmFlags & static_cast<int>(CTM_A_RECLOCK_GETLK)) && grantedMode != br_nl)
  {
    if (tok.treeP.isNull())
    {
      BRTree *tP = new (1) BRTree(1);
      if (tP == nullptr)
        return finish(E_NOMEM);
      tok.treeP = tP;
    }
    Errno ins = tok.treeP.get()->btInsertRange(granted.start, granted.end, grantedMode, me, &tcP->tcClientNRanges);
    if (ins != E_OK)
      return finish(ins);
    if (tmFlags & static_cast<int>(CTM_A_BR_SHARE_EXCL))
    {
      tok.flags |= ClientToken::CTF_SHARE_EXCL;
      grantedMode = br_sx;
    }
    else
      tok.flags &= static_cast<uint8_t>(~ClientToken::CTF_SHARE_EXCL);
    if (tok.objType == objTypeFcntl && tok.crtGetNRanges() > MaxFcntlRangesPerFile)
    {
      tok.state = STABLE;
      tok.ctTransitionWake();
      cP->mutex.release();
      crtRecLockReclaim(cP, granted);
      (void)cP->mutex.kAcquire();
      if (tok.crtGetNRanges() > MaxFcntlRangesPerFile)
      {
        // Too many ranges even after the reclaim: the grant goes back.  It
        // leaves the local tree before the server is told, as every give-
        // back does, so that the two never disagree about holding it.
        tok.state = ACQUIRING;
        (void)tok.treeP.get()->btDowngradeRange(granted.start, granted.end, br_nl, me, &tcP->tcClientNRanges);
        int m = br_nl;
        Errno g = tellServer(&m, granted, granted, nullptr, nullptr, static_cast<int>(CTM_A_GIVEUP));
        tok.state = STABLE;
        tok.ctTransitionWake();
        if (newModeP != nullptr)
          *newModeP = grantedMode;
        return g == E_OK ? E_TOO_MANY_RANGES : g;
      }
    }
  }
  tok.state = STABLE;
  tok.ctTransitionWake();
  ReclaimIfNeeded(0, 1);
  if (!(tmFlags & static_cast<int>(CTM_A_RECLOCK_GETLK)) && grantedP != nullptr)
    *grantedP = granted;
  if (newModeP != nullptr)
    *newModeP = grantedMode;
  return E_OK;
}

}  // namespace

Errno ClientRangeToken::crtAcquire(CacheObj *cP, int newMode, int *newModeP, int tmFlags, ByteRange required,
                                   ByteRange desired, ByteRange *grantedP, const void *dataP, int dataLen,
                                   RevokeReq *revokeP)
{
  ASSERT_OBJ_MUTEX_HELD(cP);
  TokenClass *tcP = cP->get_stcP();
  LOGASSERT_TEXT(tcP != nullptr, "cP->get_stcP() != NULL");
  TRACE_X(TRACE_tm, 3, 0x36127004, "crtAcquire type %d mode %d flags 0x%X req 0x%llX-0x%llX des 0x%llX-0x%llX",
          objType, newMode, tmFlags, static_cast<unsigned long long>(required.start),
          static_cast<unsigned long long>(required.end), static_cast<unsigned long long>(desired.start),
          static_cast<unsigned long long>(desired.end));
  TraceAcquireFlags(tmFlags);
  // The callers are this node's lock paths; a wrong argument is still
  // refused rather than sent.
  if (newMode < br_nl || newMode > br_sx || required.end < required.start || desired.end < desired.start ||
      desired.start > required.start || desired.end < required.end || dataLen < 0 ||
      dataLen > RANGE_CALLER_DATA || ((tmFlags & CTM_RELEASE) && newMode != br_nl))
    return E_INVAL;
  flags &= static_cast<uint8_t>(~CTF_MULTIACQUIRE);
  if (newMode == br_sx)
  {
    newMode = br_ro;
    tmFlags |= static_cast<int>(CTM_A_BR_SHARE_EXCL);
  }
  uint8_t oldBit = crtOldRangesBit();
  if (cP->cacheObjFlags & oldBit)
  {
    tmFlags |= static_cast<int>(CTM_A_BR_DELETE_OLD_BR);
    cP->cacheObjFlags &= static_cast<uint8_t>(~oldBit);
  }
  if (!(tmFlags & (CTM_RELEASE | CTM_RELINQUISH | CTM_NO_RELINQUISH)))
    while (state != STABLE)
      ctTransitionWait();
  if ((tmFlags & (CTM_RELINQUISH | CTM_NO_RELINQUISH)) && revokeP == nullptr)
    return E_OK;
  if (tmFlags & CTM_NO_RELINQUISH)
  {
    // Refused: the revoking node learns 16 and nothing changes here.
    cP->mutex.release();
    replyRevokeReq(revokeP, E_BUSY);
    (void)cP->mutex.kAcquire();
    return E_OK;
  }
  RangeAcquire a{*this, cP, tcP, newMode, tmFlags, required, desired, dataP, dataLen, tcP->getnodeid()};
  tcP->tcGetServer(cP->key, &a.server, &a.change);
  if (tmFlags & CTM_RELINQUISH)
    return a.relinquish(revokeP, newModeP);
  if (tmFlags & CTM_RELEASE)
    return a.release(newModeP);
  return a.acquire(grantedP, newModeP);
}
