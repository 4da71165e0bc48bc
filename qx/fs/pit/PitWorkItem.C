// The traversal's work items and their lists (PitWorkItem.h).
#include "qx/fs/pit/PitWorkItem.h"

#include "qx/classes/basic/logAssert.h"

const char *PitForWhatName(int pitWhat)
{
  switch (pitWhat)
  {
    case PitForDebug:
      return "PitForDebug";
    case PitForRestripe:
      return "PitForRestripe";
    case PitForDelSnapshot:
      return "PitForDelSnapshot";
    case PitForResSnapshot:
      return "PitForResSnapshot";
    case PitForLsSnapshot:
      return "PitForLsSnapshot";
    case PitForDelFileset:
      return "PitForDelFileset";
    default:
      return "??";
  }
}

PitWorkItem PitWorkItem::copyOut() const
{
  PitWorkItem c = *this;
  c.childCount = 0;
  c.parentP = c.nextP = c.prevP = nullptr;
  return c;
}

void PitWorkList::enqueue(PitWorkItem *itemP)
{
  LOGASSERT_TEXT(itemP != nullptr && itemP->nextP == nullptr && itemP->prevP == nullptr, "item not linked");
  LOGASSERT_TEXT(headP == nullptr || headP->prevP == nullptr, "head has no prevP");
  itemP->nextP = headP;
  if (headP != nullptr)
    headP->prevP = itemP;
  else
    tailP = itemP;
  headP = itemP;
}

void PitWorkList::enqueueTail(PitWorkItem *itemP)
{
  LOGASSERT_TEXT(itemP != nullptr && itemP->nextP == nullptr && itemP->prevP == nullptr, "item not linked");
  LOGASSERT_TEXT(tailP == nullptr || tailP->nextP == nullptr, "tail has no nextP");
  itemP->prevP = tailP;
  if (tailP != nullptr)
    tailP->nextP = itemP;
  else
    headP = itemP;
  tailP = itemP;
}

bool PitWorkList::contains(const PitWorkItem *itemP) const
{
  for (const PitWorkItem *p = headP; p != nullptr; p = p->nextP)
    if (p == itemP)
      return true;
  return false;
}

void PitWorkList::dequeue(PitWorkItem *itemP)
{
  LOGASSERT_TEXT(itemP != nullptr && contains(itemP), "item is a member");
  if (itemP->prevP != nullptr)
    itemP->prevP->nextP = itemP->nextP;
  else
    headP = itemP->nextP;
  if (itemP->nextP != nullptr)
    itemP->nextP->prevP = itemP->prevP;
  else
    tailP = itemP->prevP;
  itemP->nextP = itemP->prevP = nullptr;
}

PitWorkItem *PitWorkList::dequeueHead()
{
  PitWorkItem *p = headP;
  if (p != nullptr)
    dequeue(p);
  return p;
}

int PitWorkList::length() const
{
  int n = 0;
  for (const PitWorkItem *p = headP; p != nullptr; p = p->nextP)
    n++;
  return n;
}

void PitWorkList::freeAll()
{
  while (PitWorkItem *p = dequeueHead())
    delete p;
}
