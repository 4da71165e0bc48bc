// The pointer-array buddy allocator (see PointerArrayAllocator.h).
#include "qx/tm/token/PointerArrayAllocator.h"

#include <string.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"

PointerArrayAllocator PAA;

namespace {

const MutexName kPaaMutexName = 168;   // "Pointer array alloc mutex"
const CondvarName kPaaCondName = 114;  // "Pointer array alloc condvar"
const uint8_t kWasteFill = 0x42;

int blockBytes(int order)
{
  return 4 << order;
}

uint32_t *wordsAt(uint32_t a)
{
  return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(a));
}

}  // namespace

void PointerArrayAllocator::paaInit(int maxOrder)
{
  LOGASSERT(maxOrder > 2);
  LOGASSERT(maxOrder <= 15);
  paaMutex.init(kPaaMutexName);
  paaCond.init(&paaMutex, kPaaCondName);
  expandInProgress = 0;
  paaMaxOrder = maxOrder;
  totalUnderlyingBytes = 0;
  wastedBytes = 0;
  for (PaaOrderStats &o : orders)
    o = PaaOrderStats{};
}

void PointerArrayAllocator::pushFree(uint32_t *blockP, int order)
{
  PaaOrderStats &o = orders[order];
  blockP[0] = static_cast<uint32_t>(order);
  blockP[1] = o.freeBlockP;
  blockP[2] = 0;
  if (o.freeBlockP != 0)
    wordsAt(o.freeBlockP)[2] = addr32(blockP);
  o.freeBlockP = addr32(blockP);
  o.nFree++;
}

void PointerArrayAllocator::unlinkFree(uint32_t *blockP, int order)
{
  LOGASSERT_TEXT(blockP[0] == static_cast<uint32_t>(order), "freeP->paaOrder == order");
  PaaOrderStats &o = orders[order];
  if (blockP[2] != 0)
    wordsAt(blockP[2])[1] = blockP[1];
  else
    o.freeBlockP = blockP[1];
  if (blockP[1] != 0)
    wordsAt(blockP[1])[2] = blockP[2];
  o.nFree--;
}

void PointerArrayAllocator::paaFormatArea(char *areaP, int bytes)
{
  uintptr_t start = (reinterpret_cast<uintptr_t>(areaP) + 15) & ~uintptr_t(15);
  uintptr_t limit = reinterpret_cast<uintptr_t>(areaP) + static_cast<uintptr_t>(bytes);
  uintptr_t end = start + ((limit - start) & ~uintptr_t(15));
  wastedBytes += static_cast<int32_t>((start - reinterpret_cast<uintptr_t>(areaP)) + (limit - end));
  uintptr_t pos = start;
  while (pos < end)
  {
    int order = paaMaxOrder;
    while (order > 2 && (pos & static_cast<uintptr_t>(blockBytes(order) - 1)) != 0)
      order--;
    uintptr_t size = static_cast<uintptr_t>(blockBytes(order));
    uintptr_t buddy = pos ^ size;
    if ((pos & (size - 1)) == 0 && pos + size <= end && buddy >= start && buddy + size <= end)
    {
      pushFree(reinterpret_cast<uint32_t *>(pos), order);
      pos += size;
      continue;
    }
    // Never a block: its first word (its own address) never reads as an
    // order.
    memset(reinterpret_cast<void *>(pos), kWasteFill, 16);
    *reinterpret_cast<uint32_t *>(pos) = addr32(reinterpret_cast<void *>(pos));
    wastedBytes += 16;
    pos += 16;
  }
}

bool PointerArrayAllocator::paaMakeFreeBlock(int order)
{
  for (;;)
  {
    int smallestFreeOrder = order + 1;
    while (smallestFreeOrder <= paaMaxOrder && orders[smallestFreeOrder].freeBlockP == 0)
      smallestFreeOrder++;
    if (smallestFreeOrder <= paaMaxOrder)
    {
      uint32_t *freeP = wordsAt(orders[smallestFreeOrder].freeBlockP);
      LOGASSERT_TEXT(freeP[0] == static_cast<uint32_t>(smallestFreeOrder),
                     "freeP->paaOrder == smallestFreeOrder");
      unlinkFree(freeP, smallestFreeOrder);
      for (int k = smallestFreeOrder - 1; k >= order; k--)
        pushFree(wordsAt(addr32(freeP) ^ static_cast<uint32_t>(blockBytes(k))), k);
      pushFree(freeP, order);
      return true;
    }
    if (expandInProgress)
    {
      // Another thread is taking an area; use what it brings.
      paaCond.wait(33795, "Wait until pending PAA alloc completes");
      if (orders[order].freeBlockP != 0)
        return true;
      continue;
    }
    expandInProgress = 1;
    paaMutex.release();
    Errno err = E_OK;
    char *areaP = static_cast<char *>(
      shSeg()->tmMallocPool.shAlloc(paaAreaBytes(), mdPermanent, muTmTokens, &err, "PAA block"));
    paaMutex.acquire();
    expandInProgress = 0;
    paaCond.broadcast(E_OK);
    if (areaP == nullptr)
      return false;
    totalUnderlyingBytes += paaAreaBytes();
    paaFormatArea(areaP, paaAreaBytes());
    if (orders[order].freeBlockP != 0)
      return true;
  }
}

void *PointerArrayAllocator::paaAlloc(int order)
{
  LOGASSERT(order >= 2);
  LOGASSERT(order <= paaMaxOrder);
  paaMutex.acquire();
  orders[order].nAllocs++;
  if (orders[order].freeBlockP == 0 && !paaMakeFreeBlock(order))
  {
    paaMutex.release();
    return nullptr;
  }
  uint32_t *blockP = wordsAt(orders[order].freeBlockP);
  unlinkFree(blockP, order);
  blockP[0] = 0;
  orders[order].nInUse++;
  paaMutex.release();
  return blockP;
}

void PointerArrayAllocator::paaFree(void *p, int order)
{
  LOGASSERT_TEXT((reinterpret_cast<uintptr_t>(p) & static_cast<uintptr_t>(blockBytes(order) - 1)) == 0,
                 "(((UIntPtr)(p)) & ((sizeof(void*)*(1<<order))-1)) == 0");
  paaMutex.acquire();
  orders[order].nDeallocs++;
  orders[order].nInUse--;
  uint32_t a = addr32(p);
  while (order < paaMaxOrder)
  {
    uint32_t buddy = a ^ static_cast<uint32_t>(blockBytes(order));
    if (wordsAt(buddy)[0] != static_cast<uint32_t>(order))
      break;
    unlinkFree(wordsAt(buddy), order);
    a = a < buddy ? a : buddy;
    order++;
  }
  pushFree(wordsAt(a), order);
  paaMutex.release();
}

void PointerArrayAllocator::paaDump()
{
  dprintf("\n  Pointer array allocator:\n");
  dprintf("    maxOrder %d expandInProgress %d totalUnderlyingBytes %d wastedBytes %d\n", paaMaxOrder,
          expandInProgress, totalUnderlyingBytes, wastedBytes);
  for (int k = 2; k <= paaMaxOrder; k++)
    dprintf("    order %d: freeBlockP 0x%lX nFree %d nInUse %d nAllocs %d nDeallocs %d\n", k,
            static_cast<unsigned long>(orders[k].freeBlockP), orders[k].nFree, orders[k].nInUse,
            orders[k].nAllocs, orders[k].nDeallocs);
}

void PointerArrayAllocator::paaResetStats()
{
  for (int k = 2; k < PAA_ORDERS; k++)
  {
    orders[k].nAllocs = 0;
    orders[k].nDeallocs = 0;
  }
}
