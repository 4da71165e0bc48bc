// Holder bitmaps and holder lists (see HolderBitmap.h).
#include "qx/tm/token/HolderBitmap.h"

#include "qx/classes/basic/BitOps.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"

namespace {

// Waits for a free object of a subpool a second at a time: a holder set
// that cannot grow would lose a holder, so the caller never gets null.
void *subpoolAllocWaiting(MemorySubpool *spP, size_t size, int reason, const char *text)
{
  LOGASSERT(size <= static_cast<size_t>(spP->spGetObjSize()));
  for (;;)
  {
    void *p = spP->spAlloc();
    if (p != nullptr)
      return p;
    Thread::delayFor(HiResTime(1u, 0u), reason, text);
  }
}

MemorySubpool *bitmapSubpool()
{
  return &shSeg()->subpools[spServerHolderBitmap];
}

MemorySubpool *listSubpool()
{
  return &shSeg()->subpools[spServerHolderList];
}

}  // namespace

void *HolderBitmap::operator new(size_t size)
{
  return subpoolAllocWaiting(bitmapSubpool(), size, 33812, "HolderBitmap operator new pause 1 sec");
}

void HolderBitmap::operator delete(void *p)
{
  if (p != nullptr)
    bitmapSubpool()->spFree(p);
}

HolderBitmap::~HolderBitmap()
{
  if (hbLevel != 1 && hbLevel != 2)
    return;
  for (int i = 0; i < 8; i++)
  {
    HolderBitmap *cP = hbChild(i);
    if (cP != nullptr)
    {
      delete cP;
      hbData[i] = 0;
    }
  }
}

void HolderBitmap::hbInit(int level, int origin)
{
  hbLevel = static_cast<uint32_t>(level);
  hbNHolders = 0;
  hbOrigin = static_cast<uint16_t>(origin);
  for (uint32_t &w : hbData)
    w = 0;
}

void HolderBitmap::hbSetChild(int i, HolderBitmap *p)
{
  hbData[i] = p == nullptr ? 0 : addr32(p);
}

HolderBitmap *HolderBitmap::hbNewBlock(int level, int origin)
{
  HolderBitmap *p = new HolderBitmap;
  p->hbInit(level, origin);
  return p;
}

void HolderBitmap::hbFreeBlock(HolderBitmap *p)
{
  p->hbLevel = 0;  // its children, if any, belong to another block now
  delete p;
}

void HolderBitmap::hbTakeContent(const HolderBitmap *p)
{
  hbLevel = p->hbLevel;
  hbNHolders = p->hbNHolders;
  hbOrigin = p->hbOrigin;
  for (int i = 0; i < 8; i++)
    hbData[i] = p->hbData[i];
}

int HolderBitmap::hbFirstChild(int from) const
{
  for (int i = from; i < 8; i++)
    if (hbData[i] != 0)
      return i;
  return -1;
}

// ---- adding

bool HolderBitmap::hbAddToL0(int node)
{
  LOGASSERT(hbLevel == 0);
  uint32_t mask = 0x80000000u >> (node & 31);
  uint32_t &word = hbData[(node >> 5) & 7];
  if ((word & mask) != 0)
    return false;
  word |= mask;
  hbNHolders++;
  return true;
}

bool HolderBitmap::hbAddToL1(int node)
{
  LOGASSERT(hbLevel == 1);
  int slot = (node >> 8) & 7;
  HolderBitmap *cP = hbChild(slot);
  if (cP == nullptr)
  {
    cP = hbNewBlock(0, node & ~255);
    hbSetChild(slot, cP);
  }
  if (!cP->hbAddToL0(node))
    return false;
  hbNHolders++;
  return true;
}

bool HolderBitmap::hbAddToL2(int node)
{
  LOGASSERT(hbLevel == 2);
  int slot = node / 2048;
  HolderBitmap *cP = hbChild(slot);
  if (cP == nullptr)
  {
    cP = hbNewBlock(1, node & ~2047);
    hbSetChild(slot, cP);
  }
  if (!cP->hbAddToL1(node))
    return false;
  hbNHolders++;
  return true;
}

void HolderBitmap::hbConvert0(int node)
{
  LOGASSERT(hbLevel == 0);
  if (hbNHolders == 0)
  {
    hbOrigin = static_cast<uint16_t>(node & 0xFF00);
    return;
  }
  HolderBitmap *copyP = new HolderBitmap;
  copyP->hbTakeContent(this);
  int oldOrigin = hbOrigin;
  hbLevel = 1;
  hbOrigin = static_cast<uint16_t>(oldOrigin & 0xF800);
  for (uint32_t &w : hbData)
    w = 0;
  hbSetChild((oldOrigin >> 8) & 7, copyP);
}

void HolderBitmap::hbConvert1(int node)
{
  LOGASSERT(hbLevel == 1);
  if (hbNHolders == 0)
  {
    hbOrigin = static_cast<uint16_t>(node & 0xF800);
    return;
  }
  HolderBitmap *copyP = new HolderBitmap;
  copyP->hbTakeContent(this);
  int oldOrigin = hbOrigin;
  LOGASSERT(oldOrigin < HB_MAX_NODES);
  hbLevel = 2;
  hbOrigin = 0;
  for (uint32_t &w : hbData)
    w = 0;
  hbSetChild(oldOrigin / 2048, copyP);
}

void HolderBitmap::hbAdd(int node)
{
  LOGASSERT(node >= 0);
  LOGASSERT(node < HB_MAX_NODES);
  for (;;)
  {
    switch (hbLevel)
    {
      case 0:
        if ((node & ~255) == hbOrigin)
        {
          hbAddToL0(node);
          return;
        }
        hbConvert0(node);
        break;
      case 1:
        if ((node & ~2047) == hbOrigin)
        {
          hbAddToL1(node);
          return;
        }
        hbConvert1(node);
        break;
      case 2:
        LOGASSERT(hbOrigin == 0);
        hbAddToL2(node);
        return;
      default:
        LOGASSERT_TEXT(false, "invalid level in hbAdd");
    }
  }
}

// ---- removing

void HolderBitmap::hbRemoveL0(int node)
{
  LOGASSERT(hbLevel == 0);
  int l0Origin = node & ~255;
  LOGASSERT(hbOrigin == l0Origin);
  uint32_t mask = 0x80000000u >> (node & 31);
  uint32_t &word = hbData[(node >> 5) & 7];
  LOGASSERT((mask & word) != 0);
  word &= ~mask;
  hbNHolders--;
}

void HolderBitmap::hbRemoveL1(int node, bool isRoot)
{
  LOGASSERT(hbLevel == 1);
  int l1Origin = node & ~2047;
  LOGASSERT(hbOrigin == l1Origin);
  int slot = (node >> 8) & 7;
  HolderBitmap *l0P = hbChild(slot);
  LOGASSERT_TEXT(l0P != nullptr, "l0P != __null");
  l0P->hbRemoveL0(node);
  hbNHolders--;
  LOGASSERT(hbNHolders != l0P->hbNHolders || !isRoot);
  if (l0P->hbNHolders != 0)
    return;
  hbFreeBlock(l0P);
  hbData[slot] = 0;
  if (!isRoot)
    return;
  int j = hbFirstChild(0);
  LOGASSERT_TEXT(j >= 0, "L1 HolderBitmap must have 2 children");
  HolderBitmap *onlyP = hbChild(j);
  if (hbNHolders != onlyP->hbNHolders)
    return;
  for (int k = j + 1; k < 8; k++)
    LOGASSERT_TEXT(hbData[k] == 0, "hbData[j] == ((UIntPtr)(__null))");
  hbTakeContent(onlyP);
  hbFreeBlock(onlyP);
}

void HolderBitmap::hbRemoveL2(int node)
{
  LOGASSERT(hbLevel == 2);
  LOGASSERT(node < HB_MAX_NODES);
  int slot = node / 2048;
  HolderBitmap *l1P = hbChild(slot);
  LOGASSERT_TEXT(l1P != nullptr, "l1P != __null");
  l1P->hbRemoveL1(node, false);
  hbNHolders--;
  LOGASSERT(hbNHolders != l1P->hbNHolders);
  if (l1P->hbNHolders != 0)
    return;
  hbFreeBlock(l1P);
  hbData[slot] = 0;
  int k = hbFirstChild(0);
  LOGASSERT_TEXT(k >= 0, "L2 HolderBitmap must have 2 children");
  HolderBitmap *kP = hbChild(k);
  if (hbNHolders != kP->hbNHolders)
    return;
  int m = kP->hbFirstChild(0);
  LOGASSERT_TEXT(m >= 0, "Inner L1 HolderBitmap must have >= 1 children");
  if (kP->hbFirstChild(m + 1) < 0)
  {
    // K has one child M: the root becomes M.
    HolderBitmap *mP = kP->hbChild(m);
    kP->hbData[m] = 0;
    hbTakeContent(mP);
    hbFreeBlock(mP);
  }
  else
  {
    // The root becomes K; K's children are the root's now.
    hbTakeContent(kP);
  }
  hbFreeBlock(kP);
}

void HolderBitmap::hbRemove(int node)
{
  LOGASSERT(node >= 0);
  LOGASSERT(node < HB_MAX_NODES);
  switch (hbLevel)
  {
    case 0:
      hbRemoveL0(node);
      break;
    case 1:
      hbRemoveL1(node, true);
      break;
    case 2:
      hbRemoveL2(node);
      break;
    default:
      LOGASSERT_TEXT(false, "invalid level in hbRemove");
  }
}

// ---- membership and the next member

bool HolderBitmap::hbIsMemberL0(int node) const
{
  LOGASSERT(hbLevel == 0);
  return (node & ~255) == hbOrigin && (hbData[(node >> 5) & 7] & (0x80000000u >> (node & 31))) != 0;
}

bool HolderBitmap::hbIsMemberL1(int node) const
{
  LOGASSERT(hbLevel == 1);
  if ((node & ~2047) != hbOrigin)
    return false;
  HolderBitmap *cP = hbChild((node >> 8) & 7);
  return cP != nullptr && cP->hbIsMemberL0(node);
}

bool HolderBitmap::hbIsMemberL2(int node) const
{
  LOGASSERT(hbLevel == 2);
  LOGASSERT(node < HB_MAX_NODES);
  HolderBitmap *cP = hbChild(node / 2048);
  return cP != nullptr && cP->hbIsMemberL1(node);
}

bool HolderBitmap::hbIsMember(int16_t node) const
{
  LOGASSERT(node >= 0);
  LOGASSERT(node < HB_MAX_NODES);
  switch (hbLevel)
  {
    case 0:
      return hbIsMemberL0(node);
    case 1:
      return hbIsMemberL1(node);
    case 2:
      return hbIsMemberL2(node);
    default:
      return false;
  }
}

int HolderBitmap::hbGetNextOneBitL0(int start) const
{
  LOGASSERT(hbLevel == 0);
  if (hbNHolders == 0 || hbOrigin + 255 < start)
    return -1;
  if (start < hbOrigin)
    start = hbOrigin;
  int w = (start & 255) >> 5;
  uint32_t bits = hbData[w] & (0xFFFFFFFFu >> (start & 31));
  if (bits != 0)
    return hbOrigin + 32 * w + CNTLZ32(bits);
  for (w++; w < 8; w++)
    if (hbData[w] != 0)
      return hbOrigin + 32 * w + CNTLZ32(hbData[w]);
  return -1;
}

int HolderBitmap::hbGetNextOneBitL1(int start) const
{
  LOGASSERT(hbLevel == 1);
  LOGASSERT(hbNHolders > 0);
  if (hbOrigin + 2047 < start)
    return -1;
  if (start < hbOrigin)
    start = hbOrigin;
  for (int c = (start & 2047) >> 8; c < 8; c++)
  {
    HolderBitmap *cP = hbChild(c);
    if (cP == nullptr)
      continue;
    int r = cP->hbGetNextOneBitL0(start);
    if (r != -1)
      return r;
  }
  return -1;
}

int HolderBitmap::hbGetNextOneBitL2(int start) const
{
  LOGASSERT(hbLevel == 2);
  LOGASSERT(hbNHolders > 0);
  LOGASSERT(hbOrigin == 0);
  if (start == HB_MAX_NODES)
    return -1;
  for (int c = start / 2048; c < 8; c++)
  {
    HolderBitmap *cP = hbChild(c);
    if (cP == nullptr)
      continue;
    int r = cP->hbGetNextOneBitL1(start);
    if (r != -1)
      return r;
  }
  return -1;
}

int HolderBitmap::hbGetNextOneBit(int start) const
{
  LOGASSERT_TEXT(start >= 0, "startIdx >= 0");
  LOGASSERT(start <= HB_MAX_NODES);
  switch (hbLevel)
  {
    case 0:
      return hbGetNextOneBitL0(start);
    case 1:
      return hbGetNextOneBitL1(start);
    case 2:
      return hbGetNextOneBitL2(start);
    default:
      return -1;
  }
}

// ---- compare and copy

bool HolderBitmap::hbCompareBitmap(const HolderBitmap *otherP) const
{
  if (hbNHolders != otherP->hbNHolders || hbLevel != otherP->hbLevel || hbOrigin != otherP->hbOrigin)
    return false;
  switch (hbLevel)
  {
    case 0:
      for (int i = 0; i < 8; i++)
        if (hbData[i] != otherP->hbData[i])
          return false;
      return true;
    case 1:
    case 2:
      for (int i = 0; i < 8; i++)
      {
        HolderBitmap *aP = hbChild(i);
        HolderBitmap *bP = otherP->hbChild(i);
        if ((aP == nullptr) != (bP == nullptr))
          return false;
        if (aP != nullptr && !aP->hbCompareBitmap(bP))
          return false;
      }
      return true;
    default:
      return false;
  }
}

void HolderBitmap::hbCopyFrom(const HolderBitmap *otherP)
{
  LOGASSERT(hbNHolders == 0);
  if (otherP->hbLevel == 0)
  {
    hbTakeContent(otherP);
    return;
  }
  int level = static_cast<int>(otherP->hbLevel);
  for (uint32_t &w : hbData)
    w = 0;
  int lastOrigin = -1;
  for (int i = 0; i < 8; i++)
  {
    HolderBitmap *fromP = otherP->hbChild(i);
    if (fromP == nullptr)
      continue;
    if (level == 1)
      LOGASSERT_TEXT(fromP->hbLevel == 0, "from0P->hbLevel == 0");
    else
      LOGASSERT_TEXT(fromP->hbLevel == 1, "from1P->hbLevel == 1");
    HolderBitmap *toP = hbNewBlock(static_cast<int>(fromP->hbLevel), fromP->hbOrigin);
    toP->hbCopyFrom(fromP);
    hbSetChild(i, toP);
    hbNHolders = static_cast<uint16_t>(hbNHolders + toP->hbNHolders);
    lastOrigin = fromP->hbOrigin;
  }
  if (level == 1)
    LOGASSERT_TEXT(lastOrigin >= 0, "l0P != __null");
  else
    LOGASSERT_TEXT(lastOrigin >= 0, "l1P != __null");
  if (level == 1)
  {
    hbOrigin = static_cast<uint16_t>(lastOrigin & 0xF800);
  }
  else
  {
    hbOrigin = static_cast<uint16_t>(lastOrigin & 0xC000);
    LOGASSERT(hbOrigin == 0);
  }
  hbLevel = static_cast<uint32_t>(level);
}

// ---- holder lists

void *HolderList::operator new(size_t size)
{
  return subpoolAllocWaiting(listSubpool(), size, 33794, "HolderList operator new pause 1 sec");
}

void HolderList::operator delete(void *p)
{
  if (p != nullptr)
    listSubpool()->spFree(p);
}

bool HolderList::hlContains(int node) const
{
  for (int i = 0; i < hlNHolders; i++)
    if (hlNodes[i] == node)
      return true;
  return false;
}

void HolderList::hlAddUnique(int node)
{
  LOGASSERT(node >= 0);
  LOGASSERT(hlNHolders < 7);
  for (int i = 0; i < hlNHolders; i++)
    LOGASSERT(hlNodes[i] != node);
  hlNodes[hlNHolders++] = static_cast<int16_t>(node);
}

void HolderList::hlRemove(int node)
{
  LOGASSERT(node >= 0);
  LOGASSERT(hlNHolders >= 2);
  for (int i = 0; i < hlNHolders; i++)
  {
    if (hlNodes[i] == node)
    {
      hlNodes[i] = hlNodes[hlNHolders - 1];
      hlNHolders--;
      return;
    }
  }
  logAssertFailed(2, __FILE__, __LINE__, node, 0, 0, nullptr, "hlRemove: cannot find node");
}
