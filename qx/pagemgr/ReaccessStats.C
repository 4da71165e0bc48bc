// Re-access statistics: which buffer sizes are read again soonest after
// being stolen, and so should be stolen last.
#include "qx/pagemgr/ReaccessStats.h"

#include <limits.h>
#include <string.h>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/pools/poolDebug.h"

void sortOneIndex(int n, int idx, int32_t *order, const double *value)
{
  int pos = 0;
  while (pos < n && order[pos] != idx)
    pos++;
  POOL_ASSERT(pos < n, "idx in order");
  // Up: before the first entry of a smaller value.
  int p = 0;
  while (p < pos && !(value[order[p]] < value[idx]))
    p++;
  if (p < pos)
  {
    memmove(&order[p + 1], &order[p], sizeof(order[0]) * (pos - p));
    order[p] = idx;
    return;
  }
  // Down: after the last entry of a larger value.
  int q = n - 1;
  while (q > pos && !(value[order[q]] > value[idx]))
    q--;
  if (q > pos)
  {
    memmove(&order[pos], &order[pos + 1], sizeof(order[0]) * (q - pos));
    order[q] = idx;
  }
}

void PageAllocator::updateReaccessStats(int s, uint16_t seq)
{
  POOL_ASSERT(s >= 0 && s < NUM_ALLOC_SIZES, "index >=0 && index < 13");
  ReaccessStats &cur = reaccessStats[0];
  int distance = static_cast<uint16_t>(reaccessSeq[s] - seq);
  cur.nReaccesses[s] += 1;
  cur.totalDiff[s] += distance;
  cur.avgDiff[s] = cur.totalDiff[s] / cur.nReaccesses[s];
  cur.importance[s] = cur.avgDiff[s] == 0
                          ? __builtin_inf()
                          : static_cast<double>(cur.nReaccesses[s]) / cur.avgDiff[s];
  double values[NUM_ALLOC_SIZES];
  int32_t order[NUM_ALLOC_SIZES];
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
  {
    values[i] = cur.importance[i];
    order[i] = cur.stealOrder[i];
  }
  sortOneIndex(NUM_ALLOC_SIZES, s, order, values);
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
    cur.stealOrder[i] = order[i];
}

void PageAllocator::resetReaccessStats(unsigned all)
{
  ReaccessStats &cur = reaccessStats[0];
  if (all)
  {
    memset(reaccessStats, 0, sizeof(reaccessStats));
    for (int i = 0; i < NUM_ALLOC_SIZES; i++)
      reaccessStats[0].stealOrder[i] = reaccessStats[1].stealOrder[i] = i;
    return;
  }
  bool any = false;
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
    any = any || cur.nReaccesses[i] != 0;
  if (any)
    reaccessStats[1] = cur;
  for (int i = 0; i < NUM_ALLOC_SIZES; i++)
  {
    cur.nReaccesses[i] = 0;
    cur.totalDiff[i] = 0;
    cur.avgDiff[i] = 0;
    cur.importance[i] = 0;
  }
  cur.interval = cur.interval == INT_MAX ? 0 : cur.interval + 1;
}
