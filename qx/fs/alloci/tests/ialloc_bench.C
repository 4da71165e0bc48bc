// Inodes allocated and freed per second through the inode allocation map
// on two file-backed disks with a real log (each cycle: create, finish,
// free, three log records), by 1 and by 8 threads, next to the
// suballocator's allocations and frees of one subblock in the same run:
//
//   [IALLOC_BENCH_CYCLES=N] build/bench/tests/ialloc_bench
//
// Not a test: it prints the rates and the 8-thread to 1-thread ratio
// against the goal of 3; it fails only when an operation fails.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <vector>

#include "qx/classes/basic/Suballocator.h"
#include "qx/classes/basic/MonotonicClock.h"
#include "qx/fs/alloci/tests/inodeAllocFixture.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

using namespace ialloctest;

long cycles = 20000;

double nowS() { return monotonicNs() / 1e9; }

using InodeAllocBench = InodeAllocSegTest;

TEST_F(InodeAllocBench, AllocateAndFree)
{
  ASSERT_GT(cycles, 0) << "IALLOC_BENCH_CYCLES must be a positive count";
  logBlocks = 16;  // sectors 64 to 191, below the files
  // 4 regions x 256 inodes x 4 segments, 16 in use.
  setUpMap(SGInodeMapLayout{0, 4, 256, 0, 1024, 0}, 4, 4096, 16);
  ASSERT_FALSE(HasFatalFailure());

  auto run = [&](int nThreads) -> double {
    std::atomic<int> failures{0};
    std::vector<std::unique_ptr<Job>> jobs;
    long per = cycles / nThreads;
    for (int t = 0; t < nThreads; t++)
      jobs.push_back(std::make_unique<Job>([&, per] {
        for (long i = 0; i < per; i++)
        {
          int32_t ino = -1;
          int64_t lsn = 0;
          int wasFree = 0;
          if (map->allocInode(&ino, &lsn) != E_OK || ino < 0 || map->finishAllocation(ino, lsn) != E_OK ||
              map->deallocInode(ino, 0, &wasFree) != E_OK)
            failures++;
        }
      }));
    double t0 = nowS();
    for (auto &j : jobs)
      j->start();
    for (auto &j : jobs)
      j->done.wait();
    double secs = nowS() - t0;
    EXPECT_EQ(failures.load(), 0) << nThreads << " threads";
    return static_cast<double>(per * nThreads) / secs;
  };
  double one = run(1);
  double eight = run(8);

  // The suballocator over one region's worth of subblocks, same count.
  const int nSub = 32 * 1024;
  std::vector<char> area(static_cast<size_t>(BaseSuballocator::dataSize(nSub / 32)) + 64);
  SuballocData *dataP = reinterpret_cast<SuballocData *>(area.data());
  std::unique_ptr<Suballocator> sub(newSuballocator(nSub, 1, dataP));
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(sub->reinit(0, dataP), E_OK);
  double t0 = nowS();
  for (long i = 0; i < cycles; i++)
  {
    int u = 0, f = 0;
    int s = sub->subAlloc(1, dataP, &u, &f);
    ASSERT_GE(s, 0);
    ASSERT_EQ(sub->subDealloc(s, 1, dataP, &u, &f), E_OK);
  }
  double subRate = cycles / (nowS() - t0);

  printf("inode allocations and frees per second, 1 thread: %.0f\n", one);
  printf("inode allocations and frees per second, 8 threads: %.0f\n", eight);
  printf("suballocator allocations and frees per second: %.0f\n", subRate);
  printf("8 threads / 1 thread: %.2f (goal 3.00: %s)\n", eight / one, eight / one >= 3.0 ? "met" : "not met");
}

}  // namespace

__attribute__((constructor)) static void benchArgs()
{
  if (const char *n = getenv("IALLOC_BENCH_CYCLES"))
    cycles = atol(n);
}
