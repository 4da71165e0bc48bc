// Re-access statistics of one interval, by size index: how many stolen
// blocks were read again and how soon (in steals of that size);
// stealOrder ranks the sizes by descending importance.  Part of the page
// allocator's record (316 bytes each, two of them from byte 1040), so the
// doubles sit on 4-byte boundaries.
#ifndef QX_PAGEMGR_REACCESSSTATS_H
#define QX_PAGEMGR_REACCESSSTATS_H

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed, aligned(4))) ReaccessStats
{
  int32_t interval;
  int32_t nReaccesses[13];
  int32_t totalDiff[13];
  int32_t avgDiff[13];
  double importance[13];
  int32_t stealOrder[13];
};
static_assert(sizeof(ReaccessStats) == 316);
static_assert(offsetof(ReaccessStats, importance) == 160);
static_assert(offsetof(ReaccessStats, stealOrder) == 264);

// order[0..n-1]: a permutation sorted by descending value[], of which only
// value[idx] changed; sorts it again, equal values keeping their places.
void sortOneIndex(int n, int idx, int32_t *order, const double *value);

#endif
