// Benchmark, not a test: the workloads a user compares file systems with,
// through the whole system on one node, next to the same on the disk
// files' own file system (a folder beside them) and on libfuse's low-level
// passthrough example mounted in the node over another such folder, in
// one run: 1 MiB sequential writes and reads of a file of MIB MiB (2 GiB
// unless given; O_DIRECT and buffered), 4 KiB random reads and writes
// with O_DIRECT, creates, stats and renames of 10,000 files, 2,000
// directories made one after another, `tar x` of a 20,000-entry tree and
// 100,000 sqlite3 inserts in transactions.  The driver (DRIVER, a Python
// program) runs each workload on every target in turn, ROUNDS rounds, and
// prints the table: medians, the medians of the rounds' ratios and the
// goals, "below goal" where a figure misses one.
// A workload that fails on Kova or the raw folder fails the bench: no
// figure for work that was not done; nor does a failure of the passthrough
// (but its refusal of O_DIRECT writes), once the table shows it with its
// reason.  Kova's stat cache is set to hold
// every file of the metadata rows; the line before the table says so.
//
//   workload_bench PASSTHROUGH_PROGRAM DRIVER [ROUNDS [MIB]]
//
// KOVA_BENCH_FILES_TO_CACHE sets Kova's maxFilesToCache (1,000 unless
// given), KOVA_BENCH_PAGEPOOL its pagepool (64M unless given: a count of
// MiB or GiB such as 1G); WORKLOAD_ROWS (the driver's) picks rows by words
// of their labels.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

std::string passthrough, driver;
const int kStatCache = 20000;
long rounds = 3;
long mib = 2048;
int filesToCache = 0;  // 0: the default
std::string pagePool = "64M";

// The two disk files hold the sequential file twice over (two replicas)
// with room for the tree, the database and the metadata.
long long diskBytesFor(long fileMib)
{
  return (static_cast<long long>(fileMib) << 20) + (768LL << 20);
}

class WorkloadBench : public FuseFsTest
{
 protected:
  // Inodes for the creates and the tree, with room for the ones freed
  // late.
  // The stat cache holds every file of the metadata rows (by default it
  // holds 4,000, so that each stat and rename of 10,000 files in turn
  // would miss it); the file cache keeps its default of 1,000.
  WorkloadBench() : FuseFsTest("wlbench", diskBytesFor(mib))
  {
    createOptions = " -N 100000";
    moreConfig = "maxStatCache " + std::to_string(kStatCache) + "\n";
    if (filesToCache > 0)
      moreConfig += "maxFilesToCache " + std::to_string(filesToCache) + "\n";
    // The fixture's own line comes first: the last one of a key counts.
    moreConfig += "pagepool " + pagePool + "\n";
  }
};

TEST_F(WorkloadBench, EveryWorkloadOnEveryTarget)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string src = dir + "/ptsrc", raw = dir + "/raw";
  ASSERT_TRUE(mountPassthrough(passthrough, src));
  ASSERT_EQ(run("mkdir -p /brix/fs1/wl " + raw + " " + src + "/wl").rc, 0) << node->hostLog();
  RunResult r = node->execArgv({"env", "TMPDIR=" + dir, "python3", driver, std::to_string(rounds),
                                std::to_string(mib), "Kova=/brix/fs1/wl", "raw=" + raw,
                                "passthrough=/var/brix/pt/wl:" + src + "/wl"});
  run("umount /var/brix/pt");
  ASSERT_EQ(r.rc, 0) << r.out << node->hostLog();
  const std::string files = filesToCache > 0 ? std::to_string(filesToCache) : "1000 (the default)";
  printf("Kova with pagepool %s, maxFilesToCache %s and maxStatCache %d (the default is 4000)\n%s",
         pagePool.c_str(), files.c_str(), kStatCache, r.out.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 3 || (argc > 3 && atol(argv[3]) <= 0) || (argc > 4 && atol(argv[4]) < 4))
  {
    fprintf(stderr, "usage: workload_bench PASSTHROUGH_PROGRAM DRIVER [ROUNDS [MIB]]\n");
    return 2;
  }
  passthrough = argv[1];
  driver = argv[2];
  if (argc > 3)
    rounds = atol(argv[3]);
  if (argc > 4)
    mib = atol(argv[4]);
  if (const char *f = getenv("KOVA_BENCH_FILES_TO_CACHE"))
  {
    filesToCache = atoi(f);
    if (filesToCache < 1 || filesToCache > 100000)
    {
      fprintf(stderr, "workload_bench: KOVA_BENCH_FILES_TO_CACHE is 1 to 100000, not %s\n", f);
      return 2;
    }
  }
  if (const char *p = getenv("KOVA_BENCH_PAGEPOOL"))
  {
    char *end = nullptr;
    long n = strtol(p, &end, 10);
    bool giB = end != p && (strcmp(end, "G") == 0 || strcmp(end, "g") == 0);
    bool miB = end != p && (strcmp(end, "M") == 0 || strcmp(end, "m") == 0);
    if (!(giB && n >= 1 && n <= 64) && !(miB && n >= 16 && n <= 65536))
    {
      fprintf(stderr, "workload_bench: KOVA_BENCH_PAGEPOOL is 16M to 65536M or 1G to 64G, not %s\n", p);
      return 2;
    }
    pagePool = p;
  }
  return RUN_ALL_TESTS();
}
