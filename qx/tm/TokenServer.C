// The token server's decision on one whole-object request (see
// TokenServer.h).  A conflicting request is answered with the copyset of
// holders, which the requesting node revokes itself before it asks again
// with SECOND_TELL_REQUEST and the revoke results; only a holder of
// another remote cluster, or the server node as the only holder, is
// revoked by the server's own revoke thread.  The steps every request
// takes, whole-object or byte-range, are runTell's (TokenTell.C); here
// are the entries, the checks of a request and the whole-object kind.
#include "qx/tm/TokenServer.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenTell.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/Copyset.h"

uint64_t tmBadRequests = 0;

namespace {

int replyObject(char *bufP, int rc, int mode, uint32_t node)
{
  ReturnableObject ro = {rc, static_cast<int16_t>(mode), RO_KIND_OBJECT, node, 0};
  return ro.roExport(bufP);
}

bool hasAll(int mode, int bits)
{
  return (mode & bits) == bits;
}

void countBad(TokenClass *tcP)
{
  __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
  if (tcP != nullptr)
    __atomic_add_fetch(&tcP->tcStats.badRequests, 1, __ATOMIC_RELAXED);
}

// The six prefetch sequence numbers behind a MULTIACQUIRE request, in
// host order: they travel in the sender's order until they are used, and
// are converted in place once, just before the request is granted or
// handed to the revoke thread (which runs the copy as this node's own).
int64_t *prefetchSeqs(const RpcContext *ctxP, Request *reqP)
{
  int64_t *seqs = reinterpret_cast<int64_t *>(reinterpret_cast<char *>(reqP) + sizeof(Request));
  bool other = ctxP != nullptr && ctxP->ncP != nullptr && ctxP->ncP->otherByteOrder != 0;
  if (other)
    for (int i = 0; i < SUBTOKEN_SLOTS; i++)
      seqs[i] = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(seqs[i])));
  return seqs;
}

int liveEntries(const Copyset *csP)
{
  int n = 0;
  for (int i = 0; i < csP->csCount; i++)
    if (csP->csEntries[i].node >= 0)
      n++;
  return n;
}

}  // namespace

void dprintreq(const Request *reqP, int len)
{
  dprintf("              request: mode %s node %s flags 0x%X seqNum %lld\n", lockmode_tostring(reqP->mode),
          NodeIdToString(reqP->node), reqP->flags, static_cast<long long>(reqP->seqNum));
  const TokenID_t &t = reqP->id;
  dprintf("                majType %d minType %d tokType %s key %08X:%08X:%08X:%08X\n", t.majType, t.minType,
          t.tokType < objTypeMax ? ObjTypeNameTab[t.tokType] : "?", t.key.w[0], t.key.w[1], t.key.w[2], t.key.w[3]);
  if ((t.tokType == objTypeBR || t.tokType == objTypeFcntl) && len >= static_cast<int>(sizeof(RangeRequest)))
  {
    const RangeRequest *rP = reinterpret_cast<const RangeRequest *>(reqP);
    dprintf("                range 0x%llX-0x%llX, desRange 0x%llX-0x%llX\n",
            static_cast<unsigned long long>(rP->range.start), static_cast<unsigned long long>(rP->range.end),
            static_cast<unsigned long long>(rP->desRange.start), static_cast<unsigned long long>(rP->desRange.end));
  }
}

void TokenClass::dropIfUnused(Token *tokP, ClientNode *cliP)
{
  if (!cliP->clIsUnused())
    return;
  tokP->tClients.clRemoveNoReorg(cliP);
  tokP->tClients.clResize();
  tcLock();
  tokP->tRelease(this);
  tcUnlock();
}

int HandleTellRequestInterface(RpcContext *ctxP, char *requestP, int reqLen, char **replyPP, int retryCount)
{
  if (reqLen < static_cast<int>(sizeof(Request)))
  {
    countBad(nullptr);
    return replyObject(*replyPP, E_INVAL, 0, 0xFFFFFFFFu);
  }
  Request *reqP = reinterpret_cast<Request *>(requestP);
  if (checkRequestShape(reqP, reqLen) != E_OK)
  {
    countBad(nullptr);
    return replyObject(*replyPP, E_INVAL, 0, 0xFFFFFFFFu);
  }
  DiskUID uid;
  memcpy(uid.word, reqP->domain, sizeof uid.word);
  TokenClass *tcP = Domain2TClass(uid);
  if (tcP == nullptr)
    return replyObject(*replyPP, 2, 0, 0xFFFFFFFFu);
  int len;
  if (tcP->tcRecoveryState == DOMAIN_DISABLED)
    len = replyObject(*replyPP, 82, 0, 0xFFFFFFFFu);
  else if (reqP->id.tokType == objTypeBR || reqP->id.tokType == objTypeFcntl)
    len = tcP->HandleBRTellRequest(ctxP, reqP, reqLen, replyPP, retryCount);
  else
    len = tcP->HandleTellRequest(ctxP, reqP, reqLen, replyPP, retryCount);
  tcReleaseSlot(tcP);
  return len;
}

// What a request says of itself, before its domain is looked up: 0 or
// 22.
Errno checkRequestShape(const Request *reqP, int reqLen)
{
  const TokenID_t &t = reqP->id;
  if (t.tokType >= objTypeMax || SubTokTypeToIndex[t.tokType] == 15 || t.tokType == objTypeNone)
    return E_INVAL;
  uint8_t maj, min;
  tokenFamily(t.tokType, &maj, &min);
  if (t.majType != maj || t.minType != min)
    return E_INVAL;
  int maxMode = t.tokType == objTypeSMBOpen ? 127 : 63;
  if (reqP->mode < 0 || reqP->mode > maxMode)
    return E_INVAL;
  if (reqP->node < 0 || reqP->node >= TC_MAX_NODES)
    return E_INVAL;
  uint32_t f = reqP->flags;
  if ((f & CTM_A_RELEASE) && reqP->mode != lm_nl)
    return E_INVAL;
  bool range = t.tokType == objTypeBR || t.tokType == objTypeFcntl;
  if ((f & CTM_A_GIVEUP) && !range)
    return E_INVAL;
  if ((f & CTM_A_OPLOCK_READER) && (f & CTM_A_OPLOCK_WRITER))
    return E_INVAL;
  if ((f & CTM_A_DESIGNATED_MNODE_CHECK) && t.tokType != objTypeMnode)
    return E_INVAL;
  if ((f & CTM_A_METANODE_ACQUIRE) && t.tokType != objTypeMnode)
    return E_INVAL;
  if ((f & (CTM_A_MULTIACQUIRE | CTM_A_MULTIRELEASE)) && t.majType != 1)
    return E_INVAL;
  if ((f & CTM_A_MULTIRELEASE) && (f >> 24) >= static_cast<uint32_t>(TM_REL_ROWS))
    return E_INVAL;
  if ((f & CTM_A_MULTIACQUIRE) && (f >> 24) >= static_cast<uint32_t>(TM_OP_ROWS))
    return E_INVAL;
  int base = range ? static_cast<int>(sizeof(RangeRequest))
                   : static_cast<int>(sizeof(Request)) + ((f & CTM_A_MULTIACQUIRE) ? 48 : 0);
  if (reqLen < base)
    return E_INVAL;
  return E_OK;
}

// The request's key names this domain's file system, and its requester
// is the node that sent it (or this node, for a request the server runs
// again on the requester's behalf): 0 or 22.
Errno TokenClass::checkRequest(const RpcContext *ctxP, const Request *reqP, int reqLen)
{
  (void)reqLen;
  const TokenID_t &t = reqP->id;
  if (t.key.w[0] != uid.word[0] || t.key.w[1] != uid.word[1])
    return E_INVAL;
  if (ctxP != nullptr && ctxP->msgP != nullptr && !ctxP->msgP->sender.isReserved())
  {
    int16_t sender = addr2NodeId(ctxP->msgP->sender);
    if (sender != reqP->node && sender != getnodeid())
      return E_INVAL;
  }
  return E_OK;
}

namespace {

// A whole-object request: the holder scan, the designation of a metanode
// and the grant, with the modes a second oplock or metanode request
// settles for.
class ObjectTell : public TellKind
{
 public:
  [[nodiscard]] Errno checkKind(const TellRequest &) override { return E_OK; }
  TellEnd decide(TellRequest &t) override;
  void beforeServerRevoke(TellRequest &t) override;

 private:
  // What the scan of the holders keeps from one holder to the next.
  struct Scan
  {
    int firstMode;  // the mode asked for, before a second request settles for less
    bool haveReqCluster;
    uint64_t reqCluster;
    bool routeDecided;  // whether the requester or the server revokes is known
    bool secondOplockOrMnode;
    bool undecided;  // whether a designated metanode is needed is not known yet
  };

  TellEnd release(TellRequest &t);
  [[nodiscard]] bool applyRevokeResults(TellRequest &t);
  [[nodiscard]] bool checkSeq(TellRequest &t);
  TellEnd designatedCheck(TellRequest &t);
  [[nodiscard]] bool scanHolders(TellRequest &t);
  int scanLocked(TellRequest &t, Scan &sc);
  void noteHolder(TellRequest &t, Scan &sc, ClientNode *hP, int hMode);
  int conflictingHolder(TellRequest &t, Scan &sc, ClientNode *hP, int hMode);
  int secondRequestMode(TellRequest &t, const Scan &sc, ClientNode *hP, int hMode);
  [[nodiscard]] bool designate(TellRequest &t);
  [[nodiscard]] bool revokeMetanodeFirst(TellRequest &t);
  TellEnd answerCopyset(TellRequest &t);
  TellEnd grant(TellRequest &t);

  int reqMode = lm_nl;
  int stType = 0;
  int slot = 0;
  ClientNode *mnodeCliP = nullptr;  // the metanode holder (Inode requests)
  bool xwSeen = false;
  bool designationNeeded = false;
  bool earlyGrant = false;
};

TellEnd ObjectTell::decide(TellRequest &t)
{
  Token *tokP = t.tokP;
  reqMode = t.reqP->mode;
  stType = t.stP->stType();
  slot = ClientNode::slotOf(stType);
  if (t.flags & CTM_A_MULTIRELEASE)
  {
    static_cast<SuperToken *>(tokP)->releaseAllTokens(t.tcP, t.reqP);
    return TellEnd::NoChange;
  }
  if (!(t.flags & (CTM_A_DESIGNATED_MNODE_CHECK | CTM_A_RELEASE)))
  {
    t.awaitStable();
    if (t.err != 0)
      return TellEnd::NoChange;
  }
  t.cliP = tokP->clLocate(t.node);
  // Nothing held, nothing to release.
  if (t.cliP == nullptr && (reqMode == lm_nl || t.addClient() == nullptr))
    return TellEnd::NoChange;
  if (t.flags & CTM_A_RESET_STATE)
    return t.resetState(slot);
  if (reqMode == lm_nl)
    return release(t);
  if (t.secondTell && !applyRevokeResults(t))
    return TellEnd::NoChange;
  if (!checkSeq(t))
    return TellEnd::NoChange;
  if (t.flags & CTM_A_DESIGNATED_MNODE_CHECK)
    return designatedCheck(t);
  if (tokP->tClients.size == 0)
  {
    t.err = E_INVAL;
    return TellEnd::NoChange;
  }
  if (!(tokP->tClients.size == 1 && tokP->tClients.clLocate(t.node) == t.cliP) && !scanHolders(t))
    return TellEnd::NoChange;
  if (!designate(t))
    return TellEnd::NoChange;
  Copyset *csP = t.cs.get();
  if ((tokP->subToken.stFlags & ST_DESIG_MNODE) && stType == objTypeInode && csP != nullptr && csP->csCount > 1 &&
      reqMode == lm_xw && mnodeCliP != nullptr)
    csP->csDel(mnodeCliP->cliNode);
  if (csP != nullptr && csP->csCount > 0 && liveEntries(csP) > 0)
    return answerCopyset(t);
  return grant(t);
}

void ObjectTell::beforeServerRevoke(TellRequest &t)
{
  // The revoke thread runs the copy again in host order.
  if (t.flags & CTM_A_MULTIACQUIRE)
    (void)prefetchSeqs(t.ctxP, t.reqP);
}

TellEnd ObjectTell::release(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  Token *tokP = t.tokP;
  ClientNode *cliP = t.cliP;
  if (t.reqP->seqNum < cliP->getClSeqNum(stType))
  {
    // An older release than the record: nothing a holder sends.
    t.err = E_INVAL;
    t.countBad();
    return TellEnd::NoChange;
  }
  cliP->clModes[slot] = lm_nl;
  if ((tokP->subToken.stFlags & ST_DESIG_MNODE) && tokP->isSuperToken())
    static_cast<SuperToken *>(tokP)->updateDesignatedMnode(
      tcP, cliP->getClMode(objTypeInode) != lm_nl, hasAll(cliP->getClMode(objTypeMnode), lm_ww) ? cliP : nullptr);
  tcP->dropIfUnused(tokP, cliP);
  return TellEnd::NoChange;
}

bool ObjectTell::applyRevokeResults(TellRequest &t)
{
  std::unique_ptr<CopysetRevoke> res(new (std::nothrow) CopysetRevoke);
  if (res == nullptr)
  {
    t.err = E_NOMEM;
    return false;
  }
  int off = static_cast<int>(sizeof(Request)) + ((t.flags & CTM_A_MULTIACQUIRE) ? 48 : 0);
  int used = 0;
  const NodeChar *ncP = t.ctxP != nullptr ? t.ctxP->ncP : &myNodeChar;
  if (res->csrImport(reinterpret_cast<char *>(t.reqP) + off, t.reqLen - off, ncP, &used) != E_OK)
  {
    t.err = E_INVAL;
    t.countBad();
    return false;
  }
  t.err = t.tcP->fixClientModeChecked(t.tokP, stType, reqMode, t.node, res.get());
  if (t.err != 0)
  {
    t.countBad();
    return false;
  }
  __atomic_add_fetch(&t.tcP->tcStats.secondTells, 1, __ATOMIC_RELAXED);
  return true;
}

bool ObjectTell::checkSeq(TellRequest &t)
{
  int64_t recorded = t.cliP->getClSeqNum(stType);
  if (!(t.flags & CTM_A_RECOVERY_REQ))
  {
    if (recorded >= t.reqP->seqNum)
    {
      t.err = 242;
      return false;
    }
  }
  else if (t.reqP->seqNum < recorded)
  {
    t.err = E_INVAL;
    t.countBad();
    return false;
  }
  return true;
}

TellEnd ObjectTell::designatedCheck(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  Token *tokP = t.tokP;
  ClientNode *cliP = t.cliP;
  int16_t picked = tcP->tcPickDesignatedMetanodeTM(&t.reqP->id);
  if (!(tokP->subToken.stFlags & ST_DESIG_MNODE) || !hasAll(cliP->getClMode(objTypeMnode), lm_ww) ||
      picked != t.node || cliP->getClMode(objTypeInode) == lm_nl)
  {
    __atomic_add_fetch(&tcP->tcStats.dmQueryNo, 1, __ATOMIC_RELAXED);
    t.err = 235;
    return TellEnd::NoChange;
  }
  if (tokP->subToken.stState() == COPYSET)
    tokP->subToken.stFlags |= ST_DESIG_QUERY_CS;
  __atomic_add_fetch(&tcP->tcStats.dmQueryYes, 1, __ATOMIC_RELAXED);
  return grant(t);
}

// The holder scan: the copyset of conflicting holders, or an early grant;
// false with t.err set when the request ends here.
bool ObjectTell::scanHolders(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  Scan sc{};
  sc.firstMode = reqMode;
  NodeInfo *reqInfoP = tellNodeRecord(tcP, t.node);
  sc.haveReqCluster = reqInfoP != nullptr;
  sc.reqCluster = sc.haveReqCluster ? reqInfoP->hclusterID : 0;
  sc.routeDecided = reqInfoP != nullptr && reqInfoP->local;
  sc.secondOplockOrMnode = (t.flags & (CTM_A_OPLOCK_READER | CTM_A_OPLOCK_WRITER | CTM_A_METANODE_ACQUIRE)) &&
                           t.secondTell && t.cliP->clStates[slot] == COPYSET;
  // Inode holders of more than one remote cluster need a designated
  // metanode: undecided for an Inode request of a remote node while none
  // is in force, else not needed.
  sc.undecided = stType == objTypeInode && reqInfoP != nullptr && !reqInfoP->local &&
                 !(t.tokP->subToken.stFlags & (ST_DESIG_MNODE | ST_DESIG_PENDING)) && !designationNeeded;
  tcP->tcLock();
  t.err = scanLocked(t, sc);
  tcP->tcUnlock();
  return t.err == 0;
}

int ObjectTell::scanLocked(TellRequest &t, Scan &sc)
{
  ClientNodeListTraversal tr(&t.tokP->tClients);
  for (ClientNode *hP = tr.traverseNext(); hP != nullptr; hP = tr.traverseNext())
  {
    int hMode = hP->clModes[slot];
    noteHolder(t, sc, hP, hMode);
    if (hP == t.cliP)
      continue;
    if (!IsConflict(sc.firstMode, hMode))
    {
      if (UpgradeTest(sc.firstMode, hMode))
        continue;
      if (!designationNeeded || mnodeCliP != nullptr)
      {
        earlyGrant = true;
        LOGASSERT_TEXT(t.cs == nullptr || t.cs->csCount == 0, "csP == __null || csP->csGetCount() == 0");
        break;
      }
      continue;
    }
    int err = conflictingHolder(t, sc, hP, hMode);
    if (err != 0)
      return err;
  }
  return 0;
}

// What one holder tells of the metanode, its designation and xw.
void ObjectTell::noteHolder(TellRequest &t, Scan &sc, ClientNode *hP, int hMode)
{
  if (stType == objTypeInode && hasAll(hP->getClMode(objTypeMnode), lm_ww))
    mnodeCliP = hP;
  if (sc.undecided && hP != t.cliP && (hMode != lm_nl || hP == mnodeCliP))
  {
    NodeInfo *hInfoP = tellNodeRecord(t.tcP, hP->cliNode);
    if (hInfoP != nullptr && !hInfoP->local && hInfoP->hclusterID != sc.reqCluster)
    {
      designationNeeded = true;
      sc.undecided = false;
    }
  }
  if (hMode == lm_xw)
    xwSeen = true;
}

// A holder whose mode conflicts with the request: into the copyset, or a
// lesser mode for the request.  0, or the error that ends the request
// (MSG_QUEUED when it was parked).
int ObjectTell::conflictingHolder(TellRequest &t, Scan &sc, ClientNode *hP, int hMode)
{
  TokenClass *tcP = t.tcP;
  if (t.cs == nullptr)
  {
    t.cs.reset(new (std::nothrow) Copyset);
    if (t.cs == nullptr)
      return E_NOMEM;
  }
  if (tcP->tcRecoveringNodes.find(tcP->id2NodeAddr(hP->cliNode)) >= 0)
  {
    // A holder whose failure is being recovered: wait for the recovery
    // (this node), or park on the recovery queue.
    if (t.node == t.self)
      return 82;
    int err = EnqueueMsg(t.ctxP, t.ctxP != nullptr ? t.ctxP->ccP : tcP->tcClusterP, reinterpret_cast<char *>(t.reqP),
                         t.reqLen, &tcP->tcRecoveryQueue, nullptr, nullptr, nullptr, 0, 0);
    return err == 0 ? MSG_QUEUED : err;
  }
  if (sc.secondOplockOrMnode)
    return secondRequestMode(t, sc, hP, hMode);
  if ((t.flags & CTM_A_METANODE_ACQUIRE) && hMode == lm_ww && reqMode == lm_ww &&
      !((t.flags & CTM_A_METANODE_DO_REVOKE) && (!(t.tokP->subToken.stFlags & ST_DESIG_MNODE) ||
                                                 hP->cliNode != tcP->tcPickDesignatedMetanodeTM(&t.reqP->id))))
  {
    reqMode = lm_ro;
    return 0;
  }
  t.cs->csAddClient(hP, stType);
  if (!sc.routeDecided && otherRemoteCluster(tcP, hP->cliNode, sc.haveReqCluster, sc.reqCluster))
  {
    t.serverRevokes = true;
    sc.routeDecided = true;
  }
  return 0;
}

// A second metanode or oplock request settles for the mode the holder
// that stays leaves it: 0, 16 when the holder keeps what the request
// needs, 22 for records that disagree with what the requester revoked.
int ObjectTell::secondRequestMode(TellRequest &t, const Scan &sc, ClientNode *hP, int hMode)
{
  if (t.flags & CTM_A_METANODE_ACQUIRE)
  {
    if (hMode == lm_ro)
    {
      if (reqMode == lm_xw)
        reqMode = lm_ww;
      return 0;
    }
    if (hMode == lm_ww)
    {
      reqMode = lm_ro;
      t.replyNode = t.tcP->id2NodeAddr(hP->cliNode).value();
      return 0;
    }
    if (hMode == lm_xw)
      return E_BUSY;
    // No mode a metanode holder can have.
    t.countBad();
    return E_INVAL;
  }
  if (t.flags & CTM_A_OPLOCK_READER)
  {
    if (IsConflict(lm_ro, hMode))
      return E_BUSY;
    if ((sc.firstMode == lm_xw || sc.firstMode == lm_rf) && !IsConflict(lm_rf, hMode))
      reqMode = lm_rf;
    else if (sc.firstMode == lm_wf && !IsConflict(lm_wf, hMode))
      reqMode = lm_wf;
    else
      reqMode = lm_ro;
    return 0;
  }
  if (IsConflict(lm_wf, hMode))
    return E_BUSY;
  if (sc.firstMode != lm_wa && sc.firstMode != lm_xw)
  {
    t.countBad();
    return E_INVAL;
  }
  reqMode = lm_wf;
  return 0;
}

// Inode holders of more than one remote cluster: a designated metanode is
// appointed, or the metanode another remote node holds is revoked first.
// False with t.err 12 when memory is short.
bool ObjectTell::designate(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  Token *tokP = t.tokP;
  if (!designationNeeded || !tokP->isSuperToken() || (tokP->subToken.stFlags & (ST_DESIG_MNODE | ST_DESIG_PENDING)))
    return true;
  if (t.flags & CTM_A_RECOVERY_REQ)
  {
    tokP->subToken.stFlags |= mnodeCliP != nullptr ? ST_DESIG_MNODE : ST_DESIG_PENDING;
    return true;
  }
  if (t.cs != nullptr && t.cs->csCount > 0 && (mnodeCliP != nullptr || xwSeen))
    return true;
  int16_t d = tcP->tcPickDesignatedMetanodeTM(&t.reqP->id);
  NodeInfo *mInfoP = mnodeCliP != nullptr ? tellNodeRecord(tcP, mnodeCliP->cliNode) : nullptr;
  if (mnodeCliP == nullptr)
  {
    mnodeCliP = static_cast<SuperToken *>(tokP)->setDesignatedMnode(tcP, d);
    if (mnodeCliP == nullptr)
    {
      t.err = E_NOMEM;
      return false;
    }
  }
  else if (!(mnodeCliP->cliNode == d || ((t.flags & CTM_A_METANODE_FORCE) && mInfoP != nullptr && mInfoP->local)))
    return revokeMetanodeFirst(t);
  tokP->subToken.stFlags |= ST_DESIG_MNODE;
  __atomic_add_fetch(&tcP->tcStats.dmAppointed, 1, __ATOMIC_RELAXED);
  return true;
}

// A remote node other than the designated one holds the metanode: the
// server revokes it first.
bool ObjectTell::revokeMetanodeFirst(TellRequest &t)
{
  if (t.cs == nullptr)
  {
    t.cs.reset(new (std::nothrow) Copyset);
    if (t.cs == nullptr)
    {
      t.err = E_NOMEM;
      return false;
    }
  }
  Copyset *csP = t.cs.get();
  for (int i = 0; i < csP->csCount; i++)
    if (csP->csEntries[i].node >= 0)
      csP->csDel(csP->csEntries[i].node);
  csP->csClear();
  csP->csAddClient(mnodeCliP, stType);
  if (csP->csEntries[0].seqNum == 0)
    csP->csEntries[0].seqNum = 1;
  t.serverRevokes = true;
  earlyGrant = false;
  t.flags |= CTM_A_METANODE_FORCE;
  t.reqP->flags = t.flags;
  __atomic_add_fetch(&t.tcP->tcStats.dmRevoke, 1, __ATOMIC_RELAXED);
  return true;
}

// The copyset answer: the sub-token in COPYSET for the requester.
TellEnd ObjectTell::answerCopyset(TellRequest &t)
{
  Token *tokP = t.tokP;
  Copyset *csP = t.cs.get();
  LOGASSERT_TEXT(!earlyGrant, "!earlyGrant");
  if (t.flags & CTM_A_RECOVERY_REQ)
  {
    t.err = E_INVAL;
    t.countBad();
    return TellEnd::NoChange;
  }
  if (!t.growReply(CS_WIRE_HEAD + CS_ENTRY_WIRE * csP->csCount))
  {
    t.err = E_NOMEM;
    return TellEnd::NoChange;
  }
  t.cliP->clStates[slot] = COPYSET;
  t.stP->stChangeState(t.tcP, tokP, COPYSET, t.node);
  if (stType == objTypeInode && reqMode == lm_xw && csP->csCount > 1)
    tokP->subToken.stFlags |= ST_XW_MANY;
  if (t.onlyServerHolds())
    t.serverRevokes = true;
  t.len = csP->csExport(t.replyP());
  if (t.secondTell && stType == objTypeInode)
    tokP->subToken.stFlags &= static_cast<uint8_t>(~ST_DESIG_QUERY_CS);
  return TellEnd::Copyset;
}

TellEnd ObjectTell::grant(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  Token *tokP = t.tokP;
  ClientNode *cliP = t.cliP;
  if ((t.flags & CTM_A_METANODE_ACQUIRE) && reqMode == lm_ww && (tokP->subToken.stFlags & ST_XW_MANY) &&
      tokP->isSuperToken())
  {
    // The metanode moves back and forth: the server designates one.
    int16_t d = tcP->tcPickDesignatedMetanodeTM(&t.reqP->id);
    if (static_cast<SuperToken *>(tokP)->setDesignatedMnode(tcP, d) != nullptr)
    {
      tokP->subToken.stFlags |= ST_DESIG_MNODE;
      __atomic_add_fetch(&tcP->tcStats.dmAppointed, 1, __ATOMIC_RELAXED);
      __atomic_add_fetch(&tcP->tcStats.dmThrash, 1, __ATOMIC_RELAXED);
    }
    reqMode = lm_ro;
  }
  int newMode = cliP->clModes[slot] | reqMode;
  cliP->clStates[slot] = STABLE;
  cliP->clModes[slot] = static_cast<uint8_t>(newMode);
  cliP->clSeqNums[slot] = t.reqP->seqNum;
  if ((t.flags & CTM_A_RECOVERY_REQ) && (tokP->subToken.stFlags & ST_DESIG_PENDING) && stType == objTypeMnode &&
      hasAll(newMode, lm_ww) && tcP->tcRecoveryState == DOMAIN_RECOVERING)
  {
    tokP->subToken.stFlags &= static_cast<uint8_t>(~ST_DESIG_PENDING);
    tokP->subToken.stFlags |= ST_DESIG_MNODE;
  }
  ReturnableObject ret = {0, static_cast<int16_t>(newMode), RO_KIND_OBJECT, t.replyNode, 0};
  if ((t.flags & CTM_A_MULTIACQUIRE) && tokP->isSuperToken())
  {
    ReturnableMultiAcquire rma{};
    rma.head = ReturnableObject{0, 0, RO_KIND_MULTI_ACQUIRE, 0xFFFFFFFFu, 0};
    int64_t *seqs = prefetchSeqs(t.ctxP, t.reqP);
    static_cast<SuperToken *>(tokP)->getMoreTokens(tcP, t.reqP, seqs, cliP, stType, &rma);
    rma.head.mode = static_cast<int16_t>(newMode);
    if (t.replyNode != 0xFFFFFFFFu)
      rma.head.node = t.replyNode;
    t.len = rma.rmaExport(t.replyP());
  }
  else
    t.len = ret.roExport(t.replyP());
  t.stP->stChangeState(tcP, tokP, STABLE, -1);
  return TellEnd::Settled;
}

}  // namespace

int TokenClass::HandleTellRequest(RpcContext *ctxP, Request *reqP, int reqLen, char **replyPP, int retryCount)
{
  TellRequest t(this, ctxP, reqP, reqLen, replyPP, retryCount);
  ObjectTell kind;
  return runTell(t, kind);
}

Errno TokenClass::fixClientModeChecked(Token *tokP, int reqType, int reqMode, int node, const CopysetRevoke *resP)
{
  (void)reqMode;
  (void)node;
  LOGASSERT_TEXT(reqType != objTypeBR && reqType != objTypeFcntl, "reqType != objTypeBR && reqType != objTypeFcntl");
  LOGASSERT_TEXT(resP != nullptr, "csRevP != __null");
  const int slot = ClientNode::slotOf(reqType);
  // Check every entry before any record changes: what a requester sends
  // about the holders it revoked must not make a holder stronger or older.
  for (int i = 0; i < resP->csCount; i++)
  {
    const CopysetRevokeEntry &e = resP->csrEntries[i];
    if (e.node < 0)
      continue;
    if (e.node >= TC_MAX_NODES || e.opIndex >= TM_REL_ROWS)
      return E_INVAL;
    ClientNode *hP = tokP->clLocate(e.node);
    if (hP == nullptr)
      continue;
    if (e.seqNums[slot] != 0 && e.seqNums[slot] < hP->getClSeqNum(reqType))
      return E_INVAL;
    int old = hP->clModes[slot];
    if (UpgradeTest(e.mode, old) && UpgradeTest(old, e.mode))
      return E_INVAL;
  }
  bool desig = (tokP->subToken.stFlags & (ST_DESIG_MNODE | ST_DESIG_QUERY_CS)) != 0 && tokP->isSuperToken();
  bool droppedInode = false;
  int16_t candidateNode = -1;
  for (int i = 0; i < resP->csCount; i++)
  {
    const CopysetRevokeEntry &e = resP->csrEntries[i];
    if (e.node < 0)
      continue;
    ClientNode *hP = tokP->clLocate(e.node);
    if (hP == nullptr)
      continue;
    bool notedInode = false;
    if (desig)
    {
      notedInode = hP->getClMode(objTypeInode) != lm_nl;
      if (hasAll(hP->getClMode(objTypeMnode), lm_ww))
      {
        hP->clFlags |= CLI_KEEP;
        candidateNode = hP->cliNode;
      }
    }
    int old = hP->clModes[slot];
    if (!UpgradeTest(e.mode, old))
      hP->clModes[slot] = e.mode;
    if (e.opIndex != 0 && tokP->isSuperToken())
      static_cast<SuperToken *>(tokP)->applyReleaseRow(this, e.opIndex, reqType, hP, e.node, e.seqNums);
    hP = tokP->clLocate(e.node);
    if (hP == nullptr)
      continue;
    if (notedInode && hP->getClMode(objTypeInode) == lm_nl)
      droppedInode = true;
    if (hP->cliNode != candidateNode)
      dropIfUnused(tokP, hP);
  }
  if (desig)
  {
    ClientNode *candP = candidateNode >= 0 ? tokP->clLocate(candidateNode) : nullptr;
    static_cast<SuperToken *>(tokP)->updateDesignatedMnode(this, droppedInode, candP);
    if (candP != nullptr)
    {
      candP->clFlags &= static_cast<uint8_t>(~CLI_KEEP);
      dropIfUnused(tokP, candP);
    }
  }
  return E_OK;
}

void TokenClass::fixClientMode(Token *tokP, int reqType, int reqMode, int node, const CopysetRevoke *resP)
{
  (void)fixClientModeChecked(tokP, reqType, reqMode, node, resP);
}
