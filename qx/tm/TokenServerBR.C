// The token server's decision on one byte-range request (BR and Fcntl).
// The file's byte-range sub-token keeps a tree of the ranges each node
// holds.  Holders whose conflicting ranges overlap the required range form
// the copyset the requester revokes; conflicting ranges that lie only in
// the desired range narrow the range granted.  While one node's revoke
// cycle runs, requests that stay off the range in transition go through a
// fast path without waiting.  The steps every request takes are
// runTell's (TokenTell.C); here is the byte-range kind.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/pagemgr/ReclaimRequest.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/TokenTell.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/ClientRecordCount.h"

namespace {

const int BR_SLOT = 5;
const int SMALL_REPLY = 64;

int replyRange(char *bufP, int mode, ByteRange r)
{
  ReturnableRange rr{};
  rr.head = ReturnableObject{0, static_cast<int16_t>(mode), RO_KIND_RANGE, 0xFFFFFFFFu, 0};
  rr.range = r;
  return rr.rrExport(bufP);
}

bool wholeFile(const ByteRange &r)
{
  return r.start == 0 && r.end == BR_INF;
}

bool overlaps(const ByteRange &a, uint64_t s, uint64_t e)
{
  return a.start <= e && s <= a.end;
}

}  // namespace

Copyset *CheckRange(BRTree *treeP, ByteRange required, ByteRange desired, int mode, int node, ByteRange *grantedP)
{
  ServerRangeCheckInfo info{};
  info.mode = mode;
  info.node = node;
  info.reqStart = required.start;
  info.reqEnd = required.end;
  info.desStart = desired.start;
  info.desEnd = desired.end;
  info.copysetP = nullptr;
  if (treeP != nullptr)
    (void)treeP->btTraverse(desired.start, desired.end, btnCheckAndTrimServerRange, &info, 0);
  if (info.copysetP != nullptr)
    return info.copysetP;
  if (grantedP != nullptr)
    *grantedP = ByteRange{info.desStart, info.desEnd};
  return nullptr;
}

int CheckRangeConflict(BRTree *treeP, ByteRange range, int mode, int node)
{
  if (treeP == nullptr)
    return 0;
  ServerPrefetchTraversalInfo_t info{};
  info.mode = mode;
  info.node = node;
  info.start = range.start;
  info.end = range.end;
  info.conflict = 0;
  (void)treeP->btTraverseConflict(range.start, range.end, btnCheckServerRange, &info, 0);
  return info.conflict;
}

void TokenClass::clBRCleanupAll(Token *tokP, ClientNode *keepP)
{
  ClientNodeListTraversal tr(&tokP->tClients);
  int dropped = 0;
  for (ClientNode *cP = tr.traverseNext(); cP != nullptr; cP = tr.traverseNext())
  {
    // The tree is empty: no range is anyone's any more.
    dropBRCharge(cP);
    cP->clModes[BR_SLOT] = lm_nl;
    if (cP != keepP && cP->clIsUnused())
    {
      tokP->tClients.clRemoveNoReorg(cP);
      dropped++;
    }
  }
  tokP->tClients.clResize();
  tcLock();
  for (int i = 0; i < dropped; i++)
    tokP->tRelease(this);
  tcUnlock();
}

void TokenClass::clBRCleanupOne(Token *tokP, ClientNode *cliP)
{
  // The node holds no range of the file: the tree's are others'.
  dropBRCharge(cliP);
  cliP->clModes[BR_SLOT] = lm_nl;
  dropIfUnused(tokP, cliP);
}

// The tree became empty: the byte-range sub-token gives back its hold.
void TokenClass::brTreeEmptied(Token *tokP, BRSubToken *stP)
{
  if (stP->stFlags & ST_BR_HOLDS_REF)
  {
    stP->stFlags &= static_cast<uint8_t>(~ST_BR_HOLDS_REF);
    tcLock();
    tokP->tRelease(this);
    tcUnlock();
  }
}

namespace {

// A refusal counted over all domains.
void countBadGlobal()
{
  __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
}

// A byte-range request: the ranges of the file's tree that conflict, the
// fast path beside a revoke cycle, give-ups and releases, and the grant of
// the desired range narrowed by what others hold.
class RangeTell : public TellKind
{
 public:
  explicit RangeTell(const RangeRequest *rrP) : range(rrP->range), desired(rrP->desRange), work(rrP->desRange) {}
  [[nodiscard]] Errno checkKind(const TellRequest &t) override;
  TellEnd decide(TellRequest &t) override;

 private:
  BRSubToken *brSubToken(const TellRequest &t) const { return static_cast<BRSubToken *>(t.stP); }
  bool fastPathApplies(const TellRequest &t);
  TellEnd giveUp(TellRequest &t);
  [[nodiscard]] bool checkSeq(TellRequest &t);
  void deleteOldRanges(TellRequest &t);
  [[nodiscard]] bool applyRevokeResults(TellRequest &t);
  void findConflicts(TellRequest &t);
  TellEnd answerCopyset(TellRequest &t);
  void routeCopyset(TellRequest &t, BRTreeNode *ftP);
  TellEnd grant(TellRequest &t);
  [[nodiscard]] bool insertGranted(TellRequest &t);

  int mode = br_nl;
  const ByteRange range;  // required
  const ByteRange desired;
  ByteRange work;  // what may be granted
  int revokeMode = br_nl;  // the mode the holders of the copyset are revoked for
  bool fast = false;
};

Errno RangeTell::checkKind(const TellRequest &t)
{
  if (t.reqP->mode > br_xw || range.start > range.end || desired.start > range.start || desired.end < range.end)
    return E_INVAL;
  return E_OK;
}

TellEnd RangeTell::decide(TellRequest &t)
{
  Token *tokP = t.tokP;
  mode = t.reqP->mode;
  revokeMode = mode;
  fast = fastPathApplies(t);
  for (;;)
  {
    if (!fast && !(t.flags & (CTM_A_GIVEUP | CTM_A_RELEASE)))
    {
      t.awaitStable();
      if (t.err != 0)
        return TellEnd::NoChange;
    }
    t.cliP = tokP->clLocate(t.node);
    if (t.cliP == nullptr && ((t.flags & CTM_A_GIVEUP) || t.addClient() == nullptr))
      return TellEnd::NoChange;
    if (t.flags & CTM_A_RESET_STATE)
      return t.resetState(BR_SLOT);
    if (t.flags & (CTM_A_GIVEUP | CTM_A_RELEASE))
      return giveUp(t);
    if (!checkSeq(t))
      return TellEnd::NoChange;
    if ((t.flags & CTM_A_BR_DELETE_OLD_BR) && !t.secondTell)
      deleteOldRanges(t);
    if (t.secondTell && !(t.flags & CTM_A_GIVEUP) && !applyRevokeResults(t))
      return TellEnd::NoChange;
    findConflicts(t);
    if (t.cliP == nullptr)
      t.cliP = tokP->clLocate(t.node);
    if (t.cliP == nullptr && t.addClient() == nullptr)
      return TellEnd::NoChange;
    if (t.cs == nullptr || t.cs->csCount == 0)
      return grant(t);
    if (t.flags & CTM_A_RECOVERY_REQ)
    {
      t.err = E_INVAL;
      countBadGlobal();
      return TellEnd::NoChange;
    }
    if (!fast)
      return answerCopyset(t);
    // The fast path met a conflict: the request waits its turn as others.
    t.cs.reset();
    fast = false;
    work = desired;
    revokeMode = mode;
  }
}

// While one node's revoke cycle runs, a request that stays off the range
// in transition, of a node that holds nothing of it, need not wait.
bool RangeTell::fastPathApplies(const TellRequest &t)
{
  const uint32_t slowFlags = CTM_A_RELEASE | CTM_A_GIVEUP | CTM_A_SECOND_TELL_REQUEST | CTM_A_RESET_STATE |
                             CTM_A_RECLOCK_GETLK | CTM_A_BR_SHARE_EXCL | CTM_A_BR_DELETE_OLD_BR;
  BRSubToken *stP = brSubToken(t);
  BRTree *treeP = stP->treeP.get();
  if ((t.flags & slowFlags) || stP->stState() != COPYSET || mode == br_nl ||
      (stP->stFlags & (ST_RECLAIMING | ST_XW_MANY)) || treeP == nullptr || treeP->btFastTrackP.isNull())
    return false;
  BRTreeNode *ftP = treeP->btFastTrackP.get();
  if (overlaps(range, ftP->btnStart, ftP->btnEnd) || ftP->btnGetMode(static_cast<int16_t>(t.node)) != 0)
    return false;
  __atomic_add_fetch(&t.tcP->tcStats.fastTrackTry, 1, __ATOMIC_RELAXED);
  return true;
}

// A give-up (a revoked holder's downgrade) or a release of the range.
TellEnd RangeTell::giveUp(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  BRSubToken *stP = brSubToken(t);
  ClientNode *cliP = t.cliP;
  int64_t recorded = cliP->getClSeqNum(objTypeBR);
  if (t.reqP->seqNum != 0 && t.reqP->seqNum < recorded)
  {
    // A downgrade older than the last grant changes nothing; a release
    // older than it is not something a holder sends.
    if (!(t.flags & CTM_A_SECOND_TELL_REQUEST))
    {
      t.err = E_INVAL;
      countBadGlobal();
    }
    return TellEnd::NoChange;
  }
  BRTree *treeP = stP->treeP.get();
  if (treeP != nullptr)
  {
    int32_t before = treeP->btNRanges;
    (void)treeP->btDowngradeRange(range.start, range.end, mode, t.node, &tcP->tcNRanges);
    chargeBRChange(cliP, treeP, before);
  }
  if (t.flags & CTM_A_RELEASE)
    cliP->clSeqNums[BR_SLOT] = t.reqP->seqNum;
  if (treeP == nullptr || treeP->btNRanges == 0)
  {
    if (!(t.flags & CTM_A_GIVEUP))
    {
      tcP->clBRCleanupAll(t.tokP, nullptr);
      t.cliP = nullptr;
    }
    tcP->brTreeEmptied(t.tokP, stP);
  }
  else if (mode == br_nl && wholeFile(range))
  {
    tcP->clBRCleanupOne(t.tokP, cliP);
    t.cliP = nullptr;
  }
  if (!(t.flags & CTM_A_SECOND_TELL_REQUEST))
    ReclaimIfNeeded(0, 0);
  if (t.flags & CTM_A_RELEASE)
    t.len = replyRange(t.replyP(), br_nl, range);
  return TellEnd::NoChange;
}

bool RangeTell::checkSeq(TellRequest &t)
{
  int64_t recorded = t.cliP->getClSeqNum(objTypeBR);
  if (!(t.flags & CTM_A_RECOVERY_REQ))
  {
    if (recorded >= t.reqP->seqNum)
    {
      t.tcP->dropIfUnused(t.tokP, t.cliP);
      t.err = 242;
      return false;
    }
  }
  else if (t.reqP->seqNum < recorded)
  {
    t.err = E_INVAL;
    countBadGlobal();
    return false;
  }
  return true;
}

// The requester's ranges of the file go before it is granted new ones.
void RangeTell::deleteOldRanges(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  BRSubToken *stP = brSubToken(t);
  BRTree *treeP = stP->treeP.get();
  if (treeP != nullptr)
  {
    int32_t before = treeP->btNRanges;
    (void)treeP->btDowngradeRange(0, BR_INF, br_nl, t.node, &tcP->tcNRanges);
    chargeBRChange(t.cliP, treeP, before);
  }
  if (treeP == nullptr || treeP->btNRanges == 0)
  {
    tcP->clBRCleanupAll(t.tokP, nullptr);
    tcP->brTreeEmptied(t.tokP, stP);
  }
  else
    tcP->clBRCleanupOne(t.tokP, t.cliP);
  t.cliP = nullptr;
}

// The revoke results of a second request: each revoked holder's
// downgrade, as if that holder had given the range up itself.  False with
// t.err set when they are not readable.
bool RangeTell::applyRevokeResults(TellRequest &t)
{
  auto res = std::unique_ptr<Copyset>(new (std::nothrow) Copyset);
  if (res == nullptr)
  {
    t.err = E_NOMEM;
    return false;
  }
  int used = 0;
  const NodeChar *ncP = t.ctxP != nullptr ? t.ctxP->ncP : &myNodeChar;
  if (res->csImport(reinterpret_cast<char *>(t.reqP) + sizeof(RangeRequest),
                    t.reqLen - static_cast<int>(sizeof(RangeRequest)), ncP, &used) != E_OK)
  {
    t.err = E_INVAL;
    countBadGlobal();
    return false;
  }
  const RangeRequest *rrP = reinterpret_cast<const RangeRequest *>(t.reqP);
  t.tokP->tUnlock();
  for (int i = 0; i < res->csCount; i++)
  {
    const CopysetEntry &e = res->csEntries[i];
    if (e.node < 0)
      continue;
    RangeRequest down = *rrP;
    down.request.mode = e.mode;
    down.request.node = e.node;
    down.request.flags = CTM_A_GIVEUP | CTM_A_SECOND_TELL_REQUEST;
    down.request.seqNum = e.seqNum;
    down.range = e.range;
    down.desRange = e.range;
    char small[SMALL_REPLY];
    char *smallP = small;
    (void)t.tcP->HandleBRTellRequest(nullptr, &down.request, sizeof down, &smallP, 0);
    LOGASSERT_TEXT(smallP == small, "rp2p == (caddr_t)&rp2");
  }
  t.tokP->tLock();
  __atomic_add_fetch(&t.tcP->tcStats.secondTells, 1, __ATOMIC_RELAXED);
  t.cliP = nullptr;
  return true;
}

// The holders to revoke, with `work` the range that may be granted.  An
// SX request (BR_SHARE_EXCL) conflicts with every range while the file is
// not shared so; a file shared so conflicts with every other request.
void RangeTell::findConflicts(TellRequest &t)
{
  BRSubToken *stP = brSubToken(t);
  BRTree *treeP = stP->treeP.get();
  bool empty = treeP == nullptr || treeP->btNRanges == 0;
  bool shared = (stP->stFlags & ST_XW_MANY) != 0;
  bool shareExcl = (t.flags & CTM_A_BR_SHARE_EXCL) != 0;
  Copyset *found = nullptr;
  if (shareExcl && shared)
  {
  }
  else if (shareExcl || shared)
  {
    if (!empty)
    {
      found = CheckRange(treeP, ByteRange{0, BR_INF}, ByteRange{0, BR_INF}, br_xw, TM_NO_REAL_NODE, &work);
      revokeMode = br_xw;
    }
    else if (shareExcl)
      stP->stFlags |= ST_XW_MANY;
    else
      stP->stFlags &= static_cast<uint8_t>(~ST_XW_MANY);
  }
  else if (mode != br_nl)
    found = CheckRange(treeP, range, desired, mode, t.node, &work);
  t.cs.reset(found);
}

// The copyset answer: the required range becomes the fast path's range in
// transition, the sub-token goes to COPYSET for the requester.
TellEnd RangeTell::answerCopyset(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  BRSubToken *stP = brSubToken(t);
  BRTree *treeP = stP->treeP.get();
  LOGASSERT(treeP != nullptr);
  if (!treeP->btFastTrackP.isNull())
  {
    BRTreeNode::btnFree(treeP->btFastTrackP.get());
    treeP->btFastTrackP = nullptr;
  }
  void *mem = BRTreeNode::btnAllocMem(0);
  BRTreeNode *ftP = mem != nullptr ? new (mem) BRTreeNode(range.start, range.end, br_nl, -1, 0) : nullptr;
  treeP->btFastTrackP = ftP;
  t.cs->csFlag = static_cast<uint8_t>(revokeMode);
  t.cliP->clStates[BR_SLOT] = COPYSET;
  stP->stChangeState(tcP, t.tokP, COPYSET, t.node);
  routeCopyset(t, ftP);
  if (!t.growReply(CS_WIRE_HEAD + CS_ENTRY_WIRE * t.cs->csCount))
  {
    t.cliP->clStates[BR_SLOT] = STABLE;
    tcP->dropIfUnused(t.tokP, t.cliP);
    stP->stChangeState(tcP, t.tokP, STABLE, -1);
    t.err = E_NOMEM;
    return TellEnd::NoChange;
  }
  t.cs->head.kind = RO_KIND_BR_COPYSET;
  t.len = t.cs->csExport(t.replyP());
  t.cs.reset();
  return TellEnd::Copyset;
}

// Each holder's entry names its last grant and the required range; the
// server revokes a holder of another remote cluster, or itself as the
// only holder.
void RangeTell::routeCopyset(TellRequest &t, BRTreeNode *ftP)
{
  TokenClass *tcP = t.tcP;
  NodeInfo *reqInfoP = tellNodeRecord(tcP, t.node);
  bool routeDecided = reqInfoP != nullptr && reqInfoP->local;
  for (int i = 0; i < t.cs->csCount; i++)
  {
    CopysetEntry &e = t.cs->csEntries[i];
    if (e.node < 0)
      continue;
    ClientNode *hP = t.tokP->clLocate(e.node);
    LOGASSERT_TEXT(hP != nullptr, "HandleBRTellRequest could not locate client object!");
    e.seqNum = hP->getClSeqNum(objTypeBR);
    e.range = range;
    if (!routeDecided &&
        otherRemoteCluster(tcP, e.node, reqInfoP != nullptr, reqInfoP != nullptr ? reqInfoP->hclusterID : 0))
    {
      t.serverRevokes = true;
      routeDecided = true;
    }
    if (ftP != nullptr)
      ftP->btnAddHolder(br_ro, e.node);
  }
  if (t.onlyServerHolds())
    t.serverRevokes = true;
}

TellEnd RangeTell::grant(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  BRSubToken *stP = brSubToken(t);
  if (t.flags & CTM_A_RECLOCK_GETLK)
  {
    tcP->dropIfUnused(t.tokP, t.cliP);
    return TellEnd::NoChange;
  }
  if (mode != br_nl)
  {
    if (!insertGranted(t))
      return TellEnd::NoChange;
  }
  else
  {
    bool unused = t.cliP->clIsUnused();
    tcP->dropIfUnused(t.tokP, t.cliP);
    if (unused)
      t.cliP = nullptr;
  }
  if (t.cliP != nullptr)
  {
    t.cliP->clStates[BR_SLOT] = STABLE;
    t.cliP->clSeqNums[BR_SLOT] = t.reqP->seqNum;
  }
  t.len = replyRange(t.replyP(), mode, work);
  if (fast)
  {
    __atomic_add_fetch(&tcP->tcStats.fastTrackGot, 1, __ATOMIC_RELAXED);
    return TellEnd::NoChange;
  }
  BRTree *treeP = stP->treeP.get();
  if (treeP != nullptr && !treeP->btFastTrackP.isNull())
  {
    BRTreeNode::btnFree(treeP->btFastTrackP.get());
    treeP->btFastTrackP = nullptr;
  }
  ReclaimIfNeeded(0, 0);
  stP->stChangeState(tcP, t.tokP, STABLE, -1);
  return TellEnd::Settled;
}

// The granted range into the file's tree: false with t.err 12 when the
// node may hold no more or memory is short.
bool RangeTell::insertGranted(TellRequest &t)
{
  TokenClass *tcP = t.tcP;
  BRSubToken *stP = brSubToken(t);
  ClientNode *cliP = t.cliP;
  // Distinct ranges cost the server as tokens do: a node that holds what
  // one node may is refused new ones.
  if (!tokenRecordRoom(t.node))
  {
    tcP->dropIfUnused(t.tokP, cliP);
    t.err = E_NOMEM;
    return false;
  }
  BRTree *treeP = stP->treeP.get();
  if (treeP == nullptr)
  {
    treeP = new (0) BRTree(0);
    if (treeP == nullptr)
    {
      t.err = E_NOMEM;
      return false;
    }
    stP->treeP = treeP;
  }
  int32_t before = treeP->btNRanges;
  Errno ins = treeP->btInsertRange(work.start, work.end, mode, t.node, &tcP->tcNRanges);
  chargeBRChange(cliP, treeP, before);
  if (ins != E_OK)
  {
    t.err = E_NOMEM;
    return false;
  }
  if (!(stP->stFlags & ST_BR_HOLDS_REF))
  {
    stP->stFlags |= ST_BR_HOLDS_REF;
    t.tokP->tHold();
  }
  cliP->clModes[BR_SLOT] = 1;
  if (t.flags & CTM_A_BR_SHARE_EXCL)
    stP->stFlags |= ST_XW_MANY;
  else
    stP->stFlags &= static_cast<uint8_t>(~ST_XW_MANY);
  return true;
}

}  // namespace

int TokenClass::HandleBRTellRequest(RpcContext *ctxP, Request *reqP, int reqLen, char **replyPP, int retryCount)
{
  TellRequest t(this, ctxP, reqP, reqLen, replyPP, retryCount);
  RangeTell kind(reinterpret_cast<RangeRequest *>(reqP));
  return runTell(t, kind);
}
