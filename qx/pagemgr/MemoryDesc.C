// The buddy system of page-pool memory descriptors: inactive lists by size,
// splitting and joining, and describing newly mapped memory.  Every
// operation runs with the page allocator's mutex held.
#include "qx/pagemgr/MemoryDesc.h"

#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/pools/poolDebug.h"
#include "qx/tasking/Thread.h"

int PageAllocator::PrimaryDescAllocIndex = 0;
int PageAllocator::PrimaryDescAllocBytes = 0;
MemorySubpool *PageAllocator::DescSubpoolP = nullptr;

int AllocSizeToIndex(int *sizeInOut)
{
  int desiredSize = *sizeInOut;
  POOL_ASSERT(desiredSize <= (16384 * 1024), "desiredSize <= (16384*1024)");
  int index = 0;
  int size = ALLOC_SIZE_LOW;
  while (size < desiredSize)
  {
    size <<= 1;
    index++;
  }
  *sizeInOut = size;
  return index;
}

cxiMemoryDesc_t *JoinMemoryDesc(cxiMemoryDesc_t *descA, cxiMemoryDesc_t *descB)
{
  cxiMemoryDesc_t *lower;
  cxiMemoryDesc_t *upper;
  if (descA->vindex == descB->vindex && descA->offset == descB->offset + descB->bytes())
  {
    POOL_ASSERT(descA->buddyNum == nextBuddy(descB->buddyNum),
                "descA->buddyNum == descB->buddyNum + 1");
    lower = descB;
    upper = descA;
  }
  else if (descA->vindex == descB->vindex && descB->offset == descA->offset + descA->bytes())
  {
    POOL_ASSERT(descB->buddyNum == nextBuddy(descA->buddyNum),
                "descB->buddyNum == descA->buddyNum + 1");
    lower = descA;
    upper = descB;
  }
  else
  {
    POOL_ASSERT(0, "0");
    return nullptr;
  }
  lower->klength = static_cast<uint16_t>(lower->klength + upper->klength);
  lower->buddyNum = prevBuddy(lower->buddyNum);
  return lower;
}

void PageAllocator::initDescLists()
{
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
  {
    inactiveList[i].init();
    noStealInactiveList[i].init();
  }
  unusableList.init();
  headDescP = nullptr;
  nextBuddyNum = 1;
}

int PageAllocator::takeBuddyNum()
{
  int b = nextBuddyNum;
  nextBuddyNum = nextBuddyNum + 52 >= 256 ? 1 : nextBuddyNum + 26;
  return b;
}

// A descriptor just taken off a list must have no free buddy beside it:
// the two would have been joined when the later of them was put back.
void PageAllocator::checkNoFreeBuddy(cxiMemoryDesc_t *descP)
{
  cxiMemoryDesc_t *nextP = cxiMemoryDesc_t::fromSibling(descP->sibling.getNext());
  cxiMemoryDesc_t *prevP = cxiMemoryDesc_t::fromSibling(descP->sibling.getPrev());
  if (nextP != descP)
    POOL_ASSERT(nextP->inactive.isEmpty() || !followsAsBuddy(descP, nextP),
                "nextP->inactive.isEmpty() == 1 || !(nextP->vindex == descP->vindex && "
                "nextP->klength == descP->klength && nextP->offset == descP->offset + "
                "descP->klength * 1024 && nextP->buddyNum == descP->buddyNum + 1)");
  if (prevP != descP)
    POOL_ASSERT(prevP->inactive.isEmpty() || !followsAsBuddy(prevP, descP),
                "prevP->inactive.isEmpty() == 1 || !(prevP->vindex == descP->vindex && "
                "prevP->klength == descP->klength && descP->offset == prevP->offset + "
                "prevP->klength * 1024 && descP->buddyNum == prevP->buddyNum + 1)");
}

cxiMemoryDesc_t *PageAllocator::getInactiveDesc(int sizeIndex, unsigned set)
{
  POOL_ASSERT(sizeIndex >= 0 && sizeIndex < NUM_ALLOC_SIZES, "index >= 0 && index < 13");
  cxiMemoryDesc_t *descP = nullptr;
  int i = sizeIndex;
  for (; i < NUM_ALLOC_SIZES; i++)
  {
    DLink_t *head = descList(set, i);
    if (!head->isEmpty())
    {
      // Filled at the front, taken from the back: the longest free first.
      DLink_t *l = head->getPrev();
      l->remove();
      descP = cxiMemoryDesc_t::fromInactive(l);
      break;
    }
  }
  if (descP != nullptr)
  {
    checkNoFreeBuddy(descP);
    while (i > sizeIndex)
    {
      i--;
      splitDesc(descP, ALLOC_SIZE_LOW << i, 1);
      DLink_t *upper = descP->inactive.getNext();
      upper->remove();
      upper->insertAfter(descList(set, i));
    }
  }
  POOL_ASSERT(descP == nullptr || descP->bufP.isNull(), "descP == __null || descP->bufP == __null");
  return descP;
}

cxiMemoryDesc_t *PageAllocator::putInactiveDesc(cxiMemoryDesc_t *descP, unsigned set)
{
  POOL_ASSERT(descP->inactive.isEmpty(), "descP->inactive.isEmpty() == 1");
  POOL_ASSERT(descP->bufP.isNull(), "descP->bufP == __null");
  for (;;)
  {
    cxiMemoryDesc_t *tempP = cxiMemoryDesc_t::fromSibling(descP->sibling.getNext());
    if (tempP == descP || tempP->inactive.isEmpty() || !areBuddies(descP, tempP))
    {
      tempP = cxiMemoryDesc_t::fromSibling(descP->sibling.getPrev());
      if (tempP == descP || tempP->inactive.isEmpty() || !areBuddies(descP, tempP))
        break;
    }
    POOL_ASSERT(tempP->bufP.isNull(), "tempP->bufP == __null");
    tempP->inactive.remove();
    descP = joinDesc(descP, tempP);
    POOL_ASSERT(descP != nullptr, "descP != __null");
  }
  int descBytes = descP->klength * 1024;
  int index = AllocSizeToIndex(&descBytes);
  POOL_ASSERT(descBytes == descP->klength * 1024, "descBytes == descP->klength * 1024");
  descP->inactive.insertAfter(descList(set, index));
  return descP;
}

cxiMemoryDesc_t *PageAllocator::splitDesc(cxiMemoryDesc_t *headP, int descBytes, unsigned linkBuddy)
{
  POOL_ASSERT(headP != nullptr && headP->inactive.isEmpty() && headP->bufP.isNull(),
              "headP != __null && headP->inactive.isEmpty() == 1 && headP->bufP == __null");
  POOL_ASSERT((headP->klength * 1024 / 2) == descBytes, "(headP->klength * 1024 / 2) == descBytes");
  POOL_ASSERT(descBytes % 1024 == 0, "descBytes % 1024 == 0");
  // A dry subpool fills again as pieces are joined and buffers released:
  // wait for that rather than fail a request the pool could serve.  The
  // piece being split is off every list meanwhile, so it stays ours.
  auto *descP = static_cast<cxiMemoryDesc_t *>(DescSubpoolP->spAlloc());
  while (descP == nullptr)
  {
    mutex.release();
    Thread::delayFor(HiResTime(0, 50 * 1000 * 1000), 56321, "stealEngine loop wrapping");
    mutex.acquire();
    descP = static_cast<cxiMemoryDesc_t *>(DescSubpoolP->spAlloc());
  }
  uint8_t b = headP->buddyNum;
  descP->vindex = headP->vindex;
  descP->klength = static_cast<uint16_t>(descBytes / 1024);
  descP->offset = headP->offset + static_cast<uint32_t>(descBytes);
  descP->bufP = nullptr;
  descP->inactive.init();
  headP->klength = static_cast<uint16_t>(descBytes / 1024);
  headP->buddyNum = nextBuddy(b);
  descP->buddyNum = nextBuddy(headP->buddyNum);
  descP->sibling.insertAfter(&headP->sibling);
  if (linkBuddy)
    descP->inactive.insertAfter(&headP->inactive);
  return headP;
}

cxiMemoryDesc_t *PageAllocator::joinDesc(cxiMemoryDesc_t *descA, cxiMemoryDesc_t *descB)
{
  POOL_ASSERT(descA->bufP.isNull() && descB->bufP.isNull(),
              "descA->bufP == __null && descB->bufP == __null");
  POOL_ASSERT(areBuddies(descA, descB),
              "descA->vindex == descB->vindex && descA->klength == descB->klength && "
              "(descB->offset == descA->offset + descA->klength * 1024 && descB->buddyNum == "
              "descA->buddyNum + 1 || descA->offset == descB->offset + descB->klength * 1024 && "
              "descA->buddyNum == descB->buddyNum + 1)");
  cxiMemoryDesc_t *joinP = JoinMemoryDesc(descA, descB);
  if (joinP == descA)
    freeDesc(descB);
  else
  {
    POOL_ASSERT(joinP == descB, "joinP == descB");
    freeDesc(descA);
  }
  return joinP;
}

void PageAllocator::freeDesc(cxiMemoryDesc_t *descP)
{
  POOL_ASSERT(descP->bufP.isNull(), "descP->bufP == __null");
  if (!descP->inactive.isEmpty())
    descP->inactive.remove();
  if (headDescP.get() == descP)
  {
    DLink_t *n = descP->sibling.getNext();
    headDescP = n == &descP->sibling ? nullptr : cxiMemoryDesc_t::fromSibling(n);
  }
  if (!descP->sibling.isEmpty())
    descP->sibling.remove();
  DescSubpoolP->spFree(descP);
}

Errno PageAllocator::assignDescMemory(int descBytes, int sizeIndex, int vindex, int64_t offset,
                                      int64_t *bytesInOut)
{
  POOL_ASSERT(descBytes % 1024 == 0, "descBytes % 1024 == 0");
  cxiMemoryDesc_t *predP = headDescP.isNull()
                               ? nullptr
                               : cxiMemoryDesc_t::fromSibling(headDescP->sibling.getPrev());
  Errno rc = E_OK;
  int64_t left = *bytesInOut;
  int64_t described = 0;
  while (left >= descBytes)
  {
    auto *descP = static_cast<cxiMemoryDesc_t *>(DescSubpoolP->spAlloc());
    if (descP == nullptr)
    {
      rc = E_NOMEM;
      break;
    }
    descP->vindex = static_cast<uint8_t>(vindex);
    descP->offset = static_cast<uint32_t>(offset);
    descP->klength = static_cast<uint16_t>(descBytes / 1024);
    descP->buddyNum = static_cast<uint8_t>(takeBuddyNum());
    descP->bufP = nullptr;
    descP->inactive.init();
    descP->inactive.insertAfter(descList(0, sizeIndex));
    descP->sibling.init();
    if (predP != nullptr)
      descP->sibling.insertAfter(&predP->sibling);
    else
    {
      POOL_ASSERT(headDescP.isNull(), "headDescP == __null");
      headDescP = descP;
    }
    predP = descP;
    offset += descBytes;
    left -= descBytes;
    described += descBytes;
  }
  *bytesInOut = described;
  return rc;
}
