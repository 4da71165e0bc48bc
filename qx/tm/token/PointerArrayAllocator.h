// A buddy allocator of pointer arrays for the token server's client lists:
// a block of order k holds 2^k stored pointers (4 << k bytes) and is
// aligned to its size; orders 2 to paaMaxOrder are used.  Memory comes in
// areas of 16 << paaMaxOrder bytes (four blocks of the largest order) from
// the token-manager pool and is never returned.
//
// A free block keeps in its first three words its order, the next and the
// previous free block of that order.  An allocated block's first word is
// null or a stored pointer, never 2 to 15: that is how a free buddy is
// recognised.  Areas are carved so that every block's buddy lies inside
// its area, so reading a buddy's first word is always safe.
#ifndef QX_TM_TOKEN_POINTERARRAYALLOCATOR_H
#define QX_TM_TOKEN_POINTERARRAYALLOCATOR_H

#include <stdint.h>

#include "qx/tasking/synch.h"

const int PAA_ORDERS = 16;

struct PaaOrderStats
{
  uint32_t freeBlockP;  // head of the free list (daemon address)
  int32_t nFree;
  int32_t nInUse;
  int32_t nAllocs;
  int32_t nDeallocs;
};

class PointerArrayAllocator
{
 public:
  StaticThMutex paaMutex;  // "Pointer array alloc mutex"
  StaticThCond paaCond;    // "Pointer array alloc condvar"
  int32_t expandInProgress = 0;
  int32_t paaMaxOrder = 0;
  int32_t totalUnderlyingBytes = 0;
  int32_t wastedBytes = 0;
  PaaOrderStats orders[PAA_ORDERS] = {};

  constexpr PointerArrayAllocator() = default;

  // 2 < maxOrder <= 15.
  void paaInit(int maxOrder);
  // A block with its first word null, or null when the heap is exhausted.
  void *paaAlloc(int order);
  void paaFree(void *p, int order);
  void paaDump();
  void paaResetStats();

  // With the mutex held: makes a free block of the order, taking a new area
  // when none is free.  False when no memory can be had.
  bool paaMakeFreeBlock(int order);
  // Carves an area into free blocks.
  void paaFormatArea(char *areaP, int bytes);
  int paaAreaBytes() const { return 16 << paaMaxOrder; }

 private:
  void pushFree(uint32_t *blockP, int order);
  void unlinkFree(uint32_t *blockP, int order);
};

// The token manager's allocator.
extern PointerArrayAllocator PAA;

#endif
