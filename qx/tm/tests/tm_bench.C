// Timings of the token containers over a segment in plain memory:
//
//   build/debug/qx/tm/tests/tm_bench      (best from a Release tree)
//
// insertion of 100,000 byte ranges into one tree (each its own node) and
// lookups in it, grants over existing ranges, and holder-set changes with
// 4096 nodes.  Not a test: it prints nanoseconds per operation.
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/tm/tests/tmTestSupport.h"

namespace {

double nowNs() { return double(monotonicNs()); }

const int kRanges = 100000;
const int kNodes = 4096;

using TmBench = TmSegmentTest;

TEST_F(TmBench, ByteRangeTreeAndHolderSets)
{
  std::mt19937 rng(1);
  std::vector<int> order(kRanges);
  for (int i = 0; i < kRanges; i++)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);

  // Ranges [10 i, 10 i + 4]: never touching, so each stays a node.
  BRTree *tP = new (0) BRTree(0);
  int32_t counter = 0;
  double t0 = nowNs();
  for (int i : order)
    ASSERT_EQ(tP->btInsertRange(10ull * i, 10ull * i + 4, br_ro, i % 4096, &counter), E_OK);
  double insertNs = (nowNs() - t0) / kRanges;
  ASSERT_EQ(tP->btNRanges, kRanges);

  const int kLookups = 1000000;
  int found = 0;
  t0 = nowNs();
  for (int k = 0; k < kLookups; k++)
  {
    uint64_t b = rng() % (10ull * kRanges);
    BRTreeNode key(b, b, br_nl, -1, 0);
    BRTreeNode *fP, *pP;
    found += tP->btLookup(&key, &fP, &pP) ? 1 : 0;
  }
  double lookupNs = (nowNs() - t0) / kLookups;

  // A second holder over a range that cuts two existing ones and fills the
  // gap: detach, cut, raise, reinsert.
  const int kGrants = 20000;
  t0 = nowNs();
  for (int k = 0; k < kGrants; k++)
  {
    uint64_t i = rng() % (kRanges - 1);
    ASSERT_EQ(tP->btInsertRange(10 * i + 2, 10 * i + 12, br_ro, 4095, &counter), E_OK);
  }
  double grantNs = (nowNs() - t0) / kGrants;
  delete tP;

  HolderBitmap *bP = new HolderBitmap;
  bP->hbInit(0, 0);
  std::vector<int> ids(kNodes);
  for (int i = 0; i < kNodes; i++)
    ids[i] = i;
  const int kRounds = 200;
  t0 = nowNs();
  for (int r = 0; r < kRounds; r++)
  {
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int id : ids)
      bP->hbAdd(id);
    for (int id : ids)
      bP->hbRemove(id);
  }
  double bitmapNs = (nowNs() - t0) / (2.0 * kRounds * kNodes);
  for (int id : ids)
    bP->hbAdd(id);
  t0 = nowNs();
  int n = 0;
  for (int r = 0; r < kRounds; r++)
    for (int id = bP->hbGetNextOneBit(0); id != -1; id = bP->hbGetNextOneBit(id + 1))
      n++;
  double nextNs = (nowNs() - t0) / n;
  delete bP;

  printf("byte-range tree of %d ranges: insert %.0f ns, lookup %.0f ns (%d of %d found), "
         "grant over two ranges %.0f ns\n",
         kRanges, insertNs, lookupNs, found, kLookups, grantNs);
  printf("holder bitmap of %d nodes: add or remove %.0f ns, next member %.1f ns\n", kNodes, bitmapNs,
         nextNs);
}

}  // namespace
