// Client records and charged byte ranges per node (see ClientRecordCount.h).
#include "qx/tm/token/ClientRecordCount.h"

#include <algorithm>

#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/ClientNode.h"

namespace {

const int kNodeSlots = 4096;
int32_t counts[kNodeSlots + 1];
int32_t ranges[kNodeSlots + 1];
// 1 while the node is refused: set by the first refusal, cleared once
// the node is below the cap again.
uint8_t refused[kNodeSlots + 1];

int slotOf(int node)
{
  return node >= 0 && node < kNodeSlots ? node : kNodeSlots;
}

}  // namespace

void clientRecordAdded(int node)
{
  __atomic_add_fetch(&counts[slotOf(node)], 1, __ATOMIC_RELAXED);
}

void clientRecordRemoved(int node)
{
  __atomic_sub_fetch(&counts[slotOf(node)], 1, __ATOMIC_RELAXED);
}

int32_t clientRecordsOf(int node)
{
  return __atomic_load_n(&counts[slotOf(node)], __ATOMIC_RELAXED);
}

void clientRangesCharged(int node, int32_t delta)
{
  __atomic_add_fetch(&ranges[slotOf(node)], delta, __ATOMIC_RELAXED);
}

int32_t clientRangesOf(int node)
{
  return __atomic_load_n(&ranges[slotOf(node)], __ATOMIC_RELAXED);
}

void chargeBRChange(ClientNode *cliP, const BRTree *treeP, int32_t before)
{
  if (cliP == nullptr)
    return;
  int32_t after = treeP != nullptr ? treeP->btNRanges : 0;
  int32_t charge = std::max(0, cliP->clBRRanges + (after - before));
  clientRangesCharged(cliP->cliNode, charge - cliP->clBRRanges);
  cliP->clBRRanges = charge;
}

void dropBRCharge(ClientNode *cliP)
{
  clientRangesCharged(cliP->cliNode, -cliP->clBRRanges);
  cliP->clBRRanges = 0;
}

bool clientRecordFits(int node, int32_t cap, bool *firstP)
{
  int s = slotOf(node);
  *firstP = false;
  if (static_cast<int64_t>(clientRecordsOf(node)) + clientRangesOf(node) < cap)
  {
    if (__atomic_load_n(&refused[s], __ATOMIC_RELAXED) != 0)
      __atomic_store_n(&refused[s], 0, __ATOMIC_RELAXED);
    return true;
  }
  *firstP = __atomic_exchange_n(&refused[s], 1, __ATOMIC_RELAXED) == 0;
  return false;
}

void clientRecordCountsReset()
{
  for (int i = 0; i <= kNodeSlots; i++)
  {
    __atomic_store_n(&counts[i], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&ranges[i], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&refused[i], 0, __ATOMIC_RELAXED);
  }
}
