// The cost of looking up a data block's address in a file whose indirect
// blocks are all cached, next to one lookup of the indirect-block cache's
// hash table for the same blocks in the same run (blocks visited in a
// scattered order over the whole file):
//
//   [BLOCKMAP_BENCH_ITERATIONS=N] build/bench/tests/blockmap_bench
//
// Not a test: it prints lookups per second, nanoseconds per operation and
// the ratio; it fails when a lookup does not find what it looks for.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"

namespace {

using namespace blockmaptest;

long iterations = 2000000;
const int64_t kFileBlocks = 1000000;

double nowNs() { return double(monotonicNs()); }

// The machine is shared with other work: the loops take turns over
// several rounds and each keeps its best round, so that a burst of other
// load does not land on one figure alone.
const int kRounds = 5;

template <class F>
double roundNs(F &f, long from, long n)
{
  double t0 = nowNs();
  for (long i = from; i < from + n; i++)
    f(i);
  return (nowNs() - t0) / static_cast<double>(n);
}

template <class... F>
void bestOfRounds(double *bestNs, F &...f)
{
  const long n = iterations / kRounds > 0 ? iterations / kRounds : 1;
  ((void)roundNs(f, 0, n / 10 + 1), ...);
  for (size_t k = 0; k < sizeof...(F); k++)
    bestNs[k] = 1e300;
  for (int r = 0; r < kRounds; r++)
  {
    int k = 0;
    ((bestNs[k] = std::min(bestNs[k], roundNs(f, r * n, n)), k++), ...);
  }
}

using BlockMapBench = BlockMapRoad;

TEST_F(BlockMapBench, CachedLookup)
{
  ASSERT_GT(iterations, 0) << "BLOCKMAP_BENCH_ITERATIONS must be a positive count";
  // A level-3 file on disk: inode slot 0 -> level-2 block 0, whose first
  // 735 slots point to the level-1 blocks of the 1 million data blocks;
  // every data block has an address.
  const int per = 1361;
  const int64_t nLeaves = (kFileBlocks + per - 1) / per;
  const int64_t sectors = kIndBlock / 512;
  const int64_t top = kFileMapStart;
  auto leafAt = [&](int64_t q) { return top + (q + 1) * sectors; };
  // Data addresses within disk 2 (a block map naming sectors past a
  // disk's end does not check when read); nothing reads the data blocks,
  // so many share a place.
  auto dataAt = [](int64_t b) { return 8192 + (b % 8192) * 32; };
  std::string blk(kIndBlock, '\0');
  DiskAddrContainer dac;
  dac.init(&blk[IndirectBlock::headerLen], kDa, per);
  reinterpret_cast<IndirectBlock *>(&blk[0])->buildEmpty(kIndBlock, kDa, GenNum(kGen), kFile, 0, 2, false);
  for (int64_t q = 0; q < nLeaves; q++)
    dac.setDA(static_cast<int>(q), DiskAddr96(1, static_cast<uint64_t>(leafAt(q))));
  d.writeSectors(0, top, blk);
  for (int64_t q = 0; q < nLeaves; q++)
  {
    reinterpret_cast<IndirectBlock *>(&blk[0])->buildEmpty(kIndBlock, kDa, GenNum(kGen), kFile, q, 1, false);
    for (int i = 0; i < per && q * per + i < kFileBlocks; i++)
      dac.setDA(i, DiskAddr96(2, static_cast<uint64_t>(dataAt(q * per + i))));
    d.writeSectors(0, leafAt(q), blk);
  }
  FileMetadata &m = openFile(3, {top}, kFileBlocks * kBlock);
  // The first pass reads every level-1 block into the cache.
  for (int64_t q = 0; q < nLeaves; q++)
  {
    fsDiskAddr a;
    ASSERT_EQ(m.retrieveDataBlockDiskAddr(q * per, nullptr, &a, nullptr, 0), E_OK) << q;
    ASSERT_EQ(static_cast<int64_t>(a.da[0].getSector()), dataAt(q * per)) << q;
  }
  // Blocks visited in a scattered order over the whole file.
  auto lookup = [&](long i) {
    const int64_t b = (static_cast<int64_t>(i) * 7919) % kFileBlocks;
    fsDiskAddr a;
    if (m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0) != E_OK ||
        static_cast<int64_t>(a.da[0].getSector()) != dataAt(b))
      abort();
  };
  // The table's lookup of the level-1 block of each of the same blocks.
  auto hash = [&](long i) {
    const int64_t b = (static_cast<int64_t>(i) * 7919) % kFileBlocks;
    CacheObj *cP = nullptr;
    if (IndBlockHashTabP->lookupAndHold(&cP, MakeIndBlockKey(m.indBlockHashKey1, kFile, 1, b / per), d.sg, 0) !=
          E_OK ||
        cP == nullptr)
      abort();
    cP->cacheObjReleM();
  };
  // The same in file order: the path without the memory misses of the
  // scattered slots.
  auto inOrder = [&](long i) {
    const int64_t b = static_cast<int64_t>(i) % kFileBlocks;
    fsDiskAddr a;
    if (m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0) != E_OK ||
        static_cast<int64_t>(a.da[0].getSector()) != dataAt(b))
      abort();
  };
  double ns[3];
  bestOfRounds(ns, lookup, hash, inOrder);
  const double lookupNs = ns[0], hashNs = ns[1], inOrderNs = ns[2];
  printf("iterations %ld in %d rounds (best round kept), file of %lld blocks in %lld cached level-1 blocks\n",
         iterations, kRounds, static_cast<long long>(kFileBlocks), static_cast<long long>(nLeaves));
  printf("block lookups per second: %.0f\n", 1e9 / lookupNs);
  printf("cached block lookup: %.1f ns\n", lookupNs);
  printf("indirect-block cache hash lookup+hold: %.1f ns\n", hashNs);
  printf("ratio %.2f (goal <= 3)\n", lookupNs / hashNs);
  printf("in file order: cached block lookup %.1f ns, ratio %.2f\n", inOrderNs, inOrderNs / hashNs);
}

}  // namespace

__attribute__((constructor)) static void benchArgs()
{
  if (const char *v = getenv("BLOCKMAP_BENCH_ITERATIONS"))
    iterations = atol(v);
  // The level-1 blocks of the file (12 MB) stay in the page pool (24 MB).
  diskTestPoolMB = 96;
}
