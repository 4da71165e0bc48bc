// cxiMemoryDesc_t: one piece of page-pool memory, free or in use by one
// buffer (a shared-segment format, 28 bytes, from the "cxiMemoryDesc_t"
// subpool):
//
//   0 vindex (mapping 0..7)   1 buddyNum   2 klength (KB)   4 offset in the mapping
//   8 bufP   12 inactive (DLink_t: an inactive or the unusable list)
//  20 sibling (DLink_t: the ring of all descriptors, in address order)
//
// Buddy numbers: a primary block gets 1, 27, 53, ... 209 in turn; a split
// of b gives b+1 (lower) and b+2 (upper), 1 standing for 256; a join gives
// the lower half's number minus one.  So two pieces join only when they are
// halves of one split, never across primary blocks.
#ifndef QX_PAGEMGR_MEMORYDESC_H
#define QX_PAGEMGR_MEMORYDESC_H

#include <stddef.h>
#include <stdint.h>

#include "qx/pagemgr/DLink.h"
#include "qx/tasking/SXPtr.h"

// Buffer memory sizes: 4096 << i for i = 0..12.
const int NUM_ALLOC_SIZES = 13;
const int ALLOC_SIZE_LOW = 4096;
const int ALLOC_SIZE_HIGH = 16384 * 1024;

// Rounds *sizeInOut up to the smallest buffer size and returns its index.
int AllocSizeToIndex(int *sizeInOut);

struct cxiMemoryDesc_t
{
  uint8_t vindex;
  uint8_t buddyNum;
  uint16_t klength;
  uint32_t offset;
  voidSXPtr bufP;
  DLink_t inactive;
  DLink_t sibling;

  static cxiMemoryDesc_t *fromInactive(DLink_t *l)
  {
    return dlinkOwner<cxiMemoryDesc_t>(l, offsetof(cxiMemoryDesc_t, inactive));
  }
  static cxiMemoryDesc_t *fromSibling(DLink_t *l)
  {
    return dlinkOwner<cxiMemoryDesc_t>(l, offsetof(cxiMemoryDesc_t, sibling));
  }
  int64_t bytes() const { return static_cast<int64_t>(klength) * 1024; }
};
static_assert(sizeof(cxiMemoryDesc_t) == 28);
static_assert(offsetof(cxiMemoryDesc_t, klength) == 2);
static_assert(offsetof(cxiMemoryDesc_t, offset) == 4);
static_assert(offsetof(cxiMemoryDesc_t, bufP) == 8);
static_assert(offsetof(cxiMemoryDesc_t, inactive) == 12);
static_assert(offsetof(cxiMemoryDesc_t, sibling) == 20);

// The number after b, with 1 standing for 256.
inline uint8_t nextBuddy(unsigned b)
{
  return static_cast<uint8_t>(((b + 1) & 0xFF) == 0 ? 1 : b + 1);
}
// The number before b, with 255 before 1.
inline uint8_t prevBuddy(unsigned b)
{
  return static_cast<uint8_t>(b == 1 ? 255 : b - 1);
}
// Whether b directly follows a in memory and they are halves of one split.
inline bool followsAsBuddy(const cxiMemoryDesc_t *a, const cxiMemoryDesc_t *b)
{
  return a->vindex == b->vindex && a->klength == b->klength &&
         b->offset == a->offset + static_cast<uint32_t>(a->klength) * 1024 &&
         b->buddyNum == nextBuddy(a->buddyNum);
}
inline bool areBuddies(const cxiMemoryDesc_t *a, const cxiMemoryDesc_t *b)
{
  return followsAsBuddy(a, b) || followsAsBuddy(b, a);
}

// Joins two neighbours: the lower one grows and is returned.
cxiMemoryDesc_t *JoinMemoryDesc(cxiMemoryDesc_t *descA, cxiMemoryDesc_t *descB);

#endif
