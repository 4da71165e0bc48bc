// What the name-space benchmarks share: n daemon threads running one
// body each, timed from the first start to the last end, and a temporary
// directory of the machine's own file system for the floor beside them.
#ifndef QX_FS_TESTS_NSBENCHSUPPORT_H
#define QX_FS_TESTS_NSBENCHSUPPORT_H

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

// Seconds that n daemon threads take to run body(t), t = 0 .. n-1, side by
// side; -1 when a thread could not be started.
inline double timeOnJobs(int n, const std::function<void(int)> &body)
{
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < n; t++)
    jobs.push_back(std::make_unique<Job>([&body, t] { body(t); }));
  bool started = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto &j : jobs)
    if (j->start() == nullptr)
    {
      started = false;
      j->done.open();
    }
  for (auto &j : jobs)
    j->done.wait();
  const auto end = std::chrono::steady_clock::now();
  return started ? std::chrono::duration<double>(end - start).count() : -1;
}

// The same with n plain threads, for the machine's own file system.
inline double timeOnThreads(int n, const std::function<void(int)> &body)
{
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < n; t++)
    threads.emplace_back([&body, t] { body(t); });
  for (auto &th : threads)
    th.join();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - start).count();
}

// A new directory under /tmp, the machine's own file system ("" when it
// cannot be made).
inline std::string hostBenchDir()
{
  char tmpl[] = "/tmp/kova-nsbench-XXXXXX";
  const char *base = mkdtemp(tmpl);
  return base != nullptr ? base : "";
}

}  // namespace

#endif
