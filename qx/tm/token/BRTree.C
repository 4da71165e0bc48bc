// Byte-range trees: allocation, insertion with merging of touching equal
// neighbours, removal, lookup and classification (see BRTree.h).  The
// red-black steps are the classic ones over the tree's own sentinel.
#include "qx/tm/token/BRTree.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SharedSegment.h"

namespace {

MemorySubpool *treeSubpool(int isClient)
{
  return &shSeg()->subpools[isClient ? spClientBRTree : spServerBRTree];
}

// Where a key range lies against a node.
bool isAfter(const BRTreeNode *kP, const BRTreeNode *nP)
{
  return kP->btnStart > nP->btnEnd;
}

bool isBefore(const BRTreeNode *kP, const BRTreeNode *nP)
{
  return kP->btnEnd < nP->btnStart;
}

// n touches c: c starts right after n, or ends right before it.
bool touches(const BRTreeNode *nP, const BRTreeNode *cP)
{
  return (nP->btnEnd != BR_INF && cP->btnStart == nP->btnEnd + 1) ||
         (nP->btnStart != 0 && cP->btnEnd + 1 == nP->btnStart);
}

// The mode a node with one holder kind stands for in an exact-range merge.
int nodeMode(const BRTreeNode *p)
{
  return p->btnHolderType == HOLDER_XW ? br_xw : br_ro;
}

}  // namespace

void brCounterAdd(int32_t *counterP, int delta)
{
  int32_t old = __atomic_load_n(counterP, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(counterP, &old, old + delta, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED))
  {
  }
}

void *BRTree::operator new(size_t size, int isClient) noexcept
{
  LOGASSERT_TEXT(size <= static_cast<size_t>(treeSubpool(0)->spGetObjSize()),
                 "s <= (*(SharedSeg*)(UIntPtr(SharedSegmentBase))).serverBRTreeSubpool.spGetObjSize()");
  return treeSubpool(isClient)->spAlloc();
}

void BRTree::operator delete(BRTree *p, std::destroying_delete_t)
{
  int isClient = static_cast<int>(p->btIsClient);
  p->~BRTree();
  treeSubpool(isClient)->spFree(p);
}

BRTree::BRTree(int isClient) : btNRanges(0), btIsClient(static_cast<uint32_t>(isClient)), btNil(isClient)
{
  btRootP = &btNil;
  btFastTrackP = nullptr;
}

BRTree::~BRTree()
{
  if (!btFastTrackP.isNull())
  {
    BRTreeNode::btnFree(btFastTrackP.get());
    btFastTrackP = nullptr;
  }
  btDeleteAll(nullptr);
  btNil.btnFreeHolders();
}

void BRTree::btCount(int delta, int32_t *rangeCounter)
{
  btNRanges += delta;
  if (rangeCounter != nullptr)
  {
    brCounterAdd(rangeCounter, delta);
    brCounterAdd(&shSeg()->totalBRTreeNodes, delta);
  }
}

int BRTree::btInternalInsert(BRTreeNode *insertP, BRTreeNode **outPP, bool second, int32_t *rangeCounter)
{
  *outPP = insertP;
  if (insertP->btnStart > insertP->btnEnd)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                    logAssertData("start [0x%llX] end [0x%llX]",
                                  static_cast<unsigned long long>(insertP->btnStart),
                                  static_cast<unsigned long long>(insertP->btnEnd)),
                    "btInternalInsert -- Bogus range");
  LOGASSERT(rangeCounter != nullptr);
  btCount(1, rangeCounter);

  BRTreeNode *nilP = nil();
  if (root() == nilP)
  {
    btRootP = insertP;
    insertP->btnParentP = nilP;
    insertP->btnLeftP = nilP;
    insertP->btnRightP = nilP;
    return 0;
  }

  if (!second)
  {
    BRTreeNode *nextBtnP = root();
    while (nextBtnP != nilP)
    {
      if (isAfter(insertP, nextBtnP))
      {
        nextBtnP = nextBtnP->right();
        continue;
      }
      if (isBefore(insertP, nextBtnP))
      {
        nextBtnP = nextBtnP->left();
        continue;
      }
      btCount(-1, rangeCounter);
      LOGASSERT(nextBtnP->btnHasROHolder() || nextBtnP->btnHasXWHolder());
      LOGASSERT(insertP->btnHasROHolder() || insertP->btnHasXWHolder());
      if (nextBtnP->btnStart != insertP->btnStart || nextBtnP->btnEnd != insertP->btnEnd)
        return -1;
      int xMode = nodeMode(nextBtnP);
      int nMode = nodeMode(insertP);
      if (xMode == br_xw && nMode == br_xw)
      {
        nextBtnP->btnAddHolder(br_xw, static_cast<int32_t>(insertP->btnHolders));
      }
      else if (xMode == br_ro && nMode == br_ro)
      {
        nextBtnP->btnMergeROHolders(insertP);
      }
      else if (xMode == br_xw && insertP->btnHolderType == HOLDER_RO &&
               insertP->btnHolders == nextBtnP->btnHolders)
      {
        // A grant never lowers what its holder has: an ro grant to the
        // range's own xw holder leaves xw, since that holder may cache
        // changes under it that only a revoke writes back.
      }
      else if (nextBtnP->btnHolderType == HOLDER_RO && nMode == br_xw &&
               insertP->btnHolders == nextBtnP->btnHolders)
      {
        nextBtnP->btnRemoveHolder(br_ro, static_cast<int32_t>(insertP->btnHolders));
        nextBtnP->btnAddHolder(br_xw, static_cast<int32_t>(insertP->btnHolders));
      }
      else
      {
        return -1;
      }
      BRTreeNode::btnFree(insertP);
      return 1;
    }
  }

  BRTreeNode *cP = root();
  for (;;)
  {
    if (insertP->btnOverlaps(cP))
    {
      btCount(-1, rangeCounter);
      LOGASSERT(second == false);
      return -1;
    }
    bool after = isAfter(insertP, cP);
    BRTreeNode *nextP = after ? cP->right() : cP->left();
    if (touches(insertP, cP) && cP->btnIsSameModeAndHolders(insertP))
    {
      cP->btnStart = insertP->btnStart < cP->btnStart ? insertP->btnStart : cP->btnStart;
      cP->btnEnd = insertP->btnEnd > cP->btnEnd ? insertP->btnEnd : cP->btnEnd;
      BRTreeNode::btnFree(insertP);
      btCount(-1, rangeCounter);
      if (second)
        return 1;
      // Take the grown node out and put it back, so that it merges with
      // its other neighbour too.
      return btInternalInsert(btTakeOut(cP, rangeCounter), outPP, true, rangeCounter);
    }
    if (nextP == nilP)
    {
      if (after)
        cP->btnRightP = insertP;
      else
        cP->btnLeftP = insertP;
      insertP->btnParentP = cP;
      insertP->btnLeftP = nilP;
      insertP->btnRightP = nilP;
      return 0;
    }
    cP = nextP;
  }
}

BRTreeNode *BRTree::btTakeOut(BRTreeNode *nP, int32_t *rangeCounter)
{
  BRTreeNode tmp(nP->btnIsClient);
  tmp.btnSetRangeAndCopyHoldersFrom(nP->btnStart, nP->btnEnd, nP);
  BRTreeNode *btnP = btDeleteNode(nP, false, rangeCounter);
  LOGASSERT_TEXT(btnP != nullptr, "btnP != NULL");
  btnP->btnParentP = nullptr;
  btnP->btnLeftP = nullptr;
  btnP->btnRightP = nullptr;
  btnP->btnColor = BTN_BLACK;
  btnP->btnSetRangeAndCopyHoldersFrom(tmp.btnStart, tmp.btnEnd, &tmp);
  return btnP;
}

int BRTree::btInsertNode(BRTreeNode *btnP, int32_t *rangeCounter)
{
  BRTreeNode *outP;
  int rc = btInternalInsert(btnP, &outP, false, rangeCounter);
  if (rc == 1)
    return 0;
  if (rc == -1)
    return -1;
  outP->btnColor = BTN_RED;
  btInsertFixup(outP);
  root()->btnColor = BTN_BLACK;
  return 0;
}

void BRTree::btInsertFixup(BRTreeNode *zP)
{
  while (zP->parent()->btnColor == BTN_RED)
  {
    BRTreeNode *pP = zP->parent();
    BRTreeNode *gP = pP->parent();
    if (pP == gP->left())
    {
      BRTreeNode *uP = gP->right();
      if (uP->btnColor == BTN_RED)
      {
        pP->btnColor = BTN_BLACK;
        uP->btnColor = BTN_BLACK;
        gP->btnColor = BTN_RED;
        zP = gP;
        continue;
      }
      if (zP == pP->right())
      {
        zP = pP;
        btRotateLeft(zP);
        pP = zP->parent();
      }
      pP->btnColor = BTN_BLACK;
      gP->btnColor = BTN_RED;
      btRotateRight(gP);
    }
    else
    {
      BRTreeNode *uP = gP->left();
      if (uP->btnColor == BTN_RED)
      {
        pP->btnColor = BTN_BLACK;
        uP->btnColor = BTN_BLACK;
        gP->btnColor = BTN_RED;
        zP = gP;
        continue;
      }
      if (zP == pP->left())
      {
        zP = pP;
        btRotateRight(zP);
        pP = zP->parent();
      }
      pP->btnColor = BTN_BLACK;
      gP->btnColor = BTN_RED;
      btRotateLeft(gP);
    }
  }
}

void BRTree::btRotateLeft(BRTreeNode *xP)
{
  BRTreeNode *nilP = nil();
  BRTreeNode *yP = xP->right();
  xP->btnRightP = yP->left();
  if (yP->left() != nilP)
    yP->left()->btnParentP = xP;
  yP->btnParentP = xP->parent();
  if (xP->parent() == nilP)
    btRootP = yP;
  else if (xP == xP->parent()->left())
    xP->parent()->btnLeftP = yP;
  else
    xP->parent()->btnRightP = yP;
  yP->btnLeftP = xP;
  xP->btnParentP = yP;
}

void BRTree::btRotateRight(BRTreeNode *xP)
{
  BRTreeNode *nilP = nil();
  BRTreeNode *yP = xP->left();
  xP->btnLeftP = yP->right();
  if (yP->right() != nilP)
    yP->right()->btnParentP = xP;
  yP->btnParentP = xP->parent();
  if (xP->parent() == nilP)
    btRootP = yP;
  else if (xP == xP->parent()->right())
    xP->parent()->btnRightP = yP;
  else
    xP->parent()->btnLeftP = yP;
  yP->btnRightP = xP;
  xP->btnParentP = yP;
}

bool BRTree::btLookup(const BRTreeNode *keyP, BRTreeNode **foundPP, BRTreeNode **parentPP)
{
  BRTreeNode *nilP = nil();
  BRTreeNode *curP = root();
  if (curP == nilP)
    return false;
  BRTreeNode *parentP = nilP;
  while (curP != nilP)
  {
    if (keyP->btnOverlaps(curP))
    {
      *foundPP = curP;
      *parentPP = parentP;
      return true;
    }
    parentP = curP;
    curP = isAfter(keyP, curP) ? curP->right() : curP->left();
  }
  *foundPP = nilP;
  *parentPP = parentP;
  return false;
}

BRTreeNode *BRTree::btMinimum(BRTreeNode *btnP)
{
  while (btnP->left() != nil())
    btnP = btnP->left();
  return btnP;
}

BRTreeNode *BRTree::btSuccessor(BRTreeNode *btnP)
{
  BRTreeNode *nilP = nil();
  if (btnP->right() != nilP)
    return btMinimum(btnP->right());
  BRTreeNode *yP = btnP->parent();
  while (yP != nilP && btnP == yP->right())
  {
    btnP = yP;
    yP = yP->parent();
  }
  return yP;
}

BRTreeNode *BRTree::btDeleteNode(const BRTreeNode *keyP, bool doFree, int32_t *rangeCounter)
{
  BRTreeNode *zP, *parentP;
  if (!btLookup(keyP, &zP, &parentP))
    return nullptr;
  btCount(-1, rangeCounter);

  BRTreeNode *nilP = nil();
  BRTreeNode *yP = (zP->left() == nilP || zP->right() == nilP) ? zP : btSuccessor(zP);
  BRTreeNode *xP = yP->left() != nilP ? yP->left() : yP->right();
  xP->btnParentP = yP->parent();
  if (yP->parent() == nilP)
    btRootP = xP;
  else if (yP == yP->parent()->left())
    yP->parent()->btnLeftP = xP;
  else
    yP->parent()->btnRightP = xP;
  if (yP != zP)
    zP->btnSetRangeAndCopyHoldersFrom(yP->btnStart, yP->btnEnd, yP);
  if (yP->btnColor == BTN_BLACK)
    btDeleteFixup(xP);
  if (!doFree)
    return yP;
  BRTreeNode::btnFree(yP);
  return nullptr;
}

void BRTree::btDeleteFixup(BRTreeNode *xP)
{
  while (xP != root() && xP->btnColor == BTN_BLACK)
  {
    BRTreeNode *pP = xP->parent();
    if (xP == pP->left())
    {
      BRTreeNode *wP = pP->right();
      if (wP->btnColor == BTN_RED)
      {
        wP->btnColor = BTN_BLACK;
        pP->btnColor = BTN_RED;
        btRotateLeft(pP);
        wP = pP->right();
      }
      if (wP->left()->btnColor == BTN_BLACK && wP->right()->btnColor == BTN_BLACK)
      {
        wP->btnColor = BTN_RED;
        xP = pP;
        continue;
      }
      if (wP->right()->btnColor == BTN_BLACK)
      {
        wP->left()->btnColor = BTN_BLACK;
        wP->btnColor = BTN_RED;
        btRotateRight(wP);
        wP = pP->right();
      }
      wP->btnColor = pP->btnColor;
      pP->btnColor = BTN_BLACK;
      wP->right()->btnColor = BTN_BLACK;
      btRotateLeft(pP);
      xP = root();
    }
    else
    {
      BRTreeNode *wP = pP->left();
      if (wP->btnColor == BTN_RED)
      {
        wP->btnColor = BTN_BLACK;
        pP->btnColor = BTN_RED;
        btRotateRight(pP);
        wP = pP->left();
      }
      if (wP->right()->btnColor == BTN_BLACK && wP->left()->btnColor == BTN_BLACK)
      {
        wP->btnColor = BTN_RED;
        xP = pP;
        continue;
      }
      if (wP->left()->btnColor == BTN_BLACK)
      {
        wP->right()->btnColor = BTN_BLACK;
        wP->btnColor = BTN_RED;
        btRotateLeft(wP);
        wP = pP->left();
      }
      wP->btnColor = pP->btnColor;
      pP->btnColor = BTN_BLACK;
      wP->left()->btnColor = BTN_BLACK;
      btRotateRight(pP);
      xP = root();
    }
  }
  xP->btnColor = BTN_BLACK;
}

void BRTree::btDeleteAll(int32_t *rangeCounter)
{
  btFreeAll(rangeCounter, true);
}

void BRTree::btDropAll(int32_t *rangeCounter)
{
  btFreeAll(rangeCounter, false);
}

void BRTree::btFreeAll(int32_t *rangeCounter, bool oneHolderEach)
{
  BRTreeNode *nilP = nil();
  while (root() != nilP)
  {
    BRTreeNode *btnP = root();
    for (;;)
    {
      if (btnP->left() != nilP)
        btnP = btnP->left();
      else if (btnP->right() != nilP)
        btnP = btnP->right();
      else
        break;
    }
    BRTreeNode *parentP = btnP->parent();
    if (parentP == nilP)
    {
      btRootP = nilP;
    }
    else if (parentP->left() == btnP)
    {
      parentP->btnLeftP = nilP;
    }
    else
    {
      LOGASSERT_TEXT(parentP->right() == btnP, "parentP->btnRightP == btnP");
      parentP->btnRightP = nilP;
    }
    btCount(-1, rangeCounter);
    if (oneHolderEach && rangeCounter != nullptr)
      LOGASSERT_TEXT(btnP->btnHasZeroOrOneHolders(), "btnP->btnHasZeroOrOneHolders()");
    BRTreeNode::btnFree(btnP);
  }
}

int BRTree::btClassify()
{
  BRTreeNode *rP = root();
  if (rP == nil())
    return 0;
  if (rP->btnStart == 0 && rP->btnEnd == BR_INF)
  {
    if (rP->btnHolderType == HOLDER_XW)
      return 2;
    if (rP->btnHolderType > HOLDER_XW)
      return 1;
  }
  return 3;
}
