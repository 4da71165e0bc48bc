// The token server's decision on one byte-range request (BR and Fcntl).
// The file's byte-range sub-token keeps a tree of the ranges each node
// holds.  Holders whose conflicting ranges overlap the required range form
// the copyset the requester revokes; conflicting ranges that lie only in
// the desired range narrow the range granted.  While one node's revoke
// cycle runs, requests that stay off the range in transition go through a
// fast path without waiting.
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
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/ClientRecordCount.h"

namespace {

const int BR_SLOT = 5;
const int BR_REVOKE_RETRIES = 10;
const int SMALL_REPLY = 64;

int replyObject(char *bufP, int rc)
{
  ReturnableObject ro = {rc, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
  return ro.roExport(bufP);
}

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

int TokenClass::HandleBRTellRequest(RpcContext *ctxP, Request *reqP, int reqLen, char **replyPP, int retryCount)
{
  RangeRequest *rrP = reinterpret_cast<RangeRequest *>(reqP);
  char *replyP = *replyPP;
  const uint32_t flags = reqP->flags;
  const int node = reqP->node;
  const int mode = reqP->mode;
  const ByteRange range = rrP->range;
  const ByteRange desired = rrP->desRange;
  if (checkRequest(ctxP, reqP, reqLen) != E_OK || mode > br_xw || range.start > range.end ||
      desired.start > range.start || desired.end < range.end)
  {
    __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&tcStats.badRequests, 1, __ATOMIC_RELAXED);
    return replyObject(replyP, E_INVAL);
  }
  const int self = getnodeid();

  tcLock();
  __atomic_add_fetch(&tcStats.requests, 1, __ATOMIC_RELAXED);
  tcClientReqCount[node]++;
  bool recovering = tcRecoveringNodes.find(id2NodeAddr(static_cast<int16_t>(node))) >= 0;
  if ((tcRecoveryState == DOMAIN_RECOVERING) != ((flags & CTM_A_RECOVERY_REQ) != 0))
  {
    tcUnlock();
    return replyObject(replyP, 82);
  }
  if (self < 0 || tcGetServer(&reqP->id) != self)
  {
    tcUnlock();
    return replyObject(replyP, 301);
  }
  bool secondTell = (flags & CTM_A_SECOND_TELL_REQUEST) != 0;
  Token *tokP = tcFindToken(&reqP->id);
  if (tokP == nullptr)
  {
    secondTell = false;
    if (mode == br_nl)
    {
      tcUnlock();
      return replyObject(replyP, 0);
    }
    tokP = tcGetToken(&reqP->id);
    if (tokP == nullptr)
    {
      tcUnlock();
      return replyObject(replyP, E_NOMEM);
    }
  }
  BRSubToken *stP = static_cast<BRSubToken *>(tokP->getSubToken(reqP->id));
  if (stP->stState() != COPYSET)
    secondTell = false;
  addThreads(1);
  tcUnlock();
  tokP->tLock();

  int err = 0;
  int len = 0;
  bool done = false;
  bool fast = false;
  ClientNode *cliP = nullptr;
  std::unique_ptr<Copyset> cs;
  ByteRange work = desired;
  int revokeMode = mode;

  if (recovering)
    err = 5;
  else if (ctxP != nullptr && ctxP->ccP != nullptr && !ctxP->sender.addr.isReserved() &&
           ctxP->sender.hasFailed(ctxP->ccP))
    err = 248;
  if (err != 0)
    goto exitNoChange;

  {
    const uint32_t slowFlags = CTM_A_RELEASE | CTM_A_GIVEUP | CTM_A_SECOND_TELL_REQUEST | CTM_A_RESET_STATE |
                               CTM_A_RECLOCK_GETLK | CTM_A_BR_SHARE_EXCL | CTM_A_BR_DELETE_OLD_BR;
    BRTree *treeP = stP->treeP.get();
    if (!(flags & slowFlags) && stP->stState() == COPYSET && mode != br_nl &&
        !(stP->stFlags & (ST_RECLAIMING | ST_XW_MANY)) && treeP != nullptr && !treeP->btFastTrackP.isNull())
    {
      BRTreeNode *ftP = treeP->btFastTrackP.get();
      if (!overlaps(range, ftP->btnStart, ftP->btnEnd) && ftP->btnGetMode(static_cast<int16_t>(node)) == 0)
      {
        fast = true;
        __atomic_add_fetch(&tcStats.fastTrackTry, 1, __ATOMIC_RELAXED);
      }
    }
  }

restart:
  if (!fast && !(flags & (CTM_A_GIVEUP | CTM_A_RELEASE)))
  {
    err = stP->stAwaitStable(tokP, ctxP, node, reqP, reqLen, this, flags);
    if (err == 5 && node != self)
      err = 82;
    if (err != 0)
      goto exitNoChange;
  }

  cliP = tokP->clLocate(node);
  if (cliP == nullptr)
  {
    if (flags & CTM_A_GIVEUP)
      goto exitNoChange;
    cliP = tokP->clAdd(node);
    if (cliP == nullptr)
    {
      err = E_NOMEM;
      goto exitNoChange;
    }
  }

  if (flags & CTM_A_RESET_STATE)
  {
    cliP->clStates[BR_SLOT] = STABLE;
    dropIfUnused(tokP, cliP);
    stP->stChangeState(this, tokP, STABLE, -1);
    len = replyObject(replyP, 0);
    done = true;
    goto finish;
  }

  if (flags & (CTM_A_GIVEUP | CTM_A_RELEASE))
  {
    int64_t recorded = cliP->getClSeqNum(objTypeBR);
    if (reqP->seqNum != 0 && reqP->seqNum < recorded)
    {
      // A downgrade older than the last grant changes nothing; a release
      // older than it is not something a holder sends.
      if (!(flags & CTM_A_SECOND_TELL_REQUEST))
      {
        err = E_INVAL;
        __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
      }
      goto exitNoChange;
    }
    BRTree *treeP = stP->treeP.get();
    if (treeP != nullptr)
    {
      int32_t before = treeP->btNRanges;
      (void)treeP->btDowngradeRange(range.start, range.end, mode, node, &tcNRanges);
      chargeBRChange(cliP, treeP, before);
    }
    if (flags & CTM_A_RELEASE)
      cliP->clSeqNums[BR_SLOT] = reqP->seqNum;
    if (treeP == nullptr || treeP->btNRanges == 0)
    {
      if (!(flags & CTM_A_GIVEUP))
      {
        clBRCleanupAll(tokP, nullptr);
        cliP = nullptr;
      }
      brTreeEmptied(tokP, stP);
    }
    else if (mode == br_nl && wholeFile(range))
    {
      clBRCleanupOne(tokP, cliP);
      cliP = nullptr;
    }
    if (!(flags & CTM_A_SECOND_TELL_REQUEST))
      ReclaimIfNeeded(0, 0);
    if (flags & CTM_A_RELEASE)
      len = replyRange(replyP, br_nl, range);
    goto exitNoChange;
  }

  if (!(flags & CTM_A_RECOVERY_REQ))
  {
    if (cliP->getClSeqNum(objTypeBR) >= reqP->seqNum)
    {
      dropIfUnused(tokP, cliP);
      err = 242;
      goto exitNoChange;
    }
  }
  else if (reqP->seqNum < cliP->getClSeqNum(objTypeBR))
  {
    err = E_INVAL;
    __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
    goto exitNoChange;
  }

  if ((flags & CTM_A_BR_DELETE_OLD_BR) && !secondTell)
  {
    BRTree *treeP = stP->treeP.get();
    if (treeP != nullptr)
    {
      int32_t before = treeP->btNRanges;
      (void)treeP->btDowngradeRange(0, BR_INF, br_nl, node, &tcNRanges);
      chargeBRChange(cliP, treeP, before);
    }
    if (treeP == nullptr || treeP->btNRanges == 0)
    {
      clBRCleanupAll(tokP, nullptr);
      brTreeEmptied(tokP, stP);
    }
    else
      clBRCleanupOne(tokP, cliP);
    cliP = nullptr;
  }

  if (secondTell && !(flags & CTM_A_GIVEUP))
  {
    auto res = std::unique_ptr<Copyset>(new (std::nothrow) Copyset);
    if (res == nullptr)
    {
      err = E_NOMEM;
      goto exitNoChange;
    }
    int used = 0;
    const NodeChar *ncP = ctxP != nullptr ? ctxP->ncP : &myNodeChar;
    if (res->csImport(reinterpret_cast<char *>(reqP) + sizeof(RangeRequest),
                      reqLen - static_cast<int>(sizeof(RangeRequest)), ncP, &used) != E_OK)
    {
      err = E_INVAL;
      __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
      goto exitNoChange;
    }
    tokP->tUnlock();
    // Each revoked holder's downgrade, as if that holder had given the
    // range up itself.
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
      (void)HandleBRTellRequest(nullptr, &down.request, sizeof down, &smallP, 0);
      LOGASSERT_TEXT(smallP == small, "rp2p == (caddr_t)&rp2");
    }
    tokP->tLock();
    __atomic_add_fetch(&tcStats.secondTells, 1, __ATOMIC_RELAXED);
    cliP = nullptr;
  }

  {
    BRTree *treeP = stP->treeP.get();
    bool empty = treeP == nullptr || treeP->btNRanges == 0;
    bool shared = (stP->stFlags & ST_XW_MANY) != 0;
    Copyset *found = nullptr;
    if ((flags & CTM_A_BR_SHARE_EXCL) && !shared)
    {
      if (!empty)
      {
        found = CheckRange(treeP, ByteRange{0, BR_INF}, ByteRange{0, BR_INF}, br_xw, TM_NO_REAL_NODE, &work);
        revokeMode = br_xw;
      }
      else
        stP->stFlags |= ST_XW_MANY;
    }
    else if ((flags & CTM_A_BR_SHARE_EXCL) && shared)
    {
    }
    else if (shared)
    {
      if (!empty)
      {
        found = CheckRange(treeP, ByteRange{0, BR_INF}, ByteRange{0, BR_INF}, br_xw, TM_NO_REAL_NODE, &work);
        revokeMode = br_xw;
      }
      else
        stP->stFlags &= static_cast<uint8_t>(~ST_XW_MANY);
    }
    else if (mode != br_nl)
      found = CheckRange(treeP, range, desired, mode, node, &work);
    cs.reset(found);
  }

  if (cliP == nullptr)
    cliP = tokP->clLocate(node);
  if (cliP == nullptr)
  {
    cliP = tokP->clAdd(node);
    if (cliP == nullptr)
    {
      err = E_NOMEM;
      goto exitNoChange;
    }
  }

  if (cs != nullptr && cs->csCount > 0)
  {
    if (flags & CTM_A_RECOVERY_REQ)
    {
      err = E_INVAL;
      __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
      goto exitNoChange;
    }
    if (fast)
    {
      cs.reset();
      fast = false;
      work = desired;
      revokeMode = mode;
      goto restart;
    }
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
    cs->csFlag = static_cast<uint8_t>(revokeMode);
    cliP->clStates[BR_SLOT] = COPYSET;
    stP->stChangeState(this, tokP, COPYSET, node);
    NodeInfo *reqInfoP =
      tcClusterP != nullptr ? tcClusterP->findNodeInfo(id2NodeAddr(static_cast<int16_t>(node))) : nullptr;
    bool routeDecided = reqInfoP != nullptr && reqInfoP->local;
    bool serverRevokes = false;
    int live = 0, liveNode = -1;
    for (int i = 0; i < cs->csCount; i++)
    {
      CopysetEntry &e = cs->csEntries[i];
      if (e.node < 0)
        continue;
      live++;
      liveNode = e.node;
      ClientNode *hP = tokP->clLocate(e.node);
      LOGASSERT_TEXT(hP != nullptr, "HandleBRTellRequest could not locate client object!");
      e.seqNum = hP->getClSeqNum(objTypeBR);
      e.range = range;
      if (!routeDecided && tcClusterP != nullptr)
      {
        NodeInfo *hInfoP = tcClusterP->findNodeInfo(id2NodeAddr(e.node));
        if (hInfoP != nullptr && !hInfoP->local && (reqInfoP == nullptr || hInfoP->hclusterID != reqInfoP->hclusterID))
        {
          serverRevokes = true;
          routeDecided = true;
        }
      }
      if (ftP != nullptr)
        ftP->btnAddHolder(br_ro, e.node);
    }
    if (live == 1 && liveNode == self)
      serverRevokes = true;
    int need = CS_WIRE_HEAD + CS_ENTRY_WIRE * cs->csCount;
    if (need > TM_REPLY_BUF)
    {
      char *bigP = static_cast<char *>(malloc(static_cast<size_t>(need)));
      if (bigP == nullptr)
      {
        cliP->clStates[BR_SLOT] = STABLE;
        dropIfUnused(tokP, cliP);
        stP->stChangeState(this, tokP, STABLE, -1);
        err = E_NOMEM;
        goto exitNoChange;
      }
      *replyPP = replyP = bigP;
    }
    cs->head.kind = RO_KIND_BR_COPYSET;
    len = cs->csExport(replyP);
    cs.reset();
    __atomic_add_fetch(&tcStats.copysets, 1, __ATOMIC_RELAXED);
    tokP->tUnlock();
    tcLock();
    tokP->tRelease(this);
    tcUnlock();
    addThreads(-1);
    if (!serverRevokes)
      return len;
    if (retryCount <= BR_REVOKE_RETRIES)
    {
      GlobalRevokeQueueMutex.acquire();
      Errno qerr = EnqueueMsg(ctxP, ctxP != nullptr ? ctxP->ccP : tcClusterP, reinterpret_cast<char *>(reqP), reqLen,
                              &GlobalRevokeQueue1, nullptr, nullptr, replyP, len, retryCount);
      if (qerr == E_OK)
        GlobalRevokeQueueCond.broadcast(E_OK);
      GlobalRevokeQueueMutex.release();
      if (qerr == E_OK)
      {
        __atomic_add_fetch(&tcStats.serverSideRevokes, 1, __ATOMIC_RELAXED);
        return MSG_QUEUED;
      }
      return replyObject(replyP, qerr);
    }
    return replyObject(replyP, 82);
  }

  // The grant.
  if (flags & CTM_A_RECLOCK_GETLK)
  {
    dropIfUnused(tokP, cliP);
    goto exitNoChange;
  }
  if (mode != br_nl)
  {
    // Distinct ranges cost the server as tokens do: a node that holds
    // what one node may is refused new ones.
    if (!tokenRecordRoom(node))
    {
      dropIfUnused(tokP, cliP);
      err = E_NOMEM;
      goto exitNoChange;
    }
    BRTree *treeP = stP->treeP.get();
    if (treeP == nullptr)
    {
      treeP = new (0) BRTree(0);
      if (treeP == nullptr)
      {
        err = E_NOMEM;
        goto exitNoChange;
      }
      stP->treeP = treeP;
    }
    int32_t before = treeP->btNRanges;
    Errno ins = treeP->btInsertRange(work.start, work.end, mode, node, &tcNRanges);
    chargeBRChange(cliP, treeP, before);
    if (ins != E_OK)
    {
      err = E_NOMEM;
      goto exitNoChange;
    }
    if (!(stP->stFlags & ST_BR_HOLDS_REF))
    {
      stP->stFlags |= ST_BR_HOLDS_REF;
      tokP->tHold();
    }
    cliP->clModes[BR_SLOT] = 1;
    if (flags & CTM_A_BR_SHARE_EXCL)
      stP->stFlags |= ST_XW_MANY;
    else
      stP->stFlags &= static_cast<uint8_t>(~ST_XW_MANY);
  }
  else
  {
    bool unused = cliP->clIsUnused();
    dropIfUnused(tokP, cliP);
    if (unused)
      cliP = nullptr;
  }
  if (cliP != nullptr)
  {
    cliP->clStates[BR_SLOT] = STABLE;
    cliP->clSeqNums[BR_SLOT] = reqP->seqNum;
  }
  len = replyRange(replyP, mode, work);
  if (fast)
  {
    __atomic_add_fetch(&tcStats.fastTrackGot, 1, __ATOMIC_RELAXED);
    goto exitNoChange;
  }
  {
    BRTree *treeP = stP->treeP.get();
    if (treeP != nullptr && !treeP->btFastTrackP.isNull())
    {
      BRTreeNode::btnFree(treeP->btFastTrackP.get());
      treeP->btFastTrackP = nullptr;
    }
  }
  ReclaimIfNeeded(0, 0);
  stP->stChangeState(this, tokP, STABLE, -1);
  done = true;
  goto finish;

exitNoChange:
  stP->stChangeState(this, tokP, NO_CHANGE, -1);
finish:
  tokP->tUnlock();
  tcLock();
  tokP->tRelease(this);
  tcUnlock();
  addThreads(-1);
  if (done || len > 0)
    return len;
  if (err == MSG_QUEUED)
    return MSG_QUEUED;
  LOGASSERT_TEXT(err >= 0, "err == MSG_QUEUED");
  return replyObject(replyP, err);
}
