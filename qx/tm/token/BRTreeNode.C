// The holders of a byte-range tree node (see BRTree.h): no holder, one xw
// holder, or read-only holders as one id, a list of up to seven, or a
// bitmap.  A full list turns into a bitmap on the next add; a bitmap turns
// back into a list when four or fewer remain.
#include <stdio.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/token/BRTree.h"

namespace {

const int kBitmapToListAt = 4;

MemorySubpool *nodeSubpool(int isClient)
{
  return &shSeg()->subpools[isClient ? spClientBRTreeNode : spServerBRTreeNode];
}

void checkModeAndNode(int mode, int node)
{
  LOGASSERT_TEXT(mode == br_ro || mode == br_xw, "mode == BRLock::ro || mode == BRLock::xw");
  LOGASSERT_TEXT(node != -1, "node != (-1)");
}

}  // namespace

BRTreeNode::BRTreeNode(uint64_t start, uint64_t end, int mode, int holder, int isClient)
  : btnStart(start), btnEnd(end), btnParentP(), btnRightP(), btnLeftP(), btnHolders(0),
    btnHolderType(HOLDER_NONE), btnColor(BTN_BLACK), btnIsClient(static_cast<uint8_t>(isClient)), rsvd35(0)
{
  btnParentP = nullptr;
  btnRightP = nullptr;
  btnLeftP = nullptr;
  switch (mode)
  {
    case br_nl:
      btnHolders = static_cast<uint32_t>(-1);
      break;
    case br_ro:
      btnHolderType = HOLDER_RO;
      btnHolders = static_cast<uint32_t>(holder);
      break;
    case br_xw:
      btnHolderType = HOLDER_XW;
      btnHolders = static_cast<uint32_t>(holder);
      break;
    default:
      LOGASSERT_TEXT(false, "Bad mode in BRTreeNode");
  }
}

BRTreeNode::BRTreeNode(int isClient) : BRTreeNode(0, 0, br_nl, -1, isClient)
{
}

void *BRTreeNode::btnAllocMem(int isClient)
{
  LOGASSERT_TEXT(sizeof(BRTreeNode) <= static_cast<size_t>(nodeSubpool(0)->spGetObjSize()),
                 "s <= (*(SharedSeg*)(UIntPtr(SharedSegmentBase))).serverBRTreeNodeSubpool.spGetObjSize()");
  return nodeSubpool(isClient)->spAlloc();
}

void BRTreeNode::btnFree(BRTreeNode *btnP)
{
  int isClient = btnP->btnIsClient;
  btnP->~BRTreeNode();
  nodeSubpool(isClient)->spFree(btnP);
}

void BRTreeNode::btnFreeHolders()
{
  if (btnHolderType == HOLDER_RO_LIST)
    delete btnList();
  else if (btnHolderType == HOLDER_RO_BITMAP)
    delete btnBitmap();
  else
    return;
  btnHolderType = HOLDER_NONE;
  btnHolders = static_cast<uint32_t>(-1);
}

int BRTreeNode::btnNROHolders() const
{
  switch (btnHolderType)
  {
    case HOLDER_RO:
      return 1;
    case HOLDER_RO_LIST:
      return btnList()->hlNHolders;
    case HOLDER_RO_BITMAP:
      return btnBitmap()->hbNHolders;
    default:
      return 0;
  }
}

int BRTreeNode::btnGetMode(int16_t node) const
{
  switch (btnHolderType)
  {
    case HOLDER_XW:
      return static_cast<int32_t>(btnHolders) == node ? br_xw : br_nl;
    case HOLDER_RO:
      return static_cast<int32_t>(btnHolders) == node ? br_ro : br_nl;
    case HOLDER_RO_LIST:
      return btnList()->hlContains(node) ? br_ro : br_nl;
    case HOLDER_RO_BITMAP:
      return node >= 0 && btnBitmap()->hbIsMember(node) ? br_ro : br_nl;
    default:
      return br_nl;
  }
}

void BRTreeNode::btnAddHolder(int mode, int node)
{
  checkModeAndNode(mode, node);
  switch (btnHolderType)
  {
    case HOLDER_NONE:
      btnHolderType = mode == br_xw ? HOLDER_XW : HOLDER_RO;
      btnHolders = static_cast<uint32_t>(node);
      return;
    case HOLDER_XW:
      LOGASSERT_TEXT(mode == br_xw && node == static_cast<int32_t>(btnHolders),
                     "mode == BRLock::xw && node == btnHolders");
      return;
    case HOLDER_RO:
    {
      LOGASSERT_TEXT(mode == br_ro, "mode == BRLock::ro");
      if (node == static_cast<int32_t>(btnHolders))
        return;
      LOGASSERT(!btnIsClient);
      HolderList *lP = new HolderList;
      lP->hlNHolders = 0;
      lP->hlAddUnique(static_cast<int32_t>(btnHolders));
      lP->hlAddUnique(node);
      btnHolders = addr32(lP);
      btnHolderType = HOLDER_RO_LIST;
      return;
    }
    case HOLDER_RO_LIST:
    {
      LOGASSERT_TEXT(mode == br_ro, "mode == BRLock::ro");
      HolderList *lP = btnList();
      LOGASSERT(lP->hlNHolders >= 2);
      if (lP->hlNHolders < HL_MAX_NODES)
      {
        if (!lP->hlContains(node))
          lP->hlAddUnique(node);
        return;
      }
      LOGASSERT(!btnIsClient);
      HolderBitmap *bP = new HolderBitmap;
      bP->hbInit(0, 0);
      for (int i = 0; i < lP->hlNHolders; i++)
        bP->hbAdd(lP->hlNodes[i]);
      bP->hbAdd(node);
      delete lP;
      btnHolders = addr32(bP);
      btnHolderType = HOLDER_RO_BITMAP;
      return;
    }
    case HOLDER_RO_BITMAP:
      LOGASSERT_TEXT(mode == br_ro, "mode == BRLock::ro");
      btnBitmap()->hbAdd(node);
      return;
    default:
      LOGASSERT_TEXT(false, "invalid btnHolderType");
  }
}

void BRTreeNode::btnRemoveHolder(int mode, int node)
{
  checkModeAndNode(mode, node);
  switch (btnHolderType)
  {
    case HOLDER_NONE:
      LOGASSERT_TEXT(false, "btnRemoveHolder cannot be HOLDER_NONE");
    case HOLDER_XW:
      LOGASSERT_TEXT(mode == br_xw && node == static_cast<int32_t>(btnHolders),
                     "mode == BRLock::xw && node == btnHolders");
      btnHolderType = HOLDER_NONE;
      return;
    case HOLDER_RO:
      LOGASSERT_TEXT(mode == br_ro && node == static_cast<int32_t>(btnHolders),
                     "mode == BRLock::ro && node == btnHolders");
      btnHolderType = HOLDER_NONE;
      return;
    case HOLDER_RO_LIST:
    {
      LOGASSERT_TEXT(mode == br_ro, "mode == BRLock::ro");
      HolderList *lP = btnList();
      lP->hlRemove(node);
      if (lP->hlNHolders == 1)
      {
        btnHolders = static_cast<uint32_t>(static_cast<int32_t>(lP->hlNodes[0]));
        btnHolderType = HOLDER_RO;
        delete lP;
      }
      return;
    }
    case HOLDER_RO_BITMAP:
    {
      LOGASSERT_TEXT(mode == br_ro, "mode == BRLock::ro");
      HolderBitmap *bP = btnBitmap();
      bP->hbRemove(node);
      int nBitsLeft = bP->hbNHolders;
      if (nBitsLeft > kBitmapToListAt)
        return;
      LOGASSERT(!btnIsClient);
      LOGASSERT(nBitsLeft >= 2);
      HolderList *lP = new HolderList;
      lP->hlNHolders = 0;
      int next = 0;
      for (int i = 0; i < nBitsLeft; i++)
      {
        int n = bP->hbGetNextOneBit(next);
        LOGASSERT_TEXT(n != -1, "node != -1");
        lP->hlAddUnique(n);
        next = n + 1;
      }
      delete bP;
      btnHolders = addr32(lP);
      btnHolderType = HOLDER_RO_LIST;
      return;
    }
    default:
      return;
  }
}

void BRTreeNode::btnMergeROHolders(const BRTreeNode *p)
{
  LOGASSERT(btnHolderType != 1);
  LOGASSERT(p->btnHolderType != 1);
  int cursor = 0;
  int16_t node;
  for (p->btnNextROHolder(&cursor, &node); node != -1; p->btnNextROHolder(&cursor, &node))
    btnAddHolder(br_ro, node);
}

void BRTreeNode::btnNextROHolder(int *cursorP, int16_t *nodeP) const
{
  *nodeP = -1;
  switch (btnHolderType)
  {
    case HOLDER_RO:
      if (*cursorP == 0)
      {
        *nodeP = static_cast<int16_t>(btnHolders);
        *cursorP = 1;
      }
      return;
    case HOLDER_RO_LIST:
    {
      const HolderList *lP = btnList();
      if (*cursorP < lP->hlNHolders)
        *nodeP = lP->hlNodes[(*cursorP)++];
      return;
    }
    case HOLDER_RO_BITMAP:
    {
      if (*cursorP > HB_MAX_NODES)
        return;
      int n = btnBitmap()->hbGetNextOneBit(*cursorP);
      *nodeP = static_cast<int16_t>(n);
      *cursorP = n == -1 ? HB_MAX_NODES + 1 : n + 1;
      return;
    }
    default:
      return;
  }
}

void BRTreeNode::btnSetRangeAndCopyHoldersFrom(uint64_t start, uint64_t end, const BRTreeNode *p)
{
  btnFreeHolders();
  btnStart = start;
  btnEnd = end;
  switch (p->btnHolderType)
  {
    case HOLDER_NONE:
      btnHolderType = HOLDER_NONE;
      return;
    case HOLDER_XW:
    case HOLDER_RO:
      btnHolderType = p->btnHolderType;
      btnHolders = p->btnHolders;
      return;
    case HOLDER_RO_LIST:
    {
      LOGASSERT(!btnIsClient);
      HolderList *lP = new HolderList;
      const HolderList *fromP = p->btnList();
      lP->hlNHolders = fromP->hlNHolders;
      for (int i = 0; i < HL_MAX_NODES; i++)
        lP->hlNodes[i] = i < fromP->hlNHolders ? fromP->hlNodes[i] : 0;
      btnHolders = addr32(lP);
      btnHolderType = HOLDER_RO_LIST;
      return;
    }
    case HOLDER_RO_BITMAP:
    {
      LOGASSERT(!btnIsClient);
      HolderBitmap *bP = new HolderBitmap;
      bP->hbInit(0, 0);
      bP->hbCopyFrom(p->btnBitmap());
      btnHolders = addr32(bP);
      btnHolderType = HOLDER_RO_BITMAP;
      return;
    }
    default:
      LOGASSERT_TEXT(false, "invalid btnHolderType");
  }
}

namespace {

// How two nodes' holders compare, by this node's kind and the other's:
// 0 different, 1 same, 2 same id, 3 list against list, 4 list against
// bitmap, 5 bitmap against list, 6 bitmap against bitmap.
const unsigned char btnHowCompareHolders[5][5] = {
  {1, 0, 0, 0, 0},
  {0, 2, 0, 0, 0},
  {0, 0, 2, 0, 0},
  {0, 0, 0, 3, 4},
  {0, 0, 0, 5, 6},
};

bool listInBitmap(const HolderList *lP, const HolderBitmap *bP)
{
  if (lP->hlNHolders != bP->hbNHolders)
    return false;
  for (int i = 0; i < lP->hlNHolders; i++)
    if (!bP->hbIsMember(lP->hlNodes[i]))
      return false;
  return true;
}

}  // namespace

bool BRTreeNode::btnIsSameModeAndHolders(const BRTreeNode *p) const
{
  LOGASSERT_TEXT(btnHolderType <= 4, "btnHolderType >= 0 && btnHolderType<=4");
  LOGASSERT_TEXT(p->btnHolderType <= 4, "p->btnHolderType >= 0 && p->btnHolderType<=4");
  switch (btnHowCompareHolders[btnHolderType][p->btnHolderType])
  {
    case 1:
      return true;
    case 2:
      return btnHolders == p->btnHolders;
    case 3:
    {
      const HolderList *aP = btnList();
      const HolderList *bP = p->btnList();
      if (aP->hlNHolders != bP->hlNHolders)
        return false;
      for (int i = 0; i < aP->hlNHolders; i++)
        if (!bP->hlContains(aP->hlNodes[i]))
          return false;
      return true;
    }
    case 4:
      return listInBitmap(btnList(), p->btnBitmap());
    case 5:
      return listInBitmap(p->btnList(), btnBitmap());
    case 6:
      return btnBitmap()->hbCompareBitmap(p->btnBitmap());
    default:
      return false;
  }
}

namespace {

const char *colorText(int color)
{
  return color == BTN_RED ? "RED " : color == BTN_BLACK ? "BLK " : "--- ";
}

// A link is shown when it is set and does not lead to the sentinel (whose
// range is [0, 0]).
void printLink(const char *name, const SXPtr<BRTreeNode> &link)
{
  BRTreeNode *p = link.get();
  if (p == nullptr || (p->btnStart == 0 && p->btnEnd == 0))
    return;
  dprintf("%s %lX (%lX) ", name, static_cast<unsigned long>(addrLowWord(p)),
          static_cast<unsigned long>(link.stored()));
}

// Node names: "none" for -1, else "<%d>".
void printNodeName(const char *format, int node)
{
  char name[16];
  if (node == -1)
    snprintf(name, sizeof(name), "none");
  else
    snprintf(name, sizeof(name), "<%d>", node);
  dprintf(format, name);
}

}  // namespace

void BRTreeNode::btnPrint() const
{
  dprintf("          %08lX: %s", static_cast<unsigned long>(addrLowWord(this)), colorText(btnColor));
  printLink("P", btnParentP);
  printLink("L", btnLeftP);
  printLink("R", btnRightP);
  dprintf("[%llX,", static_cast<unsigned long long>(btnStart));
  if (btnEnd == BR_INF)
    dprintf("INF] ");
  else
    dprintf("%llX] ", static_cast<unsigned long long>(btnEnd));
  switch (btnHolderType)
  {
    case HOLDER_NONE:
      dprintf("mode NL");
      break;
    case HOLDER_XW:
      printNodeName("mode XW node %s", static_cast<int32_t>(btnHolders));
      break;
    case HOLDER_RO:
      printNodeName("mode RO node %s", static_cast<int32_t>(btnHolders));
      break;
    default:
    {
      int n = btnNROHolders();
      dprintf(btnHolderType == HOLDER_RO_LIST ? "mode RO list 0x%lX %d nodes:" : "mode RO bitmap 0x%lX %d nodes:",
              static_cast<unsigned long>(btnHolders), n);
      int cursor = 0;
      int16_t id;
      int shown = 0;
      for (btnNextROHolder(&cursor, &id); id != -1; btnNextROHolder(&cursor, &id))
      {
        // A new line after the fourth name, then after every eighth.
        if (shown == 4 || (shown > 4 && (shown - 4) % 8 == 0))
          dprintf("\n           ");
        printNodeName(" %s", id);
        shown++;
      }
      break;
    }
  }
  dprintf("\n");
}
