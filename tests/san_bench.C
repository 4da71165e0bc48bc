// Benchmark, not a test: a SAN client's direct transfers against the
// same through the FUSE mount.  Two nodes share two file disks; node 1
// makes fs1, exports it to SAN clients and writes a file of MIB MiB (1024
// unless given).  santest then reads the file through its locked map from
// the disk files (O_DIRECT, no daemon, no FUSE) beside dd bs=1M reading it
// through /brix/fs1 on the same node, each after the page cache was
// dropped; and writes MIB MiB into a preallocated file of that size
// through its map beside dd bs=1M conv=fsync,notrunc through the mount.
// The four transfers run in turns KOVA_BENCH_ROUNDS times (3 unless set:
// the mount's figure swings with the load), each round's figures
// printed; the summary gives the median of each and the ratios of the
// medians (goals: reads at least 1x, writes at least 0.8x).
//
// A figure is printed only for work that was done: a transfer that fails
// or moves fewer bytes fails the bench.
//
//   [KOVA_BENCH_ROUNDS=N] san_bench [MIB]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/BenchCluster.h"

namespace {

std::string dir;
long mib = 1024;
BenchCluster cluster("san_bench", [] { (void)system(("rm -rf " + dir).c_str()); });

[[noreturn]] void fail(const std::string &why) { cluster.fail(why); }

RunResult run(int i, const std::string &line) { return cluster.node(i).execArgv({"sh", "-c", line}); }

void dropCaches(int i) { run(i, "sync; echo 3 > /proc/sys/vm/drop_caches"); }

// MB/s of a dd on node 1 (its own count of bytes and seconds).
double ddRate(const std::string &args)
{
  dropCaches(1);
  RunResult r = run(1, "dd " + args + " bs=1M 2>&1");
  std::smatch m;
  static const std::regex copied("([0-9]+) bytes .* copied, ([0-9.e+-]+) s");
  if (r.rc != 0 || !std::regex_search(r.out, m, copied) ||
      std::stoll(m[1].str()) != (static_cast<long long>(mib) << 20) || std::stod(m[2].str()) <= 0)
    fail("dd " + args + " failed: " + r.out);
  return std::stoll(m[1].str()) / 1e6 / std::stod(m[2].str());
}

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// MB/s of a santest transfer on node 1 (the whole run: its calls too).
double santestRate(const std::string &args, const std::string &said)
{
  dropCaches(1);
  const double t0 = now();
  RunResult r = run(1, "timeout 600 " + TestNode::bin("santest") + " " + args + " 2>&1");
  const double secs = now() - t0;
  if (r.rc != 0 || r.out.find(said) == std::string::npos || secs <= 0)
    fail("santest " + args + " failed: " + r.out);
  return static_cast<double>(mib << 20) / 1e6 / secs;
}

const char *const Script = "#!/bin/sh\ncase \"$1\" in\n"
                           "getNodeList) cat /var/brix/nodelist ;;\n"
                           "getNsdData) ;;\n"
                           "getFSNames) echo /dev/fs1 ;;\n"
                           "getEFOptions) [ \"$2\" = fs1 ] || exit 19; "
                           "printf 'rw,disks=d1:file;d2:file\\n/brix/fs1\\n' ;;\n"
                           "esac\nexit 0\n";

void makeDisks()
{
  // Room for two files and their metadata on the two disks.
  const long long bytes = (static_cast<long long>(mib) << 20) + (256LL << 20);
  dir = TestNode::runDir() + "/sanbench-" + std::to_string(getpid());
  if (system(("rm -rf " + dir + " && mkdir -p " + dir + " && truncate -s " + std::to_string(bytes) + " " + dir +
              "/d1 " + dir + "/d2")
                 .c_str()) != 0)
    fail("no disk files in " + dir);
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc > 2 || (argc == 2 && (atol(argv[1]) <= 0 || atol(argv[1]) > 4096)))
  {
    fprintf(stderr, "usage: [KOVA_BENCH_ROUNDS=N] san_bench [MIB 1..4096]\n");
    return 2;
  }
  int rounds = 3;
  if (const char *e = getenv("KOVA_BENCH_ROUNDS"); e != nullptr)
  {
    char *end = nullptr;
    const long n = strtol(e, &end, 10);
    if (end == e || *end != '\0' || n < 1 || n > 99)
    {
      fprintf(stderr, "san_bench: KOVA_BENCH_ROUNDS must be a count from 1 to 99, not \"%s\"\n", e);
      return 2;
    }
    rounds = static_cast<int>(n);
  }
  if (argc == 2)
    mib = atol(argv[1]);
  makeDisks();
  cluster.start({"sanbench", "10.209.23.",
                 "clustertype lc\npagepool 256M\nmaxblocksize 1M\nclustername sanbench.cluster\nclusterid 4671\n"
                 "listenonallinterfaces no\n",
                 Script, [](int) { return " --disk " + dir + "/d1 --disk " + dir + "/d2"; },
                 [](int, TestNode &node) { node.exec("sh -c 'mkdir -p /brix/fs1 && mknod /dev/fs1 c 239 1'"); }});
  cluster.waitJoined();

  RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d 'd1:file;d2:file' 2>&1");
  if (r.rc != 0)
    fail("fs1 was not made: " + r.out);
  if ((r = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1")).rc != 0)
    fail("node 1 did not mount fs1: " + r.out);
  const std::string count = " count=" + std::to_string(mib);
  if ((r = run(1, "dd if=/dev/urandom of=/brix/fs1/big bs=1M" + count + " conv=fsync 2>&1")).rc != 0)
    fail("the file was not written: " + r.out);
  if ((r = run(1, "dd if=/dev/zero of=/brix/fs1/pre bs=1M" + count + " conv=fsync 2>&1")).rc != 0)
    fail("the preallocated file was not written: " + r.out);

  std::vector<double> fuseReads, sanReads, fuseWrites, sanWrites;
  for (int i = 1; i <= rounds; i++)
  {
    fuseReads.push_back(ddRate("if=/brix/fs1/big of=/dev/null"));
    sanReads.push_back(santestRate("read /brix/fs1/big /dev/null", "read "));
    fuseWrites.push_back(ddRate("if=/dev/zero of=/brix/fs1/pre conv=fsync,notrunc" + count));
    sanWrites.push_back(santestRate("write /brix/fs1/pre " + std::to_string(mib) + "M", "wrote "));
    printf("round %d: reads map %.0f mount %.0f MB/s, writes map %.0f mount %.0f MB/s\n", i, sanReads.back(),
           fuseReads.back(), sanWrites.back(), fuseWrites.back());
    fflush(stdout);
  }
  const double fuseRead = median(fuseReads), sanRead = median(sanReads);
  const double fuseWrite = median(fuseWrites), sanWrite = median(sanWrites);
  printf("medians of %d rounds:\n", rounds);
  printf("SAN client reads of a %ld MiB file through its map: %.0f MB/s, dd bs=1M through the mount %.0f MB/s, "
         "ratio %.2fx (goal at least 1x)\n",
         mib, sanRead, fuseRead, sanRead / fuseRead);
  printf("SAN client writes into a preallocated %ld MiB file: %.0f MB/s, dd bs=1M conv=fsync through the mount "
         "%.0f MB/s, ratio %.2fx (goal at least 0.8x)\n",
         mib, sanWrite, fuseWrite, sanWrite / fuseWrite);
  run(1, "umount /brix/fs1");
  cluster.stop();
  (void)system(("rm -rf " + dir).c_str());
  return 0;
}
