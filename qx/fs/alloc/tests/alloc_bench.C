// Blocks allocated and freed per second through a pool map's regions, by
// one thread and by eight, next to the suballocator's own rate on the same
// geometry in the same run (a region's share of a disk):
//
//   [ALLOC_BENCH_OPS=N] [ALLOC_BENCH_DISKS=DIR] build/bench/tests/alloc_bench
//
// Not a test: it prints the rates and their ratios against the goals (8
// threads at least 3 times one thread; one thread at least 0.3 times the
// suballocator), and per run what the log did; it fails when an allocation
// or a free does not succeed.
//
// Every allocation and every free appends a log record and nothing forces
// the log, so a run is as fast as the log's write-behind empties its
// buffers: on file-backed disks each log block is written synchronously to
// both replicas (tools/bench puts the disks in /dev/shm).  A run must fit
// in the log: wrapping it writes the dirty segments back, and the
// fixture's map has no allocation map file to write them to.
//
// The two sides do not do the same work: the suballocator's pair is two
// bitmap updates, the pool map's also two log records (the free's reserved
// first), each taking the log's append right, and two changes of the
// pool's free-space figures under the alloc mutex.  Eight threads share
// that one log and that one mutex, and four regions of two segments each.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <vector>

#include "qx/classes/basic/Suballocator.h"
#include "qx/classes/basic/MonotonicClock.h"
#include "qx/fs/alloc/tests/localAllocFixture.h"
#include "qx/log/LogFile.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName BenchThreadName = 113;  // "Test thread"
long ops = 4000;  // what one run's log holds without wrapping

double nowSec() { return monotonicNs() / 1e9; }

// The longest log the disks hold (160 blocks: 2048-byte inodes), with the
// most write buffers a log takes: every allocation and every free appends a
// log record, and a thread waits only when every buffer is being written.
class AllocBench : public LocalAllocTest
{
 public:
  AllocBench()
  {
    inodeSize = 2048;
    logBlocks = 160;
    logBuffers = 3;
    // ALLOC_BENCH_DISKS=dir: the disks' files in dir (e.g. /dev/shm, so
    // that the figures are of the allocation code, not of the machine's
    // synchronous writes).
    if (const char *dir = getenv("ALLOC_BENCH_DISKS"))
    {
      for (std::string &p : paths)
      {
        p = std::string(dir) + "/kova-allocbench-XXXXXX";
        int fd = mkstemp(&p[0]);
        EXPECT_GE(fd, 0) << p;
        if (fd >= 0)
        {
          EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
          close(fd);
        }
      }
      diskPaths = paths;
    }
  }
  std::string paths[2];
};

struct Worker
{
  AllocBench *t;
  long n;
  int failures = 0;
  sem_t done;  // posted when the worker's run is over
};

// n allocations of a full block, each freed again at once.
void allocFree(AllocBench *t, long n, int *failuresP)
{
  for (long i = 0; i < n; i++)
  {
    DiskAddr96 da;
    int64_t lsn = 0;
    Errno err = t->map.allocReplica(t->map.currentDataVersion(), fsDiskAddr(), -1, Block, 1, &da, &lsn);
    if (err != E_OK)
    {
      if ((*failuresP)++ == 0)
        fprintf(stderr, "alloc_bench: allocation %ld failed: %d\n", i, err);
      continue;
    }
    t->free(da);
  }
}

void workerMain(void *p)
{
  auto *w = static_cast<Worker *>(p);
  allocFree(w->t, w->n, &w->failures);
  sem_post(&w->done);
}

// What the log did during a run: every allocation and every free appends
// a record, and a thread waits for the log only when all its buffers are
// being written (no allocation forces the log).
struct LogFigures
{
  int records = 0, writes = 0, sectors = 0, bufferWaits = 0, forces = 0;

  static LogFigures of(LogFile *lf)
  {
    LogFigures f;
    lf->mutex.acquire();
    f.records = lf->nRecordsSpooled;
    for (int i = 0; i <= lf->ioSizeHistogramMax; i++)
    {
      f.writes += lf->ioSizeHistogram[i];
      f.sectors += i * lf->ioSizeHistogram[i];
    }
    f.bufferWaits = lf->nAppendIOWaits;
    f.forces = lf->nForceCalls;
    lf->mutex.release();
    return f;
  }
  LogFigures operator-(const LogFigures &o) const
  {
    LogFigures d;
    d.records = records - o.records;
    d.writes = writes - o.writes;
    d.sectors = sectors - o.sectors;
    d.bufferWaits = bufferWaits - o.bufferWaits;
    d.forces = forces - o.forces;
    return d;
  }
};

// Blocks allocated and freed per second by nThreads threads.
double rate(AllocBench *t, int nThreads)
{
  std::vector<Worker> w(static_cast<size_t>(nThreads));
  LogFigures before = LogFigures::of(t->lf);
  double t0 = nowSec();
  for (Worker &x : w)
  {
    x.t = t;
    x.n = ops / nThreads;
    sem_init(&x.done, 0, 0);
    if (newThread(BenchThreadName, workerMain, &x) == nullptr)
    {
      ADD_FAILURE() << "no worker thread";
      sem_post(&x.done);
    }
  }
  for (Worker &x : w)
  {
    while (sem_wait(&x.done) != 0)
    {
    }
    sem_destroy(&x.done);
  }
  double el = nowSec() - t0;
  LogFigures log = LogFigures::of(t->lf) - before;
  printf("%d thread(s), %ld blocks in %.3f s: log records %d, log writes %d of %d sectors, waits for a "
         "log buffer %d, log forces %d\n",
         nThreads, ops / nThreads * nThreads, el, log.records, log.writes,
         log.sectors, log.bufferWaits, log.forces);
  int failures = 0;
  for (Worker &x : w)
    failures += x.failures;
  EXPECT_EQ(failures, 0) << nThreads << " threads";
  return static_cast<double>(ops / nThreads * nThreads) / el;
}

double oneRate = 0, eightRate = 0;

// Each measured run starts on a fresh log (the test log is never wrapped)
// with four owned regions on the alloc list: the rates are of allocation
// from owned regions, not of the manager's grants.
void prepare(AllocBench *t)
{
  if (const char *e = getenv("ALLOC_BENCH_OPS"))
    ops = atol(e);
  ASSERT_GT(ops, 0) << "ALLOC_BENCH_OPS must be a positive count";
  t->grantLimit = 0;
  // A map handed out by the allocation set works from a copy of the
  // descriptor (SGAllocSet::getAllocMap); without one every version check
  // takes the descriptor mutex, which the daemon's allocations never do.
  ASSERT_EQ(t->map.resetConfig(), E_OK);
  for (int r = 0; r < 4; r++)
    t->onList(r);
}

TEST_F(AllocBench, OneThread)
{
  prepare(this);
  oneRate = rate(this, 1);
}

TEST_F(AllocBench, EightThreads)
{
  prepare(this);
  eightRate = rate(this, 8);
}

TEST_F(AllocBench, NextToTheSuballocator)
{
  prepare(this);
  // The suballocator alone on one region's share of one disk: a block
  // allocated and freed, no region, log or map around it.
  regions[0]->pin();
  AllocSegment *segP = regions[0]->seg(0);
  regions[0]->unpin();
  ASSERT_NE(segP, nullptr);
  ASSERT_EQ(segP->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
  SuballocData *area = reinterpret_cast<SuballocData *>(segP->dataP->hdrP());
  BaseSuballocator &sub = disk(0)->suballoc;
  int bad = 0;
  double t0 = nowSec();
  for (long i = 0; i < ops; i++)
  {
    int u = 0, f = 0;
    int first = sub.subAlloc(Block, area, &u, &f);
    if (first < 0 || sub.subDealloc(first, Block, area, &u, &f) != E_OK)
      bad++;
  }
  double subRate = static_cast<double>(ops) / (nowSec() - t0);
  segP->release();
  EXPECT_EQ(bad, 0);
  ASSERT_GT(oneRate, 0) << "the thread runs come first";
  ASSERT_GT(eightRate, 0);
  printf("block allocation: 1 thread %.0f blocks/s, 8 threads %.0f blocks/s; suballocator %.0f blocks/s\n", oneRate,
         eightRate, subRate);
  printf("block allocation ratios: 8 threads / 1 thread %.2f (goal >= 3); 1 thread / suballocator %.2f (goal >= 0.3)\n",
         eightRate / oneRate, oneRate / subRate);
}

}  // namespace
