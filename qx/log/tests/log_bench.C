// Benchmark (not a test): log records forced per second with 1 and 16
// writers, each appending one record and forcing it, next to the rate of
// synchronous one-sector writes of the same disk through the same disk
// layer, all in one run.  Goals: one writer at least 0.8 x the write
// rate, 16 writers (group commit) at least 4 x one writer.
// Run build/<tree>/qx/log/log_bench by hand, best from a release tree.
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

const double kSeconds = 2.0;

double now() { return monotonicNs() / 1e9; }

double forcedPerSecond(LogFile *lf, int writers)
{
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  Latch go;
  std::vector<std::unique_ptr<Job>> jobs;
  for (int w = 0; w < writers; w++)
  {
    jobs.push_back(std::make_unique<Job>([lf, w, &done, &stop, &go] {
      go.wait();
      for (int i = 0; !stop.load(); i++)
      {
        int64_t lsn = appendTest(lf, SingleLogRec, 14, w, i);
        if (forceTo(lf, lsn) != E_OK)
          return;
        done++;
      }
    }));
    if (jobs.back()->start() == nullptr)
      return 0;
  }
  double t0 = now();
  go.open();
  while (now() - t0 < kSeconds)
  {
    struct timespec ts = {0, 10000000};
    nanosleep(&ts, nullptr);
  }
  stop = true;
  for (auto &j : jobs)
    j->done.wait();
  return static_cast<double>(done.load()) / (now() - t0);
}

TEST(LogBench, ForcedRecordsPerSecond)
{
  LogTestDisks d;
  d.setUp();
  d.formatLog(32, {1});
  // The raw rate: one-sector synchronous writes where the log's data lies.
  Buffer *b = testBuffer(512, 0);
  long n = 0;
  double t0 = now();
  while (now() - t0 < kSeconds)
  {
    ASSERT_EQ(d.sg->writeDA(DiskAddr96(1, static_cast<uint64_t>(kLogStart + 8 + n % 8)), 1, b, 0), E_OK);
    n++;
  }
  double raw = static_cast<double>(n) / (now() - t0);
  delete b;
  d.formatLog(32, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  double one = forcedPerSecond(lf, 1);
  double sixteen = forcedPerSecond(lf, 16);
  printf("synchronous one-sector writes: %.0f/s\n", raw);
  printf("records forced, 1 writer:      %.0f/s (%.2f x the write rate; goal 0.8)\n", one, one / raw);
  printf("records forced, 16 writers:    %.0f/s (%.2f x one writer; goal 4)\n", sixteen, sixteen / one);
  closeLog(d.sg, lf);
  d.tearDown();
}

}  // namespace
