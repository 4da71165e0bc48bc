// The whole-object token client: the node's requests to an object's token
// server, the revoke pass against conflicting holders, the relinquish that
// answers a revoke and releases (see ClientToken.h); and the calls through
// which the lock manager reaches the token client.
//
// The object's mutex is held on entry to ctAcquire and ctReleaseTokens and
// released around every message, pause and revoke pass; the domain lock is
// never taken while it is held.
#include "qx/tm/ClientToken.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"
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

const int WR_TRANSITION_WAIT = 0x2101;  // "REASON_WAIT_LOCAL_TRANSITION_WAIT"
const int MSG_LOCAL_BUF = 1024;
const int IMMEDIATE_RETRIES = 10;

void pauseOneSecond(const char *)
{
  sleep(1);
}

LkObj *lkObjOf(ClientToken *ctP)
{
  // The token is the first field of its lock object.
  return reinterpret_cast<LkObj *>(ctP);
}

int tellType(int flags)
{
  switch (flags & (CTM_A_RELEASE | CTM_A_SECOND_TELL_REQUEST | CTM_A_RESET_STATE | CTM_A_RELINQUISH))
  {
    case 0: return tmMsgTellAcquire1;
    case CTM_A_SECOND_TELL_REQUEST: return tmMsgTellAcquire2;
    case CTM_A_RELINQUISH: return tmMsgTellRelinquish;
    case CTM_A_RELEASE: return tmMsgTellRelease;
    case CTM_A_RESET_STATE: return tmMsgTellReset;
    default: break;
  }
  logAssertFailed(2, __FILE__, __LINE__, flags, 0, 0, nullptr, "Unexpected tmFlags combination");
}

void fillRequest(Request *rP, TokenClass *tcP, const CacheObj *cP, int tokType, int mode, int flags,
                 int64_t seq)
{
  memset(rP, 0, sizeof *rP);
  memcpy(rP->domain, tcP->uid.word, sizeof rP->domain);
  rP->id.key = cP->key;
  tokenFamily(tokType, &rP->id.majType, &rP->id.minType);
  rP->id.tokType = static_cast<uint8_t>(tokType);
  rP->mode = static_cast<int16_t>(mode);
  rP->node = tcP->getnodeid();
  rP->flags = static_cast<uint32_t>(flags);
  rP->seqNum = seq;
  rP->count = 0;
}

// The metanode lock object of a file learns the mode a metanode acquire
// ended in and the metanode the server named (the object's mutex held).
void reportMetanode(CacheObj *cP, int granted, NodeAddr named)
{
  TRACE_X(TRACE_tm, 3, 0x36125007, "ctAcquire metanode mode %d addr 0x%X", granted,
          static_cast<unsigned>(named.value()));
  if (ctSetMnodeModeAddr != nullptr && cP->getObjClass() == objClassFile)
    ctSetMnodeModeAddr(cP, granted, named);
}

// The copyset of a tell's answer: ST_COPYSET with *csrPP set, 12 when
// there is no room for it, 22 when it does not parse or names nobody (it
// cannot be acted on).
Errno importCopyset(Message &m, CopysetRevoke **csrPP)
{
  if (csrPP == nullptr)
    return E_NOMEM;
  auto *csrP = static_cast<CopysetRevoke *>(malloc(sizeof(CopysetRevoke)));
  int used = 0;
  if (csrP == nullptr)
    return E_NOMEM;
  csrP->head = ReturnableObject{ST_COPYSET, 0, RO_KIND_COPYSET_REVOKE, 0xFFFFFFFFu, 0};
  if (csrP->csrImportCopyset(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) != E_OK ||
      csrP->csCount <= 0)
  {
    free(csrP);
    return E_INVAL;
  }
  *csrPP = csrP;
  return ST_COPYSET;
}

// A tell of a whole-object token: the request and any copyset it carries
// are in msgBuf (the request encoded afresh for every send); the server's
// answer is read into the caller's reply.
class ObjectTell : public ServerTell
{
 public:
  ObjectTell(TokenClass *t, CacheObj *c, ClientToken &k, int *m, const int16_t *s, CopysetRevoke **cs,
             ReturnableObject *r, char *buf, int l)
    : tcP(t), cP(c), tok(k), modeP(m), serverP(s), csrPP(cs), replyP(r), msgBuf(buf), len(l)
  {
  }
  Request req{};
  int kindType = 0;

  int type() const override { return kindType; }
  int length() const override { return len; }
  void encode(char *p) const override
  {
    (void)requestEncode(req, msgBuf);
    memcpy(p, msgBuf, static_cast<size_t>(len));
  }
  int answerCode(Message &m) override
  {
    int used = 0;
    // A bare code names no node, whatever an earlier reply named.
    replyP->node = 0xFFFFFFFFu;
    if (m.firstReplyData == nullptr ||
        replyP->roImport(m.firstReplyData, m.rpHdr[0].reply_len, m.rpHdr[0].peer, &used) != E_OK)
      return E_INVAL;
    int code = replyP->roRC;
    if (code == E_OK && replyP->node != 0xFFFFFFFFu &&
        tcP->addr2NodeId(NodeAddr(static_cast<int32_t>(replyP->node))) < 0)
    {
      // A grant naming a metanode outside the cluster's node list.
      TRACE_X(TRACE_tm, 0, 0x36129003, "ctTellServer reply names node 0x%X outside the cluster", replyP->node);
      code = E_INVAL;
    }
    return code;
  }
  bool endsUnsettled(int) const override { return false; }
  void trace(int code) const override
  {
    TRACE_X(TRACE_tm, 3, 0x36125002, "ctTellServer type %d mode %d server %d seq %lld code %d", kindType,
            *modeP, *serverP, static_cast<long long>(req.seqNum), code);
  }
  Errno granted(Message &) override
  {
    *modeP = replyP->mode;
    return E_OK;
  }
  Errno copyset(Message &m) override { return importCopyset(m, csrPP); }
  Errno refresh(bool reacquire) override
  {
    if (cP->mutex.kAcquire() != E_OK)
      return 82;
    if (reacquire && tok.state == COPYSET)
      tok.state = ACQUIRING;
    tok.ctIncSeqNumAll(cP);
    req.seqNum = tok.seqNo;
    cP->mutex.release();
    req.flags &= ~static_cast<uint32_t>(CTM_A_SECOND_TELL_REQUEST);
    len = static_cast<int>(sizeof(Request));
    return E_OK;
  }
  const char *pauseReason() const override { return "ClientToken::TellServer pause 1 sec"; }

 private:
  TokenClass *tcP;
  CacheObj *cP;
  ClientToken &tok;
  int *modeP;
  const int16_t *serverP;
  CopysetRevoke **csrPP;
  ReturnableObject *replyP;
  char *msgBuf;
  int len;
};

}  // namespace

void (*tmClientPause)(const char *why) = pauseOneSecond;

// ---- small services

void ClientToken::ctTransitionWait()
{
  (void)cond.wait(WR_TRANSITION_WAIT, "REASON_WAIT_LOCAL_TRANSITION_WAIT");
}

void ClientToken::ctTransferState(CacheObj *cP, MultiRequest **cursorPP, int *roomP)
{
  MultiRequest *rP = *cursorPP;
  memset(rP, 0, sizeof *rP);
  rP->node = cP->get_stcP()->getnodeid();
  rP->mode = mode;
  rP->marker = MULTI_REQUEST_MARKER;
  rP->flags = (flags & CTF_SHARE_EXCL) ? static_cast<uint32_t>(CTM_A_BR_SHARE_EXCL) : 0u;
  rP->seqNum = seqNo;
  rP->id.key = cP->key;
  rP->id.tokType = objType;
  tokenFamily(objType, &rP->id.majType, &rP->id.minType);
  (*roomP)--;
  (*cursorPP)++;
}

void ClientToken::ctIncSeqNumAll(CacheObj *)
{
  // Multi-acquire slots are never handed out here, so only this token
  // steps; its lock object's waiters look again.
  seqNo++;
  lkObjOf(this)->LockWakeup();
}

void ClientToken::ctIncPrefetchStats(TokenClass *tcP, int, int row)
{
  tcP->tcClientStats.prefetches++;
  if (objType < objTypeMax)
    tcP->tcClientStats.typePrefetches[objType]++;
  if (row >= 0 && row < TM_OP_ROWS)
    tcP->tcClientStats.rowCached[row]++;
  flags |= CTF_PREFETCH_MODE | CTF_PREFETCH_UNUSED;
}

void ClientToken::ctIncUseStats(TokenClass *tcP, int used)
{
  LOGASSERT_TEXT((((used) & ~(mode) & 0x3F) == 0) || !multiNode || clusterType == 0,
                 "(((mode) & ~(ctMode) & 0x3F) == 0) || !multiNode || clusterType == SINGLE");
  if ((flags & (CTF_PREFETCH_MODE | CTF_PREFETCH_UNUSED)) == 0)
    return;
  if (flags & CTF_PREFETCH_UNUSED)
  {
    tcP->tcClientStats.hits++;
    if (objType < objTypeMax)
      tcP->tcClientStats.typeHits[objType]++;
    flags &= static_cast<uint8_t>(~CTF_PREFETCH_UNUSED);
  }
  if (used == mode)
    flags &= static_cast<uint8_t>(~CTF_PREFETCH_MODE);
}

char *ctToString(char *buf, int compact)
{
  if (compact == 0)
    strcpy(buf, "-");
  else if ((compact & 0xFF) == 0)
    sprintf(buf, "[%s]", lockmode_tostring((compact >> 8) & 0xFF));
  else
    sprintf(buf, "[%s 0x%X]", lockmode_tostring((compact >> 8) & 0xFF), compact & 0xFF);
  return buf;
}

void ClientToken::ctPrint() const
{
  static const char *const stateNames[4] = {"CL_STABLE", "ACQUIRING", "RELINQUISHING", "COPYSET"};
  uint32_t word0;
  memcpy(&word0, &cond, sizeof word0);
  dprintf("        tmClient: Mode %s State %s Type %s flags 0x%X seqNum %lld ThCond 0x%08lX\n",
          lockmode_tostring(mode), state < 4 ? stateNames[state] : "???",
          objType < objTypeMax ? ObjTypeNameTab[objType] : "???", flags, static_cast<long long>(seqNo),
          static_cast<unsigned long>(word0));
}

void acquireFlagNames(int flagWord, char *buf, int len)
{
  int at = 0;
  buf[0] = '\0';
  for (const AcqFlagName &f : AcqFlagNameTable)
    if ((static_cast<uint32_t>(flagWord) & f.flag) != 0 && at < len - 1)
      at += snprintf(buf + at, static_cast<size_t>(len - at), "%s ", f.name);
}

void TraceAcquireFlags(int flagWord)
{
  if (!traceEnabled(TRACE_tm, 2))
    return;
  char line[160];
  int at = 0;
  line[0] = '\0';
  for (const AcqFlagName &f : AcqFlagNameTable)
  {
    if ((static_cast<uint32_t>(flagWord) & f.flag) == 0)
      continue;
    at += snprintf(line + at, sizeof line - static_cast<size_t>(at), "%s ", f.name);
    if (at >= 70)
    {
      TRACE_X(TRACE_tm, 2, 0x36125001, "  flags: %s", line);
      at = 0;
      line[0] = '\0';
    }
  }
  if (at > 0)
    TRACE_X(TRACE_tm, 2, 0x36125001, "  flags: %s", line);
}

// ---- telling the server

Errno ClientToken::ctTellServer(CacheObj *cP, int *modeP, int16_t *serverP, int32_t *changeP,
                                CopysetRevoke **csrPP, int tmFlags, ReturnableObject *replyP)
{
  TokenClass *tcP = cP->get_stcP();
  ReturnableObject local = {0, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
  if (replyP == nullptr)
    replyP = &local;
  bool withCs = (tmFlags & CTM_A_SECOND_TELL_REQUEST) && csrPP != nullptr && *csrPP != nullptr;
  int csLen = withCs ? CS_WIRE_HEAD + CSR_ENTRY_WIRE * (*csrPP)->csCount : 0;
  int len = static_cast<int>(sizeof(Request)) + csLen;
  char stackBuf[MSG_LOCAL_BUF];
  char *msgBuf = len <= MSG_LOCAL_BUF ? stackBuf : static_cast<char *>(malloc(static_cast<size_t>(len)));
  if (msgBuf == nullptr)
  {
    if (csrPP != nullptr && *csrPP != nullptr)
    {
      free(*csrPP);
      *csrPP = nullptr;
    }
    return 82;
  }
  ObjectTell tell(tcP, cP, *this, modeP, serverP, csrPP, replyP, msgBuf, len);
  fillRequest(&tell.req, tcP, cP, objType, *modeP, tmFlags, seqNo);
  tell.kindType = tellType(tmFlags);
  if (withCs)
    (void)(*csrPP)->csrExport(msgBuf + sizeof(Request));
  if (csrPP != nullptr && *csrPP != nullptr)
  {
    free(*csrPP);
    *csrPP = nullptr;
  }
  Errno result = runServerTell(tcP, cP->key, serverP, changeP, true, tell);
  if (msgBuf != stackBuf)
    free(msgBuf);
  return result;
}

// ---- the revoke pass

namespace {

// The revoke of a whole-object token's copyset: an answer with the
// holder's state goes into its entry; a busy holder makes the pass busy,
// one that answered 708 makes it 708, and a refusal of access or of a
// metanode ends it.
class ObjectHolderRevoke : public HolderRevoke
{
 public:
  ObjectHolderRevoke(TokenClass *t, const ObjKey &k, int16_t s, int32_t c, CopysetRevoke *csr, const Request &r)
    : tcP(t), key(k), server(s), change(c), csrP(csr), req(r)
  {
  }
  int count() const override { return csrP->csCount; }
  int holder(int i) const override { return csrP->csrEntries[i].node; }
  revokeEntry entry(int i) const override
  {
    const CopysetRevokeEntry &ce = csrP->csrEntries[i];
    revokeEntry e{};
    e.node = ce.node < 0 ? -1 : ce.node;
    e.mode = ce.mode;
    e.seqNum = ce.seqNums[0];
    return e;
  }
  int headLength() const override { return static_cast<int>(sizeof(Request)); }
  void encodeHead(char *p) const override { (void)requestEncode(req, p); }
  Errno afterSend(Errno sendRc) override
  {
    if (sendRc == 82 && awaitDomainRecovery(tcP) != E_OK)
      return 2;
    if (tcP->tcServerChanged(key, server, change))
    {
      if (awaitDomainRecovery(tcP) != E_OK)
        return 2;
      return 301;
    }
    return E_OK;
  }
  bool takeAnswer(int i, const QxcReply &r) override;
  Errno result() const override
  {
    if (ended)
      return code;
    Errno rc = code;
    if (rc == E_OK && busy)
      rc = E_BUSY;
    if (sawSmb)
      rc = 708;
    return rc;
  }

 private:
  // The holder's answer: its state taken into the entry (E_OK), or the
  // code it answered.
  static Errno importAnswer(const QxcReply &r, CopysetRevokeEntry *ceP);

  TokenClass *tcP;
  const ObjKey &key;
  int16_t server;
  int32_t change;
  CopysetRevoke *csrP;
  const Request &req;
  Errno code = E_OK;
  bool busy = false, sawSmb = false, ended = false;
};

Errno ObjectHolderRevoke::importAnswer(const QxcReply &r, CopysetRevokeEntry *ceP)
{
  if (r.status == QxcReply::node_failed)
    return 233;
  if (r.status != QxcReply::success)
    // The holder's daemon refused the message (an error reply): it gave
    // nothing up.
    return r.err != E_OK ? r.err : E_BUSY;
  ReturnableSeq rs{};
  int used = 0;
  if (r.reply_data == nullptr || rs.head.roImport(r.reply_data, r.reply_len, r.peer, &used) != E_OK)
    return E_INVAL;
  if (rs.head.roRC != RO_HOLDER_STATE)
    return rs.head.roRC;
  if (rs.rsImport(r.reply_data, r.reply_len, r.peer, &used) != E_OK)
    return E_INVAL;
  ceP->mode = static_cast<uint8_t>(rs.head.mode);
  ceP->opIndex = rs.opIndex;
  memcpy(ceP->seqNums, rs.seqNums, sizeof ceP->seqNums);
  return E_OK;
}

bool ObjectHolderRevoke::takeAnswer(int i, const QxcReply &r)
{
  CopysetRevokeEntry &ce = csrP->csrEntries[i];
  Errno rc = importAnswer(r, &ce);
  if (rc != E_OK)
  {
    ce.opIndex = 0;
    memset(ce.seqNums, 0, sizeof ce.seqNums);
  }
  switch (rc)
  {
    case E_OK: code = E_OK; break;
    case 2:
      ce.mode = lm_nl;
      code = E_OK;
      break;
    case 82:
    case 233: code = E_OK; break;
    case E_BUSY: busy = true; break;
    case 708:
      sawSmb = true;
      code = E_OK;
      break;
    case 13:
    case 254:
    case 318:
      code = rc;
      ended = true;
      return false;
    default:
      TRACE_X(TRACE_tm, 1, 0x36129001, "ctRevokeFromClients node %d answered %d", ce.node, rc);
      code = rc;
      break;
  }
  return true;
}

}  // namespace

Errno ClientToken::ctRevokeFromClients(CacheObj *cP, int wanted, CopysetRevoke **csrPP, int tmFlags)
{
  TokenClass *tcP = cP->get_stcP();
  int16_t server;
  int32_t change;
  tcP->tcGetServer(cP->key, &server, &change);
  CopysetRevoke *csrP = *csrPP;
  LOGASSERT_TEXT(csrP != nullptr && csrP->csCount > 0, "(*csrPP)->csrGetCount() > 0");
  Request req;
  fillRequest(&req, tcP, cP, objType, wanted, tmFlags, 0);
  req.count = csrP->csCount;
  ObjectHolderRevoke kind(tcP, cP->key, server, change, csrP, req);
  return runHolderRevoke(tcP, tmMsgRevoke, kind, E_BUSY);
}

// ---- acquire, release and relinquish

namespace {

// The designated-metanode check of a metanode acquire marks the file's
// inode token for as long as the acquire runs: an xw revoke of the inode
// token meanwhile clears the mark, which cancels the check (the node may
// no longer hold the inode it would adopt).  The mark ends with the
// acquire, on every way out.
class DesignatedCheckMark
{
 public:
  DesignatedCheckMark(CacheObj *cP, const ClientToken &mnodeTok, int tmFlags)
  {
    if ((tmFlags & CTM_A_DESIGNATED_MNODE_CHECK) == 0)
      return;
    LOGASSERT_TEXT(mnodeTok.objType == objTypeMnode, "ctTokenType == 3");
    LkObj *inodeP = cP->lkObjP(objTypeInode);
    LOGASSERT_TEXT(inodeP != nullptr, "inodeLkObjP != NULL");
    inodeLoP = inodeP;
    LOGASSERT_TEXT((inodeLoP->token.flags & ClientToken::CTF_DMNODE_CHECK) == 0,
                   "!(inodeLkObjP->token.ctFlags & 0x04)");
    inodeLoP->token.flags |= ClientToken::CTF_DMNODE_CHECK;
  }
  ~DesignatedCheckMark()
  {
    if (inodeLoP != nullptr)
      inodeLoP->token.flags &= static_cast<uint8_t>(~ClientToken::CTF_DMNODE_CHECK);
  }
  DesignatedCheckMark(const DesignatedCheckMark &) = delete;
  DesignatedCheckMark &operator=(const DesignatedCheckMark &) = delete;

  bool marked() const { return inodeLoP != nullptr; }

  // After the grant: 235 when an xw revoke of the inode token cancelled
  // the check; else the inode token is held at least ro here.
  Errno granted()
  {
    if ((inodeLoP->token.flags & ClientToken::CTF_DMNODE_CHECK) == 0)
      return 235;  // refused, as the server refuses it
    if (inodeLoP->token.mode == lm_nl)
      inodeLoP->token.mode = lm_ro;
    if (inodeLoP->eff_token_mode == lm_nl)
      inodeLoP->setTokenModes(lm_ro);
    return E_OK;
  }

 private:
  LkObj *inodeLoP = nullptr;
};

// The sequence numbers of the tokens of a release-table row that go back
// with this one: each token of the row that is held in no more than the
// row's mask, as of its last grant (one before, while it is being
// acquired).
void releaseRowSeqNums(const ClientToken &tok, CacheObj *cP, const RelEntry *row, int64_t *seqNums)
{
  for (int i = 0; i < SUBTOKEN_SLOTS; i++)
  {
    const RelEntry &re = row[i];
    if (re.type == tok.objType)
      seqNums[i] = tok.seqNo;
    else if (re.mask != 0x40 && re.type > 0 && re.type < objTypeBR && cP->lkObjP(re.type) != nullptr)
    {
      ClientToken &t = cP->lkObjP(re.type)->token;
      if ((t.mode & ~re.mask & 0x3F) == 0)
      {
        if (t.state == ACQUIRING || (t.flags & ClientToken::CTF_MULTIACQUIRE))
          seqNums[i] = t.seqNo - 1;
        else if (t.state == STABLE)
          seqNums[i] = t.seqNo;
      }
    }
  }
}

// The answer to a revoke request: the token lowered to `newMode`, and
// with it the sequence numbers of the tokens of release-table row `row`
// that go with it.
Errno relinquishObject(ClientToken &tok, CacheObj *cP, TokenClass *tcP, int newMode, int tmFlags, RevokeReq *revokeP,
                       int *gotModeP)
{
  int row = static_cast<int>(static_cast<uint32_t>(tmFlags) >> 24);
  if (newMode & 0x80)
    return E_INVAL;
  if (revokeP == nullptr)
  {
    TRACE_X(TRACE_tm, 0, 0x36129002, "ctAcquire relinquish without a revoke request mode %d", newMode);
    return E_OK;
  }
  if (tok.flags & (ClientToken::CTF_PREFETCH_MODE | ClientToken::CTF_PREFETCH_UNUSED))
  {
    if (tok.objType < objTypeMax)
      tcP->tcClientStats.typeRevokesBeforeUse[tok.objType]++;
    tok.ctIncRelinquishStats();
  }
  bool ownAcquire = tok.state == ACQUIRING || tok.state == COPYSET;
  if (!ownAcquire)
    tok.state = RELINQUISHING;
  tok.mode = static_cast<uint8_t>(newMode);
  if ((tok.flags & ClientToken::CTF_DMNODE_CHECK) && revokeP->mode == lm_xw)
  {
    LOGASSERT_TEXT(tok.objType == objTypeInode, "ctTokenType == 2");
    tok.flags &= static_cast<uint8_t>(~ClientToken::CTF_DMNODE_CHECK);
  }
  int32_t answer = E_OK;
  const uint32_t modeMayDiffer = CTM_A_OPLOCK_READER | CTM_A_METANODE_ACQUIRE | CTM_A_OPLOCK_WRITER |
                                 CTM_A_METANODE_FORCE;
  if (IsConflict(revokeP->mode, tok.mode) && (static_cast<uint32_t>(revokeP->flags) & modeMayDiffer) == 0)
    answer = E_BUSY;
  ReturnableSeq rs{};
  rs.head = ReturnableObject{answer, 0, RO_KIND_SEQ, 0xFFFFFFFFu, 0};
  if (answer == E_OK)
  {
    rs.head.roRC = RO_HOLDER_STATE;
    rs.head.mode = static_cast<int16_t>(tok.mode);
    rs.opIndex = static_cast<uint8_t>(row);
    const req_list *relP = tcP->tcReleaseP;
    if (tok.objType < objTypeFcntl && relP != nullptr && row < TM_REL_ROWS)
      releaseRowSeqNums(tok, cP, (*relP)[row], rs.seqNums);
  }
  cP->mutex.release();
  revokeReplySeq(revokeP, &rs);
  (void)cP->mutex.kAcquire();
  if (tok.state != ACQUIRING && tok.state != COPYSET)
    tok.state = STABLE;
  tok.ctTransitionWake();
  if (gotModeP != nullptr)
    *gotModeP = newMode;
  return E_OK;
}

// One whole-object acquire past its checks: tell, revoke, tell again
// (the object's mutex held, released around every message).
struct ObjectAcquire
{
  ClientToken &tok;
  CacheObj *cP;
  TokenClass *tcP;
  int newMode;
  int tmFlags;
  int16_t server;
  int32_t change;
  CopysetRevoke *csrP = nullptr;  // the holders to revoke
  ReturnableObject reply = {0, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
  int granted = lm_nl;
  Errno resetRc = E_OK;

  // True once granted (`granted`); false with *rcP the acquire's result
  // when it ends without a grant.
  [[nodiscard]] bool tellUntilGranted(Errno *rcP, int *gotModeP);

 private:
  // The server forgets the request in transition.
  void reset();
  void endWithoutGrant();
};

void ObjectAcquire::reset()
{
  int m = newMode;
  cP->mutex.release();
  resetRc = tok.ctTellServer(cP, &m, &server, &change, nullptr, CTM_A_RESET_STATE, nullptr);
  (void)cP->mutex.kAcquire();
  TRACE_X(TRACE_tm, 2, 0x36125004, "ctAcquire reset result %d", resetRc);
}

void ObjectAcquire::endWithoutGrant()
{
  tok.state = STABLE;
  tok.ctTransitionWake();
}

bool ObjectAcquire::tellUntilGranted(Errno *rcP, int *gotModeP)
{
  int retries = 0;
  Errno result = E_OK;
  for (;;)
  {
    // Tell, revoke, tell again.
    for (;;)
    {
      granted = newMode;
      cP->mutex.release();
      result = tok.ctTellServer(cP, &granted, &server, &change, &csrP, tmFlags, &reply);
      tmFlags |= CTM_A_SECOND_TELL_REQUEST;
      (void)cP->mutex.kAcquire();
      if (result == E_OK)
        break;
      if (result != ST_COPYSET)
      {
        if (result != 2 && result != 235)
          reset();
        if (tmFlags & TM_RELEASE)
        {
          // A failed release is still a release: the node stopped using
          // the token before it asked.
          LOGASSERT_TEXT(newMode == lm_nl, "mode == LkObj::nl");
          tok.ctIncRelinquishStats();
          tok.mode = lm_nl;
          granted = lm_nl;
          if (gotModeP != nullptr)
            *gotModeP = lm_nl;
          result = E_OK;
        }
        endWithoutGrant();
        free(csrP);
        csrP = nullptr;
        *rcP = result;
        return false;
      }
      tok.state = COPYSET;
      LOGASSERT_TEXT(csrP != nullptr, "ClientToken::Acquire no copyset");
      cP->mutex.release();
      result = tok.ctRevokeFromClients(cP, newMode, &csrP, tmFlags);
      (void)cP->mutex.kAcquire();
      if (result != E_OK)
        tmFlags &= ~static_cast<int>(CTM_A_SECOND_TELL_REQUEST);
      if (result == 302)
        result = E_OK;
      if (result == E_OK && (static_cast<uint32_t>(tmFlags) & CTM_A_FOPEN_QUERY) != 0)
      {
        // A query asks the holders and takes nothing: they kept their
        // modes, so a second request could only be granted what conflicts
        // with them (an xw holder would be refused as busy, which reads as
        // in use).  The server forgets the request instead.
        free(csrP);
        csrP = nullptr;
        reset();
        endWithoutGrant();
        *rcP = resetRc != E_OK ? resetRc : E_QUERY_ANSWERED;
        return false;
      }
      if (result == 301)
      {
        tok.ctIncSeqNumAll(cP);
        tok.state = ACQUIRING;
        free(csrP);
        csrP = nullptr;
        continue;
      }
      if (!((result == 5 && tcP->tcRecoveryState != DOMAIN_DISABLED) || result == E_OK))
      {
        free(csrP);
        csrP = nullptr;
        if (tcP->tcRecoveryState == DOMAIN_DISABLED)
          result = 5;
        else
        {
          reset();
          if (resetRc != E_OK)
            result = resetRc;
        }
        endWithoutGrant();
        *rcP = result;
        return false;
      }
      // Paced after the tenth repeat.
      tcP->tcClientStats.retries++;
      if (++retries > IMMEDIATE_RETRIES)
      {
        cP->mutex.release();
        tmClientPause("ClientToken::Acquire pause 1 sec");
        (void)cP->mutex.kAcquire();
      }
    }
    // A revoke of the previous grant may still be lowering the mode.
    lkObjOf(&tok)->waitForTokenRevoke();
    if (!tcP->tcServerChanged(cP->key, server, change))
      return true;
    tcP->tcGetServer(cP->key, &server, &change);
    tok.ctIncSeqNumAll(cP);
    tmFlags &= ~static_cast<int>(CTM_A_SECOND_TELL_REQUEST);
    tok.state = ACQUIRING;
  }
}

}  // namespace

Errno ClientToken::ctAcquire(CacheObj *cP, int newMode, int *gotModeP, int tmFlags, RevokeReq *revokeP)
{
  ASSERT_OBJ_MUTEX_HELD(cP);
  TokenClass *tcP = cP->get_stcP();
  LOGASSERT_TEXT(tcP != nullptr, "cP->get_stcP() != NULL");
  TRACE_X(TRACE_tm, 3, 0x36125003, "ctAcquire type %d mode %d held %d flags 0x%X seq %lld", objType, newMode,
          mode, tmFlags, static_cast<long long>(seqNo));
  TraceAcquireFlags(tmFlags);

  // The server is asked only for a bit the held mode lacks.
  bool informServer = UpgradeTest(newMode, mode) != 0;
  if ((tmFlags & TM_RELEASE) && newMode != mode)
    informServer = true;
  // The designated-metanode check always asks the server.
  DesignatedCheckMark designated(cP, *this, tmFlags);
  if (designated.marked())
    informServer = true;
  // Multi-acquire is not offered by this node's callers: the flag is
  // dropped.
  tmFlags &= ~static_cast<int>(CTM_A_MULTIACQUIRE);
  flags &= static_cast<uint8_t>(~CTF_MULTIACQUIRE);
  int16_t server;
  int32_t change;
  tcP->tcGetServer(cP->key, &server, &change);
  tcP->tcClientStats.acquires++;
  if (tmFlags & TM_RELINQUISH)
    return relinquishObject(*this, cP, tcP, newMode, tmFlags, revokeP, gotModeP);

  StripeGroup *sg = cP->sgP.get();
  if (sg != nullptr && sgIsPanickedHookP(sg) && !(tmFlags & TM_RELEASE))
    return E_PANIC;
  // Another request for this token is in flight.
  if (state != STABLE)
    return E_BUSY;
  if (!informServer)
  {
    ctIncUseStats(tcP, newMode);
    if ((tmFlags & TM_METANODE_ACQUIRE) && objType == objTypeMnode)
      reportMetanode(cP, newMode, NodeAddr(-1));
    if (gotModeP != nullptr)
      *gotModeP = newMode;
    return E_OK;
  }
  if (tmFlags & TM_RELEASE)
  {
    LOGASSERT_TEXT(newMode == lm_nl, "newmode == LkObj::nl");
    mode = lm_nl;
  }
  ctIncRelinquishStats();
  state = ACQUIRING;
  seqNo++;

  ObjectAcquire a{*this, cP, tcP, newMode, tmFlags, server, change};
  Errno result = E_OK;
  if (a.tellUntilGranted(&result, gotModeP))
  {
    state = STABLE;
    mode = static_cast<uint8_t>(a.granted);
    ctTransitionWake();
    result = designated.marked() ? designated.granted() : E_OK;
    if (result == E_OK)
    {
      // The server may grant a metanode acquire less than asked (ro),
      // naming the node that keeps the role.
      if ((a.tmFlags & TM_METANODE_ACQUIRE) && objType == objTypeMnode)
        reportMetanode(cP, a.granted, NodeAddr(static_cast<int32_t>(a.reply.node)));
      if (gotModeP != nullptr)
        *gotModeP = a.granted;
    }
  }
  TRACE_X(TRACE_tm, 3, 0x36125005, "ctAcquire result %d reset %d recovery %d mode %d", result, a.resetRc,
          tcP->tcRecoveryState, mode);
  return result;
}

Errno ClientToken::ctReleaseTokens(CacheObj *cP, int row, unsigned tell)
{
  ASSERT_OBJ_MUTEX_HELD(cP);
  TokenClass *tcP = cP->get_stcP();
  LOGASSERT_TEXT(tcP != nullptr, "cP->get_stcP() != NULL");
  LOGASSERT_RC(row >= 0 && row < TM_REL_ROWS, row, 0);
  int tmFlags = (row << 24) | static_cast<int>(CTM_A_MULTIRELEASE);
  const req_list *relP = tcP->tcReleaseP != nullptr ? tcP->tcReleaseP : &multi_rel;
  for (int i = 0; i < SUBTOKEN_SLOTS; i++)
  {
    const RelEntry &re = (*relP)[row][i];
    if (re.mask == 0x40 || re.type == objTypeNone || re.type >= objTypeMax || ObjTypeClassTab[re.type] != cP->getObjClass())
      continue;
    if (re.type < objTypeBR)
    {
      ClientToken &t = cP->lkObjP(re.type)->token;
      if (re.type == objTypeMnode && (row == 1 || row == 2 || row == 5 || row == 6))
      {
        t.flags &= static_cast<uint8_t>(~CTF_MULTIACQUIRE);
        LOGASSERT_TEXT(t.state == STABLE, "loP->token.ctState == 0");
      }
      if (t.state == STABLE && !(t.flags & CTF_MULTIACQUIRE))
      {
        t.mode = static_cast<uint8_t>(t.mode & re.mask);
        t.ctIncRelinquishStats();
      }
    }
    else
    {
      // The range token is lowered over the whole file to the mode the
      // row keeps; a tree left empty goes.
      BrObj *brP = cP->brObjP(re.type);
      if (brP->state == STABLE && !(brP->flags & CTF_MULTIACQUIRE) && !brP->treeP.isNull())
      {
        int keep = re.mask == br_ro ? br_ro : br_nl;
        (void)brP->treeP.get()->btDowngradeRange(0, BR_INF, keep, tcP->getnodeid(), &tcP->tcClientNRanges);
        brP->crtIncRelinquishStats(keep);
        if (brP->crtIsTreeEmpty())
          brP->crtCleanup();
      }
    }
  }
  if (tell)
  {
    cP->mutex.release();
    tcP->tcLock();
    if (tcP->tcRecoveryState == DOMAIN_RECOVERING && !(tcP->tcFlags & TM_CACHE_SHRINK_TRANSFER))
      tcP->tcAwaitRecovery();
    bool active = tcP->tcRecoveryState == DOMAIN_NORMAL;
    tcP->tcUnlock();
    if (active)
    {
      int16_t server;
      int32_t change;
      tcP->tcGetServer(cP->key, &server, &change);
      int m = lm_nl;
      Errno rc = ctTellServer(cP, &m, &server, &change, nullptr, tmFlags, nullptr);
      TRACE_X(TRACE_tm, 3, 0x36125006, "ctReleaseTokens row %d result %d", row, rc);
    }
    (void)cP->mutex.kAcquire();
    cP->cacheObjFlags &= static_cast<uint8_t>(~CO_BR_TOKEN_KEPT);
  }
  return E_OK;
}

// ---- the calls the lock manager makes

namespace {
const TokenClientCalls lockManagerCalls = {
  [](ClientToken *tokP, CacheObj *cP, int mode, int *gotModeP, int flags, RevokeReq *revokeP) {
    return tokP->ctAcquire(cP, mode, gotModeP, flags, revokeP);
  },
  [](ClientToken *tokP, CacheObj *cP, int row, unsigned tell) { return tokP->ctReleaseTokens(cP, row, tell); },
  [](ClientRangeToken *tokP, CacheObj *cP, int mode, int *newModeP, int flags, ByteRange required,
     ByteRange desired, ByteRange *grantedP, const void *dataP, int dataLen, RevokeReq *revokeP) {
    return tokP->crtAcquire(cP, mode, newModeP, flags, required, desired, grantedP, dataP, dataLen, revokeP);
  },
  [](ClientRangeToken *tokP, CacheObj *cP, ByteRange range, int mode) { return tokP->crtTestRange(cP, range, mode); },
  [](ClientRangeToken *tokP, CacheObj *cP, uint16_t state) { return tokP->crtExpand(cP, state); },
  replyRevokeReq,
};
}  // namespace

void ClientToken::registerLockManagerCalls()
{
  setTokenClientCalls(&lockManagerCalls);
}
