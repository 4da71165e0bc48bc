// The operations of a file's super token that touch several of its
// sub-tokens: the prefetch of further sub-tokens after a grant, the
// release of a family of them, and the grant and release steps of one
// sub-token that these use.  All run with the token locked by the calling
// request.
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/ClientRecordCount.h"

namespace {

const int SUPER_BR_SLOT = 5;

}  // namespace

SubToken *SuperToken::subTokenOfRowType(int type)
{
  if (type >= objTypeBR)
    return nullptr;
  if (type <= objTypeInode)
    return &subToken;
  return getSubTokenOfType(type);
}

void SuperToken::acquireSubToken(TokenClass *tcP, SubToken *stP, int mode, int fallback, ClientNode *cliP,
                                 int reqNode, int64_t seq, int mainType, multiEntry *entryP,
                                 ReturnableMultiAcquire *replyP)
{
  (void)tcP;
  const int type = stP->stType();
  const int slot = ClientNode::slotOf(type);
  const int64_t recorded = cliP->clSeqNums[slot];
  entryP->mode = 0;
  if (seq == 0 || (type != mainType && (seq <= recorded || stP->stState() != STABLE)))
    return;
  for (int tried : {mode, fallback})
  {
    if (tried == 0)
      continue;
    int m = tried;
    bool failed = false;
    ClientNodeListTraversal tr(&tClients);
    for (ClientNode *hP = tr.traverseNext(); hP != nullptr && !failed; hP = tr.traverseNext())
    {
      if (hP->cliNode == reqNode)
        continue;
      int hMode = hP->clModes[slot];
      if (IsConflict(m, hMode))
      {
        if (type != objTypeMnode)
          failed = true;
        else if (hMode == lm_ro)
        {
          if (m == lm_xw)
            m = lm_ww;
        }
        else if (hMode == lm_ww)
        {
          replyP->head.node = tcP->id2NodeAddr(hP->cliNode).value();
          m = lm_ro;
        }
        else
          failed = true;  // xw, or a mode no metanode holder has
        continue;
      }
      if (!UpgradeTest(m, hMode))
        break;  // H holds all of it: every further holder is compatible
    }
    if (failed)
      continue;
    int old = cliP->clModes[slot];
    if (UpgradeTest(old, m) || old == m)
      return;
    cliP->clModes[slot] = static_cast<uint8_t>(m);
    if (type != mainType)
      cliP->clSeqNums[slot] = seq;
    entryP->seqNum = recorded;
    entryP->mode = static_cast<uint8_t>(m);
    return;
  }
}

void SuperToken::acquireSubTokenBR(TokenClass *tcP, int mode, int fallback, ClientNode *cliP, int reqNode,
                                   uint32_t flags, multiEntry *entryP, int64_t seq)
{
  BRSubToken *stP = &brSubToken;
  entryP->mode = 0;
  int64_t recorded = cliP->clSeqNums[SUPER_BR_SLOT];
  // An equal number is not something a client sends; it gets nothing.
  if (seq == 0 || seq <= recorded)
    return;
  BRTree *treeP = stP->treeP.get();
  if (flags & CTM_A_BR_DELETE_OLD_BR)
  {
    if (treeP != nullptr)
    {
      int32_t before = treeP->btNRanges;
      if (tClients.size == 1)
        treeP->btDeleteAll(&tcP->tcNRanges);
      else
        (void)treeP->btDowngradeRange(0, BR_INF, br_nl, reqNode, &tcP->tcNRanges);
      chargeBRChange(cliP, treeP, before);
    }
    if (treeP == nullptr || treeP->btNRanges == 0)
    {
      tcP->clBRCleanupAll(this, cliP);
      tcP->brTreeEmptied(this, stP);
    }
    else
      cliP->clModes[SUPER_BR_SLOT] = lm_nl;
  }
  if (stP->stState() != STABLE)
    return;
  bool shared = (stP->stFlags & ST_XW_MANY) != 0;
  bool empty = treeP == nullptr || treeP->btNRanges == 0;
  int grant;
  int insertMode;
  if (mode == br_sx)
  {
    if (!empty && !shared)
      return;
    stP->stFlags |= ST_XW_MANY;
    grant = br_ro;
    insertMode = br_sx;
  }
  else
  {
    if (shared)
      return;
    int m = mode;
    if (CheckRangeConflict(treeP, ByteRange{0, BR_INF}, m, reqNode))
    {
      m = fallback;
      if (m == 0 || CheckRangeConflict(treeP, ByteRange{0, BR_INF}, m, reqNode))
        return;
    }
    stP->stFlags &= static_cast<uint8_t>(~ST_XW_MANY);
    grant = m;
    insertMode = m;
  }
  if (treeP == nullptr)
  {
    treeP = new (0) BRTree(0);
    if (treeP == nullptr)
      return;
    stP->treeP = treeP;
  }
  int32_t before = treeP->btNRanges;
  Errno ins = treeP->btInsertRange(0, BR_INF, insertMode, reqNode, &tcP->tcNRanges);
  chargeBRChange(cliP, treeP, before);
  if (ins != E_OK)
    return;
  if (!(stP->stFlags & ST_BR_HOLDS_REF))
  {
    stP->stFlags |= ST_BR_HOLDS_REF;
    tHold();
  }
  entryP->seqNum = seq;
  entryP->mode = static_cast<uint8_t>(grant);
  cliP->clStates[SUPER_BR_SLOT] = STABLE;
  cliP->clSeqNums[SUPER_BR_SLOT] = seq;
  cliP->clModes[SUPER_BR_SLOT] = 1;
}

void SuperToken::getMoreTokens(TokenClass *tcP, const Request *reqP, const int64_t *seqs, ClientNode *cliP,
                               int mainType, ReturnableMultiAcquire *replyP)
{
  int row = static_cast<int>(reqP->flags >> 24);
  const opt_list &t = *tcP->tcPrefetchP;
  for (int i = 0; i < SUBTOKEN_SLOTS; i++)
  {
    const OptEntry &e = t[row][i];
    multiEntry *entryP = &replyP->entries[i];
    entryP->mode = 0;
    if (e.mode1 == 0)
      continue;
    if (e.type == objTypeBR)
      acquireSubTokenBR(tcP, e.mode1, e.mode2, cliP, reqP->node, reqP->flags, entryP, seqs[i]);
    else if (e.type < objTypeBR)
      acquireSubToken(tcP, subTokenOfRowType(e.type), e.mode1, e.mode2, cliP, reqP->node, seqs[i], mainType,
                      entryP, replyP);
  }
}

void SuperToken::releaseSubToken(SubToken *stP, ClientNode *cliP, int mode, int64_t seq)
{
  int slot = ClientNode::slotOf(stP->stType());
  if (seq != 0 && cliP->clSeqNums[slot] > seq)
    return;
  cliP->clModes[slot] = static_cast<uint8_t>(mode & cliP->clModes[slot]);
}

void SuperToken::releaseSubTokenBR(TokenClass *tcP, ClientNode *cliP, int mode, int node, int64_t seq)
{
  BRSubToken *stP = &brSubToken;
  if (seq != 0 && cliP->clSeqNums[SUPER_BR_SLOT] > seq)
    return;
  BRTree *treeP = stP->treeP.get();
  if (treeP != nullptr)
  {
    int32_t before = treeP->btNRanges;
    if (tClients.size > 1 || mode != br_nl)
      (void)treeP->btDowngradeRange(0, BR_INF, mode, node, &tcP->tcNRanges);
    else
      treeP->btDeleteAll(&tcP->tcNRanges);
    chargeBRChange(cliP, treeP, before);
  }
  if (treeP == nullptr || treeP->btNRanges == 0)
  {
    tcP->clBRCleanupAll(this, cliP);
    tcP->brTreeEmptied(this, stP);
  }
  else if (mode == br_nl)
    cliP->clModes[SUPER_BR_SLOT] = lm_nl;
}

void SuperToken::applyReleaseRow(TokenClass *tcP, int row, int skipType, ClientNode *cliP, int node,
                                 const int64_t *seqs)
{
  const req_list &rl = *tcP->tcReleaseP;
  for (int j = 0; j < SUBTOKEN_SLOTS; j++)
  {
    const RelEntry &e = rl[row][j];
    int64_t seq = seqs != nullptr ? seqs[j] : 0;
    if (e.mask == 0x40 || e.type == skipType || e.type >= objTypeFcntl || (seqs != nullptr && seq == 0))
      continue;
    if (e.type == objTypeBR)
      releaseSubTokenBR(tcP, cliP, e.mask, node, seq);
    else
      releaseSubToken(subTokenOfRowType(e.type), cliP, e.mask, seq);
  }
}

void SuperToken::releaseAllTokens(TokenClass *tcP, const Request *reqP)
{
  ClientNode *cliP = clLocate(reqP->node);
  if (cliP == nullptr)
    return;
  int inodeBefore = cliP->getClMode(objTypeInode);
  int mnodeBefore = cliP->getClMode(objTypeMnode);
  applyReleaseRow(tcP, static_cast<int>(reqP->flags >> 24), -1, cliP, reqP->node, nullptr);
  if (subToken.stFlags & ST_DESIG_MNODE)
    updateDesignatedMnode(tcP, inodeBefore != lm_nl && cliP->getClMode(objTypeInode) == lm_nl,
                          (mnodeBefore & lm_ww) == lm_ww ? cliP : nullptr);
  tcP->dropIfUnused(this, cliP);
}

// ---- the designated metanode

int SuperToken::designatedMnodeNeeded(TokenClass *tcP)
{
  bool reason1 = false, reason2 = false;
  uint64_t firstCluster = 0;
  ClientNodeListTraversal tr(&tClients);
  for (ClientNode *hP = tr.traverseNext(); hP != nullptr && !(reason1 && reason2); hP = tr.traverseNext())
  {
    if (hP->getClMode(objTypeInode) == lm_nl)
      continue;
    NodeInfo *infoP = tcP->tcClusterP != nullptr ? tcP->tcClusterP->findNodeInfo(tcP->id2NodeAddr(hP->cliNode))
                                                  : nullptr;
    if (infoP != nullptr && !infoP->local)
    {
      if (firstCluster == 0)
        firstCluster = infoP->hclusterID;
      else if (infoP->hclusterID != firstCluster)
        reason1 = true;
    }
    if ((subToken.stFlags & ST_XW_MANY) && hP->cliNode != subToken.stTransNode &&
        (hP->getClMode(objTypeMnode) & lm_ww) != lm_ww)
      reason2 = true;
  }
  return reason1 || reason2 ? 1 : 0;
}

ClientNode *SuperToken::setDesignatedMnode(TokenClass *, int16_t node)
{
  ClientNode *cliP = clLocate(node);
  if (cliP == nullptr)
  {
    cliP = clAdd(node);
    if (cliP == nullptr)
      return nullptr;
  }
  const int mslot = ClientNode::slotOf(objTypeMnode);
  const int islot = ClientNode::slotOf(objTypeInode);
  cliP->clModes[mslot] = lm_ww;
  if (cliP->clSeqNums[mslot] == 0)
    cliP->clSeqNums[mslot] = 1;
  if (cliP->clModes[islot] == lm_nl)
  {
    cliP->clModes[islot] = lm_ro;
    if (cliP->clSeqNums[islot] == 0)
      cliP->clSeqNums[islot] = 1;
  }
  return cliP;
}

void SuperToken::updateDesignatedMnode(TokenClass *tcP, bool droppedInode, ClientNode *candidateP)
{
  uint8_t &f = subToken.stFlags;
  if (!(f & (ST_DESIG_MNODE | ST_DESIG_PENDING | ST_DESIG_QUERY_CS)))
    return;
  if (droppedInode && (f & (ST_DESIG_MNODE | ST_DESIG_PENDING)) && !designatedMnodeNeeded(tcP))
    f &= static_cast<uint8_t>(~(ST_DESIG_MNODE | ST_DESIG_PENDING));
  if (candidateP == nullptr)
    return;
  int16_t d = tcP->getnodeid();
  const int mslot = ClientNode::slotOf(objTypeMnode);
  const int islot = ClientNode::slotOf(objTypeInode);
  if (candidateP->cliNode != d)
  {
    if ((candidateP->clModes[mslot] & lm_ww) == lm_ww)
      return;
    if (f & ST_DESIG_MNODE)
      (void)setDesignatedMnode(tcP, d);
    return;
  }
  if (!(f & (ST_DESIG_MNODE | ST_DESIG_QUERY_CS)))
    return;
  if ((candidateP->clModes[mslot] & lm_ww) != lm_ww)
    candidateP->clModes[mslot] = lm_ww;
  if (candidateP->clModes[islot] == lm_nl)
    candidateP->clModes[islot] = lm_ro;
}
