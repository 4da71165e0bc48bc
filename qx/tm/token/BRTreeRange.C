// Range operations on byte-range trees: a grant of a mode on a range to a
// holder and the lowering of a holder's mode on a range, over whatever
// ranges and holders the tree already has; the in-order traversal of the
// ranges that overlap a range, and the checks that token servers and
// clients run through it (see BRTree.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Logger.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/tmrpc/Copyset.h"

namespace {

// A node for the middle of a range operation, where the tree is partly
// taken apart: without one the daemon stops in order.
BRTreeNode *mustNewNode(int isClient, uint64_t start, uint64_t end, int mode, int holder)
{
  void *memP = BRTreeNode::btnAllocMem(isClient);
  if (memP == nullptr)
    logShutdownCalled(2, __FILE__, __LINE__, E_NOMEM, static_cast<int>(sizeof(BRTreeNode)), 0);
  return new (memP) BRTreeNode(start, end, mode, holder, isClient);
}

// A new node for a piece of n: n's holders on [start, end].
BRTreeNode *pieceOf(const BRTreeNode *nP, uint64_t start, uint64_t end)
{
  BRTreeNode *pP = mustNewNode(nP->btnIsClient, 0, 0, br_nl, -1);
  pP->btnSetRangeAndCopyHoldersFrom(start, end, nP);
  return pP;
}

}  // namespace

Errno BRTree::btInsertRange(uint64_t start, uint64_t end, int mode, int holder, int32_t *rangeCounter)
{
  void *memP = BRTreeNode::btnAllocMem(static_cast<int>(btIsClient));
  if (memP == nullptr)
    return E_NOMEM;
  BRTreeNode *btnP = new (memP) BRTreeNode(start, end, mode, holder, static_cast<int>(btIsClient));
  if (btInsertNode(btnP, rangeCounter) == 0)
    return E_OK;
  BRTreeNode::btnFree(btnP);
  return btPrepareStack(start, end, mode, holder, false, rangeCounter);
}

Errno BRTree::btDowngradeRange(uint64_t start, uint64_t end, int mode, int holder, int32_t *rangeCounter)
{
  if (btIsClient && start == 0 && end == BR_INF && mode == br_nl)
  {
    btDeleteAll(rangeCounter);
    return E_OK;
  }
  return btPrepareStack(start, end, mode, holder, true, rangeCounter);
}

Errno BRTree::btPrepareStack(uint64_t start, uint64_t end, int mode, int holder, bool isDowngrade,
                             int32_t *rangeCounter)
{
  Stack collected;
  Errno err = btTraverse(start, end, PushIfNodeMatch, &collected, isDowngrade ? holder : -1);
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
  if (isDowngrade && collected.isEmpty())
    return -2;

  // Detach in descending order: a removed node with two children takes its
  // successor's content, and that successor is then never a collected node
  // still waiting on the stack.
  Stack work;
  while (!collected.isEmpty())
  {
    BRTreeNode *nP;
    collected.pop(&nP);
    Errno pushErr = work.push(btTakeOut(nP, rangeCounter), true);
    LOGASSERT(pushErr == E_OK);
  }
  return btProcessStack(start, end, mode, holder, &work, isDowngrade, rangeCounter);
}

Errno BRTree::btProcessStack(uint64_t start, uint64_t end, int mode, int holder, Stack *stackP,
                             bool isDowngrade, int32_t *rangeCounter)
{
  int isClient = static_cast<int>(btIsClient);
  // Pieces, changed nodes and gaps no longer overlap anything in the tree.
  auto reinsert = [&](BRTreeNode *btnP) {
    int rc = btInsertNode(btnP, rangeCounter);
    LOGASSERT(rc == 0);
  };
  Stack gaps;
  uint64_t pos = start;
  while (!stackP->isEmpty())
  {
    BRTreeNode *nP;
    stackP->pop(&nP);
    uint64_t ns = nP->btnStart;
    uint64_t ne = nP->btnEnd;
    if (mode != br_nl && !isDowngrade && pos < ns)
    {
      Errno err = gaps.push(mustNewNode(isClient, pos, ns - 1, mode, holder), true);
      LOGASSERT(err == E_OK);
    }
    pos = ne + 1;  // all ones wraps to 0: nothing follows

    // Cut n at the range's ends; the pieces outside keep n's holders.
    if (ns < start)
    {
      reinsert(pieceOf(nP, ns, start - 1));
      nP->btnStart = start;
    }
    if (ne > end)
    {
      reinsert(pieceOf(nP, end + 1, ne));
      nP->btnEnd = end;
    }

    int c = nP->btnGetMode(static_cast<int16_t>(holder));
    if (!isDowngrade)
    {
      // An insert never lowers a holder's mode.
      if (c < mode)
      {
        if (c != br_nl)
          nP->btnRemoveHolder(c, holder);
        nP->btnAddHolder(mode, holder);
      }
    }
    else if (mode < c)
    {
      nP->btnRemoveHolder(c, holder);
      if (mode != br_nl)
        nP->btnAddHolder(mode, holder);
    }

    if (isDowngrade && mode == br_nl && nP->btnHolderType == HOLDER_NONE)
      BRTreeNode::btnFree(nP);
    else
      reinsert(nP);
  }
  if (!isDowngrade && pos != 0 && pos <= end)
  {
    Errno err = gaps.push(mustNewNode(isClient, pos, end, mode, holder), true);
    LOGASSERT(err == E_OK);
  }
  while (!gaps.isEmpty())
  {
    BRTreeNode *gP;
    gaps.pop(&gP);
    if (mode == br_nl)
      BRTreeNode::btnFree(gP);
    else
      reinsert(gP);
  }
  return E_OK;
}

// ---- traversal

int BRTree::btWalk(uint64_t start, uint64_t end, BRTraverseFunc fn, void *argP, int value,
                   const int32_t *stopFlagP)
{
  BRTreeNode key(0, 0, br_nl, -1, static_cast<int>(btIsClient));
  key.btnStart = start;
  key.btnEnd = end;
  BRTreeNode *nilP = nil();
  Stack stack;
  BRTreeNode *curP = root();
  bool goOn = true;
  int result = 0;
  // In order; a left subtree that ends before the range is skipped, and
  // the walk ends at the first node that starts after it.
  while (goOn && (curP != nilP || !stack.isEmpty()))
  {
    if (curP != nilP && curP->left() != nilP && start <= curP->btnEnd)
    {
      Errno err = stack.push(curP, true);
      LOGASSERT(err == E_OK);
      curP = curP->left();
      continue;
    }
    if (curP == nilP)
      stack.pop(&curP);
    if (end < curP->btnStart)
    {
      goOn = false;
    }
    else if (key.btnOverlaps(curP))
    {
      fn(curP, argP, value);
      if (stopFlagP != nullptr && *stopFlagP != 0)
      {
        goOn = false;
        result = 1;
      }
    }
    curP = curP->right();
  }
  return result;
}

Errno BRTree::btTraverse(uint64_t start, uint64_t end, BRTraverseFunc fn, void *argP, int value)
{
  btWalk(start, end, fn, argP, value, nullptr);
  return E_OK;
}

int BRTree::btTraverseConflict(uint64_t start, uint64_t end, BRTraverseFunc fn,
                               ServerPrefetchTraversalInfo_t *infoP, int value)
{
  return btWalk(start, end, fn, infoP, value, &infoP->conflict);
}

// ---- callbacks

void PushIfNodeMatch(BRTreeNode *btnP, void *stackP, int holder)
{
  if (holder != -1 && btnP->btnGetMode(static_cast<int16_t>(holder)) == br_nl)
    return;
  Errno err = static_cast<Stack *>(stackP)->push(btnP, true);
  LOGASSERT(err == E_OK);
}

namespace {

// Narrows the desired range to stop short of n, which lies outside the
// required range.
void trimDesired(ServerRangeCheckInfo *iP, const BRTreeNode *nP)
{
  if (nP->btnEnd < iP->reqStart)
    iP->desStart = nP->btnEnd + 1;
  else
    iP->desEnd = nP->btnStart - 1;
}

bool overlapsRange(const BRTreeNode *nP, uint64_t start, uint64_t end)
{
  return nP->btnEnd >= start && end >= nP->btnStart;
}

// Calls visit (id) for each read-only holder of the node other than the
// requester, while it returns true.
template <class F>
void forOtherROHolders(const BRTreeNode *nP, int requester, F visit)
{
  int n = nP->btnNROHolders();
  int cursor = 0;
  for (int i = 0; i < n; i++)
  {
    int16_t node;
    nP->btnNextROHolder(&cursor, &node);
    LOGASSERT_TEXT(node != -1, "node != (-1)");
    LOGASSERT(node < 4096);
    if (node != requester && !visit(node))
      return;
  }
}

void addToCopyset(ServerRangeCheckInfo *iP, int node)
{
  if (iP->copysetP == nullptr)
    iP->copysetP = new Copyset;
  iP->copysetP->csAdd(node);
}

}  // namespace

void btnCheckAndTrimServerRange(BRTreeNode *btnP, void *infoP, int)
{
  auto *iP = static_cast<ServerRangeCheckInfo *>(infoP);
  if (!overlapsRange(btnP, iP->desStart, iP->desEnd))
    return;
  bool inRequired = overlapsRange(btnP, iP->reqStart, iP->reqEnd);
  if (IsBRConflict(iP->mode, br_xw) && btnP->btnHasXWHolder() &&
      static_cast<int32_t>(btnP->btnHolders) != iP->node)
  {
    if (inRequired)
      addToCopyset(iP, static_cast<int32_t>(btnP->btnHolders));
    else
      trimDesired(iP, btnP);
  }
  if (IsBRConflict(iP->mode, br_ro))
  {
    forOtherROHolders(btnP, iP->node, [&](int node) {
      if (!inRequired)
      {
        trimDesired(iP, btnP);
        return false;
      }
      addToCopyset(iP, node);
      return true;
    });
  }
}

void btnCheckServerRange(BRTreeNode *btnP, void *infoP, int)
{
  auto *iP = static_cast<ServerPrefetchTraversalInfo_t *>(infoP);
  if (!overlapsRange(btnP, iP->start, iP->end))
    return;
  if (IsBRConflict(iP->mode, br_xw) && btnP->btnHasXWHolder() &&
      static_cast<int32_t>(btnP->btnHolders) != iP->node)
  {
    iP->conflict = 1;
    return;
  }
  if (IsBRConflict(iP->mode, br_ro))
  {
    forOtherROHolders(btnP, iP->node, [&](int) {
      iP->conflict = 1;
      return false;
    });
  }
}

void btnCheckClientCachedRange(BRTreeNode *btnP, void *infoP, int)
{
  auto *iP = static_cast<ClientCachedRangeInfo *>(infoP);
  LOGASSERT_TEXT(iP->tiMode <= 3, "infoP->tiMode <= 3");
  iP->nodesSeen++;
  if (btnP->btnStart <= iP->position && btnP->btnGetMode(static_cast<int16_t>(iP->node)) >= iP->tiMode)
  {
    iP->coveredEnd = btnP->btnEnd;
    iP->position = btnP->btnEnd == BR_INF ? btnP->btnEnd : btnP->btnEnd + 1;
  }
}
