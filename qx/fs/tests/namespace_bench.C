// Timings, not a test: symbolic links made and removed per second through
// PVXSymlink and PVXRemove on a file system formatted on two file disks,
// with 1 and 8 threads (each in a directory of its own), next to
// symlink and unlink on the machine's own file system in the same run.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/fs/tests/namespaceFixture.h"

namespace {

// The open-file cache of the fixture holds every file made (no stealing).
const int kOpsPerThread = 100;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

class NamespaceBench : public NamespaceOps
{
 protected:
  void SetUp() override
  {
    logBytes = 8 << 20;
    NamespaceOps::SetUp();
    gblFS()->fileCacheLimit = 100000;
    gblFS()->fileCacheMem = int64_t{1} << 30;
  }

  // Links made and removed per second by n threads of the daemon.
  double daemonRate(int n)
  {
    std::vector<FileUID> dirs;
    for (int t = 0; t < n; t++)
      dirs.push_back(mkdir(rootId(), ("d" + std::to_string(n) + "_" + std::to_string(t)).c_str()));
    std::atomic<int> failures{0};
    auto worker = [&](int t) {
      char name[32];
      std::vector<FileUID> ids(kOpsPerThread);
      for (int i = 0; i < kOpsPerThread; i++)
      {
        snprintf(name, sizeof name, "l%d", i);
        if (PVXSymlink(d.sg, dirs[t], name, "target", &ids[i], nullptr, nullptr, 0) != E_OK)
          failures++;
      }
      for (int i = 0; i < kOpsPerThread; i++)
      {
        snprintf(name, sizeof name, "l%d", i);
        FileUID f = ids[i];
        f.gen = Be32(0xFFFFFFFFu);
        if (PVXRemove(d.sg, dirs[t], name, &f, 0, 0, nullptr) != E_OK)
          failures++;
      }
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Job>> jobs;
    for (int t = 0; t < n; t++)
      jobs.push_back(std::make_unique<Job>([&worker, t] { worker(t); }));
    for (auto &j : jobs)
      EXPECT_NE(j->start(), nullptr);
    for (auto &j : jobs)
      j->done.wait();
    auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(failures.load(), 0);
    return 2.0 * n * kOpsPerThread / seconds(start, end);
  }

  // The same on the machine's own file system.
  static double hostRate(int n)
  {
    char tmpl[] = "/tmp/kova-nsbench-XXXXXX";
    const char *base = mkdtemp(tmpl);
    EXPECT_NE(base, nullptr);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++)
      threads.emplace_back([base, t] {
        const std::string dir = std::string(base) + "/d" + std::to_string(t);
        (void)::mkdir(dir.c_str(), 0755);
        for (int i = 0; i < kOpsPerThread; i++)
          (void)::symlink("target", (dir + "/l" + std::to_string(i)).c_str());
        for (int i = 0; i < kOpsPerThread; i++)
          (void)::unlink((dir + "/l" + std::to_string(i)).c_str());
        (void)::rmdir(dir.c_str());
      });
    for (auto &th : threads)
      th.join();
    auto end = std::chrono::steady_clock::now();
    (void)::rmdir(base);
    return 2.0 * n * kOpsPerThread / seconds(start, end);
  }
};

TEST_F(NamespaceBench, SymlinkAndRemoveRates)
{
  stockInstances(64);
  for (int n : {1, 8})
  {
    const double ours = daemonRate(n);
    const double host = hostRate(n);
    printf("namespace_bench: %d thread(s): PVXSymlink+PVXRemove %.0f ops/s, host symlink+unlink %.0f ops/s, "
           "ratio %.2f (goal at 8 threads: 0.50)\n",
           n, ours, host, ours / host);
  }
}

}  // namespace
