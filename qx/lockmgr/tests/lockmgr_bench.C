// Timings of the lock manager's uncontended paths, with the shared mutex's
// own uncontended cost from the same run for comparison:
//
//   [LOCKMGR_BENCH_ITERATIONS=N] build/debug/qx/lockmgr/tests/lockmgr_bench
//
// Not a test: it prints nanoseconds per operation.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/lockmgr/tests/lockMgrTestSupport.h"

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

using LockMgrBench = LockMgrTest;

TEST_F(LockMgrBench, UncontendedPaths)
{
  TestTable *t = makeTable(objClassFile, 1, 1024, 8, 0);
  TestFile *fP = heldFile(1);
  fP->cached = 1;  // the cache's own hold keeps it from being retired
  fP->inode.obj_status = LkObj::valid;
  ThMutex m(90);
  ASSERT_GT(iterations, 0) << "LOCKMGR_BENCH_ITERATIONS must be a positive count";

  double mutexNs = perOp([&] {
    m.acquire();
    m.release();
  });
  double lockNs = perOp([&] {
    int out;
    fP->mutex.acquire();
    if (fP->inode.lock_pelix_m(fP, lm_ro, &out, 0, 0) != E_OK)
      abort();
    fP->mutex.release();
    fP->inode.unlock_pelix(fP, lm_ro);
  });
  double xwNs = perOp([&] {
    int out;
    fP->mutex.acquire();
    if (fP->inode.lock_pelix_m(fP, lm_xw, &out, 0, 0) != E_OK)
      abort();
    fP->mutex.release();
    fP->inode.unlock_pelix(fP, lm_xw);
  });
  double lookupNs = perOp([&] {
    CacheObj *cP;
    if (t->lookupAndHold(&cP, key(1), &sg, 0) != E_OK)
      abort();
    cP->cacheObjReleM();
  });
  printf("iterations %ld\n", iterations);
  printf("shared mutex acquire+release:                 %8.1f ns\n", mutexNs);
  printf("lock ro + unlock of a cached object:          %8.1f ns\n", lockNs);
  printf("lock xw + unlock of a cached object:          %8.1f ns\n", xwNs);
  printf("lookup hit + release:                         %8.1f ns\n", lookupNs);
  EXPECT_EQ(fP->inode.lock_state, 0u);
  EXPECT_EQ(fP->holdCount, 1);
}

}  // namespace

// The iteration count from the environment, before the tests run.
__attribute__((constructor)) static void benchArgs()
{
  if (const char *v = getenv("LOCKMGR_BENCH_ITERATIONS"))
    iterations = atol(v);
}
