// The cost of finding and holding a cached buffer descriptor, next to a
// lookup of a plain shared hash table of the lock manager in the same run:
//
//   [BUFCACHE_BENCH_ITERATIONS=N] build/bench/tests/bufcache_bench
//
// Not a test: it prints nanoseconds per operation and the ratio; it fails
// when a lookup does not find what it looks for.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <new>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/fs/tests/bufTestSupport.h"
#include "qx/tasking/SharedSegment.h"

namespace {

long iterations = 2000000;

double nowNs() { return double(monotonicNs()); }

template <class F>
double perOp(F f)
{
  for (long i = 0; i < iterations / 10; i++)
    f();
  double t0 = nowNs();
  for (long i = 0; i < iterations; i++)
    f();
  return (nowNs() - t0) / iterations;
}

// A table of the test class whose objects are bare cached objects.
class PlainTable : public SharedHashTab
{
 public:
  PlainTable() : SharedHashTab(objClassTest, 0, 4096, 32, 0) {}
  [[nodiscard]] Errno fetch(CacheObj *, int, int, int, void *, int) override { return E_OK; }
  CacheObj *new_entry() override
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(CacheObj), mdShort, muGeneral, nullptr, "bench obj");
    return p == nullptr ? nullptr : new (p) CacheObj(137);
  }
  void delete_entry(CacheObj *cP) override
  {
    cP->~CacheObj();
    shSeg()->unpinnedMallocPool.shFree(cP, muGeneral);
  }
};

using BufCacheBench = BufferCacheTest;

TEST_F(BufCacheBench, LookupAndHold)
{
  ASSERT_GT(iterations, 0) << "BUFCACHE_BENCH_ITERATIONS must be a positive count";
  // A cache of 2000 descriptors, as a working set.
  for (int i = 0; i < 2000; i++)
    release(bound(i));
  BufferDesc *wantP = bound(777);
  release(wantP);

  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(PlainTable), mdPermanent, muGeneral, nullptr, "bench");
  PlainTable *plainP = new (p) PlainTable();
  ObjKey plainKey{{0x11111111u, 0x22222222u, 777, 0}};
  for (uint32_t i = 0; i < 2000; i++)
  {
    CacheObj *cP = nullptr;
    ASSERT_EQ(plainP->lookupAndHold(&cP, ObjKey{{0x11111111u, 0x22222222u, i, 0}}, &sg, LO_CREAT), E_OK);
    cP->cached = 1;  // kept while the bench runs
    cP->cacheObjHoldM();
    cP->cacheObjReleM();
  }

  int64_t block = 777;
  double bufNs = perOp([&] {
    CacheObj *cP;
    if (table()->lookupAndHold(&cP, bufferDescKey(fileP->key, 1, block), &sg, 0) != E_OK || cP != wantP)
      abort();
    cP->cacheObjReleM();
  });
  double plainNs = perOp([&] {
    CacheObj *cP;
    if (plainP->lookupAndHold(&cP, plainKey, &sg, 0) != E_OK || cP == nullptr)
      abort();
    cP->cacheObjReleM();
  });
  printf("iterations %ld\n", iterations);
  printf("buffer descriptor lookup+hold: %.1f ns\n", bufNs);
  printf("shared hash table lookup+hold: %.1f ns\n", plainNs);
  printf("ratio %.2f (goal <= 2)\n", bufNs / plainNs);
  EXPECT_EQ(wantP->holdCount, 1);
}

}  // namespace

__attribute__((constructor)) static void benchArgs()
{
  if (const char *v = getenv("BUFCACHE_BENCH_ITERATIONS"))
    iterations = atol(v);
}
