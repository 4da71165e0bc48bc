// Timings, not a test: symbolic links made and removed per second through
// PVXSymlink and PVXRemove on a file system formatted on two file disks
// as qxcrfs formats by default (256 KiB blocks of 8 KiB subblocks, a
// 4 MiB log), with 1 and 8 threads (each in a directory of its own), next to
// symlink and unlink on the machine's own file system in the same run.
// Every call is checked and the names looked up after: a figure is
// printed only for work that was done.
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "qx/fs/tests/namespaceFixture.h"
#include "qx/fs/tests/nsBenchSupport.h"

namespace {

// The open-file cache of the fixture holds every file made (no stealing).
const int kOpsPerThread = 100;

// The page pool the daemon starts with (64 MiB) rather than the test
// programs' 8 MiB: each operation in flight holds a full-block buffer for
// its directory block and one for the link's text, beside the log's and
// the inode file's, and with eight threads the small pool ran out of
// buffers to steal, so that allocations slept in the pool's 50 ms steal
// loop and eight threads made fewer links per second than one.
const bool namespaceBenchPoolSized = (diskTestPoolMB = 64, true);

class NamespaceBench : public NamespaceOps
{
 protected:
  void SetUp() override
  {
    useFormatDefaults();
    NamespaceOps::SetUp();
    if (d.sg == nullptr)
      return;
    gblFS()->fileCacheLimit = 100000;
    gblFS()->fileCacheMem = int64_t{1} << 30;
  }

  // Links made and removed per second by n threads of the daemon; -1
  // when any call failed or a name is left behind.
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
      // A remove of a name that is not there fails: each one succeeding
      // shows its link was made.
      for (int i = 0; i < kOpsPerThread; i++)
      {
        snprintf(name, sizeof name, "l%d", i);
        FileUID f = ids[i];
        f.gen = AnyFileGen;
        if (PVXRemove(d.sg, dirs[t], name, &f, 0, 0, nullptr) != E_OK)
          failures++;
      }
    };
    const double s = timeOnJobs(n, worker);
    for (const FileUID &dir : dirs)
      for (int i = 0; i < kOpsPerThread; i++)
      {
        FileUID u;
        if (lookupFile(dir, ("l" + std::to_string(i)).c_str(), d.sg, &u) != E_NOENT)
          failures++;
      }
    if (s <= 0 || failures.load() != 0)
    {
      ADD_FAILURE() << failures.load() << " calls failed or names left with " << n << " thread(s)";
      return -1;
    }
    return 2.0 * n * kOpsPerThread / s;
  }

  // The same on the machine's own file system.
  static double hostRate(int n)
  {
    const std::string base = hostBenchDir();
    if (base.empty())
    {
      ADD_FAILURE() << "no directory under /tmp";
      return -1;
    }
    std::atomic<int> failures{0};
    const double s = timeOnThreads(n, [&](int t) {
      const std::string dir = base + "/d" + std::to_string(t);
      if (::mkdir(dir.c_str(), 0755) != 0)
        failures++;
      for (int i = 0; i < kOpsPerThread; i++)
        if (::symlink("target", (dir + "/l" + std::to_string(i)).c_str()) != 0)
          failures++;
      for (int i = 0; i < kOpsPerThread; i++)
        if (::unlink((dir + "/l" + std::to_string(i)).c_str()) != 0)
          failures++;
      if (::rmdir(dir.c_str()) != 0)
        failures++;
    });
    (void)::rmdir(base.c_str());
    if (failures.load() != 0)
    {
      ADD_FAILURE() << failures.load() << " calls failed on " << base;
      return -1;
    }
    return 2.0 * n * kOpsPerThread / s;
  }
};

TEST_F(NamespaceBench, SymlinkAndRemoveRates)
{
  stockInstances(64);
  for (int n : {1, 8})
  {
    const double ours = daemonRate(n);
    const double host = hostRate(n);
    ASSERT_GT(ours, 0) << "no figure: the work was not done";
    ASSERT_GT(host, 0) << "no figure: the work was not done";
    printf("namespace_bench: %d thread(s): PVXSymlink+PVXRemove %.0f ops/s, host symlink+unlink %.0f ops/s, "
           "ratio %.2f (goal at 8 threads: 0.50)\n",
           n, ours, host, ours / host);
  }
}

}  // namespace
